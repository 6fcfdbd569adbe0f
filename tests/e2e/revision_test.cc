// revision and rollout commands through the real binary against the fake
// platform: the workload they name, the masks, base revisions and traffic
// targets they send, what they print, and their refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kovra/workloads/v1/revision_service.pb.h"
#include "kovra/workloads/v1/rollout_service.pb.h"
#include "kovra/workloads/v1/service_service.pb.h"
#include "kovra/workloads/v1/worker_service.pb.h"
#include "testing/fake_resource_support.h"
#include "testing/fake_workloads.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace wv1 = kovra::workloads::v1;

// The service prefixes are joined with a method name, such as "CreateRevision", to give the full
// gRPC path that the fake logs and that the lookups below search for.
const std::string revisions = "/kovra.workloads.v1.RevisionService/";
const std::string rollouts = "/kovra.workloads.v1.RolloutService/";
// This is the full name every test expects the binary to build from "--service s1" under the
// project p1 set in SetUp.
const std::string svc = "projects/p1/services/s1";

// Each test gets its own harness and fake. SetUp seeds one active service s1 with two ready
// revisions: r1 carries image img:1 and env A=1, and r2 is empty.
class Revisions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped rather than failed, because nothing below can run without the built
    // binary.
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    // The API key and default project let commands turn bare ids such as s1 into projects/p1/...
    // names without a --project flag.
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_PROJECT"] = "p1";
    // A service whose latest revision r1 runs an image with one variable.
    wv1::Revision r1;
    r1.set_name(svc + "/revisions/r1");
    r1.mutable_source()->set_image("img:1");
    (*r1.mutable_env())["A"] = "1";
    r1.set_state(wv1::REVISION_STATE_READY);
    store().Put(r1);
    // r2 has no source and no env, so it only serves as a base or a traffic target, never as the
    // revision whose env is merged.
    wv1::Revision r2;
    r2.set_name(svc + "/revisions/r2");
    r2.set_state(wv1::REVISION_STATE_READY);
    store().Put(r2);
    wv1::Service s;
    s.set_name(svc);
    s.set_state(wv1::SERVICE_STATE_ACTIVE);
    // r1 is the latest revision, which the env-merge test relies on to carry A=1 into the new
    // revision.
    s.set_latest_revision(r1.name());
    store().Put(s);
    // The log is cleared after seeding, so counts and last() below see only the calls the binary
    // makes.
    h.log().Clear();
  }
  fake::FakeWorkloads& store() { return fake::Workloads(h.fake()); }
  // Every run uses the same opts, so the env set in SetUp reaches each invocation.
  RunResult run(std::vector<std::string> args) { return h.Run(args, opts); }
  // last() returns the request of the most recent call to the method. With no call it records a
  // failure and returns a default-constructed request, so field checks after it fail instead of
  // crashing.
  template <class Request>
  Request last(const std::string& method) {
    auto calls = h.log().Calls(method);
    Request req;
    EXPECT_FALSE(calls.empty()) << method;
    if (!calls.empty()) {
      // If parsing fails, the failure is reported but the partly filled request is still returned.
      EXPECT_TRUE(calls.back().ParseRequest(&req));
    }
    return req;
  }
  Harness h;
  RunOptions opts;
};

// With no field flags the request still carries an update mask, only an empty one. With --spec it
// carries no mask at all, and no revision id when none is given.
TEST_F(Revisions, CreateSendsAnEmptyMaskWithoutFlagsAndNoneWithASpec) {
  auto r = run({"revision", "create", "r9", "--service", "s1", "--request-id", "q1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = last<wv1::CreateRevisionRequest>(revisions + "CreateRevision");
  EXPECT_EQ(req.parent(), svc);
  EXPECT_EQ(req.revision_id(), "r9");
  EXPECT_EQ(req.request_id(), "q1");
  // has_update_mask tells an empty mask from an absent one; a path count of zero alone would pass
  // for both.
  EXPECT_TRUE(req.has_update_mask());
  EXPECT_EQ(req.update_mask().paths_size(), 0);
  EXPECT_EQ(req.revision().base_revision(), "");
  // rfind(..., 0) returns 0 only when the output begins with "name ", so the text view must open
  // with the name.
  EXPECT_EQ(r.out.rfind("name ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(svc + "/revisions/r9\n"), std::string::npos) << r.out;
  // Flags that edit no env need no read of the service.
  EXPECT_EQ(h.log().Count("/kovra.workloads.v1.ServiceService/GetService"), 0u);

  TempDir dir;
  std::string spec = dir.path() + "/rev.json";
  // The temporary stream writes and closes the file before the next run reads it.
  std::ofstream(spec) << R"({"source": {"image": "img:2"}})";
  r = run({"-o", "json", "revision", "create", "--service", "s1", "--spec", spec});
  ASSERT_EQ(r.status, 0) << r.err;
  req = last<wv1::CreateRevisionRequest>(revisions + "CreateRevision");
  EXPECT_FALSE(req.has_update_mask());
  EXPECT_EQ(req.revision_id(), "");
  // With -o json, stdout is the created revision as JSON, so the image from the spec comes back.
  EXPECT_EQ(nlohmann::json::parse(r.out)["source"]["image"], "img:2");
}

// The base revision is read only when a merge needs it: --env pulls the latest revision through
// the service and keeps its variables, while other edits send no base and read nothing.
TEST_F(Revisions, BaseRevisionIsReadOnlyWhenEnvOrSecretsAreEdited) {
  // --env without a base: the latest revision is read and merged.
  auto r = run({"revision", "create", "--service", "s1", "--env", "B=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = last<wv1::CreateRevisionRequest>(revisions + "CreateRevision");
  // The base comes from the service's latest revision, r1, which also supplies A=1 next to the new
  // B=2.
  EXPECT_EQ(req.revision().base_revision(), svc + "/revisions/r1");
  EXPECT_EQ(req.revision().env().at("A"), "1");
  EXPECT_EQ(req.revision().env().at("B"), "2");
  // There is exactly one GetService: the service is read to learn its latest revision.
  EXPECT_EQ(h.log().Count("/kovra.workloads.v1.ServiceService/GetService"), 1u);

  // Only --memory: nothing read, no base sent.
  h.log().Clear();
  r = run({"revision", "create", "--service", "s1", "--memory", "2GiB"});
  ASSERT_EQ(r.status, 0) << r.err;
  req = last<wv1::CreateRevisionRequest>(revisions + "CreateRevision");
  EXPECT_EQ(req.revision().base_revision(), "");
  EXPECT_EQ(h.log().Count("/kovra.workloads.v1.ServiceService/GetService"), 0u);
  EXPECT_EQ(h.log().Count(revisions + "GetRevision"), 0u);

  // A bare base id goes under the workload; a full name is kept.
  for (const std::string& base : std::vector<std::string>{"r2", svc + "/revisions/r2"}) {
    r = run({"revision", "create", "--service", "s1", "--base-revision", base});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last<wv1::CreateRevisionRequest>(revisions + "CreateRevision").revision().base_revision(),
              svc + "/revisions/r2");
  }
}

TEST_F(Revisions, CreateWithWaitZeroPrintsOnlyTheOperation) {
  // The plan keeps the create operation pending, so with --wait 0 the binary returns before the
  // operation finishes.
  store().PlanOperations("CreateRevision", fake::PendingPlan());
  auto r = run({"revision", "create", "--service", "s1", "--wait", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The text output starts with the operation name, padded to the column width of the operation
  // view.
  EXPECT_EQ(r.out.rfind("name       projects/p1/operations/", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("done       false\n"), std::string::npos) << r.out;
  // No state line appears, because the revision itself is not printed while its operation is
  // unfinished.
  EXPECT_EQ(r.out.find("\nstate"), std::string::npos) << r.out;
  // The printed follow-up command names the workloads API.
  EXPECT_NE(r.out.find(" --api workloads\n"), std::string::npos) << r.out;
}

// Each bad command line must exit with status 2 and print the expected message on stderr.
TEST_F(Revisions, UsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"revision", "create"}, "name the workload with --service, --agent, --job or --worker"},
      {{"revision", "create", "--service", "s1", "--job", "j1"}, "--service and --job exclude each other"},
      {{"revision", "create", "a", "b", "--service", "s1"},
       "\"kovra revision create\" takes at most 1 argument(s) before --, got 2"},
      {{"revision", "create", "--service", "s1", "--wait", "-1s"}, "--wait takes a duration of 0 or more, not -1s"},
      {{"revision", "get", "r1"}, "name the workload with --service, --agent, --job or --worker"},
      {{"revision", "list", "x", "--service", "s1"}, "\"kovra revision list\" takes no argument, got \"x\""},
      {{"rollout", "create", "--service", "s1"}, "give one of --revision and --traffic"},
      {{"rollout", "create", "--service", "s1", "--revision", "r1", "--traffic", "r1=100"},
       "give one of --revision and --traffic"},
      {{"rollout", "create", "a", "b", "--service", "s1", "--revision", "r1"},
       "\"kovra rollout create\" takes 0 to 1 argument(s), got 2"},
      {{"rollout", "cancel", "--service", "s1"}, "\"kovra rollout cancel\" takes 1 argument(s), got 0"},
  };
  for (const auto& c : cases) {
    // The trace names the subcommand and the expected message, so a failure points at its case.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.message);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // This is checked once after the loop, so a call from any case fails the test.
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

// Each malformed value follows a valid r2=0, and the error must quote the bad value, so parsing
// accepts the first flag and stops at the bad one. Good values are then sent in flag order.
TEST_F(Revisions, TrafficValuesAreCheckedInOrder) {
  // 4294967396 is past the 32-bit range and its low 32 bits equal 100, so the test requires it to
  // be refused rather than read as 100.
  for (std::string bad : {"r1=101", "r1=-1", "r1=x", "=50", "r1", "r1=4294967396"}) {
    SCOPED_TRACE(bad);
    auto r = run({"rollout", "create", "--service", "s1", "--traffic", "r2=0", "--traffic", bad});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--traffic takes revision=percent with a percent from 0 to 100, not \"" + bad + "\""),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(h.log().Count(rollouts + "CreateRollout"), 0u);

  // "060" must be read as decimal 60, giving r1=60 plus r2=40, which sums to 100. A bare id and a
  // full revision name are both accepted before the '='.
  auto r = run({"rollout", "create", "ro1", "--service", "s1", "--traffic", "r1=060", "--traffic",
                svc + "/revisions/r2=40", "--description", "half", "--request-id", "t1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = last<wv1::CreateRolloutRequest>(rollouts + "CreateRollout");
  EXPECT_EQ(req.parent(), svc);
  EXPECT_EQ(req.rollout_id(), "ro1");
  EXPECT_EQ(req.request_id(), "t1");
  EXPECT_EQ(req.rollout().description(), "half");
  // There are two entries in flag order; traffic(0) comes from the first --traffic.
  ASSERT_EQ(req.rollout().traffic_size(), 2);
  EXPECT_EQ(req.rollout().traffic(0).revision(), svc + "/revisions/r1");
  EXPECT_EQ(req.rollout().traffic(0).percent(), 60);
  EXPECT_EQ(req.rollout().traffic(1).revision(), svc + "/revisions/r2");
  EXPECT_EQ(req.rollout().traffic(1).percent(), 40);
  EXPECT_NE(r.out.find(svc + "/rollouts/ro1\n"), std::string::npos) << r.out;

  // --revision: all of it to one revision.
  r = run({"-o", "json", "rollout", "create", "--service", "s1", "--revision", "r2"});
  ASSERT_EQ(r.status, 0) << r.err;
  req = last<wv1::CreateRolloutRequest>(rollouts + "CreateRollout");
  ASSERT_EQ(req.rollout().traffic_size(), 1);
  EXPECT_EQ(req.rollout().traffic(0).revision(), svc + "/revisions/r2");
  EXPECT_EQ(req.rollout().traffic(0).percent(), 100);
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["traffic"][0]["revision"], svc + "/revisions/r2");
  // The fake applied the rollout, so the stored service's first traffic entry now names r2.
  EXPECT_EQ(store().Find<wv1::Service>(svc)->traffic(0).revision(), svc + "/revisions/r2");
}

// Covers get by full name and by id plus selector, paged listing, and cancelling a running
// rollout.
TEST_F(Revisions, GetListAndCancel) {
  // A full name needs no selector.
  auto r = run({"revision", "get", svc + "/revisions/r1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last<wv1::GetRevisionRequest>(revisions + "GetRevision").name(), svc + "/revisions/r1");
  r = run({"-o", "json", "revision", "get", "r2", "--service", "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["name"], svc + "/revisions/r2");
  r = run({"revision", "get", "nope", "--service", "s1"});
  // An unknown revision is a service error with status 1, not the usage status 2.
  EXPECT_EQ(r.status, 1);

  // --all over pages: one list, no next-page note.
  r = run({"-o", "json", "revision", "list", "--service", "s1", "--all", "--page-size", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["revisions"].size(), 2u);
  EXPECT_FALSE(j.contains("nextPageToken"));
  EXPECT_EQ(h.log().Count(revisions + "ListRevisions"), 2u);
  EXPECT_EQ(last<wv1::ListRevisionsRequest>(revisions + "ListRevisions").parent(), svc);
  // With the page token stuck at "page-0", --all must fail with status 1 and print nothing, not a
  // partial list. The empty token set afterwards lets later commands list normally.
  store().StickPageToken("page-0");
  r = run({"revision", "list", "--service", "s1", "--all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  store().StickPageToken("");

  // A running rollout is cancelled at once.
  wv1::Rollout ro;
  ro.set_name(svc + "/rollouts/ro5");
  ro.set_state(wv1::ROLLOUT_STATE_RUNNING);
  store().Put(ro);
  // Cancelling a running rollout finishes without any WaitOperation, and the printed rollout
  // already shows CANCELLED.
  r = run({"rollout", "cancel", "ro5", "--service", "s1", "--request-id", "c1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto cancel = last<wv1::CancelRolloutRequest>(rollouts + "CancelRollout");
  EXPECT_EQ(cancel.name(), svc + "/rollouts/ro5");
  EXPECT_EQ(cancel.request_id(), "c1");
  EXPECT_NE(r.out.find("CANCELLED"), std::string::npos) << r.out;
  EXPECT_EQ(h.log().Count("/google.longrunning.Operations/WaitOperation"), 0u);
  // A full rollout name needs no --service.
  r = run({"rollout", "get", svc + "/rollouts/ro5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("CANCELLED"), std::string::npos) << r.out;
  r = run({"-o", "json", "rollout", "list", "--service", "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["rollouts"][0]["name"], svc + "/rollouts/ro5");
  // Cancelling an unknown rollout gives status 1.
  r = run({"rollout", "cancel", "nope", "--service", "s1"});
  EXPECT_EQ(r.status, 1);
}

// A --worker selector makes the parent projects/p1/workers/w1, and --instances alone yields a mask
// with one path.
TEST_F(Revisions, AWorkerSelectorNamesTheWorker) {
  wv1::Worker w;
  w.set_name("projects/p1/workers/w1");
  store().Put(w);
  auto r = run({"revision", "create", "--worker", "w1", "--instances", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = last<wv1::CreateRevisionRequest>(revisions + "CreateRevision");
  EXPECT_EQ(req.parent(), "projects/p1/workers/w1");
  EXPECT_EQ(req.update_mask().paths_size(), 1);
}

}  // namespace
}  // namespace kovra::e2e
