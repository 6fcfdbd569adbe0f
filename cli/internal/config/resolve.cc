/*
 * Works out each setting of a command by precedence: flag, variable, profile, then the environment
 * table or a default, each tagged with its source. Resolve fills one Resolved record; Endpoint,
 * Credential and RequireIssuer then derive addresses and choices from it on demand. An unknown
 * environment name from a variable or the profile is kept as environmentErr and reported only when
 * an address or the issuer is needed. Every candidate list goes through first, which trims and
 * skips blank entries.
 */
#include "cli/internal/config/resolve.h"

#include <initializer_list>
#include <utility>

#include "cli/internal/base/text.h"
#include "cli/internal/config/values.h"

namespace kovra::config {
namespace {

using Candidate = std::pair<std::string, const char*>;

// The first candidate that is not blank, trimmed; "unset" when none.
struct Value first(std::initializer_list<Candidate> candidates) {
  // List order is the precedence: {"", "flag"}, {" p1 ", "variable"} gives {"p1", "variable"}.
  for (const auto& [text, source] : candidates) {
    std::string_view t = trimSpace(text);
    if (!t.empty()) return {std::string(t), source};
  }
  return {"", "unset"};
}

error noAddress(std::string_view api) {
  std::string choice = EnvironmentChoice();
  return userError("No address for the " + std::string(api) +
                   " service: set an environment with kovra config set environment " + choice +
                   " or KOVRA_ENVIRONMENT, an API domain with kovra config set apiDomain <domain> or "
                   "KOVRA_API_DOMAIN, or the service's endpoint with kovra config set " +
                   EndpointKey(api) + " <url> or " + EndpointVariable(api) + ".");
}

}  // namespace

error SelectProfile(const Flags& flags, const GetenvFunc& getenv, const std::string& currentProfile,
                    struct Value& out) {
  out = first({{flags.Profile, "flag"},
               {getenv ? getenv("KOVRA_PROFILE") : "", "variable"},
               {currentProfile, "profile"},
               {"default", "default"}});
  return ValidateProfileName(out.Value);
}

error Resolve(const Flags& flags, const GetenvFunc& getenvHook, const File& file, const Credentials& credentials,
              Resolved& out) {
  // A null hook reads as no variables being set.
  auto getenv = [&](const std::string& name) { return getenvHook ? getenvHook(name) : std::string(); };
  Resolved r;
  if (auto err = SelectProfile(flags, getenvHook, file.CurrentProfile, r.Profile)) return err;

  Profile profile;
  // A missing profile leaves every profile field empty and ProfileExists false.
  if (auto it = file.Profiles.find(r.Profile.Value); it != file.Profiles.end()) {
    r.ProfileExists = true;
    profile = it->second;
  }
  StoredCredential credential;
  if (auto it = credentials.Profiles.find(r.Profile.Value); it != credentials.Profiles.end()) credential = it->second;
  r.SignIn = credential.SignIn;

  r.Environment = first({{flags.Environment, "flag"},
                         {getenv("KOVRA_ENVIRONMENT"), "variable"},
                         {profile.Environment, "profile"},
                         {"production", "default"}});
  if (auto err = LookupEnvironment(r.Environment.Value, r.environment)) {
    // Only a name from the flag fails here, as a usage error; any other bad name is kept for the
    // methods below.
    if (r.Environment.Source == "flag") return usageError(err->message());
    r.environmentErr = err;
  }
  // After a failed lookup env is empty, so issuer, domain and console fall through to their other
  // sources.
  const config::Environment& env = r.environment;

  std::string keyVariable = getenv("KOVRA_API_KEY");
  r.APIKey = first({{keyVariable, "variable"}, {credential.APIKey, "profile"}});
  r.Issuer = first({{getenv("KOVRA_ISSUER"), "variable"}, {profile.Issuer, "profile"}, {env.Issuer, "environment"}});
  r.Project = first({{flags.Project, "flag"}, {getenv("KOVRA_PROJECT"), "variable"}, {profile.Project, "profile"}});
  std::string signInOrganization;
  // The stored sign-in's organization is a fallback only when KOVRA_API_KEY is blank, because a
  // key from that variable is used instead of the sign-in.
  if (credential.SignIn && trimSpace(keyVariable).empty()) signInOrganization = credential.SignIn->Organization;
  r.Organization = first({{flags.Organization, "flag"},
                          {getenv("KOVRA_ORGANIZATION"), "variable"},
                          {profile.Organization, "profile"},
                          {signInOrganization, "signIn"}});
  r.APIDomain =
      first({{getenv("KOVRA_API_DOMAIN"), "variable"}, {profile.APIDomain, "profile"}, {env.APIDomain, "environment"}});
  r.Console = first({{env.Console, "environment"}});
  for (const auto& api : APINames()) {
    auto it = profile.Endpoints.find(api);
    // Every API gets an entry, "unset" when neither the variable nor the profile gives one.
    r.Endpoints[api] = first(
        {{getenv(EndpointVariable(api)), "variable"}, {it == profile.Endpoints.end() ? "" : it->second, "profile"}});
  }
  out = std::move(r);
  return nullptr;
}

error Resolved::Endpoint(std::string_view api, struct Value& out) const {
  if (environmentErr) return environmentErr;
  auto explicitOf = [&](std::string_view name) {
    auto it = Endpoints.find(std::string(name));
    return it == Endpoints.end() ? config::Value{"", "unset"} : it->second;
  };
  struct Value own = explicitOf(api);
  if (own.Set()) {
    std::string address;
    if (auto err = NormalizeEndpoint(api, own.Value, address)) return err;
    out = {address, own.Source};
    return nullptr;
  }
  if (!APIDomain.Set() || APIDomain.Source == "environment") {
    std::string sibling = Sibling(api);
    if (!sibling.empty()) {
      struct Value s = explicitOf(sibling);
      if (s.Set()) {
        std::string address;
        if (auto err = NormalizeEndpoint(sibling, s.Value, address)) return err;
        // "sandbox" is the only sibling Sibling returns, so its source is written directly.
        out = {address, "endpoints.sandbox"};
        return nullptr;
      }
    }
    if (auto it = environment.Endpoints.find(std::string(api)); it != environment.Endpoints.end()) {
      out = {it->second, "environment"};
      return nullptr;
    }
    if (!APIDomain.Set()) {
      if (api == "identity") {
        std::string issuer, source;
        if (Issuer.Source == "variable" || Issuer.Source == "profile") {
          issuer = Issuer.Value;
          source = "issuer";
        } else if (SignIn && !trimSpace(SignIn->Issuer).empty()) {
          issuer = std::string(trimSpace(SignIn->Issuer));
          source = "signIn";
        }
        if (!source.empty()) {
          std::string normalized;
          if (auto err = NormalizeIssuer(issuer, normalized)) return err;
          out = {normalized + "/api", source};
          return nullptr;
        }
      }
      // Reached when no domain is set at all and nothing above gave an address.
      return noAddress(api);
    }
  }
  // Validated on each call, since a domain from a variable or the profile was not checked in
  // Resolve.
  if (auto err = ValidateAPIDomain(APIDomain.Value)) return err;
  out = {"https://" + std::string(api) + "." + APIDomain.Value, "apiDomain"};
  return nullptr;
}

error Resolved::Credential(std::string& out) const {
  // A key from the variable beats a stored sign-in, which in turn beats a stored key.
  if (APIKey.Source == "variable") {
    out = "apiKey";
  } else if (SignIn) {
    out = "signIn";
  } else if (APIKey.Set()) {
    out = "apiKey";
  } else {
    return userError("No API key or sign-in for profile " + Profile.Value +
                     ": run kovra auth login, set KOVRA_API_KEY, or pipe a key to kovra auth login --with-api-key.");
  }
  return nullptr;
}

error Resolved::RequireIssuer(std::string& out) const {
  if (environmentErr) return environmentErr;
  // Any source counts here, the environment table included.
  if (Issuer.Set()) return NormalizeIssuer(Issuer.Value, out);
  return userError("No identity issuer to sign in at: set an environment with kovra config set environment " +
                   EnvironmentChoice() +
                   " or KOVRA_ENVIRONMENT, or the issuer with kovra config set issuer <url> or KOVRA_ISSUER (the "
                   "tenant's sign-in host, such as " +
                   NonprodIssuer + ").");
}

}  // namespace kovra::config
