// worker commands through the real binary against the fake platform: the
// worker views, the requests, and the refusals that differ from a service's.
#include <gtest/gtest.h>

#include <google/protobuf/util/time_util.h>
#include <nlohmann/json.hpp>

#include "kovra/workloads/v1/worker_service.pb.h"
#include "testing/fake_workloads.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace wv1 = kovra::workloads::v1;
using google::protobuf::util::TimeUtil;

// Method prefix; tests append the method name to look calls up in the log.
const std::string workers = "/kovra.workloads.v1.WorkerService/";

class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_ORGANIZATION"] = "acme";
    opts.env["KOVRA_PROJECT"] = "p1";
  }
  // The fake's workload store from h.fake(); workers put here are what get and list answer.
  fake::FakeWorkloads& store() { return fake::Workloads(h.fake()); }
  // No per-call options: every run carries the key, organization acme and project p1.
  RunResult run(std::vector<std::string> args) { return h.Run(args, opts); }
  // Parses the newest call of method, or returns a default request with a non-fatal failure when
  // none was logged.
  template <class Request>
  Request last(const std::string& method) {
    auto calls = h.log().Calls(method);
    Request req;
    EXPECT_FALSE(calls.empty()) << method;
    if (!calls.empty()) {
      EXPECT_TRUE(calls.back().ParseRequest(&req));
    }
    return req;
  }
  Harness h;
  RunOptions opts;
};

TEST_F(Workers, RefusalsOfTheirOwn) {
  // Each case expects exit 2, its message within stderr, and no call. worker update has no
  // --access, an etag alone writes no field, and create counts only arguments before --.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"worker", "update", "w1", "--access", "public"}, "unknown flag: --access"},
      {{"worker", "update", "w1", "--etag", "e"},
       "\"kovra worker update\" writes at least one of --description, --label and --clear-labels"},
      {{"worker", "create", "a", "b"}, "\"kovra worker create\" takes at most 1 argument(s) before --, got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Workers, ViewsAndCalls) {
  // w1 has instance counts, all traffic on r1, and a creator whose subject equals its actor; bare
  // has none of these.
  wv1::Worker w;
  w.set_name("organizations/acme/projects/p1/workers/w1");
  w.set_state(wv1::WORKER_STATE_ACTIVE);
  w.set_instance_count(2);
  w.set_ready_instance_count(1);
  auto* t = w.add_traffic();
  t->set_revision("organizations/acme/projects/p1/workers/w1/revisions/r1");
  t->set_percent(100);
  w.set_latest_revision("organizations/acme/projects/p1/workers/w1/revisions/r1");
  w.mutable_creator()->set_subject("ann");
  w.mutable_creator()->set_actor("ann");
  *w.mutable_create_time() = TimeUtil::SecondsToTimestamp(1767261600);
  w.set_etag("e7");
  store().Put(w);
  wv1::Worker bare;
  bare.set_name("organizations/acme/projects/p1/workers/w2");
  bare.set_state(wv1::WORKER_STATE_STOPPED);
  bare.set_etag("e1");
  *bare.mutable_create_time() = TimeUtil::SecondsToTimestamp(1767261600);
  store().Put(bare);

  auto r = run({"worker", "get", "w1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only rows before created compare exactly. Labels pad to 17, set by "latest revision"; traffic
  // shows the revision's last segment and percent; and equal subject and actor print once.
  EXPECT_EQ(r.out.substr(0, r.out.find("created")),
            "name             organizations/acme/projects/p1/workers/w1\n"
            "state            ACTIVE\n"
            "instances        1 ready of 2\n"
            "traffic          r1 100%\n"
            "latest revision  organizations/acme/projects/p1/workers/w1/revisions/r1\n"
            "creator          ann\n")
      << r.out;
  EXPECT_NE(r.out.find("\netag             e7\n"), std::string::npos) << r.out;
  r = run({"worker", "get", "w2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no traffic, latest revision or creator rows, padding drops to 11, set by "instances";
  // unset counts read 0 ready of 0.
  EXPECT_EQ(r.out.substr(0, r.out.find("created")),
            "name       organizations/acme/projects/p1/workers/w2\n"
            "state      STOPPED\n"
            "instances  0 ready of 0\n")
      << r.out;

  r = run({"worker", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // READY is ready/total, and an empty TRAFFIC cell stays blank.
  EXPECT_EQ(r.out,
            "ID  STATE    READY  TRAFFIC\n"
            "w1  ACTIVE   1/2    r1 100%\n"
            "w2  STOPPED  0/0    \n");
  r = run({"-o", "json", "worker", "get", "w1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["readyInstanceCount"], 1);

  // Create without a revision, then the lifecycle and delete calls.
  r = run({"worker", "create", "w3", "--request-id", "c3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without a revision flag the request has no initial revision; the request id passes through.
  auto create = last<wv1::CreateWorkerRequest>(workers + "CreateWorker");
  EXPECT_EQ(create.parent(), "organizations/acme/projects/p1");
  EXPECT_EQ(create.worker_id(), "w3");
  EXPECT_EQ(create.request_id(), "c3");
  EXPECT_FALSE(create.worker().has_initial_revision());
  r = run({"worker", "update", "w3", "--label", "a=b"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only --label was given, so the mask holds just labels.
  auto update = last<wv1::UpdateWorkerRequest>(workers + "UpdateWorker");
  ASSERT_EQ(update.update_mask().paths_size(), 1);
  EXPECT_EQ(update.update_mask().paths(0), "labels");
  EXPECT_NE(r.out.find("\nlabels     a=b\n"), std::string::npos) << r.out;
  r = run({"worker", "stop", "w3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nstate      STOPPED\n"), std::string::npos) << r.out;
  r = run({"worker", "start", "w3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last<wv1::StartWorkerRequest>(workers + "StartWorker").name(), "organizations/acme/projects/p1/workers/w3");
  r = run({"worker", "delete", "w3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  organizations/acme/projects/p1/workers/w3\n");
  // The worker was deleted, so get fails with exit 1.
  r = run({"worker", "get", "w3"});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kovra::e2e
