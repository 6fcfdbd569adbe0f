/*
 * Builds the argument rules that commands attach as their args check. Each rule is a closure that,
 * given the command and its words, returns nothing or a usage error naming the command by its
 * quoted path. refuseUnknownWords walks a command tree and installs these rules where a command
 * has none. holdsUsageError lets callers tell such errors apart anywhere in a wrapped chain.
 */
#include "cli/internal/cli/frame/args.h"

#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"

namespace kovra::cli {

const char* const quotedStringPattern = R"("(?:[^"\\]|\\.)*")";
// Matches "owner" at the start or after whitespace or "(", then optional whitespace and "!=", "="
// or ":", so "myowner=x" does not match.
const char* const ownerClausePattern = R"((^|[\s(])owner\s*(!=|=|:))";
const char* const shellSafePattern = R"(^[A-Za-z0-9_@%+=:,./-]+$)";

std::string quotedPath(const command::Command& cmd) { return quote(cmd.commandPath()); }

command::ArgRule noArguments() {
  return [](const command::Command& cmd, const std::vector<std::string>& args) -> error {
    if (args.empty()) return nullptr;
    return usageError(quotedPath(cmd) + " takes no argument, got " + quoteGiven(args[0]));
  };
}

// n is captured by value, so each rule keeps the count it was made with.
command::ArgRule exactArgs(int n) {
  return [n](const command::Command& cmd, const std::vector<std::string>& args) -> error {
    if (static_cast<int>(args.size()) == n) return nullptr;
    return usageError(quotedPath(cmd) + " takes " + std::to_string(n) + " argument(s), got " +
                      std::to_string(args.size()));
  };
}

command::ArgRule rangeArgs(int min, int max) {
  return [min, max](const command::Command& cmd, const std::vector<std::string>& args) -> error {
    int n = static_cast<int>(args.size());
    if (n >= min && n <= max) return nullptr;
    return usageError(quotedPath(cmd) + " takes " + std::to_string(min) + " to " + std::to_string(max) +
                      " argument(s), got " + std::to_string(n));
  };
}

// A negative argsLenAtDash means no "--" was given, and then every word counts: "run job -- a b"
// gives 1 and passes, "run job a" gives 2 and fails.
command::ArgRule jobBeforeDash() {
  return [](const command::Command& cmd, const std::vector<std::string>& args) -> error {
    int at = cmd.argsLenAtDash();
    int before = at < 0 ? static_cast<int>(args.size()) : at;
    if (before == 1) return nullptr;
    return usageError(quotedPath(cmd) + " takes the job before --, got " + std::to_string(before) + " argument(s)");
  };
}

command::ArgRule unknownSubcommand() {
  return [](const command::Command& cmd, const std::vector<std::string>& args) -> error {
    // "help" passes through so the group's own help handling can take it.
    if (args.empty() || args[0] == "help") return nullptr;
    std::string message = "unknown command " + quoteGiven(args[0]) + " for " + quotedPath(cmd);
    auto suggestions = cmd.suggestionsFor(args[0]);
    if (!suggestions.empty()) {
      message += "; did you mean ";
      for (size_t i = 0; i < suggestions.size(); i++) {
        if (i > 0) message += " or ";
        message += suggestions[i];
      }
      message += "?";
    }
    return usageError(message);
  };
}

// A group that has subcommands but no handler gets a handler that prints its help, so a bare group
// prints help instead of failing. A runnable command keeps any rule it already has. The walk only
// reaches commands already built.
void refuseUnknownWords(command::Command& cmd) {
  if (cmd.hasSubcommands() && !cmd.runnable()) {
    cmd.args = unknownSubcommand();
    cmd.run = [](command::Command& c, const std::vector<std::string>&) -> error {
      return c.root()->out->write(c.helpText());
    };
  } else if (cmd.runnable() && !cmd.args) {
    cmd.args = noArguments();
  }
  // Subcommands built later get the same treatment from the root's build
  // hook.
  for (command::Command* child : cmd.builtCommands()) refuseUnknownWords(*child);
}

bool holdsUsageError(const error& err) {
  // Every link of the unwrap chain is checked, so a usage error wrapped in other errors still
  // counts.
  for (error e = err; e; e = e->unwrap()) {
    auto* settings = dynamic_cast<const config::Error*>(e.get());
    if (settings && settings->Usage) return true;
  }
  return false;
}

}  // namespace kovra::cli
