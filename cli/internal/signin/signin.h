// The client of the platform's identity service for device sign-in: OpenID
// discovery, the OAuth 2.0 device authorization grant (start, then poll until
// the user approves), refreshing and revoking tokens, the signed-in user's
// organizations, and reading a token's claims without checking its
// signature. It knows nothing of profiles or files; the auth commands drive it
// and store what it gives back. Failures are lower-case clauses for the
// caller to wrap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/http.h"
#include "cli/internal/base/text.h"

namespace kovra::signin {

// The public client id, sent as client_id in every form post.
inline constexpr const char* kClientID = "kovra-cli";
inline constexpr const char* kScope = "openid profile email offline_access";
inline constexpr const char* kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
// Answers are read up to this many bytes; the rest is left unread.
inline constexpr size_t kAnswerLimit = 1 << 20;
inline constexpr int64_t kDefaultIntervalSeconds = 5;
inline constexpr int64_t kSlowDownSeconds = 5;
inline constexpr int kOrganizationPageSize = 100;

// The discovery document.
struct Endpoints {
  std::string Issuer;
  std::string DeviceAuthorization;
  std::string Token;
  std::string Revocation;
};

// The answer that starts a device sign-in.
struct DeviceAuthorization {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int64_t ExpiresIn = 0;  // seconds
  int64_t Interval = 0;   // seconds
};

// A token endpoint's answer.
struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;
  std::string IDToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;  // seconds
  std::string Scope;
};

// One entry of the user's organization list.
struct MyOrganization {
  std::string Organization;  // the organization's resource name
  std::string DisplayName;
  bool IsPrimary = false;
};

// A token's payload.
struct Claims {
  std::string Subject;
  std::string Email;
  int64_t Expiry = 0;  // seconds since 1970-01-01 UTC
  std::string SelectedOrganization;
};

// A refusal of one of the OAuth calls: "code" or "code: description".
class OAuthError final : public Failure {
 public:
  OAuthError(std::string code, std::string description, int status)
      : Code(std::move(code)), Description(std::move(description)), Status(status) {}
  std::string message() const override { return Description.empty() ? Code : Code + ": " + Description; }

  std::string Code;         // the answer's "error"
  std::string Description;  // its "error_description"
  int Status;               // the HTTP status; 0 for the client's own deadline
};

class Client {
 public:
  // Optional hooks. Without an HTTP client each request gets a fresh default
  // one with a limit of 30 s; without Sleep the wait races a timer against
  // the context; without Now the system clock is used.
  std::shared_ptr<HttpClient> HTTPClient;
  std::function<error(const ContextPtr& ctx, Duration d)> Sleep;
  std::function<TimePoint()> Now;

  // Reads the issuer's OpenID discovery document.
  error Discover(const ContextPtr& ctx, const std::string& issuer, Endpoints& out) const;
  // Starts a device sign-in, for an organization when one is given.
  error StartDevice(const ContextPtr& ctx, const Endpoints& endpoints, const std::string& organization,
                    DeviceAuthorization& out) const;
  // Polls the token endpoint until the user approves, refuses, the code
  // expires or the context ends; gives an access and a refresh token.
  error PollDevice(const ContextPtr& ctx, const Endpoints& endpoints, const DeviceAuthorization& device,
                   Tokens& out) const;
  // Trades a refresh token for an access token (the refresh token may then
  // be absent).
  error Refresh(const ContextPtr& ctx, const std::string& tokenEndpoint, const std::string& refreshToken,
                Tokens& out) const;
  // Revokes a token; the hint ("refresh_token", "access_token") may be empty.
  error Revoke(const ContextPtr& ctx, const std::string& revocationEndpoint, const std::string& token,
               const std::string& tokenTypeHint) const;
  // The first page of the user's organizations, and whether more follow.
  error ListMyOrganizations(const ContextPtr& ctx, const std::string& identityEndpoint, const std::string& accessToken,
                            std::vector<MyOrganization>& out, bool& more) const;

 private:
  // Posts a form (keys sorted) and gives a success answer's body; an error
  // answer is an OAuthError.
  error post(const ContextPtr& ctx, const std::string& endpoint,
             const std::vector<std::pair<std::string, std::string>>& fields, std::string& body) const;
  error sleep(const ContextPtr& ctx, Duration d) const;
  TimePoint now() const;
  std::shared_ptr<HttpClient> http() const;
};

// The claims of a token (header.payload.signature, the payload in URL-safe
// base64 without padding); empty when the token cannot be read. The signature
// is not checked: the claims serve for display and fallbacks only.
Claims ReadClaims(const std::string& token);

}  // namespace kovra::signin
