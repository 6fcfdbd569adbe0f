#include "cli/internal/cli/auth.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/settings.h"
#include "cli/internal/cli/frame/signin.h"
#include "cli/internal/config/error.h"
#include "cli/internal/config/values.h"

namespace kovra::cli {
namespace {

using nlohmann::ordered_json;

// Standard input is read up to this many bytes for an API key.
constexpr size_t kAPIKeyLimit = 64 * 1024;

const char* const kLoginDescription =
    "Sign in to the identity service with a one-time code: the command shows a code\n"
    "and a page to enter it on, opens the page in your browser unless --no-browser,\n"
    "and waits until you approve the sign-in there. The sign-in is kept in\n"
    "credentials.yaml, readable by you alone, and renewed as it is used. The\n"
    "issuer comes from KOVRA_ISSUER or the profile's issuer.\n"
    "\n"
    "Or store an API key, read from stdin so that it is in neither the command\n"
    "line nor the shell's history:\n"
    "\n"
    "  kovra auth login --with-api-key < key.txt\n"
    "\n"
    "A profile keeps one of them: each replaces the other. KOVRA_API_KEY, when it\n"
    "is set, is used instead of either.";

const char* const kLogoutDescription =
    "Remove the stored sign-in or API key of a profile. A sign-in's tokens are also\n"
    "revoked at the identity service, as far as it can be reached; they are removed\n"
    "either way.";

ordered_json authJSON(const std::string& profile, const std::string& maskedKey, const std::string& source) {
  ordered_json j;
  j["profile"] = profile;
  j["apiKey"] = maskedKey;
  j["source"] = source;
  return j;
}

// Reads at most limit bytes of the stream; nothing beyond is read.
error readAtMost(Reader& r, size_t limit, std::string& out) {
  out.clear();
  char buf[4096];
  while (out.size() < limit) {
    error err;
    size_t n = r.read(buf, std::min(sizeof buf, limit - out.size()), err);
    out.append(buf, n);
    if (err) return err;
    if (n == 0) break;
  }
  return nullptr;
}

// The API key on stdin, alone and trimmed.
error readAPIKey(App& app, std::string& key) {
  if (app.env.StdinIsTerminal && app.env.StdinIsTerminal()) {
    return config::userError(
        "Pipe the API key on stdin, so it is not shown: kovra auth login --with-api-key < key.txt.");
  }
  static FdReader processStdin(0);
  Reader& in = app.env.Stdin ? *app.env.Stdin : processStdin;
  std::string text;
  // One byte past the limit tells a cut key from one that fits.
  if (auto err = readAtMost(in, kAPIKeyLimit + 1, text)) {
    return config::userError("Cannot read the API key from stdin: " + err->message() + ".");
  }
  std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return config::userError("No API key on stdin.");
  if (trimmed.find_first_of(" \t\r\n") != std::string_view::npos) {
    return config::userError("The input on stdin is not one API key: give the key alone.");
  }
  if (text.size() > kAPIKeyLimit) return config::userError("The API key on stdin is longer than 16 KiB.");
  if (std::string fault = credentialFault(trimmed); !fault.empty())
    return config::userError("The API key on stdin " + fault + ".");
  key = std::string(trimmed);
  return nullptr;
}

error storeAPIKey(App& app) {
  std::string key;
  if (auto err = readAPIKey(app, key)) return err;
  settings s;
  if (auto err = load(app, s)) return err;
  const std::string profile = s.resolved.Profile.Value;
  if (auto err = storeCredential(app, s.store, profile, [&](config::StoredCredential& c) {
        if (c.SignIn) revokeSignIn(app, *c.SignIn);
        c.APIKey = key;
        c.SignIn.reset();
      })) {
    return err;
  }
  if (!trimSpace(getenvOf(app)("KOVRA_API_KEY")).empty()) {
    (void)appStderr(app).write("Note: KOVRA_API_KEY is set and is used instead of the stored key.\n");
  }
  std::string masked = config::MaskAPIKey(key);
  return write(app, authJSON(profile, masked, "profile"), {{"profile", profile}, {"apiKey", masked}});
}

}  // namespace

error authLogin(App& app, const authLoginOptions& o) {
  if (!o.withAPIKey) return signInWithDevice(app, o.organization, o.noBrowser);
  if (!o.organization.empty() || o.noBrowserGiven) {
    return usageError("--with-api-key takes neither --organization nor --no-browser");
  }
  return storeAPIKey(app);
}

error authStatus(App& app) {
  settings s;
  if (auto err = loadExisting(app, s)) return err;
  const config::Resolved& r = s.resolved;
  std::string credential;
  if (auto err = r.Credential(credential)) return err;
  const std::string& profile = r.Profile.Value;
  if (credential == "signIn") {
    std::string source = r.Organization.Source.empty() ? "unset" : r.Organization.Source;
    return write(app, signInStatus(profile, *r.SignIn, "profile", r.Organization.Value, source),
                 signInRows(profile, *r.SignIn, "profile", r.Organization.Value, source));
  }
  std::string masked = config::MaskAPIKey(r.APIKey.Value);
  return write(app, authJSON(profile, masked, r.APIKey.Source),
               {{"profile", profile}, {"apiKey", masked}, {"source", r.APIKey.Source}});
}

error logoutRun(App& app) {
  settings s;
  if (auto err = loadExisting(app, s)) return err;
  const std::string profile = s.resolved.Profile.Value;
  bool removed = false, hadSignIn = false, revoked = false;
  {
    config::CredentialsLock lock;
    if (auto err = lockCredentials(app, app.ctx, s.store.Dir, lock)) return err;
    config::Credentials credentials;
    if (auto err = s.store.LoadCredentials(credentials)) return err;
    if (auto it = credentials.Profiles.find(profile); it != credentials.Profiles.end()) {
      removed = true;
      if (it->second.SignIn) {
        hadSignIn = true;
        revoked = revokeSignIn(app, *it->second.SignIn);
      }
      credentials.Profiles.erase(it);
      if (auto err = s.store.SaveCredentials(credentials)) return err;
    }
  }
  ordered_json j;
  j["profile"] = profile;
  j["removed"] = removed;
  if (hadSignIn) j["revoked"] = revoked;
  std::string what = !removed ? "none stored" : hadSignIn ? "sign-in removed" : "API key removed";
  return write(app, j, {{"profile", profile}, {"credential", what}});
}

std::unique_ptr<command::Command> loginCommand(App& app, const std::string& name, const std::string& summary) {
  auto cmd = std::make_unique<command::Command>(name, summary);
  cmd->description = kLoginDescription;
  auto o = std::make_shared<authLoginOptions>();
  auto& f = cmd->flags();
  f.Bool(&o->withAPIKey, "with-api-key", 0, false, "read an API key from stdin and store it instead of signing in");
  f.String(&o->organization, "organization", 0, "",
           "organization to sign in for and act in, as an id or organizations/<id> (default: your only "
           "organization; with several, name one)");
  f.Bool(&o->noBrowser, "no-browser", 0, false, "do not open the sign-in page in a browser");
  cmd->run = [&app, o](command::Command& c, const std::vector<std::string>&) {
    o->noBrowserGiven = c.changed("no-browser");
    return authLogin(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> logoutCommand(App& app, const std::string& name, const std::string& summary) {
  auto cmd = std::make_unique<command::Command>(name, summary);
  cmd->description = kLogoutDescription;
  cmd->run = [&app](command::Command&, const std::vector<std::string>&) { return logoutRun(app); };
  return cmd;
}

std::unique_ptr<command::Command> authCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "auth", "Sign in or store an API key, show and remove the credential of a profile");
  cmd->add(loginCommand(app, "login", "Sign in, or store an API key read from stdin, in a profile"));
  cmd->add(logoutCommand(app, "logout", "Sign out: remove the stored sign-in or API key of a profile"));
  auto status = std::make_unique<command::Command>(
      "status", "Show which credential a profile uses (an API key, masked, or a sign-in) and where it comes from");
  status->run = [&app](command::Command&, const std::vector<std::string>&) { return authStatus(app); };
  cmd->add(std::move(status));
  return cmd;
}

}  // namespace kovra::cli
