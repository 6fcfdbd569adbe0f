// The fake SshAccessService.
#include "testing/fake_ssh_access_service.h"

#include <google/protobuf/util/time_util.h>

#include "testing/fake.h"

namespace kovra::fake {

namespace sv1 = kovra::sandbox::v1;
using google::protobuf::util::TimeUtil;

namespace {

// Appended to a sandbox's full name to form the name of its access, and cut off again by
// SandboxOf.
constexpr char kSuffix[] = "/sshAccess";

// The sandbox of an access's name ("" when it names no access).
std::string SandboxOf(const std::string& name) {
  const std::string suffix = kSuffix;
  // A name no longer than the suffix, or not ending in it, names no access. For example,
  // "projects/p/sandboxes/sb/sshAccess" gives "projects/p/sandboxes/sb", while "/sshAccess" alone
  // gives "".
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return "";
  return name.substr(0, name.size() - suffix.size());
}

std::string ProjectOf(const std::string& name) {
  // "projects/p/sandboxes/sb/sshAccess" gives "projects/p". A name without "/sandboxes/" is
  // returned whole.
  auto at = name.find("/sandboxes/");
  return at == std::string::npos ? name : name.substr(0, at);
}

grpc::Status NotFound(const std::string& name) {
  return ResourceError(grpc::StatusCode::NOT_FOUND, "SSH access " + name + " not found", "RESOURCE_NOT_FOUND",
                       "SshAccess", name);
}

}  // namespace

FakeSshAccessService::FakeSshAccessService(Platform& platform)
    : platform_(platform), ops_(platform.operations("sandbox")) {}

// A name without the suffix, or whose sandbox the sandbox fake does not hold, is NOT_FOUND. A
// stored access is returned as it is. Otherwise a default access is built into out without being
// stored. With no sandbox fake on the platform, stored accesses are found unchecked.
grpc::Status FakeSshAccessService::Load(const std::string& name, SshAccess* out) const {
  // The access lives as long as its sandbox.
  const std::string sandbox = SandboxOf(name);
  auto* sandboxes = platform_.service<FakeSandboxService>();
  if (sandbox.empty() || (sandboxes != nullptr && !sandboxes->Find(sandbox))) return NotFound(name);
  if (auto a = store_.Find(name)) {
    *out = *a;
    return grpc::Status::OK;
  }
  // The default is made only when a sandbox fake exists to vouch for the sandbox.
  if (sandboxes == nullptr) return NotFound(name);
  out->set_name(name);
  out->set_state(sv1::SSH_ACCESS_STATE_DISABLED);
  auto* route = out->mutable_route();
  route->set_host("127.0.0.1");
  route->set_port(22);
  route->set_user("route-user");
  // "a1" sits below the update counter, which starts at 2, so the first update's "a2" differs from
  // the default.
  out->set_etag("a1");
  return grpc::Status::OK;
}

// The key plus the suffix names the access, so both the stored access and any provided password
// for it are dropped.
void FakeSshAccessService::DropSandbox(const std::string& key) {
  store_.Erase(key + kSuffix);
  std::lock_guard lock(mu_);
  provided_.erase(key + kSuffix);
}

// Answers through Load, so it also sees the unstored default access, and gives nullopt for any
// error status.
std::optional<FakeSshAccessService::SshAccess> FakeSshAccessService::Find(const std::string& name) const {
  SshAccess a;
  if (!Load(name, &a).ok()) return std::nullopt;
  return a;
}

std::string FakeSshAccessService::ProvidedPassword(const std::string& name) const {
  std::lock_guard lock(mu_);
  // Looks up by the ResourceKey of the name, the same key UpdateSshAccess stores under.
  auto it = provided_.find(ResourceKey(name));
  return it == provided_.end() ? "" : it->second;
}

void FakeSshAccessService::SetPassword(std::string password) {
  std::lock_guard lock(mu_);
  password_ = std::move(password);
}

void FakeSshAccessService::SetUser(std::string user) {
  std::lock_guard lock(mu_);
  user_ = std::move(user);
}

grpc::Status FakeSshAccessService::GetSshAccess(grpc::ServerContext*, const sv1::GetSshAccessRequest* req,
                                                SshAccess* out) {
  return Load(req->name(), out);
}

grpc::Status FakeSshAccessService::UpdateSshAccess(grpc::ServerContext*, const sv1::UpdateSshAccessRequest* req,
                                                   google::longrunning::Operation* op) {
  const SshAccess& in = req->ssh_access();
  // An empty mask is refused before the request id is consulted, even for a retry.
  if (req->update_mask().paths().empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "update_mask names no field");
  // A request id seen before rewrites nothing: the access is read again and its current state goes
  // into a new operation.
  if (ops_.Seen("UpdateSshAccess", req->request_id())) {
    SshAccess current;
    if (grpc::Status st = Load(in.name(), &current); !st.ok()) return st;
    *op =
        ops_.Make("UpdateSshAccess", "update", ProjectOf(in.name()), SandboxOf(in.name()), current, req->request_id());
    return grpc::Status::OK;
  }
  SshAccess current;
  if (grpc::Status st = Load(in.name(), &current); !st.ok()) return st;
  // The etag is compared with the loaded access, which is "a1" for an access not yet stored.
  if (!in.etag().empty() && in.etag() != current.etag())
    return ResourceError(grpc::StatusCode::ABORTED, "the SSH access's etag is " + current.etag() + ", not " + in.etag(),
                         "ETAG_MISMATCH", "SshAccess", current.name());
  std::string provided;
  // Each path copies from the request into the loaded copy. An unknown path returns
  // INVALID_ARGUMENT before anything is stored, so the earlier paths of the same mask are dropped
  // too.
  for (const auto& path : req->update_mask().paths()) {
    if (path == "enabled") {
      current.set_enabled(in.enabled());
    } else if (path == "public_keys") {
      *current.mutable_public_keys() = in.public_keys();
    } else if (path == "password_mode") {
      current.set_password_mode(in.password_mode());
    } else if (path == "password") {
      // The password is not written into the access. It is held here and saved apart, under mu_,
      // further down.
      provided = in.password();
    } else if (path == "expire_time") {
      if (in.has_expire_time())
        *current.mutable_expire_time() = in.expire_time();
      else
        current.clear_expire_time();
    } else {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "update_mask: " + path + " cannot be written");
    }
  }
  // An updated access is stored and answered without a password, even if one was seeded in it.
  current.clear_password();
  // The state follows enabled alone: a mask of "enabled" with enabled=false gives DISABLED.
  current.set_state(current.enabled() ? sv1::SSH_ACCESS_STATE_ENABLED : sv1::SSH_ACCESS_STATE_DISABLED);
  *current.mutable_update_time() = TimeUtil::GetCurrentTime();
  {
    std::lock_guard lock(mu_);
    current.set_etag("a" + std::to_string(next_etag_++));
    // An empty password keeps the one provided earlier.
    if (!provided.empty()) provided_[ResourceKey(current.name())] = provided;
  }
  // The changed access is stored even if it was only a default before, so later reads return it
  // instead of the default. The operation that follows targets the sandbox's name.
  store_.Put(current);
  *op = ops_.Make("UpdateSshAccess", "update", ProjectOf(current.name()), SandboxOf(current.name()), current,
                  req->request_id());
  return grpc::Status::OK;
}

grpc::Status FakeSshAccessService::IssueSshCredential(grpc::ServerContext*, const sv1::IssueSshCredentialRequest* req,
                                                      sv1::SshCredential* out) {
  SshAccess a;
  if (grpc::Status st = Load(req->name(), &a); !st.ok()) return st;
  // Only an ENABLED access gets a credential. The state comes from the last update or from what
  // was seeded.
  if (a.state() != sv1::SSH_ACCESS_STATE_ENABLED)
    return ResourceError(grpc::StatusCode::FAILED_PRECONDITION, "the SSH access " + a.name() + " is not enabled",
                         "SSH_ACCESS_NOT_ENABLED", "SshAccess", a.name());
  // A password is refused when the mode is DISABLED, or when it is GENERATE_IF_NO_KEYS and the
  // access has at least one public key. With no keys, that mode goes on to a password.
  const bool no_password =
      a.password_mode() == sv1::SSH_PASSWORD_MODE_DISABLED ||
      (a.password_mode() == sv1::SSH_PASSWORD_MODE_GENERATE_IF_NO_KEYS && a.public_keys_size() > 0);
  if (no_password)
    return ResourceError(grpc::StatusCode::FAILED_PRECONDITION,
                         "the SSH access " + a.name() + " signs in with keys only", "SSH_PASSWORD_DISABLED",
                         "SshAccess", a.name());
  std::lock_guard lock(mu_);
  out->set_user(user_);
  auto provided = provided_.find(ResourceKey(a.name()));
  // Password order: first a provided one, but only in PROVIDED mode; then one set by SetPassword;
  // then a new "pw-1", "pw-2" and so on, from a counter shared by all accesses.
  if (a.password_mode() == sv1::SSH_PASSWORD_MODE_PROVIDED && provided != provided_.end())
    out->set_password(provided->second);
  else if (password_)
    out->set_password(*password_);
  else
    out->set_password("pw-" + std::to_string(next_password_++));
  out->set_host(a.route().host());
  out->set_port(a.route().port());
  out->set_fallback_port(a.route().fallback_port());
  *out->mutable_expire_time() = TimeUtil::GetCurrentTime();
  // The credential expires one hour after issue: the current time plus 3600 seconds, with the
  // nanos kept.
  out->mutable_expire_time()->set_seconds(out->expire_time().seconds() + 3600);
  return grpc::Status::OK;
}

namespace {

// Hands the Installer a callback that adds this fake to a Platform under the "sandbox" endpoint.
const Installer install("ssh_access_service",
                        [](Platform& p) { p.AddService("sandbox", std::make_unique<FakeSshAccessService>(p)); });

}  // namespace

}  // namespace kovra::fake
