// deploy through the real binary against the fake platform: the revision
// derived from the latest one, the rollout sent with the deploy's request id
// and "-rollout", the view, and a deploy that is repeated after its rollout
// ran out of time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kovra/workloads/v1/revision_service.pb.h"
#include "kovra/workloads/v1/rollout_service.pb.h"
#include "kovra/workloads/v1/service_service.pb.h"
#include "testing/fake_resource_support.h"
#include "testing/fake_workloads.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace wv1 = kovra::workloads::v1;

// Runs kovra deploy through the Harness against the fake workloads store and checks its two gRPC
// stages, CreateRevision then CreateRollout, by parsing their requests out of the call log. SetUp
// seeds service s1 in project p1 with one ready revision r1, on image img:1, carrying all traffic.
// The new revision names r1 as its base. The rollout then sends all traffic to the revision the
// store reports as latest, with the deploy's request id plus -rollout. Other tests cover refusals
// that send nothing, a failed revision, and a deploy repeated after its rollout ran out of time.
const std::string revisions = "/kovra.workloads.v1.RevisionService/";
const std::string rollouts = "/kovra.workloads.v1.RolloutService/";
const std::string svc = "projects/p1/services/s1";

class Deploy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_PROJECT"] = "p1";
    wv1::Revision r1;
    r1.set_name(svc + "/revisions/r1");
    r1.mutable_source()->set_image("img:1");
    r1.set_state(wv1::REVISION_STATE_READY);
    store().Put(r1);
    wv1::Service s;
    s.set_name(svc);
    s.set_state(wv1::SERVICE_STATE_ACTIVE);
    s.set_latest_revision(r1.name());
    auto* t = s.add_traffic();
    t->set_revision(r1.name());
    t->set_percent(100);
    store().Put(s);
    // Clearing here makes the tests' counts cover only their own runs.
    h.log().Clear();
  }
  fake::FakeWorkloads& store() { return fake::Workloads(h.fake()); }
  RunResult run(std::vector<std::string> args) { return h.Run(args, opts); }
  // Parses every logged request to method into Request, in call order. A parse failure is recorded
  // as a failed expectation, and the unparsed request is still added.
  template <class Request>
  std::vector<Request> sent(const std::string& method) {
    std::vector<Request> out;
    for (const auto& call : h.log().Calls(method)) {
      Request req;
      EXPECT_TRUE(call.ParseRequest(&req));
      out.push_back(req);
    }
    return out;
  }
  Harness h;
  RunOptions opts;
};

TEST_F(Deploy, ARevisionOverTheLatestAndARolloutOfAllTrafficToIt) {
  auto r = run({"deploy", "--service", "s1", "--image", "img:2", "--description", "bump", "--request-id", "abc"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto revs = sent<wv1::CreateRevisionRequest>(revisions + "CreateRevision");
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].parent(), svc);
  // Empty ids leave the naming to the server.
  EXPECT_EQ(revs[0].revision_id(), "");
  EXPECT_EQ(revs[0].request_id(), "abc");
  EXPECT_EQ(revs[0].revision().base_revision(), svc + "/revisions/r1");
  ASSERT_TRUE(revs[0].has_update_mask());
  auto ros = sent<wv1::CreateRolloutRequest>(rollouts + "CreateRollout");
  ASSERT_EQ(ros.size(), 1u);
  EXPECT_EQ(ros[0].parent(), svc);
  EXPECT_EQ(ros[0].rollout_id(), "");
  EXPECT_EQ(ros[0].request_id(), "abc-rollout");
  EXPECT_EQ(ros[0].rollout().description(), "bump");
  // The service's latest revision after the run is the one the deploy created: it must differ from
  // r1 and be the rollout's only target, at 100 percent.
  auto created = store().Find<wv1::Service>(svc)->latest_revision();
  EXPECT_NE(created, svc + "/revisions/r1");
  ASSERT_EQ(ros[0].rollout().traffic_size(), 1);
  EXPECT_EQ(ros[0].rollout().traffic(0).revision(), created);
  EXPECT_EQ(ros[0].rollout().traffic(0).percent(), 100);

  // The fake applied the rollout, so the service's first traffic entry now points at the new
  // revision.
  std::string rollout = store().Find<wv1::Service>(svc)->traffic(0).revision() == created ? "ok" : "";
  EXPECT_EQ(rollout, "ok");
  // The text view opens with the revision block, whose changed row lists source for the new image.
  // The rollout block shows traffic by the revision's last segment, so .../revisions/X prints as X
  // 100%.
  EXPECT_EQ(r.out.substr(0, r.out.find("rollout ")), "revision        " + created +
                                                         "\n"
                                                         "revision state  READY\n"
                                                         "changed         source\n")
      << r.out;
  EXPECT_NE(
      r.out.find("\nrollout state   SUCCEEDED\ntraffic         " + created.substr(created.rfind('/') + 1) + " 100%\n"),
      std::string::npos)
      << r.out;

  // --rollout-description wins over the revision's.
  r = run({"deploy", "--service", "s1", "--description", "d", "--rollout-description", "why"});
  ASSERT_EQ(r.status, 0) << r.err;
  // back() picks this second run's rollout, since the log was not cleared between runs.
  EXPECT_EQ(sent<wv1::CreateRolloutRequest>(rollouts + "CreateRollout").back().rollout().description(), "why");
}

TEST_F(Deploy, JSONHoldsTheRevisionAndTheRolloutWithSortedMembers) {
  // -o json placed before the subcommand still applies to deploy.
  auto r = run({"-o", "json", "deploy", "--service", "s1", "--env", "A=1", "--request-id", "j1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // ordered_json keeps members in printed order, so the checks below see the real order: revision,
  // then rollout.
  auto j = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.begin().key(), "revision");
  EXPECT_EQ(std::next(j.begin()).key(), "rollout");
  // Members sorted by name at every level.
  std::function<void(const nlohmann::ordered_json&)> sorted = [&](const nlohmann::ordered_json& v) {
    if (v.is_object()) {
      std::string prev;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Strict less-than fails on any out-of-order pair; starting from an empty prev, the first
        // key only has to be nonempty.
        EXPECT_LT(prev, it.key()) << v.dump();
        prev = it.key();
        sorted(it.value());
      }
    } else if (v.is_array()) {
      for (const auto& e : v) sorted(e);
    }
  };
  sorted(j["revision"]);
  sorted(j["rollout"]);
  std::string created = store().Find<wv1::Service>(svc)->latest_revision();
  EXPECT_EQ(j["revision"]["name"], created);
  EXPECT_EQ(j["revision"]["baseRevision"], svc + "/revisions/r1");
  EXPECT_EQ(j["revision"]["env"]["A"], "1");
  // Without --image, the source is carried over from the base revision r1.
  EXPECT_EQ(j["revision"]["source"]["image"], "img:1");
  EXPECT_EQ(j["rollout"]["traffic"],
            nlohmann::ordered_json::parse(R"([{"percent": 100, "revision": ")" + created + R"("}])"));
  EXPECT_EQ(j["rollout"]["state"], "ROLLOUT_STATE_SUCCEEDED");
}

TEST_F(Deploy, RefusalsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case is a usage error with exit status 2, found before any call is made.
  std::vector<Case> cases = {
      {{"deploy", "--service", "s1", "--wait", "0"},
       "--wait takes a positive duration: a deploy waits for its revision before its rollout"},
      {{"deploy", "x", "--service", "s1"}, "\"kovra deploy\" takes at most 0 argument(s) before --, got 1"},
      {{"deploy", "--image", "i"}, "name the workload with --service, --agent, --job or --worker"},
      {{"deploy", "--service", "s1", "--agent", "a"}, "--service and --agent exclude each other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Counted across all four runs.
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Deploy, AFailedRevisionSendsNoRollout) {
  // CreateRevision fails with a scripted status; its message must reach standard error, and no
  // rollout may follow.
  h.fake().Script(revisions + "CreateRevision", fake::Scripted::Fail(3, "bad revision"));
  auto r = run({"deploy", "--service", "s1", "--image", "i"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad revision"), std::string::npos) << r.err;
  EXPECT_EQ(h.log().Count(rollouts + "CreateRollout"), 0u);
}

TEST_F(Deploy, ARolloutOutOfTimeIsRepeatedWithTheDeploysOwnRequestID) {
  // PendingPlan leaves CreateRollout's operation unfinished, so the 2s wait runs out.
  store().PlanOperations("CreateRollout", fake::PendingPlan());
  std::vector<std::string> args = {"deploy",       "--service", "s1",     "--image", "img:3",
                                   "--request-id", "d7",        "--wait", "2s"};
  auto r = run(args);
  EXPECT_EQ(r.status, 1);
  // The advice names the deploy's own id, never the derived d7-rollout.
  EXPECT_NE(r.err.find("repeat the command with --request-id d7,"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("d7-rollout"), std::string::npos) << r.err;
  auto at = r.err.find("The operation ");
  ASSERT_NE(at, std::string::npos) << r.err;
  // Takes the operation name: the text after "The operation " (14 characters) up to the next
  // space.
  std::string op = r.err.substr(at + 14, r.err.find(' ', at + 14) - at - 14);
  std::string created = store().Find<wv1::Service>(svc)->latest_revision();

  // The rollout ends meanwhile; the repeat answers both stages from their
  // first operations: no second revision, no second rollout.
  ASSERT_TRUE(h.fake().operations("workloads").Finish(op)) << op;
  r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("revision        " + created + "\n", 0), 0u) << r.out;
  EXPECT_EQ(store().Find<wv1::Service>(svc)->latest_revision(), created);
  auto list = run({"-o", "json", "revision", "list", "--service", "s1"});
  ASSERT_EQ(list.status, 0) << list.err;
  // r1 plus the single revision the first run created.
  EXPECT_EQ(nlohmann::json::parse(list.out)["revisions"].size(), 2u);
  list = run({"-o", "json", "rollout", "list", "--service", "s1"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(nlohmann::json::parse(list.out)["rollouts"].size(), 1u);
  // The log was not cleared, so both runs' requests are here. The repeat sent CreateRollout again
  // with d7-rollout, yet the store still holds one rollout.
  auto ros = sent<wv1::CreateRolloutRequest>(rollouts + "CreateRollout");
  ASSERT_EQ(ros.size(), 2u);
  EXPECT_EQ(ros[1].request_id(), "d7-rollout");
}

}  // namespace
}  // namespace kovra::e2e
