// The console on a POSIX terminal: termios raw mode and TIOCGWINSZ.
#ifndef _WIN32

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "cli/internal/cli/frame/terminal.h"

namespace kovra::cli {
namespace {

error sysError(const char* what) { return newError(std::string(what) + ": " + std::strerror(errno)); }

// While the console is raw, a signal that ends the program (Ctrl-C is a byte
// then, so these come from elsewhere) first puts the saved mode back, so that
// no way out leaves the user's terminal raw; then the signal ends the program
// the default way.
constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
int rawFd = -1;
termios rawSaved{};
struct sigaction previousActions[std::size(endingSignals)];

void restoreThenEnd(int sig) {
  if (rawFd >= 0) tcsetattr(rawFd, TCSANOW, &rawSaved);
  signal(sig, SIG_DFL);
  raise(sig);
}

void watchEndingSignals(int fd, const termios& saved) {
  rawFd = fd;
  rawSaved = saved;
  struct sigaction sa {};
  sa.sa_handler = restoreThenEnd;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(endingSignals); i++) sigaction(endingSignals[i], &sa, &previousActions[i]);
}

void unwatchEndingSignals() {
  for (size_t i = 0; i < std::size(endingSignals); i++) sigaction(endingSignals[i], &previousActions[i], nullptr);
  rawFd = -1;
}

class stdinTerminal final : public Terminal {
 public:
  explicit stdinTerminal(int fd) : fd_(fd) {}

  error MakeRaw(std::function<void()>& restore) override {
    termios saved{};
    if (tcgetattr(fd_, &saved) != 0) return sysError("tcgetattr");
    termios raw = saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &raw) != 0) return sysError("tcsetattr");
    int fd = fd_;
    watchEndingSignals(fd, saved);
    restore = [fd, saved] {
      tcsetattr(fd, TCSANOW, &saved);
      unwatchEndingSignals();
    };
    return nullptr;
  }

  ResizeTicks Resized() override { return resizeSignals(); }

  error Size(int& columns, int& rows) override {
    winsize ws{};
    if (ioctl(fd_, TIOCGWINSZ, &ws) != 0) return sysError("ioctl TIOCGWINSZ");
    columns = ws.ws_col;
    rows = ws.ws_row;
    return nullptr;
  }

 private:
  int fd_;
};

}  // namespace

void restoreRawConsole() noexcept {
  if (rawFd >= 0) tcsetattr(rawFd, TCSANOW, &rawSaved);
}

std::shared_ptr<Terminal> processTerminal() {
  termios t{};
  if (tcgetattr(STDIN_FILENO, &t) != 0) return nullptr;
  return std::make_shared<stdinTerminal>(STDIN_FILENO);
}

}  // namespace kovra::cli

#endif
