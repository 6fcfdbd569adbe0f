// A throwaway command for the flag-family tests: declare flags on it, then
// parse a command line so that the values and the given-marks are set.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/io.h"
#include "cli/internal/command/command.h"

namespace kovra::cli::testing {

struct flagCommand {
  std::unique_ptr<command::Command> cmd = std::make_unique<command::Command>("t");
  StringWriter out;

  flagCommand() {
    cmd->out = &out;
    cmd->run = [](command::Command&, const std::vector<std::string>&) -> error { return nullptr; };
  }
  // Parses words as flags; a parse error fails the test's expectation.
  error parse(const std::vector<std::string>& words) { return cmd->execute(words); }
};

}  // namespace kovra::cli::testing
