// The command tree, finding the command a command line names, parsing its
// flags, and executing it in the agreed order.
#include "cli/internal/command/command.h"

#include <algorithm>

#include "cli/internal/base/url.h"

namespace kovra::command {
namespace {

// The letter of a one-letter flag as an error shows it: in single quotes,
// with a quote, a backslash or a control character escaped.
std::string quoteLetter(std::string_view rest) {
  // rest must not be empty; callers pass the letters still unparsed. A tab (0x09) shows as '\x09'.
  unsigned char c = static_cast<unsigned char>(rest[0]);
  std::string out = "'";
  if (c == '\'' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c < 0x20 || c == 0x7F) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xF];
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    // One UTF-8 sequence, as typed.
    size_t len = 1;
    while (len < rest.size() && len < 4 && (static_cast<unsigned char>(rest[len]) & 0xC0) == 0x80) len++;
    out += rest.substr(0, len);
  }
  out += "'";
  return out;
}

// Example: name "output" with letter 'o' shows as "-o, --output".
std::string flagDisplayName(const Flag& f) {
  if (f.shorthand != 0) return std::string("-") + f.shorthand + ", --" + f.name;
  return "--" + f.name;
}

}  // namespace

Command::Command(std::string use, std::string summary) : use(std::move(use)), summary(std::move(summary)) {}

// The name is read from the child's use when it is added. The returned reference stays valid as
// children_ grows, since each Command is held by its own unique_ptr.
Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  std::string childName = child->name();
  children_.push_back({std::move(childName), std::move(child), nullptr});
  return *children_.back().command;
}

void Command::addLazy(std::string name, std::function<std::unique_ptr<Command>()> make) {
  children_.push_back({std::move(name), nullptr, std::move(make)});
}

// Builds a child only once and drops its maker. parent_ is set before onBuild runs, so root()
// inside it reaches the real root.
Command* Command::built(Child& child) const {
  if (child.command == nullptr) {
    child.command = child.make();
    child.make = nullptr;
    child.command->parent_ = const_cast<Command*>(this);
    Command* r = child.command->root();
    if (r->onBuild) r->onBuild(*child.command);
  }
  return child.command.get();
}

std::vector<Command*> Command::sortedCommands() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (auto& c : children_) out.push_back(built(c));
  // stable_sort keeps the order added for children with the same name. Every lazy child is built
  // here.
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
  return out;
}

std::vector<Command*> Command::builtCommands() const {
  std::vector<Command*> out;
  for (auto& c : children_)
    if (c.command != nullptr) out.push_back(c.command.get());
  return out;
}

Command* Command::root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c;
}

// A match by name builds only that child; the alias search after it builds every child.
Command* Command::findChild(std::string_view name) const {
  for (auto& c : children_)
    if (c.name == name) return built(c);
  // Aliases are known once a command is built.
  for (auto& c : children_)
    for (auto& a : built(c)->aliases)
      if (a == name) return c.command.get();
  return nullptr;
}

Flag* Command::flag(std::string_view name) {
  if (Flag* f = flags_.lookup(name)) return f;
  for (Command* c = this; c != nullptr; c = c->parent_)
    if (Flag* f = c->persistentFlags_.lookup(name)) return f;
  return nullptr;
}

// Example: a parent's persistent --output with -o, shadowed here by a local --output without a
// letter, makes -o unknown here, since flag("output") finds the local flag.
Flag* Command::shorthandFlag(char ch) {
  if (ch == 0) return nullptr;
  if (Flag* f = flags_.lookupShorthand(ch)) return f;
  // A flag that a nearer declaration shadows by name does not lend its letter.
  for (Command* c = this; c != nullptr; c = c->parent_) {
    Flag* f = c->persistentFlags_.lookupShorthand(ch);
    if (f != nullptr && flag(f->name) == f) return f;
  }
  return nullptr;
}

bool Command::changed(std::string_view name) {
  const Flag* f = flag(name);
  return f != nullptr && f->changed;
}

std::string Command::name() const {
  size_t end = use.find_first_of(" \t\n");
  return use.substr(0, end);
}

std::string Command::commandPath() const {
  if (parent_ == nullptr) return name();
  return parent_->commandPath() + " " + name();
}

// Walks the whole subtree, building lazy children along the way.
bool Command::available() const {
  if (hidden || !deprecated.empty() || isHelpCommand_) return false;
  if (runnable()) return true;
  for (auto& c : children_)
    if (built(c)->available()) return true;
  return false;
}

// --help takes -h only when no inherited flag already holds that letter; otherwise it has no
// shorthand. Each command reached gets its own local --help.
void Command::addDefaultFlags() {
  if (flags_.lookup("help") == nullptr && persistentFlags_.lookup("help") == nullptr) {
    char h = shorthandFlag('h') == nullptr ? 'h' : 0;
    flags_.Bool(&helpFlagValue_, "help", h, false, "help for " + name());
  }
  if (parent_ == nullptr && !version.empty() && flags_.lookup("version") == nullptr &&
      persistentFlags_.lookup("version") == nullptr) {
    char v = shorthandFlag('v') == nullptr ? 'v' : 0;
    flags_.Bool(&versionFlagValue_, "version", v, false, "version for " + name());
  }
}

Writer& Command::output() {
  // Writes to file descriptor 1 when the root has no writer set.
  static FdWriter standardOutput(1);
  Command* r = root();
  return r->out != nullptr ? *r->out : standardOutput;
}

error Command::printHelp() { return output().write(helpText()); }

// Example: "sandbox get --output json foo" walks to get, skips json as the value of a non-bool
// --output, and stops at foo, which names no child; rest is "--output json foo". Words after the
// first non-command word are never searched.
Command* Command::findCommand(const std::vector<std::string>& words, std::vector<std::string>& rest) {
  Command* cmd = this;
  std::vector<bool> isName(words.size(), false);
  cmd->addDefaultFlags();
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w.size() > 1 && w[0] == '-') {
      // Skip the value of a flag that takes the next word. A flag unknown
      // here may belong to a deeper command, so it is taken to have a value.
      if (w.find('=') != std::string::npos) continue;
      if (w[1] == '-') {
        const Flag* f = cmd->flag(std::string_view(w).substr(2));
        if (f == nullptr || f->type != FlagType::Bool) i++;
      } else if (w.size() == 2) {
        const Flag* f = cmd->shorthandFlag(w[1]);
        if (f == nullptr || f->type != FlagType::Bool) i++;
      }
      continue;
    }
    Command* child = cmd->findChild(w);
    if (child == nullptr) break;
    isName[i] = true;
    cmd = child;
    // Default flags are added at each step so the skipping above sees -h and --help on the deeper
    // command.
    cmd->addDefaultFlags();
  }
  for (size_t i = 0; i < words.size(); i++)
    if (!isName[i]) rest.push_back(words[i]);
  return cmd;
}

// Resets argsLenAtDash_ so an earlier parse does not leak its count.
error Command::parseFlags(const std::vector<std::string>& words, std::vector<std::string>& positionals) {
  argsLenAtDash_ = -1;
  auto setFlag = [](Flag& f, std::string_view value) -> error {
    std::string problem;
    // Values end up in the requests' text fields, which carry UTF-8 only.
    if (!validUTF8(value))
      return newError("invalid argument " + quoteGiven(value) + " for " + quote(flagDisplayName(f)) +
                      " flag: not valid UTF-8 text");
    if (!f.set(value, problem))
      return newError("invalid argument " + quoteGiven(value) + " for " + quote(flagDisplayName(f)) + " flag: " + problem);
    f.changed = true;
    return nullptr;
  };
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w.size() < 2 || w[0] != '-') {
      positionals.push_back(w);
      continue;
    }
    if (w == "--") {
      argsLenAtDash_ = static_cast<int>(positionals.size());
      // Every word after "--" is positional, even ones starting with a dash.
      positionals.insert(positionals.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      return nullptr;
    }
    if (w[1] == '-') {
      std::string_view body = std::string_view(w).substr(2);
      // "--" itself was handled above, so body is never empty here; "---x" and "--=x" are refused.
      if (body[0] == '-' || body[0] == '=') return newError("bad flag syntax: " + hidePassword(w));
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = flag(name);
      if (f == nullptr) return newError("unknown flag: --" + std::string(name));
      std::string_view value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (f->type == FlagType::Bool) {
        value = "true";
      } else if (i + 1 < words.size()) {
        value = words[++i];
      } else {
        return newError("flag needs an argument: " + w);
      }
      if (error e = setFlag(*f, value)) return e;
      continue;
    }
    if (w[1] == '=') return newError("bad flag syntax: " + hidePassword(w));
    // Grouped letters: "-vo json" sets bool -v, then -o takes "json"; "-ojson" and "-o=json" both
    // give "json".
    std::string_view letters = std::string_view(w).substr(1);
    while (!letters.empty()) {
      Flag* f = shorthandFlag(letters[0]);
      if (f == nullptr) return newError("unknown shorthand flag: " + quoteLetter(letters) + " in " + hidePassword(w));
      std::string_view value;
      if (letters.size() > 1 && letters[1] == '=') {
        value = letters.substr(2);
        letters = {};
      } else if (f->type == FlagType::Bool) {
        value = "true";
        letters.remove_prefix(1);
      } else if (letters.size() > 1) {
        value = letters.substr(1);
        letters = {};
      } else if (i + 1 < words.size()) {
        value = words[++i];
        letters = {};
      } else {
        return newError("flag needs an argument: " + quoteLetter(letters) + " in -" + std::string(letters));
      }
      if (error e = setFlag(*f, value)) return e;
    }
  }
  return nullptr;
}

error Command::execute(const std::vector<std::string>& words) {
  addHelpCommand();
  std::vector<std::string> rest;
  Command* cmd = findCommand(words, rest);
  std::vector<std::string> args;
  if (error e = cmd->parseFlags(rest, args)) {
    // flagErrorFunc is the root's own, since execute runs only on the root.
    if (flagErrorFunc) return flagErrorFunc(*cmd, e);
    return e;
  }
  // --help wins over the UTF-8 check of arguments, the argument rule and the handler.
  if (cmd->helpFlagValue_) return cmd->printHelp();
  for (const auto& a : args) {
    if (validUTF8(a)) continue;
    std::string message = "invalid argument " + quoteGiven(a) + ": not valid UTF-8 text";
    return usageErrorFunc ? usageErrorFunc(message) : newError(message);
  }
  // --version is honoured only when no subcommand was named; a command without a handler prints
  // its help instead of running.
  if (cmd == this && versionFlagValue_) return output().write(name() + " version " + version + "\n");
  if (!cmd->runnable()) return cmd->printHelp();
  if (cmd->args) {
    if (error e = cmd->args(*cmd, args)) return e;
  }
  if (preRun) {
    if (error e = preRun(*cmd, args)) return e;
  }
  return cmd->run(*cmd, args);
}

}  // namespace kovra::command
