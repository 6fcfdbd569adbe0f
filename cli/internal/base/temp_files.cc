#include "cli/internal/base/temp_files.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

namespace kovra {
namespace {

// Every signal whose default action ends the program and that another
// process may send it: the classic ones, PWR, STKFLT, IO, SYS, TRAP and ABRT,
// and the real-time signals from SIGRTMIN to SIGRTMAX. (SIGPIPE is ignored,
// and the faults a program raises itself, such as SIGSEGV, are left to the
// sanitizers.) SIGRTMIN and SIGRTMAX are known only when the program runs,
// so the set is made on first use; it is read by the handler, by signal
// number, once made.
constexpr int fixedEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM,   SIGUSR1, SIGUSR2,
                                      SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPWR,    SIGSTKFLT, SIGIO,
                                      SIGSYS,  SIGTRAP, SIGABRT};

struct endingSignalSet {
  int list[NSIG] = {};
  int count = 0;
  bool member[NSIG] = {};
  sigset_t set;

  endingSignalSet() {
    sigemptyset(&set);
    for (int sig : fixedEndingSignals) add(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) add(sig);
  }
  void add(int sig) {
    if (sig <= 0 || sig >= NSIG || member[sig]) return;
    member[sig] = true;
    list[count++] = sig;
    sigaddset(&set, sig);
  }
};

const endingSignalSet& endingSignals() {
  static const endingSignalSet* signals = new endingSignalSet();
  return *signals;
}

// One marked file. The table is fixed so that the signal handler reads it
// without taking a lock or touching the heap: a slot is claimed (busy),
// filled, then published (set); the handler looks only at set slots, and
// waits while a slot is changing (its file being made or removed on a
// thread that blocks the ending signals meanwhile).
enum slotState : int { slotFree = 0, slotBusy = 1, slotChanging = 2, slotSet = 3 };
struct slot {
  std::atomic<int> state{slotFree};
  pid_t owner = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  // Compared too when set (a file left as made).
  bool timed = false;
  struct timespec mtime {};
  char path[PATH_MAX] = {};
};
slot slots[16];

// Guards the count of marks and the installing and removing of handlers.
std::mutex& installMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
int marked = 0;
// What each ending signal did before the handler below took it over, by
// signal number.
struct sigaction previous[NSIG];
bool watched[NSIG];

// How long a signal waits for a file being made or removed on another
// thread: the few system calls that step takes, or a second at most.
constexpr int kChangeWaitSteps = 1000;
constexpr long kChangeWaitStepNanos = 1000000;

// Removes every marked file that still is the file marked. A child between
// fork and exec runs this handler too: it must not remove its parent's
// files.
void removeMarked() {
  pid_t self = getpid();
  for (auto& s : slots) {
    int state = s.state.load(std::memory_order_acquire);
    if ((state != slotSet && state != slotChanging) || s.owner != self) continue;
    for (int i = 0; state == slotChanging && i < kChangeWaitSteps; i++) {
      timespec step{0, kChangeWaitStepNanos};
      nanosleep(&step, nullptr);
      state = s.state.load(std::memory_order_acquire);
    }
    if (state != slotSet) continue;
    struct stat st;
    if (lstat(s.path, &st) != 0 || st.st_dev != s.dev || st.st_ino != s.ino) continue;
    if (s.timed && (st.st_mtim.tv_sec != s.mtime.tv_sec || st.st_mtim.tv_nsec != s.mtime.tv_nsec)) continue;
    unlink(s.path);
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
  if (sig <= 0 || sig >= NSIG || !endingSignals().member[sig]) return;
  const struct sigaction& before = previous[sig];
  pid_t self = getpid();
  // A trap or a refused system call that this thread itself caused (not
  // one sent by another process) ends the program here: returning would
  // run on past it.
  bool raisedHere = info != nullptr && info->si_code > 0 && (sig == SIGTRAP || sig == SIGSYS);
  if ((before.sa_flags & SA_SIGINFO) != 0) {
    if (before.sa_sigaction != nullptr) before.sa_sigaction(sig, info, context);
  } else if (before.sa_handler == SIG_DFL && !raisedHere && gettid() != self && tgkill(self, self, sig) == 0) {
    // Passed on to the main thread, which makes and removes the settings'
    // files with the ending signals blocked: there the signal comes between
    // two such steps, never within one, and that thread cannot make another
    // file while the marked ones are being removed here. It takes the
    // signal at once, or as soon as it no longer blocks it.
    errno = saved;
    return;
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
  const endingSignalSet& ending = endingSignals();
  for (int k = 0; k < ending.count; k++) {
    int sig = ending.list[k];
    struct sigaction now;
    if (sigaction(sig, nullptr, &now) != 0) continue;
    // Still ours: another handler that was put over it has put it back.
    if (isOurs(now)) continue;
    watched[sig] = false;
    if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) continue;
    previous[sig] = now;
    struct sigaction sa {};
    sa.sa_sigaction = onEndingSignal;
    // A signal that ended the program at once before may now be passed on
    // to the main thread: a call it breaks off on this thread is restarted
    // meanwhile.
    bool ended = (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL;
    sa.sa_flags = SA_SIGINFO | (ended ? SA_RESTART : now.sa_flags & SA_RESTART);
    sa.sa_mask = ending.set;
    if (sigaction(sig, &sa, nullptr) == 0) watched[sig] = true;
  }
}

void removeLocked() {
  const endingSignalSet& ending = endingSignals();
  for (int k = 0; k < ending.count; k++) {
    int sig = ending.list[k];
    if (!watched[sig]) continue;
    struct sigaction now;
    if (sigaction(sig, nullptr, &now) != 0) continue;
    // A handler put over ours since is left alone; it puts ours back when
    // it goes, and ours then passes every signal on as before.
    if (isOurs(now)) sigaction(sig, &previous[sig], nullptr);
  }
}

// Claims a free slot for this process, with the handlers installed; -1
// when the table is full.
int claimSlot() {
  for (int i = 0; i < static_cast<int>(std::size(slots)); i++) {
    int expected = slotFree;
    if (!slots[i].state.compare_exchange_strong(expected, slotBusy, std::memory_order_acq_rel)) continue;
    slots[i].owner = getpid();
    std::lock_guard<std::mutex> lock(installMutex());
    if (marked++ == 0) installLocked();
    return i;
  }
  return -1;
}

void freeSlot(int i) {
  slots[i].state.store(slotFree, std::memory_order_release);
  std::lock_guard<std::mutex> lock(installMutex());
  if (--marked == 0) removeLocked();
}

}  // namespace

EndingSignalsHeld::EndingSignalsHeld() { pthread_sigmask(SIG_BLOCK, &endingSignals().set, &before_); }

EndingSignalsHeld::~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

void TemporaryFileMark::set(const std::string& path, int fd) {
  clear();
  struct stat st;
  if (path.size() >= PATH_MAX || fstat(fd, &st) != 0) return;
  int i = claimSlot();
  if (i < 0) return;
  slot& s = slots[i];
  std::memcpy(s.path, path.c_str(), path.size() + 1);
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.timed = false;
  s.state.store(slotSet, std::memory_order_release);
  slot_ = i;
}

int TemporaryFileMark::create(std::string& path, const std::function<int(char* path)>& make, bool unwritten) {
  clear();
  EndingSignalsHeld held;
  int i = path.size() < PATH_MAX ? claimSlot() : -1;
  if (i < 0) {
    std::string name = path;
    int fd = make(name.data());
    if (fd >= 0) path = name.c_str();
    return fd;
  }
  slot& s = slots[i];
  std::memcpy(s.path, path.c_str(), path.size() + 1);
  s.state.store(slotChanging, std::memory_order_release);
  int fd = make(s.path);
  int saved = errno;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    freeSlot(i);
    errno = saved;
    return fd;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.timed = unwritten;
  s.mtime = st.st_mtim;
  s.state.store(slotSet, std::memory_order_release);
  slot_ = i;
  path = s.path;
  return fd;
}

void TemporaryFileMark::remove(const std::function<void()>& removeFile) {
  if (slot_ < 0) {
    removeFile();
    return;
  }
  EndingSignalsHeld held;
  slots[slot_].state.store(slotChanging, std::memory_order_release);
  removeFile();
  freeSlot(std::exchange(slot_, -1));
}

void TemporaryFileMark::clear() {
  if (slot_ < 0) return;
  freeSlot(std::exchange(slot_, -1));
}

}  // namespace kovra
