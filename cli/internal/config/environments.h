// The fixed tables of the settings: the six APIs in their listing order, the
// named environments with their addresses, and the configuration keys.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/base/errors.h"

namespace kovra::config {

// The API names, in the order every listing uses: sandbox, workloads, models,
// identity, observability, events.
const std::vector<std::string>& APINames();

// The API whose explicit endpoint stands in for this one's ("sandbox" for
// workloads, observability and events), or empty.
std::string Sibling(std::string_view api);

// Whether the API's endpoint may carry a path (identity only).
bool PathAllowed(std::string_view api);

// A named set of addresses.
struct Environment {
  std::string APIDomain;
  std::string Issuer;
  std::string Console;
  std::map<std::string, std::string> Endpoints;  // API name to address
};

// The addresses of the "nonprod" environment, and the example addresses the
// messages show.
extern const char* const NonprodAPIDomain;
extern const char* const NonprodIssuer;
extern const char* const NonprodConsole;
extern const char* const ExampleDomain;

// The platform-internal domain and the in-platform model gateway host.
extern const char* const InternalDomain;
extern const char* const InternalGatewayHost;

// The environment of that name (trimmed), or "%q is not an environment: use
// one of %s." (no usage mark).
error LookupEnvironment(std::string_view name, Environment& out);

// The environment names, sorted.
std::vector<std::string> EnvironmentNames();

// The environments that give addresses, for messages: one name as it is,
// several as "<a|b>".
std::string EnvironmentChoice();

// "endpoints." and the API name: an endpoint's configuration key.
std::string EndpointKey(std::string_view api);

// "KOVRA_", the API name in capitals and "_ENDPOINT".
std::string EndpointVariable(std::string_view api);

// The eleven keys a profile can hold, in their listing order, and the same
// joined by ", ".
const std::vector<std::string>& SettingKeys();
std::string SettingKeyList();

}  // namespace kovra::config
