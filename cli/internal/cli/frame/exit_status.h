// What every command that stands for a remote process (a process in a
// sandbox, a run's entrypoint) shares: the table of process signals, the
// exit status a process's end gives, and the short text of that end.
#pragma once

#include <map>
#include <string>

#include "cli/internal/base/errors.h"

namespace kovra::sandbox::v1 {
class ProcessExit;
}  // namespace kovra::sandbox::v1

namespace kovra::cli {

// The process API's signal names (HUP, INT, ...) to signal numbers.
const std::map<std::string, int>& signalNumbers();

// An error that carries the process's exit status, with an optional error to
// report; without one nothing is printed.
class exitError final : public Failure {
 public:
  exitError(int code, error err) : code(code), err(std::move(err)) {}
  std::string message() const override { return err ? err->message() : "exit status " + std::to_string(code); }
  error unwrap() const override { return err; }

  int code;
  error err;
};

// The Linux number of a Signal value (9 for SIGNAL_KILL); 0 for a value that
// has none.
int signalNumber(int signal);

// The command's result for a process that ended so (or has no exit): none
// for code 0, else an exitError with the status a shell would give.
error exitStatus(const std::string& name, const kovra::sandbox::v1::ProcessExit* exit);

// "code 0", "signal TERM", "timed out", "lost" or "sandbox stopped".
std::string exitText(const kovra::sandbox::v1::ProcessExit& exit);

}  // namespace kovra::cli
