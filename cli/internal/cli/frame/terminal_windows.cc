// The Windows console on standard input: console modes and the screen buffer.
// Built only for Windows; Linux builds use the POSIX terminal.
#ifdef _WIN32

#include <windows.h>

#include <string>

#include "cli/internal/cli/frame/terminal.h"

namespace kovra::cli {
namespace {

// The console left raw, and its mode before, for restoreRawConsole.
HANDLE rawConsole = nullptr;
DWORD rawSaved = 0;

error lastError(const char* what) { return newError(std::string(what) + ": error " + std::to_string(GetLastError())); }

class stdinTerminal final : public Terminal {
 public:
  explicit stdinTerminal(HANDLE fd) : fd_(fd) {}

  error MakeRaw(std::function<void()>& restore) override {
    DWORD mode = 0;
    if (!GetConsoleMode(fd_, &mode)) return lastError("GetConsoleMode");
    DWORD raw = mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    raw |= ENABLE_VIRTUAL_TERMINAL_INPUT;
    if (!SetConsoleMode(fd_, raw)) return lastError("SetConsoleMode");
    HANDLE fd = fd_;
    rawConsole = fd;
    rawSaved = mode;
    restore = [fd, mode] {
      SetConsoleMode(fd, mode);
      rawConsole = nullptr;
    };
    return nullptr;
  }

  // This console has no resize signal, so the size is polled.
  ResizeTicks Resized() override { return resizeSignals(); }

  error Size(int& columns, int& rows) override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(fd_, &info)) return lastError("GetConsoleScreenBufferInfo");
    columns = info.srWindow.Right - info.srWindow.Left + 1;
    rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    return nullptr;
  }

 private:
  HANDLE fd_;
};

}  // namespace

void restoreRawConsole() noexcept {
  if (rawConsole != nullptr) SetConsoleMode(rawConsole, rawSaved);
}

std::shared_ptr<Terminal> processTerminal() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return nullptr;
  return std::make_shared<stdinTerminal>(in);
}

}  // namespace kovra::cli

#endif
