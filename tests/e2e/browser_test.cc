// The browser commands through the real binary against the fake platform:
// the sandbox sent, the DevTools probe on the fake's HTTP server, the signed
// address, the views in text and JSON, and the failures.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "kovra/sandbox/v1/port_service.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "testing/fake_port_service.h"
#include "testing/fake_sandbox_service.h"
#include "tests/e2e/harness_support.h"
#include "tests/e2e/sandbox_fixture.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;

const std::string project = "organizations/acme/projects/p1";
const std::string createMethod = "/kovra.sandbox.v1.SandboxService/CreateSandbox";
const std::string getPortMethod = "/kovra.sandbox.v1.PortService/GetPort";
const std::string signMethod = "/kovra.sandbox.v1.PortService/GeneratePortSignedUri";

google::protobuf::Timestamp at(int64_t seconds, int32_t nanos = 0) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

class Browser : public sandboxFixture {
 protected:
  void SetUp() override {
    sandboxFixture::SetUp();
    if (!ready()) return;
    ports = h.fake().service<fake::FakePortService>();
    ASSERT_NE(ports, nullptr);
  }

  void putSandbox(const std::string& id) {
    sv1::Sandbox s;
    s.set_name(project + "/sandboxes/" + id);
    s.set_state(sv1::SANDBOX_STATE_RUNNING);
    service->Put(s);
  }

  sv1::CreateSandboxRequest created() { return onlySent<sv1::CreateSandboxRequest>(createMethod); }

  sv1::GeneratePortSignedUriRequest signRequest() { return onlySent<sv1::GeneratePortSignedUriRequest>(signMethod); }

  std::string http() { return h.fake().http().url(); }
  std::string host() { return "127.0.0.1:" + std::to_string(h.fake().http().port()); }

  fake::FakePortService* ports = nullptr;
};

// The first two probes get 503 and the third gets the fake's normal answer, so three probes in all
// (checked below) are needed before create goes on to sign the link.
TEST_F(Browser, CreateProbesAndPrintsTheSignedAddress) {
  // The browser answers 503 twice before it is up.
  const std::string probe = fake::FakePortService::VersionPath("b1");
  // Script applies to the probe path only; the binary has to keep probing past these two 503
  // answers rather than fail on the first.
  h.fake().http().Script("GET", probe, {.status = 503, .times = 2});
  // The ttl of 2h is checked below as 7200 seconds on the signing request, and the label becomes
  // the "team" entry of the sandbox's labels.
  auto r = h.Run({"browser", "create", "b1", "--port", "3000", "--label", "team=qa", "--ttl", "2h"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The text view starts with the sandbox rows, names padded to one width, and ends with the two
  // cdp-url rows.
  EXPECT_TRUE(r.out.starts_with("name      " + project + "/sandboxes/b1\nstate     RUNNING\n")) << r.out;
  // The cdp-url keeps the fake HTTP server's host and port from the signed link, switches http to
  // ws, sets the path to /devtools/browser and keeps only the kovra_link query.
  EXPECT_TRUE(r.out.ends_with("\ncdp-url          ws://" + host() +
                              "/devtools/browser?kovra_link=grant-uid-port-b1\n"
                              "cdp-url-expires  2026-01-01T12:00:00Z\n"))
      << r.out;

  auto req = created();
  EXPECT_EQ(req.parent(), project);
  EXPECT_EQ(req.sandbox_id(), "b1");
  EXPECT_EQ(req.sandbox().source().template_(), "browser");
  // The user's --port 3000 comes first and the DevTools port 9222 is appended after it.
  ASSERT_EQ(req.sandbox().ports_size(), 2);
  EXPECT_EQ(req.sandbox().ports(0).port(), 3000);
  // ShortDebugString equal to "port: 9222" shows the added port sets no access mode or any other
  // field.
  EXPECT_EQ(req.sandbox().ports(1).ShortDebugString(), "port: 9222");
  EXPECT_EQ(req.sandbox().labels().at("team"), "qa");

  // GetPort asks for the DevTools port by its full resource name before any probe is sent.
  EXPECT_EQ(h.log().Calls(getPortMethod).at(0).request, "{\"name\":\"" + project + "/sandboxes/b1/ports/9222\"}");
  auto probes = h.log().Calls(probe);
  ASSERT_EQ(probes.size(), 3u);
  // Every probe, including the two answered with 503, must carry the key in kovra-authorization
  // and leave the plain authorization header out.
  for (const auto& p : probes) {
    EXPECT_EQ(p.method, "GET");
    EXPECT_EQ(p.Header("kovra-authorization"), "Bearer ab_e2ekey");
    EXPECT_FALSE(p.HasHeader("authorization"));
  }
  auto sign = signRequest();
  EXPECT_EQ(sign.name(), project + "/sandboxes/b1/ports/9222");
  EXPECT_EQ(sign.ttl().seconds(), 7200);
}

// The user's own 9222 replaces the port the command would add, so only one port is sent and it
// keeps the public access.
TEST_F(Browser, CreateInJSONWithTheUsersOwnPort) {
  auto r = h.Run({"-o", "json", "browser", "create", "b2", "--port", "9222:public"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"sandbox\": {\n    \"name\": \"" + project + "/sandboxes/b2\",\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n  },\n  \"cdpUrl\": \"ws://" + host() +
                              "/devtools/browser?kovra_link=grant-uid-port-b2\",\n  \"expireTime\": "
                              "\"2026-01-01T11:00:00Z\"\n}\n"))
      << r.out;
  // Parsing as JSON checks that the output is a single JSON document, not just text with the
  // expected start and end.
  auto parsed = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(parsed["sandbox"]["state"], "SANDBOX_STATE_RUNNING");
  auto req = created();
  ASSERT_EQ(req.sandbox().ports_size(), 1);
  EXPECT_EQ(req.sandbox().ports(0).port(), 9222);
  EXPECT_EQ(req.sandbox().ports(0).access(), sv1::PORT_ACCESS_PUBLIC);
  // No ttl sent: the service's default.
  EXPECT_FALSE(signRequest().has_ttl());
}

TEST_F(Browser, CreateWithoutWaitingPrintsTheOperationOnly) {
  // The planned pending operation makes CreateSandbox return an operation that is not done, and
  // --wait 0 does not wait for it.
  service->PlanOperations("CreateSandbox", {.pending = true});
  auto r = h.Run({"browser", "create", "b3", "--wait", "0"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("name       " + project + "/operations/op-1\ndone       false\n")) << r.out;
  EXPECT_EQ(r.out.find("cdp-url"), std::string::npos);
  // With the operation printed only, neither the GetPort call nor the probe of b3 happens.
  EXPECT_EQ(h.log().Count(getPortMethod), 0u);
  EXPECT_EQ(h.log().Count(fake::FakePortService::VersionPath("b3")), 0u);

  // Done at once: the whole create runs.
  h.log().Clear();
  // Unlike b3, this operation is reported done, so --wait 0 still runs GetPort, the probe and the
  // signing.
  r = h.Run({"browser", "create", "b4", "--wait", "0"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("cdp-url          ws://"), std::string::npos) << r.out;
}

TEST_F(Browser, ProbeFailures) {
  // A credential refused by the port ends the probe at once; the sandbox stays.
  h.fake().http().Script("GET", fake::FakePortService::VersionPath("b5"), {.status = 401});
  // Without --wait the create runs to completion, so the failure comes from the probe stage.
  auto r = h.Run({"browser", "create", "b5"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: the CDP port " + project + "/sandboxes/b5/ports/9222 refused your credential (401)\n");
  // Exactly one probe: a 401 is not retried the way the 503 answers of the first test are.
  EXPECT_EQ(h.log().Count(fake::FakePortService::VersionPath("b5")), 1u);
  EXPECT_EQ(h.log().Count(signMethod), 0u);
  // The failed probe does not remove the sandbox it just created.
  EXPECT_TRUE(service->Find(project + "/sandboxes/b5").has_value());

  // A port whose address is plain http off this computer is never probed.
  sv1::Port far;
  far.set_name(project + "/sandboxes/b6/ports/9222");
  far.set_port(9222);
  far.set_uri("http://198.51.100.7/devtools/");
  // Putting this port ahead of the run replaces the address the fake would give 9222 for b6 with a
  // plain-http one that is not on loopback.
  ports->Put(far);
  r = h.Run({"browser", "create", "b6"}, opts);
  EXPECT_EQ(r.status, 1);
  // Refused before any request is made, the error quotes the address in full since it carries no
  // grant.
  EXPECT_EQ(r.err, "Error: the CDP port " + far.name() +
                       " has the address http://198.51.100.7/devtools/: the probe sends your credential only over "
                       "https or to this computer\n");

  // A port without an address.
  far.set_name(project + "/sandboxes/b7/ports/9222");
  far.clear_uri();
  ports->Put(far);
  r = h.Run({"browser", "create", "b7"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the port " + far.name() + " has no address: the CDP port is an HTTP port\n");
}

// A port address with a query is probed at the end of its path, with the
// query after it; a fragment is not sent.
TEST_F(Browser, TheProbeGoesAtTheEndOfThePathBeforeTheQuery) {
  sv1::Port port;
  port.set_name(project + "/sandboxes/b8/ports/9222");
  port.set_port(9222);
  port.set_uri(http() + "/devtools/b8/?region=eu&k=a/b#top");
  ports->Put(port);
  // No expire time is given, so the create output has only a cdp-url for this sandbox; the link
  // stays on the fake's server.
  ports->SetSignedLink(http() + "/devtools/b8/?kovra_link=grant", std::nullopt);
  auto r = h.Run({"browser", "create", "b8"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  auto probes = h.log().Calls(fake::FakePortService::VersionPath("b8"));
  ASSERT_EQ(probes.size(), 1u);
  // The pairs are compared in order, and "a/b" arrives as the same text it had in the port's
  // address.
  EXPECT_EQ(probes[0].query, (std::vector<std::pair<std::string, std::string>>{{"region", "eu"}, {"k", "a/b"}}));
}

// cdp-url only signs the link of a sandbox that already exists, here put straight into the sandbox
// service.
TEST_F(Browser, CDPURL) {
  putSandbox("b1");
  // Of the two kovra_link values only the first, still percent-encoded, reaches the cdp-url;
  // other=1 and the fragment are dropped, https becomes wss and the path /x becomes
  // /devtools/browser.
  ports->SetSignedLink("https://p-9222.example.test/x?other=1&kovra_link=g%2F2&kovra_link=late#frag",
                       at(1767268800, 900000000));
  auto r = h.Run({"-o", "json", "browser", "cdp-url", "b1", "--ttl", "2h"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The timestamp has 900000000 nanos, yet the expected expireTime has no fraction of a second.
  EXPECT_EQ(r.out,
            "{\n  \"cdpUrl\": \"wss://p-9222.example.test/devtools/browser?kovra_link=g%2F2\",\n"
            "  \"expireTime\": \"2026-01-01T12:00:00Z\"\n}\n");
  EXPECT_EQ(signRequest().ttl().seconds(), 7200);
  EXPECT_EQ(h.log().Count(fake::FakePortService::VersionPath("b1")), 0u);  // no probe

  // http gives ws; no expire time leaves the row empty and the member out.
  ports->SetSignedLink("http://127.0.0.1:1234/p?kovra_link=g3", std::nullopt);
  // A full sandbox resource name works the same as the short id.
  r = h.Run({"browser", "cdp-url", project + "/sandboxes/b1"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // Without an expire time the text view still prints the expires row, with an empty value after
  // its padding.
  EXPECT_EQ(r.out, "cdp-url  ws://127.0.0.1:1234/devtools/browser?kovra_link=g3\nexpires  \n");
  r = h.Run({"-o", "json", "browser", "cdp-url", "b1"}, opts);
  // The JSON view leaves expireTime out entirely rather than writing null.
  EXPECT_EQ(r.out, "{\n  \"cdpUrl\": \"ws://127.0.0.1:1234/devtools/browser?kovra_link=g3\"\n}\n");

  // A link without the grant, or with an empty one, names only its host.
  for (const std::string link :
       {"https://p-9222.example.test/x?kovra_linkx=secret", "https://p-9222.example.test/x?kovra_link="}) {
    ports->SetSignedLink(link, std::nullopt);
    r = h.Run({"browser", "cdp-url", "b1"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: the signed link to p-9222.example.test carries no kovra_link\n");
  }
  // A link that is no address is not quoted: its query is a grant.
  ports->SetSignedLink("https://p-9222.example.test:port/x?kovra_link=secret-grant", std::nullopt);
  r = h.Run({"browser", "cdp-url", "b1"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: the signed link is not a URL: ")) << r.err;
  EXPECT_EQ(r.err.find("secret-grant"), std::string::npos) << r.err;
}

TEST_F(Browser, UsageAndServiceErrors) {
  // A negative ttl is refused before any setting is read.
  RunOptions none;
  for (const auto& cmd : {std::vector<std::string>{"browser", "create", "--ttl", "-1s"},
                          std::vector<std::string>{"browser", "cdp-url", "b1", "--ttl", "-1s"}}) {
    auto r = h.Run(cmd, none);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Error: --ttl takes a positive duration, not -1s\n");
  }
  auto r = h.Run({"browser", "create", "a", "b"}, opts);
  EXPECT_EQ(r.status, 2);
  // The usage text follows this first line, so only its start is compared.
  EXPECT_TRUE(r.err.starts_with("Error: \"kovra browser create\" takes 0 to 1 argument(s), got 2\n")) << r.err;
  r = h.Run({"browser", "cdp-url"}, opts);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("Error: \"kovra browser cdp-url\" takes 1 argument(s), got 0\n")) << r.err;
  // --template is refused as usage for browser create, and no CreateSandbox request goes out.
  r = h.Run({"browser", "create", "--template", "base"}, opts);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(h.log().Count(createMethod), 0u);

  // A sandbox without port 9222: the not-found sentence with the service's
  // reason, domain and resource.
  putSandbox("b2");
  // WithoutDevTools leaves b2 with no port 9222, so GetPort answers not found.
  ports->WithoutDevTools(project + "/sandboxes/b2");
  r = h.Run({"browser", "cdp-url", "b2"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: The sandbox " + project +
                                "/sandboxes/b2 has no port 9222: create it with kovra browser create (a sandbox from "
                                "templates/browser with port 9222), or open the port with kovra port create.\n"))
      << r.err;
  // The text error appends the service's reason and the domain/resource it names after the
  // sentence.
  EXPECT_NE(r.err.find("RESOURCE_NOT_FOUND"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sandbox.test/Port " + project + "/sandboxes/b2/ports/9222"), std::string::npos) << r.err;
  r = h.Run({"-o", "json", "browser", "cdp-url", "b2"}, opts);
  // With -o json the error is a JSON envelope on standard error carrying the code and domain.
  auto envelope = nlohmann::json::parse(r.err);
  EXPECT_EQ(envelope["error"]["code"], "NOT_FOUND") << r.err;
  EXPECT_EQ(envelope["error"]["domain"], "sandbox.test") << r.err;

  // The signing call's own failure is passed on.
  putSandbox("b3");
  // The signing call fails with the scripted code and message, and the message becomes the error
  // sentence unchanged.
  h.fake().Script(signMethod, fake::Scripted::Fail(7, "Signed links are off here."));
  r = h.Run({"browser", "cdp-url", "b3"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Signed links are off here.\n")) << r.err;
}

// A real headless browser on loopback answers the probe, when one is
// installed.
TEST_F(Browser, RealHeadlessBrowserAnswersTheProbe) {
  std::string program;
  // command -v searches PATH; the first of the three names found is used.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    if (std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0) {
      program = name;
      break;
    }
  }
  if (program.empty()) GTEST_SKIP() << "no headless browser installed";
  // Port 0: the browser picks a free port and writes it to DevToolsActivePort.
  TempDir profile;
  std::string dataDir = "--user-data-dir=" + profile.path();
  // The child execs the browser; the parent reads its DevTools port from the profile directory.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execlp(program.c_str(), program.c_str(), "--headless", "--no-sandbox", "--disable-gpu",
           "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", dataDir.c_str(), "about:blank",
           static_cast<char*>(nullptr));
    // Reached only when execlp fails; _exit keeps the forked copy of the test from running exit
    // handlers or further test code.
    _exit(127);
  }
  int port = 0;
  // 1200 tries at 100 ms each give the two minutes named in the failure below.
  for (int i = 0; i < 1200 && port == 0; ++i) {
    std::ifstream in(profile.path() + "/DevToolsActivePort");
    // A missing or still empty DevToolsActivePort fails the read, which resets port to 0 so the
    // loop goes on.
    if (!(in >> port)) port = 0;
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The browser is ended and reaped before FAIL so no process outlives the test.
  if (port == 0) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    FAIL() << "the browser wrote no DevTools port within two minutes";
  }
  sv1::Port real;
  real.set_name(project + "/sandboxes/real/ports/9222");
  real.set_port(9222);
  real.set_uri("http://127.0.0.1:" + std::to_string(port) + "/");
  ports->Put(real);
  auto r = h.Run({"browser", "create", "real"}, opts);
  // The browser is ended before the assertions so a failing ASSERT does not leave it running.
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("cdp-url          ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser?kovra_link="),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kovra::e2e
