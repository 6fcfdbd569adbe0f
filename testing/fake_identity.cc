/*
 * Acts as the OAuth identity provider on the fake HTTP server: the discovery document, device
 * authorization, a token endpoint for device-code and refresh grants, revocation, and an
 * organization list that only an issued access token can read. Tests change the settings, queue
 * outcomes for polls and renewals, and inspect every token handed out or revoked. All state sits
 * behind mu_. Calls depend on each other in order: only the latest device code can be polled, only
 * an issued refresh token can renew, and only an issued access token can list organizations.
 */
#include "testing/fake_identity.h"

#include <thread>

#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "testing/fake.h"
#include "testing/http.h"

namespace kovra::fake {
namespace {

using nlohmann::json;

// Base64url without padding. Each byte enters the bit buffer and every full 6 bits become one
// letter; leftover bits are padded with zeros to a final letter. For example, "M" (01001101) gives
// 010011 = 19 = 'T', then 01 padded to 010000 = 16 = 'Q', so "TQ". Only the low bits are ever
// read, so buf wrapping around on long input does no harm.
std::string Base64Url(const std::string& in) {
  static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : in) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(buf >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += alphabet[(buf << (6 - bits)) & 0x3F];
  return out;
}

// Returns the first form field with this name. A missing field and an empty one both give "", and
// the handlers treat them the same.
std::string FormValue(const HttpRequest& req, const std::string& name) {
  for (const auto& [k, v] : req.Form()) {
    if (k == name) return v;
  }
  return "";
}

// Writes an OAuth error body: {"error": code}, with error_description only when one is given.
void OAuthFailure(HttpResponse& resp, int status, const std::string& code, const std::string& description = "") {
  resp.status = status;
  json j = {{"error", code}};
  if (!description.empty()) j["error_description"] = description;
  resp.body = j.dump();
}

std::mutex registry_mu;
std::map<const Platform*, std::shared_ptr<FakeIdentity>>& Registry() {
  static std::map<const Platform*, std::shared_ptr<FakeIdentity>> registry;
  return registry;
}

// Registers the identity for its platform before the routes exist, so Identity(p) works as soon as
// the platform is set up.
const Installer install("identity", [](Platform& p) {
  auto identity = std::make_shared<FakeIdentity>();
  {
    std::lock_guard lock(registry_mu);
    Registry()[&p] = identity;
  }
  identity->Install(p);
});

}  // namespace

FakeIdentity& Identity(Platform& p) {
  std::lock_guard lock(registry_mu);
  return *Registry().at(&p);
}

// An unsigned token: an "alg":"none" header, the payload, and an empty signature after the final
// dot.
std::string FakeIdentity::Jwt(const std::string& payload_json) {
  return Base64Url(R"({"alg":"none","typ":"JWT"})") + "." + Base64Url(payload_json) + ".";
}

// Runs the change under the lock, so handlers never see settings half changed.
void FakeIdentity::Configure(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu_);
  change(settings_);
}

// Replaces the queue rather than adding to it. The token endpoint takes one outcome per device
// poll, and once the queue is empty every poll succeeds.
void FakeIdentity::ScriptPolls(std::vector<Poll> polls) {
  std::lock_guard lock(mu_);
  polls_.assign(polls.begin(), polls.end());
}

void FakeIdentity::ScriptRenewals(std::vector<Renewal> renewals) {
  std::lock_guard lock(mu_);
  renewals_.assign(renewals.begin(), renewals.end());
}

std::vector<std::string> FakeIdentity::AccessTokens() const {
  std::lock_guard lock(mu_);
  return access_tokens_;
}

std::vector<std::string> FakeIdentity::RefreshTokens() const {
  std::lock_guard lock(mu_);
  return refresh_tokens_;
}

std::vector<std::pair<std::string, std::string>> FakeIdentity::Revoked() const {
  std::lock_guard lock(mu_);
  return revoked_;
}

int FakeIdentity::Refreshes() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}

int FakeIdentity::Polls() const {
  std::lock_guard lock(mu_);
  return polls_seen_;
}

// The issuer comes from the request's Host header, so the discovery document names whatever
// address the client used.
std::string FakeIdentity::IssuerOf(const std::string& host) const { return "http://" + host; }

void FakeIdentity::Install(Platform& p) {
  HttpServer& http = p.http();

  http.Handle("GET", "/\\.well-known/openid-configuration", [this](const HttpRequest& req, HttpResponse& resp) {
    std::lock_guard lock(mu_);
    std::string issuer = IssuerOf(req.Header("host"));
    // A configured issuer only replaces the "issuer" member. The endpoints are still built from
    // the Host header, and revocation is advertised only when name_revocation is set.
    json doc = {{"issuer", settings_.issuer.empty() ? issuer : settings_.issuer},
                {"device_authorization_endpoint", issuer + "/oauth/device"},
                {"token_endpoint", issuer + "/oauth/token"}};
    if (settings_.name_revocation) {
      doc["revocation_endpoint"] =
          settings_.revocation_endpoint.empty() ? issuer + "/oauth/revoke" : settings_.revocation_endpoint;
    }
    resp.body = doc.dump();
  });

  http.Handle("POST", "/oauth/device", [this](const HttpRequest& req, HttpResponse& resp) {
    std::lock_guard lock(mu_);
    if (FormValue(req, "client_id") != "kovra-cli") return OAuthFailure(resp, 400, "invalid_client");
    std::string issuer = IssuerOf(req.Header("host"));
    // Codes run device-1, device-2 and so on. The token endpoint accepts only the last one handed
    // out, so starting a new login makes earlier codes invalid.
    std::string code = "device-" + std::to_string(device_codes_.size() + 1);
    device_codes_.push_back(code);
    std::string uri = settings_.verification_uri.empty() ? issuer + "/device" : settings_.verification_uri;
    json answer = {{"device_code", code},
                   {"user_code", settings_.user_code},
                   {"verification_uri", uri},
                   {"expires_in", settings_.expires_in},
                   {"interval", settings_.interval}};
    // "-" leaves verification_uri_complete out. An empty setting builds it from the verification
    // URI plus "?user_code=" and the user code.
    if (settings_.verification_uri_complete != "-") {
      answer["verification_uri_complete"] = settings_.verification_uri_complete.empty()
                                                ? uri + "?user_code=" + settings_.user_code
                                                : settings_.verification_uri_complete;
    }
    resp.body = answer.dump();
  });

  http.Handle("POST", "/oauth/token", [this](const HttpRequest& req, HttpResponse& resp) {
    // The delay applies only to refresh grants. It is read under the lock but slept outside it, so
    // other handlers keep answering while a renewal waits.
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mu_);
      if (FormValue(req, "grant_type") == "refresh_token") delay = settings_.renewal_delay;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu_);
    // A wrong client_id answers 401 here, while the device endpoint answers 400.
    if (FormValue(req, "client_id") != "kovra-cli") return OAuthFailure(resp, 401, "invalid_client");
    std::string grant = FormValue(req, "grant_type");
    bool device = grant == "urn:ietf:params:oauth:grant-type:device_code";
    if (device) {
      // Counted before the code is checked, so polls with an unknown code also show up in Polls().
      polls_seen_++;
      std::string code = FormValue(req, "device_code");
      if (code.empty() || device_codes_.empty() || device_codes_.back() != code) {
        return OAuthFailure(resp, 400, "invalid_grant", "unknown device code");
      }
      Poll next = Poll::Success;
      if (!polls_.empty()) {
        next = polls_.front();
        polls_.pop_front();
      }
      switch (next) {
        case Poll::Pending: return OAuthFailure(resp, 400, "authorization_pending");
        case Poll::SlowDown: return OAuthFailure(resp, 400, "slow_down");
        case Poll::Denied: return OAuthFailure(resp, 400, "access_denied", "the user denied the request");
        case Poll::Expired: return OAuthFailure(resp, 400, "expired_token");
        case Poll::ServerError: return OAuthFailure(resp, 503, "temporarily_unavailable");
        case Poll::BadGateway:
          resp.status = 502;
          resp.content_type = "text/html";
          resp.body = "<html>bad gateway</html>";
          return;
        case Poll::Success: break;
      }
    } else if (grant == "refresh_token") {
      refreshes_++;
      std::string token = FormValue(req, "refresh_token");
      Renewal next = Renewal::Success;
      if (!renewals_.empty()) {
        next = renewals_.front();
        renewals_.pop_front();
      }
      // A scripted server error is taken before the token is checked, so it uses up one renewal
      // entry whatever token was sent. Refreshes() counts every refresh request.
      if (next == Renewal::ServerError) return OAuthFailure(resp, 500, "server_error");
      bool known = false;
      // refresh_tokens_ only grows, so every refresh token issued so far is accepted, whether or
      // not it was revoked.
      for (const auto& t : refresh_tokens_) known |= t == token;
      if (next == Renewal::InvalidGrant || token.empty() || !known) {
        return OAuthFailure(resp, 400, "invalid_grant", "the refresh token is not valid");
      }
    } else {
      return OAuthFailure(resp, 400, "unsupported_grant_type");
    }

    // Access tokens are numbered across both grants: the third token issued has jti "at-3". The
    // suffix goes after the empty signature, and the stored token includes it.
    int n = static_cast<int>(access_tokens_.size()) + 1;
    json access = {{"sub", settings_.subject}, {"jti", "at-" + std::to_string(n)}};
    if (settings_.access_exp > 0) access["exp"] = settings_.access_exp;
    std::string access_token = Jwt(access.dump()) + settings_.access_token_suffix;
    access_tokens_.push_back(access_token);
    json answer = {
        {"access_token", access_token}, {"token_type", "Bearer"}, {"scope", "openid profile email offline_access"}};
    if (settings_.token_expires_in > 0) answer["expires_in"] = settings_.token_expires_in;
    // A device grant always issues a new refresh token. A refresh grant issues one only when
    // rotation is on; otherwise the client keeps using its old token.
    if (device || settings_.rotate_refresh_token) {
      std::string refresh_token = "rt-" + std::to_string(refresh_tokens_.size() + 1);
      refresh_tokens_.push_back(refresh_token);
      answer["refresh_token"] = refresh_token;
    }
    // Only the device grant returns an id_token, carrying the subject, the email and, when set,
    // the selected organization.
    if (device) {
      json id = {{"sub", settings_.subject}, {"email", settings_.email}};
      if (!settings_.selected_organization.empty()) id["selected_organization"] = settings_.selected_organization;
      answer["id_token"] = Jwt(id.dump());
    }
    resp.body = answer.dump();
  });

  http.Handle("POST", "/oauth/revoke", [this](const HttpRequest& req, HttpResponse& resp) {
    std::lock_guard lock(mu_);
    if (FormValue(req, "client_id") != "kovra-cli") return OAuthFailure(resp, 401, "invalid_client");
    // Recorded before the status check, so Revoked() also lists revocations that failed.
    revoked_.emplace_back(FormValue(req, "token"), FormValue(req, "token_type_hint"));
    if (settings_.revocation_status != 200) return OAuthFailure(resp, settings_.revocation_status, "server_error");
    resp.body = "{}";
  });

  http.Handle("GET", "/api/v1/me/organizations", [this](const HttpRequest& req, HttpResponse& resp) {
    std::lock_guard lock(mu_);
    std::string auth = req.Header("authorization");
    bool known = false;
    // The header must be "Bearer " followed by an access token exactly as issued, suffix included.
    for (const auto& t : access_tokens_) known |= auth == "Bearer " + t;
    if (!known) {
      resp.status = 401;
      resp.body = R"({"error":{"status":"UNAUTHENTICATED","message":"no valid token"}})";
      return;
    }
    if (settings_.organizations_status != 200) {
      resp.status = settings_.organizations_status;
      resp.body = "{}";
      return;
    }
    json list = json::array();
    // Each name serves as both organization and display name. The same list and nextPageToken come
    // back whatever page token the request sends.
    for (const auto& name : settings_.organizations) {
      list.push_back({{"organization", name}, {"displayName", name}, {"isPrimary", false}});
    }
    json answer = {{"organizations", list}};
    if (!settings_.next_page_token.empty()) answer["nextPageToken"] = settings_.next_page_token;
    resp.body = answer.dump();
  });
}

}  // namespace kovra::fake
