// Changing one setting of a profile by its configuration key.
#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"
#include "cli/internal/config/environments.h"
#include "cli/internal/config/error.h"
#include "cli/internal/config/store.h"
#include "cli/internal/config/values.h"

namespace kovra::config {
namespace {

constexpr std::string_view endpointPrefix = "endpoints.";

// The API named by an endpoint key, or empty.
std::string endpointAPI(std::string_view key) {
  // "endpoints.models" gives "models"; "endpoints.foo", "endpoints." and keys without the prefix
  // give "".
  if (key.substr(0, endpointPrefix.size()) != endpointPrefix) return "";
  std::string api(key.substr(endpointPrefix.size()));
  for (const auto& name : APINames()) {
    if (name == api) return api;
  }
  return "";
}

// The field of a plain key, or null.
std::string* field(Profile& p, std::string_view key) {
  // Points into p so that Set, Unset and Get write or read the field directly.
  if (key == "project") return &p.Project;
  if (key == "organization") return &p.Organization;
  if (key == "environment") return &p.Environment;
  if (key == "apiDomain") return &p.APIDomain;
  if (key == "issuer") return &p.Issuer;
  return nullptr;
}

error notASetting(std::string_view key) {
  return usageError(quoteGiven(key) + " is not a setting: use one of " + SettingKeyList() + ".");
}

}  // namespace

error Profile::Set(std::string_view key, std::string_view rawValue) {
  // An empty value is refused before the key is looked at.
  std::string value(trimSpace(rawValue));
  // A value of only blanks counts as empty too.
  if (value.empty()) {
    return usageError("The value of " + std::string(key) + " is empty: run kovra config unset " + std::string(key) +
                      " to remove it.");
  }
  std::string* target = field(*this, key);
  std::string api = endpointAPI(key);
  if (!target && api.empty()) return notASetting(key);
  // The trimmed value is stored as is for environment and apiDomain, which are only checked; the
  // other keys store their normalised form.
  std::string stored = value;
  error err;
  if (!api.empty()) {
    err = NormalizeEndpoint(api, value, stored);
  } else if (key == "organization") {
    err = NormalizeOrganization(value, stored);
  } else if (key == "environment") {
    config::Environment env;
    // The record found is thrown away: the lookup only checks the name, and a wrong one is a user
    // error, not a usage error.
    err = LookupEnvironment(value, env);
  } else if (key == "apiDomain") {
    err = ValidateAPIDomain(value);
  } else if (key == "issuer") {
    err = NormalizeIssuer(value, stored);
  }
  // On any error the profile stays unchanged.
  if (err) return err;
  if (!api.empty()) {
    Endpoints[api] = stored;
  } else {
    *target = stored;
  }
  return nullptr;
}

error Profile::Unset(std::string_view key) {
  if (std::string* target = field(*this, key)) {
    target->clear();
    return nullptr;
  }
  std::string api = endpointAPI(key);
  if (api.empty()) return notASetting(key);
  // Erasing an absent endpoint does nothing, so unsetting twice succeeds.
  Endpoints.erase(api);
  return nullptr;
}

std::string Profile::Get(std::string_view key) const {
  // The cast only reuses field; the pointer is only read. Unknown keys and endpoints not set both
  // give "".
  if (const std::string* f = field(const_cast<Profile&>(*this), key)) return *f;
  std::string api = endpointAPI(key);
  if (api.empty()) return "";
  auto it = Endpoints.find(api);
  return it == Endpoints.end() ? "" : it->second;
}

}  // namespace kovra::config
