// The `auth` command group (login, logout, status) and the top-level `login`
// and `logout` shortcuts: giving a profile its credential (a device sign-in
// or an API key read from stdin), showing it, and taking it away.
#pragma once

#include <memory>
#include <string>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/command/command.h"

namespace kovra::cli {

// The flags of the login commands.
struct authLoginOptions {
  bool withAPIKey = false;
  std::string organization;
  bool noBrowser = false;
  bool noBrowserGiven = false;  // --no-browser was on the command line
};

// Signs in with the device flow, or with --with-api-key stores the key read
// from stdin.
error authLogin(App& app, const authLoginOptions& o);
// Shows which credential the profile uses and where it comes from.
error authStatus(App& app);

std::unique_ptr<command::Command> authCommand(App& app);

// A login command under the given name and summary, with the long help and
// flags both login commands share.
std::unique_ptr<command::Command> loginCommand(App& app, const std::string& name, const std::string& summary);

// A logout command under the given name and summary, with the long help both
// logout commands share.
std::unique_ptr<command::Command> logoutCommand(App& app, const std::string& name, const std::string& summary);

// The handler of both logout commands.
error logoutRun(App& app);

}  // namespace kovra::cli
