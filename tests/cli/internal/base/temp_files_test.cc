#include "cli/internal/base/temp_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace kovra {
namespace {

class TemporaryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovra-temp.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs body in a child process and gives its wait status.
  static int inChild(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  // Creates path and marks it; the mark lives as long as the process.
  static void makeMarked(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) _exit(10);
    auto* mark = new TemporaryFileMark();
    mark->set(path, fd);
  }

  bool exists(const std::string& name) const { return std::filesystem::exists(dir + "/" + name); }

  std::string dir;
};

// A signal with its default action removes the marked files, then ends the
// program by that signal.
TEST_F(TemporaryFiles, AnEndingSignalRemovesThemAndStillEndsTheProgram) {
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
                  SIGPWR, SIGSTKFLT, SIGIO, SIGSYS, SIGTRAP, SIGABRT, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX}) {
    SCOPED_TRACE(strsignal(sig));
    std::string a = dir + "/a", b = dir + "/b";
    int status = inChild([&] {
      struct rlimit noCore {0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      signal(sig, SIG_DFL);
      makeMarked(a);
      makeMarked(b);
      kill(getpid(), sig);
      _exit(3);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(exists("a"));
    EXPECT_FALSE(exists("b"));
  }
}

// Only the file marked goes: one renamed into place, or another file put
// at the marked name since, stays.
TEST_F(TemporaryFiles, OnlyTheMarkedFileIsRemoved) {
  int status = inChild([&] {
    makeMarked(dir + "/moved");
    rename((dir + "/moved").c_str(), (dir + "/final").c_str());
    int other = open((dir + "/moved").c_str(), O_WRONLY | O_CREAT, 0600);
    close(other);
    makeMarked(dir + "/gone");
    raise(SIGTERM);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_TRUE(exists("final"));
  EXPECT_TRUE(exists("moved"));
  EXPECT_FALSE(exists("gone"));
}

// A handler that was there before is called instead, and the program goes
// on: its files are its own to finish or remove. A signal the program
// ignores stays ignored. With the last mark gone, the handlers are the ones
// from before.
TEST_F(TemporaryFiles, EarlierHandlersAndIgnoredSignalsAreKept) {
  static volatile sig_atomic_t caught = 0;
  int status = inChild([&] {
    struct sigaction own {};
    own.sa_handler = [](int sig) { caught = sig; };
    sigemptyset(&own.sa_mask);
    sigaction(SIGINT, &own, nullptr);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    {
      int fd = open((dir + "/kept").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      TemporaryFileMark mark;
      mark.set(dir + "/kept", fd);
      raise(SIGINT);
      raise(SIGHUP);
      if (caught != SIGINT) _exit(4);
      if (access((dir + "/kept").c_str(), F_OK) != 0) _exit(5);
      close(fd);
    }
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    if (now.sa_handler != own.sa_handler || (now.sa_flags & SA_SIGINFO) != 0) _exit(6);
    sigaction(SIGTERM, nullptr, &now);
    if (now.sa_handler != SIG_DFL || (now.sa_flags & SA_SIGINFO) != 0) _exit(7);
    sigaction(SIGHUP, nullptr, &now);
    if (now.sa_handler != SIG_IGN) _exit(8);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(exists("kept"));
}

// A handler from before that ends the program itself (as the terminal's
// restorer does: back to the default action, then raise) has the files
// removed before the program ends.
TEST_F(TemporaryFiles, AnEarlierHandlerThatEndsTheProgramStillHasThemRemoved) {
  int status = inChild([&] {
    struct sigaction own {};
    own.sa_handler = [](int sig) {
      signal(sig, SIG_DFL);
      raise(sig);
    };
    sigemptyset(&own.sa_mask);
    sigaction(SIGTERM, &own, nullptr);
    makeMarked(dir + "/t");
    raise(SIGTERM);
    _exit(3);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(exists("t"));
}

// Runs step in a child process, on its main thread or on another one while
// the main thread waits, and gives the child's wait status. The child ends
// by SIGUSR1 or by a status of its own.
int onEitherThread(bool onMainThread, const std::function<void()>& step) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGUSR1, SIG_DFL);
    std::thread other([&] {
      if (!onMainThread) step();
      for (;;) pause();
    });
    if (onMainThread) step();
    for (;;) pause();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Sends SIGUSR1 to the process, which a thread that does not block it takes
// meanwhile, and gives it time to.
void signalMeanwhile() {
  kill(getpid(), SIGUSR1);
  timespec pauseTime{0, 100000000};
  nanosleep(&pauseTime, nullptr);
}

int makeLock(char* name) { return open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }

// A file is made and marked as one step: a signal that comes in between,
// taken on the thread that makes the file (passed on from another thread)
// or on another thread, still has it removed.
TEST_F(TemporaryFiles, ASignalTakenWhileAFileIsMadeStillRemovesIt) {
  for (bool onMainThread : {true, false}) {
    SCOPED_TRACE(onMainThread ? "made on the main thread" : "made on another thread");
    int status = onEitherThread(onMainThread, [&] {
      std::string path = dir + "/.made.XXXXXX";
      auto* mark = new TemporaryFileMark();
      int fd = mark->create(path, [](char* name) {
        int made = mkostemp(name, O_CLOEXEC);
        signalMeanwhile();
        return made;
      });
      if (fd < 0) _exit(10);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
}

// The mark goes with the file as one step: a signal that comes meanwhile
// leaves what is at the name then. Here the step leaves the file, as if
// another one had been made at its name since with the same inode and time.
TEST_F(TemporaryFiles, ASignalTakenWhileAFileIsRemovedLeavesWhatIsThereSince) {
  for (bool onMainThread : {true, false}) {
    SCOPED_TRACE(onMainThread ? "removed on the main thread" : "removed on another thread");
    int status = onEitherThread(onMainThread, [&] {
      std::string path = dir + "/made.lock";
      TemporaryFileMark mark;
      if (mark.create(path, makeLock, true) < 0) _exit(10);
      mark.remove(signalMeanwhile);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);
    EXPECT_TRUE(exists("made.lock"));
    std::filesystem::remove(dir + "/made.lock");
  }
}

}  // namespace
}  // namespace kovra
