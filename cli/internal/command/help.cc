// Help text in the standard layout, the `help` command and suggestions for
// mistyped subcommands.
#include <algorithm>
#include <set>

#include "cli/internal/command/command.h"

namespace kovra::command {
namespace {

// Text that is all whitespace becomes empty.
std::string trimRight(std::string s) {
  size_t end = s.find_last_not_of(" \t\r\n\v\f");
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

// Help shows a "(default …)" note only when the recorded default differs from the type's zero
// text. Types not named here are numeric, and their zero is "0".
bool isZeroDefault(const Flag& f) {
  switch (f.type) {
    case FlagType::Bool: return f.defValue == "false";
    case FlagType::Duration: return f.defValue == "0s" || f.defValue == "0";
    case FlagType::String: return f.defValue.empty();
    case FlagType::StringArray: return f.defValue.empty() || f.defValue == "[]";
    default: return f.defValue == "0";
  }
}

void sortByName(std::vector<const Flag*>& flags) {
  // A stable sort keeps declaration order for flags with the same name.
  std::stable_sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
}

}  // namespace

// Lists the command's own flags first, then its persistent flags. The name is recorded in seen
// even for a hidden flag, so a hidden local flag still hides a shown persistent one with the same
// name.
std::vector<const Flag*> Command::localFlags() {
  std::vector<const Flag*> out;
  std::set<std::string> seen;
  for (const FlagSet* set : {&flags_, &persistentFlags_})
    for (auto& f : set->all())
      if (seen.insert(f->name).second && !f->hidden) out.push_back(f.get());
  sortByName(out);
  return out;
}

// All own flag names, hidden ones too, are marked first, so an ancestor's flag shadowed locally is
// not listed. Among ancestors, the nearest one wins.
std::vector<const Flag*> Command::inheritedFlags() {
  std::vector<const Flag*> out;
  std::set<std::string> seen;
  for (const FlagSet* set : {&flags_, &persistentFlags_})
    for (auto& f : set->all()) seen.insert(f->name);
  for (Command* c = parent_; c != nullptr; c = c->parent_)
    for (auto& f : c->persistentFlags_.all())
      if (seen.insert(f->name).second && !f->hidden) out.push_back(f.get());
  sortByName(out);
  return out;
}

std::string Command::flagUsages(const std::vector<const Flag*>& flags) const {
  std::vector<std::string> prefixes;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Both prefix starts are six characters wide ("  -v, " and six spaces), so long names line up.
    std::string p = f->shorthand != 0 ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    std::string type = f->typeWord();
    if (!type.empty()) p += " " + type;
    width = std::max(width, p.size());
    prefixes.push_back(std::move(p));
  }
  // Continuation lines are indented to the text column: the widest prefix plus the three-space
  // gap.
  const std::string continuation = "\n" + std::string(width + 3, ' ');
  std::string out;
  for (size_t i = 0; i < flags.size(); i++) {
    const Flag& f = *flags[i];
    std::string text = f.usage;
    if (!isZeroDefault(f)) {
      if (f.type == FlagType::String)
        text += " (default " + quote(f.defValue) + ")";
      else
        text += " (default " + f.defValue + ")";
    }
    // A help text of several lines keeps its column.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + continuation.size()))
      text.replace(at, 1, continuation);
    out += prefixes[i] + std::string(width - prefixes[i].size() + 3, ' ') + text + "\n";
  }
  return trimRight(std::move(out));
}

// Builds the sections separately and joins them with blank lines, after the description (or the
// summary when there is none).
std::string Command::helpText() {
  addDefaultFlags();
  std::vector<std::string> sections;

  std::string usage = "Usage:\n";
  if (runnable()) {
    std::string line = parent_ != nullptr ? parent_->commandPath() + " " + use : use;
    // " [flags]" is appended unless `use` already contains it.
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    usage += "  " + line + "\n";
  }
  std::vector<Command*> listed;
  bool hasAvailable = false;
  for (Command* c : sortedCommands()) {
    if (c->available()) hasAvailable = true;
    // The help command is listed even when available() rejects it, but the section appears only if
    // some child is available.
    if (c->available() || c->isHelpCommand_) listed.push_back(c);
  }
  if (hasAvailable) usage += "  " + commandPath() + " [command]\n";
  sections.push_back(std::move(usage));

  if (!aliases.empty()) {
    std::string s = "Aliases:\n  " + name();
    for (auto& a : aliases) s += ", " + a;
    sections.push_back(s + "\n");
  }
  if (!example.empty()) sections.push_back("Examples:\n" + example + "\n");
  if (hasAvailable) {
    size_t width = 0;
    for (Command* c : listed) width = std::max(width, c->name().size());
    std::string s = "Available Commands:\n";
    for (Command* c : listed) {
      std::string n = c->name();
      s += "  " + n + std::string(width - n.size(), ' ') + " " + c->summary + "\n";
    }
    sections.push_back(std::move(s));
  }
  if (auto local = localFlags(); !local.empty()) sections.push_back("Flags:\n" + flagUsages(local) + "\n");
  if (auto inherited = inheritedFlags(); !inherited.empty())
    sections.push_back("Global Flags:\n" + flagUsages(inherited) + "\n");
  if (hasAvailable)
    sections.push_back("Use \"" + commandPath() + " [command] --help\" for more information about a command.\n");

  std::string out;
  const std::string& text = description.empty() ? summary : description;
  if (!text.empty()) out = trimRight(text) + "\n\n";
  for (size_t i = 0; i < sections.size(); i++) {
    if (i > 0) out += "\n";
    out += sections[i];
  }
  return out;
}

// Adds a help command only to a command that has children and none named "help". Its run resolves
// the given words from the root through findChild. The first unknown word makes it report the
// whole list, for example "unknown help topic [a b]".
void Command::addHelpCommand() {
  if (children_.empty()) return;
  for (auto& c : children_)
    if (c.name == "help") return;
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->description = "Help provides help for any command in the application.\nSimply type " + name() +
                      " help [path to command] for full details.";
  help->isHelpCommand_ = true;
  help->run = [](Command& self, const std::vector<std::string>& words) -> error {
    Command* root = self.root();
    Command* topic = root;
    for (auto& w : words) {
      topic = topic->findChild(w);
      if (topic == nullptr) {
        std::string list = "[";
        for (size_t i = 0; i < words.size(); i++) list += (i > 0 ? " " : "") + words[i];
        std::string message = "unknown help topic " + list + "]";
        if (root->usageErrorFunc) return root->usageErrorFunc(message);
        return newError(message);
      }
    }
    return topic->printHelp();
  };
  add(std::move(help));
}

std::vector<std::string> Command::suggestionsFor(std::string_view typed) const {
  // A setting of zero or less means the default distance, 2.
  int distance = suggestionsMinimumDistance <= 0 ? 2 : suggestionsMinimumDistance;
  std::string typedLower = lower(typed);
  std::vector<std::string> out;
  for (Command* c : sortedCommands()) {
    if (!c->available()) continue;
    std::string n = c->name();
    // A name is suggested when it is within the distance ignoring case, or when it starts with
    // what was typed. For example, "stat" suggests "status" both ways.
    if (editDistance(typed, n, true) <= distance || lower(n).rfind(typedLower, 0) == 0) out.push_back(n);
  }
  return out;
}

// Levenshtein distance kept in two rows: prev[j] is the distance from the first i characters of x
// to the first j characters of y. For example, "stat" and "status" give 2.
int editDistance(std::string_view a, std::string_view b, bool ignoreCase) {
  std::string x(a), y(b);
  if (ignoreCase) {
    x = lower(x);
    y = lower(y);
  }
  std::vector<int> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= x.size(); i++) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= y.size(); j++) {
      int substitute = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
    }
    // After the swap, prev holds the row just finished, so after the last row the answer is
    // prev[y.size()].
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

}  // namespace kovra::command
