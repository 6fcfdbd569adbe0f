// The fake SandboxService.
#include "testing/fake_sandbox_service.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/field_mask_util.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <set>
#include <thread>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "kovra/sandbox/v1/operation.pb.h"
#include "testing/fake.h"
#include "testing/fake_port_service.h"
#include "testing/fake_resource_support.h"

namespace kovra::fake {

namespace sv1 = kovra::sandbox::v1;
using google::protobuf::util::FieldMaskUtil;
using google::protobuf::util::TimeUtil;

namespace {

grpc::Status Rich(grpc::StatusCode code, const std::string& message, const std::string& reason,
                  const std::string& resource = "") {
  return ResourceError(code, message, reason, "Sandbox", resource);
}

grpc::Status NotFound(const std::string& name) {
  return Rich(grpc::StatusCode::NOT_FOUND, "sandbox " + name + " not found", "RESOURCE_NOT_FOUND", name);
}

grpc::Status Exists(const std::string& name) {
  return Rich(grpc::StatusCode::ALREADY_EXISTS, "sandbox " + name + " already exists", "RESOURCE_EXISTS", name);
}

google::protobuf::Timestamp Now() { return TimeUtil::GetCurrentTime(); }

// Fields the service takes but never gives back.
void ClearInputOnly(sv1::Sandbox& s) {
  // Ports reach the port service only when a sandbox is created, so a stored or returned sandbox
  // never lists them. The image credential is dropped the same way before anything is stored.
  s.clear_ports();
  s.mutable_source()->clear_image_credential();
}

// Secret references as the service keeps them: with the version they
// resolved to, as a full secret-version name (version 1 for the newest).
void ResolveSecrets(sv1::Sandbox& s, const std::string& project) {
  // Each reference is rewritten in place. With project "projects/p", secret "db" becomes
  // "projects/p/secrets/db/versions/1", and so does "projects/p/secrets/db/versions/latest".
  // "projects/p/secrets/db/versions/3" is kept as it is. Only the version field is set; the secret
  // field keeps what the caller sent.
  for (auto& r : *s.mutable_secrets()) {
    std::string secret = r.secret();
    if (secret.find("projects/") == std::string::npos) secret = project + "/secrets/" + secret;
    auto at = secret.find("/versions/");
    // Without a version part, at is npos and substr(0, npos) keeps the whole name, so this one
    // expression covers both the bare case and the latest case.
    if (at == std::string::npos || secret.substr(at) == "/versions/latest")
      secret = secret.substr(0, at) + "/versions/1";
    r.set_version(secret);
  }
}

}  // namespace

// Counts a call in flight for as long as it lives.
class FakeSandboxService::Call {
 public:
  // Raises the method's counter under mu_ and records the peak. Three overlapping CreateSandbox
  // calls take it to 3, and the peak stays 3 after they finish. Each RPC builds its Call before
  // Begin, so the latency sleep and the time spent in the hook count as in flight.
  Call(FakeSandboxService& s, std::string method) : s_(s), method_(std::move(method)) {
    std::lock_guard lock(s_.mu_);
    int n = ++s_.in_flight_[method_];
    s_.peak_[method_] = std::max(s_.peak_[method_], n);
  }
  // Runs on every return path of the RPC, early error returns included, so the counter comes back
  // down.
  ~Call() {
    std::lock_guard lock(s_.mu_);
    --s_.in_flight_[method_];
  }

 private:
  FakeSandboxService& s_;
  std::string method_;
};

// A null service from the platform means this fake is not present, and the check passes.
grpc::Status SandboxAvailable(const Platform& platform, const std::string& sandbox, bool running) {
  const auto* sandboxes = platform.service<FakeSandboxService>();
  if (sandboxes == nullptr) return grpc::Status::OK;
  auto s = sandboxes->Find(sandbox);
  // Uses FullName of the given name, while the not-running error below uses the stored name.
  if (!s) return NotFound(FullName(sandbox));
  if (running && s->state() != sv1::SANDBOX_STATE_RUNNING && s->state() != sv1::SANDBOX_STATE_UNSPECIFIED) {
    // Strips the enum prefix, so SANDBOX_STATE_STOPPED shows as "STOPPED" in the message.
    const std::string state = sv1::SandboxState_Name(s->state()).substr(std::string("SANDBOX_STATE_").size());
    return Rich(grpc::StatusCode::FAILED_PRECONDITION, "sandbox " + s->name() + " is not running (" + state + ")",
                "SANDBOX_NOT_RUNNING", s->name());
  }
  return grpc::Status::OK;
}

// Binds once to the platform's operation store for the "sandbox" endpoint; every operation made
// here lives there.
FakeSandboxService::FakeSandboxService(Platform& platform)
    : platform_(platform), ops_(platform.operations("sandbox")) {}

// Asks every registered service and tells only those that implement SandboxContents. StateChange
// calls it after releasing mu_.
void FakeSandboxService::Dropped(const std::string& key) {
  for (grpc::Service* s : platform_.services())
    if (auto* contents = dynamic_cast<SandboxContents*>(s)) contents->DropSandbox(key);
}

// "projects/p/sandboxes/s1" gives "projects/p"; a name without "/sandboxes/" comes back whole.
std::string FakeSandboxService::ProjectOf(const std::string& name) {
  auto at = name.find("/sandboxes/");
  return at == std::string::npos ? name : name.substr(0, at);
}

// Stored by ResourceKey, so the RPCs reach a seeded sandbox by any name form that maps to the same
// key. An etag or create time that is set is kept, so tests can seed exact values.
void FakeSandboxService::Put(Sandbox s) {
  std::lock_guard lock(mu_);
  if (s.etag().empty()) s.set_etag("e1");
  if (!s.has_create_time()) *s.mutable_create_time() = Now();
  sandboxes_[ResourceKey(s.name())] = std::move(s);
}

// Returns a copy, a snapshot that later calls do not change.
std::optional<sv1::Sandbox> FakeSandboxService::Find(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = sandboxes_.find(ResourceKey(name));
  if (it == sandboxes_.end()) return std::nullopt;
  return it->second;
}

// Returns copies in the map's key order, not in creation order.
std::vector<sv1::Sandbox> FakeSandboxService::All() const {
  std::lock_guard lock(mu_);
  std::vector<Sandbox> all;
  for (const auto& [key, s] : sandboxes_) all.push_back(s);
  return all;
}

// Plans queue per method and are served front first by TakePlanLocked.
void FakeSandboxService::PlanOperations(const std::string& method, OperationPlan plan) {
  std::lock_guard lock(mu_);
  plans_[method].push_back(std::move(plan));
}

void FakeSandboxService::SetLatency(const std::string& method, std::chrono::milliseconds latency) {
  std::lock_guard lock(mu_);
  latency_[method] = latency;
}

void FakeSandboxService::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

int FakeSandboxService::InFlight(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = in_flight_.find(method);
  return it == in_flight_.end() ? 0 : it->second;
}

int FakeSandboxService::PeakInFlight(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = peak_.find(method);
  return it == peak_.end() ? 0 : it->second;
}

void FakeSandboxService::ScriptList(const std::string& filter, sv1::ListSandboxesResponse response) {
  std::lock_guard lock(mu_);
  lists_[filter] = std::move(response);
}

// Needs mu_ held. Returns a copy of the front plan. A positive times counts down and the plan
// leaves the queue at zero, so times 2 serves two calls. Times of 0 or -1 never count down, so
// that plan serves every later call and the plans queued behind it are never reached.
std::optional<OperationPlan> FakeSandboxService::TakePlanLocked(const std::string& method) {
  auto it = plans_.find(method);
  if (it == plans_.end() || it->second.empty()) return std::nullopt;
  OperationPlan plan = it->second.front();
  if (plan.times > 0 && --it->second.front().times == 0) it->second.pop_front();
  return plan;
}

// The counter starts at 2 because Put defaults seeded sandboxes to "e1". One counter serves every
// sandbox, so etags are unique across the service.
std::string FakeSandboxService::NextEtagLocked() { return "e" + std::to_string(next_etag_++); }

// Copies the latency and the hook under the lock, then sleeps and runs the hook without it. A slow
// hook therefore does not block other calls, and a hook may call this service's accessors without
// deadlocking on mu_.
grpc::Status FakeSandboxService::Begin(const std::string& method, const google::protobuf::Message& request) {
  std::chrono::milliseconds latency{0};
  Hook hook;
  {
    std::lock_guard lock(mu_);
    auto it = latency_.find(method);
    if (it != latency_.end()) latency = it->second;
    hook = hook_;
  }
  if (latency.count() > 0) std::this_thread::sleep_for(latency);
  if (hook) return hook(method, request);
  return grpc::Status::OK;
}

// For a method and request id seen before, returns the stored operation as it is now. Otherwise it
// takes a plan, names a new operation and records the request id, all under one lock, then builds
// the operation outside it.
grpc::Status FakeSandboxService::Operation(const std::string& method, const std::string& verb,
                                           const std::string& project, const std::string& target,
                                           const std::string& uid, const std::string& request_id,
                                           const google::protobuf::Message& response,
                                           google::longrunning::Operation* out) {
  std::optional<OperationPlan> plan;
  std::string name;
  {
    std::lock_guard lock(mu_);
    if (!request_id.empty()) {
      // The key is "<method> <request id>", so one id used with two methods makes two separate
      // operations.
      auto seen = by_request_id_.find(method + " " + request_id);
      if (seen != by_request_id_.end()) {
        // When the store no longer holds that operation, the call falls through and builds a new
        // one, and the request id is remapped to the new name.
        auto op = ops_.Get(seen->second);
        if (op) {
          *out = *op;
          return grpc::Status::OK;
        }
      }
    }
    plan = TakePlanLocked(method);
    name = ops_.NewName(project);
    if (!request_id.empty()) by_request_id_[method + " " + request_id] = name;
  }
  // Without a queued plan, a default-constructed OperationPlan is used.
  OperationPlan p = plan.value_or(OperationPlan{});

  sv1::OperationMetadata meta;
  *meta.mutable_create_time() = Now();
  // no_target drops only the target name; the uid and the verb are still set.
  if (!p.no_target) meta.set_target(target);
  meta.set_target_uid(uid);
  meta.set_verb(verb);

  *out = AddPlannedOperation(
      ops_, p, name, meta, [&] { *meta.mutable_end_time() = Now(); }, response);
  return grpc::Status::OK;
}

grpc::Status FakeSandboxService::CreateSandbox(grpc::ServerContext*, const sv1::CreateSandboxRequest* req,
                                               google::longrunning::Operation* op) {
  // Every RPC follows this order: Call first, so the call counts in flight, then Begin, whose
  // non-OK status is returned before any validation.
  Call call(*this, "CreateSandbox");
  if (auto st = Begin("CreateSandbox", *req); !st.ok()) return st;
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  // Ports must lie in 1..65535 and be distinct. With ports 22 and 22, the second one fails with
  // INVALID_ARGUMENT. Nothing is allocated or stored before this check passes.
  std::set<int> numbers;
  for (const auto& port : req->sandbox().ports()) {
    if (port.port() < 1 || port.port() > 65535)
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "sandbox.ports: a port is from 1 to 65535, not " + std::to_string(port.port()));
    if (!numbers.insert(port.port()).second)
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "sandbox.ports: port " + std::to_string(port.port()) + " is named twice");
  }
  // A copy of the request's sandbox. Ports are opened below from the request itself, because
  // ClearInputOnly strips them from this copy.
  Sandbox s = req->sandbox();
  std::string id;
  std::string etag;
  {
    std::lock_guard lock(mu_);
    // A generated id such as "sbx-1" uses up the counter even when the call then turns out to be a
    // retry or a duplicate.
    id = req->sandbox_id().empty() ? "sbx-" + std::to_string(next_id_++) : req->sandbox_id();
    etag = NextEtagLocked();
  }
  std::string name = parent + "/sandboxes/" + id;
  ClearInputOnly(s);
  s.set_name(name);
  s.set_uid("uid-" + id);
  // The hostname defaults to the id, for example "sbx-3".
  if (s.hostname().empty()) s.set_hostname(id);
  s.set_state(sv1::SANDBOX_STATE_RUNNING);
  *s.mutable_create_time() = Now();
  *s.mutable_start_time() = s.create_time();
  s.set_etag(etag);
  // Secrets resolve against the parent, so a bare secret name lands in the sandbox's own project.
  ResolveSecrets(s, parent);
  bool again;
  {
    std::lock_guard lock(mu_);
    // A retry with a known request id skips the existence check, does not store the sandbox and
    // does not open ports; Operation then answers with the first call's operation.
    again = !req->request_id().empty() && by_request_id_.count("CreateSandbox " + req->request_id()) > 0;
    if (!again) {
      // Checked under the same lock as the insert, so two creates of one name cannot both store a
      // sandbox.
      if (sandboxes_.count(ResourceKey(name))) return Exists(name);
      sandboxes_[ResourceKey(name)] = s;
    }
  }
  // The ports it names are opened as CreatePort opens them.
  if (auto* ports = platform_.service<FakePortService>(); ports && !again) {
    for (const auto& port : req->sandbox().ports()) {
      FakePortService::Port opened;
      if (auto st = ports->Open(name, port, &opened); !st.ok()) return st;
    }
  }
  // The operation's response is s, the same sandbox that was stored.
  return Operation("CreateSandbox", "create", parent, name, s.uid(), req->request_id(), s, op);
}

// Reads a copy through Find, so any name form works. The state is not checked, so a stopped
// sandbox is returned too.
grpc::Status FakeSandboxService::GetSandbox(grpc::ServerContext*, const sv1::GetSandboxRequest* req, Sandbox* out) {
  Call call(*this, "GetSandbox");
  if (auto st = Begin("GetSandbox", *req); !st.ok()) return st;
  auto s = Find(req->name());
  if (!s) return NotFound(req->name());
  *out = *s;
  return grpc::Status::OK;
}

grpc::Status FakeSandboxService::ListSandboxes(grpc::ServerContext*, const sv1::ListSandboxesRequest* req,
                                               sv1::ListSandboxesResponse* out) {
  Call call(*this, "ListSandboxes");
  if (auto st = Begin("ListSandboxes", *req); !st.ok()) return st;
  // A page size of 0 means the default of 50 set below.
  if (req->page_size() < 0) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "page_size is negative");
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  // The parent is normalised so the prefix test below compares it with stored keys.
  parent = ResourceKey(parent);
  std::vector<Sandbox> matching;
  {
    std::lock_guard lock(mu_);
    // A scripted answer for the exact filter text wins over the parent and the paging fields, and
    // it is returned before anything else is checked.
    auto scripted = lists_.find(req->filter());
    if (scripted != lists_.end()) {
      *out = scripted->second;
      return grpc::Status::OK;
    }
    // Owner terms are understood; other terms of the filter match all.
    bool ownedOnly = false, unownedOnly = false;
    // Splits the filter on " AND ". 'owner != "" AND state = RUNNING' sets ownedOnly and ignores
    // the state term. When both owner terms are present, no sandbox matches.
    std::string filter = req->filter();
    size_t start = 0;
    // The <= lets an empty filter, or one ending in " AND ", yield a final empty term.
    while (start <= filter.size()) {
      size_t at = filter.find(" AND ", start);
      std::string term = filter.substr(start, at == std::string::npos ? std::string::npos : at - start);
      if (term == "owner = \"\"") unownedOnly = true;
      if (term == "owner != \"\"") ownedOnly = true;
      if (at == std::string::npos) break;
      // 5 is the length of " AND ".
      start = at + 5;
    }
    for (const auto& [key, s] : sandboxes_) {
      // A sandbox belongs to the parent only if its key starts with "<parent>/sandboxes/".
      if (key.rfind(parent + "/sandboxes/", 0) != 0) continue;
      if (unownedOnly && !s.owner().empty()) continue;
      if (ownedOnly && s.owner().empty()) continue;
      matching.push_back(s);
    }
  }
  // Newest create time first; stable_sort keeps key order among equal times.
  std::stable_sort(matching.begin(), matching.end(), [](const Sandbox& a, const Sandbox& b) {
    return TimeUtil::TimestampToNanoseconds(a.create_time()) > TimeUtil::TimestampToNanoseconds(b.create_time());
  });
  size_t offset = 0;
  if (!req->page_token().empty()) {
    try {
      // The token is the offset of the page's first item. Text that stoul cannot parse gives
      // INVALID_ARGUMENT.
      offset = std::stoul(req->page_token());
    } catch (...) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid page token");
    }
  }
  // With 120 matches and the default size, the pages at offsets 0 and 50 carry the tokens "50" and
  // "100", and the page at 100 carries 20 sandboxes and no token.
  size_t size = req->page_size() == 0 ? 50 : static_cast<size_t>(req->page_size());
  for (size_t i = offset; i < matching.size() && i < offset + size; i++) *out->add_sandboxes() = matching[i];
  if (offset + size < matching.size()) out->set_next_page_token(std::to_string(offset + size));
  return grpc::Status::OK;
}

grpc::Status FakeSandboxService::UpdateSandbox(grpc::ServerContext*, const sv1::UpdateSandboxRequest* req,
                                               Sandbox* out) {
  Call call(*this, "UpdateSandbox");
  if (auto st = Begin("UpdateSandbox", *req); !st.ok()) return st;
  const std::string& name = req->sandbox().name();
  // mu_ is held for the rest of the update, so the check, the merge and the etag bump happen
  // together.
  std::lock_guard lock(mu_);
  auto it = sandboxes_.find(ResourceKey(name));
  if (it == sandboxes_.end()) return NotFound(name);
  Sandbox& s = it->second;
  // An empty etag skips the check.
  if (!req->sandbox().etag().empty() && req->sandbox().etag() != s.etag())
    return Rich(grpc::StatusCode::ABORTED, "the sandbox changed meanwhile", "ETAG_MISMATCH", name);
  // The mask is checked after the etag, so a stale etag is reported ahead of a bad mask.
  if (!FieldMaskUtil::IsValidFieldMask<Sandbox>(req->update_mask()))
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid update_mask");
  // With these options, a masked message or repeated field takes the request's value whole instead
  // of being merged into the stored one.
  FieldMaskUtil::MergeOptions options;
  options.set_replace_message_fields(true);
  options.set_replace_repeated_fields(true);
  FieldMaskUtil::MergeMessageTo(req->sandbox(), req->update_mask(), options, &s);
  // For each lifecycle path in the mask, the source becomes SANDBOX when the merged value is set
  // and UNSPECIFIED when the mask cleared it.
  for (const auto& path : req->update_mask().paths()) {
    auto* source = s.mutable_lifecycle()->mutable_source();
    if (path == "lifecycle.timeout")
      source->set_timeout(s.lifecycle().has_timeout() ? sv1::LIFECYCLE_SOURCE_SANDBOX
                                                      : sv1::LIFECYCLE_SOURCE_UNSPECIFIED);
    if (path == "lifecycle.idle_timeout")
      source->set_idle_timeout(s.lifecycle().has_idle_timeout() ? sv1::LIFECYCLE_SOURCE_SANDBOX
                                                                : sv1::LIFECYCLE_SOURCE_UNSPECIFIED);
    if (path == "lifecycle.stopped_retention")
      source->set_stopped_retention(s.lifecycle().has_stopped_retention() ? sv1::LIFECYCLE_SOURCE_SANDBOX
                                                                          : sv1::LIFECYCLE_SOURCE_UNSPECIFIED);
    // A masked egress change sets generation to the merged generation plus one and marks it
    // applied at once, so 4 becomes 5 with applied_generation 5.
    if (path == "network.egress" && s.network().has_egress()) {
      auto* egress = s.mutable_network()->mutable_egress();
      egress->set_generation(egress->generation() + 1);
      egress->set_applied_generation(egress->generation());
    }
  }
  // Re-resolved after the merge so that new secret references get versions; the project comes from
  // the stored name.
  ResolveSecrets(s, ProjectOf(s.name()));
  ClearInputOnly(s);
  // Each successful update takes a fresh etag, even when nothing changed.
  s.set_etag(NextEtagLocked());
  *out = s;
  return grpc::Status::OK;
}

// Stop, start and delete go through here. A first call changes the sandbox and its etag under the
// lock. A retry with a seen request id changes nothing and answers with the current copy if the
// sandbox still exists.
grpc::Status FakeSandboxService::StateChange(const std::string& method, const std::string& verb,
                                             const std::string& name, const std::string& etag,
                                             const std::string& request_id, google::longrunning::Operation* op) {
  Sandbox result;
  bool deleted = false;
  {
    std::lock_guard lock(mu_);
    auto it = sandboxes_.find(ResourceKey(name));
    // Retries are detected before the existence check, so retrying a delete that succeeded does
    // not give NOT_FOUND.
    bool again = !request_id.empty() && by_request_id_.count(method + " " + request_id) > 0;
    if (!again) {
      if (it == sandboxes_.end()) return NotFound(name);
      if (!etag.empty() && etag != it->second.etag())
        return Rich(grpc::StatusCode::ABORTED, "the sandbox changed meanwhile", "ETAG_MISMATCH", name);
      Sandbox& s = it->second;
      // Stopping an already stopped sandbox, or starting a running one, still restamps the time
      // and the etag.
      if (method == "StopSandbox") {
        s.set_state(sv1::SANDBOX_STATE_STOPPED);
        s.set_state_reason(sv1::SANDBOX_STATE_REASON_STOP_REQUESTED);
        *s.mutable_stop_time() = Now();
      } else if (method == "StartSandbox") {
        s.set_state(sv1::SANDBOX_STATE_RUNNING);
        s.clear_state_reason();
        *s.mutable_start_time() = Now();
      }
      s.set_etag(NextEtagLocked());
      result = s;
      // Delete takes a new etag before the erase, and result keeps that last copy.
      if (method == "DeleteSandbox") {
        sandboxes_.erase(it);
        deleted = true;
      }
    } else if (it != sandboxes_.end()) {
      result = it->second;
    }
  }
  // Called outside mu_, with the key of the deleted sandbox.
  if (deleted) Dropped(ResourceKey(result.name()));
  // On a retry after the sandbox is gone, result is empty, so the requested name becomes the
  // target and the uid is empty.
  std::string target = result.name().empty() ? name : result.name();
  // Delete's operation response is Empty; stop and start answer with the sandbox copy.
  if (method == "DeleteSandbox")
    return Operation(method, verb, ProjectOf(target), target, result.uid(), request_id, google::protobuf::Empty(), op);
  return Operation(method, verb, ProjectOf(target), target, result.uid(), request_id, result, op);
}

grpc::Status FakeSandboxService::StopSandbox(grpc::ServerContext*, const sv1::StopSandboxRequest* req,
                                             google::longrunning::Operation* op) {
  Call call(*this, "StopSandbox");
  if (auto st = Begin("StopSandbox", *req); !st.ok()) return st;
  return StateChange("StopSandbox", "stop", req->name(), req->etag(), req->request_id(), op);
}

grpc::Status FakeSandboxService::StartSandbox(grpc::ServerContext*, const sv1::StartSandboxRequest* req,
                                              google::longrunning::Operation* op) {
  Call call(*this, "StartSandbox");
  if (auto st = Begin("StartSandbox", *req); !st.ok()) return st;
  return StateChange("StartSandbox", "start", req->name(), req->etag(), req->request_id(), op);
}

grpc::Status FakeSandboxService::DeleteSandbox(grpc::ServerContext*, const sv1::DeleteSandboxRequest* req,
                                               google::longrunning::Operation* op) {
  Call call(*this, "DeleteSandbox");
  if (auto st = Begin("DeleteSandbox", *req); !st.ok()) return st;
  return StateChange("DeleteSandbox", "delete", req->name(), req->etag(), req->request_id(), op);
}

grpc::Status FakeSandboxService::ForkSandbox(grpc::ServerContext*, const sv1::ForkSandboxRequest* req,
                                             google::longrunning::Operation* op) {
  Call call(*this, "ForkSandbox");
  if (auto st = Begin("ForkSandbox", *req); !st.ok()) return st;
  // The fork copies the source and merges in the masked request fields. Its name, uid, source,
  // state and times are then set whatever the mask says.
  Sandbox fork;
  {
    std::lock_guard lock(mu_);
    // Even on a retry, the source must still exist and the etag must still match, so a fork
    // retried after its source was deleted gives NOT_FOUND.
    bool again = !req->request_id().empty() && by_request_id_.count("ForkSandbox " + req->request_id()) > 0;
    auto it = sandboxes_.find(ResourceKey(req->name()));
    if (it == sandboxes_.end()) return NotFound(req->name());
    if (!req->etag().empty() && req->etag() != it->second.etag())
      return Rich(grpc::StatusCode::ABORTED, "the sandbox changed meanwhile", "ETAG_MISMATCH", req->name());
    if (!FieldMaskUtil::IsValidFieldMask<Sandbox>(req->fork_mask()))
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid fork_mask");
    std::string project = ProjectOf(it->second.name());
    // A generated id uses up the counter under the same lock as the lookup.
    std::string id = req->sandbox_id().empty() ? "sbx-" + std::to_string(next_id_++) : req->sandbox_id();
    fork = it->second;
    FieldMaskUtil::MergeOptions options;
    options.set_replace_message_fields(true);
    options.set_replace_repeated_fields(true);
    FieldMaskUtil::MergeMessageTo(req->sandbox(), req->fork_mask(), options, &fork);
    fork.set_name(project + "/sandboxes/" + id);
    fork.set_uid("uid-" + id);
    // Records the source's stored name on the fork.
    fork.mutable_source()->set_sandbox(it->second.name());
    fork.set_state(sv1::SANDBOX_STATE_RUNNING);
    fork.clear_state_reason();
    *fork.mutable_create_time() = Now();
    *fork.mutable_start_time() = fork.create_time();
    fork.set_etag(NextEtagLocked());
    ResolveSecrets(fork, project);
    ClearInputOnly(fork);
    // On a retry nothing is stored, and Operation answers with the first operation. No ports are
    // opened for a fork.
    if (!again) {
      if (sandboxes_.count(ResourceKey(fork.name()))) return Exists(fork.name());
      sandboxes_[ResourceKey(fork.name())] = fork;
    }
  }
  return Operation("ForkSandbox", "fork", ProjectOf(fork.name()), fork.name(), fork.uid(), req->request_id(), fork, op);
}

namespace {

// Registers a fresh service per platform under the "sandbox" endpoint, holding a reference back to
// that platform.
const Installer install("sandbox_service",
                        [](Platform& p) { p.AddService("sandbox", std::make_unique<FakeSandboxService>(p)); });

}  // namespace

}  // namespace kovra::fake
