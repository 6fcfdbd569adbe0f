#include "cli/internal/cli/config_cmd.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/base/url.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/settings.h"
#include "cli/internal/cli/frame/signin.h"
#include "cli/internal/config/environments.h"
#include "cli/internal/config/values.h"

namespace kovra::cli {
namespace {

using nlohmann::ordered_json;

// One shown setting: its value (none when not set), its source and the
// reason it cannot be used.
struct settingJSON {
  std::optional<std::string> value;
  std::string source;
  std::string problem;  // written as "error"

  ordered_json toJSON() const {
    ordered_json j;
    j["value"] = value ? ordered_json(*value) : ordered_json(nullptr);
    j["source"] = source;
    if (!problem.empty()) j["error"] = problem;
    return j;
  }
};

settingJSON setting(const config::Value& v) {
  settingJSON s;
  s.source = v.Source;
  if (!v.Source.empty() && v.Source != "unset") s.value = v.Value;
  return s;
}

// An address shows no password: a variable may hold one that no setting
// would take.
settingJSON addressSetting(const config::Value& v) {
  settingJSON s = setting(v);
  if (s.value) s.value = hidePassword(*s.value);
  return s;
}

std::string describe(const settingJSON& s) {
  std::string text = (s.value ? *s.value : "-") + " (" + s.source + ")";
  if (!s.problem.empty()) text += ": " + s.problem;
  return text;
}

// Re-reads config.yaml under the lock, so that concurrent changes are not
// lost.
error lockAndReread(App& app, const settings& s, config::CredentialsLock& lock, config::File& file) {
  if (auto err = lockCredentials(app, app.ctx, s.store.Dir, lock)) return err;
  return s.store.Load(file);
}

}  // namespace

error configList(App& app) {
  settings s;
  if (auto err = load(app, s)) return err;
  std::string current = s.file.CurrentProfile.empty() ? "default" : s.file.CurrentProfile;
  ordered_json profiles = ordered_json::array();
  std::vector<row> rows;
  for (const auto& name : s.file.ProfileNames()) {
    bool apiKeyStored = false, signedIn = false;
    if (auto it = s.credentials.Profiles.find(name); it != s.credentials.Profiles.end()) {
      apiKeyStored = !it->second.APIKey.empty();
      signedIn = it->second.SignIn.has_value();
    }
    ordered_json p;
    p["name"] = name;
    p["current"] = name == current;
    p["apiKeyStored"] = apiKeyStored;
    p["signedIn"] = signedIn;
    profiles.push_back(std::move(p));
    rows.push_back({name == current ? "*" : " ", name});
  }
  ordered_json record;
  record["currentProfile"] = current;
  record["profiles"] = std::move(profiles);
  return write(app, record, rows);
}

error configShow(App& app) {
  settings s;
  if (auto err = loadExisting(app, s)) return err;
  const config::Resolved& r = s.resolved;

  std::vector<std::pair<std::string, settingJSON>> shown;
  settingJSON apiKey = setting(r.APIKey);
  if (apiKey.value) apiKey.value = config::MaskAPIKey(*apiKey.value);
  shown.emplace_back("apiKey", apiKey);
  settingJSON signIn{std::nullopt, "unset", ""};
  if (r.SignIn) signIn = {firstNonEmpty({r.SignIn->Email, r.SignIn->Subject, r.SignIn->Issuer}), "profile", ""};
  shown.emplace_back("signIn", signIn);
  shown.emplace_back("project", setting(r.Project));
  shown.emplace_back("organization", setting(r.Organization));
  settingJSON environment = setting(r.Environment);
  config::Environment record;
  if (auto err = config::LookupEnvironment(r.Environment.Value, record)) environment.problem = err->message();
  shown.emplace_back("environment", environment);
  shown.emplace_back("apiDomain", addressSetting(r.APIDomain));
  shown.emplace_back("issuer", addressSetting(r.Issuer));
  shown.emplace_back("console", setting(r.Console));
  for (const auto& api : config::APINames()) {
    config::Value v;
    settingJSON e;
    if (auto err = r.Endpoint(api, v)) {
      auto it = r.Endpoints.find(api);
      e = it == r.Endpoints.end() ? settingJSON{std::nullopt, "unset", ""} : addressSetting(it->second);
      e.problem = err->message();
    } else {
      e = addressSetting(v);
    }
    shown.emplace_back(config::EndpointKey(api), e);
  }

  settingJSON profile = setting(r.Profile);
  std::vector<row> rows{{"profile", describe(profile)}};
  std::map<std::string, ordered_json> sorted;  // the JSON lists the settings in key order
  for (const auto& [key, value] : shown) {
    rows.push_back({key, describe(value)});
    sorted[key] = value.toJSON();
  }
  ordered_json settingsJSON = ordered_json::object();
  for (auto& [key, value] : sorted) settingsJSON[key] = std::move(value);
  rows.push_back({"config", s.store.ConfigPath()});
  rows.push_back({"credentials", s.store.CredentialsPath()});

  ordered_json out;
  out["profile"] = profile.toJSON();
  out["settings"] = std::move(settingsJSON);
  out["files"] = {{"config", s.store.ConfigPath()}, {"credentials", s.store.CredentialsPath()}};
  return write(app, out, rows);
}

namespace {

// The body of set (value given) and unset (no value).
error changeSetting(App& app, const std::string& key, const std::optional<std::string>& value) {
  settings s;
  if (auto err = load(app, s)) return err;
  const std::string name = s.resolved.Profile.Value;
  auto apply = [&](const config::File& file, config::Profile& out) -> error {
    auto it = file.Profiles.find(name);
    out = it == file.Profiles.end() ? config::Profile{} : it->second;
    return value ? out.Set(key, *value) : out.Unset(key);
  };
  // Refuse a bad key or value before waiting for the lock.
  config::Profile changed;
  if (auto err = apply(s.file, changed)) return err;

  config::CredentialsLock lock;
  config::File file;
  if (auto err = lockAndReread(app, s, lock, file)) return err;
  if (auto err = apply(file, changed)) return err;
  file.Profiles[name] = changed;
  if (auto err = s.store.Save(file)) return err;
  lock.release();

  std::string now = changed.Get(key);
  ordered_json record;
  record["profile"] = name;
  record["key"] = key;
  record["value"] = now.empty() ? ordered_json(nullptr) : ordered_json(now);
  return write(app, record, {{"profile", name}, {key, now.empty() ? "-" : now}});
}

}  // namespace

error configSet(App& app, const configSetOptions& o) { return changeSetting(app, o.key, o.value); }

error configUnset(App& app, const configUnsetOptions& o) { return changeSetting(app, o.key, std::nullopt); }

error configUse(App& app, const configProfileOptions& o) {
  const std::string& name = o.profile;
  settings s;
  if (auto err = load(app, s)) return err;
  config::CredentialsLock lock;
  config::File file;
  if (auto err = lockAndReread(app, s, lock, file)) return err;
  if (!file.Profiles.count(name)) return profileNotConfigured(name);
  file.CurrentProfile = name;
  if (auto err = s.store.Save(file)) return err;
  lock.release();

  ordered_json record;
  record["currentProfile"] = name;
  return write(app, record, {{"currentProfile", name}});
}

error configDelete(App& app, const configProfileOptions& o) {
  const std::string& name = o.profile;
  settings s;
  if (auto err = load(app, s)) return err;
  config::CredentialsLock lock;
  config::File file;
  if (auto err = lockAndReread(app, s, lock, file)) return err;
  config::Credentials credentials;
  if (auto err = s.store.LoadCredentials(credentials)) return err;
  bool inFile = file.Profiles.count(name) > 0;
  bool inCredentials = credentials.Profiles.count(name) > 0;
  if (!inFile && !inCredentials) return profileNotConfigured(name);
  if (inCredentials) {
    // A stored sign-in is dropped without revoking its tokens.
    credentials.Profiles.erase(name);
    if (auto err = s.store.SaveCredentials(credentials)) return err;
  }
  file.Profiles.erase(name);
  if (file.CurrentProfile == name) file.CurrentProfile.clear();
  if (auto err = s.store.Save(file)) return err;
  lock.release();

  ordered_json record;
  record["deleted"] = true;
  record["profile"] = name;
  return write(app, record, {{"profile", name}, {"deleted", "true"}});
}

namespace {

// use and delete: the profile as their one argument.
std::unique_ptr<command::Command> profileCommand(App& app, const char* use, const char* summary,
                                                 error (*run)(App&, const configProfileOptions&)) {
  auto cmd = std::make_unique<command::Command>(use, summary);
  cmd->args = exactArgs(1);
  auto o = std::make_shared<configProfileOptions>();
  cmd->run = [&app, o, run](command::Command&, const std::vector<std::string>& args) {
    o->profile = args[0];
    return run(app, *o);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<command::Command> configCommand(App& app) {
  auto group = std::make_unique<command::Command>("config", "Manage profiles and their settings");
  const std::string keys = "Keys: " + config::SettingKeyList() + ".";

  auto list = std::make_unique<command::Command>("list", "List the profiles");
  list->run = [&app](command::Command&, const std::vector<std::string>&) { return configList(app); };
  group->add(std::move(list));

  auto show =
      std::make_unique<command::Command>("show", "Show the settings a command would use, and where each comes from");
  show->description =
      "Show the settings a command would use, and where each comes from: a flag, a\n"
      "variable, the profile or the default. An endpoint not given comes from the API\n"
      "domain (apiDomain) or, for workloads, the sandbox's (endpoints.sandbox). After\n"
      "all of them come the values of the environment the environment setting names\n"
      "(environment): its endpoints, API domain, issuer and console. Only when none of\n"
      "them gives the identity endpoint does it come from the issuer, as <issuer>/api\n"
      "(issuer, or signIn for the issuer of the sign-in). The API key is shown masked.";
  show->run = [&app](command::Command&, const std::vector<std::string>&) { return configShow(app); };
  group->add(std::move(show));

  auto set = std::make_unique<command::Command>("set <key> <value>", "Set a setting of a profile");
  set->description = "Set a setting of a profile, creating the profile if it does not exist.\n" + keys;
  set->args = exactArgs(2);
  auto setOptions = std::make_shared<configSetOptions>();
  set->run = [&app, setOptions](command::Command&, const std::vector<std::string>& args) {
    setOptions->key = args[0];
    setOptions->value = args[1];
    return configSet(app, *setOptions);
  };
  group->add(std::move(set));

  auto unset = std::make_unique<command::Command>("unset <key>", "Remove a setting from a profile");
  unset->description = "Remove a setting from a profile.\n" + keys;
  unset->args = exactArgs(1);
  auto unsetOptions = std::make_shared<configUnsetOptions>();
  unset->run = [&app, unsetOptions](command::Command&, const std::vector<std::string>& args) {
    unsetOptions->key = args[0];
    return configUnset(app, *unsetOptions);
  };
  group->add(std::move(unset));

  group->add(profileCommand(app, "use <profile>", "Make a profile the current one", configUse));
  group->add(
      profileCommand(app, "delete <profile>", "Delete a profile and its stored API key or sign-in", configDelete));
  return group;
}

}  // namespace kovra::cli
