// The command module: a tree of commands with typed flags, help text,
// suggestions for mistyped subcommands, a `help` command and completion
// scripts. It is generic: it knows nothing of the program's own commands.
//
// Executing a command line runs, in order: find the deepest command named by
// the leading words; parse its flags (stopping at the first bad one, which
// goes through the root's flagErrorFunc); --help and --version; the command's
// argument rule; the root's pre-run check; the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/io.h"
#include "cli/internal/base/text.h"

namespace kovra::command {

class Command;

enum class FlagType { String, Bool, Int, Int32, Int64, Float64, Duration, StringArray };

// One flag, bound to a variable that parsing sets.
struct Flag {
  std::string name;    // long form, without dashes
  char shorthand = 0;  // one-letter form, 0 for none
  std::string usage;   // help text
  FlagType type = FlagType::String;
  bool hidden = false;     // parsed, but not shown in help or completion
  bool changed = false;    // the given-mark: the flag appeared on the command line
  std::string defValue;    // the default as text, shown in help when not the zero value
  void* target = nullptr;  // std::string*, bool*, int*, int32_t*, int64_t*, double*, Duration*,
                           // or std::vector<std::string>* by type

  // Sets the bound variable from text; gives a message (like a parse error's
  // cause) on a bad value.
  bool set(std::string_view value, std::string& problem);
  // The type word shown in help ("string", "int", "duration", "stringArray";
  // empty for bool).
  std::string typeWord() const;
};

// A set of flags in the order declared.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  Flag& String(std::string* p, std::string name, char shorthand, std::string def, std::string usage);
  Flag& Bool(bool* p, std::string name, char shorthand, bool def, std::string usage);
  Flag& Int(int* p, std::string name, char shorthand, int def, std::string usage);
  Flag& Int32(int32_t* p, std::string name, char shorthand, int32_t def, std::string usage);
  Flag& Int64(int64_t* p, std::string name, char shorthand, int64_t def, std::string usage);
  Flag& Float64(double* p, std::string name, char shorthand, double def, std::string usage);
  Flag& DurationFlag(Duration* p, std::string name, char shorthand, Duration def, std::string usage);
  Flag& StringArray(std::vector<std::string>* p, std::string name, char shorthand, std::string usage);

  Flag* lookup(std::string_view name);
  const Flag* lookup(std::string_view name) const;
  Flag* lookupShorthand(char c);
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }

 private:
  Flag& add(void* p, std::string name, char shorthand, std::string usage, FlagType type, std::string def);
  std::vector<std::unique_ptr<Flag>> flags_;
};

using Handler = std::function<error(Command& cmd, const std::vector<std::string>& args)>;
using ArgRule = std::function<error(const Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  // use: the usage line, its first word the command's name ("get <sandbox>").
  explicit Command(std::string use, std::string summary = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Description and behaviour, set by constructors.
  std::string use;
  std::string summary;      // one line, no final period
  std::string description;  // longer text; help shows it in place of the summary
  std::string example;      // shown as written under "Examples:"
  std::vector<std::string> aliases;
  bool hidden = false;
  std::string deprecated;  // a non-empty text hides the command from suggestions
  std::string version;     // root only: enables --version/-v
  Handler run;             // none for a group
  ArgRule args;            // the argument rule; none accepts anything
  Handler preRun;          // root only: runs after the argument rule, before the handler
  // Root only: turns a flag error (its message already the binding text) into
  // the error the run returns. Without it the error is returned as made.
  std::function<error(const Command& cmd, error flagError)> flagErrorFunc;
  // Root only: where help, usage and the version line go.
  Writer* out = nullptr;
  // Root only: a usage error maker for the parser's own usage errors (unknown
  // help topic and the like); without it a plain error is made.
  std::function<error(std::string message)> usageErrorFunc;

  // Adds a subcommand and gives it back.
  Command& add(std::unique_ptr<Command> child);
  // Adds a subcommand that make builds only when something needs it: a
  // command line naming it, help, completion or suggestions. name is the
  // name make gives the command; its aliases are found once it is built.
  void addLazy(std::string name, std::function<std::unique_ptr<Command>()> make);
  // Root only: prepares each subcommand built on demand (and its subtree)
  // before it is used.
  std::function<void(Command&)> onBuild;
  // Subcommands sorted by name; builds those not built yet.
  std::vector<Command*> sortedCommands() const;
  // The subcommands built so far, in the order added.
  std::vector<Command*> builtCommands() const;
  Command* parent() const { return parent_; }
  Command* root();
  Command* findChild(std::string_view name) const;  // by name or alias, case counts

  // Flags: local ones, and persistent ones that subcommands inherit. A nearer
  // declaration shadows an inherited one of the same name.
  FlagSet& flags() { return flags_; }
  FlagSet& persistentFlags() { return persistentFlags_; }
  // A flag by long name, looked up in this command's own flags, then its
  // persistent flags, then its parents' persistent flags.
  Flag* flag(std::string_view name);
  // Whether the flag was given on the command line (the given-mark).
  bool changed(std::string_view name);

  std::string name() const;         // the first word of use
  std::string commandPath() const;  // names from the root, joined by blanks
  bool runnable() const { return static_cast<bool>(run); }
  bool hasSubcommands() const { return !children_.empty(); }
  // Not hidden, not deprecated, not the help command, and runnable or with
  // available subcommands.
  bool available() const;

  // The count of positional arguments before "--", or -1 when there was none.
  int argsLenAtDash() const { return argsLenAtDash_; }

  // The help text in the standard layout.
  std::string helpText();
  // Subcommands suggested for a mistyped word, in name order.
  std::vector<std::string> suggestionsFor(std::string_view typed) const;
  // Least edit distance for suggestions; 0 or less means 2.
  int suggestionsMinimumDistance = 2;

  // Adds the standard completion command (bash, zsh, fish and powershell).
  void addCompletionCommand();
  // Root only: the completion scripts made from this same tree ahead of
  // time, by shell (empty for a shell it does not hold). The completion
  // command prints them as they are instead of making them from the tree.
  std::string_view (*prebuiltCompletionScript)(std::string_view shell) = nullptr;
  // The completion script of the tree for a shell.
  std::string completionScript(std::string_view shell);

  // Root only: executes a command line (the words after the program name).
  error execute(const std::vector<std::string>& words);

 private:
  std::string flagUsages(const std::vector<const Flag*>& flags) const;
  std::vector<const Flag*> inheritedFlags();
  std::vector<const Flag*> localFlags();
  // Adds --help (and --version on a root with a version) when missing.
  void addDefaultFlags();
  // A flag by one-letter form, looked up like flag().
  Flag* shorthandFlag(char c);
  // The deepest command named by the leading words; the words that are not
  // command names go to rest.
  Command* findCommand(const std::vector<std::string>& words, std::vector<std::string>& rest);
  // Parses this command's flags out of words; the others go to positionals.
  error parseFlags(const std::vector<std::string>& words, std::vector<std::string>& positionals);
  // Adds the `help` command to a root with subcommands, once.
  void addHelpCommand();
  // Writes the help text to the root's output.
  error printHelp();
  Writer& output();

  // A subcommand, or the maker of one not built yet.
  struct Child {
    std::string name;
    std::unique_ptr<Command> command;
    std::function<std::unique_ptr<Command>()> make;
  };
  // The child's command, built first when it is not.
  Command* built(Child& child) const;

  Command* parent_ = nullptr;
  mutable std::vector<Child> children_;
  FlagSet flags_;
  FlagSet persistentFlags_;
  bool helpFlagValue_ = false;
  bool versionFlagValue_ = false;
  int argsLenAtDash_ = -1;
  bool isHelpCommand_ = false;
};

// Edit distance with insertions, deletions and substitutions each counting 1;
// letters compared without regard to case when ignoreCase is set.
int editDistance(std::string_view a, std::string_view b, bool ignoreCase);

}  // namespace kovra::command
