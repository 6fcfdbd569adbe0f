/*
 * Runs a program on a new pseudo-terminal through forkpty and lets a test drive it from the master
 * side: Type writes input, Resize sets the window size, Settings reads the terminal's termios, and
 * Drain appends whatever the program wrote to out_. Output only collects while WaitFor or Wait is
 * looping on Drain, so a test must call one of them to see new text. Wait reaps the child and sets
 * done_, and the destructor kills and reaps the child itself only when done_ is still false.
 */
#include "tests/e2e/terminal_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tests/e2e/harness_support.h"

namespace kovra::e2e {

using Clock = std::chrono::steady_clock;

TerminalSession::TerminalSession(const std::string& binary, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& environment, int columns, int rows) {
  // Built before forking, so the child has nothing to prepare and only calls execve.
  ExecArgs exec(binary, args, environment);
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  pid_ = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    execve(binary.c_str(), exec.argv.data(), exec.envp.data());
    // Reached only when execve fails, so Wait then reports exit status 127.
    _exit(127);
  }
  // The master shares the terminal's settings on Linux.
  tcgetattr(master_, &initial_);
}

TerminalSession::~TerminalSession() {
  // Only a child that Wait has not reaped is killed and reaped here, so none is left running or
  // unreaped.
  if (!done_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (master_ >= 0) close(master_);
}

void TerminalSession::Type(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = write(master_, bytes.data() + at, bytes.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
}

void TerminalSession::Resize(int columns, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  ioctl(master_, TIOCSWINSZ, &ws);
}

void TerminalSession::Signal(int sig) { kill(pid_, sig); }

void TerminalSession::Drain(std::chrono::milliseconds timeout) {
  pollfd p{master_, POLLIN, 0};
  // A timeout or poll error reads nothing. Otherwise one read takes at most 4096 bytes, so longer
  // output needs several calls.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n > 0) out_.append(buf, static_cast<size_t>(n));
}

bool TerminalSession::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    if (Clock::now() >= end) return false;
    // Short polls keep the deadline check close to the requested timeout.
    Drain(std::chrono::milliseconds(50));
  }
  return true;
}

int TerminalSession::Wait(std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  int status = 0;
  while (!done_) {
    // Reading while waiting keeps the program from blocking on a full terminal buffer.
    Drain(std::chrono::milliseconds(20));
    pid_t w = waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      done_ = true;
      break;
    }
    if (Clock::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      done_ = true;
      // On timeout the program is killed and -2 is returned, so signal_ is left unchanged.
      return -2;
    }
  }
  // Collects output the program wrote just before it ended.
  for (int i = 0; i < 5; i++) Drain(std::chrono::milliseconds(10));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
  return -1;
}

termios TerminalSession::Settings() const {
  termios t{};
  tcgetattr(master_, &t);
  return t;
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace kovra::e2e
