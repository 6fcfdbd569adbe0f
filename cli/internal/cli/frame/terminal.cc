/*
 * Implements the one-slot tick channel and the resize ticker that feeds it. The channel keeps a
 * full flag under a mutex, with a condition variable to wake a waiting receiver. The ticker is a
 * detached thread that offers a tick each period until the stop action sets the shared stopped
 * flag and wakes it.
 */
#include "cli/internal/cli/frame/terminal.h"

#include <thread>

namespace kovra::cli {

bool TickChannel::offer() {
  std::lock_guard<std::mutex> lock(mu_);
  if (full_) return false;
  full_ = true;
  cv_.notify_one();
  return true;
}

bool TickChannel::receive(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate makes spurious wakeups harmless, and a tick already pending returns at once
  // without waiting.
  if (!cv_.wait_for(lock, timeout, [this] { return full_; })) return false;
  full_ = false;
  return true;
}

bool TickChannel::pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return full_;
}

namespace {

// Shared between the ticker task and its stop action.
struct tickerState {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

}  // namespace

ResizeTicks resizeSignals(std::chrono::milliseconds period) {
  auto ticks = std::make_shared<TickChannel>();
  auto state = std::make_shared<tickerState>();
  std::thread([ticks, state, period] {
    std::unique_lock<std::mutex> lock(state->mu);
    // Deadlines advance from the first one rather than from each wakeup, so the rate holds; a tick
    // dropped on a full slot does not delay the next one.
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      if (state->cv.wait_until(lock, next, [&] { return state->stopped; })) return;
      ticks->offer();
      next += period;
    }
  }).detach();
  auto stop = [state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->stopped = true;
    state->cv.notify_all();
  };
  return ResizeTicks{ticks, stop};
}

}  // namespace kovra::cli
