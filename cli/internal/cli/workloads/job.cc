// The job group. A job has no start or stop: job run creates a run, waits
// until it ends (its operation ends with it) and exits 1 when it did not
// succeed.
#include "cli/internal/cli/workloads/job.h"

#include <grpcpp/channel.h>

#include <map>
#include <optional>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/exit_status.h"
#include "cli/internal/cli/frame/operation.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/workloads/run.h"
#include "cli/internal/cli/workloads/service.h"
#include "cli/internal/cli/workloads/workload_calls.h"
#include "cli/internal/cli/workloads/workloads.h"
#include "cli/internal/cli/workloads/workloads_output.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "kovra/workloads/v1/job_service.grpc.pb.h"
#include "kovra/workloads/v1/run_service.grpc.pb.h"

namespace kovra::cli {

namespace wv1 = kovra::workloads::v1;

namespace {

// A job as printed: its first revision (input only) never goes out, with
// its registry password.
wv1::Job printable(const wv1::Job& j) {
  // Only the copy is cleared, so the caller's message keeps its initial revision.
  wv1::Job out = j;
  out.clear_initial_revision();
  return out;
}

// enumSuffix drops the JOB_STATE_ prefix for both the detail rows and the list's STATE column.
std::string stateOf(const wv1::Job& j) { return enumSuffix<wv1::JobState>(j.state(), "JOB_STATE_"); }

}  // namespace

error runOutcome(const wv1::Run& run) {
  // A succeeded run gives no error, so job run exits normally.
  if (run.state() == wv1::RUN_STATE_SUCCEEDED) return nullptr;
  // Any other end state becomes exit status 1 with the run's name, state and reason, each without
  // its enum prefix: a run in RUN_STATE_X for RUN_STATE_REASON_Y reads "The run <name> ended X
  // (Y)".
  return make<exitError>(
      1, newError("The run " + run.name() + " ended " + enumSuffix<wv1::RunState>(run.state(), "RUN_STATE_") + " (" +
                  enumSuffix<wv1::RunStateReason>(run.state_reason(), "RUN_STATE_REASON_") + ")"));
}

error writeJob(App& app, const wv1::Job& given) {
  // The view is built from a stripped copy, so neither the JSON nor the rows can show the initial
  // revision.
  wv1::Job j = printable(given);
  if (app.json()) return writeMessage(app, j);
  // In text mode an error from checkTimes stops the view before any row is written; JSON mode
  // returns above without this check.
  if (error err = checkTimes(j)) return err;
  std::vector<row> rows;
  rows.push_back({"name", j.name()});
  rows.push_back({"state", stateOf(j)});
  // Name, state and etag always print; most rows between them appear only when their field is set
  // or non-empty.
  if (!j.description().empty()) rows.push_back({"description", j.description()});
  if (j.traffic_size() > 0) rows.push_back({"traffic", trafficText(j.traffic())});
  if (!j.latest_revision().empty()) rows.push_back({"latest revision", j.latest_revision()});
  if (!j.latest_run().empty()) rows.push_back({"latest run", j.latest_run()});
  if (!j.labels().empty()) rows.push_back({"labels", labelsText(j.labels())});
  if (!j.workload_principal().empty()) rows.push_back({"workload principal", j.workload_principal()});
  if (!j.workload_principal_uid().empty()) rows.push_back({"workload principal uid", j.workload_principal_uid()});
  // The creator row appears only when creatorText returns text; it is given null when the job has
  // no creator.
  if (std::string creator = creatorText(j.has_creator() ? &j.creator() : nullptr); !creator.empty())
    rows.push_back({"creator", creator});
  // Each time goes to timeOf together with its presence flag, so an unset time is not read as a
  // value.
  for (auto& r : timeRows({{"created", timeOf(j.has_create_time(), j.create_time())},
                           {"updated", timeOf(j.has_update_time(), j.update_time())}}))
    rows.push_back(std::move(r));
  rows.push_back({"etag", j.etag()});
  return writeRows(appStdout(app), rows);
}

error writeJobList(App& app, const wv1::ListJobsResponse& given) {
  // The list is copied and every job's initial revision cleared before writeWorkloadTable gets the
  // whole response, so its JSON output lacks it too.
  wv1::ListJobsResponse list = given;
  for (auto& j : *list.mutable_jobs()) j.clear_initial_revision();
  std::vector<std::vector<std::string>> items;
  for (const auto& j : list.jobs())
    items.push_back({lastSegment(j.name()), stateOf(j), trafficText(j.traffic()), lastSegment(j.latest_run())});
  return writeWorkloadTable(app, list, {"ID", "STATE", "TRAFFIC", "LATEST RUN"}, items, list.next_page_token());
}

namespace {

// The job family's calls and views for the shared workload calls.
error finishJob(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                Duration wait, const std::string& requestID, const std::string& fallbackName) {
  // The kind name "Job" and writeJob tell the shared finishWorkload what it finished and how to
  // print it.
  return finishWorkload(app, ctx, c, op, wait, requestID, fallbackName, "Job", writeJob);
}

// Compile-time traits the shared workload templates read: the stub member functions to call, the
// collection name, the writers and the create hooks, so one generic body serves jobs.
struct jobKind {
  using Stub = wv1::JobService::Stub;
  static constexpr auto Create = &Stub::CreateJob;
  static constexpr auto Get = &Stub::GetJob;
  static constexpr auto List = &Stub::ListJobs;
  static constexpr auto Delete = &Stub::DeleteJob;
  static constexpr const char* collection = "jobs";
  static constexpr auto write = &writeJob;
  static constexpr auto writeList = &writeJobList;
  static constexpr auto finish = &finishJob;
  static wv1::Job* resource(wv1::CreateJobRequest& r) { return r.mutable_job(); }
  static void setID(wv1::CreateJobRequest& r, const std::string& id) { r.set_job_id(id); }
  // Jobs have no kind-specific create fields, so this hook sets nothing and never fails.
  static error setCreateFields(wv1::Job&, const workloadCreateOptions&) { return nullptr; }
};

}  // namespace

// Each of these handlers is the shared workload body instantiated with jobKind.
error jobCreate(App& app, command::Command& cmd, const std::vector<std::string>& args, workloadCreateOptions& o) {
  return workloadCreate<jobKind>(app, cmd, args, o);
}

error jobGet(App& app, const std::string& job) { return workloadGet<jobKind>(app, job); }

error jobList(App& app, const listOptions& o) { return workloadList<jobKind>(app, o); }

error jobUpdate(App& app, command::Command& cmd, const std::string& job, const workloadUpdateOptions& o) {
  // commonPaths fills the description, the labels and the update mask's paths from the flags.
  std::string description;
  std::optional<std::map<std::string, std::string>> labels;
  std::vector<std::string> paths;
  if (error err = o.commonPaths(cmd, description, labels, paths)) return err;
  // With no path to update, the command is refused before a connection is made.
  if (paths.empty())
    return usageError(quotedPath(cmd) + " writes at least one of --description, --label and --clear-labels");
  wv1::UpdateJobRequest req;
  auto* j = req.mutable_job();
  std::unique_ptr<client::Client> c;
  if (error err = workloadClientAndName(app, "jobs", job, c, *j->mutable_name())) return err;
  clientCloser closer{c};
  // The description is copied whatever the flags said; the mask filled below names the fields the
  // request updates.
  j->set_description(description);
  if (labels) j->mutable_labels()->insert(labels->begin(), labels->end());
  j->set_etag(o.etag);
  for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
  req.set_request_id(client::RequestID(o.requestID));
  wv1::Job answer;
  // A failed update returns the call's error as it is; unlike job run, it is not wrapped by
  // MutationError.
  if (error err = client::call(*c, app.ctx, &wv1::JobService::Stub::UpdateJob, req, &answer)) return err;
  return writeJob(app, answer);
}

error jobRun(App& app, const command::Command& cmd, const std::vector<std::string>& args, const jobRunOptions& o) {
  std::vector<std::string> before, after;
  // Words before -- name the job; words after it become the run's argument overrides.
  splitDash(cmd, args, before, after);
  wv1::CreateRunRequest req;
  auto* run = req.mutable_run();
  std::map<std::string, std::string> env, labels;
  // Env, labels and the wait are all checked before a connection is made, so a malformed flag
  // costs no call.
  if (error err = envFlags("env", o.env, env)) return err;
  if (error err = parseLabels("label", o.labels, labels)) return err;
  if (error err = checkWait(o.wait)) return err;
  run->mutable_labels()->insert(labels.begin(), labels.end());
  auto* overrides = run->mutable_overrides();
  overrides->mutable_env()->insert(env.begin(), env.end());
  for (const auto& a : after) overrides->add_args(a);

  std::unique_ptr<client::Client> c;
  // With no word before --, an empty job is passed on to workloadClientAndName.
  if (error err = workloadClientAndName(app, "jobs", before.empty() ? "" : before[0], c, *req.mutable_parent()))
    return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  req.set_run_id(o.runID);
  // The request id is kept in a variable because the error wrapping and the wait below need the
  // same value.
  req.set_request_id(requestID);
  google::longrunning::Operation op;
  if (error err = client::call(*c, app.ctx, &wv1::RunService::Stub::CreateRun, req, &op))
    return client::MutationError(err, requestID);
  // The operation's metadata names its target, the run, which both branches below use.
  std::string target = operationMetadata(&op).target;

  // With --no-wait or a zero wait, the run is read once and printed; its outcome is not checked,
  // so the exit status does not depend on how the run ends.
  if (o.noWait || o.wait == Duration(0)) {
    wv1::GetRunRequest get;
    get.set_name(target);
    wv1::Run current;
    if (error err = client::call(*c, app.ctx, &wv1::RunService::Stub::GetRun, get, &current)) return err;
    return writeRun(app, current);
  }
  wv1::Run ended;
  bool printed = false;
  // waitWorkload follows the operation for up to o.wait and fills ended with the run it ends with.
  if (error err = waitWorkload(app, app.ctx, *c, op, o.wait, requestID, target, "Run", &ended, printed)) return err;
  // The run is printed before its outcome is checked, so a failed run is still shown before the
  // exit-1 error.
  if (error err = writeRun(app, ended)) return err;
  return runOutcome(ended);
}

error jobDelete(App& app, const std::string& job, const conditionalOptions& o) {
  return workloadDelete<jobKind>(app, job, o);
}

namespace {

std::unique_ptr<command::Command> jobCreateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("create [job-id] [-- command ...]",
                                                "Create a job and wait until it is created");
  cmd->description =
      "Create a job in the project. With a revision's flags, or a command after --, it\n"
      "also creates its first revision and gives it all traffic: each run then runs\n"
      "that revision. A job has no start or stop; kovra job run starts a run. The\n"
      "command is safe to repeat with the same --request-id.";
  // dashArgs(1) admits the optional job id before --, with the command after it.
  cmd->args = dashArgs(1);
  // Each command's options are held by its run lambda through a shared_ptr, so the flags' targets
  // outlive the builder.
  auto o = std::make_shared<workloadCreateOptions>();
  addWorkloadCreateFlags(*cmd, *o);
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    return jobCreate(app, self, args, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> jobGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <job>", "Show a job, by its id or its name");
  cmd->args = exactArgs(1);
  // exactArgs(1) ensures args[0] exists when the lambda runs.
  cmd->run = [&app](command::Command&, const std::vector<std::string>& args) -> error { return jobGet(app, args[0]); };
  return cmd;
}

std::unique_ptr<command::Command> jobListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list", "List the jobs of the project");
  auto o = std::make_shared<listOptions>();
  addListFlags(*cmd, *o, true);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>&) -> error { return jobList(app, *o); };
  return cmd;
}

std::unique_ptr<command::Command> jobUpdateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("update <job>", "Update the description or the labels of a job");
  cmd->description =
      "Update the description or the labels of a job. What its runs run changes with a\n"
      "revision and a rollout: kovra deploy --job.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<workloadUpdateOptions>();
  addWorkloadUpdateFlags(*cmd, *o);
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    return jobUpdate(app, self, args[0], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> jobRunCommand(App& app) {
  auto cmd =
      std::make_unique<command::Command>("run <job> [-- args ...]", "Start a run of a job and wait until it ends");
  cmd->description =
      "Start a run of a job: its revision is drawn from the job's traffic, and its\n"
      "first attempt is a sandbox started with your credential. --env sets variables\n"
      "over the revision's; arguments after -- replace the entrypoint's arguments after\n"
      "argv[0]. The command waits until the run ends, up to --wait, prints it and exits\n"
      "1 when it did not succeed; --no-wait prints the run at once. The command is safe\n"
      "to repeat with the same --request-id.";
  // jobBeforeDash checks the words before --; jobRun reads the first of them as the job.
  cmd->args = jobBeforeDash();
  auto o = std::make_shared<jobRunOptions>();
  auto& f = cmd->flags();
  f.StringArray(&o->env, "env", 0, "an environment variable as KEY=value over the revision's; repeat for more");
  f.StringArray(&o->labels, "label", 0, "a label of the run as key=value; repeat for more");
  f.String(&o->runID, "run-id", 0, "", "the run's id (default: a generated one, run- and 12 characters)");
  f.Bool(&o->noWait, "no-wait", 0, false, "print the run at once, without waiting for it to end");
  // --request-id and --wait come from the shared mutation flags and fill requestID and wait.
  addMutationFlags(*cmd, &o->requestID, &o->wait);
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    return jobRun(app, self, args, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> jobDeleteCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("delete <job>", "Delete a job with its runs, revisions and rollouts");
  cmd->description =
      "Delete a job: its running runs are cancelled, then its runs with their output,\n"
      "its revisions and its rollouts are deleted. A job a schedule names is refused\n"
      "with JOB_IN_USE until the schedule is deleted.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<conditionalOptions>();
  addConditionalFlags(*cmd, *o, "job");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return jobDelete(app, args[0], *o);
  };
  return cmd;
}

}  // namespace

// Every subcommand builder captures app by reference, so app must outlive the whole group.
std::unique_ptr<command::Command> jobCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "job", "Create, read, update, run and delete jobs: workloads that run to completion");
  group->add(jobCreateCommand(app));
  group->add(jobGetCommand(app));
  group->add(jobListCommand(app));
  group->add(jobUpdateCommand(app));
  group->add(jobRunCommand(app));
  group->add(jobDeleteCommand(app));
  return group;
}

}  // namespace kovra::cli
