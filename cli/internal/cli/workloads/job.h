// The `job` command group: create (with an optional first revision), get,
// list, update, run and delete; the exit status of a run that was waited
// for; and the job views.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/command/command.h"

namespace kovra::workloads::v1 {
class Job;
class ListJobsResponse;
class Run;
}  // namespace kovra::workloads::v1

namespace kovra::cli {

struct App;
struct listOptions;
struct conditionalOptions;
struct workloadCreateOptions;
struct workloadUpdateOptions;

// The flags of job run.
struct jobRunOptions {
  std::vector<std::string> env;     // KEY=value items over the revision's
  std::vector<std::string> labels;  // key=value items of the run
  std::string runID;                // empty: the service names the run
  std::string requestID;
  Duration wait{0};
  bool noWait = false;
};

// The exit status of job run once the run ended: none for a run that
// succeeded, else status 1 with "The run %s ended %s (%s)".
error runOutcome(const workloads::v1::Run& run);

// The job as proto JSON, or its rows.
error writeJob(App& app, const workloads::v1::Job& job);
// A page (or all pages) of jobs: proto JSON, or the table and the next-page
// note.
error writeJobList(App& app, const workloads::v1::ListJobsResponse& list);

// The handlers, one per command.
error jobCreate(App& app, command::Command& cmd, const std::vector<std::string>& args, workloadCreateOptions& o);
error jobGet(App& app, const std::string& job);
error jobList(App& app, const listOptions& o);
error jobUpdate(App& app, command::Command& cmd, const std::string& job, const workloadUpdateOptions& o);
error jobRun(App& app, const command::Command& cmd, const std::vector<std::string>& args, const jobRunOptions& o);
error jobDelete(App& app, const std::string& job, const conditionalOptions& o);

std::unique_ptr<command::Command> jobCommand(App& app);

}  // namespace kovra::cli
