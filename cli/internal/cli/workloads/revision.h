// The `revision` and `rollout` command groups, and what they share with
// `deploy`: creating a revision or a rollout and waiting for it, naming a
// child of a workload, and the traffic targets of the rollout flags.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/command/command.h"

namespace kovra::workloads::v1 {
class Revision;
class Rollout;
class TrafficTarget;
}  // namespace kovra::workloads::v1

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::cli {

struct App;
struct workloadFlags;

// Creates a revision under parent and waits for it (at most wait). paths is
// the update mask, sent even when empty; none sends no mask. printed is set
// when the operation was printed instead of waited for. A failed call names
// requestID for a repeat.
error createRevision(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& parent,
                     const std::string& revisionID, const workloads::v1::Revision& rev,
                     const std::optional<std::vector<std::string>>& paths, const std::string& requestID, Duration wait,
                     workloads::v1::Revision& out, bool& printed);

// Creates a rollout under parent and waits for it. resumeID is the request id
// that the advice of an unknown outcome or an unfinished wait names (empty:
// requestID itself).
error createRollout(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& parent,
                    const std::string& rolloutID, const workloads::v1::Rollout& rollout, const std::string& requestID,
                    Duration wait, workloads::v1::Rollout& out, bool& printed, const std::string& resumeID = "");

// The client and the full name of a workload's child (collection "revisions",
// "rollouts", "sessions"): a full name without a selector needs none; else the
// selector names the workload. No client is left open on error.
error childClientAndName(App& app, const workloadFlags& selectors, const std::string& collection,
                         const std::string& arg, std::unique_ptr<client::Client>& c, std::string& name);

// The traffic targets of --revision (all of it) or of the --traffic
// revision=percent values, each revision named under the workload.
error parseTraffic(const std::string& workload, const std::string& revision, const std::vector<std::string>& traffic,
                   std::vector<workloads::v1::TrafficTarget>& out);

// A base revision given as an id goes under the workload.
error resolveRevisionNames(const std::string& workload, workloads::v1::Revision& rev);

std::unique_ptr<command::Command> revisionCommand(App& app);
std::unique_ptr<command::Command> rolloutCommand(App& app);

}  // namespace kovra::cli
