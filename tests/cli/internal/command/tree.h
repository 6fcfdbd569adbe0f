// A small command tree for the command module's tests: a root "app" with
// global flags, a "sandbox" group with a shadowing persistent flag and a
// leaf carrying one flag of every type, and a "config" group.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/internal/base/io.h"
#include "cli/internal/command/command.h"

namespace kovra::command::testing {

// Tree owns the root command and the writer. The sandbox, get and config pointers do not own
// anything: they point into commands owned through root's add chain, so they stay valid only while
// root lives. Every handler captures this, so a Tree must stay where it was built for the recorded
// state to land in it.
struct Tree {
  StringWriter out;
  std::unique_ptr<Command> root;
  Command* sandbox = nullptr;
  Command* get = nullptr;
  Command* config = nullptr;

  // Global flags.
  std::string output, profile, organization;
  bool debug = false;
  // The sandbox group's own --organization.
  std::string sandboxOrganization;
  // Flags of "sandbox get".
  Duration wait{};
  int count = 0;
  int32_t n32 = 0;
  int64_t big = 0;
  double ratio = 0;
  std::vector<std::string> labels;
  bool force = false;
  std::string name, secret;

  // What ran.
  std::vector<std::string> trace;  // "preRun <path>", "run <path>", "flagError <path>"
  std::vector<std::string> args;
  // argsLenAtDash starts at -2 so a test can tell whether a recording handler has run since
  // construction; each recorded run overwrites it.
  int argsLenAtDash = -2;

  Tree() {
    root = std::make_unique<Command>("app", "Work with apps");
    root->version = "1.2.3";
    // The root writes into the Tree's own StringWriter, so tests read what a command printed from
    // out.
    root->out = &out;
    auto& pf = root->persistentFlags();
    pf.String(&output, "output", 'o', "text", "output format: text or json");
    pf.String(&profile, "profile", 0, "", "profile to use");
    pf.String(&organization, "organization", 0, "", "organization to act in");
    // Bool returns the flag, so marking it hidden registers --debug as a persistent flag that is
    // set apart from the visible ones.
    pf.Bool(&debug, "debug", 0, false, "debug output").hidden = true;
    root->run = record("run");
    // The call is logged before --output is checked, so a trace entry appears even when validation
    // fails. Only "text" and "json" pass; any other value ends the run with "bad output <value>".
    root->preRun = [this](Command& c, const std::vector<std::string>&) -> error {
      trace.push_back("preRun " + c.commandPath());
      if (output != "text" && output != "json") return newError("bad output " + output);
      return nullptr;
    };
    // Logs which command's flags failed to parse and hands back the same error unchanged, so
    // callers still see the parser's message.
    root->flagErrorFunc = [this](const Command& c, error e) -> error {
      trace.push_back("flagError " + c.commandPath());
      return e;
    };
    // Wraps every usage message with a "usage: " prefix, so tests can tell it from other errors.
    root->usageErrorFunc = [](std::string message) { return newError("usage: " + message); };

    sandbox = &root->add(std::make_unique<Command>("sandbox", "Manage sandboxes"));
    // The sandbox group's own --organization binds to sandboxOrganization, which is a different
    // variable from the root's organization. A test sees which variable got the value.
    sandbox->persistentFlags().String(&sandboxOrganization, "organization", 0, "", "organization of the sandbox");

    get = &sandbox->add(std::make_unique<Command>("get <sandbox>", "Show a sandbox"));
    // Accepts zero or one positional argument. Two or more fail with a message naming the command
    // path, such as "app sandbox get takes at most 1 argument".
    get->args = [](const Command& c, const std::vector<std::string>& a) -> error {
      if (a.size() > 1) return newError(c.commandPath() + " takes at most 1 argument");
      return nullptr;
    };
    get->run = record("run");
    auto& f = get->flags();
    f.DurationFlag(&wait, "wait", 0, Duration{}, "how long to wait");
    f.Int(&count, "count", 'c', 0, "how many");
    f.Int32(&n32, "n32", 0, 0, "a 32-bit number");
    f.Int64(&big, "big", 0, 0, "a 64-bit number");
    f.Float64(&ratio, "ratio", 0, 0, "a ratio");
    // StringArray takes no default value, unlike the other registrations, and --label/-l may be
    // repeated.
    f.StringArray(&labels, "label", 'l', "a label (repeatable)");
    f.Bool(&force, "force", 'f', false, "do it anyway");
    f.String(&name, "name", 'n', "", "a name");
    f.String(&secret, "secret", 0, "", "not shown").hidden = true;

    auto& create = sandbox->add(std::make_unique<Command>("create", "Create a sandbox"));
    // The alias "new" reaches the same command as "create".
    create.aliases = {"new"};
    create.run = record("run");

    config = &root->add(std::make_unique<Command>("config", "Manage profiles and their settings"));
    // Each config subcommand gets its own recording handler, so its trace entry carries its own
    // command path.
    for (auto [use, summary] :
         {std::pair{"set <key> <value>", "Set a setting of a profile"}, std::pair{"list", "List the profiles"},
          std::pair{"delete <profile>", "Delete a profile and its stored API key or sign-in"}}) {
      config->add(std::make_unique<Command>(use, summary)).run = record("run");
    }
    // The hidden "internal" command still runs and records like the others.
    auto& secretCmd = root->add(std::make_unique<Command>("internal", "Not for users"));
    secretCmd.hidden = true;
    secretCmd.run = record("run");
  }

  // Every call logs "<what> <command path>" and overwrites args and argsLenAtDash. After several
  // runs, those two fields hold only the last run's values, while trace keeps them all.
  Handler record(std::string what) {
    return [this, what](Command& c, const std::vector<std::string>& a) -> error {
      trace.push_back(what + " " + c.commandPath());
      args = a;
      argsLenAtDash = c.argsLenAtDash();
      return nullptr;
    };
  }
};

}  // namespace kovra::command::testing
