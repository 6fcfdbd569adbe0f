// A small cancellation context: a deadline, a cancel action and callbacks run
// on cancellation. Sleeps wait on it, HTTP calls abort through it and gRPC
// calls are cancelled through it. Contexts form a tree: cancelling a parent
// cancels its children.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"

namespace kovra {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled by itself.
  static std::shared_ptr<Context> background();
  // A child that ends with its parent, or when cancelled.
  static std::shared_ptr<Context> withCancel(const std::shared_ptr<Context>& parent);
  // A child that also ends at the deadline (the earlier of its own and the
  // parent's).
  static std::shared_ptr<Context> withTimeout(const std::shared_ptr<Context>& parent, Duration timeout);

  ~Context();

  // Cancels the context and its children; the first cause sticks.
  void cancel(error cause = nullptr);

  // The reason the context ended: null while it runs, else "context canceled"
  // or "context deadline exceeded" (or the cause given to cancel).
  error err();
  bool done() { return err() != nullptr; }

  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Waits for d, or until the context ends; gives the context's error then.
  error sleep(Duration d);

  // Runs f once when the context ends (at once when it already has). Gives an
  // id that removeCallback takes.
  int onDone(std::function<void()> f);
  void removeCallback(int id);

  // The errors err() gives.
  static bool isCanceled(const error& e);
  static bool isDeadlineExceeded(const error& e);

 private:
  Context() = default;
  void finishLocked(std::unique_lock<std::mutex>& lock, error cause);

  std::mutex mu_;
  std::condition_variable cv_;
  error err_;
  std::optional<Clock::time_point> deadline_;
  std::vector<std::pair<int, std::function<void()>>> callbacks_;
  int nextId_ = 1;
  std::shared_ptr<Context> parent_;
  int parentCallback_ = 0;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace kovra
