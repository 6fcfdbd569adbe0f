// The argument rules every command uses, the one way to make a usage error
// (exit status 2), and the regular expressions shared by several families.
#pragma once

#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/command/command.h"
#include "cli/internal/config/error.h"

namespace kovra::cli {

// Equips a command and every command built below it with an argument rule: a
// group gets unknownSubcommand and a handler that prints its help; a command
// with a handler and no rule of its own gets noArguments. Commands built
// later on demand get it from the root's build hook.
void refuseUnknownWords(command::Command& cmd);

// Argument rules.
command::ArgRule noArguments();
command::ArgRule exactArgs(int n);
command::ArgRule rangeArgs(int min, int max);
command::ArgRule unknownSubcommand();
// Exactly one word before `--` (the words after it are free), the job of a
// job run: else "%q takes the job before --, got %d argument(s)".
command::ArgRule jobBeforeDash();

// A usage error (exit status 2) with the formatted message: the settings
// layer's, so that every floor makes one the same way.
using config::usageError;

// Whether the chain holds a usage error.
bool holdsUsageError(const error& err);

// The command path in double quotes, as the argument rules name it.
std::string quotedPath(const command::Command& cmd);

// Regular expressions compiled once: a double-quoted string with backslash
// escapes, the owner clause of a list filter, and a word that needs no shell
// quoting.
extern const char* const quotedStringPattern;
extern const char* const ownerClausePattern;
extern const char* const shellSafePattern;

}  // namespace kovra::cli
