// ssh get, update and issue-credential, the askpass mode, and kovra ssh
// with the system's ssh (and a stand-in ssh on PATH where the test needs to
// see what it was given) against the fake platform.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/util/time_util.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "kovra/sandbox/v1/ssh_access_service.pb.h"
#include "testing/fake_resource_support.h"
#include "testing/fake_sandbox_service.h"
#include "testing/fake_ssh_access_service.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;
namespace fs = std::filesystem;
using google::protobuf::util::TimeUtil;

// The sandbox every test connects to. Its SSH access is the one resource named by appending
// /sshAccess to it.
const std::string sandbox = "projects/p/sandboxes/sb";
const std::string accessName = sandbox + "/sshAccess";
const std::string methods = "/kovra.sandbox.v1.SshAccessService/";

// Reads the whole file as bytes. A missing file reads as empty, since the failed stream yields no
// characters.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the text and then sets the mode. The default owner_all lets the owner run the scripts
// this file writes.
void writeFile(const std::string& path, const std::string& text, fs::perms mode = fs::perms::owner_all) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// Splits on '\n' with no trailing empty element: "a\nb\n" gives {"a","b"}, while "a\n\nb" gives
// {"a","","b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A loopback port that takes connections and closes them (the broker check
// needs one), or a port where nothing listens.
class Broker {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, read back by getsockname. With
  // listening false the socket is closed at once, so the port number is known but nothing answers
  // on it.
  explicit Broker(bool listening = true) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!listening) {
      close(fd_);
      fd_ = -1;
      return;
    }
    // Each accepted connection is closed at once: the broker check only needs the port to take a
    // connection.
    listen(fd_, 8);
    thread_ = std::thread([this] {
      int c;
      while ((c = accept(fd_, nullptr, nullptr)) >= 0) close(c);
    });
  }
  // shutdown on the listening socket makes the blocked accept fail, which ends the thread's loop
  // so that join can return.
  ~Broker() {
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
      thread_.join();
      close(fd_);
    }
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class Ssh : public ::testing::Test {
 protected:
  // No KOVRA_ORGANIZATION is set, so names resolve under projects/p. The sandbox must exist in the
  // sandbox fake for the ssh commands to find it.
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_PROJECT"] = "p";
    sv1::Sandbox sb;
    sb.set_name(sandbox);
    sb.set_uid("abc");
    h.fake().service<fake::FakeSandboxService>()->Put(sb);
    access = h.fake().service<fake::FakeSshAccessService>();
    ASSERT_NE(access, nullptr);
  }

  // An enabled access signing in with a generated password, routed to the
  // loopback broker.
  sv1::SshAccess enabled(int brokerPort) {
    sv1::SshAccess a;
    a.set_name(accessName);
    a.set_enabled(true);
    a.set_state(sv1::SSH_ACCESS_STATE_ENABLED);
    a.set_password_mode(sv1::SSH_PASSWORD_MODE_GENERATE_IF_NO_KEYS);
    a.mutable_route()->set_host("127.0.0.1");
    a.mutable_route()->set_port(brokerPort);
    a.mutable_route()->set_user("route-user");
    a.set_etag("a7");
    return a;
  }

  // A stand-in ssh first on PATH: it records its arguments and environment
  // in the fake-ssh folder, asks the askpass program for the password, and
  // exits with 42.
  std::string fakeSSH() {
    // Tests see ssh's exit status 42 come back as kovra's own status.
    std::string dir = tmp.path() + "/bin";
    fs::create_directories(dir);
    writeFile(dir + "/ssh",
              "#!/bin/sh\n"
              "d=\"$(dirname \"$0\")\"\n"
              "printf '%s\\n' \"$@\" > \"$d/argv\"\n"
              "env > \"$d/env\"\n"
              "if [ -n \"$SSH_ASKPASS\" ]; then \"$SSH_ASKPASS\" \"sb-user@tolvik-sandbox's password: \" > "
              "\"$d/answer\"; fi\n"
              "exit 42\n");
    // The folder goes before the harness PATH, so this script is found ahead of the system ssh.
    opts.env["PATH"] = dir + ":" + h.Environment()["PATH"];
    return dir;
  }

  RunResult run(std::vector<std::string> args) { return h.Run(args, opts); }

  template <class Request>
  std::vector<Request> sent(const std::string& method) {
    std::vector<Request> out;
    for (const auto& c : h.log().Calls(methods + method)) {
      Request r;
      EXPECT_TRUE(c.ParseRequest(&r));
      out.push_back(r);
    }
    return out;
  }

  Harness h;
  RunOptions opts;
  TempDir tmp;
  fake::FakeSshAccessService* access = nullptr;
};

TEST_F(Ssh, GetShowsTheAccess) {
  // An IPv6 host, a fallback port and a command show how each route field is printed.
  sv1::SshAccess a = enabled(2222);
  a.mutable_route()->set_host("fd00::1");
  a.mutable_route()->set_fallback_port(2200);
  a.mutable_route()->set_command("ssh -J broker sb");
  a.add_public_keys("ssh-ed25519 AAAA one");
  a.add_public_keys("ssh-ed25519 BBBB two");
  *a.mutable_update_time() = TimeUtil::SecondsToTimestamp(1767261600);
  access->Put(a);
  auto r = run({"ssh", "get", "sb"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The IPv6 host is bracketed before its port, as in [fd00::1]:2222, the fallback port goes in
  // parentheses, and each public key gets its own row.
  EXPECT_EQ(r.out,
            "name           projects/p/sandboxes/sb/sshAccess\n"
            "state          ENABLED\n"
            "enabled        true\n"
            "password-mode  GENERATE_IF_NO_KEYS\n"
            "public-key     ssh-ed25519 AAAA one\n"
            "public-key     ssh-ed25519 BBBB two\n"
            "broker         [fd00::1]:2222 (fallback port 2200)\n"
            "route-user     route-user\n"
            "command        ssh -J broker sb\n"
            "updated        2026-01-01T10:00:00Z\n"
            "etag           a7\n");
  auto gets = sent<sv1::GetSshAccessRequest>("GetSshAccess");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].name(), accessName);

  // An access's own name is taken too.
  r = run({"ssh", "get", accessName, "-o", "json"});
  // The access's full name works in place of the sandbox, and the JSON view prints the state by
  // its enum name.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"state\": \"SSH_ACCESS_STATE_ENABLED\""), std::string::npos) << r.out;
  EXPECT_EQ(sent<sv1::GetSshAccessRequest>("GetSshAccess").back().name(), accessName);
}

TEST_F(Ssh, UpdateRefusesBadFlagsBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinText;
    std::string err;
  } cases[] = {
      {{"--enable", "--disable"}, "", "--enable and --disable exclude each other"},
      {{},
       "",
       "\"kovra ssh update\" writes at least one of --enable, --disable, --public-key, --public-key-file, "
       "--clear-public-keys, --password-mode, --password-stdin, --expire-time and --clear-expire-time"},
      {{"--password-mode", "disabled", "--password-stdin"}, "x", "--password-stdin goes with --password-mode provided"},
      {{"--password-stdin"}, "\r\n", "--password-stdin read an empty password"},
      {{"--clear-public-keys", "--public-key", "k"},
       "",
       "--clear-public-keys excludes --public-key and --public-key-file"},
      {{"--public-key", "  "}, "", "--public-key and --public-key-file gave no public key"},
      {{"--password-mode", "none"}, "", "--password-mode takes disabled, generate-if-no-keys, provided, not \"none\""},
      {{"--expire-time", "2026-12-31"},
       "",
       "--expire-time takes an RFC 3339 time such as 2026-12-31T23:00:00Z, not \"2026-12-31\""},
      {{"--expire-time", "x", "--clear-expire-time"}, "", "--expire-time and --clear-expire-time exclude each other"},
      {{"--enable", "--wait", "-1s"}, "", "--wait takes a duration of 0 or more, not -1s"},
  };
  // Each case runs with its own stdin: "\r\n" trims to an empty password and "  " to no key. Every
  // case must exit 2 before any call, which is checked once after the loop.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ssh", "update", "sb"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions o = opts;
    o.stdin_text = c.stdinText;
    auto r = h.Run(args, o);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Ssh, UpdateSendsThePasswordFromStdinAndWaits) {
  // The trailing "\r\n" is stripped from the piped password, so "s3cret" is what is sent.
  RunOptions o = opts;
  o.stdin_text = "s3cret\r\n";
  auto r = h.Run({"ssh", "update", "sb", "--password-stdin", "--enable", "--expire-time", "2026-12-31T23:00:00+01:00",
                  "--request-id", "u1"},
                 o);
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = sent<sv1::UpdateSshAccessRequest>("UpdateSshAccess");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  // --password-stdin brings password_mode PROVIDED and the password into the mask, in the order
  // enabled, password_mode, password, expire_time.
  EXPECT_EQ(std::vector<std::string>(req.update_mask().paths().begin(), req.update_mask().paths().end()),
            (std::vector<std::string>{"enabled", "password_mode", "password", "expire_time"}));
  EXPECT_EQ(req.ssh_access().name(), accessName);
  EXPECT_EQ(req.ssh_access().password_mode(), sv1::SSH_PASSWORD_MODE_PROVIDED);
  EXPECT_EQ(req.ssh_access().password(), "s3cret");
  // The +01:00 offset is folded into UTC, so 23:00 is printed as 22:00Z in the expiry row below.
  EXPECT_EQ(req.ssh_access().expire_time().seconds(), 1798754400);
  EXPECT_EQ(req.request_id(), "u1");
  EXPECT_EQ(access->ProvidedPassword(accessName), "s3cret");
  EXPECT_NE(r.out.find("state          ENABLED\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("expires        2026-12-31T22:00:00Z\n"), std::string::npos) << r.out;
  // The password is written to neither output stream.
  EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos);
}

TEST_F(Ssh, UpdateRefusesToReadAPasswordFromATerminal) {
  // RunOnTerminal takes no RunOptions, so the harness environment is merged with the test's
  // settings by hand.
  auto env = h.Environment();
  for (const auto& [k, v] : opts.env) env[k] = v;
  auto r = RunOnTerminal(Harness::Binary(), {"ssh", "update", "sb", "--password-stdin"}, env);
  // Status 1, not the usage status 2, and no call is made. In this run the message is read from
  // out.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error: Pipe the password on stdin, so it is not shown: ... --password-stdin < password.txt."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Ssh, UpdateWithoutWaitPrintsAPendingOperationButADoneOnesAccess) {
  // PendingPlan leaves the disable's operation pending, so --wait 0 prints the operation with its
  // kovra operation wait hint.
  access->PlanOperations(fake::PendingPlan());
  auto r = run({"ssh", "update", "sb", "--disable", "--wait", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kovra operation wait projects/p/operations/op-"), std::string::npos) << r.out;
  // This update's operation is done, so --wait 0 still prints the access itself. Clearing both
  // fields puts public_keys and expire_time in the mask, while the access sent carries no expiry.
  r = run({"ssh", "update", "sb", "--clear-public-keys", "--clear-expire-time", "--wait", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("name           projects/p/sandboxes/sb/sshAccess\n", 0), 0u) << r.out;
  auto reqs = sent<sv1::UpdateSshAccessRequest>("UpdateSshAccess");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(reqs[1].update_mask().paths().begin(), reqs[1].update_mask().paths().end()),
            (std::vector<std::string>{"public_keys", "expire_time"}));
  EXPECT_FALSE(reqs[1].ssh_access().has_expire_time());
}

TEST_F(Ssh, IssueCredentialPrintsItsRows) {
  sv1::SshAccess a = enabled(2222);
  a.mutable_route()->set_fallback_port(2200);
  access->Put(a);
  // The password the fake hands out from IssueSshCredential.
  access->SetPassword("pw-x");
  auto r = run({"ssh", "issue-credential", "sb", "--request-id", "c1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The rows begin with user, password, host, port and fallback port; expires follows, with its
  // value unchecked.
  EXPECT_EQ(r.out.rfind("user           sb-user\n"
                        "password       pw-x\n"
                        "host           127.0.0.1\n"
                        "port           2222\n"
                        "fallback-port  2200\n"
                        "expires        ",
                        0),
            0u)
      << r.out;
  // The --request-id goes out as given.
  EXPECT_EQ(sent<sv1::IssueSshCredentialRequest>("IssueSshCredential")[0].request_id(), "c1");
  // A disabled access is the service's refusal.
  access->Put(enabled(2222));
  // The disabled access replaces the enabled one, and issuing is then refused with
  // FAILED_PRECONDITION and status 1.
  sv1::SshAccess off = enabled(2222);
  off.set_state(sv1::SSH_ACCESS_STATE_DISABLED);
  access->Put(off);
  r = run({"ssh", "issue-credential", "sb"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("FAILED_PRECONDITION"), std::string::npos) << r.err;
}

TEST_F(Ssh, AskpassAnswersOnlyAPasswordPrompt) {
  RunOptions o = opts;
  // KOVRA_SSH_ASKPASS=1 turns the binary into an askpass program that prints the password on a
  // password prompt. Here the prompt comes split over two arguments and in capitals, and is still
  // answered.
  o.env["KOVRA_SSH_ASKPASS"] = "1";
  o.env["KOVRA_SSH_ASKPASS_PASSWORD"] = "pw";
  auto r = h.Run({"sb-user@tolvik-sandbox's", "PASSWORD:"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "pw\n");
  // Any other prompt, such as a key passphrase, gets no answer and status 1.
  r = h.Run({"Enter passphrase for key:"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kovra: the SSH prompt \"Enter passphrase for key:\" is not answered\n");
  // Only "1" turns the mode on. With "true" the prompt is read as an ordinary command line and
  // fails as a usage error.
  o.env["KOVRA_SSH_ASKPASS"] = "true";
  r = h.Run({"Password:"}, o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Ssh, ArgumentErrors) {
  // A "--" with nothing after it is refused, as is a second word before "--". A bare "kovra ssh"
  // is a usage error too, and none of them calls the service.
  auto r = run({"ssh", "sb", "--"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: \"kovra ssh\" takes a command after --\n");
  r = run({"ssh", "sb", "other", "--", "ls"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: \"kovra ssh\" takes the sandbox, then the command to run after -- (default: a shell)\n");
  r = run({"ssh"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Ssh, PrintEnablesTheAccessAndShowsTheCommandWithoutThePassword) {
  // The access starts disabled with an old key. Signing in with a password needs it enabled with
  // its keys cleared, which a single update does before the credential is issued.
  Broker broker;
  sv1::SshAccess a = enabled(broker.port());
  a.set_enabled(false);
  a.set_state(sv1::SSH_ACCESS_STATE_DISABLED);
  a.add_public_keys("ssh-ed25519 OLD");
  access->Put(a);
  access->SetPassword("pw-secret");
  auto r = run({"ssh", "sb", "--print", "--", "ls", "-la"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Updating the SSH access of projects/p/sandboxes/sb for this connection...\n");
  auto updates = sent<sv1::UpdateSshAccessRequest>("UpdateSshAccess");
  ASSERT_EQ(updates.size(), 1u);
  // The mask names enabled, public_keys and password_mode. public_keys is sent empty, and the etag
  // a7 read beforehand is sent with it.
  EXPECT_EQ(std::vector<std::string>(updates[0].update_mask().paths().begin(), updates[0].update_mask().paths().end()),
            (std::vector<std::string>{"enabled", "public_keys", "password_mode"}));
  EXPECT_TRUE(updates[0].ssh_access().enabled());
  EXPECT_EQ(updates[0].ssh_access().public_keys_size(), 0);
  EXPECT_EQ(updates[0].ssh_access().password_mode(), sv1::SSH_PASSWORD_MODE_GENERATE_IF_NO_KEYS);
  EXPECT_EQ(updates[0].ssh_access().etag(), "a7");
  EXPECT_EQ(sent<sv1::IssueSshCredentialRequest>("IssueSshCredential").size(), 1u);
  // The known-hosts file the command points ssh at lies in the configuration directory.
  const std::string kh = h.config_dir() + "/known_hosts";
  // The broker hop: ssh to the route user at the broker with -W %h:%p, so the outer ssh carries
  // its connection to the sandbox through it. The known-hosts option is single-quoted inside the
  // hop.
  const std::string hop = "ssh -p " + std::to_string(broker.port()) +
                          " -o HostKeyAlgorithms=ecdsa-sha2-nistp384 -o PreferredAuthentications=none -o "
                          "PubkeyAuthentication=no -o StrictHostKeyChecking=accept-new -o "
                          "'UserKnownHostsFile=" +
                          kh + "' -W %h:%p 'route-user'@'127.0.0.1'";
  // The whole hop is single-quoted as the ProxyCommand value, so each single quote inside it is
  // written '"'"' (close, a quoted quote, reopen), as the regex_replace builds it. No password
  // appears in the command.
  EXPECT_EQ(r.out,
            "ssh -o PreferredAuthentications=keyboard-interactive,password -o PubkeyAuthentication=no -o "
            "NumberOfPasswordPrompts=1 -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" +
                kh +
                " -o LogLevel=ERROR -o HostKeyAlias=kovra-ba7816bf8f01cfea -o HostKeyAlgorithms=ecdsa-sha2-nistp384 "
                "-o 'ProxyCommand=" +
                std::regex_replace(hop, std::regex("'"), "'\"'\"'") + "' sb-user@tolvik-sandbox -- ls -la\n");
  EXPECT_FALSE(fs::exists(kh));  // --print makes no file

  // The first run enabled the access, so this run sends no update. The JSON holds the command as
  // one string and as argv, whose last word is the user@host target.
  r = run({"ssh", "sb", "--print", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // enabled now: no update, and no note in JSON mode anyway
  auto j = nlohmann::json::parse(r.out);
  ASSERT_TRUE(j["argv"].is_array());
  EXPECT_EQ(j["argv"].back(), "sb-user@tolvik-sandbox");
  EXPECT_EQ(j["argv"][0], "ssh");
  EXPECT_EQ(r.out.find("pw-secret"), std::string::npos);
  EXPECT_EQ(r.out.rfind("{\n  \"command\": \"ssh -o ", 0), 0u) << r.out;
}

// Runs the real ssh on the argument list kovra built, in -G mode (it prints
// its configuration and connects nowhere).
std::map<std::string, std::string> sshConfig(const std::vector<std::string>& argv) {
  // Runs the system ssh with -G in front of kovra's words minus argv[0]. -G prints the
  // configuration it would use, one "keyword value" line each with the keyword in lower case, and
  // opens no connection.
  std::vector<std::string> args = {"-G"};
  args.insert(args.end(), argv.begin() + 1, argv.end());
  auto r = RunProgram("/usr/bin/ssh", args, {"PATH=/usr/bin:/bin", "HOME=/nonexistent"}, std::nullopt,
                      std::chrono::minutes(2));
  std::map<std::string, std::string> out;
  for (const auto& l : lines(r.out)) {
    auto sp = l.find(' ');
    // Splitting at the first space only keeps values that hold spaces whole.
    if (sp != std::string::npos) out[l.substr(0, sp)] = l.substr(sp + 1);
  }
  return out;
}

TEST_F(Ssh, TheSystemSshReadsTheArgumentsAsBuilt) {
  // Skips when there is no system ssh to read the words.
  if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no system ssh";
  Broker broker;
  access->Put(enabled(broker.port()));
  // A configuration directory whose path ssh would otherwise expand or split.
  std::string dir = tmp.path() + "/my conf %d";
  // The directory path holds a space and a %d, so both quoting and % escaping are put to the test.
  opts.env["KOVRA_CONFIG_DIR"] = dir;
  auto r = run({"ssh", "sb", "--print", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto argv = nlohmann::json::parse(r.out)["argv"].get<std::vector<std::string>>();
  auto conf = sshConfig(argv);
  // The alias, user and host are read back as ssh parsed them, and the known-hosts path comes back
  // whole, space included.
  EXPECT_EQ(conf["hostkeyalias"], "kovra-ba7816bf8f01cfea");
  EXPECT_EQ(conf["user"], "sb-user");
  EXPECT_EQ(conf["hostname"], "tolvik-sandbox");
  EXPECT_NE(conf["userknownhostsfile"].find(dir + "/known_hosts"), std::string::npos) << conf["userknownhostsfile"];
  EXPECT_NE(conf["proxycommand"].find("-p " + std::to_string(broker.port())), std::string::npos)
      << conf["proxycommand"];
  // The % of %d must arrive as four percent signs in the proxy command, so that the two rounds of
  // % expansion on the way to the hop leave one.
  EXPECT_NE(conf["proxycommand"].find("%%%%d"), std::string::npos) << conf["proxycommand"];
}

// What ssh does with a ProxyCommand: %h, %p and %% expanded, then run as
// $SHELL -c "exec <command>".
std::string expandProxy(const std::string& command, const std::string& host, int port) {
  // Replaces %h by the host and %p by the port; any other %x becomes x, so "%%" gives "%" and
  // "%%%%d" gives "%%d". A % at the very end is copied as it stands.
  std::string out;
  for (size_t i = 0; i < command.size(); i++) {
    if (command[i] == '%' && i + 1 < command.size()) {
      char t = command[++i];
      out += t == 'h' ? host : t == 'p' ? std::to_string(port) : std::string(1, t);
    } else {
      out += command[i];
    }
  }
  return out;
}

TEST_F(Ssh, TheSecondBrokerPortIsTriedWhenTheFirstHopFails) {
  Broker broker;
  // Route port 0 with the broker on the fallback port. The first hop then goes to port 22, as
  // hops[0] shows, which the script below fails.
  sv1::SshAccess a = enabled(0);
  a.mutable_route()->set_fallback_port(broker.port());
  access->Put(a);
  auto r = run({"ssh", "sb", "--print", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto argv = nlohmann::json::parse(r.out)["argv"].get<std::vector<std::string>>();
  std::string proxy;
  // 13 is the length of "ProxyCommand=", so proxy keeps only the command.
  for (const auto& w : argv)
    if (w.rfind("ProxyCommand=", 0) == 0) proxy = w.substr(13);
  // With a fallback port, the proxy command is a script run by sh -c that tries one port after the
  // other.
  ASSERT_EQ(proxy.rfind("sh -c '", 0), 0u) << proxy;
  // A stand-in hop that records its port and fails on 22.
  std::string bin = tmp.path() + "/hop";
  fs::create_directories(bin);
  // $2 is the port after -p in the hop's words. The script logs it followed by every word, and
  // fails with 255 on port 22.
  writeFile(bin + "/ssh",
            "#!/bin/sh\n"
            "echo \"$2 $*\" >> \"$(dirname \"$0\")/hops\"\n"
            "[ \"$2\" = 22 ] && exit 255\n"
            "exit 0\n");
  // The proxy command is expanded as ssh would for host tolvik-sandbox and port 22, then run
  // through sh with the script first on PATH.
  auto run = RunProgram("/bin/sh", {"-c", "exec " + expandProxy(proxy, "tolvik-sandbox", 22)},
                        {"PATH=" + bin + ":/usr/bin:/bin"}, std::nullopt, std::chrono::minutes(2));
  EXPECT_EQ(run.status, 0) << run.err;
  auto hops = lines(readFile(bin + "/hops"));
  // Two hops: port 22, which failed, then the broker port, which got -W tolvik-sandbox:22 and the
  // route user at the broker host.
  ASSERT_EQ(hops.size(), 2u) << readFile(bin + "/hops");
  EXPECT_EQ(hops[0].rfind("22 ", 0), 0u);
  EXPECT_EQ(hops[1].rfind(std::to_string(broker.port()) + " ", 0), 0u);
  EXPECT_NE(hops[1].find("-W tolvik-sandbox:22 route-user@127.0.0.1"), std::string::npos) << hops[1];
}

TEST_F(Ssh, ConnectionRunsSshWithThePasswordThroughAskpassOnly) {
  Broker broker;
  access->Put(enabled(broker.port()));
  access->SetPassword("pw-connect");
  // The script's folder, where its words, its environment and the askpass answer land.
  std::string bin = fakeSSH();
  fs::create_directories(h.config_dir());
  // An existing known-hosts file with mode 0600, which the run must leave as it was.
  writeFile(h.config_dir() + "/known_hosts", "old-entry\n", fs::perms::owner_read | fs::perms::owner_write);
  // A caller's own SSH_ASKPASS, which the binary must replace with itself.
  opts.env["SSH_ASKPASS"] = "/bad/askpass";
  auto r = run({"ssh", "sb", "--", "echo", "ok"});
  // 42 is the script's exit status, handed on as kovra's own, and err stays empty.
  EXPECT_EQ(r.status, 42) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(bin + "/answer"), "pw-connect\n");
  auto argv = lines(readFile(bin + "/argv"));
  ASSERT_GE(argv.size(), 3u);
  // The command after -- ends the words ssh got, and the password is not among them.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()), (std::vector<std::string>{"--", "echo", "ok"}));
  EXPECT_EQ(readFile(bin + "/argv").find("pw-connect"), std::string::npos);
  auto env = lines(readFile(bin + "/env"));
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  // SSH_ASKPASS names the kovra binary, which with KOVRA_SSH_ASKPASS=1 answers with
  // KOVRA_SSH_ASKPASS_PASSWORD. SSH_ASKPASS_REQUIRE=force makes ssh use it even when a terminal is
  // present.
  EXPECT_TRUE(has("SSH_ASKPASS=" + Harness::Binary()));
  EXPECT_FALSE(has("SSH_ASKPASS=/bad/askpass"));
  // The program's own setting for the gRPC library is not handed on.
  EXPECT_TRUE(
      std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("no_grpc_proxy", 0) == 0; }));
  EXPECT_TRUE(has("SSH_ASKPASS_REQUIRE=force"));
  EXPECT_TRUE(has("KOVRA_SSH_ASKPASS=1"));
  EXPECT_TRUE(has("KOVRA_SSH_ASKPASS_PASSWORD=pw-connect"));
  // The existing known-hosts file is kept as it was.
  EXPECT_EQ(readFile(h.config_dir() + "/known_hosts"), "old-entry\n");

  // A fresh configuration directory gets a private one.
  std::string fresh = tmp.path() + "/fresh/kovra";
  // A configuration directory that does not exist yet. The run creates it with mode 0700 and the
  // known-hosts file in it with 0600.
  opts.env["KOVRA_CONFIG_DIR"] = fresh;
  r = run({"ssh", "sb"});
  EXPECT_EQ(r.status, 42) << r.err;
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(fresh + "/known_hosts").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Ssh, SshAndTheBrokerHopGetNoCredentialButTheConnectionsPassword) {
  Broker broker;
  access->Put(enabled(broker.port()));
  access->SetPassword("pw-fresh");
  // A stand-in ssh that records its environment, asks the askpass program,
  // and runs its ProxyCommand as ssh would; run as the hop (-W), it records
  // the hop's environment.
  std::string bin = tmp.path() + "/bin";
  fs::create_directories(bin);
  // When run with -W it acts as the hop: it saves its environment to hop-env and exits 0.
  // Otherwise it saves its environment, asks askpass, takes the ProxyCommand from its words,
  // expands %h, %p and %% with sed, and runs the hop from a shell with stdin from /dev/null.
  writeFile(bin + "/ssh",
            "#!/bin/sh\n"
            "d=\"$(dirname \"$0\")\"\n"
            "for a in \"$@\"; do [ \"$a\" = -W ] && { env > \"$d/hop-env\"; exit 0; }; done\n"
            "env > \"$d/env\"\n"
            "\"$SSH_ASKPASS\" \"sb-user@tolvik-sandbox's password: \" > \"$d/answer\"\n"
            "for a in \"$@\"; do case \"$a\" in ProxyCommand=*) proxy=\"${a#ProxyCommand=}\";; esac; done\n"
            "hop=\"$(printf '%s' \"$proxy\" | sed -e 's/%h/tolvik-sandbox/g' -e 's/%p/22/g' -e 's/%%/%/g')\"\n"
            "sh -c \"exec $hop\" < /dev/null\n"
            "exit 42\n");
  // The script's folder goes first on PATH, so both ssh and the hop run it.
  opts.env["PATH"] = bin + ":" + h.Environment()["PATH"];
  // A password left in the environment by an outer ssh is not handed on.
  opts.env["KOVRA_SSH_ASKPASS_PASSWORD"] = "pw-stale";
  // The user's own proxy variables are handed on as they were.
  opts.env["no_grpc_proxy"] = "user.example";
  auto r = run({"ssh", "sb"});
  EXPECT_EQ(r.status, 42) << r.err;
  EXPECT_EQ(readFile(bin + "/answer"), "pw-fresh\n");
  // For ssh and for the hop alike: the project setting passes, the API key passes neither by name
  // nor by value, the stale password is gone, and no_grpc_proxy appears once with the user's
  // value.
  for (const char* file : {"/env", "/hop-env"}) {
    std::string text = readFile(bin + file);
    SCOPED_TRACE(file);
    ASSERT_NE(text.find("KOVRA_PROJECT=p\n"), std::string::npos) << text;
    auto entries = lines(text);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& e) { return e.rfind("no_grpc_proxy=", 0) == 0; }),
              1);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "no_grpc_proxy=user.example"), entries.end()) << text;
    EXPECT_EQ(text.find("KOVRA_API_KEY"), std::string::npos) << text;
    EXPECT_EQ(text.find(opts.env["KOVRA_API_KEY"]), std::string::npos) << text;
    EXPECT_EQ(text.find("pw-stale"), std::string::npos) << text;
  }
  auto env = lines(readFile(bin + "/env"));
  // ssh itself gets exactly one askpass password entry, the fresh one.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("KOVRA_SSH_ASKPASS_PASSWORD=", 0) == 0; }),
            1);
}

TEST_F(Ssh, ServiceWordsSshWouldMisreadAreRefusedBeforeItRuns) {
  Broker broker;
  std::string bin = fakeSSH();
  // Each case holds a host or user that ssh would read as an option or split into several words. A
  // space and a control character are refused the same way as a leading "-".
  struct Case {
    std::string host, user;
  } cases[] = {
      {"127.0.0.1", "-oProxyCommand=touch /tmp/x"},
      {"-oProxyCommand=x", "route-user"},
      {"127.0.0.1", "route user"},
      {"127.0.0.1", std::string("ro\x01ute")},
  };
  // Each access replaces the one before. Every case must end with status 1 and no output, and the
  // script must never have run, which the missing argv file shows.
  for (const auto& c : cases) {
    sv1::SshAccess a = enabled(broker.port());
    a.mutable_route()->set_host(c.host);
    a.mutable_route()->set_user(c.user);
    access->Put(a);
    auto r = run({"ssh", "sb", "--print"});
    EXPECT_EQ(r.status, 1) << c.user;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("begins with \"-\" or holds white space or control characters"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(bin + "/argv"));
}

TEST_F(Ssh, PasswordSignInRefusedByAKeysOnlyAccess) {
  Broker broker;
  sv1::SshAccess a = enabled(broker.port());
  // DISABLED means keys only. With no --identity-file the binary stops before issuing a credential
  // or changing the access, and the error names both ways forward.
  a.set_password_mode(sv1::SSH_PASSWORD_MODE_DISABLED);
  access->Put(a);
  auto r = run({"ssh", "sb"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: The SSH access of projects/p/sandboxes/sb signs in with public keys only: pass --identity-file "
            "with one of its keys, or let a password sign in with kovra ssh update projects/p/sandboxes/sb "
            "--password-mode generate-if-no-keys --clear-public-keys.\n");
  EXPECT_EQ(h.log().Count(methods + "IssueSshCredential"), 0u);
  EXPECT_EQ(h.log().Count(methods + "UpdateSshAccess"), 0u);
}

TEST_F(Ssh, ABrokerThatTakesNoConnectionStopsBeforeSsh) {
  // The port is free but nothing listens on it, so the broker check fails and ssh never starts.
  // The error begins with the host, its address and the ports tried.
  Broker closed(false);
  access->Put(enabled(closed.port()));
  std::string bin = fakeSSH();
  auto r = run({"ssh", "sb"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: The SSH broker's host 127.0.0.1 (127.0.0.1) took no connection on its ports: " +
                            std::to_string(closed.port()) + ": ",
                        0),
            0u)
      << r.err;
  EXPECT_FALSE(fs::exists(bin + "/argv"));
}

TEST_F(Ssh, AnIdentityFileAddsItsKeyAndSignsInWithKeysOnly) {
  // A fresh ed25519 key with no passphrase in the harness home. Without ssh-keygen the test is
  // skipped.
  std::string key = h.home_dir() + "/k";
  auto made = RunProgram("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "me", "-f", key},
                         {"PATH=/usr/bin:/bin"}, std::nullopt, std::chrono::minutes(2));
  if (made.status != 0) GTEST_SKIP() << "no ssh-keygen: " << made.err;
  std::string pub(readFile(key + ".pub"));
  // Trailing newlines are dropped, leaving the public key line as the update is expected to carry
  // it.
  pub = pub.substr(0, pub.find_last_not_of("\n") + 1);
  fs::remove(key + ".pub");  // derived by ssh-keygen -y now
  Broker broker;
  sv1::SshAccess a = enabled(broker.port());
  a.add_public_keys("ssh-ed25519 OLD");
  access->Put(a);
  // "~/k" expands to the key in the home directory. The update appends the key after the old one
  // and sets the password mode to DISABLED, and no credential is issued.
  auto r = run({"ssh", "sb", "--identity-file", "~/k", "--print", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto updates = sent<sv1::UpdateSshAccessRequest>("UpdateSshAccess");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(updates[0].ssh_access().public_keys().begin(),
                                     updates[0].ssh_access().public_keys().end()),
            (std::vector<std::string>{"ssh-ed25519 OLD", pub}));
  EXPECT_EQ(updates[0].ssh_access().password_mode(), sv1::SSH_PASSWORD_MODE_DISABLED);
  EXPECT_EQ(h.log().Count(methods + "IssueSshCredential"), 0u);
  auto argv = nlohmann::json::parse(r.out)["argv"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 7u);
  // The key comes first, with IdentitiesOnly so ssh offers only that key and BatchMode so it asks
  // nothing. The target user here is tolvik, not sb-user.
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 7),
            (std::vector<std::string>{"ssh", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes"}));
  EXPECT_EQ(argv.back(), "tolvik@tolvik-sandbox");

  // A .pub path is refused, with ~ expanded in the message.
  r = run({"ssh", "sb", "--identity-file", "~/missing.pub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: --identity-file takes the private key, not " + h.home_dir() + "/missing.pub.\n");
}

}  // namespace
}  // namespace kovra::e2e

namespace kovra::e2e {
namespace {

// A loopback sshd of the test's own, as the user the test runs as, whose
// password check answers from a stand-in for the shadow file (an sshd can
// read the real one only as root, and the test must not know a real
// password). Skips when this machine has no sshd, compiler or openssl.
class LoopbackSshd {
 public:
  // Any missing tool leaves why_ set and starts nothing, and the test then skips.
  LoopbackSshd(const std::string& dir, const std::string& password) {
    if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/cc", X_OK) != 0 ||
        ::access("/usr/bin/openssl", X_OK) != 0) {
      why_ = "no sshd, cc or openssl here";
      return;
    }
    // The password is hashed with openssl passwd -6, and only the first output line goes into the
    // C source.
    auto hash = RunProgram("/usr/bin/openssl", {"passwd", "-6", "-salt", "kovratest", password}, {"PATH=/usr/bin:/bin"},
                           std::nullopt, std::chrono::minutes(2));
    std::string h = hash.out.substr(0, hash.out.find('\n'));
    // A shared library whose getspnam answers every user with that hash. Its aging fields are -1,
    // so no expiry applies. LD_PRELOAD puts it ahead of the C library's getspnam in sshd.
    writeFile(dir + "/shadow.c",
              "#include <shadow.h>\n#include <string.h>\nstatic struct spwd sp;\n"
              "struct spwd *getspnam(const char *name) {\n"
              "  memset(&sp, 0, sizeof sp);\n  sp.sp_namp = (char *)name;\n  sp.sp_pwdp = (char *)\"" +
                  h +
                  "\";\n"
                  "  sp.sp_lstchg = sp.sp_min = sp.sp_max = sp.sp_warn = sp.sp_inact = sp.sp_expire = -1;\n"
                  "  return &sp;\n}\n");
    auto cc = RunProgram("/usr/bin/cc", {"-shared", "-fPIC", "-o", dir + "/shadow.so", dir + "/shadow.c"},
                         {"PATH=/usr/bin:/bin"}, std::nullopt, std::chrono::minutes(2));
    // An ECDSA P-384 host key, matching the one algorithm sshd_config offers and the client
    // command asks for.
    auto key = RunProgram("/usr/bin/ssh-keygen", {"-q", "-t", "ecdsa", "-b", "384", "-N", "", "-f", dir + "/hostkey"},
                          {"PATH=/usr/bin:/bin"}, std::nullopt, std::chrono::minutes(2));
    if (cc.status != 0 || key.status != 0) {
      why_ = "cannot build the stand-in or the host key: " + cc.err + key.err;
      return;
    }
    // A free port, taken by sshd right after.
    Broker probe(false);
    port_ = probe.port();
    // UsePAM no leaves the password check to sshd's own shadow lookup, which the preloaded
    // getspnam answers. Public key and keyboard-interactive sign-in are off, so only the password
    // can succeed.
    writeFile(dir + "/sshd_config",
              "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir +
                  "/hostkey\nPidFile none\nUsePAM no\n"
                  "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
                  "PermitRootLogin yes\nStrictModes no\nAuthorizedKeysFile none\n"
                  "HostKeyAlgorithms ecdsa-sha2-nistp384\n");
    // As root, sshd wants its privilege separation directory.
    if (geteuid() == 0) fs::create_directories("/run/sshd");
    std::string preload = "LD_PRELOAD=" + dir + "/shadow.so";
    char* argv[] = {const_cast<char*>("/usr/sbin/sshd"),
                    const_cast<char*>("-D"),
                    const_cast<char*>("-e"),
                    const_cast<char*>("-f"),
                    const_cast<char*>((dir + "/sshd_config").c_str()),
                    nullptr};
    std::string config = dir + "/sshd_config";
    argv[4] = config.data();
    char* envp[] = {preload.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    pid_ = fork();
    // The child sends its standard streams to /dev/null and runs sshd in the foreground with -D.
    // If execve fails it exits 127, and the loop below sees it gone.
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execve(argv[0], argv, envp);
      _exit(127);
    }
    // Up to 4800 tries 25 ms apart, about two minutes, for the port to take a connection. The loop
    // stops early once sshd has exited.
    for (int i = 0; i < 4800; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      usleep(25000);
    }
    why_ = "the loopback sshd did not start";
  }
  // Ends sshd with SIGTERM and reaps it, so no process outlives the test.
  ~LoopbackSshd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Empty when it runs.
  const std::string& why() const { return why_; }
  int port() const { return port_; }

 private:
  std::string why_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(Ssh, AWholeConnectionRunsTheCommandThroughTheRealSshAndAskpass) {
  LoopbackSshd sshd(tmp.path(), "pw-loopback");
  if (!sshd.why().empty()) GTEST_SKIP() << sshd.why();
  // The account the test runs as, which is also the one sshd runs as. It becomes the sandbox user
  // that signs in with the hashed password.
  struct passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  sv1::SshAccess a = enabled(sshd.port());
  access->Put(a);
  access->SetUser(me->pw_name);
  access->SetPassword("pw-loopback");
  // The broker's hop: the system's ssh runs it from the ProxyCommand and
  // talks SSH through it; here it carries the bytes to the loopback sshd.
  std::string bin = tmp.path() + "/bin";
  fs::create_directories(bin);
  // Run with -W as the hop, the script opens a bash /dev/tcp socket to sshd. It copies the socket
  // to stdout in the background and stdin to the socket in the foreground, and kills the
  // background copy on exit. Any other call runs the system ssh with the same words.
  writeFile(bin + "/ssh",
            "#!/bin/bash\n"
            "for a in \"$@\"; do [ \"$a\" = -W ] && hop=1; done\n"
            "if [ -n \"$hop\" ]; then\n"
            "  exec 3<>/dev/tcp/127.0.0.1/" +
                std::to_string(sshd.port()) +
                " 2>/dev/null\n"
                "  cat <&3 & back=$!\n"
                "  trap 'kill $back' HUP TERM EXIT\n"
                "  cat >&3\n"
                "  exit 0\n"
                "fi\n"
                "exec /usr/bin/ssh \"$@\"\n");
  // Only the script's folder and the system folders are on PATH.
  opts.env["PATH"] = bin + ":/usr/bin:/bin";
  auto r = run({"ssh", "sb", "--", "echo", "ok"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The remote echo's output comes back through kovra, and the password never shows in err.
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err.find("pw-loopback"), std::string::npos);
  // ssh stored the sandbox's host key under its alias (perhaps hashed).
  auto found =
      RunProgram("/usr/bin/ssh-keygen", {"-F", "kovra-ba7816bf8f01cfea", "-f", h.config_dir() + "/known_hosts"},
                 {"PATH=/usr/bin:/bin"}, std::nullopt, std::chrono::minutes(2));
  // ssh-keygen -F looks the alias up and matches hashed entries too. Status 0 means ssh stored the
  // sandbox's host key under it.
  EXPECT_EQ(found.status, 0) << readFile(h.config_dir() + "/known_hosts");
}

}  // namespace
}  // namespace kovra::e2e
