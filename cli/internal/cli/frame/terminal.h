// The local console that a command may take over: raw input, its size, and
// ticks when it may have been resized. POSIX terminals and the Windows console
// each have an implementation; tests pass their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "cli/internal/base/errors.h"

namespace kovra::cli {

// A channel with room for one tick: a tick offered while the slot is full is
// dropped. It is never closed.
class TickChannel {
 public:
  // Offers a tick without waiting; gives false when it was dropped.
  bool offer();
  // Takes the pending tick, waiting up to timeout; gives false when none came.
  bool receive(std::chrono::milliseconds timeout);
  // Whether a tick is waiting.
  bool pending();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
};

struct ResizeTicks {
  std::shared_ptr<TickChannel> ticks;
  std::function<void()> stop;  // ends the notification; call it once
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Puts the console's input into raw mode and gives the action that restores
  // the mode read before; on an error the mode is unchanged.
  virtual error MakeRaw(std::function<void()>& restore) = 0;
  // Ticks when the console may have changed its size, every 500 ms whether or
  // not it did.
  virtual ResizeTicks Resized() = 0;
  // The console's columns and rows.
  virtual error Size(int& columns, int& rows) = 0;
};

// The console on standard input, or none when standard input is not one.
std::shared_ptr<Terminal> processTerminal();

// Puts back the mode of a console that MakeRaw left raw, when one is: for a
// way out that skips the restore action (the program ending on an internal
// failure). Takes no lock and makes no allocation.
void restoreRawConsole() noexcept;

// The resize ticker: a task that offers a tick every period until stopped.
ResizeTicks resizeSignals(std::chrono::milliseconds period = std::chrono::milliseconds(500));

}  // namespace kovra::cli
