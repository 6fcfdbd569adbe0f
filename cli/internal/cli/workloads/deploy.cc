// deploy: a revision derived from the workload's latest, then a rollout of all
// traffic to it, both within one deadline.
#include "cli/internal/cli/workloads/deploy.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/workloads/revision.h"
#include "cli/internal/cli/workloads/revision_builder.h"
#include "cli/internal/cli/workloads/service.h"
#include "cli/internal/cli/workloads/workloads.h"
#include "cli/internal/cli/workloads/workloads_output.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/request_id.h"
#include "kovra/workloads/v1/revision_service.pb.h"
#include "kovra/workloads/v1/rollout_service.pb.h"

namespace kovra::cli {

namespace wv1 = kovra::workloads::v1;

namespace {

// The message's proto JSON as a value whose members are sorted by name at
// every level.
error sortedJSON(const google::protobuf::Message& m, nlohmann::ordered_json& out) {
  std::string text;
  if (error err = printProtoJSON(m, true, text)) return err;
  // Read back without exceptions: the printer writes JSON, but nothing read
  // from a service may end the program.
  nlohmann::json sorted = nlohmann::json::parse(text, nullptr, false);
  // With exceptions off, a failed parse gives a discarded value instead of throwing, and this
  // check turns it into an error.
  if (sorted.is_discarded()) return newError("a message of the answer cannot be written as JSON");
  // nlohmann::json keeps object members in a std::map, so its dump lists them by name at every
  // level; parsing that dump into ordered_json keeps that order, which parsing text straight into
  // ordered_json would not.
  out = nlohmann::ordered_json::parse(sorted.dump());
  return nullptr;
}

// The flags of deploy, filled by the command's flags and read once per run; wait starts at zero
// here, which deploy refuses unless a flag sets a positive value.
struct deployOptions {
  workloadFlags workload;
  revisionOptions revision;
  std::string rolloutDescription;
  std::string requestID;
  Duration wait{0};
};

// Builds the revision from the flags, fills in its base, creates it, then creates a rollout of all
// traffic to it and prints both; any failing step returns its error, and no later step runs.
error deploy(App& app, command::Command& cmd, const std::vector<std::string>& args, deployOptions& o) {
  std::vector<std::string> before, after;
  // The words after -- go to build as the revision's command.
  splitDash(cmd, args, before, after);
  wv1::Revision rev;
  std::optional<std::vector<std::string>> paths;
  // build fills rev and the written field paths from the flags, so flag errors are reported before
  // the wait check and before any connection is made.
  if (error err = build(o.revision, app, cmd, after, rev, paths)) return err;
  // A wait of zero or less is refused as a usage error, since the revision must finish before the
  // rollout can name it.
  if (o.wait <= Duration(0))
    return usageError("--wait takes a positive duration: a deploy waits for its revision before its rollout");
  std::unique_ptr<client::Client> c;
  std::string workload;
  if (error err = o.workload.connect(app, c, workload)) return err;
  // closer closes the client on every return below, the error returns included.
  clientCloser closer{c};
  // An explicit --base-revision is resolved against the workload; without one, the workload's
  // latest revision becomes the base, so mergeBase below has a base either way.
  if (!rev.base_revision().empty()) {
    if (error err = resolveRevisionNames(workload, rev)) return err;
  } else {
    std::string latest;
    if (error err = latestRevision(app.ctx, *c, workload, o.workload, latest)) return err;
    rev.set_base_revision(latest);
  }
  if (error err = mergeBase(o.revision, app.ctx, *c, cmd, rev)) return err;

  // The deadline is taken before the revision so both stages share one wait: with a wait of 10
  // minutes and a revision that takes 7, the rollout gets about 3.
  auto deadline = std::chrono::steady_clock::now() + o.wait;
  std::string requestID = client::RequestID(o.requestID);
  wv1::Revision created;
  bool printed = false;
  // The revision stage gets the whole wait, not the time left; the same printed variable is passed
  // on to createRollout.
  if (error err = createRevision(app, app.ctx, *c, workload, "", rev, paths, requestID, o.wait, created, printed))
    return err;

  wv1::Rollout ro;
  // An empty --rollout-description falls back to the created revision's description.
  ro.set_description(o.rolloutDescription.empty() ? created.description() : o.rolloutDescription);
  // A single traffic target at 100 percent sends all traffic to the new revision, named as the
  // service's answer names it.
  auto* target = ro.add_traffic();
  target->set_revision(created.name());
  target->set_percent(100);
  Duration left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
  // When the revision used up the whole deadline, left would be zero or negative; it is raised to
  // one Duration tick so the rollout is still sent, with the shortest positive wait.
  if (left <= Duration(0)) left = Duration(1);
  wv1::Rollout rolled;
  // A repeat with the deploy's own request id answers both stages from their
  // first operations, so that is the id the advice names.
  if (error err =
          createRollout(app, app.ctx, *c, workload, "", ro, requestID + "-rollout", left, rolled, printed, requestID))
    return err;
  // Both answers are printed together, only after both stages succeeded.
  return writeDeploy(app, created, rolled);
}

}  // namespace

error writeDeploy(App& app, const wv1::Revision& rev, const wv1::Rollout& rollout) {
  if (app.json()) {
    nlohmann::ordered_json record;
    nlohmann::ordered_json revJSON, rolloutJSON;
    // The revision passes through printableRevision before it is written; the rollout is written
    // as it came.
    if (error err = sortedJSON(printableRevision(rev), revJSON)) return err;
    if (error err = sortedJSON(rollout, rolloutJSON)) return err;
    // ordered_json keeps insertion order, so the record lists revision before rollout.
    record["revision"] = std::move(revJSON);
    record["rollout"] = std::move(rolloutJSON);
    return writeJSON(appStdout(app), record);
  }
  std::vector<row> rows;
  rows.push_back({"revision", rev.name()});
  // enumSuffix drops the REVISION_STATE_ prefix, so a state REVISION_STATE_X prints as X.
  rows.push_back({"revision state", enumSuffix<wv1::RevisionState>(rev.state(), "REVISION_STATE_")});
  rows.push_back({"changed", fieldMaskText(rev)});
  rows.push_back({"rollout", rollout.name()});
  rows.push_back({"rollout state", enumSuffix<wv1::RolloutState>(rollout.state(), "ROLLOUT_STATE_")});
  rows.push_back({"traffic", trafficText(rollout.traffic())});
  return writeRows(appStdout(app), rows);
}

std::unique_ptr<command::Command> deployCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "deploy (--service <id> | --agent <id> | --job <id> | --worker <id>) [flags] [-- command ...]",
      "Create a revision and roll all traffic out to it");
  cmd->description =
      "Create a revision of a service, an agent, a job or a worker and roll all its\n"
      "traffic out to it, waiting for both: a revision and a rollout in one command.\n"
      "The revision is derived from the workload's latest (or --base-revision): only\n"
      "the fields the flags write change, and every other field keeps its value, the\n"
      "image and the command included. --env sets variables and keeps the others, and\n"
      "--secret and --secret-file set secrets and keep the others; the --no-* flags,\n"
      "--unset-env and --unset-secret clear a field. A secret is pinned to a version\n"
      "when the revision is created: a deploy resolves each reference without\n"
      "@version again, so it is how a rotated secret reaches a workload. With --spec\n"
      "the file writes the revision whole.\n"
      "An image deployed with no command after -- runs the image's own ENTRYPOINT and\n"
      "CMD. The rollout is sent with the request id and -rollout, so the command is\n"
      "safe to repeat with the same --request-id. To roll back, roll out an older\n"
      "revision: kovra rollout create.";
  cmd->args = dashArgs(0);
  // The options live in a shared_ptr that the run lambda holds, so the fields the flags are bound
  // to outlive this function.
  auto o = std::make_shared<deployOptions>();
  addWorkloadFlags(*cmd, o->workload);
  addRevisionFlags(*cmd, o->revision, "description");
  addRevisionUpdateFlags(*cmd, o->revision);
  cmd->flags().String(&o->rolloutDescription, "rollout-description", 0, "",
                      "the rollout's change note (default: the revision's description)");
  addMutationFlags(*cmd, &o->requestID, &o->wait);
  // app is captured by reference and must outlive the command.
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    return deploy(app, self, args, *o);
  };
  return cmd;
}

}  // namespace kovra::cli
