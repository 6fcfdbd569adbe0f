/*
 * Finds the configuration directory, loads both configuration files, resolves the run's settings
 * from them together with the flags and the environment, and takes the credentials lock tied to
 * the run's interrupt handling. When set, the App's env hooks replace the process environment, the
 * user directory lookup and the interrupt watch.
 */
#include "cli/internal/cli/frame/settings.h"

#include <cstdlib>

#include "cli/internal/config/error.h"

namespace kovra::cli {

error systemUserConfigDir(std::string& dir) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A variable that is set but empty counts as unset.
  if (xdg && *xdg) {
    dir = xdg;
    return nullptr;
  }
  const char* home = std::getenv("HOME");
  if (home && *home) {
    dir = std::string(home) + "/.config";
    return nullptr;
  }
  return newError("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

config::GetenvFunc getenvOf(const App& app) {
  if (app.env.Getenv) return app.env.Getenv;
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // This fallback cannot tell an unset variable from an empty one: both give an empty string.
    return v ? std::string(v) : std::string();
  };
}

error store(const App& app, config::Store& out) {
  config::UserConfigDirFunc userDir = app.env.UserConfigDir ? app.env.UserConfigDir : systemUserConfigDir;
  return config::DefaultDir(getenvOf(app), userDir, out.Dir);
}

error load(const App& app, settings& out) {
  settings s;
  if (auto err = store(app, s.store)) return err;
  if (auto err = s.store.Load(s.file)) return err;
  if (auto err = s.store.LoadCredentials(s.credentials)) return err;
  if (auto err = config::Resolve(app.flags, getenvOf(app), s.file, s.credentials, s.resolved)) return err;
  // The settings are built in a local and moved out only after every step succeeds, so out is
  // untouched on any error.
  out = std::move(s);
  return nullptr;
}

error loadExisting(const App& app, settings& out) {
  settings s;
  if (auto err = load(app, s)) return err;
  // A profile that is not stored is still accepted when its name came from the built-in default.
  if (!s.resolved.ProfileExists && s.resolved.Profile.Source != "default") {
    return profileNotConfigured(s.resolved.Profile.Value);
  }
  out = std::move(s);
  return nullptr;
}

error profileNotConfigured(const std::string& name) {
  return config::userError("Profile " + name +
                           " is not configured: create it with kovra config set or kovra auth login --profile " + name +
                           ".");
}

error lockCredentials(const App& app, const ContextPtr& ctx, const std::string& dir, config::CredentialsLock& lock) {
  // An interrupt while the lock is held or awaited cancels the holder's
  // context; the lock file is removed before the interrupt ends the process.
  auto [watched, stop] = app.env.untilInterrupted(ctx ? ctx : app.ctx);
  // Only when the process-wide watch is in use does finish pass the interrupt on after stopping
  // it.
  bool processWatch = !app.env.UntilInterrupted;
  auto finish = [stop = stop, processWatch] {
    stop();
    if (processWatch) passOnInterrupt();
  };
  // On failure the watch is stopped at once; on success finish is handed to the lock as onRelease
  // instead.
  if (error err = config::lockCredentials(watched, dir, lock)) {
    finish();
    return err;
  }
  lock.context = watched;
  lock.onRelease = finish;
  return nullptr;
}

}  // namespace kovra::cli
