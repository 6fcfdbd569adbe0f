// The service stubs of a client. Heavy: it pulls in the generated gRPC code
// of every family, so only the sources that make calls include it (with
// client/call.h), never a header.
#pragma once

#include <memory>

#include "google/longrunning/operations.grpc.pb.h"
#include "kovra/sandbox/v1/file_service.grpc.pb.h"
#include "kovra/sandbox/v1/port_service.grpc.pb.h"
#include "kovra/sandbox/v1/process_service.grpc.pb.h"
#include "kovra/sandbox/v1/recording_service.grpc.pb.h"
#include "kovra/sandbox/v1/sandbox_policy_service.grpc.pb.h"
#include "kovra/sandbox/v1/sandbox_service.grpc.pb.h"
#include "kovra/sandbox/v1/secret_service.grpc.pb.h"
#include "kovra/sandbox/v1/secret_version_service.grpc.pb.h"
#include "kovra/sandbox/v1/snapshot_service.grpc.pb.h"
#include "kovra/sandbox/v1/ssh_access_service.grpc.pb.h"
#include "kovra/sandbox/v1/template_service.grpc.pb.h"
#include "kovra/sandbox/v1/volume_service.grpc.pb.h"
#include "kovra/workloads/v1/agent_service.grpc.pb.h"
#include "kovra/workloads/v1/invocation_service.grpc.pb.h"
#include "kovra/workloads/v1/job_service.grpc.pb.h"
#include "kovra/workloads/v1/revision_service.grpc.pb.h"
#include "kovra/workloads/v1/rollout_service.grpc.pb.h"
#include "kovra/workloads/v1/run_service.grpc.pb.h"
#include "kovra/workloads/v1/schedule_service.grpc.pb.h"
#include "kovra/workloads/v1/service_service.grpc.pb.h"
#include "kovra/workloads/v1/session_service.grpc.pb.h"
#include "kovra/workloads/v1/worker_service.grpc.pb.h"

namespace kovra::client {

// Only the family the client was opened for is set; the others stay null.
struct Stubs {
  // Each member is a std::unique_ptr, so Stubs owns the stubs it holds, frees them with itself,
  // and can be moved but not copied.
  std::unique_ptr<google::longrunning::Operations::Stub> Operations;

  // kovra.sandbox.v1
  std::unique_ptr<kovra::sandbox::v1::SandboxService::Stub> Sandbox;
  // Members of one family are set together or not at all, so a caller reaching into the other
  // family finds null and must check before making a call.
  std::unique_ptr<kovra::sandbox::v1::SandboxPolicyService::Stub> SandboxPolicy;
  std::unique_ptr<kovra::sandbox::v1::ProcessService::Stub> Process;
  std::unique_ptr<kovra::sandbox::v1::FileService::Stub> File;
  std::unique_ptr<kovra::sandbox::v1::PortService::Stub> Port;
  // The field name SSH stands for SshAccessService; the short field names here do not always
  // repeat the service name.
  std::unique_ptr<kovra::sandbox::v1::SshAccessService::Stub> SSH;
  std::unique_ptr<kovra::sandbox::v1::SnapshotService::Stub> Snapshot;
  std::unique_ptr<kovra::sandbox::v1::VolumeService::Stub> Volume;
  std::unique_ptr<kovra::sandbox::v1::TemplateService::Stub> Template;
  std::unique_ptr<kovra::sandbox::v1::RecordingService::Stub> Recording;
  std::unique_ptr<kovra::sandbox::v1::SecretService::Stub> Secret;
  // The sandbox family's fields are singular (Secret, SecretVersion), the workloads family's below
  // plural; a caller must use them as they stand.
  std::unique_ptr<kovra::sandbox::v1::SecretVersionService::Stub> SecretVersion;

  // kovra.workloads.v1
  std::unique_ptr<kovra::workloads::v1::ServiceService::Stub> Services;
  // Services holds the ServiceService stub, Agents the AgentService stub; the same plural naming
  // runs through the rest of this family.
  std::unique_ptr<kovra::workloads::v1::AgentService::Stub> Agents;
  std::unique_ptr<kovra::workloads::v1::RevisionService::Stub> Revisions;
  std::unique_ptr<kovra::workloads::v1::RolloutService::Stub> Rollouts;
  std::unique_ptr<kovra::workloads::v1::SessionService::Stub> Sessions;
  std::unique_ptr<kovra::workloads::v1::InvocationService::Stub> Invocations;
  std::unique_ptr<kovra::workloads::v1::JobService::Stub> Jobs;
  std::unique_ptr<kovra::workloads::v1::RunService::Stub> Runs;
  std::unique_ptr<kovra::workloads::v1::WorkerService::Stub> Workers;
  // Schedules ends the workloads family; a stub added to either family needs both its generated
  // header in the includes above and a member here.
  std::unique_ptr<kovra::workloads::v1::ScheduleService::Stub> Schedules;
};

}  // namespace kovra::client
