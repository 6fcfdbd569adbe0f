/*
 * Implements the credentials lock as a file created exclusively, with an flock on the
 * configuration directory serialising the steps that inspect, break or remove it. lockCredentials
 * loops: LockTaker::create tries an exclusive create; on EEXIST it checks the file's age under the
 * directory guard, breaks a stale lock and tries once more, then sleeps timing.poll through the
 * context until timing.wait has passed. The lock records the file's device, inode and modification
 * time, so that release removes only that same file.
 */
#include "cli/internal/config/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "cli/internal/config/error.h"
#include "cli/internal/config/files.h"

namespace kovra::config {

// Holds an flock on the configuration directory for the few system calls
// that check, break or release the lock file, so that two processes never
// both break one stale lock, and a release never removes a lock just taken
// by someone else.
class DirectoryGuard {
 public:
  // When open fails, fd_ stays negative and the guard holds nothing; flock is retried while a
  // signal interrupts it.
  explicit DirectoryGuard(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirectoryGuard() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  DirectoryGuard(const DirectoryGuard&) = delete;
  DirectoryGuard& operator=(const DirectoryGuard&) = delete;

 private:
  int fd_;
};

// The only code that fills CredentialsLock's private fields, through friendship.
class LockTaker {
 public:
  // Creates the lock file exclusively; 0 or the errno of the failure.
  static int create(const std::string& dir, const std::string& path, CredentialsLock& lock) {
    std::string made = path;
    // O_EXCL makes the create fail with EEXIST whenever any entry already has the name, which is
    // how a held lock is detected.
    int fd = lock.mark_.create(
        made, [](char* name) { return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); },
        true);
    if (fd < 0) return errno;
    struct stat st {};
    // The fstat identity is what release compares later; without it the lock cannot be recognised,
    // so the new file is removed and nothing is held.
    int statErr = ::fstat(fd, &st) == 0 ? 0 : errno;
    ::close(fd);
    if (statErr != 0) {
      lock.mark_.remove([&path] { ::unlink(path.c_str()); });
      return statErr;
    }
    // Filled only on success, so held_ stays false on every failure path.
    lock.dir_ = dir;
    lock.path_ = path;
    lock.dev_ = st.st_dev;
    lock.ino_ = st.st_ino;
    lock.mtime_ = st.st_mtim;
    lock.held_ = true;
    return 0;
  }
};

CredentialsLock& CredentialsLock::operator=(CredentialsLock&& other) noexcept {
  if (this != &other) {
    // Releases any lock this object already holds, so moving another lock over it does not leave
    // its file behind.
    release();
    dir_ = std::move(other.dir_);
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    mtime_ = other.mtime_;
    held_ = other.held_;
    // Clearing held_ and onRelease on the source keeps its destructor from removing the file or
    // running the callback a second time.
    other.held_ = false;
    mark_ = std::move(other.mark_);
    context = std::move(other.context);
    onRelease = std::move(other.onRelease);
    other.onRelease = nullptr;
  }
  return *this;
}

void CredentialsLock::release() {
  if (held_) {
    // Cleared first, so a repeated release skips the file.
    held_ = false;
    DirectoryGuard guard(dir_);
    mark_.remove([this] {
      struct stat st {};
      // When another process has broken this lock as stale and made its own, device, inode or time
      // differ and its file is kept.
      if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ &&
          st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec) {
        ::unlink(path_.c_str());
      }
    });
  }
  context.reset();
  // context and onRelease are cleared even when nothing was held; the exchange runs onRelease at
  // most once.
  if (auto after = std::exchange(onRelease, nullptr)) after();
}

error lockCredentials(const ContextPtr& ctxIn, const std::string& dir, CredentialsLock& lock,
                      const LockTiming& timing) {
  lock.release();
  ContextPtr ctx = ctxIn ? ctxIn : Context::background();
  if (auto err = createDirectory(dir)) return err;
  const std::string path = dir + "/credentials.yaml.lock";
  // The deadline uses the context clock, while staleness below uses system_clock because st_mtim
  // is wall-clock time.
  const auto deadline = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timing.wait);
  auto failed = [&](int errnum) {
    return userError("Cannot lock " + path + ": " + systemErrorText("open", path, errnum) + ".");
  };
  for (;;) {
    int e = LockTaker::create(dir, path, lock);
    if (e == 0) return nullptr;
    if (e != EEXIST) return failed(e);

    {
      // The guard covers the lstat, unlink and second create together, so two waiters never both
      // break one stale file and then delete each other's new lock.
      DirectoryGuard guard(dir);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) {
        auto modified =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // With stale at 60 s, a file last modified 90 s ago is removed and created again; if
        // unlink fails, the loop just waits.
        if (std::chrono::system_clock::now() - modified > timing.stale && ::unlink(path.c_str()) == 0) {
          e = LockTaker::create(dir, path, lock);
          if (e == 0) return nullptr;
          if (e != EEXIST) return failed(e);
        }
      }
    }

    // Checked after an attempt, so a zero wait still tries once before giving up.
    if (Context::Clock::now() > deadline) {
      return userError("Another kovra command holds " + path + ": try again, or remove the file if none runs.");
    }
    // sleep returns the context's error when the context ends first.
    if (auto err = ctx->sleep(timing.poll)) return err;
  }
}

}  // namespace kovra::config
