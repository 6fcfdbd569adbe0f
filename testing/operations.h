// In-memory long-running operations of one fake endpoint, and the standard
// Operations service over them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "google/longrunning/operations.pb.h"

namespace grpc {
class Service;
}

namespace kovra::fake {

// How a pending operation ends: on the `after_calls`-th GetOperation or
// WaitOperation call that reads it (1 = the first read sees it done), or
// `after_time` after it was added, whichever comes first. With neither, it
// stays pending until Finish. It ends with `error` when set, else `response`
// (an empty response when none is given).
struct Completion {
  int after_calls = 0;
  std::optional<std::chrono::milliseconds> after_time;
  std::optional<google::protobuf::Any> response;
  std::optional<google::rpc::Status> error;
};

class OperationStore {
 public:
  using Clock = std::chrono::steady_clock;

  // The name of a new operation of a project: "<project>/operations/op-<n>",
  // numbered with every store that shares this one's numbering.
  std::string NewName(const std::string& project);
  // Numbers this store's operations with a counter shared with other stores
  // (a platform's endpoints share one, so that no two of its operations get
  // one id). Called before any operation is added.
  void ShareNumbering(std::shared_ptr<std::atomic<int>> counter);

  // Adds an operation. An empty name gets "operations/op-<n>". An operation
  // given already done is stored as it is and `completion` is ignored.
  // Gives the stored name.
  std::string Add(google::longrunning::Operation op, Completion completion = {});
  // Ends a pending operation now with the completion's result.
  bool Finish(const std::string& name);

  // Reads an operation (counting the read toward after_calls when `poll`).
  // The name matches the stored name exactly, or by the id after the last
  // "/" (so a bare id or another parent prefix finds it too).
  std::optional<google::longrunning::Operation> Get(const std::string& name, bool poll = false);
  // Waits until the operation is done, `until` passes, `cancelled` says so
  // (checked every few ms) or the store stops; counts one read.
  std::optional<google::longrunning::Operation> Wait(const std::string& name, Clock::time_point until,
                                                     const std::function<bool()>& cancelled);
  bool Cancel(const std::string& name);
  bool Delete(const std::string& name);
  // All operations, newest first.
  std::vector<google::longrunning::Operation> List();

  // Wakes every waiter for good.
  void Stop();

 private:
  struct Entry {
    google::longrunning::Operation op;
    Completion completion;
    int reads = 0;
    Clock::time_point added;
  };
  Entry* FindLocked(const std::string& name);
  void SettleLocked(Entry& e, bool count_read);
  static void CompleteLocked(Entry& e);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::shared_ptr<std::atomic<int>> next_id_ = std::make_shared<std::atomic<int>>(1);
  bool stopped_ = false;
};

// The google.longrunning.Operations service over a store. ListOperations
// answers the operations of the project its name gives (a bare project id
// stands for projects/<id>; the filter is only logged), newest first, in pages
// of page_size (50 when 0).
std::unique_ptr<grpc::Service> NewOperationsService(OperationStore* store);

}  // namespace kovra::fake
