// The `run` command group: get, list, cancel, delete and logs of the runs of
// a job; the naming of a run; the reader and follower of an attempt's
// output; and the run views.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/command/command.h"

namespace kovra::workloads::v1 {
class ListRunsResponse;
class Run;
class RunAttempt;
class RunTrigger;
}  // namespace kovra::workloads::v1

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::cli {

struct App;
struct listOptions;

// The flags of the run commands (each command fills the ones it has).
struct runOptions {
  std::string job;        // the run's job: an id or a full name
  std::string etag;       // cancel, delete
  std::string requestID;  // cancel, delete
  int32_t attempt = 0;    // logs: 0 for the latest
  bool follow = false;    // logs
};

// The workloads client and a run's full name: with a job, the argument goes
// under the job's runs (a value with "/" is kept); without one, only a full
// run name (holding "/runs/") is taken. No client is left open on failure.
error runName(App& app, const std::string& job, const std::string& arg, std::unique_ptr<client::Client>& c,
              std::string& name);

// Writes an attempt's output (attempt 0: the latest): one read, or with
// follow reads until the attempt ended, then its entrypoint's exit status.
// A read that brought new output is followed by the next at once; any
// other by a pause of a second (or until ctx ends).
error followRunOutput(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& name,
                      int32_t attempt, bool follow);

// "api", or "schedule <name> at <time>" for a schedule's fire.
std::string triggerText(const workloads::v1::RunTrigger* trigger);
// "failed, code 3, <sandbox>": the state in lower case, the exit when there
// is one, and the sandbox (empty when none).
std::string attemptText(const workloads::v1::RunAttempt& attempt);

// The run as proto JSON, or its rows.
error writeRun(App& app, const workloads::v1::Run& run);
// A page (or all pages) of runs: proto JSON, or the table and the next-page
// note.
error writeRunList(App& app, const workloads::v1::ListRunsResponse& list);

// The handlers, one per command.
error runGet(App& app, const std::string& run, const runOptions& o);
error runList(App& app, const listOptions& list, const runOptions& o);
error runCancel(App& app, const std::string& run, const runOptions& o);
error runDelete(App& app, const std::string& run, const runOptions& o);
error runLogs(App& app, const std::string& run, const runOptions& o);

std::unique_ptr<command::Command> runCommand(App& app);

}  // namespace kovra::cli
