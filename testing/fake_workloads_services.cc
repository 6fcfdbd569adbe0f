// The fake services of the workloads API: each a thin class over the shared
// store of fake_workloads.h.
#include <google/protobuf/util/time_util.h>
#include <grpcpp/grpcpp.h>

#include <thread>

#include "kovra/workloads/v1/invocation_service.grpc.pb.h"
#include "kovra/workloads/v1/job_service.grpc.pb.h"
#include "kovra/workloads/v1/revision_service.grpc.pb.h"
#include "kovra/workloads/v1/rollout_service.grpc.pb.h"
#include "kovra/workloads/v1/run_service.grpc.pb.h"
#include "kovra/workloads/v1/schedule_service.grpc.pb.h"
#include "kovra/workloads/v1/service_service.grpc.pb.h"
#include "kovra/workloads/v1/session_service.grpc.pb.h"
#include "kovra/workloads/v1/worker_service.grpc.pb.h"
#include "testing/fake.h"
#include "testing/fake_agents.h"

namespace kovra::fake {

namespace wv1 = kovra::workloads::v1;
using google::longrunning::Operation;
using grpc::ServerContext;
using grpc::Status;

// The store outlives every service that holds it.
struct Shared {
  // Private base of every service class below. `keep` shares ownership of the one store, so it
  // lives as long as any service that uses it. `w` is bound from the constructor parameter, not
  // from `keep`, and gives the RPC bodies plain reference access.
  explicit Shared(std::shared_ptr<FakeWorkloads> w) : keep(w), w(*w) {}
  std::shared_ptr<FakeWorkloads> keep;
  FakeWorkloads& w;
};

// The method name keys the plans queued by PlanOperations and the request-id records. The
// collection "agents" is the segment under which the new resource's name is built from the parent
// and agent_id.
Status FakeAgents::CreateAgent(ServerContext*, const wv1::CreateAgentRequest* r, Operation* op) {
  return w_.Create("CreateAgent", "agents", *r, op);
}
// Get reads only the request's name field, so every Get<Kind>Request can share this one path.
Status FakeAgents::GetAgent(ServerContext*, const wv1::GetAgentRequest* r, wv1::Agent* out) { return w_.Get(*r, out); }
// The collection names the children of the request's parent to page through; a token set by
// StickPageToken replaces the real next-page token.
Status FakeAgents::ListAgents(ServerContext*, const wv1::ListAgentsRequest* r, wv1::ListAgentsResponse* out) {
  return w_.List("agents", *r, out);
}
Status FakeAgents::UpdateAgent(ServerContext*, const wv1::UpdateAgentRequest* r, wv1::Agent* out) {
  return w_.Update(*r, out);
}
// "DeleteAgent" is the key for operation plans and request-id replay, so a test plans deletes
// under this exact string.
Status FakeAgents::DeleteAgent(ServerContext*, const wv1::DeleteAgentRequest* r, Operation* op) {
  return w_.Delete("DeleteAgent", *r, op);
}
// Answers directly rather than through an operation. The URI is the agent's own address plus a
// fixed signature, and the expiry is measured from the moment of the call.
Status FakeAgents::GenerateAgentSignedUri(ServerContext*, const wv1::GenerateAgentSignedUriRequest* r,
                                          wv1::GenerateAgentSignedUriResponse* out) {
  using google::protobuf::util::TimeUtil;
  auto agent = w_.Find<wv1::Agent>(r->name());
  // Find comes back empty when the name is missing or holds no Agent. Passing the same request to
  // Get then yields the store's usual not-found status with its error details, instead of building
  // a second error here.
  if (!agent) {
    wv1::Agent probe;
    return w_.Get(*r, &probe);  // the not-found error
  }
  std::string base = agent->uri().empty() ? "https://agents.test/" + r->name() : agent->uri();
  out->set_uri(base + "?signature=fake");
  // With no ttl in the request the URI lasts 3600 seconds, so it expires one hour after the call.
  auto ttl = r->has_ttl() ? r->ttl() : TimeUtil::SecondsToDuration(3600);
  *out->mutable_expire_time() = TimeUtil::GetCurrentTime() + ttl;
  return Status::OK;
}

namespace {

// Each RPC forwards to the shared store with its own method name. The name must match what tests
// pass to PlanOperations and Platform::Script.
class FakeServices final : public wv1::ServiceService::Service, Shared {
 public:
  using Shared::Shared;
  Status CreateService(ServerContext*, const wv1::CreateServiceRequest* r, Operation* op) override {
    return w.Create("CreateService", "services", *r, op);
  }
  Status GetService(ServerContext*, const wv1::GetServiceRequest* r, wv1::Service* out) override {
    return w.Get(*r, out);
  }
  Status ListServices(ServerContext*, const wv1::ListServicesRequest* r, wv1::ListServicesResponse* out) override {
    return w.List("services", *r, out);
  }
  Status UpdateService(ServerContext*, const wv1::UpdateServiceRequest* r, wv1::Service* out) override {
    return w.Update(*r, out);
  }
  Status DeleteService(ServerContext*, const wv1::DeleteServiceRequest* r, Operation* op) override {
    return w.Delete("DeleteService", *r, op);
  }
  Status StartService(ServerContext*, const wv1::StartServiceRequest* r, Operation* op) override {
    // The verb goes into the operation metadata; SetState writes the state number into the stored
    // service.
    return w.SetState("StartService", "start", wv1::SERVICE_STATE_ACTIVE, *r, op);
  }
  Status StopService(ServerContext*, const wv1::StopServiceRequest* r, Operation* op) override {
    return w.SetState("StopService", "stop", wv1::SERVICE_STATE_STOPPED, *r, op);
  }
};

// Same pattern as FakeServices. Start and stop write the worker state enum rather than the service
// one.
class FakeWorkers final : public wv1::WorkerService::Service, Shared {
 public:
  using Shared::Shared;
  Status CreateWorker(ServerContext*, const wv1::CreateWorkerRequest* r, Operation* op) override {
    return w.Create("CreateWorker", "workers", *r, op);
  }
  Status GetWorker(ServerContext*, const wv1::GetWorkerRequest* r, wv1::Worker* out) override { return w.Get(*r, out); }
  Status ListWorkers(ServerContext*, const wv1::ListWorkersRequest* r, wv1::ListWorkersResponse* out) override {
    return w.List("workers", *r, out);
  }
  Status UpdateWorker(ServerContext*, const wv1::UpdateWorkerRequest* r, wv1::Worker* out) override {
    return w.Update(*r, out);
  }
  Status DeleteWorker(ServerContext*, const wv1::DeleteWorkerRequest* r, Operation* op) override {
    return w.Delete("DeleteWorker", *r, op);
  }
  Status StartWorker(ServerContext*, const wv1::StartWorkerRequest* r, Operation* op) override {
    return w.SetState("StartWorker", "start", wv1::WORKER_STATE_ACTIVE, *r, op);
  }
  Status StopWorker(ServerContext*, const wv1::StopWorkerRequest* r, Operation* op) override {
    return w.SetState("StopWorker", "stop", wv1::WORKER_STATE_STOPPED, *r, op);
  }
};

// Jobs have create, get, list, update and delete but no start or stop.
class FakeJobs final : public wv1::JobService::Service, Shared {
 public:
  using Shared::Shared;
  Status CreateJob(ServerContext*, const wv1::CreateJobRequest* r, Operation* op) override {
    return w.Create("CreateJob", "jobs", *r, op);
  }
  Status GetJob(ServerContext*, const wv1::GetJobRequest* r, wv1::Job* out) override { return w.Get(*r, out); }
  Status ListJobs(ServerContext*, const wv1::ListJobsRequest* r, wv1::ListJobsResponse* out) override {
    return w.List("jobs", *r, out);
  }
  Status UpdateJob(ServerContext*, const wv1::UpdateJobRequest* r, wv1::Job* out) override { return w.Update(*r, out); }
  Status DeleteJob(ServerContext*, const wv1::DeleteJobRequest* r, Operation* op) override {
    return w.Delete("DeleteJob", *r, op);
  }
};

// Runs are not made through the generic Create, so that PlanRun outcomes and attempts apply. Runs
// have no update.
class FakeRuns final : public wv1::RunService::Service, Shared {
 public:
  using Shared::Shared;
  Status CreateRun(ServerContext*, const wv1::CreateRunRequest* r, Operation* op) override {
    return w.CreateRun(*r, op);
  }
  Status GetRun(ServerContext*, const wv1::GetRunRequest* r, wv1::Run* out) override { return w.Get(*r, out); }
  Status ListRuns(ServerContext*, const wv1::ListRunsRequest* r, wv1::ListRunsResponse* out) override {
    return w.List("runs", *r, out);
  }
  // Cancelling answers the run itself rather than an operation.
  Status CancelRun(ServerContext*, const wv1::CancelRunRequest* r, wv1::Run* out) override {
    return w.CancelRun(*r, out);
  }
  // Unlike the other deletes this one answers with no operation, so there is no request id to
  // replay and no operation plan to apply. The Empty response is left untouched.
  Status DeleteRun(ServerContext*, const wv1::DeleteRunRequest* r, google::protobuf::Empty*) override {
    return w.DeleteRun(*r);
  }
  Status ReadRunOutput(ServerContext*, const wv1::ReadRunOutputRequest* r, wv1::ReadRunOutputResponse* out) override {
    return w.ReadRunOutput(*r, out);
  }
};

class FakeSchedules final : public wv1::ScheduleService::Service, Shared {
 public:
  using Shared::Shared;
  Status CreateSchedule(ServerContext*, const wv1::CreateScheduleRequest* r, Operation* op) override {
    return w.Create("CreateSchedule", "schedules", *r, op);
  }
  Status GetSchedule(ServerContext*, const wv1::GetScheduleRequest* r, wv1::Schedule* out) override {
    return w.Get(*r, out);
  }
  Status ListSchedules(ServerContext*, const wv1::ListSchedulesRequest* r, wv1::ListSchedulesResponse* out) override {
    return w.List("schedules", *r, out);
  }
  Status UpdateSchedule(ServerContext*, const wv1::UpdateScheduleRequest* r, wv1::Schedule* out) override {
    return w.Update(*r, out);
  }
  Status DeleteSchedule(ServerContext*, const wv1::DeleteScheduleRequest* r, Operation* op) override {
    return w.Delete("DeleteSchedule", *r, op);
  }
};

// Revisions can only be created, read and listed. CreateRevision takes the dedicated path because
// the new revision is derived from a base and records changed_fields.
class FakeRevisions final : public wv1::RevisionService::Service, Shared {
 public:
  using Shared::Shared;
  Status CreateRevision(ServerContext*, const wv1::CreateRevisionRequest* r, Operation* op) override {
    return w.CreateRevision(*r, op);
  }
  Status GetRevision(ServerContext*, const wv1::GetRevisionRequest* r, wv1::Revision* out) override {
    return w.Get(*r, out);
  }
  Status ListRevisions(ServerContext*, const wv1::ListRevisionsRequest* r, wv1::ListRevisionsResponse* out) override {
    return w.List("revisions", *r, out);
  }
};

// Creating a rollout moves traffic inside the store. Cancelling answers the rollout directly,
// without an operation.
class FakeRollouts final : public wv1::RolloutService::Service, Shared {
 public:
  using Shared::Shared;
  Status CreateRollout(ServerContext*, const wv1::CreateRolloutRequest* r, Operation* op) override {
    return w.CreateRollout(*r, op);
  }
  Status GetRollout(ServerContext*, const wv1::GetRolloutRequest* r, wv1::Rollout* out) override {
    return w.Get(*r, out);
  }
  Status ListRollouts(ServerContext*, const wv1::ListRolloutsRequest* r, wv1::ListRolloutsResponse* out) override {
    return w.List("rollouts", *r, out);
  }
  Status CancelRollout(ServerContext*, const wv1::CancelRolloutRequest* r, wv1::Rollout* out) override {
    return w.CancelRollout(*r, out);
  }
};

// Sessions can be stopped but have no start or update RPC here; stop writes SESSION_STATE_STOPPED.
class FakeSessions final : public wv1::SessionService::Service, Shared {
 public:
  using Shared::Shared;
  Status CreateSession(ServerContext*, const wv1::CreateSessionRequest* r, Operation* op) override {
    return w.Create("CreateSession", "sessions", *r, op);
  }
  Status GetSession(ServerContext*, const wv1::GetSessionRequest* r, wv1::Session* out) override {
    return w.Get(*r, out);
  }
  Status ListSessions(ServerContext*, const wv1::ListSessionsRequest* r, wv1::ListSessionsResponse* out) override {
    return w.List("sessions", *r, out);
  }
  Status StopSession(ServerContext*, const wv1::StopSessionRequest* r, Operation* op) override {
    return w.SetState("StopSession", "stop", wv1::SESSION_STATE_STOPPED, *r, op);
  }
  Status DeleteSession(ServerContext*, const wv1::DeleteSessionRequest* r, Operation* op) override {
    return w.Delete("DeleteSession", *r, op);
  }
};

// This service has no create RPC, so invocations reach it through the store, e.g. seeded by Put.
class FakeInvocations final : public wv1::InvocationService::Service, Shared {
 public:
  using Shared::Shared;
  Status GetInvocation(ServerContext*, const wv1::GetInvocationRequest* r, wv1::Invocation* out) override {
    return w.Get(*r, out);
  }
  Status ListInvocations(ServerContext*, const wv1::ListInvocationsRequest* r,
                         wv1::ListInvocationsResponse* out) override {
    return w.List("invocations", *r, out);
  }
  Status CancelInvocation(ServerContext*, const wv1::CancelInvocationRequest* r, wv1::Invocation* out) override {
    return w.CancelInvocation(*r, out);
  }
  Status StreamInvocationOutput(ServerContext* ctx, const wv1::StreamInvocationOutputRequest* r,
                                grpc::ServerWriter<wv1::StreamInvocationOutputResponse>* writer) override {
    // Without a script, a Get on the same name decides the answer. A stored invocation gets OK,
    // which is an empty stream with a normal end; a missing one gets the store's not-found error.
    auto script = w.InvocationOutput(r->name());
    if (!script) {
      wv1::Invocation probe;
      wv1::GetInvocationRequest get;
      get.set_name(r->name());
      return w.Get(get, &probe);  // the not-found error
    }
    // The delay comes before each message, the first one included. Three messages at 100 ms take
    // about 300 ms before the end status is sent.
    for (const auto& m : script->messages) {
      if (script->delay.count() > 0) std::this_thread::sleep_for(script->delay);
      // Cancellation is checked after the sleep, so a client that leaves mid-delay ends the stream
      // before the next write.
      if (ctx->IsCancelled()) return Status::CANCELLED;
      // Write fails once the stream is closed on the client's side; the loop stops there with
      // CANCELLED, and the scripted end status is never sent.
      if (!writer->Write(m)) return Status::CANCELLED;
    }
    // The scripted end status, OK or an error, is returned only after every message has been
    // written.
    return script->end;
  }
};

// Builds one store per platform and hands the same pointer to all ten services on the "workloads"
// endpoint. A resource made through one service is therefore seen by every other, e.g. a run
// listed under its job.
const Installer install("workloads", [](Platform& p) {
  auto w = std::make_shared<FakeWorkloads>(p);
  p.AddService("workloads", std::make_unique<FakeAgents>(w));
  p.AddService("workloads", std::make_unique<FakeServices>(w));
  p.AddService("workloads", std::make_unique<FakeWorkers>(w));
  p.AddService("workloads", std::make_unique<FakeJobs>(w));
  p.AddService("workloads", std::make_unique<FakeRuns>(w));
  p.AddService("workloads", std::make_unique<FakeSchedules>(w));
  p.AddService("workloads", std::make_unique<FakeRevisions>(w));
  p.AddService("workloads", std::make_unique<FakeRollouts>(w));
  p.AddService("workloads", std::make_unique<FakeSessions>(w));
  p.AddService("workloads", std::make_unique<FakeInvocations>(w));
});

}  // namespace

// Reaches the store through the registered FakeAgents service, so it works only on a platform
// where this installer has added the workloads services.
FakeWorkloads& Workloads(Platform& platform) { return platform.service<FakeAgents>()->store(); }

}  // namespace kovra::fake
