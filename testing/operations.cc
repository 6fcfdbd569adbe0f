/*
 * Keeps one endpoint's long-running operations in memory and serves them through the
 * google.longrunning Operations service. Each entry pairs an operation with a Completion rule.
 * Reads settle pending entries, completing them after enough counted reads or enough time, and
 * every change notifies one condition variable so waiters recheck. A single mutex guards the
 * entries and the stopped flag. The service keeps a raw pointer to the store, and Stop releases
 * any WaitOperation still blocked.
 */
#include "testing/operations.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "google/longrunning/operations.grpc.pb.h"
#include "testing/fake_resource_support.h"

namespace kovra::fake {

namespace {

// Gives the text after the last '/', or the whole name when there is none:
// "projects/p/operations/op-3" gives "op-3".
std::string IdOf(const std::string& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string OperationStore::NewName(const std::string& project) {
  std::lock_guard lock(mu_);
  // The counter may be shared with other stores, so its own atomic increment, not this mutex,
  // keeps ids apart across them.
  return project + "/operations/op-" + std::to_string((*next_id_)++);
}

void OperationStore::ShareNumbering(std::shared_ptr<std::atomic<int>> counter) {
  std::lock_guard lock(mu_);
  next_id_ = std::move(counter);
}

std::string OperationStore::Add(google::longrunning::Operation op, Completion completion) {
  std::lock_guard lock(mu_);
  // For example, the first nameless operation in a fresh store becomes "operations/op-1".
  if (op.name().empty()) op.set_name("operations/op-" + std::to_string((*next_id_)++));
  auto e = std::make_unique<Entry>();
  e->op = std::move(op);
  e->completion = std::move(completion);
  e->added = Clock::now();
  std::string name = e->op.name();
  entries_.push_back(std::move(e));
  // Wakes waiters because Wait may be watching for a name that was absent before.
  cv_.notify_all();
  return name;
}

OperationStore::Entry* OperationStore::FindLocked(const std::string& name) {
  for (auto& e : entries_) {
    if (e->op.name() == name) return e.get();
  }
  // Exact names are tried first, so an exact match wins over an id match. The id fallback gives
  // the first entry added with that id, and a name ending in '/' has an empty id and finds
  // nothing.
  std::string id = IdOf(name);
  if (id.empty()) return nullptr;
  for (auto& e : entries_) {
    if (IdOf(e->op.name()) == id) return e.get();
  }
  return nullptr;
}

void OperationStore::CompleteLocked(Entry& e) {
  // An operation that is already done, whether added done, finished or cancelled, keeps its
  // result.
  if (e.op.done()) return;
  e.op.set_done(true);
  // An error wins when both an error and a response are set.
  if (e.completion.error) {
    *e.op.mutable_error() = *e.completion.error;
  } else if (e.completion.response) {
    *e.op.mutable_response() = *e.completion.response;
  } else {
    e.op.mutable_response()->PackFrom(google::protobuf::Empty());
  }
}

void OperationStore::SettleLocked(Entry& e, bool count_read) {
  if (e.op.done()) return;
  if (count_read) e.reads++;
  const auto& c = e.completion;
  // An after_calls of 0 turns call counting off. With after_calls 2, the first polling read leaves
  // the operation pending (reads is 1) and the second completes it. Time counts from Add, not from
  // the first read.
  bool by_calls = c.after_calls > 0 && e.reads >= c.after_calls;
  bool by_time = c.after_time && Clock::now() >= e.added + *c.after_time;
  if (by_calls || by_time) {
    CompleteLocked(e);
    cv_.notify_all();
  }
}

bool OperationStore::Finish(const std::string& name) {
  std::lock_guard lock(mu_);
  Entry* e = FindLocked(name);
  if (!e) return false;
  CompleteLocked(*e);
  cv_.notify_all();
  return true;
}

std::optional<google::longrunning::Operation> OperationStore::Get(const std::string& name, bool poll) {
  std::lock_guard lock(mu_);
  Entry* e = FindLocked(name);
  if (!e) return std::nullopt;
  SettleLocked(*e, poll);
  return e->op;
}

std::optional<google::longrunning::Operation> OperationStore::Wait(const std::string& name, Clock::time_point until,
                                                                   const std::function<bool()>& cancelled) {
  std::unique_lock lock(mu_);
  Entry* e = FindLocked(name);
  if (!e) return std::nullopt;
  // Only this first settle counts a read, so a Wait counts as one read however long it sleeps.
  SettleLocked(*e, true);
  while (!e->op.done() && !stopped_ && Clock::now() < until) {
    // Short slices: time-based completion and cancellation are noticed
    // without anyone notifying.
    auto slice = std::min(until, Clock::now() + std::chrono::milliseconds(20));
    cv_.wait_until(lock, slice);
    // Looked up again after each wake because Delete may have freed the entry while the lock was
    // released.
    e = FindLocked(name);
    if (!e) return std::nullopt;
    SettleLocked(*e, false);
    if (cancelled && cancelled()) break;
  }
  // Gives the operation as it stands, possibly still pending, when the time runs out, the store
  // stops or the caller cancels.
  return e->op;
}

bool OperationStore::Cancel(const std::string& name) {
  std::lock_guard lock(mu_);
  Entry* e = FindLocked(name);
  if (!e) return false;
  if (!e->op.done()) {
    // Cancelling bypasses the completion rule. An operation already done is left unchanged, yet
    // the call still reports it found.
    e->op.set_done(true);
    e->op.mutable_error()->set_code(grpc::StatusCode::CANCELLED);
    e->op.mutable_error()->set_message("the operation was cancelled");
    cv_.notify_all();
  }
  return true;
}

bool OperationStore::Delete(const std::string& name) {
  std::lock_guard lock(mu_);
  Entry* e = FindLocked(name);
  if (!e) return false;
  // The entry is erased by pointer, since FindLocked may have matched it by id rather than by
  // exact name.
  entries_.erase(std::find_if(entries_.begin(), entries_.end(), [e](const auto& p) { return p.get() == e; }));
  cv_.notify_all();
  return true;
}

std::vector<google::longrunning::Operation> OperationStore::List() {
  std::lock_guard lock(mu_);
  std::vector<google::longrunning::Operation> out;
  // Walks backwards so the newest comes first, settling time-based completions on the way without
  // counting reads.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    SettleLocked(**it, false);
    out.push_back((*it)->op);
  }
  return out;
}

void OperationStore::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

namespace {

grpc::Status NotFound(const std::string& name) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "operation " + name + " not found");
}

class OperationsService final : public google::longrunning::Operations::Service {
 public:
  explicit OperationsService(OperationStore* store) : store_(store) {}

  grpc::Status GetOperation(grpc::ServerContext*, const google::longrunning::GetOperationRequest* req,
                            google::longrunning::Operation* resp) override {
    auto op = store_->Get(req->name(), true);
    if (!op) return NotFound(req->name());
    *resp = std::move(*op);
    return grpc::Status::OK;
  }

  grpc::Status ListOperations(grpc::ServerContext*, const google::longrunning::ListOperationsRequest* req,
                              google::longrunning::ListOperationsResponse* resp) override {
    // The token is checked before the name. It must be "page-" followed by digits, which give an
    // offset into the filtered list.
    if (req->page_size() < 0) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "page_size is negative");
    size_t start = 0;
    if (!req->page_token().empty()) {
      const std::string& t = req->page_token();
      if (t.rfind("page-", 0) != 0 || t.size() == 5 || t.find_first_not_of("0123456789", 5) != std::string::npos) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid page token");
      }
      start = std::stoul(t.substr(5));
    }
    if (req->name().empty())
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "name is empty: name a project, such as projects/<id>");
    // The project's own operations only, whichever form its name takes.
    const std::string prefix = ResourceKey(req->name()) + "/operations/";
    // For example, page_size 0 with 120 matching operations gives items 0 to 49 and the token
    // "page-50". With exactly 50, no token is set, because 50 is not below 50.
    size_t size = req->page_size() == 0 ? 50 : static_cast<size_t>(req->page_size());
    auto all = store_->List();
    // Both names go through ResourceKey, so they are compared in one form, and the offsets count
    // only this project's operations, newest first.
    std::erase_if(all, [&](const auto& op) { return !ResourceKey(op.name()).starts_with(prefix); });
    for (size_t i = start; i < all.size() && i < start + size; i++) *resp->add_operations() = all[i];
    if (start + size < all.size()) resp->set_next_page_token("page-" + std::to_string(start + size));
    return grpc::Status::OK;
  }

  grpc::Status WaitOperation(grpc::ServerContext* ctx, const google::longrunning::WaitOperationRequest* req,
                             google::longrunning::Operation* resp) override {
    using Clock = OperationStore::Clock;
    // Without a timeout the call's deadline bounds the wait, and a fake never
    // waits beyond ten minutes in any case.
    auto until = Clock::now() + std::chrono::minutes(10);
    // The timeout can only shorten the ten-minute cap; a 30 s timeout, for example, sets until to
    // now plus 30 s.
    if (req->has_timeout()) {
      auto t = std::chrono::seconds(req->timeout().seconds()) + std::chrono::nanoseconds(req->timeout().nanos());
      until = std::min(until, Clock::now() + std::chrono::duration_cast<Clock::duration>(t));
    }
    // Only a deadline less than a day away shortens the wait; a farther one leaves the other
    // bounds in force.
    auto left = ctx->deadline() - std::chrono::system_clock::now();
    if (left < std::chrono::hours(24)) until = std::min(until, Clock::now() + left);
    // When the time runs out, the operation comes back still pending, with OK rather than an
    // error.
    auto op = store_->Wait(req->name(), until, [ctx] { return ctx->IsCancelled(); });
    if (!op) return NotFound(req->name());
    *resp = std::move(*op);
    return grpc::Status::OK;
  }

  grpc::Status CancelOperation(grpc::ServerContext*, const google::longrunning::CancelOperationRequest* req,
                               google::protobuf::Empty*) override {
    return store_->Cancel(req->name()) ? grpc::Status::OK : NotFound(req->name());
  }

  grpc::Status DeleteOperation(grpc::ServerContext*, const google::longrunning::DeleteOperationRequest* req,
                               google::protobuf::Empty*) override {
    return store_->Delete(req->name()) ? grpc::Status::OK : NotFound(req->name());
  }

 private:
  OperationStore* store_;
};

}  // namespace

// The store is not owned, so the caller must keep it alive for as long as the service serves.
std::unique_ptr<grpc::Service> NewOperationsService(OperationStore* store) {
  return std::make_unique<OperationsService>(store);
}

}  // namespace kovra::fake
