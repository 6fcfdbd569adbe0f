// The token of a stored sign-in: used while fresh, renewed under the
// credentials lock when due, taken from another holder's renewal, and left
// alone when the identity service refuses; and the small helpers around it.
#include "cli/internal/cli/frame/signin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/internal/config/error.h"
#include "cli/internal/config/lock.h"
#include "cli/internal/signin/signin.h"
#include "tests/cli/internal/base/loopback_server.h"

namespace kovra::cli {
namespace {

using namespace std::chrono_literals;

// A fixed instant returned by every test's clock, so expiry times written as kNow plus an offset
// compare exactly with what the code under test computes.
const TimePoint kNow = TimePoint{} + std::chrono::seconds(1'800'000'000);

// Reads the whole file as raw bytes; the failure test uses it to check that the credentials file
// is unchanged byte for byte after each refused renewal.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A JWT whose payload is the given JSON text.
std::string Jwt(const std::string& payload) {
  // The URL-safe base64 alphabet; each group of 6 payload bits picks one character from it.
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  // Bytes are shifted into buf 8 bits at a time and the top 6 pending bits are emitted whenever at
  // least 6 are waiting, e.g. one byte gives 8 bits: one character from its top 6, leaving 2 bits
  // for the tail step.
  for (unsigned char c : payload) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 6) out += a[(buf >> (bits -= 6)) & 0x3F];
  }
  // Leftover bits (2 or 4) are shifted to the top of a last 6-bit group, so a one-byte payload
  // encodes to exactly two characters; no '=' padding is added.
  if (bits > 0) out += a[(buf << (6 - bits)) & 0x3F];
  // A fixed header segment, the encoded payload, and an empty signature after the final dot; these
  // tests only put meaning in the payload.
  return "eyJhbGciOiJub25lIn0." + out + ".";
}

// Each test gets a fresh temporary directory as the credentials store and a loopback server whose
// /token handler counts calls, keeps the last form body and replies with the current status and
// answer.
class SignInToken : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so after the call tmpl's buffer holds the
    // created directory; a failed ASSERT here stops the test before it runs.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovra-signin-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    // The handler captures this, so a test that changes status or answer alters the next reply;
    // refreshes is atomic because the handler runs on the server's thread while the test thread
    // reads it.
    server.server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      refreshes++;
      lastForm = req.body;
      res.status = status;
      res.set_content(answer, "application/json");
    });
    server.start();
    // Every variable reads as empty and the clock is pinned, so neither the real environment nor
    // the real time can steer which token is chosen.
    app.env.Getenv = [](const std::string&) { return std::string(); };
    app.env.Now = [] { return kNow; };
    app.env.Stdout = &out;
    app.env.Stderr = &err;
  }
  // The server stops before the directory is removed, so no request can still be touching the
  // store.
  void TearDown() override {
    server.stop();
    std::filesystem::remove_all(dir);
  }

  // All three endpoints point at the loopback server; a negative left yields a sign-in that has
  // already expired.
  config::StoredSignIn storedExpiringIn(Duration left) {
    config::StoredSignIn s;
    s.Issuer = server.url();
    s.TokenEndpoint = server.url("/token");
    s.RevocationEndpoint = server.url("/revoke");
    s.RefreshToken = "rt-old";
    s.AccessToken = "at-old";
    s.AccessTokenExpireTime = kNow + left;
    s.Subject = "user-1";
    s.Organization = "organizations/o1";
    return s;
  }
  // Writes a credentials file holding only the "default" profile, with an empty API key unless one
  // is given.
  void store(const config::StoredSignIn& s, const std::string& apiKey = "") {
    config::Credentials c;
    c.Profiles["default"] = {apiKey, s};
    ASSERT_EQ(config::Store{dir}.SaveCredentials(c), nullptr);
  }
  // operator[] inserts an empty profile if "default" is missing, and a missing sign-in becomes a
  // default-constructed one, so a bad store shows up as a failed comparison rather than a crash.
  config::StoredSignIn stored() {
    config::Credentials c;
    EXPECT_EQ(config::Store{dir}.LoadCredentials(c), nullptr);
    return c.Profiles["default"].SignIn.value_or(config::StoredSignIn{});
  }

  std::string dir;
  testing::LoopbackServer server;
  std::atomic<int> refreshes{0};
  std::string lastForm;
  int status = 200;
  // The default reply issues both tokens with a 3600 s lifetime, which is why a renewal is
  // expected to store kNow + 1h.
  std::string answer = R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600})";
  App app;
  StringWriter out, err;
};

// The cases straddle the renewal window: 61 s left still counts as fresh and keeps at-old, while
// 30 s left or an expired token triggers one refresh.
TEST_F(SignInToken, UsedWhileFreshRenewedWithinTheWindow) {
  struct {
    const char* name;
    Duration left;
    bool renewed;
  } cases[] = {
      {"five minutes left", 5min, false},
      {"61 s left", 61s, false},
      {"30 s left", 30s, true},
      {"already expired", -1h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared by all cases, so it is reset before each one.
    refreshes = 0;
    store(storedExpiringIn(c.left));
    std::string token;
    ASSERT_EQ(signInToken(app, app.ctx, dir, "default", token), nullptr);
    EXPECT_EQ(refreshes, c.renewed ? 1 : 0);
    EXPECT_EQ(token, c.renewed ? "at-new" : "at-old");
    if (c.renewed) {
      // The form proves the renewal uses the refresh_token grant with the stored refresh token,
      // not the new one.
      EXPECT_EQ(lastForm, "client_id=kovra-cli&grant_type=refresh_token&refresh_token=rt-old");
      // Starting from the same builder and overwriting only the three token fields checks that
      // issuer, endpoints, subject and organization survive the renewal unchanged.
      config::StoredSignIn want = storedExpiringIn(0s);
      want.AccessToken = "at-new";
      want.RefreshToken = "rt-new";
      want.AccessTokenExpireTime = kNow + 1h;
      EXPECT_EQ(stored(), want);
    }
  }
  // No lock file is left behind once all cases are done, so each call released the credentials
  // lock it took.
  EXPECT_FALSE(std::filesystem::exists(dir + "/credentials.yaml.lock"));
}

TEST_F(SignInToken, RenewalKeepsTheAPIKeyAndARefreshTokenNotReissued) {
  // The reply carries neither a refresh token nor expires_in, and the access token is not a JWT,
  // so the stored expiry stays unknown.
  answer = R"({"access_token":"at-new"})";
  store(storedExpiringIn(10s), "ab_kept1234");
  std::string token;
  ASSERT_EQ(signInToken(app, app.ctx, dir, "default", token), nullptr);
  config::Credentials c;
  ASSERT_EQ(config::Store{dir}.LoadCredentials(c), nullptr);
  EXPECT_EQ(c.Profiles["default"].APIKey, "ab_kept1234");
  // With no refresh token in the reply, the old one is kept rather than cleared.
  EXPECT_EQ(c.Profiles["default"].SignIn->RefreshToken, "rt-old");
  // Without an expiry the token is never fresh: the next call renews again.
  ASSERT_EQ(signInToken(app, app.ctx, dir, "default", token), nullptr);
  EXPECT_EQ(refreshes, 2);
}

// Errors 400 and 401 say the sign-in has ended and ask for a new login, while 503 and a 200 reply
// without an access token report a failed refresh; every one carries a config::Error.
TEST_F(SignInToken, FailuresLeaveTheStoredSignInAsItWas) {
  struct {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {400, R"({"error":"invalid_grant"})",
       "The sign-in of profile default has ended (invalid_grant): run kovra auth login."},
      {401, "<html>", "The sign-in of profile default has ended (HTTP 401): run kovra auth login."},
      {503, R"({"error":"temporarily_unavailable"})",
       "Cannot refresh the sign-in of profile default: temporarily_unavailable."},
      {200, R"({"token_type":"Bearer"})",
       "Cannot refresh the sign-in of profile default: the identity service issued no access token."},
  };
  // With 30 s left, every call in the loop tries to renew, so each case reaches the server.
  store(storedExpiringIn(30s));
  const std::string before = ReadFile(dir + "/credentials.yaml");
  for (const auto& c : cases) {
    status = c.status;
    answer = c.body;
    std::string token;
    error e = signInToken(app, app.ctx, dir, "default", token);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message(), c.message);
    EXPECT_NE(find<config::Error>(e), nullptr);
    EXPECT_EQ(ReadFile(dir + "/credentials.yaml"), before);
  }
  std::string token;
  // A profile that is absent from the credentials file is reported as not signed in.
  error e = signInToken(app, app.ctx, dir, "other", token);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), "Profile other is not signed in: run kovra auth login.");
}

TEST_F(SignInToken, PlaintextTokenEndpointElsewhereGetsNoRefreshToken) {
  config::StoredSignIn s = storedExpiringIn(0s);
  // A plain-http token endpoint on a host other than the loopback issuer.
  s.TokenEndpoint = "http://signin.example.com/token";
  store(s);
  std::string token;
  error e = signInToken(app, app.ctx, dir, "default", token);
  ASSERT_NE(e, nullptr);
  // rfind with position 0 can only match at the start, so this is a prefix check on the message.
  EXPECT_EQ(e->message().rfind("Cannot refresh the sign-in of profile default: refusing to send a credential", 0), 0u)
      << e->message();
}

TEST_F(SignInToken, ATokenRenewedByTheLockHolderIsUsedWithoutASecondRefresh) {
  store(storedExpiringIn(20s));
  // The test thread takes the credentials lock first, standing in for another process that is
  // already renewing.
  config::CredentialsLock held;
  ASSERT_EQ(config::lockCredentials(Context::background(), dir, held), nullptr);

  std::string token;
  error result;
  // With 20 s left the waiter needs a renewal, so it blocks on the lock held above.
  std::thread waiter([&] { result = signInToken(app, app.ctx, dir, "default", token); });
  // The waiter has read the stale token and waits for the lock; the holder
  // renews meanwhile.
  std::this_thread::sleep_for(400ms);
  // While still holding the lock, a token valid for an hour is written; after the release the
  // waiter must reread the store, find it fresh and use it without calling the server.
  config::StoredSignIn renewed = storedExpiringIn(1h);
  renewed.AccessToken = "at-by-other";
  store(renewed);
  held.release();
  // Joined before the checks, because result and token are written on the waiter's thread.
  waiter.join();

  ASSERT_EQ(result, nullptr);
  EXPECT_EQ(token, "at-by-other");
  EXPECT_EQ(refreshes, 0);
}

// expires_in from the reply takes precedence; with it zero, the JWT exp claim is used; with
// neither, or a zero claim, the expiry stays at TimePoint{}, meaning unknown.
TEST(ApplyTokens, ExpiryFromTheAnswerElseTheClaimElseUnknown) {
  const int64_t exp = 1'900'000'000;
  struct {
    const char* name;
    int64_t expiresIn;
    std::string access;
    TimePoint want;
  } cases[] = {
      {"expires_in wins", 600, Jwt(R"({"exp":1900000000})"), kNow + 600s},
      {"the exp claim", 0, Jwt(R"({"exp":1900000000})"), TimePoint{} + std::chrono::seconds(exp)},
      {"neither", 0, "opaque", TimePoint{}},
      {"a zero claim", 0, Jwt(R"({"exp":0})"), TimePoint{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::StoredSignIn s;
    // Set beforehand to show that applyTokens keeps the stored refresh token when the reply
    // carries none.
    s.RefreshToken = "rt-kept";
    signin::Tokens t;
    t.AccessToken = c.access;
    t.ExpiresIn = c.expiresIn;
    applyTokens(s, kNow, t);
    EXPECT_EQ(s.AccessToken, c.access);
    EXPECT_EQ(s.RefreshToken, "rt-kept");
    EXPECT_EQ(s.AccessTokenExpireTime, c.want);
  }
}

// Fresh requires more than 60 s left (61 s passes, exactly 60 s fails), a known expiry, and a
// non-empty access token even when an hour remains.
TEST(Fresh, SixtySecondsBeforeExpiry) {
  App app;
  app.env.Now = [] { return kNow; };
  config::StoredSignIn s;
  s.AccessToken = "at";
  s.AccessTokenExpireTime = kNow + 61s;
  EXPECT_TRUE(fresh(app, s));
  s.AccessTokenExpireTime = kNow + 60s;
  EXPECT_FALSE(fresh(app, s));
  s.AccessTokenExpireTime = TimePoint{};
  EXPECT_FALSE(fresh(app, s));
  s.AccessTokenExpireTime = kNow + 1h;
  s.AccessToken.clear();
  EXPECT_FALSE(fresh(app, s));
}

// A bare id gains the organizations/ prefix and an empty value stays empty without error; any
// other path is a usage error that quotes the value with its outer spaces trimmed.
TEST(NormalizeOrganization, IdOrNameElseAUsageError) {
  std::string out;
  ASSERT_EQ(normalizeOrganization("o1", out), nullptr);
  EXPECT_EQ(out, "organizations/o1");
  ASSERT_EQ(normalizeOrganization("", out), nullptr);
  EXPECT_EQ(out, "");
  error e = normalizeOrganization(" tenants/t/organizations/o1 ", out);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(),
            "--organization takes an organization id or organizations/<id>, not \"tenants/t/organizations/o1\"");
  ASSERT_NE(find<config::Error>(e), nullptr);
  EXPECT_TRUE(find<config::Error>(e)->Usage);
}

}  // namespace
}  // namespace kovra::cli
