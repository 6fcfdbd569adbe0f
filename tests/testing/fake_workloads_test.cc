// The fake workloads services as a plain gRPC client sees them.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "kovra/workloads/v1/invocation_service.grpc.pb.h"
#include "kovra/workloads/v1/job_service.grpc.pb.h"
#include "kovra/workloads/v1/operation_metadata.pb.h"
#include "kovra/workloads/v1/revision_service.grpc.pb.h"
#include "kovra/workloads/v1/rollout_service.grpc.pb.h"
#include "kovra/workloads/v1/run_service.grpc.pb.h"
#include "kovra/workloads/v1/schedule_service.grpc.pb.h"
#include "kovra/workloads/v1/service_service.grpc.pb.h"
#include "testing/fake.h"
#include "testing/fake_workloads.h"

namespace kovra::fake {
namespace {

namespace wv1 = kovra::workloads::v1;
using google::longrunning::Operation;

// Tests drive a fake workloads platform through generated gRPC stubs, as an outside client would.
// They seed state directly with Workloads(fake_).Put and inspect it with Find. gtest builds a new
// fixture for each test, so each test starts its own Platform and one channel to its "workloads"
// address, and every stub shares that channel. Failures are checked by status code and by the
// ErrorInfo reason carried in the rich error details. The cases cover request-id replay, masked
// updates with etags, revisions derived from the latest one, rollouts, rules on deleting jobs and
// runs, wildcard paging and scripted output.
constexpr char kProject[] = "organizations/acme/projects/p1";

// The ErrorInfo reason of a failed call.
std::string ReasonOf(const grpc::Status& s) {
  // The rich error details are a serialized google.rpc.Status. An OK call or unparsable details
  // yields an empty string, as does a status with no ErrorInfo.
  google::rpc::Status st;
  if (!st.ParseFromString(s.error_details())) return "";
  for (const auto& d : st.details()) {
    google::rpc::ErrorInfo info;
    // The first detail that unpacks as an ErrorInfo decides the reason, and any later ones are
    // ignored.
    if (d.UnpackTo(&info)) return info.reason();
  }
  return "";
}

class FakeWorkloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Start();
    // Start runs before the address is read, and the channel is reused by every stub the test
    // makes.
    channel_ = grpc::CreateChannel(fake_.address("workloads"), grpc::InsecureChannelCredentials());
  }
  template <class Service>
  std::unique_ptr<typename Service::Stub> Stub() {
    return Service::NewStub(channel_);
  }
  // Callers pass Ctx().get() inline, where the temporary lives to the end of the full expression
  // and so outlasts a unary call. A stream must keep the context in a named variable instead.
  std::unique_ptr<grpc::ClientContext> Ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    // A two-minute deadline makes a hung fake fail the call with DEADLINE_EXCEEDED instead of
    // blocking the test.
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(2));
    return c;
  }

  Platform fake_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(FakeWorkloadsTest, CreateWithAFirstRevisionGivesItAllTheTrafficAndReplaysItsRequestId) {
  auto services = Stub<wv1::ServiceService>();
  wv1::CreateServiceRequest req;
  req.set_parent(kProject);
  req.set_service_id("svc1");
  req.set_request_id("r-1");
  req.mutable_service()->mutable_initial_revision()->mutable_source()->set_image("nginx");
  req.mutable_service()->mutable_initial_revision()->mutable_source()->mutable_image_credential()->set_password("pw");
  Operation op;
  ASSERT_TRUE(services->CreateService(Ctx().get(), req, &op).ok());
  ASSERT_TRUE(op.done());
  wv1::OperationMetadata meta;
  ASSERT_TRUE(op.metadata().UnpackTo(&meta));
  EXPECT_EQ(meta.target(), std::string(kProject) + "/services/svc1");
  EXPECT_EQ(meta.verb(), "create");
  wv1::Service svc;
  ASSERT_TRUE(op.response().UnpackTo(&svc));
  // The initial revision is consumed into a real revision and is not echoed back on the service.
  EXPECT_FALSE(svc.has_initial_revision());
  ASSERT_EQ(svc.traffic_size(), 1);
  EXPECT_EQ(svc.traffic(0).revision(), svc.latest_revision());
  EXPECT_EQ(svc.traffic(0).percent(), 100);
  // Find reads the fake's store directly, bypassing the RPC surface. Its result is tested for
  // presence before it is dereferenced.
  auto rev = Workloads(fake_).Find<wv1::Revision>(svc.latest_revision());
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->source().image(), "nginx");
  EXPECT_FALSE(rev->source().has_image_credential());

  // The same request again answers the first operation; another request with
  // the same id is refused.
  Operation again;
  // An identical request, including the same request id, replays the first operation under the
  // same name rather than creating anything.
  ASSERT_TRUE(services->CreateService(Ctx().get(), req, &again).ok());
  EXPECT_EQ(again.name(), op.name());
  // Reusing request id r-1 with a different body (svc2) is refused with ALREADY_EXISTS.
  req.set_service_id("svc2");
  auto reused = services->CreateService(Ctx().get(), req, &again);
  EXPECT_EQ(reused.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(ReasonOf(reused), "REQUEST_ID_REUSED");
  // Without a request id there is no replay, so creating svc1 again collides with the service made
  // above.
  req.set_request_id("");
  req.set_service_id("svc1");
  EXPECT_EQ(ReasonOf(services->CreateService(Ctx().get(), req, &again)), "RESOURCE_EXISTS");
}

TEST_F(FakeWorkloadsTest, UpdateWritesTheMaskedFieldsAndChecksTheEtag) {
  wv1::Service seed;
  seed.set_name(std::string(kProject) + "/services/s1");
  seed.set_description("old");
  (*seed.mutable_labels())["a"] = "1";
  Workloads(fake_).Put(seed);
  auto services = Stub<wv1::ServiceService>();

  wv1::UpdateServiceRequest req;
  req.mutable_service()->set_name(seed.name());
  (*req.mutable_service()->mutable_labels())["b"] = "2";
  // Both paths are masked, but the request sets only labels. So description is cleared to empty
  // and labels are replaced wholesale: "a"=1 is gone and only "b"=2 remains.
  req.mutable_update_mask()->add_paths("description");
  req.mutable_update_mask()->add_paths("labels");
  wv1::Service out;
  ASSERT_TRUE(services->UpdateService(Ctx().get(), req, &out).ok());
  EXPECT_EQ(out.description(), "");
  ASSERT_EQ(out.labels().size(), 1u);
  EXPECT_EQ(out.labels().at("b"), "2");
  // The etag must change on update, which guarantees that "e1" below is stale.
  EXPECT_NE(out.etag(), "e1");

  req.mutable_service()->set_etag("e1");
  EXPECT_EQ(ReasonOf(services->UpdateService(Ctx().get(), req, &out)), "ETAG_MISMATCH");
  // The etag is cleared first so that the unknown mask path is the only fault left.
  req.mutable_service()->clear_etag();
  req.mutable_update_mask()->add_paths("no_such_field");
  EXPECT_EQ(ReasonOf(services->UpdateService(Ctx().get(), req, &out)), "FIELD_INVALID");
  req.mutable_service()->set_name(std::string(kProject) + "/services/none");
  // The bad path is dropped, leaving a valid mask on a missing name, which isolates the not-found
  // case.
  req.mutable_update_mask()->mutable_paths()->RemoveLast();
  EXPECT_EQ(ReasonOf(services->UpdateService(Ctx().get(), req, &out)), "RESOURCE_NOT_FOUND");
}

TEST_F(FakeWorkloadsTest, ARevisionWithAMaskIsDerivedFromTheLatestAndRecordsWhatChanged) {
  std::string svc = std::string(kProject) + "/services/s1";
  wv1::Revision base;
  base.set_name(svc + "/revisions/r1");
  base.mutable_source()->set_image("nginx");
  base.set_port(80);
  Workloads(fake_).Put(base);
  wv1::Service seed;
  seed.set_name(svc);
  seed.set_latest_revision(base.name());
  Workloads(fake_).Put(seed);

  wv1::CreateRevisionRequest req;
  req.set_parent(svc);
  req.mutable_revision()->set_port(9000);
  // Only port is masked, so the new revision copies image "nginx" from r1, the service's latest
  // revision, and records one changed path.
  req.mutable_update_mask()->add_paths("port");
  Operation op;
  ASSERT_TRUE(Stub<wv1::RevisionService>()->CreateRevision(Ctx().get(), req, &op).ok());
  wv1::Revision rev;
  ASSERT_TRUE(op.response().UnpackTo(&rev));
  EXPECT_EQ(rev.source().image(), "nginx");
  EXPECT_EQ(rev.port(), 9000);
  EXPECT_EQ(rev.base_revision(), base.name());
  ASSERT_EQ(rev.changed_fields().paths_size(), 1);
  EXPECT_EQ(Workloads(fake_).Find<wv1::Service>(svc)->latest_revision(), rev.name());

  // A rollout moves the traffic and remembers the split before.
  wv1::CreateRolloutRequest ro;
  ro.set_parent(svc);
  // A single entry at 100 percent sends all traffic to the new revision. The op variable is reused
  // as the output.
  auto* t = ro.mutable_rollout()->add_traffic();
  t->set_revision(rev.name());
  t->set_percent(100);
  ASSERT_TRUE(Stub<wv1::RolloutService>()->CreateRollout(Ctx().get(), ro, &op).ok());
  EXPECT_EQ(Workloads(fake_).Find<wv1::Service>(svc)->traffic(0).revision(), rev.name());
}

TEST_F(FakeWorkloadsTest, JobsRunsAndSchedulesKeepTheirRules) {
  std::string job = std::string(kProject) + "/jobs/j1";
  wv1::Job seed;
  seed.set_name(job);
  Workloads(fake_).Put(seed);
  wv1::Schedule sched;
  sched.set_name(std::string(kProject) + "/schedules/nightly");
  // The schedule refers to its job by the short id "j1", which is enough to block the delete
  // below.
  sched.set_job("j1");
  Workloads(fake_).Put(sched);

  wv1::DeleteJobRequest del;
  del.set_name(job);
  Operation op;
  EXPECT_EQ(ReasonOf(Stub<wv1::JobService>()->DeleteJob(Ctx().get(), del, &op)), "JOB_IN_USE");

  auto runs = Stub<wv1::RunService>();
  wv1::Run pending;
  pending.set_name(job + "/runs/r1");
  // A run still in RUN_STATE_RUNNING cannot be deleted.
  pending.set_state(wv1::RUN_STATE_RUNNING);
  Workloads(fake_).Put(pending);
  wv1::DeleteRunRequest delRun;
  delRun.set_name(pending.name());
  google::protobuf::Empty empty;
  EXPECT_EQ(ReasonOf(runs->DeleteRun(Ctx().get(), delRun, &empty)), "RUN_NOT_ENDED");

  wv1::ReadRunOutputResponse first, last;
  first.add_chunks()->set_data("a");
  first.set_next_cursor("c1");
  last.set_next_cursor("c2");
  last.mutable_exit()->set_code(3);
  // Reads replay the scripted responses in order: the first carries cursor "c1" and the last
  // carries exit code 3.
  Workloads(fake_).ScriptRunOutput(pending.name(), {first, last});
  wv1::ReadRunOutputRequest read;
  read.set_name(pending.name());
  wv1::ReadRunOutputResponse got;
  ASSERT_TRUE(runs->ReadRunOutput(Ctx().get(), read, &got).ok());
  EXPECT_EQ(got.next_cursor(), "c1");
  ASSERT_TRUE(runs->ReadRunOutput(Ctx().get(), read, &got).ok());
  // The second read's result is not checked. The test only requires the exit code to be reported
  // by the third read.
  ASSERT_TRUE(runs->ReadRunOutput(Ctx().get(), read, &got).ok());
  EXPECT_EQ(got.exit().code(), 3);
}

TEST_F(FakeWorkloadsTest, InvocationsListAcrossSessionsAndStreamTheirScript) {
  std::string agent = std::string(kProject) + "/agents/a1";
  for (const char* name : {"/sessions/s1/invocations/i1", "/sessions/s2/invocations/i2"}) {
    wv1::Invocation inv;
    inv.set_name(agent + name);
    Workloads(fake_).Put(inv);
  }
  auto invocations = Stub<wv1::InvocationService>();
  wv1::ListInvocationsRequest list;
  // The "-" session segment lists across s1 and s2. With a page size of 1, the first page holds
  // one invocation and the token "page-1".
  list.set_parent(agent + "/sessions/-");
  list.set_page_size(1);
  wv1::ListInvocationsResponse page;
  ASSERT_TRUE(invocations->ListInvocations(Ctx().get(), list, &page).ok());
  ASSERT_EQ(page.invocations_size(), 1);
  EXPECT_EQ(page.next_page_token(), "page-1");
  list.set_page_token("page-1");
  ASSERT_TRUE(invocations->ListInvocations(Ctx().get(), list, &page).ok());
  EXPECT_EQ(page.invocations(0).name(), agent + "/sessions/s2/invocations/i2");

  FakeWorkloads::StreamScript script;
  script.messages.resize(2);
  script.messages[0].set_data("ab");
  script.messages[0].set_cursor("c1");
  script.messages[1].set_data("cd");
  script.end = grpc::Status(grpc::StatusCode::UNAVAILABLE, "cut");
  // The script is keyed by the wildcard-session name, the same name the request below uses.
  Workloads(fake_).ScriptInvocationOutput(agent + "/sessions/-/invocations/i1", script);
  wv1::StreamInvocationOutputRequest req;
  req.set_name(agent + "/sessions/-/invocations/i1");
  // The context is held in a named variable because the reader uses it across every Read and
  // Finish.
  auto ctx = Ctx();
  auto reader = invocations->StreamInvocationOutput(ctx.get(), req);
  std::string data;
  wv1::StreamInvocationOutputResponse m;
  while (reader->Read(&m)) data += m.data();
  EXPECT_EQ(data, "abcd");
  // The scripted end status comes back from Finish even though every message was delivered.
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace kovra::fake
