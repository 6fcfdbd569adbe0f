// The `service` and `worker` command groups: create (with an optional first
// revision), get, list, update, start, stop and delete; the finish step that
// waits for their operations; the worker views; and the argument rule of the
// commands that take a command after `--`.
#pragma once

#include <memory>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/command/command.h"

namespace google::longrunning {
class Operation;
}  // namespace google::longrunning

namespace kovra::workloads::v1 {
class Worker;
class ListWorkersResponse;
}  // namespace kovra::workloads::v1

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::cli {

struct App;

// At most max words before `--` (the words after it are free): else the usage
// error "%q takes at most %d argument(s) before --, got %d".
command::ArgRule dashArgs(int max);

// Waits for a service (or worker) operation and prints the resource, or prints
// the operation when not waiting for it.
error finishService(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                    Duration wait, const std::string& requestID, const std::string& fallbackName);
error finishWorker(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                   Duration wait, const std::string& requestID, const std::string& fallbackName);

// The worker as proto JSON, or its rows.
error writeWorker(App& app, const workloads::v1::Worker& w);
// A page (or all pages) of workers: proto JSON, or the table and the
// next-page note.
error writeWorkerList(App& app, const workloads::v1::ListWorkersResponse& list);

std::unique_ptr<command::Command> serviceCommand(App& app);
std::unique_ptr<command::Command> workerCommand(App& app);

}  // namespace kovra::cli
