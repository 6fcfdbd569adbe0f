// The checks and normal forms of the values a user can store: organization,
// issuer, API domain, endpoints and profile names, and the masked form of an
// API key. Refusals are config::Error values; their usage marks are given
// with each function.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/base/errors.h"

namespace kovra::config {

// "organizations/<id>" from an id or that form; empty stays empty. A bad
// value is a usage error.
error NormalizeOrganization(std::string_view value, std::string& out);

// An http or https address with a host and no query, fragment or user
// information, without trailing "/". Not a usage error.
error NormalizeIssuer(std::string_view value, std::string& out);

// The API's endpoint without trailing "/": http or https, no query, fragment
// or user information, and no path unless the API allows one. Not a usage
// error.
error NormalizeEndpoint(std::string_view api, std::string_view value, std::string& out);

// A domain name, optionally with ":" and a port. Not a usage error.
error ValidateAPIDomain(std::string_view value);

// 1 to 63 letters, digits, dots, hyphens or underscores. A usage error.
error ValidateProfileName(std::string_view name);

// Whether the address is an https one of the platform's own network.
bool IsInternalPlatformEndpoint(std::string_view address);

// The displayable form of an API key: its "ab_" prefix, "****" and, for long
// keys, the last four characters.
std::string MaskAPIKey(std::string_view key);

}  // namespace kovra::config
