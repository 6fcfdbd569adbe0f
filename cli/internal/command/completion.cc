// The `completion` command and the static completion scripts it prints: each
// script carries the tree's subcommand and flag names and walks the words
// typed so far to find the command being completed.
#include <set>

#include "cli/internal/command/command.h"

namespace kovra::command {
namespace {

// One flag as the scripts offer it. Here takesValue is set for every type except Bool, and a
// shorthand of 0 means the flag has no short form.
struct FlagEntry {
  std::string name;
  char shorthand = 0;
  bool takesValue = false;
  std::string usage;
};

// One listed subcommand of a node. path is the child's full command path, and the lookup tables
// hand it back as the command that the name or any alias leads to.
struct ChildEntry {
  std::string name;
  std::vector<std::string> aliases;
  std::string summary;
  std::string path;
};

// One command of the tree as the scripts see it.
struct Node {
  // The node's commandPath. Every table in every script is keyed by it, and it is the value the
  // walk leaves in cmd.
  std::string path;
  std::vector<ChildEntry> children;
  std::vector<FlagEntry> flags;         // shown: not hidden
  std::vector<std::string> valueWords;  // every flag form that takes the next word, hidden ones too
};

// A child goes into the scripts when available() accepts it, or when it is named "help" and is not
// hidden.
bool listed(const Command& c) { return c.available() || (c.name() == "help" && !c.hidden); }

// Builds one Node per listed command in pre-order: first the command itself, then each listed
// child's subtree in sortedCommands order. So nodes[0] is always the command this was first called
// on.
void collect(Command& cmd, std::vector<Node>& nodes) {
  Node node;
  node.path = cmd.commandPath();
  // Keyed by long name, so the first declaration wins. The command's own flags are read before the
  // persistent flags of the command and its ancestors. A root persistent flag with the same name
  // as a local one is therefore dropped here.
  std::set<std::string> seen;
  auto take = [&](const FlagSet& set) {
    for (auto& f : set.all()) {
      if (!seen.insert(f->name).second) continue;
      // Any non-Bool flag consumes the following word unless it is written as --name=value, which
      // the walks pass over.
      bool value = f->type != FlagType::Bool;
      if (value) {
        node.valueWords.push_back("--" + f->name);
        if (f->shorthand != 0) node.valueWords.push_back(std::string("-") + f->shorthand);
      }
      if (!f->hidden) node.flags.push_back({f->name, f->shorthand, value, f->usage});
    }
  };
  take(cmd.flags());
  // Starts at cmd itself, so cmd's own persistent flags are taken before any inherited ones.
  for (Command* c = &cmd; c != nullptr; c = c->parent()) take(c->persistentFlags());
  // The listed children are remembered here so they can be recursed into after this node has been
  // moved into nodes.
  std::vector<Command*> next;
  for (Command* child : cmd.sortedCommands()) {
    if (!listed(*child)) continue;
    node.children.push_back({child->name(), child->aliases, child->summary, child->commandPath()});
    next.push_back(child);
  }
  nodes.push_back(std::move(node));
  for (Command* child : next) collect(*child, nodes);
}

// Maps every character outside [A-Za-z0-9_] to '_' so the program name can be used in shell
// function names. For example, "my-tool" becomes "my_tool".
std::string identifier(const std::string& name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

// Single-quoted for POSIX shells and zsh.
std::string sq(const std::string& s) {
  // Each embedded quote becomes '\'' (close the quote, add an escaped quote, reopen). For example,
  // it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Single-quoted for fish.
std::string fishQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c == '\n' ? ' ' : c;
  }
  return out + "'";
}

// Single-quoted for PowerShell.
std::string psQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // PowerShell writes a quote inside single quotes as two quotes, so it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Joins with single spaces. An empty list gives "", which the scripts treat as no candidates.
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Lists the long form and then the short form of each shown flag, for example "--verbose" followed
// by "-v".
std::vector<std::string> flagWords(const Node& n) {
  std::vector<std::string> out;
  for (auto& f : n.flags) {
    out.push_back("--" + f.name);
    if (f.shorthand != 0) out.push_back(std::string("-") + f.shorthand);
  }
  return out;
}

std::vector<std::string> childWords(const Node& n) {
  std::vector<std::string> out;
  for (auto& c : n.children) out.push_back(c.name);
  return out;
}

// The shell functions shared by bash and zsh: the child a word names, and
// the word lists of a command.
std::string posixTables(const std::vector<Node>& nodes, const std::string& fn) {
  // _child matches "path|word" and echoes the child's path. Aliases are added as extra patterns on
  // the same case arm. A pair that matches nothing echoes nothing, and the walk reads that as "not
  // a subcommand".
  std::string s = fn + "_child() {\n  case \"$1|$2\" in\n";
  for (auto& n : nodes)
    for (auto& c : n.children) {
      s += "    " + sq(n.path + "|" + c.name);
      // The '|' between the quoted patterns sits outside the quotes, so the shell reads it as case
      // alternation. The '|' inside each quoted key is literal.
      for (auto& a : c.aliases) s += "|" + sq(n.path + "|" + a);
      s += ") echo " + sq(c.path) + " ;;\n";
    }
  // _words answers three queries for each path: cmds (child names), flags (shown flag forms) and
  // values (flag forms that take a value). Each answer is one space-separated line.
  s += "  esac\n}\n\n" + fn + "_words() {\n  case \"$1|$2\" in\n";
  for (auto& n : nodes) {
    s += "    " + sq(n.path + "|cmds") + ") echo " + sq(joinWords(childWords(n))) + " ;;\n";
    s += "    " + sq(n.path + "|flags") + ") echo " + sq(joinWords(flagWords(n))) + " ;;\n";
    s += "    " + sq(n.path + "|values") + ") echo " + sq(joinWords(n.valueWords)) + " ;;\n";
  }
  s += "  esac\n}\n\n";
  return s;
}

// The walk over the words before the cursor, the same in bash and zsh: it
// leaves the command in cmd, skip=1 when the cursor is on a flag's value,
// stop=1 after a word that names no subcommand and stop=2 after "--".
std::string posixWalk(const std::string& fn, const std::string& prog, const std::string& first,
                      const std::string& limit, const std::string& array) {
  // first and limit set the range of array indices walked. bash passes COMP_WORDS from index 1;
  // zsh passes words from index 2 because its array is 1-based. Both stop before the cursor's
  // index, so the word being typed is never walked. Values are padded with spaces so that only a
  // whole-word match sets skip. For example, with `tool --config x sub` before the cursor,
  // --config sets skip, x is passed over, and cmd becomes "tool sub".
  return "  local cmd=" + sq(prog) + " word next i skip=0 stop=0\n" + "  for ((i = " + first + "; i < " + limit +
         "; i++)); do\n" + "    word=\"${" + array + "[i]}\"\n" +
         "    if ((skip)); then skip=0; continue; fi\n"
         "    case \"$word\" in\n"
         "      --) stop=2; break ;;\n"
         "      -*=*) ;;\n"
         "      -*) case \" $(" +
         fn +
         "_words \"$cmd\" values) \" in *\" $word \"*) skip=1 ;; esac ;;\n"
         "      *)\n"
         "        if ((stop == 0)); then\n"
         "          next=\"$(" +
         fn +
         "_child \"$cmd\" \"$word\")\"\n"
         "          if [[ -n \"$next\" ]]; then cmd=\"$next\"; else stop=1; fi\n"
         "        fi ;;\n"
         "    esac\n"
         "  done\n";
}

// With the cursor on a flag's value, or anywhere after "--", the function returns an empty
// COMPREPLY. `complete -o default` then falls back to readline's default completion. Subcommands
// are offered only while stop is 0, that is, before any word that names no subcommand.
std::string bashScript(const std::string& prog, const std::vector<Node>& nodes) {
  std::string fn = "__" + identifier(prog);
  std::string walk = posixWalk(fn, prog, "1", "COMP_CWORD", "COMP_WORDS");
  return "# bash completion for " + prog + "\n\n" + posixTables(nodes, fn) + "_" + identifier(prog) +
         "() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "  COMPREPLY=()\n" +
         walk +
         "  if ((skip || stop == 2)); then return 0; fi\n"
         "  if [[ \"$cur\" == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$(" +
         fn +
         "_words \"$cmd\" flags)\" -- \"$cur\"))\n"
         "  elif ((stop == 0)); then\n"
         "    COMPREPLY=($(compgen -W \"$(" +
         fn +
         "_words \"$cmd\" cmds)\" -- \"$cur\"))\n"
         "  fi\n"
         "  return 0\n"
         "}\n\n"
         "complete -o default -F _" +
         identifier(prog) + " " + prog + "\n";
}

// This uses the same tables and walk as bash, but zsh has no fallback for empty results. So the
// script calls _files itself after a flag's value, after "--", or when no candidate is found.
std::string zshScript(const std::string& prog, const std::vector<Node>& nodes) {
  std::string fn = "__" + identifier(prog);
  std::string main = "_" + identifier(prog);
  std::string walk = posixWalk(fn, prog, "2", "CURRENT", "words");
  return "#compdef " + prog + "\n# zsh completion for " + prog + "\n\n" + posixTables(nodes, fn) + main +
         "() {\n"
         "  local cur=\"${words[CURRENT]}\"\n" +
         walk +
         "  if ((skip || stop == 2)); then _files; return; fi\n"
         "  local -a candidates\n"
         "  if [[ \"$cur\" == -* ]]; then\n"
         "    candidates=(${=$(" +
         fn +
         "_words \"$cmd\" flags)})\n"
         "  elif ((stop == 0)); then\n"
         "    candidates=(${=$(" +
         fn +
         "_words \"$cmd\" cmds)})\n"
         "  fi\n"
         "  if ((${#candidates})); then compadd -- \"${candidates[@]}\"; else _files; fi\n"
         "}\n\n"
         "if [ \"$funcstack[1]\" = \"" +
         main +
         "\" ]; then\n"
         "  " +
         main +
         " \"$@\"\n"
         "else\n"
         "  compdef " +
         main + " " + prog +
         "\n"
         "fi\n";
}

// Fish cannot reuse the POSIX functions. It gets its own _child and _takes_value switches and a
// walk cached per command line. Then it emits one `complete` line per child and per shown flag,
// guarded by a check that the walk stopped exactly at that node's path.
std::string fishScript(const std::string& prog, const std::vector<Node>& nodes) {
  std::string fn = "__" + identifier(prog);
  std::string s = "# fish completion for " + prog + "\n\n";
  s += "function " + fn + "_child --argument-names cmd word\n    switch \"$cmd|$word\"\n";
  for (auto& n : nodes)
    for (auto& c : n.children) {
      s += "        case " + fishQuote(n.path + "|" + c.name);
      for (auto& a : c.aliases) s += " " + fishQuote(n.path + "|" + a);
      s += "\n            echo " + fishQuote(c.path) + "\n";
    }
  s += "    end\nend\n\n";
  s += "function " + fn + "_takes_value --argument-names cmd word\n    switch \"$cmd|$word\"\n";
  for (auto& n : nodes) {
    // A node with no value words gets no case arm, so _takes_value returns 1 for every flag of
    // that node.
    if (n.valueWords.empty()) continue;
    s += "        case";
    for (auto& w : n.valueWords) s += " " + fishQuote(n.path + "|" + w);
    s += "\n            return 0\n";
  }
  s += "    end\n    return 1\nend\n\n";
  // The walk reports "$cmd --" after a bare "--" and "$cmd ..." after a word that names no
  // subcommand. _at compares the whole string with a path, so neither form matches any node, and
  // no child or flag is offered there.
  s += "# The command the words before the cursor name (\"--\" added after a bare\n"
       "# --), kept for the line so that the many conditions below walk it once.\n"
       "function " +
       fn +
       "_command\n"
       "    set -l tokens (commandline -opc)\n"
       "    set -l key (string join \\n -- $tokens)\n"
       "    if set -q " +
       fn + "_cache_key; and test \"$" + fn +
       "_cache_key\" = \"$key\"\n"
       "        echo $" +
       fn +
       "_cache_cmd\n"
       "        return\n"
       "    end\n"
       "    set -g " +
       fn +
       "_cache_key $key\n"
       "    set -g " +
       fn + "_cache_cmd (" + fn +
       "_walk $tokens)\n"
       "    echo $" +
       fn +
       "_cache_cmd\n"
       "end\n\n"
       "function " +
       fn +
       "_walk\n"
       "    set -l tokens $argv\n"
       "    set -e tokens[1]\n"
       "    set -l cmd " +
       fishQuote(prog) +
       "\n"
       "    set -l skip 0\n"
       "    set -l stop 0\n"
       "    for word in $tokens\n"
       "        if test $skip = 1\n"
       "            set skip 0\n"
       "            continue\n"
       "        end\n"
       "        switch $word\n"
       "            case '--'\n"
       "                echo \"$cmd --\"\n"
       "                return\n"
       "            case '-*=*'\n"
       "            case '-*'\n"
       "                if " +
       fn +
       "_takes_value $cmd $word\n"
       "                    set skip 1\n"
       "                end\n"
       "            case '*'\n"
       "                if test $stop = 0\n"
       "                    set -l next (" +
       fn +
       "_child $cmd $word)\n"
       "                    if test -n \"$next\"\n"
       "                        set cmd $next\n"
       "                    else\n"
       "                        set stop 1\n"
       "                    end\n"
       "                end\n"
       "        end\n"
       "    end\n"
       "    if test $stop = 1\n"
       "        echo \"$cmd ...\"\n"
       "    else\n"
       "        echo $cmd\n"
       "    end\n"
       "end\n\n"
       "function " +
       fn +
       "_at --argument-names want\n"
       "    test (" +
       fn +
       "_command) = \"$want\"\n"
       "end\n\n";
  for (auto& n : nodes) {
    // The path is quoted once inside the condition text, and the whole condition is quoted again.
    // This way the path reaches _at as a single argument when fish evaluates the condition.
    std::string cond = " -n " + fishQuote(fn + "_at " + fishQuote(n.path));
    for (auto& c : n.children)
      s += "complete -c " + prog + cond + " -f -a " + fishQuote(c.name) + " -d " + fishQuote(c.summary) + "\n";
    for (auto& f : n.flags) {
      s += "complete -c " + prog + cond + " -l " + fishQuote(f.name);
      if (f.shorthand != 0) s += " -s " + fishQuote(std::string(1, f.shorthand));
      // -r tells fish the option needs an argument, so the word after it is completed as a value,
      // not as a flag or subcommand.
      if (f.takesValue) s += " -r";
      s += " -d " + fishQuote(f.usage) + "\n";
    }
  }
  return s;
}

// The tables become four hashtables keyed by path ("path|word" for childOf). They are filled each
// time the script block runs, before the walk over the command's elements.
std::string powershellScript(const std::string& prog, const std::vector<Node>& nodes) {
  std::string s = "# powershell completion for " + prog + "\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + psQuote(prog) + " -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  s += "    $childOf = [hashtable]::new()\n    $commands = [hashtable]::new()\n";
  s += "    $flags = [hashtable]::new()\n    $valueFlags = [hashtable]::new()\n";
  auto list = [](const std::vector<std::string>& words) {
    std::string out = "@(";
    for (size_t i = 0; i < words.size(); i++) out += (i > 0 ? ", " : "") + psQuote(words[i]);
    return out + ")";
  };
  for (auto& n : nodes) {
    for (auto& c : n.children) {
      s += "    $childOf[" + psQuote(n.path + "|" + c.name) + "] = " + psQuote(c.path) + "\n";
      for (auto& a : c.aliases) s += "    $childOf[" + psQuote(n.path + "|" + a) + "] = " + psQuote(c.path) + "\n";
    }
    s += "    $commands[" + psQuote(n.path) + "] = " + list(childWords(n)) + "\n";
    s += "    $flags[" + psQuote(n.path) + "] = " + list(flagWords(n)) + "\n";
    s += "    $valueFlags[" + psQuote(n.path) + "] = " + list(n.valueWords) + "\n";
  }
  // The first element (the program) is skipped. When a partial word is being typed, the last
  // element is that word and is dropped too, so the walk sees only completed words. The walk
  // matches "--" and value flags case-sensitively, as the other shells do.
  s += "    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })\n"
       "    if ($wordToComplete -ne '') {\n"
       "        if ($words.Count -gt 1) { $words = $words[0..($words.Count - 2)] } else { $words = @() }\n"
       "    }\n"
       "    $cmd = " +
       psQuote(prog) +
       "\n"
       "    $skip = $false\n"
       "    $stop = $false\n"
       "    foreach ($word in $words) {\n"
       "        if ($skip) { $skip = $false; continue }\n"
       "        if ($word -ceq '--') { return }\n"
       "        if ($word.StartsWith('-')) {\n"
       "            if (-not $word.Contains('=') -and ($valueFlags[$cmd] -ccontains $word)) { $skip = $true }\n"
       "            continue\n"
       "        }\n"
       "        if (-not $stop) {\n"
       "            $next = $childOf[\"$cmd|$word\"]\n"
       "            if ($next) { $cmd = $next } else { $stop = $true }\n"
       "        }\n"
       "    }\n"
       "    if ($skip) { return }\n"
       "    if ($wordToComplete.StartsWith('-')) { $candidates = $flags[$cmd] }\n"
       "    elseif (-not $stop) { $candidates = $commands[$cmd] }\n"
       "    else { return }\n"
       "    $candidates | Where-Object { $_.StartsWith($wordToComplete, [System.StringComparison]::Ordinal) } |\n"
       "        ForEach-Object {\n"
       "            [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
       "        }\n"
       "}\n";
  return s;
}

}  // namespace

// Readies the whole tree before collecting: it makes sure the root has a help command, then adds
// the default flags to every listed command using an explicit stack. Any shell name other than the
// four handled ones gives "".
std::string Command::completionScript(std::string_view shell) {
  Command* r = root();
  // addHelpCommand does nothing when the root has no children or already has a child named "help".
  r->addHelpCommand();
  std::vector<Node> nodes;
  // Every listed command answers --help, so its flag is part of the script.
  std::vector<Command*> pending{r};
  while (!pending.empty()) {
    Command* c = pending.back();
    pending.pop_back();
    c->addDefaultFlags();
    for (Command* child : c->sortedCommands())
      if (listed(*child)) pending.push_back(child);
  }
  collect(*r, nodes);
  const std::string prog = r->name();
  if (shell == "bash") return bashScript(prog, nodes);
  if (shell == "zsh") return zshScript(prog, nodes);
  if (shell == "fish") return fishScript(prog, nodes);
  if (shell == "powershell") return powershellScript(prog, nodes);
  return "";
}

// Adds a "completion" command with one child per shell. The shell name is a string literal
// captured by pointer and stays valid for the program's life.
void Command::addCompletionCommand() {
  auto completion =
      std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto sub = std::make_unique<Command>(shell, std::string("Generate the autocompletion script for ") + shell);
    sub->run = [shell](Command& self, const std::vector<std::string>&) -> error {
      // A prebuilt script is used when the root provides the hook and it returns non-empty text
      // for this shell. An empty result means the script is generated from the current tree
      // instead.
      if (auto prebuilt = self.root()->prebuiltCompletionScript) {
        std::string_view script = prebuilt(shell);
        if (!script.empty()) return self.output().write(script);
      }
      return self.output().write(self.completionScript(shell));
    };
    completion->add(std::move(sub));
  }
  add(std::move(completion));
}

}  // namespace kovra::command
