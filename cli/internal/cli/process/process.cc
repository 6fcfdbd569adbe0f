// The process group and its commands run, start, get, list, wait, signal,
// read-output, write-input, close-input, resize and delete, and the views of
// a process.
#include "cli/internal/cli/process/process.h"

#include <fcntl.h>
#include <google/protobuf/util/time_util.h>
#include <grpcpp/channel.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "cli/internal/cli/flags/lifecycle.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/exit_status.h"
#include "cli/internal/cli/frame/flag_file.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/process/process_stream.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "kovra/sandbox/v1/process_service.grpc.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;
using Stub = sv1::ProcessService::Stub;

namespace {

// Upper bound for --wait, enforced by checkProcessWait for both run and wait; the client deadline
// of either call is this wait plus 30 seconds.
constexpr Duration longestWait = std::chrono::minutes(5);
// Size of one WriteProcessInput payload: writeInput fills a buffer this large before each call, so
// 2.5 MiB of input goes out as 1 MiB, 1 MiB and 0.5 MiB.
constexpr size_t inputBlock = 1 << 20;

// Hands the Duration's tick count to NanosecondsToDuration, so the count is read as nanoseconds.
google::protobuf::Duration durationMessage(Duration d) {
  return google::protobuf::util::TimeUtil::NanosecondsToDuration(d.count());
}

// The last segment of a resource name: "sandboxes/dev/processes/p7" gives "p7". A name without "/"
// comes back whole, and one ending in "/" gives an empty id.
std::string idOf(const std::string& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string stateText(int state) { return enumSuffix<sv1::ProcessState>(state, "PROCESS_STATE_"); }

// Input counts as open when the process says so, or when it left input unspecified and is a
// terminal. This matches the --input help default: open for a terminal, closed otherwise.
bool inputOpen(const sv1::Process& p) {
  return p.input() == sv1::PROCESS_INPUT_OPEN ||
         (p.input() == sv1::PROCESS_INPUT_UNSPECIFIED && p.kind() == sv1::PROCESS_KIND_TERMINAL);
}

// The language of --code-file: --language, else the file's extension.
error codeFileLanguage(const std::string& path, const std::string& language, int& out) {
  // An explicit --language always wins over the extension and is checked as an enum word with the
  // PROCESS_CODE_LANGUAGE_ prefix.
  if (!language.empty())
    return enumFlag("language", language, "PROCESS_CODE_LANGUAGE_", sv1::ProcessCodeLanguage_descriptor(), out);
  // Either separator counts, so paths with "/" or "\" both work.
  auto sep = path.find_last_of("/\\");
  auto dot = path.rfind('.');
  // A dot only marks an extension when it comes after the last separator: "dir.v2/run" gives "",
  // "a/b.tar.py" gives ".py". The match below is case-sensitive, so ".PY" is refused.
  std::string ext = dot == std::string::npos || (sep != std::string::npos && dot < sep) ? "" : path.substr(dot);
  if (ext == ".py") {
    out = sv1::PROCESS_CODE_LANGUAGE_PYTHON;
  } else if (ext == ".sh") {
    out = sv1::PROCESS_CODE_LANGUAGE_SHELL;
  } else {
    return usageError("--language takes python or shell for " + path + ", whose extension does not say");
  }
  return nullptr;
}

// The terminal of --columns and --rows: none when both are 0.
error terminalMessage(int32_t columns, int32_t rows, bool& given, sv1::ProcessTerminal& out) {
  // Reset first, so on a usage error or on 0 and 0 the caller sees no terminal.
  given = false;
  if (columns == 0 && rows == 0) return nullptr;
  // Once either value is set, both must be in 1..1000: columns 120 with rows 0 is refused, not
  // half-applied.
  if (columns < 1 || columns > 1000 || rows < 1 || rows > 1000)
    return usageError("--columns and --rows each take 1 to 1000, not " + std::to_string(columns) + " and " +
                      std::to_string(rows));
  given = true;
  out.set_columns(columns);
  out.set_rows(rows);
  return nullptr;
}

// Flags shared by run and start, bound to fields of the options; every check happens later in
// processMessage, not at parse time.
void addProcessFlags(command::Command& cmd, processOptions& o) {
  auto& f = cmd.flags();
  f.String(&o.shell, "shell", 0, "", "a command line to run with sh -lc, instead of the arguments after --");
  f.String(&o.python, "python", 0, "", "Python source to run with python3 -c");
  f.String(&o.sh, "sh", 0, "", "a shell script to run with sh -lc, as code");
  f.String(&o.codeFile, "code-file", 0, "",
           "a local file whose source to run as code; its language comes from --language or the extension (.py, .sh)");
  f.String(&o.language, "language", 0, "", "the language of --code-file: python or shell");
  f.StringArray(&o.env, "env", 0, "an environment variable as KEY=VALUE; repeat for more");
  addSecretFlags(cmd, o.secrets, false, "");
  f.String(&o.workdir, "workdir", 0, "",
           "the absolute directory to start in (default: the home of the process's user)");
  f.String(&o.user, "user", 0, "", "the user of the sandbox to run as, for example root (default: the sandbox's user)");
  f.DurationFlag(&o.timeout, "timeout", 0, Duration(0),
                 "end the process this long after it started, for example 10m (default: never)");
  f.StringArray(&o.labels, "label", 0, "a label as key=value; repeat for more");
  f.String(&o.id, "id", 0, "", "the process's id (default: a generated one)");
  f.String(&o.requestID, "request-id", 0, "", "makes the command safe to repeat (default: a new UUID)");
}

// Start-only flags. Run never registers them, so its options keep input empty, terminal false and
// columns and rows at 0.
void addStartFlags(command::Command& cmd, processOptions& o) {
  auto& f = cmd.flags();
  f.String(&o.input, "input", 0, "",
           "the process's standard input: open (written with write-input or attach) or closed (default: open for a "
           "terminal, closed otherwise)");
  f.Bool(&o.terminal, "terminal", 0, false,
         "start a terminal (a pseudo-terminal); without a program it runs the user's login shell");
  f.Int32(&o.columns, "columns", 0, 0, "with --terminal, its columns (default 80)");
  f.Int32(&o.rows, "rows", 0, 0, "with --terminal, its rows (default 24)");
}

// The flag itself accepts any duration; checkProcessWait rejects values outside 0..5m before any
// connection.
void addProcessWaitFlag(command::Command& cmd, Duration* wait) {
  cmd.flags().DurationFlag(wait, "wait", 0, defaultWait, "how long to wait for the process to end, at most 5m");
}

// The optimistic-concurrency etag and the idempotency key used by every mutating command through
// changeProcess.
void addEtagFlags(command::Command& cmd, std::string* etag, std::string* requestID) {
  cmd.flags().String(etag, "etag", 0, "", "the etag the process must still have");
  cmd.flags().String(requestID, "request-id", 0, "", "makes the command safe to repeat (default: a new UUID)");
}

// The standard output and error of a run's answer, in that order.
error writeOutput(App& app, const std::string& out, const std::string& err) {
  // Stdout is written before stderr; an empty stream is skipped, and a failure writing stdout
  // means stderr is never written.
  if (!out.empty())
    if (error e = writeChunk(app, sv1::PROCESS_OUTPUT_STREAM_STDOUT, out)) return e;
  if (!err.empty()) return writeChunk(app, sv1::PROCESS_OUTPUT_STREAM_STDERR, err);
  return nullptr;
}

// The result of a run: the process's own exit status, or why it has none.
error processExit(const std::string& sandbox, const sv1::Process& p) {
  // FAILED always maps to exit 1, with the service's state message or a fixed reason when that is
  // empty.
  if (p.state() == sv1::PROCESS_STATE_FAILED)
    return make<exitError>(1, newError("The process " + p.name() + " failed: " +
                                       (p.state_message().empty() ? "it could not be started" : p.state_message())));
  // An exit record decides the status through exitStatus, for example the program's own code.
  if (p.has_exit()) return exitStatus(p.name(), &p.exit());
  // No exit and not failed means the wait ran out. For sandbox "dev" and name ".../processes/p7"
  // the hint reads "kovra process wait dev p7", and the command exits 1.
  std::string again = sandbox + " " + idOf(p.name());
  return make<exitError>(1,
                         newError("The process " + p.name() + " still runs: kovra process wait " + again +
                                  " keeps waiting, and kovra process logs " + again + " --follow writes its output"));
}

error finishRun(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& sandbox,
                const sv1::Process& p, const sv1::ProcessOutput& output) {
  // JSON mode writes the whole response once, including the inline output, and does not stream the
  // remainder. It still exits with the process's status.
  if (app.json()) {
    sv1::RunProcessResponse resp;
    *resp.mutable_process() = p;
    *resp.mutable_output() = output;
    if (error err = writeMessage(app, resp)) return err;
    return processExit(sandbox, p);
  }
  if (error err = writeOutput(app, output.stdout(), output.stderr())) return err;
  // The rest of the output is only read once the process has an exit. A still-running process with
  // truncated output leaves it to the logs hint from processExit. Reading starts at the cursor the
  // answer gave, so nothing already written is repeated.
  if (p.has_exit() && output.truncated()) {
    streamEnd end;
    if (error err = streamOutput(app, ctx, c, p.name(), output.cursor(), false, false, end)) return err;
  }
  return processExit(sandbox, p);
}

// One unary call of the process service.
template <class Req, class Resp>
error processCall(App& app, const client::Client& c,
                  grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req, Resp& out,
                  const ContextPtr& ctx = nullptr) {
  // A null ctx falls back to app.ctx, which lets run and wait pass their own deadline context
  // while other calls use the app's.
  return client::call(c, ctx ? ctx : app.ctx, method, req, &out);
}

// A change of one process: names it in req, with the command's etag and
// request id (a new UUID when none was given); a failure names the request id.
template <class Req, class Resp>
error changeProcess(App& app, const std::string& sandbox, const std::string& process, const std::string& etag,
                    const std::string& requestIDFlag,
                    grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), Req& req, Resp& out) {
  std::unique_ptr<client::Client> c;
  // Resolves the client and writes the process's full name into req before the etag and request id
  // are set.
  if (error err = clientAndProcess(app, sandbox, process, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  // The request id is fixed here, before the call, so the error returned by MutationError can name
  // the same id for a retry.
  std::string requestID = client::RequestID(requestIDFlag);
  req.set_etag(etag);
  req.set_request_id(requestID);
  if (error err = processCall(app, *c, method, req, out)) return client::MutationError(err, requestID);
  return nullptr;
}

// The rule and the handler of a command that takes the sandbox, then the
// program after --: act runs with both.
void takeProgram(command::Command& cmd,
                 std::function<error(const std::string& sandbox, const std::vector<std::string>& program)> act) {
  // Any arguments are accepted here because the check needs the position of "--", which
  // processArgs reads from the parsed command when it runs.
  cmd.args = [](const command::Command&, const std::vector<std::string>&) -> error { return nullptr; };
  cmd.run = [act = std::move(act)](command::Command& self, const std::vector<std::string>& args) -> error {
    std::string sandbox;
    std::vector<std::string> program;
    if (error err = processArgs(self, args, sandbox, program)) return err;
    return act(sandbox, program);
  };
}

}  // namespace

error processArgs(const command::Command& cmd, const std::vector<std::string>& args, std::string& sandbox,
                  std::vector<std::string>& program) {
  // argsLenAtDash is called on a non-const Command, hence the cast. A negative value means no "--"
  // was typed.
  int dash = const_cast<command::Command&>(cmd).argsLenAtDash();
  size_t before = dash < 0 ? args.size() : static_cast<size_t>(dash);
  // Exactly one positional may come before "--". In "run dev -- ls -l" args are [dev, ls, -l] with
  // dash 1, so the program is [ls, -l]; "run dev ls" has no dash, before is 2, and it is refused.
  if (before != 1)
    return usageError(quotedPath(cmd) + " takes the sandbox, then the program and its arguments after --");
  // "run dev --" has a dash but nothing after it, which is refused. "run dev --shell x" has no
  // dash and yields an empty program, left to processMessage.
  if (dash >= 0 && args.size() == before) return usageError(quotedPath(cmd) + " takes a program after --");
  sandbox = args[0];
  program.assign(args.begin() + static_cast<long>(before), args.end());
  return nullptr;
}

// Builds the Process from flags and program. Every source is applied to p and counted, and a
// conflict is only reported after all are seen. On error, p may already be partly filled.
error processMessage(const processOptions& o, const std::vector<std::string>& program, sv1::Process& p) {
  p.set_working_directory(o.workdir);
  p.set_user(o.user);
  for (const auto& a : program) p.add_argv(a);
  // The program after "--", --shell, --python, --sh and --code-file each count as one source;
  // exactly one is required unless --terminal allows zero.
  int sources = program.empty() ? 0 : 1;
  if (!o.shell.empty()) {
    sources++;
    p.set_shell_command(o.shell);
  }
  if (!o.python.empty()) {
    sources++;
    // --python and --sh set kind CODE, which --terminal then refuses. If both are given, the later
    // one overwrites the code, but the source count still rejects the pair.
    p.set_kind(sv1::PROCESS_KIND_CODE);
    p.mutable_code()->set_language(sv1::PROCESS_CODE_LANGUAGE_PYTHON);
    p.mutable_code()->set_source(o.python);
  }
  if (!o.sh.empty()) {
    sources++;
    p.set_kind(sv1::PROCESS_KIND_CODE);
    p.mutable_code()->set_language(sv1::PROCESS_CODE_LANGUAGE_SHELL);
    p.mutable_code()->set_source(o.sh);
  }
  if (!o.codeFile.empty()) {
    sources++;
    int language = 0;
    // The language is settled before the file is read, so "notes.txt" without --language fails
    // without touching the file.
    if (error err = codeFileLanguage(o.codeFile, o.language, language)) return err;
    std::string text;
    if (error err = readFlagFile("code-file", o.codeFile, flagFileLimit, text)) {
      // Usage errors from readFlagFile, such as one over flagFileLimit, pass unchanged; other
      // failures are reworded as a read error.
      if (holdsUsageError(err)) return err;
      return newError("Cannot read --code-file: " + err->message() + ".");
    }
    // The source goes into a text field, which carries UTF-8 only.
    if (error err = checkFlagFileUTF8("code-file", text)) return err;
    p.set_kind(sv1::PROCESS_KIND_CODE);
    p.mutable_code()->set_language(static_cast<sv1::ProcessCodeLanguage>(language));
    p.mutable_code()->set_source(std::move(text));
  } else if (!o.language.empty()) {
    return usageError("--language goes with --code-file");
  }
  if (o.terminal) {
    // A terminal cannot run code. It overrides the default kind for a program or a --shell line,
    // and with no source it runs the login shell.
    if (p.kind() == sv1::PROCESS_KIND_CODE) return usageError("--terminal runs a program or the login shell, not code");
    p.set_kind(sv1::PROCESS_KIND_TERMINAL);
    bool given = false;
    sv1::ProcessTerminal t;
    if (error err = terminalMessage(o.columns, o.rows, given, t)) return err;
    // Columns and rows are only attached when given; otherwise the message carries no terminal
    // size.
    if (given) *p.mutable_terminal() = t;
  } else if (o.columns != 0 || o.rows != 0) {
    return usageError("--columns and --rows go with --terminal");
  }
  // "--terminal" alone passes with zero sources; "--shell x --python y" or "-- ls --shell x" has
  // two and is refused.
  if (sources > 1 || (sources == 0 && !o.terminal))
    return usageError("write the program after --, or exactly one of --shell, --python, --sh and --code-file");
  // An empty --input leaves the field unspecified, which inputOpen reads as open only for
  // terminals.
  if (!o.input.empty()) {
    int input = 0;
    if (error err = enumFlag("input", o.input, "PROCESS_INPUT_", sv1::ProcessInput_descriptor(), input)) return err;
    p.set_input(static_cast<sv1::ProcessInput>(input));
  }
  // Labels, env and secret references are all parsed before any is inserted into p, so a bad --env
  // leaves labels unset too.
  std::map<std::string, std::string> labels, env;
  if (error err = parseLabels("label", o.labels, labels)) return err;
  if (error err = envFlags("env", o.env, env)) return err;
  std::vector<sv1::SecretReference> refs;
  if (error err = o.secrets.references(false, refs)) return err;
  p.mutable_labels()->insert(labels.begin(), labels.end());
  p.mutable_env()->insert(env.begin(), env.end());
  for (auto& r : refs) *p.add_secrets() = std::move(r);
  // A negative timeout is refused. Zero, the default, sends no timeout field at all.
  if (o.timeout < Duration(0)) return usageError("--timeout takes a positive duration, not " + durationText(o.timeout));
  if (o.timeout > Duration(0)) *p.mutable_timeout() = durationMessage(o.timeout);
  return nullptr;
}

error checkProcessWait(Duration wait) {
  // Both ends are inclusive: 0 and exactly 5m pass, 5m1s does not.
  if (wait < Duration(0) || wait > longestWait)
    return usageError("--wait takes a duration from 0 to " + durationText(longestWait) + ", not " + durationText(wait));
  return nullptr;
}

error processRun(App& app, const std::string& sandbox, const std::vector<std::string>& program,
                 const processRunOptions& o) {
  // The message and the wait are validated before connecting, so usage errors never open a
  // connection.
  sv1::RunProcessRequest req;
  if (error err = processMessage(o.process, program, *req.mutable_process())) return err;
  if (error err = checkProcessWait(o.wait)) return err;
  std::unique_ptr<client::Client> c;
  // The output the answer could not hold is read as a stream afterwards.
  if (error err = clientAndName(app, sandbox, "sandboxes", c, *req.mutable_parent(), bulkDialOptions())) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.process.requestID);
  // An empty --id is sent as is, and the help's default is a generated id.
  req.set_process_id(o.process.id);
  *req.mutable_wait() = durationMessage(o.wait);
  req.set_request_id(requestID);
  sv1::RunProcessResponse resp;
  {
    // The deadline bounds this call alone, not the output read after it.
    ContextPtr ctx = Context::withTimeout(app.ctx, o.wait + std::chrono::seconds(30));
    error err = processCall(app, *c, &Stub::RunProcess, req, resp, ctx);
    ctx->cancel();
    if (err) return client::MutationError(err, requestID);
  }
  // The remaining output is read under app.ctx, so a long tail is not cut off by the run's
  // deadline.
  return finishRun(app, app.ctx, *c, sandbox, resp.process(), resp.output());
}

// Like processRun but without a wait or deadline, and over the default dial options. It prints the
// process as the service returned it, usually before it ends.
error processStart(App& app, const std::string& sandbox, const std::vector<std::string>& program,
                   const processOptions& o) {
  sv1::StartProcessRequest req;
  if (error err = processMessage(o, program, *req.mutable_process())) return err;
  std::unique_ptr<client::Client> c;
  if (error err = clientAndName(app, sandbox, "sandboxes", c, *req.mutable_parent())) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  req.set_process_id(o.id);
  req.set_request_id(requestID);
  sv1::Process p;
  if (error err = processCall(app, *c, &Stub::StartProcess, req, p)) return client::MutationError(err, requestID);
  return writeProcess(app, p);
}

error processGet(App& app, const std::string& sandbox, const std::string& process) {
  std::unique_ptr<client::Client> c;
  sv1::GetProcessRequest req;
  if (error err = clientAndProcess(app, sandbox, process, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  sv1::Process p;
  if (error err = processCall(app, *c, &Stub::GetProcess, req, p)) return err;
  return writeProcess(app, p);
}

// pageThrough calls fetch with each page token, starting from --page-token, and following further
// pages when o.all asks for it. The results are gathered into all before anything is printed.
error processList(App& app, const std::string& sandbox, const listOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string parent;
  if (error err = clientAndName(app, sandbox, "sandboxes", c, parent)) return err;
  clientCloser closer{c};
  sv1::ListProcessesResponse all;
  std::function<error(const std::string&, sv1::ListProcessesResponse&)> fetch = [&](const std::string& token,
                                                                                    sv1::ListProcessesResponse& page) {
    // Every page repeats the same parent, size, filter and order, changing only the token.
    sv1::ListProcessesRequest req;
    req.set_parent(parent);
    req.set_page_size(o.pageSize);
    req.set_page_token(token);
    req.set_filter(o.filter);
    req.set_order_by(o.orderBy);
    return processCall(app, *c, &Stub::ListProcesses, req, page);
  };
  if (error err = pageThrough(o.pageToken, o.all, fetch, all)) return err;
  return writeProcessList(app, all);
}

error processWait(App& app, const std::string& sandbox, const std::string& process, Duration wait) {
  // Checked before connecting, with the same 30-second margin on the deadline as run.
  if (error err = checkProcessWait(wait)) return err;
  std::unique_ptr<client::Client> c;
  sv1::WaitProcessRequest req;
  if (error err = clientAndProcess(app, sandbox, process, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  *req.mutable_wait() = durationMessage(wait);
  sv1::WaitProcessResponse resp;
  ContextPtr ctx = Context::withTimeout(app.ctx, wait + std::chrono::seconds(30));
  error err = processCall(app, *c, &Stub::WaitProcess, req, resp, ctx);
  ctx->cancel();
  if (err) return err;
  // Text mode shows only the process, and the command exits 0 even when it still runs, unlike run,
  // which never goes through processExit here.
  if (app.json()) return writeMessage(app, resp);
  return writeProcess(app, resp.process());
}

error processSignal(App& app, const std::string& sandbox, const std::string& process, const processSignalOptions& o) {
  sv1::SignalProcessRequest req;
  if (!o.signal.empty()) {
    // Case and a "sig" prefix are dropped: "SIGTERM" and "term" both become "term" before matching
    // with the SIGNAL_ prefix. An empty --signal leaves the field unspecified.
    std::string word = lower(o.signal);
    if (word.size() >= 3 && word.rfind("sig", 0) == 0) word = word.substr(3);
    int signal = 0;
    if (error err = enumFlag("signal", word, "SIGNAL_", sv1::Signal_descriptor(), signal)) return err;
    req.set_signal(static_cast<sv1::Signal>(signal));
  }
  if (!o.scope.empty()) {
    int scope = 0;
    if (error err = enumFlag("scope", o.scope, "SIGNAL_SCOPE_", sv1::SignalScope_descriptor(), scope)) return err;
    req.set_scope(static_cast<sv1::SignalScope>(scope));
  }
  // A negative --escalate-after is refused. Zero sends no escalation.
  if (o.escalateAfter < Duration(0))
    return usageError("--escalate-after takes a positive duration, not " + durationText(o.escalateAfter));
  if (o.escalateAfter > Duration(0)) *req.mutable_escalate_after() = durationMessage(o.escalateAfter);
  sv1::Process p;
  if (error err = changeProcess(app, sandbox, process, o.etag, o.requestID, &Stub::SignalProcess, req, p)) return err;
  return writeProcess(app, p);
}

error processReadOutput(App& app, const std::string& sandbox, const std::string& process,
                        const processReadOutputOptions& o) {
  // Negative byte counts are refused. Zero is sent as 0, and the help gives 64 KiB as the default
  // then.
  if (o.maxBytes < 0)
    return usageError("--max-bytes takes a positive number of bytes, not " + std::to_string(o.maxBytes));
  std::unique_ptr<client::Client> c;
  sv1::ReadProcessOutputRequest req;
  if (error err = clientAndProcess(app, sandbox, process, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  req.set_cursor(o.cursor);
  req.set_max_bytes(o.maxBytes);
  sv1::ReadProcessOutputResponse resp;
  if (error err = processCall(app, *c, &Stub::ReadProcessOutput, req, resp)) return err;
  if (app.json()) return writeMessage(app, resp);
  // Each chunk goes to its own stream in service order, so interleaved stdout and stderr keep
  // their order.
  for (const auto& chunk : resp.chunks())
    if (error err = writeChunk(app, chunk.stream(), chunk.data())) return err;
  std::string notes;
  if (resp.truncated())
    notes +=
        "kovra: output before this cursor is no longer kept: a sandbox keeps the last 16 MiB of each process, "
        "and the last 64 KiB once it stopped\n";
  // The cursor comes from the service and is printed with control characters escaped, so it cannot
  // drive the terminal. All notes go to stderr, keeping stdout to the output itself.
  notes += "Continue with --cursor " + escapeControls(resp.next_cursor()) + "\n";
  return appStderr(app).write(notes);
}

error writeInput(App& app, const client::Client& c, const std::string& name, Reader& in, int64_t offset,
                 sv1::WriteProcessInputResponse& out) {
  // Reads one block at a time and sends it with the offset of its first byte. out keeps the answer
  // of the last call.
  std::string buf(inputBlock, '\0');
  sv1::WriteProcessInputRequest req;
  req.set_name(name);
  bool first = true;
  for (;;) {
    size_t n = 0;
    error readErr;
    // Fills the whole block unless the reader hits end or an error, so short reads from a pipe
    // still make full 1 MiB calls.
    while (n < buf.size()) {
      size_t got = in.read(buf.data() + n, buf.size() - n, readErr);
      n += got;
      if (readErr || got == 0) break;
    }
    // The first pass always sends, even with zero bytes, so empty input still makes one call and
    // yields the next offset. A later empty pass ends the loop and only then reports a pending
    // read error. Data read before an error is sent first.
    if (n == 0 && !first) {
      if (readErr) return wrapError("cannot read the input: " + readErr->message(), readErr);
      return nullptr;
    }
    first = false;
    req.set_data(buf.data(), n);
    req.set_offset(offset);
    if (error err = client::call(c, app.ctx, &Stub::WriteProcessInput, req, &out)) return err;
    // With offset 100 and 1.5 MiB of input, the calls go at 100 and 1048676, and the loop ends
    // when the third read gets nothing.
    offset += static_cast<int64_t>(n);
  }
}

error processWriteInput(App& app, const command::Command& cmd, const std::vector<std::string>& args,
                        const processWriteInputOptions& o) {
  // 0 is a meaningful offset, so the flag's presence, not its value, makes it required.
  if (!o.offsetGiven)
    return usageError(quotedPath(cmd) + " takes --offset: the number of input bytes written to the process before");
  if (o.offset < 0) return usageError("--offset takes 0 or more bytes, not " + std::to_string(o.offset));
  std::unique_ptr<FdReader> file;
  Reader* in = nullptr;
  static FdReader processStdin(0);
  // No third argument or "-" means stdin: the environment's reader when set, else a reader of fd 0
  // kept for the process's lifetime.
  if (args.size() < 3 || args[2] == "-") {
    in = app.env.Stdin != nullptr ? app.env.Stdin : &processStdin;
  } else {
    // The file is opened before connecting, so a missing file fails without network. The strerror
    // text gets a lowercase first letter to fit the message.
    int fd = ::open(args[2].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::string why = std::strerror(errno);
      return newError("cannot read " + args[2] + ": open " + args[2] + ": " + lower(why.substr(0, 1)) + why.substr(1));
    }
    file = std::make_unique<FdReader>(fd);
    in = file.get();
  }
  // Closes the opened file's fd on every return after this point; for stdin, file is null and
  // nothing is closed.
  struct closeFile {
    std::unique_ptr<FdReader>& f;
    ~closeFile() {
      if (f) ::close(f->fd());
    }
  } closer1{file};
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndProcess(app, args[0], args[1], c, name)) return err;
  clientCloser closer{c};
  sv1::WriteProcessInputResponse resp;
  if (error err = writeInput(app, *c, name, *in, o.offset, resp)) return err;
  if (app.json()) return writeMessage(app, resp);
  // Text mode prints only the offset a follow-up write-input should pass as --offset.
  return writeRows(appStdout(app), {{"next offset", std::to_string(resp.next_offset())}});
}

error processCloseInput(App& app, const std::string& sandbox, const std::string& process,
                        const processMutationOptions& o) {
  // The request carries only the name, etag and request id that changeProcess sets.
  sv1::CloseProcessInputRequest req;
  sv1::Process p;
  if (error err = changeProcess(app, sandbox, process, o.etag, o.requestID, &Stub::CloseProcessInput, req, p))
    return err;
  return writeProcess(app, p);
}

error processResize(App& app, const command::Command& cmd, const std::string& sandbox, const std::string& process,
                    const processResizeOptions& o) {
  sv1::ResizeProcessTerminalRequest req;
  bool given = false;
  // Both sizes must be set: 0 and 0 gives given false, refused below with the command's path,
  // while a single zero fails the range check.
  if (error err = terminalMessage(o.columns, o.rows, given, *req.mutable_terminal())) return err;
  if (!given) return usageError(quotedPath(cmd) + " takes --columns and --rows");
  sv1::Process p;
  if (error err = changeProcess(app, sandbox, process, o.etag, o.requestID, &Stub::ResizeProcessTerminal, req, p))
    return err;
  return writeProcess(app, p);
}

error processDelete(App& app, const std::string& sandbox, const std::string& process, const processMutationOptions& o) {
  sv1::DeleteProcessRequest req;
  // The answer is empty, so the printed name is the full name changeProcess resolved into req, not
  // the argument as typed.
  google::protobuf::Empty empty;
  if (error err = changeProcess(app, sandbox, process, o.etag, o.requestID, &Stub::DeleteProcess, req, empty))
    return err;
  nlohmann::ordered_json record;
  record["name"] = req.name();
  return write(app, record, {{"deleted", req.name()}});
}

// Picks one description in priority order: code ("python code"), then the quoted --shell line,
// then "login shell" for an argument-less terminal, then argv joined by spaces without quoting.
std::string commandText(const sv1::Process& p) {
  if (p.has_code())
    return lower(enumSuffix<sv1::ProcessCodeLanguage>(p.code().language(), "PROCESS_CODE_LANGUAGE_")) + " code";
  if (!p.shell_command().empty()) return "sh -lc " + quote(p.shell_command());
  if (p.argv().empty() && p.kind() == sv1::PROCESS_KIND_TERMINAL) return "login shell";
  std::string out;
  for (const auto& a : p.argv()) out += (out.empty() ? "" : " ") + a;
  return out;
}

// JSON writes the message as is. Text mode first runs checkTimes, which can fail before anything
// is written, then adds optional rows only when their field is set.
error writeProcess(App& app, const sv1::Process& p) {
  if (app.json()) return writeMessage(app, p);
  if (error err = checkTimes(p)) return err;
  std::vector<row> rows;
  rows.push_back({"name", p.name()});
  rows.push_back({"state", stateText(p.state())});
  if (p.has_exit()) rows.push_back({"exit", exitText(p.exit())});
  if (!p.state_message().empty()) rows.push_back({"message", p.state_message()});
  rows.push_back({"command", commandText(p)});
  if (p.has_terminal())
    rows.push_back({"terminal", std::to_string(p.terminal().columns()) + "x" + std::to_string(p.terminal().rows())});
  if (inputOpen(p)) rows.push_back({"input", "open"});
  if (!p.working_directory().empty()) rows.push_back({"workdir", p.working_directory()});
  if (!p.user().empty()) rows.push_back({"user", p.user()});
  // Only the environment's keys are listed, comma-separated; the message shown carries no values.
  if (!p.env_keys().empty()) {
    std::string keys;
    for (const auto& k : p.env_keys()) keys += (keys.empty() ? "" : ",") + k;
    rows.push_back({"env", keys});
  }
  for (auto& r : secretRows("", p.secrets())) rows.push_back(std::move(r));
  if (p.has_timeout()) rows.push_back({"timeout", durationMessageText(p.timeout())});
  if (!p.labels().empty()) rows.push_back({"labels", labelsText(p.labels())});
  for (auto& r : timeRows({{"created", timeOf(p.has_create_time(), p.create_time())},
                           {"started", timeOf(p.has_start_time(), p.start_time())},
                           {"ended", timeOf(p.has_end_time(), p.end_time())}}))
    rows.push_back(std::move(r));
  // Output size and attachment count are shown only when positive, so a fresh process omits both.
  if (p.output_bytes() > 0) rows.push_back({"output", std::to_string(p.output_bytes()) + " bytes"});
  if (p.attached() > 0) rows.push_back({"attached", std::to_string(p.attached())});
  rows.push_back({"etag", p.etag()});
  return writeRows(appStdout(app), rows);
}

error writeProcessList(App& app, const sv1::ListProcessesResponse& list) {
  if (app.json()) return writeMessage(app, list);
  if (error err = checkTimes(list)) return err;
  std::vector<std::vector<std::string>> items;
  // An empty EXIT cell means no exit record yet; the ID column strips the name to its last
  // segment.
  for (const auto& p : list.processes())
    items.push_back({idOf(p.name()), stateText(p.state()), p.has_exit() ? exitText(p.exit()) : "",
                     timeText(timeOf(p.has_create_time(), p.create_time())), commandText(p)});
  if (error err = writeTable(appStdout(app), {"ID", "STATE", "EXIT", "CREATED", "COMMAND"}, items)) return err;
  // The next-page note is written after the table, from the token of the last page fetched.
  return nextPageHint(app, list.next_page_token());
}

std::unique_ptr<command::Command> processRunCommand(App& app) {
  auto cmd =
      std::make_unique<command::Command>("run <sandbox> [flags] [-- program [args...]]",
                                         "Run a process in a sandbox, print its output and exit with its exit code");
  cmd->description =
      "Run a process in a sandbox and wait up to --wait (at most 5m) for it to end. The\n"
      "program and its arguments come after -- and run without a shell; --shell runs a\n"
      "command line with sh -lc, and --python, --sh and --code-file run code.\n"
      "\n"
      "Its standard output goes to stdout and its standard error to stderr; beyond the\n"
      "first 64 KiB of each, the rest is read after it ended, in the order the process\n"
      "wrote it. The command exits with the process's exit code; with 128\n"
      "and the signal's number when a signal ended it, 124 when its --timeout did, and\n"
      "1 when it could not start, was lost or stopped with its sandbox, or still runs when\n"
      "--wait ends (kovra process wait and logs pick it up). With --output json it prints\n"
      "the response and exits the same way.";
  // The options live in a shared_ptr captured by the run lambda, keeping the flag pointers into
  // them valid as long as the command exists.
  auto o = std::make_shared<processRunOptions>();
  addProcessFlags(*cmd, o->process);
  addProcessWaitFlag(*cmd, &o->wait);
  // takeProgram splits the arguments at "--" when run; processRun then validates and calls the
  // service.
  takeProgram(*cmd, [&app, o](const std::string& sandbox, const std::vector<std::string>& program) {
    return processRun(app, sandbox, program, *o);
  });
  return cmd;
}

std::unique_ptr<command::Command> processStartCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("start <sandbox> [flags] [-- program [args...]]",
                                                "Start a process in a sandbox and print it at once");
  cmd->description =
      "Start a process in a sandbox and print it at once, while it starts. The program\n"
      "comes as for kovra process run. --terminal starts a terminal, the user's login\n"
      "shell unless a program is given; --input open keeps the input of any other\n"
      "process open. kovra process wait waits for it, kovra process logs writes its\n"
      "output, and kovra process attach attaches to it.";
  // Start uses the plain options plus the start-only flags, with no wait flag.
  auto o = std::make_shared<processOptions>();
  addProcessFlags(*cmd, *o);
  addStartFlags(*cmd, *o);
  takeProgram(*cmd, [&app, o](const std::string& sandbox, const std::vector<std::string>& program) {
    return processStart(app, sandbox, program, *o);
  });
  return cmd;
}

std::unique_ptr<command::Command> processGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <sandbox> <process>",
                                                "Show a process, by its id in the sandbox or its name");
  // Both the sandbox and the process are required; the process may be an id or a full name, which
  // clientAndProcess resolves.
  cmd->args = exactArgs(2);
  cmd->run = [&app](command::Command&, const std::vector<std::string>& args) -> error {
    return processGet(app, args[0], args[1]);
  };
  return cmd;
}

std::unique_ptr<command::Command> processListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list <sandbox>", "List the processes of a sandbox, newest first");
  cmd->description =
      "List the processes of a sandbox, newest first. --filter takes state, labels.<key>\n"
      "and create_time.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<listOptions>();
  // Registers the shared paging, filter and order flags into o, which the run lambda passes to
  // processList.
  addListFlags(*cmd, *o, true);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return processList(app, args[0], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> processWaitCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("wait <sandbox> <process>",
                                                "Wait up to --wait for a process to end and show it");
  cmd->description =
      "Wait up to --wait (at most 5m) for a process to end and show it. A process that\n"
      "still runs when the wait ends is shown without an exit; the command exits 0.";
  cmd->args = exactArgs(2);
  // The wait lives in a shared_ptr for the same reason as the options of other commands: the flag
  // writes through its pointer.
  auto wait = std::make_shared<Duration>(defaultWait);
  addProcessWaitFlag(*cmd, wait.get());
  cmd->run = [&app, wait](command::Command&, const std::vector<std::string>& args) -> error {
    return processWait(app, args[0], args[1], *wait);
  };
  return cmd;
}

std::unique_ptr<command::Command> processSignalCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "signal <sandbox> <process>", "Send a signal to a process's group, kill unless --signal says another");
  cmd->description =
      "Send --signal (kill, the default, term, int, hup, quit, usr1, usr2, stop or cont)\n"
      "to a process's group, so that the programs a shell started get it too, or with\n"
      "--scope process to the process alone. --escalate-after sends kill that long\n"
      "after, when the process has not ended by then.";
  // Exactly two arguments; all flag values are turned into the request inside processSignal.
  cmd->args = exactArgs(2);
  auto o = std::make_shared<processSignalOptions>();
  auto& f = cmd->flags();
  f.String(&o->signal, "signal", 0, "",
           "the signal: kill, term, int, hup, quit, usr1, usr2, stop or cont (default kill)");
  f.String(&o->scope, "scope", 0, "",
           "whom it reaches: group, the process's group (the default), or process, the process alone");
  f.DurationFlag(&o->escalateAfter, "escalate-after", 0, Duration(0),
                 "send kill this long after, for example 10s, when the process has not ended by then");
  addEtagFlags(*cmd, &o->etag, &o->requestID);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return processSignal(app, args[0], args[1], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> processReadOutputCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("read-output <sandbox> <process>",
                                                "Read a page of a process's output from a cursor");
  cmd->description =
      "Read a page of a process's output from --cursor (default: the oldest kept), in\n"
      "the order the process wrote it: its standard output to stdout, its standard\n"
      "error to stderr, and the cursor to continue from on stderr. kovra process logs\n"
      "writes all of it and --follow keeps writing. With --output json it prints the\n"
      "response, the output base64-encoded.";
  cmd->args = exactArgs(2);
  auto o = std::make_shared<processReadOutputOptions>();
  cmd->flags().String(&o->cursor, "cursor", 0, "",
                      "where to read from: a cursor a run, a wait, a read or an event printed (default: the oldest "
                      "output kept)");
  // The flag default 0 is forwarded to the service; processReadOutput refuses only negatives.
  cmd->flags().Int64(&o->maxBytes, "max-bytes", 0, 0, "at most this many bytes, up to 1 MiB (default 64 KiB)");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return processReadOutput(app, args[0], args[1], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> processWriteInputCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("write-input <sandbox> <process> [local-file]",
                                                "Write to a process's open input from a file or stdin, at an offset");
  cmd->description =
      "Write the local file, or stdin (none or -), to a process's open input. --offset\n"
      "is the number of input bytes written to the process before: the process takes\n"
      "only the bytes past what it already received, so the same command repeated\n"
      "after a lost answer writes nothing twice. It prints the offset of the next\n"
      "write. An offset beyond what the process received is refused with\n"
      "INPUT_OFFSET_GAP, whose metadata gives the offset to write from.";
  // The third argument is optional; without it, or with "-", input comes from stdin.
  cmd->args = rangeArgs(2, 3);
  auto o = std::make_shared<processWriteInputOptions>();
  cmd->flags().Int64(&o->offset, "offset", 0, 0, "the number of input bytes written to the process before (required)");
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    // changed tells an explicit --offset 0 from an omitted flag, which parsing alone cannot.
    o->offsetGiven = self.changed("offset");
    return processWriteInput(app, self, args, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> processCloseInputCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("close-input <sandbox> <process>",
                                                "Close a process's input: it reads end of file");
  cmd->args = exactArgs(2);
  auto o = std::make_shared<processMutationOptions>();
  addEtagFlags(*cmd, &o->etag, &o->requestID);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return processCloseInput(app, args[0], args[1], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> processResizeCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("resize <sandbox> <process> --columns N --rows N", "Resize a terminal");
  cmd->args = exactArgs(2);
  auto o = std::make_shared<processResizeOptions>();
  // Both default to 0, which processResize reads as not given and refuses.
  cmd->flags().Int32(&o->columns, "columns", 0, 0, "the terminal's columns: 1 to 1000");
  cmd->flags().Int32(&o->rows, "rows", 0, 0, "the terminal's rows: 1 to 1000");
  addEtagFlags(*cmd, &o->etag, &o->requestID);
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    return processResize(app, self, args[0], args[1], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> processDeleteCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("delete <sandbox> <process>",
                                                "Delete an ended process with its record and its kept output");
  cmd->description =
      "Delete an ended process with its record and its kept output. A process that\n"
      "still runs is refused with PROCESS_RUNNING: signal it first. Prints {\"name\": ...}\n"
      "with --output json.";
  // A still-running process is refused by the service; this command sends the delete unchanged.
  cmd->args = exactArgs(2);
  auto o = std::make_shared<processMutationOptions>();
  addEtagFlags(*cmd, &o->etag, &o->requestID);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return processDelete(app, args[0], args[1], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> processCommand(App& app) {
  // Adds all 13 subcommands in this order, including logs and attach from the stream commands.
  auto group = std::make_unique<command::Command>(
      "process",
      "Run, start, attach to, signal and delete processes in a sandbox, and read and write their input and output");
  group->add(processRunCommand(app));
  group->add(processStartCommand(app));
  group->add(processGetCommand(app));
  group->add(processListCommand(app));
  group->add(processWaitCommand(app));
  group->add(processSignalCommand(app));
  group->add(processReadOutputCommand(app));
  group->add(processLogsCommand(app));
  group->add(processAttachCommand(app));
  group->add(processWriteInputCommand(app));
  group->add(processCloseInputCommand(app));
  group->add(processResizeCommand(app));
  group->add(processDeleteCommand(app));
  return group;
}

}  // namespace kovra::cli
