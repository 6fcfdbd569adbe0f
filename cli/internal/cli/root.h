// Where every run begins and ends: the root command with its global flags and
// top-level commands, the argument rules every command uses, and the run
// function that turns the outcome into the exit status.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/app.h"
#include "cli/internal/command/command.h"

namespace kovra::cli {

// Runs the program with the command-line words after its name; gives the exit
// status.
int Run(const std::vector<std::string>& words, Environment env);

// The root command with every top-level command.
std::unique_ptr<command::Command> rootCommand(App& app);

// Equips a command and every command below it with an argument rule: a group
// gets unknownSubcommand and a handler that prints its help; a command with a
// handler and no rule of its own gets noArguments.
void refuseUnknownWords(command::Command& cmd);

// Argument rules.
command::ArgRule noArguments();
command::ArgRule exactArgs(int n);
command::ArgRule rangeArgs(int min, int max);
command::ArgRule unknownSubcommand();

// A usage error (exit status 2) with the formatted message.
error usageError(std::string message);

// The command path in double quotes, as the argument rules name it.
std::string quotedPath(const command::Command& cmd);

// Regular expressions compiled once: a double-quoted string with backslash
// escapes, the owner clause of a list filter, and a word that needs no shell
// quoting.
extern const char* const quotedStringPattern;
extern const char* const ownerClausePattern;
extern const char* const shellSafePattern;

}  // namespace kovra::cli
