// port create, get, list, update, delete, link and forward through the real
// binary against the fake platform: the requests on the wire, the views, the
// refusals, and forwarding with real sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/util/time_util.h>

#include <atomic>
#include <random>
#include <regex>
#include <thread>

#include "google/rpc/error_details.pb.h"
#include "kovra/sandbox/v1/port_service.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "testing/fake_port_service.h"
#include "testing/fake_sandbox_service.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;
using google::protobuf::util::TimeUtil;

// Full name that the bare id "sb" resolves to once KOVRA_PROJECT is "p"; requests and views are
// checked against it.
const std::string sandbox = "projects/p/sandboxes/sb";
// Prefix of the full method paths under which the harness log records calls, in the form
// "/package.Service/Method".
const std::string methods = "/kovra.sandbox.v1.PortService/";
// A lowercase version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b. It
// checks the request ids the binary makes up when none is given.
const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Builds a READY, PRIVATE, HTTP port whose name, uri and create time all follow from its number.
// The create time is a fixed base plus the number in seconds, so port(3002) is one second newer
// than port(3001); in the list test below, 3002 comes before 3001.
sv1::Port port(int number) {
  sv1::Port p;
  p.set_name(sandbox + "/ports/" + std::to_string(number));
  p.set_port(number);
  p.set_state(sv1::PORT_STATE_READY);
  p.set_access(sv1::PORT_ACCESS_PRIVATE);
  p.set_protocol(sv1::PORT_PROTOCOL_HTTP);
  p.set_uri("https://" + std::to_string(number) + "-sb.example.test");
  *p.mutable_create_time() = TimeUtil::SecondsToTimestamp(1767261600 + number);
  p.set_etag("e1");
  return p;
}

// Each test gets a fresh fixture with its own harness and fake, the API key and project in the
// environment, and the sandbox seeded, so a bare "sb" names sandbox.
class PortsBase : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no binary the test is skipped rather than failed, and the rest of SetUp does not run.
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_PROJECT"] = "p";
    sv1::Sandbox sb;
    sb.set_name(sandbox);
    h.fake().service<fake::FakeSandboxService>()->Put(sb);
    ports = h.fake().service<fake::FakePortService>();
    // A fatal assertion inside SetUp ends it early, and gtest then does not run the test body.
    ASSERT_NE(ports, nullptr);
  }

  // Returns the single logged request for method, parsed as Request. It expects exactly one call,
  // so a test that runs several commands clears the log between them. With no call it records a
  // failure and returns an empty request.
  template <class Request>
  Request sent(const std::string& method) {
    auto calls = h.log().Calls(methods + method);
    EXPECT_EQ(calls.size(), 1u) << method;
    Request req;
    if (!calls.empty()) {
      EXPECT_TRUE(calls[0].ParseRequest(&req));
    }
    return req;
  }

  // Every run uses opts, so a change to it, such as opts.unset, holds for each later run in the
  // same test.
  RunResult run(std::vector<std::string> args) { return h.Run(args, opts); }

  Harness h;
  RunOptions opts;
  // Points at the fake's port service; it is set in SetUp and used to seed and inspect ports.
  fake::FakePortService* ports = nullptr;
};

using Ports = PortsBase;

TEST_F(Ports, CreateSendsThePortAndPrintsIt) {
  // The access value is given in mixed case and the host with spaces around it; the request below
  // must carry PUBLIC and "a.example".
  auto r = run({"port", "create", "sb", "8080", "--access", "Public", "--label", "team=ml", "--host", " a.example ",
                "--preview-label", "docs"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sent<sv1::CreatePortRequest>("CreatePort");
  EXPECT_EQ(req.parent(), sandbox);
  EXPECT_EQ(req.port().port(), 8080);
  EXPECT_EQ(req.port().access(), sv1::PORT_ACCESS_PUBLIC);
  EXPECT_EQ(req.port().labels().at("team"), "ml");
  ASSERT_EQ(req.port().hosts_size(), 1);
  EXPECT_EQ(req.port().hosts(0).host(), "a.example");
  EXPECT_EQ(req.port().preview_label(), "docs");
  // No --request-id was given, so the request id must be one the binary generated.
  EXPECT_TRUE(std::regex_match(req.request_id(), uuid)) << req.request_id();
  auto stored = ports->Find(sandbox + "/ports/8080");
  ASSERT_TRUE(stored);
  // TimeUtil::ToString can print fractional seconds. Its first 19 characters,
  // "YYYY-MM-DDTHH:MM:SS", plus "Z" give the whole-second form the view prints for the time the
  // fake stored.
  const std::string created = TimeUtil::ToString(stored->create_time()).substr(0, 19) + "Z";
  // Labels are padded to one column two spaces past the longest label, "preview-label" (13
  // characters), so values start at column 15. The fresh port's updated time is expected to equal
  // its created time.
  EXPECT_EQ(r.out,
            "name           projects/p/sandboxes/sb/ports/8080\n"
            "port           8080\n"
            "state          READY\n"
            "access         PUBLIC\n"
            "protocol       HTTP\n"
            "uri            https://8080-sb.example.test\n"
            "preview-label  docs\n"
            "hosts          a.example (PENDING)\n"
            "dns            a.example CNAME a.example 8080-sb.example.test\n"
            "labels         team=ml\n"
            "created        " +
                created +
                "\n"
                "updated        " +
                created +
                "\n"
                "etag           e1\n");
}

TEST_F(Ports, GetNamesThePortByItsNumberOrTakesAFullName) {
  sv1::Port p = port(8080);
  // Without etag and create time, the view still prints an empty etag row but no created or
  // updated rows. With "protocol" (8 characters) as the longest label, values start at column 10.
  p.clear_etag();
  p.clear_create_time();
  // a.example gets a CNAME validation record, which the view prints as the dns row; b.example has
  // none and adds no row.
  auto* host = p.add_hosts();
  host->set_host("a.example");
  auto* rec = host->add_validation_records();
  rec->set_record_type("CNAME");
  rec->set_name("a.example");
  rec->set_value("8080-sb.example.test");
  p.add_hosts()->set_host("b.example");
  ports->Put(p);
  // A sign and leading zeros still name port 8080.
  auto r = run({"port", "get", "sb", "+08080"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sent<sv1::GetPortRequest>("GetPort").name(), sandbox + "/ports/8080");
  EXPECT_EQ(r.out,
            "name      projects/p/sandboxes/sb/ports/8080\n"
            "port      8080\n"
            "state     READY\n"
            "access    PRIVATE\n"
            "protocol  HTTP\n"
            "uri       https://8080-sb.example.test\n"
            "hosts     a.example, b.example\n"
            "dns       a.example CNAME a.example 8080-sb.example.test\n"
            "etag      \n");

  h.log().Clear();
  // A full port name is sent as it stands.
  r = run({"port", "get", "sb", sandbox + "/ports/8080", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sent<sv1::GetPortRequest>("GetPort").name(), sandbox + "/ports/8080");
  // The JSON view spells enum values in full, as PORT_ACCESS_PRIVATE.
  EXPECT_NE(r.out.find("\"port\": 8080,\n  \"access\": \"PORT_ACCESS_PRIVATE\""), std::string::npos) << r.out;

  // The sandbox argument is still resolved, and its failure ends the command.
  h.log().Clear();
  // Unsetting KOVRA_PROJECT makes "sb" unresolvable, even though the port argument is already a
  // full name.
  opts.unset = {"KOVRA_PROJECT"};
  r = run({"port", "get", "sb", sandbox + "/ports/8080"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"sb\" is a bare id and no project is set"), std::string::npos) << r.err;
  // The failure comes before any request, so no GetPort reaches the fake.
  EXPECT_EQ(h.log().Count(methods + "GetPort"), 0u);
}

// Each usage error exits with status 2, prints exactly its one-line message on stderr and nothing
// on stdout. A port number must be 1 to 65535, while --local-port also takes 0.
TEST_F(Ports, UsageErrorsCallNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"port", "get", "sb", "0"}, "Error: a port is a number from 1 to 65535, not \"0\"\n"},
      {{"port", "get", "sb", "65536"}, "Error: a port is a number from 1 to 65535, not \"65536\"\n"},
      {{"port", "delete", "sb", "http"}, "Error: a port is a number from 1 to 65535, not \"http\"\n"},
      {{"port", "get", "sb"}, "Error: \"kovra port get\" takes 2 argument(s), got 1\n"},
      {{"port", "create", "sb", "8080", "--public", "--access", "private"},
       "Error: --public and --access exclude each other\n"},
      {{"port", "create", "sb", "8080", "--access", "open"}, "Error: --access takes private, public, not \"open\"\n"},
      {{"port", "create", "sb", "8080", "--protocol", "udp"}, "Error: --protocol takes http, tcp, not \"udp\"\n"},
      {{"port", "create", "sb", "8080", "--label", "team"}, "Error: --label takes key=value, not \"team\"\n"},
      {{"port", "update", "sb", "8080"},
       "Error: \"kovra port update\" writes at least one of --access, --public, --label, --clear-labels, --host and "
       "--clear-hosts\n"},
      {{"port", "update", "sb", "8080", "--label", "a=b", "--clear-labels"},
       "Error: --label and --clear-labels exclude each other\n"},
      {{"port", "update", "sb", "8080", "--host", "a", "--clear-hosts"},
       "Error: --host and --clear-hosts exclude each other\n"},
      {{"port", "update", "sb", "8080", "--host", "  "}, "Error: --host takes a domain, not an empty value\n"},
      {{"port", "link", "sb", "8080", "--ttl", "-1s"}, "Error: --ttl takes a positive duration, not -1s\n"},
      {{"port", "forward", "sb", "5432", "--local-port", "70000"},
       "Error: --local-port takes a port number from 0 to 65535, not 70000\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // The failure message names the subcommand and the last argument, which is enough to tell the
    // cases apart.
    EXPECT_EQ(r.status, 2) << c.args[1] << " " << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The log is never cleared in the loop, so zero calls here covers every case.
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Ports, UpdateSendsTheMaskInItsOwnOrder) {
  ports->Put(port(8080));
  // --host is given before --public, yet the mask lists "access" before "hosts": the paths follow
  // the binary's own order, not the order of the flags.
  auto r = run({"port", "update", "sb", "8080", "--host", "a.example", "--public"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sent<sv1::UpdatePortRequest>("UpdatePort");
  EXPECT_EQ(req.port().name(), sandbox + "/ports/8080");
  EXPECT_EQ(std::vector<std::string>(req.update_mask().paths().begin(), req.update_mask().paths().end()),
            (std::vector<std::string>{"access", "hosts"}));
  // Without --etag the port carries no etag.
  EXPECT_EQ(req.port().etag(), "");
  EXPECT_EQ(req.port().access(), sv1::PORT_ACCESS_PUBLIC);
  EXPECT_TRUE(std::regex_match(req.request_id(), uuid));

  h.log().Clear();
  // The clear flags put "labels" and "hosts" in the mask with both fields left empty; --etag and
  // --request-id pass through unchanged.
  r = run({"port", "update", "sb", "8080", "--clear-hosts", "--clear-labels", "--etag", "e2", "--request-id", "u1"});
  ASSERT_EQ(r.status, 0) << r.err;
  req = sent<sv1::UpdatePortRequest>("UpdatePort");
  ASSERT_EQ(req.update_mask().paths_size(), 2);
  EXPECT_EQ(req.update_mask().paths(0), "labels");
  EXPECT_EQ(req.update_mask().paths(1), "hosts");
  EXPECT_EQ(req.port().labels_size(), 0);
  EXPECT_EQ(req.port().hosts_size(), 0);
  EXPECT_EQ(req.port().etag(), "e2");
  EXPECT_EQ(req.request_id(), "u1");
}

TEST_F(Ports, ListPrintsATableOrEveryPageInOneResponse) {
  // Three ports with create times one second apart.
  for (int n : {3000, 3001, 3002}) ports->Put(port(n));
  // A page size of 2 over three ports means the first page holds 3002 and 3001, and the fake
  // returns page-2 as the next token.
  auto r = run({"port", "list", "sb", "--page-size", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "PORT  PROTOCOL  STATE  ACCESS   CREATED               URI\n"
            "3002  HTTP      READY  PRIVATE  2026-01-01T10:50:02Z  https://3002-sb.example.test\n"
            "3001  HTTP      READY  PRIVATE  2026-01-01T10:50:01Z  https://3001-sb.example.test\n");
  // The next-page hint goes to stderr, so stdout holds only the table.
  EXPECT_EQ(r.err, "More on the next page: --page-token page-2 (or --all for every page)\n");
  EXPECT_EQ(sent<sv1::ListPortsRequest>("ListPorts").parent(), sandbox);

  h.log().Clear();
  r = run({"port", "list", "sb", "--page-size", "2", "--all", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // --all follows the token: three ports at two per page take two ListPorts calls, merged into one
  // JSON response with no next token.
  EXPECT_EQ(h.log().Count(methods + "ListPorts"), 2u);
  EXPECT_NE(r.out.find("\"port\": 3000"), std::string::npos);
  EXPECT_EQ(r.out.find("nextPageToken"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  // Another sandbox lists none of them.
  sv1::Sandbox other;
  other.set_name("projects/p/sandboxes/other");
  h.fake().service<fake::FakeSandboxService>()->Put(other);
  h.log().Clear();
  r = run({"port", "list", "other"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no rows each column is only as wide as its header, so ACCESS is padded to 8 characters
  // here, against 9 when PRIVATE is in the column.
  EXPECT_EQ(r.out, "PORT  PROTOCOL  STATE  ACCESS  CREATED  URI\n");
}

TEST_F(Ports, DeleteAndLink) {
  ports->Put(port(8080));
  auto r = run({"port", "link", "sb", "8080"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without --ttl the request carries no ttl at all, not a zero one. The uri and expiry printed
  // come from the fake's reply.
  EXPECT_FALSE(sent<sv1::GeneratePortSignedUriRequest>("GeneratePortSignedUri").has_ttl());
  EXPECT_EQ(r.out,
            "uri      https://8080-sb.example.test/?kovra_link=grant-&hint=1\n"
            "expires  2026-01-01T11:00:00Z\n");
  h.log().Clear();
  // generate-signed-uri sends the same GeneratePortSignedUri request as link; 48h becomes 48 ×
  // 3600 = 172800 seconds.
  r = run({"port", "generate-signed-uri", "sb", "8080", "--ttl", "48h", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sent<sv1::GeneratePortSignedUriRequest>("GeneratePortSignedUri").ttl().seconds(), 172800);
  // The JSON view writes field names in lowerCamelCase, as expireTime.
  EXPECT_NE(r.out.find("\"expireTime\": \"2026-01-03T10:00:00Z\""), std::string::npos) << r.out;

  h.log().Clear();
  r = run({"port", "delete", "sb", "8080", "--etag", "e1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto del = sent<sv1::DeletePortRequest>("DeletePort");
  EXPECT_EQ(del.name(), sandbox + "/ports/8080");
  // --etag on delete goes into the request, and a request id is generated as for create.
  EXPECT_EQ(del.etag(), "e1");
  EXPECT_TRUE(std::regex_match(del.request_id(), uuid));
  EXPECT_EQ(r.out, "deleted  projects/p/sandboxes/sb/ports/8080\n");
  // Seeds the port again for a second delete, whose JSON view holds only the name.
  ports->Put(port(8080));
  r = run({"port", "delete", "sb", "8080", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"projects/p/sandboxes/sb/ports/8080\"\n}\n");
}

TEST_F(Ports, ServiceErrorsExitOne) {
  auto r = run({"port", "get", "sb", "8081"});
  EXPECT_EQ(r.status, 1);
  // rfind(prefix, 0) == 0 tests that stderr starts with the readable message; the status name
  // NOT_FOUND must appear later in it.
  EXPECT_EQ(r.err.rfind("Error: port projects/p/sandboxes/sb/ports/8081 not found\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("NOT_FOUND"), std::string::npos) << r.err;

  r = run({"port", "get", "sb", "8081", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  // With -o json the error is also written as a JSON object on stderr.
  EXPECT_EQ(r.err.rfind("{\n  \"error\": {", 0), 0u) << r.err;

  // A create whose outcome is unknown tells to repeat with its request id.
  google::rpc::RetryInfo fast;
  // A retry delay of 10,000,000 ns, that is 10 ms, keeps any retries the binary makes short.
  fast.mutable_retry_delay()->set_nanos(10000000);
  // CreatePort is scripted to fail with status 14, UNAVAILABLE in gRPC's codes, carrying the
  // RetryInfo above.
  h.fake().Script(methods + "CreatePort", fake::Scripted::Fail(14, "the backend is restarting", 3).With(fast));
  r = run({"port", "create", "sb", "8080", "--request-id", "r-7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--request-id r-7"), std::string::npos) << r.err;
}

// kovra port forward run in the background, until it is signalled.
class Forwarder {
 public:
  // Starts the binary with the harness environment, with opts.env entries overriding it. Stdin is
  // /dev/null, and stdout and stderr go to pipes that two threads drain into outText_ and errText_
  // until the child closes them.
  Forwarder(Harness& h, const RunOptions& opts, std::vector<std::string> args) {
    std::vector<std::string> words = {Harness::Binary()};
    words.insert(words.end(), args.begin(), args.end());
    auto env = h.Environment();
    for (const auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the child, except the copies dup2 puts on 1 and 2,
    // which do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn takes words[0] as a path and does no PATH search.
    if (posix_spawn(&pid_, words[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write ends so the readers see end of file once the child's copies
    // close. If they stayed open, Drain would never return and Wait would hang on join.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // Both pipes are read at once, so a full stderr pipe cannot block the child while the test
    // waits on stdout.
    readers_.emplace_back([this] { Drain(out_, &outText_); });
    readers_.emplace_back([this] { Drain(err_, &errText_); });
  }
  // pid_ is 0 once Wait has run. Otherwise the child is killed and reaped here so the reader
  // threads are joined before they are destroyed.
  ~Forwarder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  // The standard output once it holds `what`, or "" after two minutes.
  std::string WaitFor(const std::string& what) {
    // 12000 polls 10 ms apart make up the two minutes.
    for (int i = 0; i < 12000; i++) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Returns everything written so far, not just the match.
        if (outText_.find(what) != std::string::npos) return outText_;
      }
      usleep(10000);
    }
    return "";
  }
  // The local port from the local-address row (the rows come in one write).
  int LocalPort() {
    std::string out = WaitFor("local-address");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("local-address\\s+\\S+:(\\d+)\\n"))) return 0;
    return std::stoi(m[1]);
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status (-1 for a signal), within two minutes.
  int Wait() {
    int status = 0;
    for (int i = 0; i < 12000; i++) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;
      if (i == 11999) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      usleep(10000);
    }
    // Clearing pid_ makes the destructor skip the kill and a second Wait.
    pid_ = 0;
    // Readers are joined before the descriptors close, since they may still be reading from them.
    for (auto& t : readers_) t.join();
    readers_.clear();
    close(out_);
    close(err_);
    // A child ended by a signal, including the SIGKILL above, reports -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return errText_;
  }
  std::string out() {
    std::lock_guard<std::mutex> lock(mu_);
    return outText_;
  }

 private:
  // Appends each chunk under mu_, which the accessors also take; it stops at end of file or on a
  // read error.
  void Drain(int fd, std::string* into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      into->append(buf, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = 0;
  int out_ = -1, err_ = -1;
  std::mutex mu_;
  std::string outText_, errText_;
  std::vector<std::thread> readers_;
};

// Connects to the loopback address (IPv4, or ::1 when v6) on port and returns the socket, or -1
// when the connection fails.
int Dial(int port, bool v6 = false) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  // A 120 s receive time-out lets ReadToEnd return instead of blocking forever on a stalled
  // forward.
  timeval tv{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Loops over partial sends until all of data is written; returns false on an error or a zero-byte
// send.
bool SendAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE, which would end
    // the test process.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the end of data (or a failure, or the time-out of Dial).
std::string ReadToEnd(int fd) {
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

// A loopback target that answers each connection with what it read, once
// the peer ended its sending, followed by "bye".
class TrailerTarget {
 public:
  // ListenOnLoopback writes the chosen port into port_. Members initialise in declaration order,
  // so if fd_ were declared first, port_'s own initializer would run afterwards and put 0 back.
  TrailerTarget() : fd_(ListenOnLoopback(port_)) {
    thread_ = std::thread([this] {
      int c;
      // Connections are served one at a time on this thread; the loop ends when accept fails after
      // the destructor's shutdown.
      while ((c = accept(fd_, nullptr, nullptr)) >= 0) {
        // ReadToEnd returns only at the peer's end of data, so "bye" is sent after the peer's half
        // close and arrives only if the way back stays open.
        std::string got = ReadToEnd(c) + "bye";
        SendAll(c, got);
        close(c);
      }
    });
  }
  ~TrailerTarget() {
    // Shutting down the listening socket makes the blocked accept fail so the thread can be
    // joined; the descriptor is closed only after that.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int port_ = 0;  // set by the listening, so before fd_
  int fd_ = -1;
  std::thread thread_;
};

class Forward : public PortsBase {
 protected:
  void SetUp() override {
    PortsBase::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function, so the skip is checked again
    // here.
    if (IsSkipped()) return;
    // The service's name for the port, which every stream must carry.
    sv1::Port p = port(5432);
    // The name carries a prefix the command could not build from "sb" and 5432. Seeing it in the
    // output and on each stream shows the forward uses the name the service gave.
    p.set_name("tenants/t1/organizations/o/" + sandbox + "/ports/5432");
    p.set_protocol(sv1::PORT_PROTOCOL_TCP);
    ports->Put(p);
  }
  // The same name set in SetUp, kept for the assertions.
  const std::string canonical = "tenants/t1/organizations/o/" + sandbox + "/ports/5432";
};

TEST_F(Forward, CarriesAHundredConnectionsAtOnceIntact) {
  // --local-port 0 leaves the choice of local port to the system; LocalPort reads back the one
  // chosen.
  Forwarder f(h, opts, {"port", "forward", "sb", "5432", "--local-port", "0"});
  int local = f.LocalPort();
  ASSERT_GT(local, 0) << f.out() << f.err();
  EXPECT_EQ(f.out(), "port           " + canonical +
                         "\nprotocol       tcp\nlocal-address  127.0.0.1:" + std::to_string(local) + "\n");

  constexpr int kConnections = 100;
  // 1 << 20 is 1,048,576 bytes per connection, about 100 MiB through the forward in all.
  constexpr size_t kBytes = 1 << 20;
  std::atomic<int> intact{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; i++) {
    clients.emplace_back([&, i] {
      // Seeding with i + 1 gives each connection different bytes, so data crossed between streams
      // would not compare equal.
      std::mt19937_64 rng(static_cast<uint64_t>(i) + 1);
      std::string data(kBytes, '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      int fd = Dial(local);
      if (fd < 0) return;
      // Sending runs on its own thread while this one reads the echo, since sending all of 1 MiB
      // first could fill the buffers both ways and stall. The shutdown marks the end of data, so
      // the echo ends and ReadToEnd returns.
      std::thread sender([&] {
        SendAll(fd, data);
        shutdown(fd, SHUT_WR);
      });
      std::string back = ReadToEnd(fd);
      sender.join();
      close(fd);
      // A failed dial, or a short or altered echo, leaves the count below kConnections.
      if (back == data) intact++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(intact.load(), kConnections);

  // There must be one stream per connection, each carrying the service's name and having received
  // all kBytes.
  auto streams = ports->Forwards();
  ASSERT_EQ(streams.size(), static_cast<size_t>(kConnections));
  for (const auto& s : streams) {
    EXPECT_EQ(s.name, canonical);
    EXPECT_FALSE(s.first_had_data);
    EXPECT_EQ(s.later_with_name, 0);
    EXPECT_EQ(s.bytes_in, static_cast<int64_t>(kBytes));
  }
  auto calls = h.log().Calls(methods + "ForwardPort");
  ASSERT_FALSE(calls.empty());
  // The API key travels as a bearer token on the forward's calls.
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer ab_e2ekey");
  // SIGINT ends the forward with status 0 and nothing on stderr.
  f.Signal(SIGINT);
  EXPECT_EQ(f.Wait(), 0);
  EXPECT_EQ(f.err(), "");
}

TEST_F(Forward, AHalfClosedClientStillReceivesTheRest) {
  TrailerTarget target;
  // The fake now connects its streams to the target instead of echoing.
  ports->ForwardTo(target.port());
  // No --local-port here; LocalPort reads whatever port the forward printed.
  Forwarder f(h, opts, {"port", "forward", "sb", "5432"});
  int local = f.LocalPort();
  ASSERT_GT(local, 0) << f.err();
  int fd = Dial(local);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "hello "));
  shutdown(fd, SHUT_WR);
  // Everything the target sent after our end of data, then the end of data.
  EXPECT_EQ(ReadToEnd(fd), "hello bye");
  close(fd);
  // SIGTERM also ends the forward with status 0.
  f.Signal(SIGTERM);
  EXPECT_EQ(f.Wait(), 0);
  EXPECT_EQ(f.err(), "");
}

TEST_F(Forward, ARefusedConnectionPrintsOneErrorAndTheNextIsCarried) {
  // Binding to port 0 gets a free loopback port; closing the socket again leaves nothing listening
  // there, so the fake's connection to it is refused.
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
  close(closed);
  ports->ForwardTo(ntohs(a.sin_port));

  Forwarder f(h, opts, {"port", "forward", "sb", "5432"});
  int local = f.LocalPort();
  ASSERT_GT(local, 0) << f.err();
  int fd = Dial(local);
  ASSERT_GE(fd, 0);
  // The refused target makes the forward close the local connection without sending data.
  EXPECT_EQ(ReadToEnd(fd), "");  // closed by the forward
  close(fd);
  // Waits up to two minutes for the failure to reach stderr before the target changes.
  for (int i = 0; i < 12000 && f.err().find("UNAVAILABLE") == std::string::npos; i++) usleep(10000);

  ports->ForwardTo(0);  // echo
  fd = Dial(local);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "ping"));
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadToEnd(fd), "ping");
  close(fd);
  f.Signal(SIGINT);
  EXPECT_EQ(f.Wait(), 0);
  std::string err = f.err();
  // stderr must start with one message naming the sandbox port 5432 and the system's refusal text,
  // with the status name after it. Counting "Error:" shows the second, carried connection adds no
  // message.
  EXPECT_EQ(err.rfind("Error: nothing listens on port 5432: Connection refused\n", 0), 0u) << err;
  EXPECT_NE(err.find("UNAVAILABLE"), std::string::npos) << err;
  size_t blocks = 0;
  // Each search starts one past the last hit, so every occurrence is counted once.
  for (size_t at = err.find("Error:"); at != std::string::npos; at = err.find("Error:", at + 1)) blocks++;
  EXPECT_EQ(blocks, 1u) << err;
}

TEST_F(Forward, AnInterruptWithOpenConnectionsEndsWithStatusZero) {
  // --address ::1 listens on the IPv6 loopback, and -o json prints the startup view as one JSON
  // object.
  Forwarder f(h, opts, {"port", "forward", "sb", "5432", "--address", "::1", "-o", "json"});
  // The object's closing brace marks the end of the view.
  std::string out = f.WaitFor("}\n");
  std::smatch m;
  // An IPv6 address is printed in brackets before its port, as in "[::1]:40123".
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"localAddress\": \"\\[::1\\]:(\\d+)\""))) << out << f.err();
  EXPECT_EQ(out.rfind("{\n  \"port\": \"" + canonical + "\",\n", 0), 0u) << out;
  int local = std::stoi(m[1]);
  std::vector<int> open;
  for (int i = 0; i < 3; i++) {
    int fd = Dial(local, true);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "x"));
    open.push_back(fd);
  }
  // Waits until the fake holds all three streams open, so the interrupt comes while they are live.
  for (int i = 0; i < 12000 && ports->OpenForwards() < 3; i++) usleep(10000);
  EXPECT_EQ(ports->OpenForwards(), 3);
  f.Signal(SIGINT);
  EXPECT_EQ(f.Wait(), 0);
  EXPECT_EQ(f.err(), "");
  // The connections were closed: each reads at most its echo, then the end.
  for (int fd : open) {
    EXPECT_LE(ReadToEnd(fd).size(), 1u);
    close(fd);
  }
}

// An unknown port ends with status 1 before any ForwardPort call, so no listener is opened and
// nothing is printed on stdout.
TEST_F(Forward, AnUnknownPortOpensNoListener) {
  auto r = run({"port", "forward", "sb", "5433", "--local-port", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: port projects/p/sandboxes/sb/ports/5433 not found\n", 0), 0u) << r.err;
  EXPECT_EQ(h.log().Count(methods + "ForwardPort"), 0u);
}

}  // namespace
}  // namespace kovra::e2e
