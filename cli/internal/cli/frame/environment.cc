// The process hooks of the real process, and the two hook methods that fall
// back to the operating system.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "cli/internal/base/proxy.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/settings.h"
#include "cli/internal/cli/frame/signin.h"
#include "cli/internal/cli/frame/terminal.h"

// The process's own environment array, walked by childEnvironment.
extern char** environ;

namespace kovra::cli {
namespace {

// Judges only the file type that fstat reports. A failing fstat, such as on a closed descriptor,
// counts as no character device.
bool isCharDevice(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

// Owns the listening socket. fd_ is atomic, and close swaps in -1, so closing and then destroying
// releases the descriptor only once.
class tcpListener final : public Listener {
 public:
  tcpListener(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  ~tcpListener() override { close(); }
  int fd() const override { return fd_; }
  std::string address() const override { return address_; }
  void close() override {
    int fd = fd_.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

 private:
  std::atomic<int> fd_;
  std::string address_;
};

// Splits at the last colon, so an IPv6 host keeps its colons. "[::1]:0" gives host "::1" and port
// "0", and an empty host gives a null node, which AI_PASSIVE makes the wildcard address.
error listenTCP(const std::string& network, const std::string& address, std::unique_ptr<Listener>& out) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return newError("listen: unknown network " + network);
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return newError("listen " + network + " " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // "tcp" takes both families, and getaddrinfo's order decides which is tried first.
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return newError("listen " + network + " " + address + ": " + gai_strerror(rc));
  // Each failed attempt overwrites this, so the error reported is that of the last address tried.
  std::string lastError = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // SOCK_CLOEXEC keeps the socket out of any process this one starts.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int one = 1;
    // Lets the port be bound again while an old connection on it is in TIME_WAIT. A failure here
    // is ignored.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The first address that both binds and listens wins, with a backlog of 128, and the rest are
    // not tried.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      lastError = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    char text[INET6_ADDRSTRLEN] = "";
    int boundPort = 0;
    std::string where;
    // Any family other than AF_INET is read as IPv6 and shown in brackets.
    if (bound.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&bound);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      boundPort = ntohs(in->sin_port);
      where = std::string(text) + ":" + std::to_string(boundPort);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&bound);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      boundPort = ntohs(in6->sin6_port);
      where = "[" + std::string(text) + "]:" + std::to_string(boundPort);
    }
    // The address list is freed on the success path here and after the loop on failure.
    freeaddrinfo(res);
    out = std::make_unique<tcpListener>(fd, where);
    return nullptr;
  }
  freeaddrinfo(res);
  return newError("listen " + network + " " + address + ": " + lastError);
}

// Interrupts: SIGINT and SIGTERM are turned into the cancellation of every
// context registered here. The handlers are installed while at least one
// context waits and removed after.
struct interruptWatch {
  std::mutex mu;
  // Weak pointers keyed by id. Registration does not keep a context alive, and the cancel function
  // removes its own entry by id.
  std::vector<std::pair<int, std::weak_ptr<Context>>> contexts;
  int nextId = 1;
  // The signal handler writes one byte to pipe[1], and the watcher thread reads from pipe[0].
  int pipe[2] = {-1, -1};
  bool started = false;
  // The last signal caught while the handlers were installed.
  std::atomic<int> caught{0};
  struct sigaction oldInt {
  }, oldTerm{};
};

interruptWatch& watch() {
  // Allocated once and never destroyed, so the signal handler and the detached thread can still
  // reach it during static destruction at exit.
  static interruptWatch* w = new interruptWatch();
  return *w;
}

// Runs as a signal handler, so it only stores an atomic, writes one byte and restores errno, which
// the write may change. The (void)! discards the write's result.
void onSignal(int sig) {
  int saved = errno;
  watch().caught.store(sig);
  char b = 1;
  if (watch().pipe[1] >= 0) (void)!::write(watch().pipe[1], &b, 1);
  errno = saved;
}

// Starts one watcher thread per process. If pipe2 fails, started stays false, and the next
// registration tries again.
void startWatchLocked(interruptWatch& w) {
  if (w.started) return;
  if (::pipe2(w.pipe, O_CLOEXEC) != 0) return;
  w.started = true;
  int readFd = w.pipe[0];
  std::thread([readFd] {
    char b;
    for (;;) {
      ssize_t n = ::read(readFd, &b, 1);
      // A read interrupted by a signal is retried. End of file or any other error ends the thread.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::vector<std::shared_ptr<Context>> toCancel;
      {
        std::lock_guard<std::mutex> lock(watch().mu);
        for (auto& entry : watch().contexts)
          if (auto c = entry.second.lock()) toCancel.push_back(c);
      }
      for (auto& c : toCancel) c->cancel();
    }
  }).detach();
}

// caught is reset on every install, so a signal from an earlier watch is not passed on later.
// sa_flags stays 0, with no SA_RESTART, so a call blocked when the signal arrives fails with
// EINTR.
void installHandlersLocked(interruptWatch& w) {
  w.caught.store(0);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // The previous dispositions are saved so removeHandlersLocked can put them back.
  sigaction(SIGINT, &sa, &w.oldInt);
  sigaction(SIGTERM, &sa, &w.oldTerm);
}

void removeHandlersLocked(interruptWatch& w) {
  sigaction(SIGINT, &w.oldInt, nullptr);
  sigaction(SIGTERM, &w.oldTerm, nullptr);
}

// The handlers go in when the first context registers and come out when the last one unregisters.
// The returned function unregisters at most once through call_once, but cancels the context on
// every call.
std::pair<ContextPtr, std::function<void()>> untilInterruptedOS(const ContextPtr& parent) {
  auto ctx = Context::withCancel(parent);
  auto& w = watch();
  int id;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    startWatchLocked(w);
    // Install comes before adding the entry, because the empty check must see the list without
    // this context.
    if (w.contexts.empty()) installHandlersLocked(w);
    id = w.nextId++;
    w.contexts.emplace_back(id, ctx);
  }
  auto once = std::make_shared<std::once_flag>();
  auto cancel = [ctx, id, once] {
    std::call_once(*once, [&] {
      auto& w = watch();
      std::lock_guard<std::mutex> lock(w.mu);
      for (auto it = w.contexts.begin(); it != w.contexts.end(); ++it) {
        if (it->first == id) {
          w.contexts.erase(it);
          break;
        }
      }
      // Old handlers are restored only when no registered context is left.
      if (w.contexts.empty()) removeHandlersLocked(w);
    });
    ctx->cancel();
  };
  return {ctx, cancel};
}

}  // namespace

// After every watch has ended, re-raises the last caught signal with its default action, so the
// process dies by that signal. caught is read first, and it stays set after the handlers are
// removed.
void passOnInterrupt() {
  auto& w = watch();
  int sig = w.caught.load();
  if (sig == 0) return;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    // While any context is still registered, the signal is left to the watch.
    if (!w.contexts.empty()) return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::vector<std::string> childEnvironment() {
  // The match includes the '=', so only these exact names are dropped; a name such as
  // KOVRA_API_KEY_FILE is passed on.
  static constexpr std::string_view credentials[] = {"KOVRA_API_KEY=", "KOVRA_SSH_ASKPASS_PASSWORD="};
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool credential = false;
    for (std::string_view name : credentials) credential = credential || entry.substr(0, name.size()) == name;
    if (!credential) out.emplace_back(entry);
  }
  // The filtered list is then handed to restoreUserProxyEntries before it is returned.
  restoreUserProxyEntries(out);
  return out;
}

// The three streams are statics, so every Environment built here shares the same readers and
// writers.
Environment ProcessEnvironment() {
  static FdReader stdinReader(STDIN_FILENO);
  static FdWriter stdoutWriter(STDOUT_FILENO);
  static FdWriter stderrWriter(STDERR_FILENO);
  Environment env;
  env.Getenv = [](const std::string& name) {
    // An unset variable and an empty one both give "".
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
  env.UserConfigDir = systemUserConfigDir;
  env.Stdin = &stdinReader;
  env.StdinIsTerminal = [] { return isCharDevice(STDIN_FILENO); };
  env.Terminal = [] { return processTerminal(); };
  env.Stdout = &stdoutWriter;
  env.Stderr = &stderrWriter;
  env.StderrIsTerminal = [] { return isCharDevice(STDERR_FILENO); };
  env.OpenBrowser = openBrowser;
  return env;
}

// A Listen hook, when set, replaces the real TCP listener entirely.
error Environment::listen(const std::string& network, const std::string& address,
                          std::unique_ptr<Listener>& out) const {
  if (Listen) return Listen(network, address, out);
  return listenTCP(network, address, out);
}

// An UntilInterrupted hook, when set, replaces the signal watch, so no handlers are installed.
std::pair<ContextPtr, std::function<void()>> Environment::untilInterrupted(const ContextPtr& ctx) const {
  if (UntilInterrupted) return UntilInterrupted(ctx);
  return untilInterruptedOS(ctx);
}

// A Sleep hook replaces the context's own sleep, so the wait can be skipped.
error sleep(App& app, const ContextPtr& ctx, Duration d) {
  if (app.env.Sleep) return app.env.Sleep(ctx, d);
  return ctx->sleep(d);
}

}  // namespace kovra::cli
