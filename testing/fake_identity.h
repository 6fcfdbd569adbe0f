// The fake identity service on the fake platform's HTTP side: OpenID
// discovery, device authorization, the token endpoint (device grant with a
// scripted sequence of answers, and refresh), revocation and the signed-in
// user's organizations. Tokens are unsigned JWTs. Every request is in the
// platform's request log; the service also keeps what it issued and revoked.
//
// The issuer is the HTTP side's own address (http://127.0.0.1:PORT); the
// identity API lies under its "/api".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kovra::fake {

class Platform;

// The identity service of one platform.
class FakeIdentity {
 public:
  // One answer of the token endpoint to a device-grant poll.
  enum class Poll { Pending, SlowDown, Denied, Expired, ServerError, BadGateway, Success };
  // One answer of the token endpoint to a refresh.
  enum class Renewal { Success, InvalidGrant, ServerError };

  struct Settings {
    // Discovery: the issuer named (empty: the address asked), whether the
    // revocation endpoint is named, and a revocation endpoint to name instead
    // of the service's own (such as a closed port).
    std::string issuer;
    bool name_revocation = true;
    std::string revocation_endpoint;
    // The device authorization answer.
    std::string user_code = "WDJB-MJHT";
    std::string verification_uri;           // empty: <issuer>/device
    std::string verification_uri_complete;  // empty: <verification_uri>?user_code=<code>; "-": none
    int64_t expires_in = 60;
    int64_t interval = 1;
    // The claims of issued tokens.
    std::string subject = "user-1";
    std::string email = "ada@example.com";
    std::string selected_organization;  // the ID token's claim, when not empty
    // "expires_in" of token answers (0: left out), and the access token's
    // "exp" claim in seconds since 1970 (0: none).
    int64_t token_expires_in = 3600;
    int64_t access_exp = 0;
    // Whether a refresh answer carries a new refresh token.
    bool rotate_refresh_token = true;
    // Appended to every access token issued (such as a line break, for a
    // token no header can carry).
    std::string access_token_suffix;
    // How long a refresh waits before it answers.
    std::chrono::milliseconds renewal_delay{0};
    // The user's organizations (resource names) and the list's next page.
    std::vector<std::string> organizations = {"tenants/t1/organizations/o1"};
    std::string next_page_token;
    int organizations_status = 200;
    int revocation_status = 200;
  };

  // Changes the settings (call before the command runs).
  void Configure(const std::function<void(Settings&)>& change);
  // The answers of the next device-grant polls, in order; after them every
  // poll succeeds.
  void ScriptPolls(std::vector<Poll> polls);
  // The answers of the next refreshes; after them every refresh succeeds.
  void ScriptRenewals(std::vector<Renewal> renewals);

  // An unsigned JWT with the payload (a JSON object text).
  static std::string Jwt(const std::string& payload_json);

  // What was issued and revoked, in order.
  std::vector<std::string> AccessTokens() const;
  std::vector<std::string> RefreshTokens() const;
  // (token, token_type_hint) of each revocation request.
  std::vector<std::pair<std::string, std::string>> Revoked() const;
  int Refreshes() const;
  int Polls() const;

  // Registers the endpoints on the platform's HTTP side (done by the
  // platform's installer).
  void Install(Platform& p);

 private:
  std::string IssuerOf(const std::string& host) const;
  mutable std::mutex mu_;
  Settings settings_;
  std::deque<Poll> polls_;
  std::deque<Renewal> renewals_;
  std::vector<std::string> device_codes_;
  std::vector<std::string> access_tokens_;
  std::vector<std::string> refresh_tokens_;
  std::vector<std::pair<std::string, std::string>> revoked_;
  int refreshes_ = 0;
  int polls_seen_ = 0;
};

// The identity service of a started platform.
FakeIdentity& Identity(Platform& p);

}  // namespace kovra::fake
