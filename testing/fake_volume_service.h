// The fake VolumeService: volumes in memory, created, read, listed,
// relabelled and deleted. Creates and deletes answer long-running operations
// of the sandbox endpoint, done at once by default or as a test plans them.
//
// Tests reach it with `platform.service<FakeVolumeService>()`.
#pragma once

#include "kovra/sandbox/v1/volume_service.grpc.pb.h"
#include "testing/fake_resource_support.h"

namespace kovra::fake {

class Platform;

class FakeVolumeService final : public kovra::sandbox::v1::VolumeService::Service {
 public:
  using Volume = kovra::sandbox::v1::Volume;

  explicit FakeVolumeService(Platform& platform);

  // Seeds a volume as it is (its name must be a full name).
  void Put(Volume v) { store_.Put(std::move(v)); }
  std::optional<Volume> Find(const std::string& name) const { return store_.Find(name); }
  // Plans the operations of "CreateVolume" or "DeleteVolume".
  void PlanOperations(const std::string& method, OperationPlan plan) { ops_.Plan(method, std::move(plan)); }

  grpc::Status CreateVolume(grpc::ServerContext*, const kovra::sandbox::v1::CreateVolumeRequest* req,
                            google::longrunning::Operation* op) override;
  grpc::Status GetVolume(grpc::ServerContext*, const kovra::sandbox::v1::GetVolumeRequest* req, Volume* out) override;
  grpc::Status ListVolumes(grpc::ServerContext*, const kovra::sandbox::v1::ListVolumesRequest* req,
                           kovra::sandbox::v1::ListVolumesResponse* out) override;
  grpc::Status UpdateVolume(grpc::ServerContext*, const kovra::sandbox::v1::UpdateVolumeRequest* req,
                            Volume* out) override;
  grpc::Status DeleteVolume(grpc::ServerContext*, const kovra::sandbox::v1::DeleteVolumeRequest* req,
                            google::longrunning::Operation* op) override;

 private:
  ResourceStore<Volume> store_;
  PlannedOperations ops_;
  std::mutex mu_;
  int next_id_ = 1;
  int next_etag_ = 2;
};

}  // namespace kovra::fake
