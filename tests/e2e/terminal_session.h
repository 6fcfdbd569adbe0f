// A program run on a pseudo-terminal that a test talks to while it runs:
// types into it, changes its window size, reads what it wrote, signals it,
// and reads the terminal's settings before and after.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kovra::e2e {

class TerminalSession {
 public:
  // Starts binary with args and exactly the environment given, on a new
  // terminal of columns x rows in its ordinary (cooked) mode.
  TerminalSession(const std::string& binary, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& environment, int columns = 100, int rows = 30);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Writes bytes as if typed.
  void Type(const std::string& bytes);
  // Changes the window size.
  void Resize(int columns, int rows);
  // Sends a signal to the program.
  void Signal(int sig);
  // Reads until the output holds text or the time is up; whether it does.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::minutes(2));
  // Waits for the program to end (killing it after the time); its exit
  // status, or -1 when a signal ended it (see signal()).
  int Wait(std::chrono::milliseconds timeout = std::chrono::minutes(2));
  int signal() const { return signal_; }

  const std::string& output() const { return out_; }
  // The terminal's settings now, and when it was made.
  termios Settings() const;
  const termios& initial() const { return initial_; }

 private:
  void Drain(std::chrono::milliseconds timeout);

  int master_ = -1;
  pid_t pid_ = -1;
  bool done_ = false;
  int signal_ = 0;
  std::string out_;
  termios initial_{};
};

// Whether two terminal settings are the same in every flag and control
// character.
bool SameSettings(const termios& a, const termios& b);

}  // namespace kovra::e2e
