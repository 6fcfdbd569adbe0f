// The workloads API through the real binary against the fake platform: the
// operation views of its long-running operations, whatever resource they
// answer.
#include <gtest/gtest.h>

#include "kovra/workloads/v1/agent_service.pb.h"
#include "kovra/workloads/v1/job_service.pb.h"
#include "kovra/workloads/v1/operation_metadata.pb.h"
#include "kovra/workloads/v1/revision_service.pb.h"
#include "kovra/workloads/v1/rollout_service.pb.h"
#include "kovra/workloads/v1/run_service.pb.h"
#include "kovra/workloads/v1/schedule_service.pb.h"
#include "kovra/workloads/v1/service_service.pb.h"
#include "kovra/workloads/v1/session_service.pb.h"
#include "kovra/workloads/v1/worker_service.pb.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace wv1 = kovra::workloads::v1;
namespace lro = google::longrunning;

class Workloads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    // No organization is set, so names start at projects/p1, matching the operation names below.
    opts.env["KOVRA_PROJECT"] = "p1";
  }
  // Adds a done operation of the workloads endpoint answering response.
  void addDone(const std::string& name, const google::protobuf::Message& response, const std::string& target) {
    lro::Operation op;
    op.set_name(name);
    wv1::OperationMetadata m;
    m.set_verb("create");
    m.set_target(target);
    op.mutable_metadata()->PackFrom(m);
    op.set_done(true);
    op.mutable_response()->PackFrom(response);
    h.fake().operations("workloads").Add(op);
  }
  Harness h;
  RunOptions opts;
};

// Returns the message through its base type so responses of different types share one vector.
template <class T>
std::unique_ptr<google::protobuf::Message> named(const std::string& name) {
  auto m = std::make_unique<T>();
  m->set_name(name);
  return m;
}

TEST_F(Workloads, OperationGetPrintsTheResponseOfEveryWorkloadType) {
  const std::string p = "projects/p1";
  struct Case {
    std::string type;
    std::unique_ptr<google::protobuf::Message> response;
  };
  std::vector<Case> cases;
  cases.push_back({"Service", named<wv1::Service>(p + "/services/s1")});
  cases.push_back({"Agent", named<wv1::Agent>(p + "/agents/a1")});
  cases.push_back({"Job", named<wv1::Job>(p + "/jobs/j1")});
  cases.push_back({"Worker", named<wv1::Worker>(p + "/workers/w1")});
  cases.push_back({"Revision", named<wv1::Revision>(p + "/services/s1/revisions/r1")});
  cases.push_back({"Rollout", named<wv1::Rollout>(p + "/services/s1/rollouts/ro1")});
  cases.push_back({"Session", named<wv1::Session>(p + "/agents/a1/sessions/se1")});
  cases.push_back({"Run", named<wv1::Run>(p + "/jobs/j1/runs/run1")});
  cases.push_back({"Schedule", named<wv1::Schedule>(p + "/schedules/sc1")});
  int n = 0;
  // Each type gets its own id, op1 to op9. The name is read back by reflection because a case
  // holds only the base Message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::string id = "op" + std::to_string(++n);
    std::string name =
        c.response->GetReflection()->GetString(*c.response, c.response->GetDescriptor()->FindFieldByName("name"));
    addDone(p + "/operations/" + id, *c.response, name);
    auto r = h.Run({"-o", "json", "operation", "get", id, "--api", "workloads"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    // The response must print @type first, then name, indented four spaces.
    EXPECT_NE(r.out.find("  \"response\": {\n    \"@type\": \"type.googleapis.com/kovra.workloads.v1." + c.type +
                         "\",\n    \"name\": \"" + name + "\"\n  }"),
              std::string::npos)
        << r.out;
  }
}

TEST_F(Workloads, AJobInAnOperationPrintsItsMembersInDeclarationOrder) {
  // Unset members must be left out and set ones printed in exactly this order, with creator nested
  // holding only subject.
  wv1::Job job;
  job.set_name("projects/p1/jobs/j1");
  job.set_workload_principal("wp");
  job.set_workload_principal_uid("u");
  job.mutable_creator()->set_subject("s");
  job.set_etag("e");
  addDone("projects/p1/operations/op9", job, job.name());
  auto r = h.Run({"-o", "json", "operation", "get", "op9", "--api", "workloads"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("    \"@type\": \"type.googleapis.com/kovra.workloads.v1.Job\",\n"
                       "    \"name\": \"projects/p1/jobs/j1\",\n"
                       "    \"workloadPrincipal\": \"wp\",\n"
                       "    \"workloadPrincipalUid\": \"u\",\n"
                       "    \"creator\": {\n"
                       "      \"subject\": \"s\"\n"
                       "    },\n"
                       "    \"etag\": \"e\"\n"),
            std::string::npos)
      << r.out;

  // The text view names the API to keep waiting with.
  h.fake().operations("workloads").Add([] {
    // A pending operation with metadata and no response; done keeps its default false.
    lro::Operation op;
    op.set_name("projects/p1/operations/op10");
    wv1::OperationMetadata m;
    m.set_verb("create");
    m.set_target("projects/p1/services/svc1");
    op.mutable_metadata()->PackFrom(m);
    return op;
  }());
  r = h.Run({"operation", "get", "op10", "--api", "workloads"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The wait with row repeats --api workloads, so the command shown names the same API.
  EXPECT_EQ(r.out,
            "name       projects/p1/operations/op10\n"
            "done       false\n"
            "verb       create\n"
            "target     projects/p1/services/svc1\n"
            "wait with  kovra operation wait projects/p1/operations/op10 --api workloads\n");
}

TEST_F(Workloads, ARegistryPasswordInAnOperationsRevisionIsNeverPrinted) {
  // The credential-carrying revision is answered once on its own and once nested in a service's
  // initial revision.
  wv1::Revision rev;
  rev.set_name("projects/p1/services/s1/revisions/r1");
  rev.mutable_source()->set_image("registry.example.com/app");
  rev.mutable_source()->mutable_image_credential()->set_username("bot");
  rev.mutable_source()->mutable_image_credential()->set_password("hunter2");
  wv1::Service svc;
  svc.set_name("projects/p1/services/s1");
  *svc.mutable_initial_revision() = rev;
  addDone("projects/p1/operations/op11", rev, rev.name());
  addDone("projects/p1/operations/op12", svc, svc.name());
  // get, wait and list must each show the image but never the password, on either stream.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", "json", "operation", "get", "op11", "--api", "workloads"},
        std::vector<std::string>{"-o", "json", "operation", "wait", "op12", "--api", "workloads"},
        std::vector<std::string>{"-o", "json", "operation", "list", "--api", "workloads"}}) {
    auto r = h.Run(args, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("registry.example.com/app"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kovra::e2e
