// What the fake snapshot, volume and template services share: their service
// errors with details, the long-running operations of their mutations (done
// at once with the resource by default, or as a test plans them, and the
// first operation again for a request id seen before), keys of names in any
// of their forms, and paging by offset tokens.
//
// Every fake service reads names and parents as the platform does: a bare
// project id stands for its project, so "demo" is the parent projects/demo and
// "demo/services/web" names projects/demo/services/web. Resources are named
// in that full form, and a name in either form finds them.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "testing/fake_sandbox_service.h"
#include "testing/operations.h"

namespace kovra::fake {

// A failure with ErrorInfo {reason, domain}.
grpc::Status DomainError(grpc::StatusCode code, const std::string& message, const std::string& reason,
                         const std::string& domain);

// A failure with ErrorInfo {reason, sandbox.test} and, when name is given,
// ResourceInfo {sandbox.test/<type>, name}.
grpc::Status ResourceError(grpc::StatusCode code, const std::string& message, const std::string& reason,
                           const std::string& type = "", const std::string& name = "");

// Plans for the common cases: not done yet (ending on the after_calls-th
// read, or never for 0), done with another response, done with metadata
// that names no target.
OperationPlan PendingPlan(int after_calls = 0);
OperationPlan AnsweringPlan(const google::protobuf::Message& response);
OperationPlan NoTargetPlan();

// The full form of a name or parent: one that begins with a bare project id
// (no "projects/" segment and an odd number of segments: the id, then
// collection and id pairs) gets "projects/" in front; any other is unchanged
// ("projects/demo/...", "organizations/acme/projects/demo",
// "templates/default").
std::string FullName(const std::string& name);

// The parent of a create or a list in its full form; an empty parent is
// refused with INVALID_ARGUMENT, as the platform refuses it.
grpc::Status ParentName(const std::string& parent, std::string* out);

// The stored key of a name in any of its forms: the part of its full form
// from its "projects/" segment, or the whole name when it has none
// ("templates/default").
std::string ResourceKey(const std::string& name);

// The operation that plan p makes of a call, named name: its metadata meta
// (end_time stamped by stampEnd when it is done at once) and the response,
// the error or no result that p says; added to store.
google::longrunning::Operation AddPlannedOperation(OperationStore& store, const OperationPlan& p,
                                                   const std::string& name, google::protobuf::Message& meta,
                                                   const std::function<void()>& stampEnd,
                                                   const google::protobuf::Message& response);

// The operations of one fake service. Their metadata is the API's
// OperationMetadata, named by its full name (the sandbox API's by default; the
// workloads API has one with the same fields).
class PlannedOperations {
 public:
  explicit PlannedOperations(OperationStore& store, std::string metadata_type = "kovra.sandbox.v1.OperationMetadata")
      : store_(store), metadata_type_(std::move(metadata_type)) {}

  // Queues a plan for the next calls of a method ("CreateSnapshot").
  void Plan(const std::string& method, OperationPlan plan);

  // Whether request_id of the method was seen before.
  bool Seen(const std::string& method, const std::string& request_id) const;

  // The operation of a mutation under project ending in response: planned,
  // or done at once; for a request id seen before, its first operation.
  google::longrunning::Operation Make(const std::string& method, const std::string& verb, const std::string& project,
                                      const std::string& target, const google::protobuf::Message& response,
                                      const std::string& request_id);

 private:
  OperationStore& store_;
  std::string metadata_type_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<OperationPlan>> plans_;
  std::map<std::string, std::string> by_request_id_;
};

// Resources of one kind in memory, by key, under one lock.
template <class T>
class ResourceStore {
 public:
  void Put(T r) {
    std::lock_guard lock(mu_);
    std::string key = ResourceKey(r.name());
    items_[key] = std::move(r);
  }
  std::optional<T> Find(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(ResourceKey(name));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  bool Erase(const std::string& name) {
    std::lock_guard lock(mu_);
    return items_.erase(ResourceKey(name)) > 0;
  }
  // The items whose key begins with prefix (every item for ""), in key order.
  std::vector<T> Under(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& [key, r] : items_)
      if (key.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
  // Runs f on the stored item under the lock; nullopt when there is none.
  std::optional<grpc::Status> Change(const std::string& name, const std::function<grpc::Status(T&)>& f) {
    std::lock_guard lock(mu_);
    auto it = items_.find(ResourceKey(name));
    if (it == items_.end()) return std::nullopt;
    return f(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, T> items_;
};

// The offset a page token stands for; false for a token that is none of
// this fake's.
bool PageOffset(const std::string& token, size_t& offset);

// The items of one page from offset (page_size 0: 50) and the next token.
template <class T, class Add>
void Page(const std::vector<T>& items, size_t offset, int32_t page_size, Add add, std::string* next_token) {
  size_t size = page_size <= 0 ? 50 : static_cast<size_t>(page_size);
  for (size_t i = offset; i < items.size() && i < offset + size; i++) *add() = items[i];
  if (offset + size < items.size()) *next_token = "page-" + std::to_string(offset + size);
}

}  // namespace kovra::fake
