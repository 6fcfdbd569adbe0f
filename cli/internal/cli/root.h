// Where every run begins and ends: the root command with its global flags and
// top-level commands, and the run function that turns the outcome into the
// exit status.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/command/command.h"

namespace kovra::cli {

// Runs the program with the command-line words after its name; gives the exit
// status. An exception that reaches it (memory running out included) is an
// error like any other: reported, and the status is 1.
int Run(const std::vector<std::string>& words, Environment env);

// Has every failure that would otherwise abort the program (an exception
// that escapes a thread, or any other call of std::terminate) end it with
// status 1 instead, after putting back a raw console and writing the error
// to standard error, as JSON when the run's errors are.
void endFailuresWithStatus1();

// What the program says of an exception: "out of memory" for a failed
// allocation, a fixed sentence for anything else (an exception's own text
// may quote input that must not be shown).
std::string_view failureText(const std::exception_ptr& e) noexcept;

// The root command with every top-level command.
std::unique_ptr<command::Command> rootCommand(App& app);

// The completion scripts made from the command tree when the program was
// built, by shell; defined in the source kovra-completion-scripts writes.
std::string_view prebuiltCompletionScript(std::string_view shell);

// Has the roots that Run builds print the completion scripts from scripts
// (prebuiltCompletionScript in the program) instead of making them.
void usePrebuiltCompletionScripts(std::string_view (*scripts)(std::string_view shell));

}  // namespace kovra::cli
