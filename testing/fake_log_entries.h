// The fake LogEntryService of the observability endpoint.
//
// ListLogEntries answers from the entries a test stored (newest first, as the
// client asks with "time desc"), page by page with offset tokens, or, while
// any are queued, with pages a test queued exactly as they are to be
// answered (to page with tokens of the test's choosing, also bad ones).
//
// TailLogEntries follows one script per call, in call order: send an answer,
// sleep, end cleanly, end with a status (with ErrorInfo and RetryInfo
// details), or hang until the client cancels. A call without a script of its
// own sends one empty answer with the token "tail-start" and hangs. Every
// tail call is recorded with its request and the moments it began and ended.
//
// Tests reach it with `platform.service<FakeLogEntries>()`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/observability/v1/log_entry_service.grpc.pb.h"
#include "testing/fake.h"

namespace kovra::fake {

class FakeLogEntries final : public kovra::observability::v1::LogEntryService::Service {
 public:
  using Entry = kovra::observability::v1::LogEntry;
  using TailAnswer = kovra::observability::v1::TailLogEntriesResponse;
  using ListAnswer = kovra::observability::v1::ListLogEntriesResponse;

  // One step of a tail call's script.
  struct Step {
    enum Kind { kSend, kSleep, kEnd, kHang };
    Kind kind = kEnd;
    TailAnswer answer;                  // kSend
    std::chrono::milliseconds wait{0};  // kSleep
    Scripted status;                    // kEnd (code 0: a clean end)

    static Step Send(std::vector<Entry> entries, std::string resume_token = "");
    static Step Sleep(std::chrono::milliseconds d);
    static Step End();
    static Step Fail(Scripted status);
    static Step Hang();
  };

  // What one tail call asked for and how it went.
  struct TailCall {
    kovra::observability::v1::TailLogEntriesRequest request;
    std::chrono::steady_clock::time_point began;
    std::optional<std::chrono::steady_clock::time_point> ended;
    // The client cancelled it (or its connection went away).
    bool cancelled = false;
  };

  // Stores entries for ListLogEntries; give them newest first.
  void Put(std::vector<Entry> newest_first);
  // Queues a page for the next list call, answered as it is.
  void QueuePage(ListAnswer page);
  // Queues the script of the next tail call.
  void ScriptTail(std::vector<Step> steps);

  std::vector<TailCall> Tails() const;
  // Waits until `count` tail calls have begun; false after `timeout`.
  bool WaitForTails(size_t count, std::chrono::milliseconds timeout) const;

  grpc::Status ListLogEntries(grpc::ServerContext*, const kovra::observability::v1::ListLogEntriesRequest* req,
                              ListAnswer* out) override;
  grpc::Status GetLogEntry(grpc::ServerContext*, const kovra::observability::v1::GetLogEntryRequest* req,
                           Entry* out) override;
  grpc::Status TailLogEntries(grpc::ServerContext* ctx, const kovra::observability::v1::TailLogEntriesRequest* req,
                              grpc::ServerWriter<TailAnswer>* writer) override;

 private:
  void EndTail(size_t index, bool cancelled);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::deque<ListAnswer> pages_;
  std::deque<std::vector<Step>> scripts_;
  std::vector<TailCall> tails_;
};

// An entry named under the project tenants/t1/organizations/acme/projects/etl
// ("logEntries/<id>"), written at `seconds` after 2026-12-09T10:00:00Z, with
// its text.
kovra::observability::v1::LogEntry LogEntryAt(const std::string& id, int seconds, const std::string& text);

}  // namespace kovra::fake
