// The `config` command group: list the profiles, show the settings a command
// would use with their sources, set and unset one setting of a profile, make
// a profile current, and delete a profile with its stored credential.
#pragma once

#include <memory>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/command/command.h"

namespace kovra::cli {

std::unique_ptr<command::Command> configCommand(App& app);

}  // namespace kovra::cli
