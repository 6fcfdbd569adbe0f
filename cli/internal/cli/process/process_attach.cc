// The commands that connect the user's terminal to a process: process logs,
// process attach and the sandbox group's shell.
#include <grpcpp/channel.h>

#include <map>

#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/process/attach.h"
#include "cli/internal/cli/process/process.h"
#include "cli/internal/cli/process/process_stream.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "kovra/sandbox/v1/process_service.grpc.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;
using Stub = sv1::ProcessService::Stub;

namespace {

// The environment's terminal when the environment offers a way to get one, else null; a null
// result leaves ao.raw unset in both callers and sends no terminal size when a shell starts.
TerminalPtr console(App& app) { return app.env.Terminal ? app.env.Terminal() : nullptr; }

}  // namespace

// Resolves the process's full name, reads its output through streamOutput (which resumes a broken
// stream at its last cursor), then hands the recorded exit to exitStatus; when the stream stopped
// before the process ended, end.exit is null.
error processLogs(App& app, const std::string& sandbox, const std::string& process, const processLogsOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndProcess(app, sandbox, process, c, name, bulkDialOptions())) return err;
  // From here on, every return closes the client through clientCloser; clientAndProcess has
  // already closed it on its own failures, so the early returns above leak nothing.
  clientCloser closer{c};
  streamEnd end;
  // The cursor is passed as given; an empty --cursor is sent as empty, and the service picks the
  // starting point.
  if (error err = streamOutput(app, app.ctx, *c, name, o.cursor, o.follow, app.json(), end)) return err;
  return exitStatus(name, end.exit.get());
}

// Reads the process before attaching, because whether stdin is forwarded and whether raw mode is
// used both depend on the process's input state and kind, which only the service knows.
error processAttach(App& app, const std::string& sandbox, const std::string& process, const processAttachOptions& o) {
  std::unique_ptr<client::Client> c;
  sv1::GetProcessRequest req;
  // The full name goes straight into the GetProcess request, so no copy of it is kept.
  if (error err = clientAndProcess(app, sandbox, process, c, *req.mutable_name(), bulkDialOptions())) return err;
  clientCloser closer{c};
  sv1::Process p;
  if (error err = client::call(*c, app.ctx, &Stub::GetProcess, req, &p)) return err;
  attachOptions ao;
  // Attaches by the name the service returned, so a bare id and a full name given on the command
  // line end up the same.
  ao.name = p.name();
  ao.cursor = o.cursor;
  // Stdin is forwarded when the input is OPEN, or when the input is UNSPECIFIED and the process is
  // a TERMINAL. For example, an UNSPECIFIED input on a non-terminal process gets no stdin.
  // --no-stdin turns stdin off in every case.
  ao.stdin = !o.noStdin && (p.input() == sv1::PROCESS_INPUT_OPEN ||
                            (p.input() == sv1::PROCESS_INPUT_UNSPECIFIED && p.kind() == sv1::PROCESS_KIND_TERMINAL));
  // Raw mode only for a terminal process that takes stdin; console may return null, in which case
  // raw stays unset.
  if (ao.stdin && p.kind() == sv1::PROCESS_KIND_TERMINAL) ao.raw = console(app);
  attachResult r;
  if (error err = attach(app, app.ctx, *c, ao, r)) return err;
  // The sandbox and process name are passed on so finishAttach can report the end or the detach of
  // this attach.
  return finishAttach(app, sandbox, p.name(), r);
}

// Starts a TERMINAL process in the sandbox, attaches to it from its first output, and deletes it
// once the attach ended with the process, unless --keep was given or the user detached.
error sandboxShell(App& app, const command::Command& cmd, const std::vector<std::string>& args,
                   const sandboxShellOptions& o) {
  // The number of arguments before "--", or a negative value when there is no "--".
  int dash = const_cast<command::Command&>(cmd).argsLenAtDash();
  // Exactly one argument must come before "--". For example, "shell sb -- bash -l" gives args {sb,
  // bash, -l} and dash 1, so argv is {bash, -l}; "shell sb" gives dash -1 and before 1, with an
  // empty argv; "shell sb x" gives before 2 and is a usage error.
  size_t before = dash < 0 ? args.size() : static_cast<size_t>(dash);
  if (before != 1)
    return usageError(quotedPath(cmd) + " takes the sandbox, then a program and its arguments after -- if any");
  const std::string& sandbox = args[0];
  sv1::StartProcessRequest req;
  sv1::Process& p = *req.mutable_process();
  p.set_kind(sv1::PROCESS_KIND_TERMINAL);
  // With no program after "--", argv stays empty and the service chooses what to run.
  for (size_t i = before; i < args.size(); i++) p.add_argv(args[i]);
  p.set_working_directory(o.workdir);
  p.set_user(o.user);
  std::map<std::string, std::string> env;
  if (error err = envFlags("env", o.env, env)) return err;
  // envFlags has already parsed the KEY=VALUE flags into a map, so each key reaches the request
  // once.
  p.mutable_env()->insert(env.begin(), env.end());
  std::vector<sv1::SecretReference> refs;
  if (error err = o.secrets.references(false, refs)) return err;
  for (auto& r : refs) *p.add_secrets() = std::move(r);
  // The size is sent only when there is a terminal and terminalSize reads one; otherwise the
  // terminal field stays unset.
  TerminalPtr term = console(app);
  if (term) {
    int columns = 0, rows = 0;
    if (terminalSize(*term, columns, rows)) {
      p.mutable_terminal()->set_columns(columns);
      p.mutable_terminal()->set_rows(rows);
    }
  }
  std::unique_ptr<client::Client> c;
  // The client is dialed only after the flags have been turned into the request, so a bad --env or
  // secret flag never opens a connection; the sandbox's full name is written directly into the
  // parent field.
  if (error err = clientAndSandbox(app, sandbox, c, *req.mutable_parent(), bulkDialOptions())) return err;
  clientCloser closer{c};
  // The request id is the --request-id value or a generated one; MutationError is given the same
  // id, so a failed start can be repeated with it.
  std::string requestID = client::RequestID(o.requestID);
  req.set_process_id(o.id);
  req.set_request_id(requestID);
  sv1::Process started;
  if (error err = client::call(*c, app.ctx, &Stub::StartProcess, req, &started))
    return client::MutationError(err, requestID);
  attachOptions ao;
  ao.name = started.name();
  // Starts at the new process's first cursor, so output written before the attach began is not
  // lost.
  ao.cursor = started.first_cursor();
  // A shell always takes stdin; raw mode follows whether a terminal was found above.
  ao.stdin = true;
  ao.raw = term;
  attachResult r;
  if (error err = attach(app, app.ctx, *c, ao, r)) return err;
  // A detached terminal is left running so that process attach can pick it up again; otherwise,
  // without --keep, the process is deleted with a fresh request id.
  if (!r.detached && !o.keep) {
    sv1::DeleteProcessRequest del;
    del.set_name(started.name());
    del.set_request_id(client::RequestID(""));
    google::protobuf::Empty empty;
    // The shell's exit status is the answer; a process left behind is no
    // failure of it.
    (void)client::call(*c, app.ctx, &Stub::DeleteProcess, del, &empty);
  }
  // Runs after the delete, so the shell's own end decides the command's result whatever the delete
  // did.
  return finishAttach(app, sandbox, started.name(), r);
}

// Each command keeps its options in a shared_ptr captured by both the flag bindings and the run
// lambda, so they live as long as the command; app is captured by reference and must outlive it.
std::unique_ptr<command::Command> processLogsCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "logs <sandbox> <process>", "Write a process's output in the order it wrote it; --follow until it ends");
  cmd->description =
      "Write a process's output from --cursor (default: the oldest kept) in the order\n"
      "the process wrote it: its standard output to stdout and its standard error to\n"
      "stderr. Without --follow it ends after the output kept so far; with --follow it\n"
      "writes new output as it comes until the process has ended. A stream that broke\n"
      "off is picked up again where it stopped. Once it reached the process's exit,\n"
      "the command exits with the process's exit code, as kovra process run does.\n"
      "With --output json it prints each event as one line of JSON.";
  cmd->args = exactArgs(2);
  auto o = std::make_shared<processLogsOptions>();
  cmd->flags().String(&o->cursor, "cursor", 0, "",
                      "where to start: a cursor a run, a wait, a read or an event printed (default: the oldest "
                      "output kept)");
  cmd->flags().Bool(&o->follow, "follow", 'f', false, "keep writing new output until the process has ended");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    // exactArgs(2) has already guaranteed both arguments.
    return processLogs(app, args[0], args[1], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> processAttachCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("attach <sandbox> <process>",
                                                "Attach to a process: its output here, stdin to its input");
  cmd->description =
      "Attach to a process: its output from --cursor (default: from now on) goes to\n"
      "stdout and stderr, and stdin goes to its input while the input is open; the\n"
      "end of a stdin that is not a terminal closes the process's input. A terminal\n"
      "(a TERMINAL process, with stdin a terminal) is attached in raw mode: every key\n"
      "goes to it, Ctrl-C included, its size follows yours, and ~. at the start of a\n"
      "line detaches and leaves it running. The command exits with the process's exit\n"
      "code once it ends. --no-stdin only watches. Any number of attaches may share\n"
      "one process.";
  cmd->args = exactArgs(2);
  auto o = std::make_shared<processAttachOptions>();
  cmd->flags().String(&o->cursor, "cursor", 0, "",
                      "where the output starts: a cursor an event or a read printed (default: from now on)");
  cmd->flags().Bool(&o->noStdin, "no-stdin", 0, false, "only watch: send nothing to the process's input");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return processAttach(app, args[0], args[1], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> sandboxShellCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("shell <sandbox> [flags] [-- program [args...]]",
                                                "Open a terminal in a sandbox");
  cmd->description =
      "Start a terminal in a sandbox, running the user's login shell (or the program\n"
      "after --), and attach to it. When stdin is a terminal it is attached in raw\n"
      "mode: every key goes to the sandbox, Ctrl-C included, and the sandbox's\n"
      "terminal follows your terminal's size. ~. at the start of a line detaches and\n"
      "leaves the terminal running; kovra process attach picks it up again. When the\n"
      "shell exits, the command exits with its exit code and deletes the terminal's\n"
      "process, unless --keep.";
  // Accepts any arguments, because the valid count depends on where "--" falls; sandboxShell
  // checks them.
  cmd->args = [](const command::Command&, const std::vector<std::string>&) -> error { return nullptr; };
  auto o = std::make_shared<sandboxShellOptions>();
  auto& f = cmd->flags();
  f.StringArray(&o->env, "env", 0, "an environment variable as KEY=VALUE; repeat for more");
  addSecretFlags(*cmd, o->secrets, false, "");
  f.String(&o->workdir, "workdir", 0, "", "the absolute directory to start in (default: the user's home)");
  f.String(&o->user, "user", 0, "",
           "the user of the sandbox to open the terminal as, for example root (default: the sandbox's user)");
  f.String(&o->id, "id", 0, "", "the terminal process's id (default: a generated one)");
  f.Bool(&o->keep, "keep", 0, false, "keep the terminal's process, and its output, after the shell exits");
  f.String(&o->requestID, "request-id", 0, "", "makes the start safe to repeat (default: a new UUID)");
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    return sandboxShell(app, self, args, *o);
  };
  return cmd;
}

}  // namespace kovra::cli
