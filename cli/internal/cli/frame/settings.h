// The settings of one command as the command layer loads them: the
// configuration directory, both configuration files and the resolved
// settings, and the credentials lock taken for the command.
#pragma once

#include <string>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/config/lock.h"
#include "cli/internal/config/resolve.h"
#include "cli/internal/config/store.h"

namespace kovra::cli {

// What load gives: the store, the two files as read, and the settings
// resolved from them, the flags and the variables.
struct settings {
  config::Store store;
  config::File file;
  config::Credentials credentials;
  config::Resolved resolved;
};

// The user's configuration directory when the UserConfigDir hook is not set:
// $XDG_CONFIG_HOME, else $HOME/.config.
error systemUserConfigDir(std::string& dir);

// The configuration directory of the run: KOVRA_CONFIG_DIR, else the user's
// configuration directory and "kovra".
error store(const App& app, config::Store& out);

// The settings of this run; the profile need not be stored.
error load(const App& app, settings& out);

// The same, refusing a profile that is neither stored nor the built-in
// default.
error loadExisting(const App& app, settings& out);

// "Profile %s is not configured: create it with kovra config set or kovra
// auth login --profile %s."
error profileNotConfigured(const std::string& name);

// Takes the credentials lock in dir; the run's context ends the wait.
error lockCredentials(const App& app, const ContextPtr& ctx, const std::string& dir, config::CredentialsLock& lock);

// The Getenv hook, or the process environment.
config::GetenvFunc getenvOf(const App& app);

}  // namespace kovra::cli
