/*
 * Tests the device sign-in client: endpoint discovery, starting and polling a device
 * authorization, refreshing and revoking tokens, listing the user's organizations and reading
 * token claims. Requests go either to IdentityServer, a loopback HTTP server that replays a
 * per-path script of answers and logs every request, or to CannedTransport, which takes the place
 * of the client's HTTP transport and records each request without any network. TestClient swaps
 * the client's clock and sleep for a fake clock, so polling delays are recorded in seconds instead
 * of waited out, and a test can cancel the context after a set number of sleeps. For the
 * unreachable cases, a LoopbackServer is started and destroyed in a nested scope, leaving a port
 * with no server behind it.
 */
#include "cli/internal/signin/signin.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "tests/cli/internal/base/loopback_server.h"

namespace kovra::signin {
namespace {

using namespace std::chrono_literals;

// One scripted reply; by default a 200 with a JSON content type.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// One logged request. query joins the parameters as k=v with "&", in the order httplib holds them.
// headers keeps one value per name, and its lookups are case-sensitive.
struct Seen {
  std::string method, path, query, body;
  std::map<std::string, std::string> headers;
};

// A loopback identity service: every path answers from its own script (the
// last answer repeats), and every request is logged.
class IdentityServer {
 public:
  IdentityServer() {
    // Runs on the server's threads, so mu_ guards scripts_ and seen_ against the test thread
    // reading them.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      Seen s{req.method, req.path, "", req.body, {}};
      // Parameters a=1 and b=2 give "a=1&b=2".
      for (const auto& [k, v] : req.params) s.query += (s.query.empty() ? "" : "&") + k + "=" + v;
      for (const auto& [k, v] : req.headers) s.headers[k] = v;
      seen_.push_back(s);
      // operator[] creates an empty queue for a path that was never scripted, so that path answers
      // 404. The request is still logged first.
      auto& q = scripts_[req.path];
      if (q.empty()) {
        res.status = 404;
        return;
      }
      Answer a = q.front();
      // The front is dropped only while another answer waits behind it, so the last answer repeats
      // for every later request.
      if (q.size() > 1) q.pop_front();
      res.status = a.status;
      res.set_content(a.body, a.contentType.c_str());
    };
    // The ".*" patterns send every GET and POST path to the one handler; the handlers are
    // registered before start().
    srv_.server.Get(".*", handler);
    srv_.server.Post(".*", handler);
    srv_.start();
  }

  // Replaces any earlier script for the path instead of appending to it.
  void script(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_[path] = std::deque<Answer>(answers.begin(), answers.end());
  }
  // Returns a copy, so callers read it without holding the lock.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // Counts every logged request to path, the 404 answers included.
  int count(const std::string& path) {
    int n = 0;
    for (const auto& s : seen()) n += s.path == path;
    return n;
  }
  std::string url(const std::string& path = "") const { return srv_.url(path); }

 private:
  testing::LoopbackServer srv_;
  std::mutex mu_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::vector<Seen> seen_;
};

// A transport that answers every request itself and remembers what it sent.
class CannedTransport final : public HttpClient {
 public:
  class Body final : public HttpBody {
   public:
    explicit Body(std::string text) : reader_(std::move(text)) {}
    // Serves the canned text through a StringReader; close has nothing to release.
    size_t read(char* buf, size_t n, error& err) override { return reader_.read(buf, n, err); }
    void close() override {}

   private:
    StringReader reader_;
  };

  // Records the whole request, then answers with the current status and body. It always returns
  // null, so transport errors cannot occur here.
  error send(const ContextPtr&, const HttpRequest& request, HttpResponse& out) override {
    sent.push_back(request);
    out.status = status;
    out.body = std::make_unique<Body>(body);
    return nullptr;
  }

  int status = 200;
  std::string body;
  // Lets a test prove that a refused call sent nothing.
  std::vector<HttpRequest> sent;
};

// A client whose sleeps return at once and move a fake clock on.
struct TestClient {
  TestClient() {
    client.Now = [this] { return clock; };
    // Records each sleep in whole seconds (truncated) and advances the fake clock by it. Once
    // cancelAfterSleeps is reached (0 turns this off), it cancels ctx. Returning ctx->err() lets
    // the cancellation end the caller's loop.
    client.Sleep = [this](const ContextPtr& ctx, Duration d) -> error {
      sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      clock += d;
      if (cancelAfterSleeps > 0 && static_cast<int>(sleeps.size()) >= cancelAfterSleeps) ctx->cancel();
      return ctx->err();
    };
  }
  Client client;
  TimePoint clock = TimePoint(std::chrono::seconds(1'700'000'000));
  std::vector<int64_t> sleeps;
  int cancelAfterSleeps = 0;
};

// Renders a null error as "<no error>", so an unexpected success still prints text in EXPECT_EQ.
std::string message(const error& e) { return e ? e->message() : "<no error>"; }

// Unpadded URL-safe base64. bits counts the unused low bits of val beyond the next 6-bit group;
// the tail shifts the leftover bits to the top of one more group. For "M" (77): bits becomes 2 and
// abc[77 >> 2 = 19] is 'T'; bits then drops to -4, and ((77 << 8) >> 4) & 63 = 16 adds 'Q', giving
// "TQ".
std::string b64url(const std::string& s) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : s) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(abc[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(abc[((val << 8) >> (bits + 8)) & 0x3F]);
  return out;
}

// Builds a discovery document whose device and token endpoints (and, optionally, revocation
// endpoint) sit under base; the jwks_uri value is never checked by these tests.
std::string discovery(const std::string& issuer, const std::string& base, bool revocation = true) {
  std::string doc = R"({"issuer":")" + issuer + R"(","device_authorization_endpoint":")" + base +
                    R"(/oauth/device","token_endpoint":")" + base + R"(/oauth/token")";
  if (revocation) doc += R"(,"revocation_endpoint":")" + base + R"(/oauth/revocation")";
  return doc + R"(,"jwks_uri":"ignored"})";
}

// The issuer is given with two trailing slashes and the document names it with one. The call still
// succeeds, and ep.Issuer takes the document's form. With no revocation member, Revocation is
// filled in as issuer + "/oauth/revoke".
TEST(Discover, AcceptsTheIssuerWithASlashAndFillsTheRevocationEndpoint) {
  IdentityServer idp;
  std::string issuer = idp.url();
  idp.script("/.well-known/openid-configuration", {{200, discovery(issuer + "/", issuer, false)}});
  TestClient t;
  Endpoints ep;
  ASSERT_EQ(t.client.Discover(Context::background(), issuer + "//", ep), nullptr);
  EXPECT_EQ(ep.Issuer, issuer + "/");
  EXPECT_EQ(ep.DeviceAuthorization, issuer + "/oauth/device");
  EXPECT_EQ(ep.Token, issuer + "/oauth/token");
  EXPECT_EQ(ep.Revocation, issuer + "/oauth/revoke");
  auto seen = idp.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers["Accept"], "application/json");
}

TEST(Discover, RefusesBadDocuments) {
  IdentityServer idp;
  std::string issuer = idp.url();
  struct Case {
    Answer answer;
    std::string want;
  };
  // Pins the message for each kind of refusal: a different issuer, no device endpoint, a non-200
  // status, text that is not JSON, and a member of the wrong type.
  std::vector<Case> cases = {
      {{200, discovery("http://other.example", issuer)},
       "the discovery document of " + issuer + " names the issuer \"http://other.example\""},
      {{200, R"({"issuer":")" + issuer + R"(","token_endpoint":"x"})"},
       "the identity service at " + issuer + " offers no device sign-in"},
      {{404, "{}"}, "the identity service's discovery document answered HTTP 404"},
      {{200, "<html>"}, "the identity service's discovery document is not valid: invalid JSON at byte 1"},
      {{200, R"({"issuer":5})"},
       "the identity service's discovery document is not valid: the member \"issuer\" is not a string"},
  };
  for (auto& c : cases) {
    // script() replaces the previous case's answer, so one server serves every case.
    idp.script("/.well-known/openid-configuration", {c.answer});
    TestClient t;
    Endpoints ep;
    EXPECT_EQ(message(t.client.Discover(Context::background(), issuer, ep)), c.want);
  }
}

// CannedTransport lets an https issuer be used without a TLS server. Discovery keeps a revocation
// endpoint the document names and otherwise falls back to /oauth/revoke. A plain-http token
// endpoint under an https issuer is refused.
TEST(Discover, HttpsIssuerNeedsHttpsEndpoints) {
  auto transport = std::make_shared<CannedTransport>();
  Client client;
  client.HTTPClient = transport;
  std::string issuer = "https://id.example.com";
  transport->body = discovery(issuer, issuer);
  Endpoints ep;
  ASSERT_EQ(client.Discover(Context::background(), issuer, ep), nullptr);
  EXPECT_EQ(ep.Revocation, issuer + "/oauth/revocation");

  transport->body = discovery(issuer, issuer, false);
  ASSERT_EQ(client.Discover(Context::background(), issuer, ep), nullptr);
  EXPECT_EQ(ep.Revocation, issuer + "/oauth/revoke");

  transport->body =
      R"({"issuer":")" + issuer +
      R"(","device_authorization_endpoint":"https://id.example.com/d","token_endpoint":"http://id.example.com/t"})";
  EXPECT_EQ(message(client.Discover(Context::background(), issuer, ep)),
            "the discovery document of https://id.example.com names a token endpoint that is not https: "
            "\"http://id.example.com/t\"");
}

TEST(Discover, UnreachableServiceKeepsTheClientsWholeError) {
  int port;
  {
    testing::LoopbackServer gone;
    gone.start();
    port = gone.port();
  }
  std::string issuer = "http://127.0.0.1:" + std::to_string(port);
  TestClient t;
  Endpoints ep;
  std::string text = message(t.client.Discover(Context::background(), issuer, ep));
  // rfind(prefix, 0) == 0 checks that text starts with prefix. The client's own wrapper comes
  // first, then the transport's error starting with its "Get" line.
  EXPECT_EQ(text.rfind("cannot reach the identity service at " + issuer + ": Get \"" + issuer +
                           "/.well-known/openid-configuration\": ",
                       0),
            0u)
      << text;
}

TEST(StartDevice, PostsTheSortedFormAndChecksTheAnswer) {
  IdentityServer idp;
  Endpoints ep{idp.url(), idp.url("/oauth/device"), idp.url("/oauth/token"), ""};
  idp.script("/oauth/device", {{200, R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://v",)"
                                     R"("verification_uri_complete":"https://v?c=1","expires_in":600,"interval":1})"}});
  TestClient t;
  DeviceAuthorization d;
  ASSERT_EQ(t.client.StartDevice(Context::background(), ep, "organizations/o1", d), nullptr);
  EXPECT_EQ(d.DeviceCode, "dc");
  EXPECT_EQ(d.UserCode, "ABCD-EFGH");
  EXPECT_EQ(d.VerificationURIComplete, "https://v?c=1");
  EXPECT_EQ(d.ExpiresIn, 600);
  EXPECT_EQ(d.Interval, 1);
  ASSERT_EQ(t.client.StartDevice(Context::background(), ep, "", d), nullptr);
  auto seen = idp.seen();
  ASSERT_EQ(seen.size(), 2u);
  // Form fields are sorted by name and values form-encoded: "/" becomes %2F and spaces become "+".
  // An empty organization leaves the field out, as the second request shows.
  EXPECT_EQ(seen[0].body,
            "client_id=kovra-cli&organization=organizations%2Fo1&scope=openid+profile+email+offline_access");
  EXPECT_EQ(seen[0].headers["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].headers["Accept"], "application/json");
  EXPECT_EQ(seen[1].body, "client_id=kovra-cli&scope=openid+profile+email+offline_access");

  // An answer lacking user_code, expires_in and interval is refused even with status 200.
  idp.script("/oauth/device", {{200, R"({"device_code":"dc","verification_uri":"https://v"})"}});
  EXPECT_EQ(message(t.client.StartDevice(Context::background(), ep, "", d)),
            "the identity service started no device sign-in");

  // An error body with a 400 becomes an OAuthError that carries the status; its message is "code:
  // description".
  idp.script("/oauth/device", {{400, R"({"error":"invalid_client","error_description":"unknown client"})"}});
  error err = t.client.StartDevice(Context::background(), ep, "", d);
  auto* oauth = find<OAuthError>(err);
  ASSERT_NE(oauth, nullptr);
  EXPECT_EQ(oauth->Status, 400);
  EXPECT_EQ(message(err), "invalid_client: unknown client");
}

// A complete token answer, used as the success reply.
const std::string kTokens =
    R"({"access_token":"at","refresh_token":"rt","id_token":"it","token_type":"Bearer","expires_in":3600,"scope":"openid"})";
// An error answer that carries only an error code.
Answer oauth(int status, const std::string& code) { return {status, R"({"error":")" + code + R"("})"}; }

TEST(PollDevice, FollowsTheServicesAnswers) {
  struct Case {
    const char* name;
    int64_t expiresIn, interval;
    std::vector<Answer> answers;
    std::vector<int64_t> sleeps;  // seconds, in order
    std::string want;             // error text, or empty for success
    int status = -1;              // the OAuthError's status, when one is expected
  };
  // First case, traced: an interval of 0 makes the first wait 5 s, and pending keeps it at 5. Each
  // slow_down adds 5 (10, then 15). The 503 and the bare 502 neither end polling nor change the
  // wait, so the sleeps run 5, 5, 10, 15, 15, 15 before the tokens arrive. With a 10 s lifetime
  // and 5 s interval, another wait after the first pending would reach the expiry, so the client
  // stops with its own expired_token error of status 0. Unlike Refresh, polling refuses an answer
  // without a refresh token. A 200 body that fails to parse is polled again.
  std::vector<Case> cases = {
      {"pending, slowed down twice, a 503 and a bare 502, then tokens",
       600,
       0,
       {oauth(400, "authorization_pending"),
        oauth(400, "slow_down"),
        oauth(400, "slow_down"),
        {503, "{}"},
        {502, "<html>bad gateway</html>", "text/html"},
        {200, kTokens}},
       {5, 5, 10, 15, 15, 15},
       ""},
      {"denied", 600, 2, {oauth(400, "access_denied")}, {2}, "access_denied", 400},
      {"expired at the service", 600, 2, {oauth(400, "expired_token")}, {2}, "expired_token", 400},
      {"expires before a second round",
       10,
       5,
       {oauth(400, "authorization_pending")},
       {5},
       "expired_token: the sign-in code expired before it was approved",
       0},
      {"tokens without a refresh token",
       600,
       1,
       {{200, R"({"access_token":"at"})"}},
       {1},
       "the identity service issued no access and refresh token"},
      {"an unparsable success is polled again", 600, 1, {{200, "{"}, {200, kTokens}}, {1, 1}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityServer idp;
    idp.script("/oauth/token", c.answers);
    Endpoints ep{idp.url(), idp.url("/oauth/device"), idp.url("/oauth/token"), ""};
    // Device code, user code, verification URI, an empty complete URI, then lifetime and interval
    // in seconds.
    DeviceAuthorization d{"dc", "UC", "https://v", "", c.expiresIn, c.interval};
    TestClient t;
    Tokens tokens;
    error err = t.client.PollDevice(Context::background(), ep, d, tokens);
    EXPECT_EQ(t.sleeps, c.sleeps);
    // Each sleep is followed by exactly one token request.
    EXPECT_EQ(idp.count("/oauth/token"), static_cast<int>(c.sleeps.size()));
    if (c.want.empty()) {
      ASSERT_EQ(err, nullptr) << message(err);
      EXPECT_EQ(tokens.AccessToken, "at");
      EXPECT_EQ(tokens.RefreshToken, "rt");
      EXPECT_EQ(tokens.IDToken, "it");
      EXPECT_EQ(tokens.ExpiresIn, 3600);
    } else {
      EXPECT_EQ(message(err), c.want);
    }
    // -1 skips the OAuthError check; 0 expects a client-made OAuthError whose status is 0.
    if (c.status >= 0) {
      auto* o = find<OAuthError>(err);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->Status, c.status);
    }
    auto seen = idp.seen();
    ASSERT_FALSE(seen.empty());
    // The grant type URN is percent-encoded, with each ":" becoming %3A, and the fields are sorted
    // by name.
    EXPECT_EQ(seen[0].body,
              "client_id=kovra-cli&device_code=dc&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  }
}

TEST(PollDevice, KeepsPollingAnUnreachableServiceUntilTheContextEnds) {
  int port;
  {
    testing::LoopbackServer gone;
    gone.start();
    port = gone.port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Endpoints ep{base, base + "/oauth/device", base + "/oauth/token", ""};
  // A lifetime of 0 does not stop the loop here. Only the cancellation after the fourth sleep
  // does, and its context error is returned. Connection failures keep the 3 s interval unchanged.
  DeviceAuthorization d{"dc", "UC", "https://v", "", 0, 3};
  TestClient t;
  t.cancelAfterSleeps = 4;
  Tokens tokens;
  error err = t.client.PollDevice(Context::withCancel(Context::background()), ep, d, tokens);
  EXPECT_TRUE(Context::isCanceled(err)) << message(err);
  EXPECT_EQ(t.sleeps, (std::vector<int64_t>{3, 3, 3, 3}));
}

TEST(Refresh, AnswersAndErrors) {
  IdentityServer idp;
  std::string ep = idp.url("/oauth/token");
  struct Case {
    const char* name;
    Answer answer;
    std::string want;  // error text, or empty for success
  };
  // Refresh accepts an answer without a refresh token. A non-JSON error, or an error body lacking
  // a code, is reported as "HTTP <status>". Each token must be visible ASCII and at most 16 KiB. A
  // body longer than kAnswerLimit is cut off, so its JSON ends early.
  std::vector<Case> cases = {
      {"no refresh token in the answer", {200, R"({"access_token":"at2","expires_in":60})"}, ""},
      {"refused", {400, R"({"error":"invalid_grant"})"}, "invalid_grant"},
      {"bare 502", {502, "bad gateway", "text/plain"}, "HTTP 502"},
      {"error without a code", {400, R"({"error_description":"x"})"}, "HTTP 400"},
      {"no access token", {200, R"({"refresh_token":"rt"})"}, "the identity service issued no access token"},
      {"wrong type",
       {200, R"({"access_token":"at","expires_in":"soon"})"},
       "the answer of " + ep + " is not valid: the member \"expires_in\" is not an integer"},
      {"access token with a line break",
       {200, R"({"access_token":"at\nsecret"})"},
       "the answer of " + ep + " is not valid: \"access_token\" holds a character that is not visible ASCII"},
      {"refresh token of 17 KiB",
       {200, R"({"access_token":"at","refresh_token":")" + std::string(17 * 1024, 'r') + R"("})"},
       "the answer of " + ep + " is not valid: \"refresh_token\" is longer than 16 KiB"},
      {"beyond the answer limit",
       {200, R"({"access_token":"at","scope":")" + std::string(kAnswerLimit, 's') + R"("})"},
       "the answer of " + ep + " is not valid: unexpected end of JSON input"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp.script("/oauth/token", {c.answer});
    TestClient t;
    Tokens tokens;
    error err = t.client.Refresh(Context::background(), ep, "rt1", tokens);
    if (c.want.empty()) {
      ASSERT_EQ(err, nullptr) << message(err);
      EXPECT_EQ(tokens.AccessToken, "at2");
      EXPECT_EQ(tokens.RefreshToken, "");
      EXPECT_EQ(tokens.ExpiresIn, 60);
    } else {
      EXPECT_EQ(message(err), c.want);
    }
  }
  auto seen = idp.seen();
  ASSERT_FALSE(seen.empty());
  // seen[0] is the first case's request; every case sends the same form.
  EXPECT_EQ(seen[0].body, "client_id=kovra-cli&grant_type=refresh_token&refresh_token=rt1");

  // A lifetime beyond any clock is cut to about 31 years.
  idp.script("/oauth/token", {{200, R"({"access_token":"at","expires_in":10000000000000})"}});
  Tokens far;
  ASSERT_EQ(TestClient().client.Refresh(Context::background(), ep, "rt1", far), nullptr);
  // 10^13 seconds is capped at 1,000,000,000 s, about 31.7 years.
  EXPECT_EQ(far.ExpiresIn, 1'000'000'000);
  idp.script("/oauth/token", {{502, "oops", "text/plain"}});
  Tokens tokens;
  error err = TestClient().client.Refresh(Context::background(), ep, "rt1", tokens);
  // A bare 502 still yields an OAuthError, with Code "HTTP 502", an empty Description and Status
  // 502.
  auto* o = find<OAuthError>(err);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Code, "HTTP 502");
  EXPECT_EQ(o->Description, "");
  EXPECT_EQ(o->Status, 502);
}

TEST(Refresh, UnreachableEndpointGivesTheCauseAlone) {
  int port;
  {
    testing::LoopbackServer gone;
    gone.start();
    port = gone.port();
  }
  std::string ep = "http://127.0.0.1:" + std::to_string(port) + "/oauth/token";
  Tokens tokens;
  std::string text = message(TestClient().client.Refresh(Context::background(), ep, "rt1", tokens));
  // The message starts with "cannot reach <ep>: ". It drops the transport's "Post" prefix and
  // contains no part of the refresh token.
  EXPECT_EQ(text.rfind("cannot reach " + ep + ": ", 0), 0u) << text;
  EXPECT_EQ(text.find("Post \""), std::string::npos) << text;
  EXPECT_EQ(text.find("rt1"), std::string::npos) << text;
}

TEST(Credentials, TravelInPlainTextOnlyToThisMachine) {
  auto transport = std::make_shared<CannedTransport>();
  transport->body = R"({"access_token":"at","organizations":[]})";
  Client client;
  client.HTTPClient = transport;
  auto ctx = Context::background();
  Tokens tokens;
  std::vector<MyOrganization> orgs;
  bool more;

  EXPECT_EQ(message(client.Refresh(ctx, "http://id.example.com/token", "rt", tokens)),
            "refusing to send a credential in plain text to http://id.example.com/token: set the issuer to an https "
            "address and sign in again");
  EXPECT_NE(client.Revoke(ctx, "HTTP://id.example.com/revoke", "rt", "refresh_token"), nullptr);
  EXPECT_NE(client.ListMyOrganizations(ctx, "http://id.example.com/api", "at", orgs, more), nullptr);
  EXPECT_TRUE(transport->sent.empty());

  EXPECT_EQ(client.Refresh(ctx, "https://id.example.com/token", "rt", tokens), nullptr);
  EXPECT_EQ(client.Refresh(ctx, "http://localhost:8080/token", "rt", tokens), nullptr);
  EXPECT_EQ(client.Revoke(ctx, "http://[::1]:8080/revoke", "rt", ""), nullptr);
  EXPECT_EQ(client.ListMyOrganizations(ctx, "http://127.0.0.2/api", "at", orgs, more), nullptr);
  // Only the four allowed calls reached the transport.
  EXPECT_EQ(transport->sent.size(), 4u);
}

TEST(Revoke, PostsTheTokenAndTheHint) {
  IdentityServer idp;
  std::string ep = idp.url("/oauth/revoke");
  idp.script("/oauth/revoke", {{200, "ignored, not JSON", "text/plain"}});
  TestClient t;
  ASSERT_EQ(t.client.Revoke(Context::background(), ep, "tok en", "refresh_token"), nullptr);
  ASSERT_EQ(t.client.Revoke(Context::background(), ep, "at", ""), nullptr);
  auto seen = idp.seen();
  ASSERT_EQ(seen.size(), 2u);
  // "tok en" is form-encoded as "tok+en", and an empty hint leaves token_type_hint out.
  EXPECT_EQ(seen[0].body, "client_id=kovra-cli&token=tok+en&token_type_hint=refresh_token");
  EXPECT_EQ(seen[1].body, "client_id=kovra-cli&token=at");

  // Any non-success status with an OAuth error body becomes an OAuthError, a 503 as well.
  idp.script("/oauth/revoke", {{503, R"({"error":"temporarily_unavailable","error_description":"later"})"}});
  error err = t.client.Revoke(Context::background(), ep, "at", "");
  ASSERT_NE(find<OAuthError>(err), nullptr);
  EXPECT_EQ(message(err), "temporarily_unavailable: later");
}

TEST(ListMyOrganizations, ReadsTheFirstPage) {
  IdentityServer idp;
  idp.script("/api/v1/me/organizations",
             {{200, R"({"organizations":[{"organization":"tenants/t/organizations/o1","displayName":"One",)"
                    R"("isPrimary":true},{"organization":"tenants/t/organizations/o2"}],"nextPageToken":"p2"})"}});
  TestClient t;
  std::vector<MyOrganization> orgs;
  bool more = false;
  // Trailing slashes of the base are dropped before /v1/me/organizations is appended. Only the
  // first page is fetched, with pageSize=100 and a bearer token; more is true because the answer
  // holds a nextPageToken.
  ASSERT_EQ(t.client.ListMyOrganizations(Context::background(), idp.url("/api//"), "at1", orgs, more), nullptr);
  ASSERT_EQ(orgs.size(), 2u);
  EXPECT_EQ(orgs[0].Organization, "tenants/t/organizations/o1");
  EXPECT_EQ(orgs[0].DisplayName, "One");
  EXPECT_TRUE(orgs[0].IsPrimary);
  EXPECT_FALSE(orgs[1].IsPrimary);
  EXPECT_TRUE(more);
  auto seen = idp.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].query, "pageSize=100");
  EXPECT_EQ(seen[0].headers["Authorization"], "Bearer at1");
  EXPECT_EQ(seen[0].headers["Accept"], "application/json");

  // Without a nextPageToken, more turns false, and orgs is replaced by the new, empty page.
  idp.script("/api/v1/me/organizations", {{200, R"({"organizations":[]})"}});
  ASSERT_EQ(t.client.ListMyOrganizations(Context::background(), idp.url("/api"), "at1", orgs, more), nullptr);
  EXPECT_TRUE(orgs.empty());
  EXPECT_FALSE(more);

  // Here a failing status is reported with the full request URL, query included, rather than as an
  // OAuth error text.
  idp.script("/api/v1/me/organizations", {{401, R"({"error":"x"})"}});
  EXPECT_EQ(message(t.client.ListMyOrganizations(Context::background(), idp.url("/api"), "at1", orgs, more)),
            idp.url("/api/v1/me/organizations?pageSize=100") + " answered HTTP 401");
}

TEST(ReadClaims, ReadsThePayloadOnly) {
  std::string payload =
      R"({"sub":"user-1","email":"a@example.com","exp":1700000000,"selected_organization":"organizations/o1"})";
  // Only the middle of exactly three dot-separated parts is decoded, as unpadded URL-safe base64
  // JSON; the signature part is not checked.
  Claims c = ReadClaims("h." + b64url(payload) + ".sig");
  EXPECT_EQ(c.Subject, "user-1");
  EXPECT_EQ(c.Email, "a@example.com");
  EXPECT_EQ(c.Expiry, 1700000000);
  EXPECT_EQ(c.SelectedOrganization, "organizations/o1");

  // A member of the wrong type is skipped, the rest kept.
  c = ReadClaims("h." + b64url(R"({"sub":"u","exp":"tomorrow"})") + ".");
  EXPECT_EQ(c.Subject, "u");
  EXPECT_EQ(c.Expiry, 0);

  // {"sub":"?>?"} holds a "_" in the URL-safe alphabet, a "/" in the standard one.
  EXPECT_EQ(ReadClaims("h.eyJzdWIiOiI_Pj8ifQ.s").Subject, "?>?");
  // Any malformed token yields empty claims rather than an error: a wrong part count, padding, the
  // standard alphabet, or a payload that is not JSON.
  for (const std::string& bad : std::vector<std::string>{
           "h." + b64url(payload),           // two parts
           "h." + b64url(payload) + ".s.x",  // four parts
           "h.eyJzdWIiOiJ1In0=.s",           // padded
           "h.eyJzdWIiOiI/Pj8ifQ.s",         // standard alphabet
           "h." + b64url("not json") + ".s",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ReadClaims(bad).Subject, "");
  }
}

}  // namespace
}  // namespace kovra::signin
