// sandbox fork through the real binary against the fake platform: the fork
// request and its mask, one fork or many side by side, and failures in the
// middle of many.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "google/rpc/error_details.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "testing/fake_sandbox_service.h"
#include "tests/e2e/harness_support.h"
#include "tests/e2e/sandbox_fixture.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;
using namespace std::chrono_literals;

// The full gRPC method name under which the fake logs fork calls. Hooks, latency and in-flight
// counts use the short name "ForkSandbox" instead.
constexpr const char* forkMethod = "/kovra.sandbox.v1.SandboxService/ForkSandbox";
// The parent that the fixture's KOVRA_ORGANIZATION "acme" and KOVRA_PROJECT "p1" resolve to. Every
// sandbox and operation name the tests expect is built from it.
const std::string project = "organizations/acme/projects/p1";
const std::string sandboxes = project + "/sandboxes/";
// Matches a lowercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
// b. It checks the request ids the binary makes up when no --request-id is given.
const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The values of every "name" row of a text output, in order.
std::vector<std::string> names(const std::string& out) {
  // Rows appear in output order, so with many forks the result also shows the order in which the
  // views were printed.
  std::vector<std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Only rows whose key is exactly "name" count, because the key must be followed by at least
    // two padding spaces. Rows such as "forked-from" or a longer key starting with "name" are
    // skipped.
    if (!line.starts_with("name  ")) continue;
    // Skips the padding after the four letters of "name". For "name
    // organizations/acme/projects/p1/sandboxes/sbx-1" this keeps everything from the first
    // character of the value.
    found.push_back(line.substr(line.find_first_not_of(' ', 4)));
  }
  return found;
}

// Before each test, the fake holds one running sandbox s1 with etag e1, so every fork has a source
// to copy.
class SandboxFork : public sandboxFixture {
 protected:
  void SetUp() override {
    sandboxFixture::SetUp();
    // A skipped or failed base SetUp may leave service null, so seeding must not run.
    if (!ready()) return;
    sv1::Sandbox s;
    s.set_name(sandboxes + "s1");
    s.set_hostname("s1");
    s.set_state(sv1::SANDBOX_STATE_RUNNING);
    s.set_etag("e1");
    service->Put(s);
  }

  // Every ForkSandboxRequest the fake logged, in the order it received them.
  std::vector<sv1::ForkSandboxRequest> sent() { return sandboxFixture::sent<sv1::ForkSandboxRequest>(forkMethod); }
};

TEST_F(SandboxFork, OneForkWithoutReplacingFlags) {
  auto r = h.Run({"sandbox", "fork", "s1"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The fake names an unnamed fork sbx-1, and a single fork prints one view with a forked-from
  // row.
  EXPECT_EQ(names(r.out), (std::vector<std::string>{sandboxes + "sbx-1"}));
  EXPECT_NE(r.out.find("forked-from"), std::string::npos) << r.out;

  auto calls = h.log().Calls(forkMethod);
  ASSERT_EQ(calls.size(), 1u);
  // The deadline the fake saw must lie between 100000 and 121000 milliseconds. The fork call
  // therefore carries a deadline of about two minutes rather than none.
  ASSERT_TRUE(calls[0].deadline_ms.has_value());
  EXPECT_GT(*calls[0].deadline_ms, 100000);
  EXPECT_LE(*calls[0].deadline_ms, 121000);
  auto req = sent()[0];
  EXPECT_EQ(req.name(), sandboxes + "s1");
  // No --id was given, so the service picks the fork's name.
  EXPECT_EQ(req.sandbox_id(), "");
  // The mask and the sandbox are sent even when empty.
  EXPECT_TRUE(req.has_fork_mask());
  EXPECT_EQ(req.fork_mask().paths_size(), 0);
  EXPECT_TRUE(req.has_sandbox());
  EXPECT_FALSE(req.memory());
  EXPECT_EQ(req.volumes(), sv1::FORK_VOLUMES_UNSPECIFIED);
  EXPECT_EQ(req.etag(), "");
  // Without --request-id the binary generates a UUID, so a retried call can be recognised by the
  // service.
  EXPECT_TRUE(std::regex_match(req.request_id(), uuid)) << req.request_id();
}

// Flags go in with --secret first, but the mask lists its paths in a fixed order in which
// "secrets" comes last. Each flag contributes its path once.
TEST_F(SandboxFork, EveryReplacingFlagInTheMaskOrder) {
  auto r = h.Run(
      {"sandbox", "fork",         "s1",          "--secret",       "S=db",         "--env",     "K=V", "--integration",
       "gh",      "--port",       "8080:public", "--egress-allow", "x.test",       "--timeout", "1h",  "--hostname",
       "",        "--label",      "a=1",         "--memory",       "--no-volumes", "--etag",    "e1",  "--id",
       "f1",      "--request-id", "r1"},
      opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // --id f1 becomes the fork's name under the project.
  EXPECT_EQ(names(r.out), (std::vector<std::string>{sandboxes + "f1"}));
  auto req = sent()[0];
  EXPECT_EQ(std::vector<std::string>(req.fork_mask().paths().begin(), req.fork_mask().paths().end()),
            (std::vector<std::string>{"labels", "hostname", "lifecycle", "network.egress", "ports", "integrations",
                                      "env", "secrets"}));
  const auto& s = req.sandbox();
  EXPECT_EQ(s.labels().at("a"), "1");
  // An empty --hostname still puts "hostname" into the mask, so the fork gets an empty hostname
  // instead of the source's s1.
  EXPECT_EQ(s.hostname(), "");
  // "1h" arrives as 3600 seconds.
  EXPECT_EQ(s.lifecycle().timeout().duration().seconds(), 3600);
  // Giving one port leaves all_ports off. The egress mode follows from --egress-allow.
  EXPECT_FALSE(s.network().all_ports());
  EXPECT_EQ(s.network().egress().mode(), sv1::EGRESS_MODE_ALLOW_LIST);
  ASSERT_EQ(s.ports_size(), 1);
  EXPECT_EQ(s.ports(0).access(), sv1::PORT_ACCESS_PUBLIC);
  EXPECT_EQ(s.integrations(0).provider(), "gh");
  EXPECT_EQ(s.env().at("K"), "V");
  EXPECT_EQ(s.secrets(0).env(), "S");
  EXPECT_TRUE(req.memory());
  // --memory and --no-volumes are request fields, not sandbox fields, so neither adds a path to
  // the mask.
  EXPECT_EQ(req.volumes(), sv1::FORK_VOLUMES_NONE);
  EXPECT_EQ(req.etag(), "e1");
  EXPECT_EQ(req.sandbox_id(), "f1");
  EXPECT_EQ(req.request_id(), "r1");
}

TEST_F(SandboxFork, WaitZeroUnpacksADoneForkButCountPrintsOperationsAsAnswered) {
  auto r = h.Run({"sandbox", "fork", "s1", "--wait", "0"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The fake finishes forks at once, so even with --wait 0 the binary unpacks the finished
  // operation and prints the sandbox view.
  EXPECT_EQ(names(r.out), (std::vector<std::string>{sandboxes + "sbx-1"}));

  // With --count, even a count of 1, the answer is a list.
  r = h.Run({"sandbox", "fork", "s1", "--count", "1", "-o", "json"}, opts);
  // This is the fake's second fork in this test, so it is named sbx-2.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"sandboxes\": [\n    {\n      \"name\": \"" + sandboxes + "sbx-2\",")) << r.out;

  // Clearing the log leaves only the three forks of the next run for sent() and the WaitOperation
  // count.
  h.log().Clear();
  r = h.Run({"sandbox", "fork", "s1", "--count", "3", "--wait", "0", "-o", "json"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // With --count and --wait 0 the operations are printed as the service returned them, listed
  // under "operations", with no sandboxes and no waiting.
  EXPECT_TRUE(r.out.starts_with("{\n  \"operations\": [\n    {\n      \"name\": \"" + project + "/operations/op-"))
      << r.out;
  EXPECT_EQ(r.out.find("\"sandboxes\""), std::string::npos);
  EXPECT_EQ(h.log().Count("/google.longrunning.Operations/WaitOperation"), 0u);
  // Without --id and --request-id the service names each fork, and each
  // has a request id of its own.
  std::set<std::string> ids;
  for (const auto& req : sent()) {
    EXPECT_EQ(req.sandbox_id(), "");
    EXPECT_TRUE(std::regex_match(req.request_id(), uuid)) << req.request_id();
    ids.insert(req.request_id());
  }
  // Three distinct ids show that each fork got its own UUID rather than one shared by the run.
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(SandboxFork, TwentyFiveForksTenAtATimeInIndexOrder) {
  // Each fork call takes 500 ms in the fake, which makes the number of concurrent rounds
  // measurable.
  service->SetLatency("ForkSandbox", 500ms);
  auto start = std::chrono::steady_clock::now();
  // --id f and --request-id q are bases: fork i, counted from 1, gets sandbox id f-i and request
  // id q-i.
  auto r = h.Run({"sandbox", "fork", "s1", "--count", "25", "--id", "f", "--request-id", "q"}, opts);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  std::vector<std::string> want;
  for (int i = 1; i <= 25; i++) want.push_back(sandboxes + "f-" + std::to_string(i));
  // The forks finish concurrently, yet the views come out in index order, f-1 through f-25.
  EXPECT_EQ(names(r.out), want);
  // One empty line between views, none before the first or after the last.
  EXPECT_FALSE(r.out.starts_with("\n"));
  EXPECT_EQ(r.out.find("\n\n\n"), std::string::npos);
  EXPECT_FALSE(r.out.ends_with("\n\n"));

  // No more than ten fork calls run at once, and ten are reached.
  EXPECT_EQ(service->PeakInFlight("ForkSandbox"), 10);
  std::set<std::string> requests;
  for (const auto& req : sent()) requests.insert(req.request_id() + " " + req.sandbox_id());
  EXPECT_EQ(requests.size(), 25u);
  // Index 7's request id and sandbox id travel together in one request.
  EXPECT_EQ(requests.count("q-7 f-7"), 1u);
  // Three rounds of 500 ms, not twenty-five.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10000ms);
}

TEST_F(SandboxFork, AFailureInTheMiddleStopsNewForksAndPrintsTheFinishedOnesFirst) {
  // The fake runs the hook for each call before answering. A non-OK status becomes the call's
  // failure.
  service->SetHook([this](const std::string& method, const google::protobuf::Message& m) {
    if (method != "ForkSandbox") return grpc::Status::OK;
    const auto& req = static_cast<const sv1::ForkSandboxRequest&>(m);
    if (req.sandbox_id() == "f-2") {
      // Fails once the first ten are all under way.
      for (int i = 0; i < 12000 && service->InFlight("ForkSandbox") < 10; i++) std::this_thread::sleep_for(10ms);
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "the sandbox is not running");
    }
    // The other forks take two seconds, so they are still running when f-2 fails.
    std::this_thread::sleep_for(2000ms);
    return grpc::Status::OK;
  });
  auto r = h.Run({"sandbox", "fork", "s1", "--count", "12", "--id", "f"}, opts);
  EXPECT_EQ(r.status, 1);
  // The service's message is reported as is, with exit status 1.
  EXPECT_TRUE(r.err.starts_with("Error: the sandbox is not running\n")) << r.err;
  // Forks already under way are allowed to finish and are printed before the error. That is f-1
  // and f-3 to f-10, in index order, without f-2.
  std::vector<std::string> want = {sandboxes + "f-1"};
  for (int i = 3; i <= 10; i++) want.push_back(sandboxes + "f-" + std::to_string(i));
  EXPECT_EQ(names(r.out), want);
  EXPECT_EQ(h.log().Count(forkMethod), 10u);  // f-11 and f-12 never start
}

TEST_F(SandboxFork, AnUnknownOutcomeNamesTheCommandsOwnRequestID) {
  service->SetHook([](const std::string& method, const google::protobuf::Message& m) {
    // Only the second fork, request id q-2, gets no answer. Forks 1 and 3 succeed.
    if (method == "ForkSandbox" && static_cast<const sv1::ForkSandboxRequest&>(m).request_id() == "q-2")
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no answer");
    return grpc::Status::OK;
  });
  auto r = h.Run({"sandbox", "fork", "s1", "--count", "3", "--request-id", "q"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: The call got no answer: no answer. The service may have accepted it. Repeat "
                        "the command with --request-id q, which answers from the first result instead of "
                        "starting another.\n"))
      << r.err;
  // The hint names the base q, not q-2, because repeating the command with q gives each fork its
  // same per-index id again.
  EXPECT_EQ(r.err.find("q-2"), std::string::npos) << r.err;
  EXPECT_EQ(names(r.out).size(), 2u) << r.out;  // forks 1 and 3

  // Without a --request-id of its own the command has none to repeat with:
  // each fork's id was made up for that run.
  auto doomed = std::make_shared<std::pair<std::mutex, std::string>>();
  // The first fork call to reach the hook, whichever its index, fixes the one request id that
  // fails. The mutex serialises concurrent forks, and the shared_ptr keeps this state alive inside
  // the copied hook.
  service->SetHook([doomed](const std::string& method, const google::protobuf::Message& m) {
    if (method != "ForkSandbox") return grpc::Status::OK;
    const std::string& id = static_cast<const sv1::ForkSandboxRequest&>(m).request_id();
    std::lock_guard<std::mutex> lock(doomed->first);
    if (doomed->second.empty()) doomed->second = id;
    if (id == doomed->second) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no answer");
    return grpc::Status::OK;
  });
  r = h.Run({"sandbox", "fork", "s1", "--count", "2"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: The call got no answer: no answer. The service may have accepted it.\n"))
      << r.err;
  // Generated ids cannot be passed back, so no repeat hint is given.
  EXPECT_EQ(r.err.find("--request-id"), std::string::npos) << r.err;
  // One of the two forks still succeeds and is printed.
  EXPECT_EQ(names(r.out).size(), 1u) << r.out;
}

TEST_F(SandboxFork, UsageErrorsComeBeforeAnySetting) {
  // The API key is both unset and dropped from the environment, so the binary has no credentials.
  // Every case must still fail as a usage error, exit status 2, before settings are read.
  opts.unset.push_back("KOVRA_API_KEY");
  opts.env.erase("KOVRA_API_KEY");
  // In the third case both --count 0 and --wait=-90s are wrong, and the --wait error is the one
  // reported. It prints -90s as -1m30s.
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"--count", "0"}, "Error: --count takes a whole number of 1 or more, not 0\n"},
      {{"--count=-2"}, "Error: --count takes a whole number of 1 or more, not -2\n"},
      {{"--count", "0", "--wait=-90s"}, "Error: --wait takes a duration of 0 or more, not -1m30s\n"},
      {{"--port", "0"},
       "Error: --port takes a port number from 1 to 65535, optionally with :private or :public and :http or :tcp, "
       "not \"0\"\n"},
      {{"--egress", "some"}, "Error: --egress takes allow-all, allow-list, deny-all, not \"some\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"sandbox", "fork", "s1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = h.Run(args, opts);
    // Exit status 2 marks a usage error, distinct from the 1 of a failed call.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // None of the cases made any call to any method.
  EXPECT_TRUE(h.log().Calls().empty());
}

}  // namespace
}  // namespace kovra::e2e
