// The fake SnapshotService: snapshots in memory, taken, read, listed,
// relabelled and deleted. Creates and deletes answer long-running operations
// of the sandbox endpoint, done at once by default or as a test plans them.
//
// Tests reach it with `platform.service<FakeSnapshotService>()`.
#pragma once

#include "kovra/sandbox/v1/snapshot_service.grpc.pb.h"
#include "testing/fake_resource_support.h"

namespace kovra::fake {

class Platform;

class FakeSnapshotService final : public kovra::sandbox::v1::SnapshotService::Service {
 public:
  using Snapshot = kovra::sandbox::v1::Snapshot;

  explicit FakeSnapshotService(Platform& platform);

  // Seeds a snapshot as it is (its name must be a full name).
  void Put(Snapshot s) { store_.Put(std::move(s)); }
  std::optional<Snapshot> Find(const std::string& name) const { return store_.Find(name); }
  // Plans the operations of "CreateSnapshot" or "DeleteSnapshot".
  void PlanOperations(const std::string& method, OperationPlan plan) { ops_.Plan(method, std::move(plan)); }

  grpc::Status CreateSnapshot(grpc::ServerContext*, const kovra::sandbox::v1::CreateSnapshotRequest* req,
                              google::longrunning::Operation* op) override;
  grpc::Status GetSnapshot(grpc::ServerContext*, const kovra::sandbox::v1::GetSnapshotRequest* req,
                           Snapshot* out) override;
  grpc::Status ListSnapshots(grpc::ServerContext*, const kovra::sandbox::v1::ListSnapshotsRequest* req,
                             kovra::sandbox::v1::ListSnapshotsResponse* out) override;
  grpc::Status UpdateSnapshot(grpc::ServerContext*, const kovra::sandbox::v1::UpdateSnapshotRequest* req,
                              Snapshot* out) override;
  grpc::Status DeleteSnapshot(grpc::ServerContext*, const kovra::sandbox::v1::DeleteSnapshotRequest* req,
                              google::longrunning::Operation* op) override;

 private:
  ResourceStore<Snapshot> store_;
  const Platform& platform_;
  PlannedOperations ops_;
  std::mutex mu_;
  int next_id_ = 1;
  int next_etag_ = 2;
};

}  // namespace kovra::fake
