// The fake SandboxService: sandboxes in memory, created, read, listed,
// updated, stopped, started, deleted and forked. The mutations that the real
// service answers with a long-running operation go through the sandbox
// endpoint's OperationStore: done at once with the sandbox by default, or as
// a test plans it (pending, ending later, with another response, an error or
// none). A request id that was seen before answers its first operation again;
// a create or fork that names an existing sandbox under another request id is
// refused with ALREADY_EXISTS. The ports a create names are opened as the port
// service opens them, and a deleted sandbox takes what the other services keep
// inside it (files, processes, ports, its SSH access) with it.
//
// Tests reach it with `platform.service<FakeSandboxService>()`.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/sandbox/v1/sandbox_service.grpc.pb.h"
#include "testing/operations.h"

namespace kovra::fake {

class Platform;

// How the operations of one method end, for the next calls.
struct OperationPlan {
  // Answered not done; it then ends on the after_calls-th read or after_time,
  // or never when neither is set.
  bool pending = false;
  int after_calls = 0;
  std::optional<std::chrono::milliseconds> after_time;
  // Instead of the sandbox: another response, an error, or no result at all.
  std::optional<google::protobuf::Any> response;
  std::optional<google::rpc::Status> error;
  bool no_result = false;
  // Metadata without a target.
  bool no_target = false;
  // How many calls the plan serves; -1 for every call.
  int times = 1;
};

// A fake service that keeps things inside sandboxes: it drops what it keeps
// for a sandbox when the sandbox is deleted.
class SandboxContents {
 public:
  virtual ~SandboxContents() = default;
  // key: the stored key of the sandbox's name (ResourceKey).
  virtual void DropSandbox(const std::string& key) = 0;
};

// Whether a call may use the sandbox named (in any form), as the platform
// answers: NOT_FOUND when it does not exist or was deleted, and with
// `running` FAILED_PRECONDITION when it is not running. A seeded sandbox
// without a state counts as running; a platform without the fake sandbox
// service lets every call through.
grpc::Status SandboxAvailable(const Platform& platform, const std::string& sandbox, bool running);

class FakeSandboxService final : public kovra::sandbox::v1::SandboxService::Service {
 public:
  using Sandbox = kovra::sandbox::v1::Sandbox;

  explicit FakeSandboxService(Platform& platform);

  // The error domain of the fake's own errors.
  static constexpr const char* kDomain = "sandbox.test";

  // Seeds a sandbox (its name must be a full name); a missing etag becomes
  // "e1" and a missing create time now.
  void Put(Sandbox sandbox);
  std::optional<Sandbox> Find(const std::string& name) const;
  std::vector<Sandbox> All() const;

  // Queues a plan for the operations of a method ("CreateSandbox",
  // "StopSandbox", "StartSandbox", "DeleteSandbox", "ForkSandbox").
  void PlanOperations(const std::string& method, OperationPlan plan);

  // Every call of the method waits this long inside the service, counted
  // among the calls in flight.
  void SetLatency(const std::string& method, std::chrono::milliseconds latency);

  // Called inside every call, after the latency, while it counts in flight:
  // a status other than OK is answered instead of the service's.
  using Hook = std::function<grpc::Status(const std::string& method, const google::protobuf::Message& request)>;
  void SetHook(Hook hook);

  // Calls of a method in flight now, and the most there were at once.
  int InFlight(const std::string& method) const;
  int PeakInFlight(const std::string& method) const;

  // The answer a list gives for one exact filter text, instead of its own.
  void ScriptList(const std::string& filter, kovra::sandbox::v1::ListSandboxesResponse response);

  grpc::Status CreateSandbox(grpc::ServerContext*, const kovra::sandbox::v1::CreateSandboxRequest* req,
                             google::longrunning::Operation* op) override;
  grpc::Status GetSandbox(grpc::ServerContext*, const kovra::sandbox::v1::GetSandboxRequest* req,
                          Sandbox* out) override;
  grpc::Status ListSandboxes(grpc::ServerContext*, const kovra::sandbox::v1::ListSandboxesRequest* req,
                             kovra::sandbox::v1::ListSandboxesResponse* out) override;
  grpc::Status UpdateSandbox(grpc::ServerContext*, const kovra::sandbox::v1::UpdateSandboxRequest* req,
                             Sandbox* out) override;
  grpc::Status StopSandbox(grpc::ServerContext*, const kovra::sandbox::v1::StopSandboxRequest* req,
                           google::longrunning::Operation* op) override;
  grpc::Status StartSandbox(grpc::ServerContext*, const kovra::sandbox::v1::StartSandboxRequest* req,
                            google::longrunning::Operation* op) override;
  grpc::Status DeleteSandbox(grpc::ServerContext*, const kovra::sandbox::v1::DeleteSandboxRequest* req,
                             google::longrunning::Operation* op) override;
  grpc::Status ForkSandbox(grpc::ServerContext*, const kovra::sandbox::v1::ForkSandboxRequest* req,
                           google::longrunning::Operation* op) override;

 private:
  class Call;
  // The project path of a sandbox name (before "/sandboxes/").
  static std::string ProjectOf(const std::string& name);
  std::optional<OperationPlan> TakePlanLocked(const std::string& method);
  // Makes (or, for a request id seen before, finds) the operation of a
  // mutation whose result is `response`.
  grpc::Status Operation(const std::string& method, const std::string& verb, const std::string& project,
                         const std::string& target, const std::string& uid, const std::string& request_id,
                         const google::protobuf::Message& response, google::longrunning::Operation* out);
  grpc::Status Begin(const std::string& method, const google::protobuf::Message& request);
  grpc::Status StateChange(const std::string& method, const std::string& verb, const std::string& name,
                           const std::string& etag, const std::string& request_id, google::longrunning::Operation* op);
  std::string NextEtagLocked();
  // Tells every SandboxContents service that the sandbox is gone.
  void Dropped(const std::string& key);

  Platform& platform_;
  OperationStore& ops_;
  mutable std::mutex mu_;
  std::map<std::string, Sandbox> sandboxes_;  // by key
  std::map<std::string, std::deque<OperationPlan>> plans_;
  std::map<std::string, std::chrono::milliseconds> latency_;
  std::map<std::string, int> in_flight_;
  std::map<std::string, int> peak_;
  std::map<std::string, std::string> by_request_id_;  // method and request id to operation name
  std::map<std::string, kovra::sandbox::v1::ListSandboxesResponse> lists_;
  Hook hook_;
  int next_id_ = 1;
  int next_etag_ = 2;
};

}  // namespace kovra::fake
