#include "cli/internal/base/temp_files.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

namespace kovra {
namespace {

// Every signal whose default action ends the program and that a user or the
// system may send it (SIGPIPE is ignored, and the faults a program raises
// itself, such as SIGSEGV, are left alone).
constexpr int endingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGALRM, SIGUSR1,
                                 SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

// One marked file. The table is fixed so that the signal handler reads it
// without taking a lock or touching the heap: a slot is claimed (busy),
// filled, then published (set); the handler looks only at set slots.
enum slotState : int { slotFree = 0, slotBusy = 1, slotSet = 2 };
struct slot {
  std::atomic<int> state{slotFree};
  pid_t owner = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  char path[PATH_MAX] = {};
};
slot slots[16];

// Guards the count of marks and the installing and removing of handlers.
std::mutex& installMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
int marked = 0;
// What each ending signal did before the handler below took it over.
struct sigaction previous[std::size(endingSignals)];
bool watched[std::size(endingSignals)];

// Removes every marked file that still is the file marked. A child between
// fork and exec runs this handler too: it must not remove its parent's
// files.
void removeMarked() {
  pid_t self = getpid();
  for (auto& s : slots) {
    if (s.state.load(std::memory_order_acquire) != slotSet || s.owner != self) continue;
    struct stat st;
    if (lstat(s.path, &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino) unlink(s.path);
  }
}

// Whether sig, set back to its default action and pending, ends the program
// as soon as this handler returns.
bool endsOnReturn(int sig) {
  struct sigaction now;
  if (sigaction(sig, nullptr, &now) != 0) return false;
  if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) return false;
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, sig) == 1;
}

void onEndingSignal(int sig, siginfo_t* info, void* context) {
  int saved = errno;
  size_t i = 0;
  while (i < std::size(endingSignals) && endingSignals[i] != sig) i++;
  if (i == std::size(endingSignals)) return;
  const struct sigaction& before = previous[i];
  if ((before.sa_flags & SA_SIGINFO) != 0) {
    if (before.sa_sigaction != nullptr) before.sa_sigaction(sig, info, context);
  } else if (before.sa_handler == SIG_DFL) {
    // The files go first, then the signal ends the program the default way:
    // raised here, it stays pending until this handler returns.
    removeMarked();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
  } else if (before.sa_handler != SIG_IGN) {
    before.sa_handler(sig);
  }
  if (endsOnReturn(sig)) removeMarked();
  errno = saved;
}

bool isOurs(const struct sigaction& sa) { return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == onEndingSignal; }

void installLocked() {
  for (size_t i = 0; i < std::size(endingSignals); i++) {
    struct sigaction now;
    if (sigaction(endingSignals[i], nullptr, &now) != 0) continue;
    // Still ours: another handler that was put over it has put it back.
    if (isOurs(now)) continue;
    watched[i] = false;
    if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) continue;
    previous[i] = now;
    struct sigaction sa {};
    sa.sa_sigaction = onEndingSignal;
    sa.sa_flags = SA_SIGINFO | (now.sa_flags & SA_RESTART);
    sigemptyset(&sa.sa_mask);
    for (int other : endingSignals) sigaddset(&sa.sa_mask, other);
    if (sigaction(endingSignals[i], &sa, nullptr) == 0) watched[i] = true;
  }
}

void removeLocked() {
  for (size_t i = 0; i < std::size(endingSignals); i++) {
    if (!watched[i]) continue;
    struct sigaction now;
    if (sigaction(endingSignals[i], nullptr, &now) != 0) continue;
    // A handler put over ours since is left alone; it puts ours back when
    // it goes, and ours then passes every signal on as before.
    if (isOurs(now)) sigaction(endingSignals[i], &previous[i], nullptr);
  }
}

}  // namespace

void TemporaryFileMark::set(const std::string& path, int fd) {
  clear();
  struct stat st;
  if (path.size() >= PATH_MAX || fstat(fd, &st) != 0) return;
  for (int i = 0; i < static_cast<int>(std::size(slots)); i++) {
    int expected = slotFree;
    if (!slots[i].state.compare_exchange_strong(expected, slotBusy, std::memory_order_acq_rel)) continue;
    slot& s = slots[i];
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    s.owner = getpid();
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    {
      std::lock_guard<std::mutex> lock(installMutex());
      if (marked++ == 0) installLocked();
    }
    s.state.store(slotSet, std::memory_order_release);
    slot_ = i;
    return;
  }
}

void TemporaryFileMark::clear() {
  if (slot_ < 0) return;
  slots[slot_].state.store(slotFree, std::memory_order_release);
  slot_ = -1;
  std::lock_guard<std::mutex> lock(installMutex());
  if (--marked == 0) removeLocked();
}

}  // namespace kovra
