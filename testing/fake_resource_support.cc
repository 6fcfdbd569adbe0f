// Errors, operations, keys and paging of the fake resource services.
#include "testing/fake_resource_support.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "kovra/sandbox/v1/operation.pb.h"
#include "kovra/workloads/v1/operation_metadata.pb.h"
#include "proto/registry/descriptors.h"

namespace kovra::fake {

namespace {

// Returns the google.rpc.Status rather than a grpc::Status, so callers can add more details before
// serializing it into the binary details of the grpc::Status.
google::rpc::Status WithErrorInfo(grpc::StatusCode code, const std::string& message, const std::string& reason,
                                  const std::string& domain) {
  google::rpc::Status st;
  st.set_code(code);
  st.set_message(message);
  google::rpc::ErrorInfo info;
  info.set_reason(reason);
  info.set_domain(domain);
  st.add_details()->PackFrom(info);
  return st;
}

}  // namespace

grpc::Status DomainError(grpc::StatusCode code, const std::string& message, const std::string& reason,
                         const std::string& domain) {
  // The message appears both in the grpc::Status and inside the serialized details.
  return grpc::Status(code, message, WithErrorInfo(code, message, reason, domain).SerializeAsString());
}

grpc::Status ResourceError(grpc::StatusCode code, const std::string& message, const std::string& reason,
                           const std::string& type, const std::string& name) {
  google::rpc::Status st = WithErrorInfo(code, message, reason, FakeSandboxService::kDomain);
  // ResourceInfo is added only for a non-empty name. Its type is prefixed with the sandbox domain,
  // as in "<kDomain>/Snapshot".
  if (!name.empty()) {
    google::rpc::ResourceInfo r;
    r.set_resource_type(std::string(FakeSandboxService::kDomain) + "/" + type);
    r.set_resource_name(name);
    st.add_details()->PackFrom(r);
  }
  return grpc::Status(code, message, st.SerializeAsString());
}

OperationPlan PendingPlan(int after_calls) {
  OperationPlan p;
  p.pending = true;
  p.after_calls = after_calls;
  return p;
}

// The response is packed into an Any now, so it replaces whatever response the method passes to
// Make.
OperationPlan AnsweringPlan(const google::protobuf::Message& response) {
  OperationPlan p;
  google::protobuf::Any any;
  any.PackFrom(response);
  p.response = any;
  return p;
}

OperationPlan NoTargetPlan() {
  OperationPlan p;
  p.no_target = true;
  return p;
}

namespace {

// Where the name's "projects/" segment begins, or npos.
size_t ProjectsSegment(const std::string& name) {
  // A hit counts only at the start of a segment. In "myprojects/x", the hit at 2 follows 'y' and
  // is skipped. In "organizations/acme/projects/demo", the hit at 19 follows '/' and is taken.
  for (size_t at = name.find("projects/"); at != std::string::npos; at = name.find("projects/", at + 1))
    if (at == 0 || name[at - 1] == '/') return at;
  return std::string::npos;
}

}  // namespace

std::string FullName(const std::string& name) {
  if (name.empty() || ProjectsSegment(name) != std::string::npos) return name;
  // Counts segments by slashes. "demo" has 1 and "demo/services/web" has 3, so both get
  // "projects/". "templates/default" has 2 and is unchanged.
  size_t segments = 1 + static_cast<size_t>(std::count(name.begin(), name.end(), '/'));
  return segments % 2 == 1 ? "projects/" + name : name;
}

grpc::Status ParentName(const std::string& parent, std::string* out) {
  if (parent.empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "parent is empty: name a project, such as projects/<id>");
  *out = FullName(parent);
  return grpc::Status::OK;
}

std::string ResourceKey(const std::string& name) {
  std::string full = FullName(name);
  size_t at = ProjectsSegment(full);
  // Names that differ only before their "projects/" segment share a key:
  // "organizations/acme/projects/demo/x" keys as "projects/demo/x".
  return at == std::string::npos ? full : full.substr(at);
}

void PlannedOperations::Plan(const std::string& method, OperationPlan plan) {
  std::lock_guard lock(mu_);
  // Plans queue per method in arrival order; only the front one is consulted by Make.
  plans_[method].push_back(std::move(plan));
}

bool PlannedOperations::Seen(const std::string& method, const std::string& request_id) const {
  std::lock_guard lock(mu_);
  // Ids are keyed with the method, so the same request id under two methods counts as two.
  return !request_id.empty() && by_request_id_.count(method + " " + request_id) > 0;
}

google::longrunning::Operation PlannedOperations::Make(const std::string& method, const std::string& verb,
                                                       const std::string& project, const std::string& target,
                                                       const google::protobuf::Message& response,
                                                       const std::string& request_id) {
  using google::protobuf::util::TimeUtil;
  OperationPlan p;
  std::string name;
  {
    std::lock_guard lock(mu_);
    if (!request_id.empty()) {
      auto seen = by_request_id_.find(method + " " + request_id);
      if (seen != by_request_id_.end()) {
        // A replay returns the operation as the store now holds it. If the store has none, a new
        // operation is made and the id is rebound to it.
        if (auto op = store_.Get(seen->second)) return *op;
      }
    }
    auto it = plans_.find(method);
    if (it != plans_.end() && !it->second.empty()) {
      p = it->second.front();
      // A plan with times greater than 0 is popped when its count reaches zero. For example, times
      // 2 serves two calls. A plan with times 0 or less stays at the front for every later call.
      if (p.times > 0 && --it->second.front().times == 0) it->second.pop_front();
    }
    // The name is taken and bound to the request id under the same lock, so two calls with one id
    // cannot both make a new operation.
    name = store_.NewName(project);
    if (!request_id.empty()) by_request_id_[method + " " + request_id] = name;
  }

  // Both APIs' metadata messages have these fields by these names.
  const auto* type = kovra::proto::generatedPool()->FindMessageTypeByName(metadata_type_);
  std::unique_ptr<google::protobuf::Message> meta(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
  const auto* refl = meta->GetReflection();
  auto stamp = [&](const char* field) {
    meta->GetReflection()
        ->MutableMessage(meta.get(), type->FindFieldByName(field))
        ->CopyFrom(TimeUtil::GetCurrentTime());
  };
  // Metadata is filled by reflection from the type name, so it works for both APIs'
  // OperationMetadata. A field missing by these names would not be caught here.
  stamp("create_time");
  if (!p.no_target) refl->SetString(meta.get(), type->FindFieldByName("target"), target);
  refl->SetString(meta.get(), type->FindFieldByName("verb"), verb);

  // end_time goes in as a callback, so only an operation done at once gets it.
  return AddPlannedOperation(
      store_, p, name, *meta, [&] { stamp("end_time"); }, response);
}

google::longrunning::Operation AddPlannedOperation(OperationStore& store, const OperationPlan& p,
                                                   const std::string& name, google::protobuf::Message& meta,
                                                   const std::function<void()>& stampEnd,
                                                   const google::protobuf::Message& response) {
  google::longrunning::Operation op;
  op.set_name(name);
  Completion completion;
  // An error wins over any response. no_result leaves both unset. A planned response overrides the
  // one passed in.
  if (p.error) {
    completion.error = *p.error;
  } else if (!p.no_result) {
    google::protobuf::Any any;
    if (p.response)
      any = *p.response;
    else
      any.PackFrom(response);
    completion.response = any;
  }
  // A pending operation is packed without end_time and handed to the store with after_calls and
  // after_time.
  if (p.pending) {
    op.mutable_metadata()->PackFrom(meta);
    completion.after_calls = p.after_calls;
    completion.after_time = p.after_time;
  } else {
    // The end time must be stamped before PackFrom, because packing serializes the metadata at
    // that moment.
    stampEnd();
    op.mutable_metadata()->PackFrom(meta);
    op.set_done(true);
    if (completion.error)
      *op.mutable_error() = *completion.error;
    else if (completion.response)
      *op.mutable_response() = *completion.response;
  }
  store.Add(op, completion);
  return op;
}

// "" gives offset 0, and "page-100" gives 100. "page-x" fails in stoul and is refused. A token
// without the "page-" prefix, such as "p5", is refused.
bool PageOffset(const std::string& token, size_t& offset) {
  offset = 0;
  if (token.empty()) return true;
  if (token.rfind("page-", 0) != 0) return false;
  try {
    offset = std::stoul(token.substr(5));
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace kovra::fake
