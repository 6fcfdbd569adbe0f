// Stand-ins for the sandbox subcommands that are built in their own sources
// (sandbox_manage.cc, fork.cc): weak, so that the real constructors replace
// them, and giving no command, which the group leaves out. Delete this file
// once those sources define all six.
#include "cli/internal/cli/sandbox.h"

#include "cli/internal/command/command.h"

namespace kovra::cli {

#define KOVRA_PENDING_COMMAND(name) \
  __attribute__((weak)) std::unique_ptr<command::Command> name(App&) { return nullptr; }

KOVRA_PENDING_COMMAND(sandboxListCommand)
KOVRA_PENDING_COMMAND(sandboxUpdateCommand)
KOVRA_PENDING_COMMAND(sandboxStopCommand)
KOVRA_PENDING_COMMAND(sandboxStartCommand)
KOVRA_PENDING_COMMAND(sandboxDeleteCommand)
KOVRA_PENDING_COMMAND(sandboxForkCommand)

#undef KOVRA_PENDING_COMMAND

}  // namespace kovra::cli
