#include "tests/e2e/harness_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace kovra::e2e {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe2(fd, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  void Close(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

std::string Upper(std::string s) {
  for (auto& c : s) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reaps a child whose output has ended: it is exiting, yet one that closed
// its output and lives on is killed at the deadline. Gives its wait status.
int ReapBy(pid_t pid, Clock::time_point end, bool& timed_out) {
  int wstatus = 0;
  while (true) {
    pid_t w = waitpid(pid, &wstatus, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) return wstatus;
    if (Clock::now() >= end) {
      timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      return wstatus;
    }
    usleep(5000);
  }
}

void TakeStatus(int wstatus, RunResult& result) {
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
}

}  // namespace

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::optional<std::string>& stdin_text, std::chrono::milliseconds timeout) {
  // The harness writes to a child that may exit early.
  signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + path);
  in.Close(0);
  out.Close(1);
  err.Close(1);
  if (!stdin_text) in.Close(1);

  RunResult result;
  std::string_view pending = stdin_text ? std::string_view(*stdin_text) : std::string_view();
  if (stdin_text && pending.empty()) in.Close(1);
  if (in.fd[1] >= 0) fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  auto end = Clock::now() + timeout;
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    for (int fd : {out.fd[0], err.fd[0]}) {
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    }
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    int r = poll(fds, n, static_cast<int>(std::min<long long>(left, 200)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    for (int i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.fd[1]) {
        ssize_t w = write(in.fd[1], pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if (w < 0 && errno != EAGAIN) pending = {};
        if (pending.empty()) in.Close(1);
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out.fd[0];
      if (got > 0) {
        (is_out ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        is_out ? out.Close(0) : err.Close(0);
      }
    }
  }
  in.Close(1);
  int wstatus = 0;
  if (result.timed_out) {
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
  } else {
    wstatus = ReapBy(pid, end, result.timed_out);
  }
  TakeStatus(wstatus, result);
  return result;
}

ExecArgs::ExecArgs(const std::string& path, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& environment) {
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  for (const auto& [k, v] : environment) entries.push_back(k + "=" + v);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
}

Background::Background(const std::string& path, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& environment) {
  signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  ExecArgs exec(path, args, environment);
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, exec.argv.data(), exec.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + path);
  std::swap(in_, in.fd[1]);
  std::swap(out_, out.fd[0]);
  std::swap(err_, err.fd[0]);
}

Background::~Background() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

bool Background::Feed(std::string_view bytes) {
  while (!bytes.empty() && in_ >= 0) {
    ssize_t n = write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return bytes.empty();
}

void Background::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool Background::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (result_.out.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_);
      out_ = -1;
    } else {
      result_.out.append(buf, static_cast<size_t>(n));
    }
  }
  return true;
}

void Background::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

RunResult Background::Wait(std::chrono::milliseconds timeout) {
  CloseInput();
  auto end = Clock::now() + timeout;
  while ((out_ >= 0 || err_ >= 0) && Clock::now() < end) {
    pollfd fds[2];
    int n = 0;
    for (int fd : {out_, err_}) {
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    }
    if (poll(fds, n, 200) <= 0) continue;
    for (int i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_;
      if (got > 0) {
        (is_out ? result_.out : result_.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        (is_out ? out_ : err_) = -1;
      }
    }
  }
  int wstatus = pid_ > 0 ? ReapBy(pid_, end, result_.timed_out) : 0;
  pid_ = -1;
  TakeStatus(wstatus, result_);
  return result_;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kovra-e2e-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Harness::Harness(fake::Options options) : fake_(std::make_unique<fake::Platform>(std::move(options))) {
  fake_->Start();
}

Harness::~Harness() { fake_->Stop(); }

std::string Harness::Binary() {
  const char* b = std::getenv("KOVRA_BINARY");
  if (!b || !*b || access(b, X_OK) != 0) return "";
  return b;
}

std::map<std::string, std::string> Harness::Environment() const {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/bin:/bin";
  env["HOME"] = home_.path();
  env["KOVRA_CONFIG_DIR"] = config_.path();
  env["NO_PROXY"] = "127.0.0.1,localhost";
  for (const auto& ep : fake_->endpoints()) env["KOVRA_" + Upper(ep) + "_ENDPOINT"] = fake_->url(ep);
  env["KOVRA_ISSUER"] = fake_->http().url();
  return env;
}

RunResult Harness::Run(const std::vector<std::string>& args, const RunOptions& options) {
  std::string binary = Binary();
  if (binary.empty()) throw std::runtime_error("KOVRA_BINARY does not name a program");
  auto env = Environment();
  for (const auto& [k, v] : options.env) env[k] = v;
  for (const auto& k : options.unset) env.erase(k);
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  return RunProgram(binary, args, entries, options.stdin_text, options.timeout);
}

RunResult RunOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& environment) {
  ExecArgs exec(binary, args, environment);
  RunResult result;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return result;
  if (pid == 0) {
    execve(binary.c_str(), exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    result.out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timed_out = true;
      break;
    }
    usleep(10000);
  }
  close(master);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

int ListenOnLoopback(int& port) {
  port = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace kovra::e2e
