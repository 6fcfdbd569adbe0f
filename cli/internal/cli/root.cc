/*
 * Builds the program's command tree and carries a run from its words to its exit status. Run
 * resets the JSON-failure flag, hands off to the SSH askpass helper when KOVRA_SSH_ASKPASS is "1",
 * and otherwise builds a root through rootCommand and executes the words. It then maps the error
 * to a status: 0 when there is none, an exitError's own code, 2 for a usage error, and 1 for
 * anything else. The root's preRun records whether --output is json in jsonFailures. endOnFailure,
 * once installed by endFailuresWithStatus1 as the terminate handler, reads that flag to choose the
 * shape of its message. Top-level commands are registered as factories, so only the ones a run
 * reaches are constructed.
 */
#include "cli/internal/cli/root.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "cli/internal/base/url.h"
#include "cli/internal/cli/auth.h"
#include "cli/internal/cli/config_cmd.h"
#include "cli/internal/cli/consent.h"
#include "cli/internal/cli/events/event.h"
#include "cli/internal/cli/events/logs.h"
#include "cli/internal/cli/events/webhook.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/exit_status.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/terminal.h"
#include "cli/internal/cli/model/model.h"
#include "cli/internal/cli/operation.h"
#include "cli/internal/cli/process/file.h"
#include "cli/internal/cli/process/port.h"
#include "cli/internal/cli/process/process.h"
#include "cli/internal/cli/process/ssh.h"
#include "cli/internal/cli/sandbox/browser.h"
#include "cli/internal/cli/sandbox/recording.h"
#include "cli/internal/cli/sandbox/sandbox.h"
#include "cli/internal/cli/sandbox/sandbox_policy.h"
#include "cli/internal/cli/sandbox/secret.h"
#include "cli/internal/cli/sandbox/snapshot.h"
#include "cli/internal/cli/sandbox/template_cmd.h"
#include "cli/internal/cli/sandbox/volume.h"
#include "cli/internal/cli/workloads/agent.h"
#include "cli/internal/cli/workloads/deploy.h"
#include "cli/internal/cli/workloads/job.h"
#include "cli/internal/cli/workloads/revision.h"
#include "cli/internal/cli/workloads/run.h"
#include "cli/internal/cli/workloads/schedule.h"
#include "cli/internal/cli/workloads/service.h"
#include "cli/internal/cli/workloads/session.h"
#include "cli/internal/config/environments.h"
#include "cli/internal/config/error.h"

namespace kovra::cli {

namespace {

// Whether the current run writes its errors as JSON, for a failure that ends
// the program outside the run's own way out.
std::atomic<bool> jsonFailures{false};

// Writes all of text to standard error with nothing but the system call: it
// serves when the memory has run out.
void writeStderr(std::string_view text) noexcept {
  // The loop covers partial writes. If write takes 4 of 10 bytes, the prefix is dropped and the
  // remaining 6 are written on the next pass.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // A write interrupted by a signal is retried. Any other failure, or a write of zero bytes,
    // ends the loop so it cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    // When the write fails with no way to recover, nothing is reported; the caller still exits
    // with its status.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Runs as the terminate handler, so it must not throw or allocate. Every piece it writes is either
// a literal or a view that failureText returns.
[[noreturn]] void endOnFailure() noexcept {
  // The console is restored before anything is printed, so the message lands on a terminal in its
  // normal mode.
  restoreRawConsole();
  // With no exception in flight, as in a direct call to std::terminate, the pointer is null and
  // the fixed sentence is used.
  std::string_view text = failureText(std::current_exception());
  if (jsonFailures.load()) {
    // The text goes in unescaped. failureText gives only its two fixed sentences, and neither
    // holds a quote or a backslash.
    writeStderr("{\n  \"error\": {\n    \"message\": \"");
    writeStderr(text);
    writeStderr("\"\n  }\n}\n");
  } else {
    writeStderr("Error: ");
    writeStderr(text);
    writeStderr("\n");
  }
  // _exit ends the process at once, without exit handlers or static destructors.
  _exit(1);
}

// The settings environments' names, sorted and joined with " or ".
std::string environmentNamesText() {
  std::string text;
  for (const auto& name : config::EnvironmentNames()) {
    // The separator goes only between names. For names a, b and c the result is "a or b or c"; an
    // empty list gives "".
    if (!text.empty()) text += " or ";
    text += name;
  }
  return text;
}

// The top-level commands, in the order they are added. Each is built only
// when a command line, help or completion needs it, so a run pays for the
// commands it names and no others.
void addTopLevelCommands(command::Command& root, App& app) {
  // Adapts each builder that takes App& into a factory. Both the root and app are captured by
  // reference, so app must outlive the root and every command built from it.
  auto lazy = [&root, &app](std::string name, std::unique_ptr<command::Command> (*make)(App&)) {
    root.addLazy(std::move(name), [make, &app] { return make(app); });
  };
  lazy("auth", authCommand);
  // login and logout are top-level aliases built by the auth group's own builders, each given its
  // own name and short text.
  root.addLazy("login", [&app] { return loginCommand(app, "login", "Sign in (kovra auth login)"); });
  root.addLazy("logout", [&app] { return logoutCommand(app, "logout", "Sign out (kovra auth logout)"); });
  lazy("config", configCommand);
  // The sandbox group gets its shell subcommand added here, each time the group is built.
  root.addLazy("sandbox", [&app] {
    auto sandbox = sandboxCommand(app);
    sandbox->add(sandboxShellCommand(app));
    return sandbox;
  });
  lazy("sandbox-policy", sandboxPolicyCommand);
  lazy("browser", browserCommand);
  lazy("recording", recordingCommand);
  lazy("snapshot", snapshotCommand);
  lazy("volume", volumeCommand);
  lazy("template", templateCommand);
  lazy("secret", secretCommand);
  lazy("process", processCommand);
  lazy("port", portCommand);
  lazy("ssh", sshCommand);
  lazy("file", fileCommand);
  lazy("service", serviceCommand);
  lazy("agent", agentCommand);
  lazy("worker", workerCommand);
  lazy("job", jobCommand);
  lazy("run", runCommand);
  lazy("schedule", scheduleCommand);
  lazy("revision", revisionCommand);
  lazy("rollout", rolloutCommand);
  lazy("session", sessionCommand);
  lazy("invocation", invocationCommand);
  lazy("deploy", deployCommand);
  lazy("operation", operationCommand);
  lazy("consent", consentCommand);
  lazy("model", modelCommand);
  lazy("event", eventCommand);
  lazy("webhook", webhookCommand);
  lazy("logs", logsCommand);
}

void addGlobalFlags(command::Command& root, App& app) {
  // Persistent flags are accepted by every subcommand. Their values land in app, where later
  // commands read them.
  auto& f = root.persistentFlags();
  f.String(&app.flags.Profile, "profile", 0, "",
           "profile to use (default: KOVRA_PROFILE, then the current profile, then \"default\")");
  f.String(&app.flags.Project, "project", 0, "",
           "project to act in, as an id (default: KOVRA_PROJECT, then the profile's project, then your default "
           "project)");
  f.String(&app.flags.Organization, "organization", 0, "",
           "organization the project is in, as an id or organizations/<id> (default: KOVRA_ORGANIZATION, then the "
           "profile's organization, then the sign-in's)");
  // The help text is assembled when the flag is registered, so it lists whichever environment
  // names are known at that moment.
  f.String(&app.flags.Environment, "environment", 0, "",
           "environment whose addresses to use where no other setting gives one: " + environmentNamesText() +
               " (default: KOVRA_ENVIRONMENT, then the profile's environment, then production)");
  // -o defaults to "text". Other values are refused in the root's preRun, not at parse time.
  f.String(&app.output, "output", 'o', "text", "output format: text or json");
}

}  // namespace

std::unique_ptr<command::Command> rootCommand(App& app) {
  auto root = std::make_unique<command::Command>("kovra", "Work with Kovra sandboxes, services and agents");
  root->version = "0.30.1";
  root->out = app.env.Stdout;
  // Flag parse errors and argument-count errors both become usage errors, so Run ends them with
  // status 2.
  root->flagErrorFunc = [](const command::Command&, error err) { return usageError(err->message()); };
  root->usageErrorFunc = [](std::string message) { return usageError(std::move(message)); };
  root->preRun = [&app](command::Command&, const std::vector<std::string>&) -> error {
    // The flag is stored before the value is checked. With "--output yaml", jsonFailures is false
    // and the refusal itself comes out as text.
    jsonFailures.store(app.output == "json");
    if (app.output == "text" || app.output == "json") return nullptr;
    return usageError("--output takes text or json, not " + quoteGiven(app.output));
  };
  addGlobalFlags(*root, app);
  addTopLevelCommands(*root, app);
  root->addCompletionCommand();
  // onBuild applies the same refusal to each lazily built command once it is constructed; the root
  // gets it directly here.
  refuseUnknownWords(*root);
  root->onBuild = [](command::Command& cmd) { refuseUnknownWords(cmd); };
  return root;
}

namespace {
// Null until usePrebuiltCompletionScripts sets it. Run copies it into each root it builds.
std::string_view (*completionScripts)(std::string_view shell) = nullptr;
}  // namespace

void usePrebuiltCompletionScripts(std::string_view (*scripts)(std::string_view shell)) { completionScripts = scripts; }

std::string_view failureText(const std::exception_ptr& e) noexcept {
  try {
    // Rethrowing is the only way to learn the exception's type. A null pointer skips the rethrow
    // and falls through to the fixed sentence.
    if (e) std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    // Both results are string literals, so the returned view stays valid for the whole program.
    return "out of memory";
  } catch (...) {
  }
  return "the command stopped on an internal failure";
}

void endFailuresWithStatus1() { std::set_terminate(endOnFailure); }

int Run(const std::vector<std::string>& words, Environment env) {
  // Resets the flag set by any earlier run, so a previous --output json does not shape this run's
  // terminate message.
  jsonFailures.store(false);
  App app;
  app.env = std::move(env);
  error err;
  try {
    // Getenv may be unset, and then the askpass path is never taken.
    if (app.env.Getenv && app.env.Getenv("KOVRA_SSH_ASKPASS") == "1") return runAskpass(words, app.env);
    auto root = rootCommand(app);
    root->prebuiltCompletionScript = completionScripts;
    err = root->execute(words);
  } catch (...) {
    err = newError(std::string(failureText(std::current_exception())));
  }
  if (!err) return 0;
  // With no stderr, nothing is printed and an exitError's code is not consulted: the status is
  // only 2 or 1.
  if (app.env.Stderr == nullptr) return holdsUsageError(err) ? 2 : 1;
  // Any value other than json renders as text. This covers a refused value such as yaml.
  std::string mode = app.output == "json" ? "json" : "text";
  // A failure to write the error to stderr has nowhere left to go: the exit
  // status still tells.
  try {
    // An exitError chooses its own status. Its inner error may be null, and then nothing is
    // printed before the code is returned.
    if (auto* exit = find<exitError>(err)) {
      if (exit->err) (void)renderErrorIn(*app.env.Stderr, mode, exit->err, app.organization);
      return exit->code;
    }
    (void)renderErrorIn(*app.env.Stderr, mode, err, app.organization);
  } catch (...) {
    // A throw while rendering the error still ends with status 1, even for a usage error or an
    // exitError.
    return 1;
  }
  return holdsUsageError(err) ? 2 : 1;
}

}  // namespace kovra::cli
