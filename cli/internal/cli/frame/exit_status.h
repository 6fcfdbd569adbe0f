// The process family's pieces that the frame needs: the table of process
// signals, used where a signalled remote process's exit status is formed.
#pragma once

#include <map>
#include <string>

#include "cli/internal/base/errors.h"

namespace kovra::cli {

// The process API's signal names (HUP, INT, ...) to signal numbers.
const std::map<std::string, int>& signalNumbers();

// An error that carries the process's exit status, with an optional error to
// report; without one nothing is printed.
class exitError final : public Failure {
 public:
  exitError(int code, error err) : code(code), err(std::move(err)) {}
  std::string message() const override { return err ? err->message() : "exit status " + std::to_string(code); }
  [[nodiscard]] error unwrap() const override { return err; }

  int code;
  error err;
};

}  // namespace kovra::cli
