/*
 * Signs a profile in through the device flow, keeps its tokens fresh and revokes them, with
 * sign-ins stored in the credentials file under the credentials lock. signInWithDevice loads the
 * settings, discovers the issuer's endpoints, shows the code, polls for tokens, picks an
 * organization and stores the result through storeCredential. signInToken later hands out the
 * stored access token and renews it with the refresh token when fresh says it is near expiry.
 * Renewal is serialized twice, by a process-wide mutex for the tasks of one command and then by
 * the file lock for other processes, and the credentials are re-read under both.
 */
#include "cli/internal/cli/frame/signin.h"
#include "cli/internal/cli/frame/args.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include <mutex>

#include "cli/internal/base/http.h"
#include "cli/internal/base/proxy.h"
#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/frame/settings.h"
#include "cli/internal/config/error.h"
#include "cli/internal/config/values.h"
#include "cli/internal/signin/signin.h"

namespace kovra::cli {
namespace {

// A token this close to its expiry is renewed before it is used.
constexpr Duration kRenewalWindow = std::chrono::seconds(60);
// Both revocations of a sign-in share this much time.
constexpr Duration kRevocationLimit = std::chrono::seconds(10);

std::mutex& renewalMutex() {
  // A function-local static: one mutex for the whole process, built on first use.
  static std::mutex mu;
  return mu;
}

const config::StoredSignIn* storedSignIn(const config::Credentials& credentials, const std::string& profile) {
  auto it = credentials.Profiles.find(profile);
  if (it == credentials.Profiles.end() || !it->second.SignIn) return nullptr;
  // The pointer is into credentials and is good only while that object is neither changed nor
  // freed.
  return &*it->second.SignIn;
}

error notSignedIn(const std::string& profile) {
  return config::userError("Profile " + profile + " is not signed in: run kovra auth login.");
}

// A sign-in client on the run's HTTP and sleep hooks.
signin::Client signInClient(const App& app) {
  signin::Client client;
  if (app.env.HTTPClient) client.HTTPClient = std::static_pointer_cast<HttpClient>(app.env.HTTPClient);
  client.Sleep = app.env.Sleep;
  return client;
}

// The tokens of a sign-in go over plain http only to this machine.
error refusePlaintextIssuer(const std::string& issuer) {
  UrlParts parts;
  // An issuer that does not parse, is not http, or is http on a loopback host passes; only plain
  // http to another host is refused.
  if (!splitUrl(issuer, parts) || parts.scheme != "http" || isLoopbackHost(parts.host)) return nullptr;
  return config::userError("Cannot sign in: the issuer " + hidePassword(issuer) + " is plain http on " + parts.host +
                           ", which would send your sign-in unencrypted: set the issuer (KOVRA_ISSUER or kovra config "
                           "set issuer) to an https address.");
}

constexpr const char* kOrganizationHint =
    "name the one commands act in with --organization, KOVRA_ORGANIZATION or kovra config set organization <id>";

// The id of an organization name "organizations/<id>" or ".../organizations/<id>",
// else "".
std::string organizationID(const std::string& name) {
  std::string rest;
  // The "/organizations/" form is tried first: tenants/t/organizations/o1 gives o1,
  // organizations/o1 gives o1, and organizations/o1/members/m gives "" because what follows holds
  // a "/".
  if (size_t at = name.find("/organizations/"); at != std::string::npos) {
    rest = name.substr(at + std::string_view("/organizations/").size());
  } else if (name.rfind("organizations/", 0) == 0) {
    rest = name.substr(std::string_view("organizations/").size());
  } else {
    return "";
  }
  return rest.find('/') == std::string::npos ? rest : "";
}

// The organization a new sign-in acts in, or the note that tells why there is
// none.
struct organizationChoice {
  std::string organization;
  std::string note;
};

organizationChoice signInOrganization(App& app, const signin::Client& client, const std::string& claim,
                                      const std::string& flagOrganization, const std::string& identityEndpoint,
                                      const error& identityErr, const std::string& accessToken) {
  // Order of preference: the claim, then the --organization flag, then the user's only
  // organization; each way of failing leaves a note that tells how to set one.
  if (std::string fromClaim = organizationName(claim); !fromClaim.empty()) return {fromClaim, ""};
  if (!flagOrganization.empty()) return {flagOrganization, ""};
  // An identity endpoint that could not be derived stops the choice here, before any request; its
  // message loses its final period so the note does not end in two.
  if (identityErr) {
    return {"", "Your organizations cannot be listed (" + withoutFinalPeriod(identityErr->message()) +
                    "): " + kOrganizationHint + "."};
  }
  std::vector<signin::MyOrganization> organizations;
  bool more = false;
  if (auto err = client.ListMyOrganizations(app.ctx, identityEndpoint, accessToken, organizations, more)) {
    return {"", "Your organizations cannot be listed (" + err->message() + "): " + kOrganizationHint + "."};
  }
  std::vector<std::string> ids;
  for (const auto& o : organizations) {
    if (std::string id = organizationID(o.Organization); !id.empty()) ids.push_back(id);
  }
  // One id is taken only when the listing has no further pages, since with more pages a single
  // visible id may be one of many.
  if (ids.size() == 1 && !more) return {"organizations/" + ids[0], ""};
  if (ids.empty()) return {"", std::string("You are a member of no organization: ") + kOrganizationHint + "."};
  std::string joined;
  for (const auto& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  if (more) joined += " and more";
  return {"", "You are a member of several organizations (" + joined + "): " + kOrganizationHint + "."};
}

// An absolute http or https address with a host, and nothing an opener
// could take for an option or a second word.
bool openableAddress(const std::string& url) {
  std::string l = lower(url.substr(0, 8));
  size_t rest;
  if (l.rfind("https://", 0) == 0) {
    rest = 8;
  } else if (l.rfind("http://", 0) == 0) {
    rest = 7;
  } else {
    return false;
  }
  if (url.size() <= rest || url[rest] == '/') return false;
  // Spaces, control bytes and DEL are refused anywhere, so the address stays a single argument
  // word; since it starts with the scheme, it also cannot begin with "-".
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

error openBrowser(const std::string& url) {
  if (!openableAddress(url)) return newError("refusing to open " + quote(url) + ": not an http or https address");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener's standard input and outputs go to /dev/null, so it neither reads from nor writes
  // into the terminal the command uses.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string arg = url;
  // posix_spawnp takes non-const char pointers, so the program name and the address are copied
  // into strings that the array can point into.
  char* argv[] = {program.data(), arg.data(), nullptr};
  // The opener and the browser it may start get the environment without the
  // program's credentials.
  std::vector<std::string> entries = childEnvironment();
  std::vector<char*> env;
  for (auto& e : entries) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for xdg-open; rc is an errno value itself, not -1 with errno set.
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return newError(std::string("cannot start xdg-open: ") + std::strerror(rc));
  // A detached thread reaps the child so that it does not stay a zombie, and openBrowser returns
  // without waiting for the opener; waitpid is retried only while a signal interrupts it.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return nullptr;
}

error storeCredential(App& app, const config::Store& store, const std::string& profile,
                      const std::function<void(config::StoredCredential&)>& change) {
  config::CredentialsLock lock;
  // The lock is held for the whole read-modify-write, and both files are read only after it is
  // taken, so a change made by another process is not lost.
  if (auto err = lockCredentials(app, app.ctx, store.Dir, lock)) return err;
  config::File file;
  if (auto err = store.Load(file)) return err;
  // A profile that signs in before it was configured is added to the configuration file, so
  // loadExisting finds it stored later.
  if (!file.Profiles.count(profile)) {
    file.Profiles[profile] = config::Profile{};
    if (auto err = store.Save(file)) return err;
  }
  config::Credentials credentials;
  if (auto err = store.LoadCredentials(credentials)) return err;
  change(credentials.Profiles[profile]);
  return store.SaveCredentials(credentials);
}

TimePoint now(const App& app) {
  if (app.env.Now) return app.env.Now();
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

error normalizeOrganization(const std::string& value, std::string& out) {
  std::string normalized;
  // A non-null error from NormalizeOrganization becomes a usage error that quotes the trimmed
  // value; out is left as it was.
  if (config::NormalizeOrganization(value, normalized)) {
    return usageError("--organization takes an organization id or organizations/<id>, not " + quoteGiven(trimSpace(value)));
  }
  out = normalized;
  return nullptr;
}

bool fresh(const App& app, const config::StoredSignIn& s) {
  // An empty token or a zero expiry counts as stale, so a token whose expiry is unknown is renewed
  // at every use.
  if (s.AccessToken.empty() || s.AccessTokenExpireTime == TimePoint{}) return false;
  // A token is fresh only with more than 60 seconds left: one expiring in 90 seconds is used,
  // while one expiring in exactly 60 is renewed.
  return now(app) + kRenewalWindow < s.AccessTokenExpireTime;
}

void applyTokens(config::StoredSignIn& s, TimePoint now, const signin::Tokens& tokens) {
  s.AccessToken = tokens.AccessToken;
  if (!tokens.RefreshToken.empty()) s.RefreshToken = tokens.RefreshToken;
  // The expiry comes from ExpiresIn when it is positive, else from the access token's exp claim,
  // else it is zeroed, which fresh treats as stale.
  if (tokens.ExpiresIn >= 1) {
    s.AccessTokenExpireTime = addSeconds(now, tokens.ExpiresIn);
  } else if (int64_t exp = signin::ReadClaims(tokens.AccessToken).Expiry; exp >= 1) {
    s.AccessTokenExpireTime = unixTime(exp);
  } else {
    s.AccessTokenExpireTime = TimePoint{};
  }
}

namespace {

// Tokens read from credentials.yaml are checked before any use: one that
// could not travel in a header line is an error that never quotes it.
error checkStoredTokens(const config::StoredSignIn& s, const std::string& profile) {
  const std::pair<const char*, const std::string*> tokens[] = {{"access", &s.AccessToken},
                                                               {"refresh", &s.RefreshToken}};
  for (const auto& [what, token] : tokens) {
    if (std::string fault = credentialFault(*token); !fault.empty())
      return config::userError(std::string("The ") + what + " token stored for profile " + profile + " " + fault +
                               ": sign in again with kovra auth login.");
  }
  return nullptr;
}

}  // namespace

error signInToken(App& app, const ContextPtr& ctxIn, const std::string& dir, const std::string& profile,
                  std::string& token) {
  ContextPtr ctx = ctxIn ? ctxIn : app.ctx;
  config::Store store{dir};
  config::Credentials credentials;
  if (auto err = store.LoadCredentials(credentials)) return err;
  const config::StoredSignIn* stored = storedSignIn(credentials, profile);
  if (!stored) return notSignedIn(profile);
  if (error err = checkStoredTokens(*stored, profile)) return err;
  // Fast path without any lock: a fresh token is handed out as read.
  if (fresh(app, *stored)) {
    token = stored->AccessToken;
    return nullptr;
  }

  // Tasks of one command queue here rather than poll the lock file.
  std::lock_guard<std::mutex> inProcess(renewalMutex());
  config::CredentialsLock lock;
  if (auto err = lockCredentials(app, ctx, dir, lock)) return err;
  // The credentials are re-read under the lock because another task or process may have renewed or
  // removed the sign-in in the meantime, and the tokens are checked again.
  if (auto err = store.LoadCredentials(credentials)) return err;
  stored = storedSignIn(credentials, profile);
  if (!stored) return notSignedIn(profile);
  if (error err = checkStoredTokens(*stored, profile)) return err;
  if (fresh(app, *stored)) {
    token = stored->AccessToken;
    return nullptr;
  }

  signin::Tokens tokens;
  // The refresh runs on the lock's context, which an interrupt cancels.
  if (auto err = signInClient(app).Refresh(lock.context, stored->TokenEndpoint, stored->RefreshToken, tokens)) {
    // An OAuth error with a status below 500 is taken as the end of the sign-in; server errors and
    // transport failures get the generic message.
    if (auto* oauth = find<signin::OAuthError>(err); oauth && oauth->Status < 500) {
      return config::userError("The sign-in of profile " + profile + " has ended (" + oauth->Code +
                               "): run kovra auth login.");
    }
    return config::userError("Cannot refresh the sign-in of profile " + profile + ": " + err->message() + ".");
  }
  config::StoredCredential& credential = credentials.Profiles[profile];
  // The stored sign-in is copied, updated and put back, so the issuer, endpoints and identity
  // fields survive the renewal.
  config::StoredSignIn renewed = *credential.SignIn;
  applyTokens(renewed, now(app), tokens);
  credential.SignIn = renewed;
  if (auto err = store.SaveCredentials(credentials)) return err;
  token = renewed.AccessToken;
  return nullptr;
}

bool revokeSignIn(App& app, const config::StoredSignIn& s) {
  // Without a revocation endpoint nothing is revoked and false is returned.
  if (s.RevocationEndpoint.empty()) return false;
  // A single deadline covers both requests, so a slow first revocation leaves less time for the
  // second.
  ContextPtr ctx = Context::withTimeout(app.ctx, kRevocationLimit);
  signin::Client client = signInClient(app);
  bool revoked = true;
  if (!s.RefreshToken.empty()) {
    if (auto err = client.Revoke(ctx, s.RevocationEndpoint, s.RefreshToken, "refresh_token")) {
      revoked = false;
      (void)appStderr(app).write("Note: the refresh token could not be revoked (" +
                                 escapeControls(hidePasswords(err->message())) + "); it is removed here.\n");
    }
  }
  // The access token ends soon by itself: its revocation is only a courtesy,
  // and the sign-in is removed either way.
  if (!s.AccessToken.empty()) (void)client.Revoke(ctx, s.RevocationEndpoint, s.AccessToken, "access_token");
  // True when the refresh token was revoked or there was none; how the access token's revocation
  // went does not count.
  return revoked;
}

nlohmann::ordered_json signInStatus(const std::string& profile, const config::StoredSignIn& s,
                                    const std::string& source, const std::string& organization,
                                    const std::string& organizationSource) {
  // ordered_json keeps insertion order, so the keys print in the order they are set here; subject,
  // email and organization are left out when empty.
  nlohmann::ordered_json j;
  j["profile"] = profile;
  j["credential"] = "signIn";
  if (!s.Subject.empty()) j["subject"] = s.Subject;
  if (!s.Email.empty()) j["email"] = s.Email;
  if (!organization.empty()) j["organization"] = organization;
  j["organizationSource"] = organizationSource.empty() ? "unset" : organizationSource;
  j["issuer"] = s.Issuer;
  j["source"] = source;
  return j;
}

std::vector<row> signInRows(const std::string& profile, const config::StoredSignIn& s, const std::string& source,
                            const std::string& organization, const std::string& organizationSource) {
  bool unset = organizationSource.empty() || organizationSource == "unset";
  return {
      {"profile", profile},
      {"signedInAs", firstNonEmpty({s.Email, s.Subject, "-"})},
      {"organization", unset ? "- (unset)" : organization + " (" + organizationSource + ")"},
      {"issuer", s.Issuer},
      {"source", source},
  };
}

error signInWithDevice(App& app, const std::string& organizationFlag, bool noBrowser) {
  std::string organization;
  if (auto err = normalizeOrganization(organizationFlag, organization)) return err;
  settings s;
  // It uses load rather than loadExisting, so a profile that is not yet stored may sign in.
  if (auto err = load(app, s)) return err;
  std::string issuer;
  if (auto err = s.resolved.RequireIssuer(issuer)) return err;
  if (auto err = refusePlaintextIssuer(issuer)) return err;

  signin::Client client = signInClient(app);
  signin::Endpoints endpoints;
  if (auto err = client.Discover(app.ctx, issuer, endpoints)) {
    return config::userError("Cannot sign in: " + err->message() + ".");
  }
  signin::DeviceAuthorization device;
  if (auto err = client.StartDevice(app.ctx, endpoints, organization, device)) {
    return config::userError("Cannot start the sign-in: " + err->message() + ".");
  }

  Writer& stderrW = appStderr(app);
  // The addresses and the code are the identity service's words.
  std::string prompt = "To sign in, open " + escapeControls(device.VerificationURI) + " and enter the code " +
                       escapeControls(device.UserCode) + "\n";
  if (!device.VerificationURIComplete.empty())
    prompt += "or open " + escapeControls(device.VerificationURIComplete) + "\n";
  (void)stderrW.write(prompt);
  std::string page = firstNonEmpty({device.VerificationURIComplete, device.VerificationURI});
  // OpenBrowser returns an error, so a null result means the page was opened; a failure passes
  // silently, since the address is already printed.
  if (!noBrowser && app.env.OpenBrowser && !app.env.OpenBrowser(page)) {
    (void)stderrW.write("Opened the page in your browser.\n");
  }
  (void)stderrW.write("Waiting for you to approve the sign-in...\n");

  signin::Tokens tokens;
  if (auto err = client.PollDevice(app.ctx, endpoints, device, tokens)) {
    auto* oauth = find<signin::OAuthError>(err);
    // access_denied and expired_token get their own messages; any other failure, OAuth or not, is
    // reported with its own text.
    if (oauth && oauth->Code == "access_denied") return config::userError("The sign-in was denied.");
    if (oauth && oauth->Code == "expired_token") {
      return config::userError("The sign-in code expired before it was approved: run kovra auth login again.");
    }
    return config::userError("The sign-in failed: " + err->message() + ".");
  }

  signin::Claims access = signin::ReadClaims(tokens.AccessToken);
  signin::Claims id = signin::ReadClaims(tokens.IDToken);
  // The identity API as the new sign-in's issuer gives it.
  config::Resolved withNewIssuer = s.resolved;
  // In this copy a fresh SignIn holding only the new issuer replaces the old one, so the identity
  // endpoint is derived for the new sign-in, while s.resolved stays as loaded.
  withNewIssuer.SignIn = config::StoredSignIn{};
  withNewIssuer.SignIn->Issuer = issuer;
  config::Value identity;
  error identityErr = withNewIssuer.Endpoint("identity", identity);
  organizationChoice chosen = signInOrganization(app, client, id.SelectedOrganization, organization, identity.Value,
                                                 identityErr, tokens.AccessToken);

  config::StoredSignIn signIn;
  signIn.Issuer = issuer;
  signIn.TokenEndpoint = endpoints.Token;
  signIn.RevocationEndpoint = endpoints.Revocation;
  signIn.Subject = access.Subject;
  signIn.Email = id.Email;
  signIn.Organization = chosen.organization;
  applyTokens(signIn, now(app), tokens);

  const std::string profile = s.resolved.Profile.Value;
  // Signing in clears any API key stored for the profile and replaces its earlier sign-in.
  if (auto err = storeCredential(app, s.store, profile, [&](config::StoredCredential& c) {
        c.APIKey.clear();
        c.SignIn = signIn;
      })) {
    return err;
  }

  // The sign-in is stored either way; the note is printed only when the variable is not blank.
  if (!trimSpace(getenvOf(app)("KOVRA_API_KEY")).empty()) {
    (void)stderrW.write("Note: KOVRA_API_KEY is set and is used instead of the sign-in.\n");
  }
  const config::Value& loaded = s.resolved.Organization;
  std::string shown = loaded.Value, shownSource = loaded.Source;
  // An organization resolved from a source other than the previous sign-in is shown as resolved;
  // otherwise the new sign-in's organization is shown, and when it has none, the note from
  // signInOrganization is printed and the source shows unset.
  if (!loaded.Set() || loaded.Source == "signIn") {
    shown = signIn.Organization;
    shownSource = "signIn";
    if (shown.empty()) {
      (void)stderrW.write("Note: " + escapeControls(chosen.note) + "\n");
      shownSource = "unset";
    }
  }
  return write(app, signInStatus(profile, signIn, "profile", shown, shownSource),
               signInRows(profile, signIn, "profile", shown, shownSource));
}

}  // namespace kovra::cli
