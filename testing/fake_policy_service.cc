// The fake SandboxPolicyService: one policy per name, empty (only its name)
// until an update writes it. An update applies the paths of its mask, checks
// a given etag, and stamps a fixed update time and a new etag, so views of
// its answers can be compared byte for byte.
#include <google/protobuf/util/field_mask_util.h>

#include <map>
#include <mutex>

#include "kovra/sandbox/v1/sandbox_policy_service.grpc.pb.h"
#include "testing/fake.h"

namespace kovra::fake {
namespace {

namespace sv1 = kovra::sandbox::v1;
using google::protobuf::util::FieldMaskUtil;

// 2026-01-01T10:00:00Z.
constexpr int64_t updateSeconds = 1767261600;

class FakePolicyService final : public sv1::SandboxPolicyService::Service {
 public:
  grpc::Status GetSandboxPolicy(grpc::ServerContext*, const sv1::GetSandboxPolicyRequest* req,
                                sv1::SandboxPolicy* out) override {
    std::lock_guard lock(mu_);
    *out = Find(req->name());
    return grpc::Status::OK;
  }

  grpc::Status UpdateSandboxPolicy(grpc::ServerContext*, const sv1::UpdateSandboxPolicyRequest* req,
                                   sv1::SandboxPolicy* out) override {
    const auto& given = req->sandbox_policy();
    if (req->update_mask().paths_size() == 0)
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "update_mask is empty");
    if (!FieldMaskUtil::IsValidFieldMask<sv1::SandboxPolicy>(req->update_mask()))
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid update_mask");
    std::lock_guard lock(mu_);
    sv1::SandboxPolicy policy = Find(given.name());
    if (!given.etag().empty() && given.etag() != policy.etag())
      return grpc::Status(grpc::StatusCode::ABORTED, "the policy's etag is " + policy.etag());
    FieldMaskUtil::MergeOptions options;
    options.set_replace_message_fields(true);
    options.set_replace_repeated_fields(true);
    FieldMaskUtil::MergeMessageTo(given, req->update_mask(), options, &policy);
    policy.mutable_update_time()->set_seconds(updateSeconds);
    policy.set_etag("p" + std::to_string(++writes_));
    policies_[policy.name()] = policy;
    *out = policy;
    return grpc::Status::OK;
  }

 private:
  sv1::SandboxPolicy Find(const std::string& name) {
    auto it = policies_.find(name);
    if (it != policies_.end()) return it->second;
    sv1::SandboxPolicy empty;
    empty.set_name(name);
    return empty;
  }

  std::mutex mu_;
  std::map<std::string, sv1::SandboxPolicy> policies_;
  int writes_ = 0;
};

const Installer install("policy_service",
                        [](Platform& p) { p.AddService("sandbox", std::make_unique<FakePolicyService>()); });

}  // namespace
}  // namespace kovra::fake
