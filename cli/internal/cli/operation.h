// The `operation` command group: get, list and wait for the long-running
// operations of the sandbox or workloads API.
#pragma once

#include <memory>
#include <string>

#include "cli/internal/base/text.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/command/command.h"

namespace kovra::cli {

// The records of the operation commands: the argument, and --api (the API
// whose operations to read).
struct operationGetFlags {
  std::string operation;  // the argument: an id or a name
  std::string api;
};

struct operationListFlags {
  listOptions list;
  std::string api;
};

struct operationWaitFlags {
  std::string operation;  // the argument: an id or a name
  Duration wait{0};
  std::string api;
};

// Shows the operation.
error operationGet(App& app, const operationGetFlags& o);
// Lists the project's operations, one page or with --all every page.
error operationList(App& app, const operationListFlags& o);
// Waits until the operation is done (or only reads it with --wait 0) and
// shows it.
error operationWait(App& app, const operationWaitFlags& o);

std::unique_ptr<command::Command> operationGetCommand(App& app);
std::unique_ptr<command::Command> operationListCommand(App& app);
std::unique_ptr<command::Command> operationWaitCommand(App& app);

// The `operation` group with get, list and wait.
std::unique_ptr<command::Command> operationCommand(App& app);

}  // namespace kovra::cli
