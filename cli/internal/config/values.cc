/*
 * Checks the values a user can store and turns them into their stored form. Each function stands
 * alone. The issuer and endpoint checks both read the address with parseURL and store the text as
 * given, minus trailing slashes. Organization and profile-name refusals are usage errors; the
 * others are user errors. MaskAPIKey shows a key's tail only when credentialFault finds nothing
 * wrong with it.
 */
#include "cli/internal/config/values.h"

#include <re2/re2.h>

#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"
#include "cli/internal/config/environments.h"
#include "cli/internal/config/error.h"

namespace kovra::config {
namespace {

const RE2& apiDomainPattern() {
  // Built once on first use. The port digits are checked against 1 to 65535 by ValidateAPIDomain,
  // not here.
  static const RE2 re("^[A-Za-z0-9.-]+(:[0-9]+)?$");
  return re;
}

// 1 to 63 ASCII letters, digits, dots, hyphens or underscores.
bool validProfileName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (char ch : name) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool onlySlashes(std::string_view s) { return s.find_first_not_of('/') == std::string_view::npos; }

}  // namespace

error NormalizeOrganization(std::string_view value, std::string& out) {
  std::string_view v = trimSpace(value);
  if (v.empty()) {
    out.clear();
    return nullptr;
  }
  std::string_view id = v;
  constexpr std::string_view prefix = "organizations/";
  // Both "abc" and "organizations/abc" become "organizations/abc". "organizations/" alone leaves
  // an empty id and is refused, as is "a/b".
  if (id.substr(0, prefix.size()) == prefix) id.remove_prefix(prefix.size());
  if (id.empty() || id.find('/') != std::string_view::npos) {
    return usageError("The organization " + quoteGiven(v) + " is not an organization id or organizations/<id>.");
  }
  out = std::string(prefix) + std::string(id);
  return nullptr;
}

error NormalizeIssuer(std::string_view value, std::string& out) {
  URL u;
  if (!parseURL(value, u) || u.hostname.empty() || (u.scheme != "http" && u.scheme != "https") || u.hasQuery ||
      u.hasFragment || u.hasUser) {
    return userError("The issuer " + quoteGiven(value) +
                     " is not an http or https URL without a query: give one such as " + NonprodIssuer + ".");
  }
  out = withoutTrailingSlashes(value);
  return nullptr;
}

error NormalizeEndpoint(std::string_view api, std::string_view value, std::string& out) {
  URL u;
  if (!parseURL(value, u) || u.hostname.empty()) {
    return userError("The " + std::string(api) + " endpoint " + quoteGiven(value) +
                     " is not a URL: give one such as https://" + std::string(api) + "." + ExampleDomain +
                     " or http://localhost:8080.");
  }
  bool pathOK = PathAllowed(api) || onlySlashes(u.path);
  if ((u.scheme != "http" && u.scheme != "https") || !pathOK || u.hasQuery || u.hasFragment || u.hasUser) {
    return userError("The " + std::string(api) + " endpoint " + quoteGiven(value) + " must be an http or https URL " +
                     (PathAllowed(api) ? "without a query" : "without a path or a query") + ".");
  }
  out = withoutTrailingSlashes(value);
  return nullptr;
}

error ValidateAPIDomain(std::string_view value) {
  // The port, if any, becomes every derived endpoint's port.
  std::string_view port;
  // The port is whatever follows the first colon: "api.example.com:8443" gives "8443".
  // "api.example.com:" gives an empty port, but the pattern then refuses it for lacking digits.
  if (size_t colon = value.find(':'); colon != std::string_view::npos) port = value.substr(colon + 1);
  if (!RE2::FullMatch(re2::StringPiece(value.data(), value.size()), apiDomainPattern()) ||
      (!port.empty() && !portInRange(port))) {
    return userError("The API domain " + quoteGiven(value) + " is not a domain: give one such as " + ExampleDomain +
                     ", without a scheme or a path.");
  }
  return nullptr;
}

error ValidateProfileName(std::string_view name) {
  if (!validProfileName(name)) {
    return usageError("The profile name " + quoteGiven(name) +
                      " is not valid: use 1 to 63 letters, digits, dots, hyphens or underscores.");
  }
  return nullptr;
}

bool IsInternalPlatformEndpoint(std::string_view address) {
  URL u;
  if (!parseURL(trimSpace(address), u) || u.scheme != "https" || u.hostname.empty()) return false;
  std::string host = lower(u.hostname);
  std::string suffix = std::string(".") + InternalDomain;
  // The host is lower-cased first, so case does not matter. A suffix match needs at least one
  // character before the dot, so the bare internal domain matches only if it is the gateway host.
  return host == InternalGatewayHost ||
         (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

std::string MaskAPIKey(std::string_view key) {
  std::string_view k = trimSpace(key);
  std::string prefix;
  auto lowerLetter = [](char c) { return c >= 'a' && c <= 'z'; };
  // "ab_xyz" keeps "ab_"; "Ab_xyz" or "abc" keep nothing. The prefix is set only when the size
  // exceeds 2, so the subtraction below cannot wrap.
  if (k.size() > 2 && lowerLetter(k[0]) && lowerLetter(k[1]) && k[2] == '_') prefix = std::string(k.substr(0, 3));
  std::string masked = prefix + "****";
  // A key that is not a usable credential shows none of its tail: it may
  // hold control characters.
  if (k.size() - prefix.size() > 11 && credentialFault(k).empty()) masked += std::string(k.substr(k.size() - 4));
  return masked;
}

}  // namespace kovra::config
