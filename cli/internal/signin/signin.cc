/*
 * Implements the identity-service client of signin.h on top of an HttpClient. The OAuth calls go
 * through post(), which form-encodes sorted fields, reads at most kAnswerLimit bytes and turns any
 * non-2xx answer into an OAuthError; Discover and ListMyOrganizations send their own requests and
 * accept only HTTP 200. Answers are decoded by the decode overloads into local structs that reach
 * the caller only once every check has passed. Discover requires https endpoints from an https
 * issuer and loopback endpoints from a plain-http one. Refresh, Revoke and ListMyOrganizations
 * refuse plain http to hosts that are not loopback.
 */
#include "cli/internal/signin/signin.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli/internal/base/proxy.h"
#include "cli/internal/base/url.h"

namespace kovra::signin {
namespace {

using json = nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Per-request limit of the client that http() builds when no HTTPClient is set.
constexpr Duration kDefaultRequestLimit = std::chrono::seconds(30);
// Seconds beyond this are taken as this (about 31 years), so that time
// arithmetic cannot overflow.
constexpr int64_t kLongestSeconds = 1'000'000'000;

// Removes every trailing slash, so "issuer//" and "issuer" compare equal; an all-slash string
// becomes empty.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Caps only from above: seconds(2'000'000'000) is 1'000'000'000 s, while a negative n passes
// through unchanged.
Duration seconds(int64_t n) { return std::chrono::seconds(std::min(n, kLongestSeconds)); }

// application/x-www-form-urlencoded: unreserved characters as they are, a
// blank as "+", everything else as %XX.
std::string formEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Every other byte becomes two upper-case hex digits, high nibble first: "/" (0x2F) gives
      // "%2F", so "a b/c" encodes as "a+b%2Fc".
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string encodeForm(Fields fields) {
  // Sorting by key makes the body independent of the order the fields were listed in, and
  // stable_sort keeps repeated keys in their given order. The list is taken by value, so the
  // caller's copy stays unsorted.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += formEscape(key) + "=" + formEscape(value);
  }
  return out;
}

// JSON records: members that are absent or null leave the field as it is; a
// member of the wrong type is an error.
error parseObject(const std::string& body, json& out) {
  // The parser's own texts quote what it read last, which may be part of a
  // token: say only where the input broke.
  try {
    out = json::parse(body);
  } catch (const json::parse_error& e) {
    // A parse error whose byte lies past the body's end means the input ran out before the value
    // closed; otherwise only the offset is reported.
    if (e.byte > body.size()) return newError("unexpected end of JSON input");
    return newError(fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const json::exception&) {
    return newError("invalid JSON");
  }
  // A body of JSON null is treated as an empty object, so every member keeps its prior value.
  if (out.is_null()) out = json::object();
  if (!out.is_object()) return newError("the answer is not a JSON object");
  return nullptr;
}

error wrongType(const char* name, const char* kind) {
  return newError(fmt::format("the member {} is not {}", quote(name), kind));
}

error field(const json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return wrongType(name, "a string");
  out = it->get<std::string>();
  return nullptr;
}

error field(const json& obj, const char* name, int64_t& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (it->is_number_unsigned()) {
    // A value above INT64_MAX, such as 2^63, is refused rather than wrapped to a negative number.
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return wrongType(name, "a 64-bit integer");
    out = static_cast<int64_t>(it->get<uint64_t>());
    return nullptr;
  }
  // Floating-point numbers such as 5.0 are not integers to the parser and are refused here.
  if (!it->is_number_integer()) return wrongType(name, "an integer");
  out = it->get<int64_t>();
  return nullptr;
}

error field(const json& obj, const char* name, bool& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_boolean()) return wrongType(name, "true or false");
  out = it->get<bool>();
  return nullptr;
}

// The first error of a list of member reads.
error firstError(std::initializer_list<error> errors) {
  // Every read in the list has already run as an argument before this loop, so members after a
  // failing one are still written, and the first error in list order is the one returned. The
  // callers therefore decode into local structs that are dropped on error.
  for (const auto& e : errors) {
    if (e) return e;
  }
  return nullptr;
}

error decode(const std::string& body, Endpoints& e) {
  json j;
  if (auto err = parseObject(body, j)) return err;
  return firstError({field(j, "issuer", e.Issuer), field(j, "device_authorization_endpoint", e.DeviceAuthorization),
                     field(j, "token_endpoint", e.Token), field(j, "revocation_endpoint", e.Revocation)});
}

error decode(const std::string& body, DeviceAuthorization& d) {
  json j;
  if (auto err = parseObject(body, j)) return err;
  return firstError({field(j, "device_code", d.DeviceCode), field(j, "user_code", d.UserCode),
                     field(j, "verification_uri", d.VerificationURI),
                     field(j, "verification_uri_complete", d.VerificationURIComplete),
                     field(j, "expires_in", d.ExpiresIn), field(j, "interval", d.Interval)});
}

error decode(const std::string& body, Tokens& t) {
  json j;
  if (auto err = parseObject(body, j)) return err;
  if (error err = firstError({field(j, "access_token", t.AccessToken), field(j, "refresh_token", t.RefreshToken),
                              field(j, "id_token", t.IDToken), field(j, "token_type", t.TokenType),
                              field(j, "expires_in", t.ExpiresIn), field(j, "scope", t.Scope)}))
    return err;
  // Caps the lifetime at kLongestSeconds so that time arithmetic with it stays in range; a
  // negative value is kept.
  t.ExpiresIn = std::min(t.ExpiresIn, kLongestSeconds);
  return nullptr;
}

// The tokens of an answer go into header lines later: one that could not is
// refused here, never quoted.
error checkTokens(const Tokens& t) {
  // Only the access and refresh tokens are checked, not the ID token. A non-empty result from
  // credentialFault is the reason for the refusal and is appended to the member's name.
  const std::pair<const char*, const std::string*> tokens[] = {{"access_token", &t.AccessToken},
                                                               {"refresh_token", &t.RefreshToken}};
  for (const auto& [name, token] : tokens) {
    if (std::string fault = credentialFault(*token); !fault.empty())
      return newError(fmt::format("\"{}\" {}", name, fault));
  }
  return nullptr;
}

error decode(const std::string& body, std::vector<MyOrganization>& orgs, std::string& nextPageToken) {
  json j;
  if (auto err = parseObject(body, j)) return err;
  // nextPageToken is read before organizations, so it may already be set when the list then fails
  // to decode.
  if (auto err = field(j, "nextPageToken", nextPageToken)) return err;
  auto it = j.find("organizations");
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return wrongType("organizations", "a list");
  for (const auto& entry : *it) {
    MyOrganization org;
    // A null entry is kept as a default MyOrganization (empty names, not primary) rather than
    // skipped.
    if (!entry.is_null()) {
      if (!entry.is_object()) return newError("an entry of \"organizations\" is not a JSON object");
      if (auto err =
              firstError({field(entry, "organization", org.Organization), field(entry, "displayName", org.DisplayName),
                          field(entry, "isPrimary", org.IsPrimary)}))
        return err;
    }
    orgs.push_back(std::move(org));
  }
  return nullptr;
}

// An error answer: its "error" and "error_description", or "HTTP <status>"
// when the body gives no usable code.
error oauthError(int status, const std::string& body) {
  std::string code, description;
  json j;
  // parsed is true only when the body is a JSON object whose error and error_description are
  // strings or absent.
  bool parsed =
      !parseObject(body, j) && !firstError({field(j, "error", code), field(j, "error_description", description)});
  // Without a usable code the status becomes the code: a 503 with an HTML body gives "HTTP 503"
  // and no description.
  if (!parsed || code.empty()) return make<OAuthError>(fmt::format("HTTP {}", status), "", status);
  return make<OAuthError>(code, description, status);
}

// The answer's decoding failure, as the calls report it.
error notValid(const std::string& endpoint, const error& cause) {
  return wrapError(fmt::format("the answer of {} is not valid: {}", endpoint, cause->message()), cause);
}

// A credential goes over plain http only to this machine.
error refusePlaintext(const std::string& endpoint, const char* fix) {
  UrlParts parts;
  // Only an http URL to a host that is not loopback is refused; https, other schemes and URLs that
  // splitUrl cannot split all pass.
  if (!splitUrl(endpoint, parts) || parts.scheme != "http" || isLoopbackHost(parts.host)) return nullptr;
  return newError(fmt::format("refusing to send a credential in plain text to {}: {}", endpoint, fix));
}

constexpr const char* kIssuerFix = "set the issuer to an https address and sign in again";

bool isHttps(const std::string& url) { return lower(url).rfind("https://", 0) == 0; }

}  // namespace

std::shared_ptr<HttpClient> Client::http() const {
  // Without a hook, every call builds a new default client, so nothing is shared between requests.
  if (HTTPClient) return HTTPClient;
  HttpClientOptions options;
  options.timeout = kDefaultRequestLimit;
  return newHttpClient(options);
}

error Client::sleep(const ContextPtr& ctx, Duration d) const {
  if (Sleep) return Sleep(ctx, d);
  return ctx->sleep(d);
}

TimePoint Client::now() const {
  if (Now) return Now();
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

error Client::post(const ContextPtr& ctx, const std::string& endpoint, const Fields& fields, std::string& body) const {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.headers.add("Accept", "application/json");
  request.body = encodeForm(fields);

  HttpResponse response;
  if (auto err = http()->send(ctx, request, response)) {
    auto cause = HttpError::causeOf(err);
    return wrapError(fmt::format("cannot reach {}: {}", endpoint, cause->message()), cause);
  }
  // Cleared so that nothing the caller left in body mixes with this answer.
  body.clear();
  if (auto err = readBody(response, body, kAnswerLimit)) {
    return wrapError(fmt::format("cannot read the answer of {}: {}", endpoint, err->message()), err);
  }
  // Any status outside 200–299, redirects included, becomes an OAuth error built from the body,
  // with the status kept for PollDevice's retry rule.
  if (response.status >= 200 && response.status <= 299) return nullptr;
  return oauthError(response.status, body);
}

error Client::Discover(const ContextPtr& ctx, const std::string& issuerIn, Endpoints& out) const {
  std::string issuer = trimTrailingSlashes(issuerIn);
  HttpRequest request;
  request.url = issuer + "/.well-known/openid-configuration";
  request.headers.add("Accept", "application/json");

  HttpResponse response;
  if (auto err = http()->send(ctx, request, response)) {
    return wrapError(fmt::format("cannot reach the identity service at {}: {}", issuer, err->message()), err);
  }
  std::string body;
  if (auto err = readBody(response, body, kAnswerLimit)) {
    return wrapError("cannot read the identity service's discovery document: " + err->message(), err);
  }
  // Unlike post(), only 200 counts as success here, and an error body is not read as an OAuth
  // error.
  if (response.status != 200) {
    return newError(fmt::format("the identity service's discovery document answered HTTP {}", response.status));
  }
  Endpoints endpoints;
  if (auto err = decode(body, endpoints)) {
    return wrapError("the identity service's discovery document is not valid: " + err->message(), err);
  }
  // Both sides are trimmed of trailing slashes before an exact, case-sensitive comparison.
  if (trimTrailingSlashes(endpoints.Issuer) != issuer) {
    return newError(fmt::format("the discovery document of {} names the issuer {}", hidePassword(issuer),
                                quote(hidePassword(endpoints.Issuer))));
  }
  if (endpoints.DeviceAuthorization.empty() || endpoints.Token.empty()) {
    return newError(fmt::format("the identity service at {} offers no device sign-in", hidePassword(issuer)));
  }
  // A missing revocation endpoint defaults to one under the trimmed issuer.
  if (endpoints.Revocation.empty()) endpoints.Revocation = issuer + "/oauth/revoke";

  // An https issuer must not hand the tokens' traffic to plain http, and a
  // plain-http issuer on this machine must not send it to another one.
  const std::pair<const char*, const std::string*> named[] = {
      {"device authorization", &endpoints.DeviceAuthorization},
      {"token", &endpoints.Token},
      {"revocation", &endpoints.Revocation},
  };
  if (isHttps(issuer)) {
    for (const auto& [what, url] : named) {
      if (!isHttps(*url)) {
        return newError(fmt::format("the discovery document of {} names a {} endpoint that is not https: {}", issuer,
                                    what, quote(*url)));
      }
    }
  } else {
    for (const auto& [what, url] : named) {
      UrlParts parts;
      // A URL that splitUrl cannot split is refused as well, so only parsable loopback addresses
      // pass.
      if (!splitUrl(*url, parts) || !isLoopbackHost(parts.host)) {
        return newError(
            fmt::format("the discovery document of the plain-http issuer {} names a {} endpoint that is "
                        "not on this machine: {}",
                        issuer, what, quote(*url)));
      }
    }
  }
  // out is written only after every check, so a failed discovery leaves it unchanged.
  out = std::move(endpoints);
  return nullptr;
}

error Client::StartDevice(const ContextPtr& ctx, const Endpoints& endpoints, const std::string& organization,
                          DeviceAuthorization& out) const {
  Fields fields = {{"client_id", kClientID}, {"scope", kScope}};
  // organization is sent only when given; encodeForm then sorts it between client_id and scope.
  if (!organization.empty()) fields.emplace_back("organization", organization);
  std::string body;
  if (auto err = post(ctx, endpoints.DeviceAuthorization, fields, body)) return err;
  DeviceAuthorization device;
  // An empty 2xx body decodes to nothing and then fails the required-field check below.
  if (!body.empty()) {
    if (auto err = decode(body, device)) return notValid(endpoints.DeviceAuthorization, err);
  }
  if (device.DeviceCode.empty() || device.UserCode.empty() || device.VerificationURI.empty()) {
    return newError("the identity service started no device sign-in");
  }
  out = std::move(device);
  return nullptr;
}

error Client::PollDevice(const ContextPtr& ctx, const Endpoints& endpoints, const DeviceAuthorization& device,
                         Tokens& out) const {
  // An ExpiresIn of zero or less means the loop has no expiry.
  bool hasDeadline = device.ExpiresIn > 0;
  TimePoint deadline = hasDeadline ? now() + seconds(device.ExpiresIn) : TimePoint();
  // kDefaultIntervalSeconds applies when the answer gives no interval or one of zero or less.
  Duration interval = seconds(device.Interval > 0 ? device.Interval : kDefaultIntervalSeconds);
  const Fields fields = {
      {"grant_type", kDeviceGrantType}, {"device_code", device.DeviceCode}, {"client_id", kClientID}};

  for (;;) {
    // The deadline is checked before each sleep. With ExpiresIn 12, an interval of 5 and a clock
    // that advances only by the sleeps, polls run at 5 and 10 s; at 10 s the check finds 15 not
    // below 12 and stops.
    if (hasDeadline && !(now() + interval < deadline)) {
      // Status 0 marks this expiry as the client's own rather than the server's.
      return make<OAuthError>("expired_token", "the sign-in code expired before it was approved", 0);
    }
    if (auto err = sleep(ctx, interval)) return err;

    std::string body;
    error err = post(ctx, endpoints.Token, fields, body);
    if (!err) {
      Tokens tokens;
      // A 2xx answer with an empty body is not decoded and ends in the missing-token error below.
      if (!body.empty()) err = decode(body, tokens);
      if (!err) {
        if (tokens.AccessToken.empty() || tokens.RefreshToken.empty()) {
          return newError("the identity service issued no access and refresh token");
        }
        if (auto bad = checkTokens(tokens)) return notValid(endpoints.Token, bad);
        out = std::move(tokens);
        return nullptr;
      }
      // An answer that does not parse counts as no answer: poll again.
    } else if (auto* oauth = find<OAuthError>(err)) {
      if (oauth->Code == "authorization_pending") continue;
      if (oauth->Code == "slow_down") {
        // Each slow_down adds kSlowDownSeconds, so from a 5 s start the wait grows to 10, then 15
        // s, and never shrinks back.
        interval += seconds(kSlowDownSeconds);
        continue;
      }
      // Other OAuth codes under 500, such as the user's refusal, end the poll; 5xx answers and
      // errors that are not OAuthErrors fall through and are retried.
      if (oauth->Status < 500) return err;
    }
    // Retries continue only while the context is alive.
    if (auto ended = ctx->err()) return ended;
  }
}

error Client::Refresh(const ContextPtr& ctx, const std::string& tokenEndpoint, const std::string& refreshToken,
                      Tokens& out) const {
  // The plain-text check runs before the refresh token is put into any request.
  if (auto err = refusePlaintext(tokenEndpoint, kIssuerFix)) return err;
  const Fields fields = {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}, {"client_id", kClientID}};
  std::string body;
  if (auto err = post(ctx, tokenEndpoint, fields, body)) return err;
  Tokens tokens;
  if (!body.empty()) {
    if (auto err = decode(body, tokens)) return notValid(tokenEndpoint, err);
  }
  // Only the access token is required here; a missing refresh token leaves RefreshToken empty.
  if (tokens.AccessToken.empty()) return newError("the identity service issued no access token");
  if (auto bad = checkTokens(tokens)) return notValid(tokenEndpoint, bad);
  out = std::move(tokens);
  return nullptr;
}

error Client::Revoke(const ContextPtr& ctx, const std::string& revocationEndpoint, const std::string& token,
                     const std::string& tokenTypeHint) const {
  if (auto err = refusePlaintext(revocationEndpoint, kIssuerFix)) return err;
  Fields fields = {{"token", token}, {"client_id", kClientID}};
  if (!tokenTypeHint.empty()) fields.emplace_back("token_type_hint", tokenTypeHint);
  std::string body;
  // Any 2xx answer counts as revoked; its body is not looked at.
  return post(ctx, revocationEndpoint, fields, body);
}

error Client::ListMyOrganizations(const ContextPtr& ctx, const std::string& identityEndpoint,
                                  const std::string& accessToken, std::vector<MyOrganization>& out, bool& more) const {
  std::string url =
      fmt::format("{}/v1/me/organizations?pageSize={}", trimTrailingSlashes(identityEndpoint), kOrganizationPageSize);
  // The check runs on the full URL before the bearer token is attached below.
  if (auto err = refusePlaintext(url, "set the identity endpoint (or the issuer it comes from) to an https address")) {
    return err;
  }
  HttpRequest request;
  request.url = url;
  request.headers.add("Accept", "application/json");
  // The access token goes into the header as given; credentialFault is not applied to it here.
  request.headers.add("Authorization", "Bearer " + accessToken);

  HttpResponse response;
  if (auto err = http()->send(ctx, request, response)) {
    auto cause = HttpError::causeOf(err);
    return wrapError(fmt::format("cannot reach {}: {}", url, cause->message()), cause);
  }
  std::string body;
  if (auto err = readBody(response, body, kAnswerLimit)) {
    return wrapError(fmt::format("cannot read the answer of {}: {}", url, err->message()), err);
  }
  if (response.status != 200) return newError(fmt::format("{} answered HTTP {}", url, response.status));
  std::vector<MyOrganization> orgs;
  std::string nextPageToken;
  if (auto err = decode(body, orgs, nextPageToken)) return notValid(url, err);
  out = std::move(orgs);
  // Only the first page is fetched; the token for the next page is reduced to this flag.
  more = !nextPageToken.empty();
  return nullptr;
}

}  // namespace kovra::signin
