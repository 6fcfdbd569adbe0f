/*
 * Checks the credentials lock. lockCredentials takes the file credentials.yaml.lock in a directory
 * into a CredentialsLock, waiting under a LockTiming, and release or destruction removes the file
 * and then runs onRelease once. The tests cover: the mode bits of the file and directory; a second
 * taker that waits out its limit and gives up; a waiter that takes the lock once it is freed; a
 * stale file broken by its age; a file that is no longer this lock's being left alone; removal
 * when a forked child ends by a signal; cancellation through a Context; and the message for other
 * failures.
 */
#include "cli/internal/config/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/cli/internal/config/temp_dir.h"

namespace kovra::config {
namespace {

using namespace std::chrono_literals;
using kovra::testing::fileExists;
using kovra::testing::fileMode;
using kovra::testing::TempDir;
using kovra::testing::writeFile;

// The first field bounds the wait: a refused taker spends at least 300ms. The last field is the
// age beyond which a lock file is stale: a file 61s old is broken at once, one 10s old is not.
// Most tests use this short timing so a refused attempt ends quickly.
const LockTiming fast{300ms, 10ms, 60s};

// Sets both the access and the modification time to `by` seconds before now, so the lock code sees
// an old file without the test sleeping. A failed ASSERT here returns from age only, not from the
// calling test.
void age(const std::string& path, std::chrono::seconds by) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CredentialsLock, TakenExclusivelyAndReleased) {
  TempDir tmp;
  std::string dir = tmp / "cfg";
  std::string path = dir + "/credentials.yaml.lock";
  CredentialsLock lock;
  // The missing cfg directory is made by lockCredentials itself, with mode 0700, and the lock file
  // gets 0600.
  ASSERT_EQ(lockCredentials(Context::background(), dir, lock, fast), nullptr);
  EXPECT_TRUE(lock.held());
  EXPECT_TRUE(fileExists(path));
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(fileMode(dir), 0700u);

  // A second taker waits, then gives up with the message.
  CredentialsLock second;
  auto start = std::chrono::steady_clock::now();
  error err = lockCredentials(Context::background(), dir, second, fast);
  ASSERT_NE(err, nullptr);
  // The refusal comes only after the whole 300ms wait from fast has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(err->message(), "Another kovra command holds " + path + ": try again, or remove the file if none runs.");
  EXPECT_FALSE(second.held());

  lock.release();
  EXPECT_FALSE(fileExists(path));
  ASSERT_EQ(lockCredentials(Context::background(), dir, second, fast), nullptr);
  {
    // Moving hands the held lock to moved. Its destruction at the end of the block removes the
    // file, while the moved-from second does not.
    CredentialsLock moved = std::move(second);
    EXPECT_TRUE(moved.held());
  }
  EXPECT_FALSE(fileExists(path));  // released when it went out of scope
}

// What the taker hangs on the lock runs once, after the file is gone, on an
// explicit release as on destruction.
TEST(CredentialsLock, OnReleaseRunsOnceAfterTheFileIsRemoved) {
  TempDir tmp;
  const std::string path = tmp.path() + "/credentials.yaml.lock";
  for (bool explicitRelease : {true, false}) {
    int runs = 0;
    bool fileGone = false;
    {
      CredentialsLock lock;
      ASSERT_EQ(lockCredentials(nullptr, tmp.path(), lock, fast), nullptr);
      lock.onRelease = [&] {
        runs++;
        // The check is made inside the callback, so it proves the file is already gone when
        // onRelease runs.
        fileGone = !fileExists(path);
      };
      // On the explicit path the destructor runs too, so runs staying at 1 shows that onRelease
      // does not fire a second time.
      if (explicitRelease) lock.release();
    }
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(fileGone);
  }
}

TEST(CredentialsLock, WaiterTakesItOnceReleased) {
  TempDir tmp;
  CredentialsLock first;
  ASSERT_EQ(lockCredentials(nullptr, tmp.path(), first, fast), nullptr);
  // The holder is released after 50ms while the waiter may wait up to 120s. Success therefore
  // comes from seeing the release, not from a timeout.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    first.release();
  });
  CredentialsLock second;
  EXPECT_EQ(lockCredentials(nullptr, tmp.path(), second, LockTiming{120s, 10ms, 60s}), nullptr);
  releaser.join();
  EXPECT_TRUE(second.held());
}

TEST(CredentialsLock, StaleLockIsBrokenFreshOneIsNot) {
  TempDir tmp;
  std::string path = tmp / "credentials.yaml.lock";
  writeFile(path, "");
  age(path, 61s);
  CredentialsLock lock;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(lockCredentials(nullptr, tmp.path(), lock, LockTiming{5s, 10ms, 60s}), nullptr);
  // A stale file is taken at once, well under the 5s limit, instead of being waited on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  lock.release();
  EXPECT_FALSE(fileExists(path));

  writeFile(path, "");
  age(path, 10s);
  // Under the 60s threshold a 10s-old file is held. The wait in fast expires and the file stays.
  EXPECT_NE(lockCredentials(nullptr, tmp.path(), lock, fast), nullptr);
  EXPECT_TRUE(fileExists(path));
}

TEST(CredentialsLock, ReleaseLeavesALockThatIsNoLongerOurs) {
  TempDir tmp;
  std::string path = tmp / "credentials.yaml.lock";
  CredentialsLock mine;
  ASSERT_EQ(lockCredentials(nullptr, tmp.path(), mine, fast), nullptr);
  // Another process broke it as stale and took it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  CredentialsLock theirs;
  ASSERT_EQ(lockCredentials(nullptr, tmp.path(), theirs, fast), nullptr);
  // Releasing mine must leave theirs' file in place, because it is no longer the file mine made.
  mine.release();
  EXPECT_TRUE(fileExists(path));
  theirs.release();
  EXPECT_FALSE(fileExists(path));
}

// A signal that ends the program while the lock is held removes it, unless
// it is no longer the file this process made (broken as stale and made again
// by another process, with the same inode, as its time shows), and the
// program still ends by that signal.
TEST(CredentialsLock, AnEndingSignalRemovesTheLockWhileItIsHeld) {
  TempDir tmp;
  const std::string path = tmp / "credentials.yaml.lock";
  for (bool remade : {false, true}) {
    for (int sig : {SIGHUP, SIGUSR1, SIGALRM}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (remade ? ", remade" : ""));
      // The signal is raised in a forked child, so only the child ends. Its default disposition is
      // restored so that raise terminates it. The exit codes 10 (lock not taken) and 3 (survived
      // the signal) both fail the parent's WIFSIGNALED check.
      pid_t pid = fork();
      if (pid == 0) {
        ::signal(sig, SIG_DFL);
        CredentialsLock lock;
        if (lockCredentials(nullptr, tmp.path(), lock, fast) != nullptr) _exit(10);
        if (remade) age(path, 61s);
        ::raise(sig);
        _exit(3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), sig);
      EXPECT_EQ(fileExists(path), remade);
      ::unlink(path.c_str());
    }
  }
}

TEST(CredentialsLock, ContextEndsTheWait) {
  TempDir tmp;
  CredentialsLock held;
  ASSERT_EQ(lockCredentials(nullptr, tmp.path(), held, fast), nullptr);
  // The wait is cancelled after 30ms although the waiter would wait 10s, and the error it returns
  // must be recognised as a cancellation.
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx->cancel();
  });
  CredentialsLock waiter;
  error err = lockCredentials(ctx, tmp.path(), waiter, LockTiming{10s, 10ms, 60s});
  canceller.join();
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(Context::isCanceled(err));
}

TEST(CredentialsLock, OtherFailuresAreReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir tmp;
  // A directory that is only readable and searchable makes creating the lock file fail with
  // permission denied. Write access is given back before any ASSERT can return, so TempDir can
  // still remove the directory.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0500), 0);
  CredentialsLock lock;
  error err = lockCredentials(nullptr, tmp.path(), lock, fast);
  ::chmod(tmp.path().c_str(), 0700);
  ASSERT_NE(err, nullptr);
  std::string path = tmp / "credentials.yaml.lock";
  EXPECT_EQ(err->message(), "Cannot lock " + path + ": open " + path + ": permission denied.");
}

}  // namespace
}  // namespace kovra::config
