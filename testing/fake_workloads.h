// The fake workloads API: services, agents, sessions, invocations, jobs, runs,
// schedules, workers, revisions and rollouts in memory, behind the
// workloads endpoint. One shared store (`FakeWorkloads`) holds every resource
// by its key (the name from its "projects/" segment), and each service of the
// schema is a thin class over its generic create, get, list, update, delete,
// start and stop, driven by the field names of the requests.
//
// What it does, as the platform would:
// - Mutations that the API answers with a long-running operation go through
//   the workloads endpoint's OperationStore with a kovra.workloads.v1
//   OperationMetadata (verb "create", "delete", "start", "stop", target the
//   resource): done at once by default, or as a test plans it with
//   PlanOperations (pending, ending later, another response, an error,
//   no result or no target).
// - A request id seen before with the same request answers its first
//   operation again; with another request it is refused (REQUEST_ID_REUSED).
// - Errors carry an ErrorInfo with a reason of the API's ErrorReason and the
//   domain kDomain, and a ResourceInfo naming the resource: RESOURCE_NOT_FOUND,
//   RESOURCE_EXISTS, ETAG_MISMATCH, FIELD_INVALID (an unknown mask path),
//   PAGE_TOKEN_INVALID, RUN_NOT_ENDED and JOB_IN_USE.
// - A workload created with an initial revision gets it as its first
//   revision with all the traffic; CreateRevision with a mask derives the new
//   revision from its base (base_revision, else the workload's latest) and
//   records the mask as changed_fields; a rollout moves the traffic at once.
//   Registry passwords (input only) are never stored.
// - CreateRun makes a run that succeeded at once in one attempt, or ends as
//   a test plans it (PlanRun: its state, reason and attempts).
// - ReadRunOutput answers what a test scripts, else the output a test writes
//   over time (RunOutputs, fake_run_output.h), else an ended attempt;
//   StreamInvocationOutput what a test scripts, else an empty stream.
// Failures of any method are scripted with Platform::Script as for every fake.
//
// Tests reach it with `kovra::fake::Workloads(platform)`.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "kovra/workloads/v1/invocation_service.pb.h"
#include "kovra/workloads/v1/run_service.pb.h"
#include "testing/fake_resource_support.h"
#include "testing/fake_run_output.h"

namespace kovra::fake {

class Platform;

class FakeWorkloads {
 public:
  // The error domain of the fake's own errors.
  static constexpr const char* kDomain = "workloads.test";

  explicit FakeWorkloads(Platform& platform);

  // Seeds a resource of any workloads kind under its full name; a missing
  // etag becomes "e1" and a missing create time now (for kinds with them).
  void Put(const google::protobuf::Message& resource);

  // The stored resource of a name (in any of its forms), when it is a T.
  template <class T>
  std::optional<T> Find(const std::string& name) const {
    T out;
    if (!FindInto(name, &out)) return std::nullopt;
    return out;
  }
  bool FindInto(const std::string& name, google::protobuf::Message* out) const;

  // Agents made by CreateAgent from now on get an address under this base
  // ("http://127.0.0.1:PORT" of an agent endpoint), as the platform gives
  // each agent its own; without one they have none.
  void GiveAgentsAddresses(const std::string& base);

  // Makes every list answer carry this next-page token (empty: the real
  // one), as a service that repeats itself would.
  void StickPageToken(const std::string& token);
  // Queues a plan for the operations of a method ("CreateService",
  // "StopWorker", "CreateRun", ...).
  void PlanOperations(const std::string& method, OperationPlan plan);

  // The answers of ReadRunOutput for a run (any form of its name), one per
  // call, in order; once they are used up, the last one is repeated.
  void ScriptRunOutput(const std::string& run, std::vector<kovra::workloads::v1::ReadRunOutputResponse> answers);

  // How the next run created ends: its state, state reason and attempts (an
  // attempt without a sandbox gets one). Plans queue in order.
  void PlanRun(const kovra::workloads::v1::Run& outcome);
  // The output runs write over time, read by ReadRunOutput.
  RunOutput& RunOutputs() { return run_feed_; }

  // What StreamInvocationOutput sends for an invocation: the messages, each
  // after `delay`, then the status `end` (OK: a normal end).
  struct StreamScript {
    std::vector<kovra::workloads::v1::StreamInvocationOutputResponse> messages;
    std::chrono::milliseconds delay{0};
    grpc::Status end = grpc::Status::OK;
  };
  void ScriptInvocationOutput(const std::string& invocation, StreamScript script);

  // --- Used by the service classes: generic calls over request fields. ---

  // Create<Kind>Request {parent, <resource>, <resource>_id, request_id}.
  grpc::Status Create(const std::string& method, const std::string& collection, const google::protobuf::Message& req,
                      google::longrunning::Operation* op);
  // Get<Kind>Request {name}.
  grpc::Status Get(const google::protobuf::Message& req, google::protobuf::Message* out);
  // List<Kind>sRequest {parent, page_size, page_token}; the response's first
  // field holds the page, its second the next token.
  grpc::Status List(const std::string& collection, const google::protobuf::Message& req,
                    google::protobuf::Message* out);
  // Update<Kind>Request {<resource>, update_mask}.
  grpc::Status Update(const google::protobuf::Message& req, google::protobuf::Message* out);
  // Delete<Kind>Request {name, request_id, etag}.
  grpc::Status Delete(const std::string& method, const google::protobuf::Message& req,
                      google::longrunning::Operation* op);
  // Start/Stop<Kind>Request {name, request_id, etag}: sets the state number.
  grpc::Status SetState(const std::string& method, const std::string& verb, int state,
                        const google::protobuf::Message& req, google::longrunning::Operation* op);

  grpc::Status CreateRevision(const google::protobuf::Message& req, google::longrunning::Operation* op);
  grpc::Status CreateRollout(const google::protobuf::Message& req, google::longrunning::Operation* op);
  grpc::Status CancelRollout(const google::protobuf::Message& req, google::protobuf::Message* out);
  grpc::Status CancelInvocation(const google::protobuf::Message& req, google::protobuf::Message* out);
  grpc::Status CreateRun(const google::protobuf::Message& req, google::longrunning::Operation* op);
  grpc::Status CancelRun(const google::protobuf::Message& req, google::protobuf::Message* out);
  grpc::Status DeleteRun(const google::protobuf::Message& req);
  grpc::Status ReadRunOutput(const kovra::workloads::v1::ReadRunOutputRequest& req,
                             kovra::workloads::v1::ReadRunOutputResponse* out);
  std::optional<StreamScript> InvocationOutput(const std::string& name);

 private:
  using MessagePtr = std::unique_ptr<google::protobuf::Message>;

  grpc::Status NotFound(const std::string& type, const std::string& name) const;
  // Refuses a request id reused with another request; true when it was seen
  // with this very request (a replay).
  bool Replay(const std::string& method, const std::string& request_id, const google::protobuf::Message& req,
              grpc::Status* refusal);
  // Stores a new child revision of a workload from an initial revision.
  std::string AddRevisionLocked(const std::string& workload, const google::protobuf::Message& revision);
  void StampLocked(google::protobuf::Message& m, bool created);
  google::protobuf::Message* FindLocked(const std::string& name) const;

  PlannedOperations ops_;
  mutable std::mutex mu_;
  std::map<std::string, MessagePtr> items_;
  std::map<std::string, std::string> requests_;
  std::map<std::string, std::deque<kovra::workloads::v1::ReadRunOutputResponse>> run_output_;
  std::map<std::string, StreamScript> invocation_output_;
  std::deque<kovra::workloads::v1::Run> run_plans_;
  RunOutput run_feed_;
  std::string stuck_token_;
  std::string agent_base_;
  int next_id_ = 1;
  int next_etag_ = 2;
};

// The shared store of a platform's fake workloads services.
FakeWorkloads& Workloads(Platform& platform);

}  // namespace kovra::fake
