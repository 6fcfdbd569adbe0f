// The run group and the reading of a run attempt's output. Output is read in
// pieces by cursor; the follower keeps the last cursor the service gave, so
// an answer without one never makes it read from the start again.
#include "cli/internal/cli/workloads/run.h"

#include <google/protobuf/empty.pb.h>
#include <grpcpp/channel.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/exit_status.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/workloads/workloads.h"
#include "cli/internal/cli/workloads/workloads_output.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/request_id.h"
#include "kovra/workloads/v1/run_service.grpc.pb.h"

namespace kovra::cli {

namespace wv1 = kovra::workloads::v1;

namespace {

// The run's state as enumSuffix gives it with the RUN_STATE_ prefix passed; writeRun and
// writeRunList both use it, so a run's state reads the same in the detail view and the table.
std::string stateOf(const wv1::Run& r) { return enumSuffix<wv1::RunState>(r.state(), "RUN_STATE_"); }

// Each byte goes through unsigned char before std::tolower, because a negative char value (bytes
// above 127 where char is signed) is undefined behaviour for tolower.
std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The pause before reading again when a read brought nothing new.
constexpr Duration followPause = std::chrono::seconds(1);

}  // namespace

// Resolves the run's full name two ways. With --job, the workloads client is opened first because
// nameUnder needs it to turn the job's id or name into its full name, and childName then places
// arg under that job's "runs". Without --job, arg must already be a full run name. When this
// returns no error, c is open and the caller owns it; each caller here installs a clientCloser
// only after that success.
error runName(App& app, const std::string& job, const std::string& arg, std::unique_ptr<client::Client>& c,
              std::string& name) {
  if (!job.empty()) {
    std::string jobName;
    if (error err = clientFor(app, "workloads", c)) return err;
    if (error err = nameUnder(app, c, "jobs", job, jobName)) return err;
    // The client opened above is closed and reset here, so a caller that gets an error is never
    // left holding an open client it has no closer for.
    if (error err = childName(jobName, "runs", arg, name)) {
      (void)client::Close(c);
      c.reset();
      return err;
    }
    return nullptr;
  }
  // The "/runs/" check comes before clientFor, so a bare id without --job is refused as a usage
  // error without opening a client.
  if (arg.find("/runs/") == std::string::npos)
    return usageError("name the run's job with --job, or write the run's full name");
  if (error err = clientFor(app, "workloads", c)) return err;
  name = arg;
  return nullptr;
}

// Reads one attempt's output in pieces, each request carrying the cursor kept so far. With follow
// false it returns after the first answer. With follow true it loops until an answer carries the
// attempt's exit and then returns exitStatus for it. Attempt 0 is sent as given.
error followRunOutput(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& name,
                      int32_t attempt, bool follow) {
  std::string cursor;
  // Marks the first pass, so the truncation note below is written at most once, however many reads
  // follow.
  bool first = true;
  for (;;) {
    wv1::ReadRunOutputRequest req;
    req.set_name(name);
    req.set_attempt(attempt);
    req.set_cursor(cursor);
    wv1::ReadRunOutputResponse answer;
    if (error err = client::call(c, ctx, &wv1::RunService::Stub::ReadRunOutput, req, &answer)) return err;
    // In JSON mode each whole answer becomes one line, cursor and truncation flag included.
    // Otherwise only the chunks are written, each to the stream it names.
    if (app.json()) {
      if (error err = writeJSONLine(app, answer)) return err;
    } else {
      for (const auto& chunk : answer.chunks())
        if (error err = writeChunk(app, chunk.stream(), chunk.data())) return err;
      // The note goes out once, after the first read (made from the start).
      if (first && answer.truncated() && cursor.empty())
        if (error err = appStderr(app).write(
                "kovra: output before this is no longer kept: an ended attempt keeps its last 1 MiB\n"))
          return err;
    }
    first = false;
    // An answer without a cursor leaves the last one in place: reading from
    // an empty cursor would write the kept output again.
    bool moved = !answer.next_cursor().empty() && answer.next_cursor() != cursor;
    if (!answer.next_cursor().empty()) cursor = answer.next_cursor();
    // An exit ends the loop even when chunks came with it. Without follow, a plain read returns
    // success whatever the attempt's exit was.
    if (answer.has_exit()) return follow ? exitStatus(name, &answer.exit()) : nullptr;
    if (!follow) return nullptr;
    // The loop reads again at once only while the cursor advances and data arrives, so a backlog
    // drains without pauses. An empty or unmoved answer waits followPause (one second) first.
    if (moved && answer.chunks_size() > 0) continue;
    if (error err = sleep(app, ctx, followPause)) return err;
  }
}

// A missing trigger, and any kind other than schedule, shows as "api". A scheduled run shows its
// schedule and the time it was scheduled for.
std::string triggerText(const wv1::RunTrigger* trigger) {
  if (trigger == nullptr || trigger->kind() != wv1::RUN_TRIGGER_KIND_SCHEDULE) return "api";
  return "schedule " + trigger->schedule() + " at " + timeText(trigger->scheduled_time());
}

// The attempt's state suffix is lowercased, followed by the exit text when the attempt has one,
// and always ending with its sandbox, e.g. "<state>, <exit>, <sandbox>".
std::string attemptText(const wv1::RunAttempt& a) {
  std::string text = lower(enumSuffix<wv1::RunAttemptState>(a.state(), "RUN_ATTEMPT_STATE_"));
  if (a.has_exit()) text += ", " + exitText(a.exit());
  return text + ", " + a.sandbox();
}

// JSON output is the message as received. Text output first runs checkTimes, whose error stops the
// write, then emits rows in a fixed order. Reason, env, args, labels and creator rows appear only
// when set, and a time row appears only when timeRows keeps it.
error writeRun(App& app, const wv1::Run& r) {
  if (app.json()) return writeMessage(app, r);
  if (error err = checkTimes(r)) return err;
  std::vector<row> rows;
  rows.push_back({"name", r.name()});
  rows.push_back({"state", stateOf(r)});
  if (r.state_reason() != wv1::RUN_STATE_REASON_UNSPECIFIED)
    rows.push_back({"reason", enumSuffix<wv1::RunStateReason>(r.state_reason(), "RUN_STATE_REASON_")});
  rows.push_back({"revision", r.revision()});
  rows.push_back({"trigger", triggerText(r.has_trigger() ? &r.trigger() : nullptr)});
  if (!r.overrides().env().empty()) rows.push_back({"env", labelsText(r.overrides().env())});
  if (r.overrides().args_size() > 0) {
    std::string args;
    // The override args are joined with single spaces, e.g. ["-v", "x"] becomes "-v x".
    for (const auto& a : r.overrides().args()) args += (args.empty() ? "" : " ") + a;
    rows.push_back({"args", args});
  }
  if (!r.labels().empty()) rows.push_back({"labels", labelsText(r.labels())});
  // One row per attempt, labelled by the attempt's own number rather than its position in the
  // list.
  for (const auto& a : r.attempts()) rows.push_back({"attempt " + std::to_string(a.attempt()), attemptText(a)});
  if (std::string creator = creatorText(r.has_creator() ? &r.creator() : nullptr); !creator.empty())
    rows.push_back({"creator", creator});
  for (auto& t : timeRows({{"created", timeOf(r.has_create_time(), r.create_time())},
                           {"started", timeOf(r.has_start_time(), r.start_time())},
                           {"ended", timeOf(r.has_end_time(), r.end_time())},
                           {"expires", timeOf(r.has_expire_time(), r.expire_time())}}))
    rows.push_back(std::move(t));
  rows.push_back({"etag", r.etag()});
  return writeRows(appStdout(app), rows);
}

// The trigger column reads r.trigger() without has_trigger: an unset trigger is protobuf's default
// message, whose kind is not schedule, so it shows "api". A scheduled run shows only the last
// segment of its schedule's name.
error writeRunList(App& app, const wv1::ListRunsResponse& list) {
  std::vector<std::vector<std::string>> items;
  for (const auto& r : list.runs()) {
    std::string trigger =
        r.trigger().kind() == wv1::RUN_TRIGGER_KIND_SCHEDULE ? lastSegment(r.trigger().schedule()) : "api";
    items.push_back({lastSegment(r.name()), stateOf(r), std::to_string(r.attempts_size()), trigger,
                     r.has_create_time() ? timeText(r.create_time()) : ""});
  }
  return writeWorkloadTable(app, list, {"ID", "STATE", "ATTEMPTS", "TRIGGER", "CREATED"}, items,
                            list.next_page_token());
}

// runName writes the resolved name straight into the request. The closer exists only after that
// succeeds, because a failed runName leaves no open client to close.
error runGet(App& app, const std::string& run, const runOptions& o) {
  std::unique_ptr<client::Client> c;
  wv1::GetRunRequest req;
  if (error err = runName(app, o.job, run, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  wv1::Run answer;
  if (error err = client::call(*c, app.ctx, &wv1::RunService::Stub::GetRun, req, &answer)) return err;
  return writeRun(app, answer);
}

// --job is required and checked before connecting. The fetch closure asks for one page with the
// given token and the list flags. pageThrough calls it starting from list.pageToken and gathers
// the results into all, which is written as one table with its next page token.
error runList(App& app, const listOptions& list, const runOptions& o) {
  if (o.job.empty()) return usageError("name the job with --job");
  std::unique_ptr<client::Client> c;
  std::string job;
  if (error err = workloadClientAndName(app, "jobs", o.job, c, job)) return err;
  clientCloser closer{c};
  wv1::ListRunsResponse all;
  std::function<error(const std::string&, wv1::ListRunsResponse&)> fetch = [&](const std::string& token,
                                                                               wv1::ListRunsResponse& page) {
    wv1::ListRunsRequest req;
    req.set_parent(job);
    req.set_page_size(list.pageSize);
    req.set_page_token(token);
    req.set_filter(list.filter);
    req.set_order_by(list.orderBy);
    return client::call(*c, app.ctx, &wv1::RunService::Stub::ListRuns, req, &page);
  };
  if (error err = pageThrough(list.pageToken, list.all, fetch, all)) return err;
  return writeRunList(app, all);
}

// The etag and request id go with the cancel, and the run as the service returns it is printed the
// same way as for get.
error runCancel(App& app, const std::string& run, const runOptions& o) {
  std::unique_ptr<client::Client> c;
  wv1::CancelRunRequest req;
  if (error err = runName(app, o.job, run, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  req.set_etag(o.etag);
  req.set_request_id(client::RequestID(o.requestID));
  wv1::Run answer;
  if (error err = client::call(*c, app.ctx, &wv1::RunService::Stub::CancelRun, req, &answer)) return err;
  return writeRun(app, answer);
}

// DeleteRun answers Empty, so the output is built from the request's name instead: a JSON record
// with "name", or a "deleted" row in text.
error runDelete(App& app, const std::string& run, const runOptions& o) {
  std::unique_ptr<client::Client> c;
  wv1::DeleteRunRequest req;
  if (error err = runName(app, o.job, run, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  req.set_etag(o.etag);
  req.set_request_id(client::RequestID(o.requestID));
  google::protobuf::Empty answer;
  if (error err = client::call(*c, app.ctx, &wv1::RunService::Stub::DeleteRun, req, &answer)) return err;
  nlohmann::ordered_json record;
  record["name"] = req.name();
  return write(app, record, {{"deleted", req.name()}});
}

// A negative --attempt is refused before any client opens. 0, the flag's default, is passed
// through to mean the latest attempt, as the flag's help states.
error runLogs(App& app, const std::string& run, const runOptions& o) {
  if (o.attempt < 0) return usageError("--attempt takes an attempt's number, 1 or more");
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = runName(app, o.job, run, c, name)) return err;
  clientCloser closer{c};
  return followRunOutput(app, app.ctx, *c, name, o.attempt, o.follow);
}

namespace {

const char* const runJobHelp = "the run's job, by its id or its name";

// A run command with one argument and its --job flag.
std::unique_ptr<command::Command> runArgCommand(const std::string& usage, const std::string& summary,
                                                std::shared_ptr<runOptions>& o) {
  // The options are created here and handed back through o, so the caller's run closure captures
  // the same shared_ptr that the flag parser writes into. The options then live as long as that
  // closure.
  auto cmd = std::make_unique<command::Command>(usage, summary);
  cmd->args = exactArgs(1);
  o = std::make_shared<runOptions>();
  cmd->flags().String(&o->job, "job", 0, "", runJobHelp);
  return cmd;
}

std::unique_ptr<command::Command> runGetCommand(App& app) {
  std::shared_ptr<runOptions> o;
  auto cmd = runArgCommand("get <run> --job <job>", "Show a run with its attempts", o);
  // app is captured by reference, so the App must outlive the command tree built from it.
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return runGet(app, args[0], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> runListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list --job <job>", "List the runs of a job, newest first");
  cmd->description =
      "List the runs of a job, newest first. --filter takes state, labels.<key>,\n"
      "create_time and trigger.schedule (a schedule's id or name).";
  cmd->args = exactArgs(0);
  auto list = std::make_shared<listOptions>();
  auto o = std::make_shared<runOptions>();
  addListFlags(*cmd, *list, true);
  cmd->flags().String(&o->job, "job", 0, "", "the job, by its id or its name");
  cmd->run = [&app, list, o](command::Command&, const std::vector<std::string>&) -> error {
    return runList(app, *list, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> runCancelCommand(App& app) {
  std::shared_ptr<runOptions> o;
  auto cmd = runArgCommand("cancel <run> --job <job>", "Cancel a run: its running attempt gets SIGTERM", o);
  cmd->description =
      "Cancel a run: it is CANCELLING and its running attempt's processes get SIGTERM;\n"
      "it is CANCELLED once the entrypoint ends or the stop timeout passes. A run that\n"
      "has ended is printed as it is.";
  // The etag is sent as given, and an empty value is sent too when the flag is left out.
  cmd->flags().String(&o->etag, "etag", 0, "", "the etag the run must still have");
  addMutationFlags(*cmd, &o->requestID, nullptr);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return runCancel(app, args[0], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> runDeleteCommand(App& app) {
  std::shared_ptr<runOptions> o;
  auto cmd = runArgCommand("delete <run> --job <job>", "Delete a run that has ended, with its output", o);
  cmd->description =
      "Delete a run that has ended, with its output. A run that has not ended is\n"
      "refused with RUN_NOT_ENDED: cancel it first.";
  cmd->flags().String(&o->etag, "etag", 0, "", "the etag the run must still have");
  addMutationFlags(*cmd, &o->requestID, nullptr);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return runDelete(app, args[0], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> runLogsCommand(App& app) {
  std::shared_ptr<runOptions> o;
  auto cmd = runArgCommand("logs <run> --job <job>", "Write an attempt's entrypoint output", o);
  cmd->description =
      "Write an attempt's entrypoint output (the latest attempt's unless --attempt),\n"
      "its standard output to stdout and its standard error to stderr. A running\n"
      "attempt's is read from its sandbox; an ended one's last 1 MiB is kept with the\n"
      "run. --follow keeps writing until the attempt ends, then exits with its\n"
      "entrypoint's exit code.";
  // Attempts are numbered from 1; the default 0 asks for the latest, and runLogs refuses negative
  // numbers.
  cmd->flags().Int32(&o->attempt, "attempt", 0, 0, "the attempt, by its number (default: the latest)");
  cmd->flags().Bool(&o->follow, "follow", 'f', false, "keep writing until the attempt ends, then exit with its code");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return runLogs(app, args[0], *o);
  };
  return cmd;
}

}  // namespace

// Builds the run group from its five subcommands, each made with its own fresh options.
std::unique_ptr<command::Command> runCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "run", "Read, list, cancel and delete the runs of a job, and read their output");
  group->add(runGetCommand(app));
  group->add(runListCommand(app));
  group->add(runCancelCommand(app));
  group->add(runDeleteCommand(app));
  group->add(runLogsCommand(app));
  return group;
}

}  // namespace kovra::cli
