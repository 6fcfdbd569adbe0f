// The `operation` command group: get, list and wait for the long-running
// operations of the sandbox or workloads API.
#pragma once

#include <memory>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/command/command.h"

namespace kovra::cli {

// The `operation` group with get, list and wait.
std::unique_ptr<command::Command> operationCommand(App& app);

}  // namespace kovra::cli
