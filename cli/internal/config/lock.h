// The credentials lock: a file beside credentials.yaml whose existence means
// that one kovra process is changing the configuration files. Every
// read-modify-write of config.yaml or credentials.yaml holds it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/temp_files.h"

namespace kovra::config {

// A held lock; release removes the file only while it is still the one this
// process created. Released on destruction as well, and removed by a signal
// that ends the program while it is held.
class CredentialsLock {
 public:
  CredentialsLock() = default;
  CredentialsLock(const CredentialsLock&) = delete;
  CredentialsLock& operator=(const CredentialsLock&) = delete;
  CredentialsLock(CredentialsLock&& other) noexcept { *this = std::move(other); }
  CredentialsLock& operator=(CredentialsLock&& other) noexcept;
  ~CredentialsLock() { release(); }

  bool held() const { return held_; }
  void release();

  // The context the holder's work runs under while it holds the lock (set by
  // the taker; null when none), and what runs once the file is removed.
  ContextPtr context;
  std::function<void()> onRelease;

 private:
  friend class LockTaker;
  std::string dir_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  struct timespec mtime_ {};
  bool held_ = false;
  TemporaryFileMark mark_;
};

// How long to wait and poll, and when a lock counts as abandoned.
struct LockTiming {
  Duration wait = std::chrono::seconds(15);
  Duration poll = std::chrono::milliseconds(100);
  Duration stale = std::chrono::seconds(60);
};

// Takes the lock "credentials.yaml.lock" in dir (created 0700 when missing).
// A lock older than timing.stale is broken; a held one is waited for, until
// timing.wait has passed ("Another kovra command holds %s: try again, or
// remove the file if none runs.") or ctx ends (its error).
error lockCredentials(const ContextPtr& ctx, const std::string& dir, CredentialsLock& lock,
                      const LockTiming& timing = LockTiming{});

}  // namespace kovra::config
