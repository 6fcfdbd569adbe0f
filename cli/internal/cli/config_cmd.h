// The `config` command group: list the profiles, show the settings a command
// would use with their sources, set and unset one setting of a profile, make
// a profile current, and delete a profile with its stored credential.
#pragma once

#include <memory>
#include <string>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/command/command.h"

namespace kovra::cli {

// `config set <key> <value>`.
struct configSetOptions {
  std::string key;
  std::string value;
};

// `config unset <key>`.
struct configUnsetOptions {
  std::string key;
};

// `config use <profile>` and `config delete <profile>`.
struct configProfileOptions {
  std::string profile;
};

// The profiles, the current one marked.
error configList(App& app);
// Every setting with its source; the API key masked.
error configShow(App& app);
// A bad key or value is refused before the files are locked.
error configSet(App& app, const configSetOptions& o);
error configUnset(App& app, const configUnsetOptions& o);
error configUse(App& app, const configProfileOptions& o);
// Drops the profile and its stored credential.
error configDelete(App& app, const configProfileOptions& o);

std::unique_ptr<command::Command> configCommand(App& app);

}  // namespace kovra::cli
