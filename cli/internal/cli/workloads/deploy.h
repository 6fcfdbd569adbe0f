// The `deploy` command: a revision and a rollout of all traffic to it, in one
// step, and its view.
#pragma once

#include <memory>

#include "cli/internal/base/errors.h"
#include "cli/internal/command/command.h"

namespace kovra::workloads::v1 {
class Revision;
class Rollout;
}  // namespace kovra::workloads::v1

namespace kovra::cli {

struct App;

// The revision and the rollout a deploy made: in JSON mode the record
// {"revision": ..., "rollout": ...} with each message's members sorted by
// name, else six rows.
error writeDeploy(App& app, const workloads::v1::Revision& rev, const workloads::v1::Rollout& rollout);

std::unique_ptr<command::Command> deployCommand(App& app);

}  // namespace kovra::cli
