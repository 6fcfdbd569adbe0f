// The schedule group. The client sends the cron expression, the time zone
// and the job as typed: the service reads and checks them.
#include "cli/internal/cli/workloads/schedule.h"

#include <grpcpp/channel.h>

#include <cctype>
#include <map>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/workloads/workload_calls.h"
#include "cli/internal/cli/workloads/workloads.h"
#include "cli/internal/cli/workloads/workloads_output.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "kovra/workloads/v1/schedule_service.grpc.pb.h"

namespace kovra::cli {

namespace wv1 = kovra::workloads::v1;

namespace {

// Renders the state with enumSuffix under the "SCHEDULE_STATE_" prefix; both the rows of
// writeSchedule and the STATE column of the list use it, and unlike overlap it is not lower-cased.
std::string stateOf(const wv1::Schedule& s) { return enumSuffix<wv1::ScheduleState>(s.state(), "SCHEDULE_STATE_"); }

// Joins the words with one space between neighbours and none at the ends, so {"-v", "x"} gives "-v
// x" and an empty field gives "".
std::string joined(const google::protobuf::RepeatedPtrField<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

namespace {

// The schedule family's calls and views for the shared workload calls.
error finishSchedule(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                     Duration wait, const std::string& requestID, const std::string& fallbackName) {
  // Lets the shared finishWorkload handle a create operation with the kind "Schedule" and
  // writeSchedule as the view, so a waited create prints the schedule in the same form as get.
  return finishWorkload(app, ctx, c, op, wait, requestID, fallbackName, "Schedule", writeSchedule);
}

// The traits the shared templates sendCreate, workloadGet, workloadList and workloadDelete read:
// the stub methods, the "schedules" collection segment, the two views and finishSchedule. A change
// here reaches all four commands at once.
struct scheduleKind {
  using Stub = wv1::ScheduleService::Stub;
  static constexpr auto Create = &Stub::CreateSchedule;
  static constexpr auto Get = &Stub::GetSchedule;
  static constexpr auto List = &Stub::ListSchedules;
  static constexpr auto Delete = &Stub::DeleteSchedule;
  static constexpr const char* collection = "schedules";
  static constexpr auto write = &writeSchedule;
  static constexpr auto writeList = &writeScheduleList;
  static constexpr auto finish = &finishSchedule;
};

}  // namespace

// Clears out and paths first, so a reused message or vector carries nothing over. It then copies
// every option into out whether or not its flag was given. Only the flags cmd reports as changed
// add a mask path, so an update leaves the other fields alone. Create sends every field and does
// not use the paths.
error scheduleOptions::schedule(command::Command& cmd, wv1::Schedule& out, std::vector<std::string>& paths) const {
  out.Clear();
  paths.clear();
  out.set_description(description);
  out.set_job(job);
  out.set_cron(cron);
  out.set_time_zone(timeZone);
  out.set_paused(paused);
  out.set_etag(etag);
  // Pairs each flag name with its field path. The order of this table fixes the order of the first
  // five mask paths.
  const std::pair<const char*, const char*> simple[] = {
      {"description", "description"}, {"job", "job"},       {"cron", "cron"},
      {"time-zone", "time_zone"},     {"paused", "paused"},
  };
  for (const auto& [flag, path] : simple)
    if (cmd.changed(flag)) paths.push_back(path);

  // Labels go by content rather than by cmd.changed. One or more --label items, or --clear-labels,
  // add the path "labels". With --clear-labels alone, no labels are inserted, so the mask names an
  // empty map.
  bool clear = clearLabels;
  if (!labels.empty() || clear) {
    // Checked before parsing, so "--label a=b --clear-labels" fails at once without reading the
    // items.
    if (!labels.empty() && clear) return usageError("--label and --clear-labels exclude each other");
    std::map<std::string, std::string> parsed;
    if (error err = parseLabels("label", labels, parsed)) return err;
    out.mutable_labels()->insert(parsed.begin(), parsed.end());
    paths.push_back("labels");
  }

  // The flag word is looked up in the ScheduleOverlap descriptor under the "SCHEDULE_OVERLAP_"
  // prefix. An unknown word returns enumFlag's error, and no overlap path is added.
  if (cmd.changed("overlap")) {
    int value = 0;
    if (error err = enumFlag("overlap", overlap, "SCHEDULE_OVERLAP_", wv1::ScheduleOverlap_descriptor(), value))
      return err;
    out.set_overlap(static_cast<wv1::ScheduleOverlap>(value));
    paths.push_back("overlap");
  }

  // --run-env and --run-arg share the one path "run.overrides", so giving only --run-env also
  // sends an empty args list under that path. --run-label has its own path "run.labels".
  bool overrides = cmd.changed("run-env") || cmd.changed("run-arg");
  bool runLabelsGiven = cmd.changed("run-label");
  if (overrides || runLabelsGiven) {
    std::map<std::string, std::string> env, parsed;
    // Both maps are parsed whenever any of the three run flags was given. A bad --run-env item
    // therefore fails even a command that only changes --run-label.
    if (error err = envFlags("run-env", runEnv, env)) return err;
    if (error err = parseLabels("run-label", runLabels, parsed)) return err;
    auto* run = out.mutable_run();
    auto* o = run->mutable_overrides();
    o->mutable_env()->insert(env.begin(), env.end());
    for (const auto& a : runArgs) o->add_args(a);
    run->mutable_labels()->insert(parsed.begin(), parsed.end());
    if (overrides) paths.push_back("run.overrides");
    if (runLabelsGiven) paths.push_back("run.labels");
  }
  // A null error means success.
  return nullptr;
}

// Binds the shared create and update flags to o's fields. --clear-labels and --etag are not added
// here; only update adds them. --request-id comes from addMutationFlags.
void addScheduleFlags(command::Command& cmd, scheduleOptions& o) {
  auto& f = cmd.flags();
  f.String(&o.description, "description", 0, "", "what it is for");
  f.StringArray(&o.labels, "label", 0, "a label as key=value; repeat for more");
  f.String(&o.job, "job", 0, "", "the job whose runs it starts, in the schedule's project: its id or its name");
  f.String(&o.cron, "cron", 0, "",
           "when it fires: five fields (minute hour day-of-month month day-of-week), such as \"0 2 * * *\", or "
           "@hourly, @daily, @weekly, @monthly or @yearly");
  f.String(&o.timeZone, "time-zone", 0, "",
           "the IANA time zone the expression is read in, such as Europe/Istanbul (default UTC)");
  f.String(&o.overlap, "overlap", 0, "",
           "while its previous run has not ended: skip the fire, or allow a run (default skip)");
  f.Bool(&o.paused, "paused", 0, false, "whether it is paused: a paused schedule does not fire");
  f.StringArray(&o.runEnv, "run-env", 0, "an environment variable of each run as KEY=value; repeat for more");
  f.StringArray(&o.runLabels, "run-label", 0, "a label of each run as key=value; repeat for more");
  f.StringArray(&o.runArgs, "run-arg", 0,
                "an argument of each run's entrypoint after argv[0], replacing the revision's; repeat in order");
  addMutationFlags(cmd, &o.requestID, nullptr);
}

// An empty job leaves the filter as typed. For example, ("j1", "") gives "job = " followed by
// quote("j1"), and ("j1", "state = PAUSED") gives that clause, then " AND state = PAUSED".
std::string scheduleFilter(const std::string& job, const std::string& filter) {
  std::string clause = job.empty() ? "" : "job = " + quote(job);
  if (clause.empty()) return filter;
  if (filter.empty()) return clause;
  return clause + " AND " + filter;
}

// Takes the schedule by value and moves it into the request. The resolved name is set afterwards,
// so the name from arg always wins over whatever the message held. The paths become the update
// mask in the order given.
error updateSchedule(App& app, const std::string& arg, wv1::Schedule schedule, const std::vector<std::string>& paths,
                     const std::string& requestID) {
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = workloadClientAndName(app, "schedules", arg, c, name)) return err;
  // Closes the client on every return from here on, including the failed call below.
  clientCloser closer{c};
  wv1::UpdateScheduleRequest req;
  *req.mutable_schedule() = std::move(schedule);
  req.mutable_schedule()->set_name(name);
  for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
  req.set_request_id(client::RequestID(requestID));
  wv1::Schedule answer;
  // The service's error is returned unchanged, and nothing is printed.
  if (error err = client::call(*c, app.ctx, &wv1::ScheduleService::Stub::UpdateSchedule, req, &answer)) return err;
  return writeSchedule(app, answer);
}

// In JSON mode the message is written as is, and the time check is skipped. Otherwise name, state,
// job, cron, time zone, overlap and etag always get a row. Description, run env, run args, run
// labels, last run, labels and creator get one only when they are non-empty.
error writeSchedule(App& app, const wv1::Schedule& s) {
  if (app.json()) return writeMessage(app, s);
  // An error from checkTimes stops the view before any row is written.
  if (error err = checkTimes(s)) return err;
  std::vector<row> rows;
  rows.push_back({"name", s.name()});
  rows.push_back({"state", stateOf(s)});
  if (!s.description().empty()) rows.push_back({"description", s.description()});
  rows.push_back({"job", s.job()});
  rows.push_back({"cron", s.cron()});
  rows.push_back({"time zone", s.time_zone()});
  std::string overlap = enumSuffix<wv1::ScheduleOverlap>(s.overlap(), "SCHEDULE_OVERLAP_");
  // Lower-cases byte by byte. The cast to unsigned char keeps std::tolower defined for bytes above
  // 127.
  for (auto& ch : overlap) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  rows.push_back({"overlap", overlap});
  const auto& overrides = s.run().overrides();
  if (!overrides.env().empty()) rows.push_back({"run env", labelsText(overrides.env())});
  if (overrides.args_size() > 0) rows.push_back({"run args", joined(overrides.args())});
  if (!s.run().labels().empty()) rows.push_back({"run labels", labelsText(s.run().labels())});
  for (auto& r : timeRows({{"next fire", timeOf(s.has_next_fire_time(), s.next_fire_time())},
                           {"last fire", timeOf(s.has_last_fire_time(), s.last_fire_time())}}))
    rows.push_back(std::move(r));
  if (!s.last_run().empty()) rows.push_back({"last run", s.last_run()});
  if (!s.labels().empty()) rows.push_back({"labels", labelsText(s.labels())});
  // creatorText gets nullptr when no creator is set, and its empty text then drops the row.
  if (std::string creator = creatorText(s.has_creator() ? &s.creator() : nullptr); !creator.empty())
    rows.push_back({"creator", creator});
  for (auto& r : timeRows({{"created", timeOf(s.has_create_time(), s.create_time())},
                           {"updated", timeOf(s.has_update_time(), s.update_time())}}))
    rows.push_back(std::move(r));
  rows.push_back({"etag", s.etag()});
  return writeRows(appStdout(app), rows);
}

// ID and JOB show only the last segment of the full names, and NEXT FIRE is blank when no next
// fire time is set. The token goes to writeWorkloadTable for the next-page note.
error writeScheduleList(App& app, const wv1::ListSchedulesResponse& list) {
  std::vector<std::vector<std::string>> items;
  for (const auto& s : list.schedules())
    items.push_back({lastSegment(s.name()), stateOf(s), lastSegment(s.job()), s.cron(), s.time_zone(),
                     s.has_next_fire_time() ? timeText(s.next_fire_time()) : ""});
  return writeWorkloadTable(app, list, {"ID", "STATE", "JOB", "CRON", "TIME ZONE", "NEXT FIRE"}, items,
                            list.next_page_token());
}

error scheduleCreate(App& app, command::Command& cmd, const std::vector<std::string>& args, const scheduleOptions& o,
                     Duration wait) {
  // The required flags are checked first. A create without --job or --cron therefore fails before
  // the options are parsed or the wait is checked.
  if (o.job.empty() || o.cron.empty()) return usageError(quotedPath(cmd) + " takes --job and --cron");
  wv1::CreateScheduleRequest req;
  std::vector<std::string> paths;
  if (error err = o.schedule(cmd, *req.mutable_schedule(), paths)) return err;
  if (error err = checkWait(wait)) return err;
  // rangeArgs(0, 1) allows at most one argument. Without it the schedule id is sent empty.
  req.set_schedule_id(args.empty() ? "" : args[0]);
  return sendCreate<scheduleKind>(app, req, o.requestID, wait);
}

error scheduleGet(App& app, const std::string& schedule) { return workloadGet<scheduleKind>(app, schedule); }

error scheduleList(App& app, const listOptions& list, const std::string& job) {
  return workloadList<scheduleKind>(app, list, scheduleFilter(job, list.filter));
}

// Uses the same flag translation as create, but only the changed flags count. --etag alone adds no
// path and is refused here, while --clear-labels alone adds "labels" and goes through.
error scheduleUpdate(App& app, command::Command& cmd, const std::string& schedule, const scheduleOptions& o) {
  wv1::Schedule s;
  std::vector<std::string> paths;
  if (error err = o.schedule(cmd, s, paths)) return err;
  if (paths.empty())
    return usageError(quotedPath(cmd) +
                      " writes at least one field: --description, --label, --job, --cron, --time-zone, --overlap, "
                      "--paused, --run-env, --run-arg or --run-label");
  return updateSchedule(app, schedule, std::move(s), paths, o.requestID);
}

// Sends a schedule holding only paused and the etag, with the mask {"paused"}. Every other field
// keeps its value, and an empty etag is sent as it is when --etag is absent.
error schedulePause(App& app, const std::string& schedule, bool pause, const schedulePauseOptions& o) {
  wv1::Schedule s;
  s.set_paused(pause);
  s.set_etag(o.etag);
  return updateSchedule(app, schedule, std::move(s), {"paused"}, o.requestID);
}

error scheduleDelete(App& app, const std::string& schedule, const conditionalOptions& o) {
  return workloadDelete<scheduleKind>(app, schedule, o);
}

namespace {

// Shared by update, pause and resume.
const char* const etagHelp = "the etag the schedule must still have";

// The options and the wait live in shared_ptrs that the run lambda captures. The flag bindings
// point into them, so they stay valid for as long as the command holds the lambda.
std::unique_ptr<command::Command> scheduleCreateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("create [schedule-id] --job <job> --cron <expression>",
                                                "Create a schedule that starts runs of a job");
  cmd->description =
      "Create a schedule: it starts a run of the job at every fire time of its cron\n"
      "expression, read in its time zone, as the job's workload principal. You must be\n"
      "allowed to create runs of the job. A fire more than 10 minutes late, and one while\n"
      "the previous run has not ended (unless --overlap allow), is skipped. The command\n"
      "is safe to repeat with the same --request-id.";
  cmd->args = rangeArgs(0, 1);
  auto o = std::make_shared<scheduleOptions>();
  auto wait = std::make_shared<Duration>(defaultWait);
  addScheduleFlags(*cmd, *o);
  // --wait defaults to defaultWait. A value of 0 prints the operation without waiting; checkWait
  // in scheduleCreate judges the value.
  cmd->flags().DurationFlag(wait.get(), "wait", 0, defaultWait,
                            "how long to wait for the operation; 0 prints it without waiting");
  cmd->run = [&app, o, wait](command::Command& self, const std::vector<std::string>& args) -> error {
    return scheduleCreate(app, self, args, *o, *wait);
  };
  return cmd;
}

std::unique_ptr<command::Command> scheduleGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <schedule>", "Show a schedule, by its id or its name");
  // exactArgs(1) ensures that args[0] exists in the handler.
  cmd->args = exactArgs(1);
  cmd->run = [&app](command::Command&, const std::vector<std::string>& args) -> error {
    return scheduleGet(app, args[0]);
  };
  return cmd;
}

std::unique_ptr<command::Command> scheduleListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list", "List the schedules of the project");
  cmd->description =
      "List the schedules of the project. --job lists those of one job; --filter takes\n"
      "job, state (ACTIVE, PAUSED), labels.<key> and create_time.";
  auto list = std::make_shared<listOptions>();
  auto job = std::make_shared<std::string>();
  addListFlags(*cmd, *list, true);
  // --job is combined with --filter by scheduleFilter, not set as a separate field of the request.
  cmd->flags().String(job.get(), "job", 0, "", "only the schedules of this job, by its id or its name");
  cmd->run = [&app, list, job](command::Command&, const std::vector<std::string>&) -> error {
    return scheduleList(app, *list, *job);
  };
  return cmd;
}

std::unique_ptr<command::Command> scheduleUpdateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("update <schedule>", "Update what a schedule fires and when");
  cmd->description =
      "Update the fields of a schedule the flags write; every other keeps its value. A\n"
      "new --cron or --time-zone, and a pause or a resume, set the next fire time from\n"
      "now. A new --job, and a resume, need you to be allowed to create runs of the job.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<scheduleOptions>();
  addScheduleFlags(*cmd, *o);
  // Only update has --clear-labels and --etag. Create never sets etag, and its clearLabels stays
  // false.
  cmd->flags().Bool(&o->clearLabels, "clear-labels", 0, false, "remove every label");
  cmd->flags().String(&o->etag, "etag", 0, "", etagHelp);
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    return scheduleUpdate(app, self, args[0], *o);
  };
  return cmd;
}

// One builder serves both verbs. pause is captured by value and decides the name, the help line
// and the value sent.
std::unique_ptr<command::Command> schedulePauseCommand(App& app, bool pause) {
  std::string verb = pause ? "pause" : "resume";
  auto cmd = std::make_unique<command::Command>(
      verb + " <schedule>", pause ? "Pause a schedule: it does not fire until it is resumed"
                                  : "Resume a paused schedule: it fires again from its next fire time after now");
  cmd->args = exactArgs(1);
  auto o = std::make_shared<schedulePauseOptions>();
  cmd->flags().String(&o->etag, "etag", 0, "", etagHelp);
  addMutationFlags(*cmd, &o->requestID, nullptr);
  cmd->run = [&app, o, pause](command::Command&, const std::vector<std::string>& args) -> error {
    return schedulePause(app, args[0], pause, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> scheduleDeleteCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("delete <schedule>",
                                                "Delete a schedule; the runs it started stay with their job");
  cmd->args = exactArgs(1);
  auto o = std::make_shared<conditionalOptions>();
  // The condition flags come from the shared helper with the word "schedule". workloadDelete
  // receives them unchanged.
  addConditionalFlags(*cmd, *o, "schedule");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return scheduleDelete(app, args[0], *o);
  };
  return cmd;
}

}  // namespace

// The subcommands are registered in the order added here; pause and resume come from the same
// builder.
std::unique_ptr<command::Command> scheduleCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "schedule", "Create, read, update, pause, resume and delete schedules that start runs of a job");
  group->add(scheduleCreateCommand(app));
  group->add(scheduleGetCommand(app));
  group->add(scheduleListCommand(app));
  group->add(scheduleUpdateCommand(app));
  group->add(schedulePauseCommand(app, true));
  group->add(schedulePauseCommand(app, false));
  group->add(scheduleDeleteCommand(app));
  return group;
}

}  // namespace kovra::cli
