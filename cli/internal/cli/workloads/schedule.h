// The `schedule` command group: create, get, list, update, pause, resume and
// delete schedules that start runs of a job; the translation of the schedule
// flags into a Schedule and its update-mask paths; and the schedule views.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/command/command.h"

namespace kovra::workloads::v1 {
class ListSchedulesResponse;
class Schedule;
}  // namespace kovra::workloads::v1

namespace kovra::cli {

struct App;
struct listOptions;
struct conditionalOptions;

// The flags of schedule create and update.
struct scheduleOptions {
  std::string description;
  std::vector<std::string> labels;  // key=value items
  bool clearLabels = false;         // update only
  std::string job;                  // an id or a full name, sent as typed
  std::string cron;
  std::string timeZone;
  std::string overlap;  // a flag word: allow or skip
  bool paused = false;
  std::vector<std::string> runEnv;     // KEY=value items
  std::vector<std::string> runLabels;  // key=value items
  std::vector<std::string> runArgs;    // in order
  std::string etag;                    // update only
  std::string requestID;

  // The schedule the flags describe and the update-mask paths of the flags
  // given, in a fixed order: description, job, cron, time_zone, paused,
  // labels, overlap, run.overrides, run.labels.
  error schedule(command::Command& cmd, workloads::v1::Schedule& out, std::vector<std::string>& paths) const;
};

// --description, --label, --job, --cron, --time-zone, --overlap, --paused,
// --run-env, --run-label, --run-arg and --request-id.
void addScheduleFlags(command::Command& cmd, scheduleOptions& o);

// The flags of schedule pause and resume.
struct schedulePauseOptions {
  std::string etag;
  std::string requestID;
};

// The filter schedule list sends: the job's clause, the --filter, or both
// joined by " AND ".
std::string scheduleFilter(const std::string& job, const std::string& filter);

// Names the schedule, sends the update with the paths as its mask and prints
// the answer. A failure is the service's error unchanged.
error updateSchedule(App& app, const std::string& arg, workloads::v1::Schedule schedule,
                     const std::vector<std::string>& paths, const std::string& requestID);

// The schedule as proto JSON, or its rows.
error writeSchedule(App& app, const workloads::v1::Schedule& s);
// A page (or all pages) of schedules: proto JSON, or the table and the
// next-page note.
error writeScheduleList(App& app, const workloads::v1::ListSchedulesResponse& list);

// The handlers, one per command.
error scheduleCreate(App& app, command::Command& cmd, const std::vector<std::string>& args, const scheduleOptions& o,
                     Duration wait);
error scheduleGet(App& app, const std::string& schedule);
error scheduleList(App& app, const listOptions& list, const std::string& job);
error scheduleUpdate(App& app, command::Command& cmd, const std::string& schedule, const scheduleOptions& o);
error schedulePause(App& app, const std::string& schedule, bool pause, const schedulePauseOptions& o);
error scheduleDelete(App& app, const std::string& schedule, const conditionalOptions& o);

std::unique_ptr<command::Command> scheduleCommand(App& app);

}  // namespace kovra::cli
