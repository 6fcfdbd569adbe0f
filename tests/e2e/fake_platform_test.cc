// The fake platform as the program and a newcomer meet it: a project set
// without an organization names the same resources in every family, a
// request without any parent is refused, the one models address answers both
// the gateway's HTTP reads and the gRPC calls, a process that nothing
// scripted ends at once, and kovra-fake started by hand tells what it prints
// and gives the agents it creates an address that answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "kovra/sandbox/v1/process_service.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "testing/fake_gateway.h"
#include "testing/fake_process_service.h"
#include "testing/fake_sandbox_service.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;

class FakePlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
  }

  RunResult run(const std::vector<std::string>& args) { return h.Run(args, opts); }

  Harness h;
  RunOptions opts;
};

// With KOVRA_PROJECT=demo and no organization, the client sends the parent
// "demo" on creates and names "projects/demo/..." on reads: both meet.
TEST_F(FakePlatform, CreateThenGetUnderABareProjectMeet) {
  opts.env["KOVRA_PROJECT"] = "demo";
  struct Case {
    std::vector<std::string> create;
    std::vector<std::vector<std::string>> gets;
    std::string name;
    std::string shown;  // a row the get prints from what the create stored
  };
  const std::vector<Case> cases = {
      {{"service", "create", "web", "--image", "nginx"},
       {{"service", "get", "web"}, {"service", "get", "demo/services/web"}},
       "projects/demo/services/web",
       "latest revision  projects/demo/services/web/revisions/"},
      {{"model", "policies", "create", "--id", "p1", "--display-name", "Team budget"},
       {{"model", "policies", "get", "p1"}, {"model", "policies", "get", "demo/gatewayPolicies/p1"}},
       "projects/demo/gatewayPolicies/p1",
       "display-name          Team budget\n"},
      {{"webhook", "create", "ci", "--uri", "https://ci.example.com/hooks", "--event-type", "workloads.*"},
       {{"webhook", "get", "ci"}, {"webhook", "get", "demo/webhooks/ci"}},
       "projects/demo/webhooks/ci",
       "uri          https://ci.example.com/hooks\n"},
      {{"sandbox", "create", "box1"},
       {{"sandbox", "get", "box1"}, {"sandbox", "get", "demo/sandboxes/box1"}},
       "projects/demo/sandboxes/box1",
       "hostname  box1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.create);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.name + "\n"), std::string::npos) << r.out;
    for (const auto& get : c.gets) {
      r = run(get);
      EXPECT_EQ(r.status, 0) << get.back() << ": " << r.err;
      EXPECT_NE(r.out.find(c.name + "\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    }
  }
}

// With neither a project nor an organization the parent is empty, which the
// platform refuses in every family.
TEST_F(FakePlatform, AnEmptyParentIsRefused) {
  const std::vector<std::vector<std::string>> commands = {
      {"sandbox", "create", "box2"},
      {"sandbox", "list"},
      {"service", "create", "web", "--image", "nginx"},
      {"job", "list"},
      {"model", "policies", "create", "--id", "p1", "--display-name", "P"},
      {"model", "credentials", "list"},
      {"webhook", "create", "ci", "--uri", "https://ci.example.com/hooks", "--event-type", "workloads.*"},
      {"event", "list"},
      {"logs"},
      {"secret", "list"},
      {"volume", "list"},
  };
  for (const auto& args : commands) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args.back();
    EXPECT_NE(r.err.find("code:    INVALID_ARGUMENT"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(h.fake().service<fake::FakeSandboxService>()->All().empty());
}

// The harness hands the program the fake's one models address, as kovra-fake
// prints it: the gateway's HTTP reads and the gRPC calls both reach it.
TEST_F(FakePlatform, OneModelsAddressServesTheGatewayAndTheCatalog) {
  opts.env["KOVRA_PROJECT"] = "demo";
  ASSERT_EQ(h.Environment().at("KOVRA_MODELS_ENDPOINT"), h.fake().url("models"));
  fake::Gateway(h.fake()).SetModels(
      R"({"object":"list","data":[{"id":"m-a","object":"model","created":1767225600,"owned_by":"acme"}]})");

  auto r = run({"model", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ID   OWNED BY  CREATED\nm-a  acme      2026-01-01T00:00:00Z\n");
  EXPECT_EQ(h.log().Count("/v1/models"), 1u);

  r = run({"model", "catalog", "provider", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No providers.\n");
  EXPECT_EQ(h.log().Count("/kovra.models.v1.ProviderService/ListProviders"), 1u);

  r = run({"model", "generations", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"model", "policies", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A process that nothing scripted ends at once with code 0 and no output,
// rather than running until the command's wait runs out; the list shows it
// so, as the demo does.
TEST_F(FakePlatform, AnUnscriptedProcessEndsAtOnceWithCodeZero) {
  opts.env["KOVRA_PROJECT"] = "demo";
  sv1::Sandbox s;
  s.set_name("projects/demo/sandboxes/dev1");
  h.fake().service<fake::FakeSandboxService>()->Put(s);

  auto start = std::chrono::steady_clock::now();
  auto r = run({"process", "run", "dev1", "--id", "hi", "--", "true"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  auto p = h.fake().service<fake::FakeProcessService>()->Find("projects/demo/sandboxes/dev1/processes/hi");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state(), sv1::PROCESS_STATE_EXITED);
  EXPECT_EQ(p->exit().code(), 0);

  r = run({"process", "list", "dev1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nhi  EXITED  code 0  "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("  true\n")) << r.out;
}

std::string FakeProgram() {
  const char* bin = std::getenv("KOVRA_FAKE_BINARY");
  return bin && *bin ? bin : KOVRA_FAKE_PROGRAM;
}

// Its help goes to standard output with exit 0 and names the lines it
// prints; a bad argument is still a usage error on standard error.
TEST(KovraFakeByHand, HelpSaysWhatItPrints) {
  const std::string bin = FakeProgram();
  if (access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << bin << " is not built";
  for (const std::string flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto r = RunProgram(bin, {flag}, {}, std::nullopt, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("usage: kovra-fake ")) << r.out;
    for (const char* named : {"KOVRA_<NAME>_ENDPOINT=", "KOVRA_ISSUER=", "--timeout", "--stdin", "--log"}) {
      EXPECT_NE(r.out.find(named), std::string::npos) << named;
    }
  }
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--bogus"}, {"--timeout"}}) {
    SCOPED_TRACE(bad[0]);
    auto r = RunProgram(bin, bad, {}, std::nullopt, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("usage: kovra-fake ")) << r.err;
  }
}

// Started as the README says, with the lines it prints exported: an agent it
// creates has an address on 127.0.0.1 that answers an invocation.
TEST(KovraFakeByHand, AnAgentItCreatesAnswersAnInvocation) {
  const std::string bin = FakeProgram();
  if (access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << bin << " is not built";
  if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
  Background fake(bin, {"--stdin", "--timeout", "2m"}, {});
  ASSERT_TRUE(fake.WaitForOutput("\nKOVRA_ISSUER=")) << fake.out();
  TempDir home;
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", home.path()},           {"KOVRA_CONFIG_DIR", home.path() + "/config"},
      {"NO_PROXY", "127.0.0.1"}, {"KOVRA_API_KEY", "kv_any-key"}, {"KOVRA_PROJECT", "demo"}};
  std::istringstream lines(fake.out());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("KOVRA_")) env[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  auto kovra = [&](const std::vector<std::string>& args) {
    return RunProgram(Harness::Binary(), args, entries, std::nullopt, std::chrono::minutes(1));
  };

  auto r = kovra({"agent", "create", "helper", "--image", "img:1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nuri              http://127.0.0.1:"), std::string::npos) << r.out;
  r = kovra({"agent", "invoke", "helper", "--data", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Session: ")) << r.err;

  auto end = fake.Wait();
  EXPECT_EQ(end.status, 0) << end.err;
}

}  // namespace
}  // namespace kovra::e2e
