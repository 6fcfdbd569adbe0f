// service commands through the real binary against the fake
// platform: the requests they send, what they print, and their refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kovra/workloads/v1/service_service.pb.h"
#include "testing/fake_resource_support.h"
#include "testing/fake_workloads.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace wv1 = kovra::workloads::v1;

// Prefix of every ServiceService method name; tests append the method to it to find calls in the
// log.
const std::string services = "/kovra.workloads.v1.ServiceService/";

// Unlike Secrets, this fixture holds its own harness and options. SetUp sets organization acme and
// project p1 in the environment, which is why every expected name starts with
// organizations/acme/projects/p1.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body, so a missing binary shows as skipped, not failed.
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_ORGANIZATION"] = "acme";
    opts.env["KOVRA_PROJECT"] = "p1";
  }
  // The fake's workload store, used to seed services and to plan operation answers and page tokens
  // without running the binary.
  fake::FakeWorkloads& store() { return fake::Workloads(h.fake()); }
  RunResult run(std::vector<std::string> args) { return h.Run(args, opts); }
  // The last request of a method, parsed.
  template <class Request>
  Request last(const std::string& method) {
    // EXPECT rather than ASSERT lets the helper still return a value: with no call, or a request
    // that does not parse, it records a failure and returns a default request whose fields read
    // empty.
    auto calls = h.log().Calls(method);
    Request req;
    EXPECT_FALSE(calls.empty()) << method;
    if (!calls.empty()) {
      EXPECT_TRUE(calls.back().ParseRequest(&req));
    }
    return req;
  }
  // Puts an ACTIVE service straight into the fake store under project p1, bypassing the binary.
  void seedService(const std::string& id) {
    wv1::Service s;
    s.set_name("organizations/acme/projects/p1/services/" + id);
    s.set_state(wv1::SERVICE_STATE_ACTIVE);
    store().Put(s);
  }
  Harness h;
  RunOptions opts;
};

TEST_F(Services, CreateWithAnIdAndACommandSendsAFirstRevisionAndPrintsTheService) {
  // Words after -- become the first revision's command; the single word before -- is the service
  // id.
  auto r = run({"service", "create", "svc1", "--access", "public", "--label", "team=a", "--request-id", "rq1", "--",
                "python", "app.py"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = last<wv1::CreateServiceRequest>(services + "CreateService");
  EXPECT_EQ(req.parent(), "organizations/acme/projects/p1");
  EXPECT_EQ(req.service_id(), "svc1");
  EXPECT_EQ(req.request_id(), "rq1");
  EXPECT_EQ(req.service().ingress().access(), kovra::sandbox::v1::PORT_ACCESS_PUBLIC);
  EXPECT_EQ(req.service().labels().at("team"), "a");
  ASSERT_TRUE(req.service().has_initial_revision());
  // The command is checked loosely: python only has to appear somewhere in the revision's debug
  // text.
  EXPECT_NE(req.service().initial_revision().DebugString().find("python"), std::string::npos);
  // rfind at position 0 is a starts-with check on the printed service.
  EXPECT_EQ(r.out.rfind("name             organizations/acme/projects/p1/services/svc1\nstate            ACTIVE\n", 0),
            0u)
      << r.out;
  // The printed traffic points at a revision whose name begins with rev-.
  EXPECT_NE(r.out.find("\ntraffic          rev-"), std::string::npos) << r.out;

  // JSON: the service's proto JSON.
  r = run({"-o", "json", "service", "create", "svc2", "--description", "d"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["name"], "organizations/acme/projects/p1/services/svc2");
  EXPECT_EQ(j["description"], "d");
  // Only a description and labels: no first revision, no ingress; no id sent
  // without a word before --.
  req = last<wv1::CreateServiceRequest>(services + "CreateService");
  // Only a description was given, so neither a first revision nor an ingress is sent.
  EXPECT_FALSE(req.service().has_initial_revision());
  EXPECT_FALSE(req.service().has_ingress());
  // With no word before --, service_id is sent empty, and --revision-description alone is enough
  // to send a first revision.
  r = run({"service", "create", "--revision-description", "first"});
  ASSERT_EQ(r.status, 0) << r.err;
  req = last<wv1::CreateServiceRequest>(services + "CreateService");
  EXPECT_EQ(req.service_id(), "");
  EXPECT_TRUE(req.service().has_initial_revision());
}

TEST_F(Services, AccessWordsInAnySpelling) {
  // Case and the port-access or PORT_ACCESS_ prefix are ignored: all four spellings send
  // PORT_ACCESS_PUBLIC.
  for (std::string word : {"PUBLIC", "public", "port-access-public", "PORT_ACCESS_PUBLIC"}) {
    SCOPED_TRACE(word);
    // Clearing the log before each run makes last() read this spelling's request.
    h.log().Clear();
    auto r = run({"service", "create", "--access", word});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last<wv1::CreateServiceRequest>(services + "CreateService").service().ingress().access(),
              kovra::sandbox::v1::PORT_ACCESS_PUBLIC);
  }
}

TEST_F(Services, UsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"service", "create", "a", "b", "--", "x"},
       "\"kovra service create\" takes at most 1 argument(s) before --, got 2"},
      {{"service", "create", "--label", "nokey"}, "--label takes key=value, not \"nokey\""},
      {{"service", "create", "--access", "internal"}, "--access takes private, public, not \"internal\""},
      {{"service", "create", "--wait", "-1s"}, "--wait takes a duration of 0 or more, not -1s"},
      {{"service", "get"}, "\"kovra service get\" takes 1 argument(s), got 0"},
      {{"service", "list", "x"}, "\"kovra service list\" takes no argument, got \"x\""},
      {{"service", "update", "s1", "--etag", "e1"},
       "\"kovra service update\" writes at least one of --description, --label, --clear-labels and --access"},
      {{"service", "update", "s1", "--access", ""}, "--access takes private, public, not \"\""},
      {{"service", "update", "s1", "--label", "a=b", "--clear-labels"},
       "--label and --clear-labels exclude each other"},
      {{"service", "stop", "s1", "--wait", "-2s"}, "--wait takes a duration of 0 or more, not -2s"},
      {{"service", "delete", "s1", "--wait", "-2s"}, "--wait takes a duration of 0 or more, not -2s"},
  };
  // Each case must exit 2 with its message somewhere on standard error. The call count is checked
  // after every case, so the first case that sends a request fails right there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(h.log().Calls().size(), 0u);
  }
}

TEST_F(Services, ServiceErrorsExitOne) {
  seedService("s1");
  // Creating an id that is already seeded fails at the service and exits 1.
  auto r = run({"service", "create", "s1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  r = run({"service", "get", "nope"});
  EXPECT_EQ(r.status, 1);
  // A get of a missing id still sends the full name built from the project.
  EXPECT_EQ(last<wv1::GetServiceRequest>(services + "GetService").name(),
            "organizations/acme/projects/p1/services/nope");
  // An outcome unknown: the advice to repeat with the same request id.
  h.fake().Script(services + "StopService", fake::Scripted::Fail(4, "deadline", 5));
  r = run({"service", "stop", "s1", "--request-id", "stop-1"});
  EXPECT_EQ(r.status, 1);
  // For an unknown outcome the error names the given request id so that the stop can be repeated
  // with it.
  EXPECT_NE(r.err.find("--request-id stop-1"), std::string::npos) << r.err;
}

TEST_F(Services, CreateWithWaitZeroPrintsThePendingOperation) {
  store().PlanOperations("CreateService", fake::PendingPlan());
  // A pending plan with --wait 0 makes the binary print the operation as it stands (done false)
  // together with a kovra operation wait command for the workloads API.
  auto r = run({"service", "create", "s9", "--wait", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("done       false\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kovra operation wait "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" --api workloads\n"), std::string::npos) << r.out;
}

TEST_F(Services, ACreateAnsweringEmptyIsNotFound) {
  store().PlanOperations("CreateService", fake::AnsweringPlan(google::protobuf::Empty()));
  // An operation that ends with Empty instead of a service is reported as the service no longer
  // existing, with exit 1.
  auto r = run({"service", "create", "s9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("completed, but organizations/acme/projects/p1/services/s9 no longer exists: it was deleted."),
            std::string::npos)
      << r.err;
}

TEST_F(Services, UpdateSendsTheMaskInItsOwnOrder) {
  seedService("s1");
  // The flags come as access, labels, description, yet the mask below is description, labels,
  // ingress.access.
  auto r = run({"service", "update", "s1", "--access", "private", "--clear-labels", "--description", "", "--etag", "e1",
                "--request-id", "u1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = last<wv1::UpdateServiceRequest>(services + "UpdateService");
  EXPECT_EQ(req.service().name(), "organizations/acme/projects/p1/services/s1");
  ASSERT_EQ(req.update_mask().paths_size(), 3);
  EXPECT_EQ(req.update_mask().paths(0), "description");
  EXPECT_EQ(req.update_mask().paths(1), "labels");
  EXPECT_EQ(req.update_mask().paths(2), "ingress.access");
  // The empty description and cleared labels are sent as empty values; the mask tells the service
  // to apply them.
  EXPECT_EQ(req.service().description(), "");
  EXPECT_TRUE(req.service().labels().empty());
  EXPECT_EQ(req.service().ingress().access(), kovra::sandbox::v1::PORT_ACCESS_PRIVATE);
  EXPECT_EQ(req.service().etag(), "e1");
  EXPECT_EQ(req.request_id(), "u1");
}

TEST_F(Services, StartStopAndDelete) {
  seedService("s1");
  auto r = run({"service", "stop", "s1", "--etag", "e1", "--request-id", "st1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto stop = last<wv1::StopServiceRequest>(services + "StopService");
  EXPECT_EQ(stop.name(), "organizations/acme/projects/p1/services/s1");
  EXPECT_EQ(stop.etag(), "e1");
  EXPECT_EQ(stop.request_id(), "st1");
  EXPECT_NE(r.out.find("state    STOPPED\n"), std::string::npos) << r.out;
  // start accepts a full name as well as an id.
  r = run({"service", "start", "organizations/acme/projects/p1/services/s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last<wv1::StartServiceRequest>(services + "StartService").name(),
            "organizations/acme/projects/p1/services/s1");
  EXPECT_NE(r.out.find("state    ACTIVE\n"), std::string::npos) << r.out;

  r = run({"-o", "json", "service", "delete", "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json({{"name", "organizations/acme/projects/p1/services/s1"}}));
  // s1 is gone after the delete, so a fresh s2 is seeded to check the text output.
  seedService("s2");
  r = run({"service", "delete", "s2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  organizations/acme/projects/p1/services/s2\n");
}

TEST_F(Services, ListAllPagesMakeOneTableAndARepeatedTokenEnds) {
  for (std::string id : {"s1", "s2", "s3"}) seedService(id);
  // Page size 1 over three services makes three list calls, merged into one table with no note.
  auto r = run({"service", "list", "--all", "--page-size", "1", "--filter", "state=ACTIVE", "--order-by", "name"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Seeded services have no traffic or URI, so each row ends in padding spaces.
  EXPECT_EQ(r.out,
            "ID  STATE   TRAFFIC  URI\n"
            "s1  ACTIVE           \n"
            "s2  ACTIVE           \n"
            "s3  ACTIVE           \n")
      << r.out;
  EXPECT_EQ(r.err, "");
  auto calls = h.log().Calls(services + "ListServices");
  ASSERT_EQ(calls.size(), 3u);
  wv1::ListServicesRequest req;
  // The second call carries page-1, the token the first answer returned, with the same parent,
  // filter and order.
  ASSERT_TRUE(calls[1].ParseRequest(&req));
  EXPECT_EQ(req.parent(), "organizations/acme/projects/p1");
  EXPECT_EQ(req.page_token(), "page-1");
  EXPECT_EQ(req.filter(), "state=ACTIVE");
  EXPECT_EQ(req.order_by(), "name");

  // One page: the next-page note on standard error; in JSON the token is in
  // the answer.
  r = run({"service", "list", "--page-size", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A single page of two leaves more, so the note names page-2; in JSON the token is in the answer
  // instead.
  EXPECT_EQ(r.err, "More on the next page: --page-token page-2 (or --all for every page)\n");
  r = run({"-o", "json", "service", "list", "--page-size", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["nextPageToken"], "page-2");

  // The fake now answers every page with the same token; --all must stop with exit 1, print no
  // table, and name the repeated token rather than loop.
  store().StickPageToken("page-0");
  r = run({"service", "list", "--all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("page-0"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kovra::e2e
