// The fake SshAccessService: one SSH access per sandbox, read, changed
// through long-running operations of the sandbox endpoint (done at once with
// the changed access by default, or as a test plans them), and password
// credentials issued for it.
//
// An access lives as long as its sandbox: without the sandbox it is not
// found, and a deleted sandbox's access goes with it. A sandbox that the fake
// sandbox service holds has, until a test puts
// another, a disabled access with the route {127.0.0.1, port 22, user
// "route-user"} and etag "a1". An update writes the fields its mask names
// (an etag that differs is ABORTED), keeps a provided password apart (never
// answered), and sets the state from `enabled`. A credential needs an enabled
// access whose password mode is not DISABLED (else FAILED_PRECONDITION); it
// carries the user "sb-user" (or the one set), the set or provided password or a new
// "pw-<n>", and the route's host and ports.
//
// Tests reach it with `platform.service<FakeSshAccessService>()`.
#pragma once

#include <optional>
#include <string>

#include "kovra/sandbox/v1/ssh_access_service.grpc.pb.h"
#include "testing/fake_resource_support.h"

namespace kovra::fake {

class Platform;

class FakeSshAccessService final : public kovra::sandbox::v1::SshAccessService::Service, public SandboxContents {
 public:
  using SshAccess = kovra::sandbox::v1::SshAccess;

  explicit FakeSshAccessService(Platform& platform);

  // Seeds an access as it is (its name: a sandbox's full name and
  // "/sshAccess").
  void Put(SshAccess a) { store_.Put(std::move(a)); }
  std::optional<SshAccess> Find(const std::string& name) const;
  // The password an update provided last for the access ("" when none).
  std::string ProvidedPassword(const std::string& name) const;
  // The password of the next credentials.
  void SetPassword(std::string password);
  // The user of the next credentials (default "sb-user").
  void SetUser(std::string user);
  void DropSandbox(const std::string& key) override;
  // Plans the operations of "UpdateSshAccess".
  void PlanOperations(OperationPlan plan) { ops_.Plan("UpdateSshAccess", std::move(plan)); }

  grpc::Status GetSshAccess(grpc::ServerContext*, const kovra::sandbox::v1::GetSshAccessRequest* req,
                            SshAccess* out) override;
  grpc::Status UpdateSshAccess(grpc::ServerContext*, const kovra::sandbox::v1::UpdateSshAccessRequest* req,
                               google::longrunning::Operation* op) override;
  grpc::Status IssueSshCredential(grpc::ServerContext*, const kovra::sandbox::v1::IssueSshCredentialRequest* req,
                                  kovra::sandbox::v1::SshCredential* out) override;

 private:
  grpc::Status Load(const std::string& name, SshAccess* out) const;

  Platform& platform_;
  ResourceStore<SshAccess> store_;
  PlannedOperations ops_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> provided_;  // by key
  std::optional<std::string> password_;
  std::string user_ = "sb-user";
  int next_password_ = 1;
  int next_etag_ = 2;
};

}  // namespace kovra::fake
