/*
 * Implements the fake log-entry service. Lists and gets answer from stored entries or queued pages
 * under one mutex. Each tail call takes the next queued script, records itself in tails_, and then
 * plays the script outside the lock while it polls for the client's cancellation. EndTail stamps
 * that record and wakes WaitForTails through the condition variable, so a test can wait for a call
 * to begin and later check how it ended. LogEntryAt builds entries placed at offsets from a fixed
 * base time.
 */
#include "testing/fake_log_entries.h"

#include <thread>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "testing/fake_resource_support.h"

namespace kovra::fake {

namespace ov1 = kovra::observability::v1;
using Clock = std::chrono::steady_clock;

namespace {

// 2026-12-09T10:00:00Z.
constexpr int64_t baseSeconds = 1796810400;
constexpr const char* projectName = "tenants/t1/organizations/acme/projects/etl";

// A zero code is a clean end with OK; any other code becomes the scripted status with its details.
grpc::Status StatusOf(const Scripted& s) {
  if (s.code == 0) return grpc::Status::OK;
  return ScriptedStatus(s);
}

}  // namespace

FakeLogEntries::Step FakeLogEntries::Step::Send(std::vector<Entry> entries, std::string resume_token) {
  Step s;
  s.kind = kSend;
  for (auto& e : entries) *s.answer.add_log_entries() = std::move(e);
  s.answer.set_resume_token(std::move(resume_token));
  return s;
}

FakeLogEntries::Step FakeLogEntries::Step::Sleep(std::chrono::milliseconds d) {
  Step s;
  s.kind = kSleep;
  s.wait = d;
  return s;
}

// End and Fail both give kEnd steps; they differ only in the status that StatusOf reads.
FakeLogEntries::Step FakeLogEntries::Step::End() { return Step{}; }

FakeLogEntries::Step FakeLogEntries::Step::Fail(Scripted status) {
  Step s;
  s.status = std::move(status);
  return s;
}

FakeLogEntries::Step FakeLogEntries::Step::Hang() {
  Step s;
  s.kind = kHang;
  return s;
}

// Replaces any entries stored before rather than adding to them.
void FakeLogEntries::Put(std::vector<Entry> newest_first) {
  std::lock_guard lock(mu_);
  entries_ = std::move(newest_first);
}

void FakeLogEntries::QueuePage(ListAnswer page) {
  std::lock_guard lock(mu_);
  pages_.push_back(std::move(page));
}

void FakeLogEntries::ScriptTail(std::vector<Step> steps) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(steps));
}

std::vector<FakeLogEntries::TailCall> FakeLogEntries::Tails() const {
  std::lock_guard lock(mu_);
  return tails_;
}

// The predicate is checked under the lock before any waiting, so this returns true at once when
// enough calls have already begun; TailLogEntries and EndTail notify changed_.
bool FakeLogEntries::WaitForTails(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return tails_.size() >= count; });
}

grpc::Status FakeLogEntries::ListLogEntries(grpc::ServerContext*, const ov1::ListLogEntriesRequest* req,
                                            ListAnswer* out) {
  std::string parent;
  // The parent is checked before any queued page is taken, so a refused request leaves the queue
  // as it was.
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  std::lock_guard lock(mu_);
  // A queued page wins over the stored entries and is answered whatever the request's token or
  // page size.
  if (!pages_.empty()) {
    *out = std::move(pages_.front());
    pages_.pop_front();
    return grpc::Status::OK;
  }
  size_t offset = 0;
  // An empty token starts at offset 0; a token that PageOffset cannot read is refused rather than
  // restarting the list.
  if (!req->page_token().empty() && !PageOffset(req->page_token(), offset)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "The page token is not one of this list's.");
  }
  std::string next;
  Page(
      entries_, offset, req->page_size(), [&] { return out->add_log_entries(); }, &next);
  out->set_next_page_token(next);
  return grpc::Status::OK;
}

grpc::Status FakeLogEntries::GetLogEntry(grpc::ServerContext*, const ov1::GetLogEntryRequest* req, Entry* out) {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    // Names are compared by ResourceKey rather than as raw strings, and the first match wins.
    if (ResourceKey(e.name()) == ResourceKey(req->name())) {
      *out = e;
      return grpc::Status::OK;
    }
  }
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "Log entry " + req->name() + " not found.");
}

void FakeLogEntries::EndTail(size_t index, bool cancelled) {
  std::lock_guard lock(mu_);
  // Set under the lock and followed by notify_all, so a waiter sees the end time and the cancelled
  // flag together.
  tails_[index].ended = Clock::now();
  tails_[index].cancelled = cancelled;
  changed_.notify_all();
}

grpc::Status FakeLogEntries::TailLogEntries(grpc::ServerContext* ctx, const ov1::TailLogEntriesRequest* req,
                                            grpc::ServerWriter<TailAnswer>* writer) {
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  std::vector<Step> steps;
  size_t index;
  {
    // Taking the script and recording the call in one locked block pairs scripts with calls in
    // arrival order; the lock is then released, so streaming does not block other calls or
    // Tails().
    std::lock_guard lock(mu_);
    if (!scripts_.empty()) {
      steps = std::move(scripts_.front());
      scripts_.pop_front();
    } else {
      steps = {Step::Send({}, "tail-start"), Step::Hang()};
    }
    TailCall call;
    call.request = *req;
    call.began = Clock::now();
    tails_.push_back(std::move(call));
    // The index stays valid as later calls append, because records are never removed.
    index = tails_.size() - 1;
    changed_.notify_all();
  }
  // Waits for d or until the client goes away; false when it did.
  auto wait = [&](std::chrono::milliseconds d) {
    // Sleeps in slices of at most 5 ms so that a cancellation is noticed soon; for d = 12 ms the
    // slices are 5, 5 and 2 ms.
    auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (ctx->IsCancelled()) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), until - Clock::now()));
    }
    return !ctx->IsCancelled();
  };
  for (const auto& step : steps) {
    switch (step.kind) {
      case Step::kSend:
        // A failed Write counts as a cancellation, because the client or its connection is gone.
        if (ctx->IsCancelled() || !writer->Write(step.answer)) {
          EndTail(index, true);
          return grpc::Status(grpc::StatusCode::CANCELLED, "The tail was cancelled.");
        }
        break;
      case Step::kSleep:
        if (!wait(step.wait)) {
          EndTail(index, true);
          return grpc::Status(grpc::StatusCode::CANCELLED, "The tail was cancelled.");
        }
        break;
      case Step::kHang:
        // Waits in 50 ms rounds until the client cancels; a hang never ends on its own.
        while (wait(std::chrono::milliseconds(50))) {
        }
        EndTail(index, true);
        return grpc::Status(grpc::StatusCode::CANCELLED, "The tail was cancelled.");
      // Any steps after an end step are never played.
      case Step::kEnd: EndTail(index, false); return StatusOf(step.status);
    }
  }
  // A script that runs out without an end step finishes with OK and is not marked cancelled.
  EndTail(index, false);
  return grpc::Status::OK;
}

kovra::observability::v1::LogEntry LogEntryAt(const std::string& id, int seconds, const std::string& text) {
  ov1::LogEntry e;
  e.set_name(std::string(projectName) + "/logEntries/" + id);
  // Times are offsets from the fixed base, so seconds = 30 gives baseSeconds + 30; every entry
  // gets the same severity, stream, owner and sandbox.
  e.mutable_time()->set_seconds(baseSeconds + seconds);
  e.set_severity(ov1::LOG_SEVERITY_INFO);
  e.set_stream(ov1::LOG_STREAM_STDOUT);
  e.set_text(text);
  e.set_owner(std::string(projectName) + "/services/web");
  e.set_sandbox(std::string(projectName) + "/sandboxes/sbx-1");
  return e;
}

namespace {

const Installer install("observability",
                        [](Platform& p) { p.AddService("observability", std::make_unique<FakeLogEntries>()); });

}  // namespace

}  // namespace kovra::fake
