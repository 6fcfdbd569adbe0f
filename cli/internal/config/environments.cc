/*
 * Holds the fixed tables behind the settings: the environment map, the API name list and the
 * configuration keys built from that list. Lookup, name listing and the "<a|b>" choice text all
 * read the same map, so a new entry there appears in every message. SettingKeys puts the five
 * plain keys first, then one "endpoints." key per API, so its order follows APINames.
 */
#include "cli/internal/config/environments.h"

#include <algorithm>

#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"
#include "cli/internal/config/error.h"

namespace kovra::config {

const char* const NonprodAPIDomain = "nonprod.kovra.dev";
const char* const NonprodIssuer = "https://signin.nonprod.kovra.dev";
const char* const NonprodConsole = "https://console.nonprod.kovra.dev";
const char* const ExampleDomain = "example.com";
const char* const InternalDomain = "kovra.internal";
const char* const InternalGatewayHost = "model-gateway";

namespace {

// A function-local static, built once on first call. "production" is an empty Environment with no
// addresses, so EnvironmentChoice leaves it out and Resolve falls through to other sources for its
// addresses.
const std::map<std::string, Environment>& environments() {
  static const std::map<std::string, Environment> table = {
      {"production", Environment{}},
      {"nonprod", Environment{NonprodAPIDomain, NonprodIssuer, NonprodConsole, {}}},
  };
  return table;
}

}  // namespace

const std::vector<std::string>& APINames() {
  static const std::vector<std::string> names = {"sandbox",  "workloads",     "models",
                                                 "identity", "observability", "events"};
  return names;
}

std::string Sibling(std::string_view api) {
  if (api == "workloads" || api == "observability" || api == "events") return "sandbox";
  return "";
}

bool PathAllowed(std::string_view api) { return api == "identity"; }

std::vector<std::string> EnvironmentNames() {
  std::vector<std::string> names;
  for (const auto& [name, env] : environments()) names.push_back(name);
  return names;  // the map keeps them sorted
}

error LookupEnvironment(std::string_view name, Environment& out) {
  // Only surrounding blanks are trimmed and case counts, so " nonprod " is found but "Nonprod" is
  // not; the message quotes the name as it was given.
  auto it = environments().find(std::string(trimSpace(name)));
  if (it == environments().end()) {
    std::string list;
    // EnvironmentNames is sorted, so the message reads "nonprod, production".
    for (const auto& n : EnvironmentNames()) list += (list.empty() ? "" : ", ") + n;
    return userError(quoteGiven(name) + " is not an environment: use one of " + list + ".");
  }
  out = it->second;
  return nullptr;
}

std::string EnvironmentChoice() {
  std::vector<std::string> names;
  for (const auto& [name, env] : environments()) {
    // Only environments that give an API domain or endpoints count; with this table that is
    // "nonprod" alone, returned without brackets, and an empty list would give "<>".
    if (!env.APIDomain.empty() || !env.Endpoints.empty()) names.push_back(name);
  }
  if (names.size() == 1) return names[0];
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : "|") + n;
  return "<" + joined + ">";
}

std::string EndpointKey(std::string_view api) { return "endpoints." + std::string(api); }

std::string EndpointVariable(std::string_view api) { return "KOVRA_" + upper(api) + "_ENDPOINT"; }

const std::vector<std::string>& SettingKeys() {
  // The lambda runs once: 5 plain keys plus 6 endpoint keys, in APINames order.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {"project", "organization", "environment", "apiDomain", "issuer"};
    for (const auto& api : APINames()) k.push_back(EndpointKey(api));
    return k;
  }();
  return keys;
}

std::string SettingKeyList() {
  std::string list;
  for (const auto& k : SettingKeys()) list += (list.empty() ? "" : ", ") + k;
  return list;
}

}  // namespace kovra::config
