// Where every run begins and ends: the root command with its global flags and
// top-level commands, and the run function that turns the outcome into the
// exit status.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/command/command.h"

namespace kovra::cli {

// Runs the program with the command-line words after its name; gives the exit
// status.
int Run(const std::vector<std::string>& words, Environment env);

// The root command with every top-level command.
std::unique_ptr<command::Command> rootCommand(App& app);

}  // namespace kovra::cli
