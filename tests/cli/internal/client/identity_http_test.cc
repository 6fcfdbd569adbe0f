/*
 * Tests the identity service's HTTP calls and how their failures are read: building a URL from a
 * base, a resource path and query pairs; mapping an HTTP status, and then a whole error body, to
 * an APIError's code, message and reason; and reading the known error details. The IdentityGet
 * fixture serves consents from a loopback server, counting attempts and keeping the Authorization
 * and Accept headers it saw. This lets GetConsent be checked for headers, decoding and which
 * failing statuses it retries. Each client comes from newTestClient, whose recorded waits stand in
 * for the retry sleeps, so a call should record one wait fewer than its attempts.
 */
#include "cli/internal/client/identity_http.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/cli/internal/client/http_calls.h"

namespace kovra::client {
namespace {

using testing::newTestClient;

// The base's trailing slashes collapse before v1 is added. Each path segment is escaped on its
// own: space becomes %20, and ?, comma, ; and # are escaped so they stay inside the segment. The
// query pairs come out sorted by key and form-encoded, with space as + and & as %26.
TEST(IdentityURL, TrimsSlashesEscapesSegmentsAndSortsTheQuery) {
  std::string url;
  ASSERT_EQ(identityURL("https://id.example.com/api///", "users/u 1/consents/c?1,2;3#",
                        {{"pageToken", "a b&c"}, {"pageSize", "5"}}, url),
            nullptr);
  EXPECT_EQ(url, "https://id.example.com/api/v1/users/u%201/consents/c%3F1%2C2%3B3%23?pageSize=5&pageToken=a+b%26c");
  // An empty query adds no question mark, and the "-" segment passes through unchanged.
  ASSERT_EQ(identityURL("http://h", "projects/p/workloadPrincipals/-/consents", {}, url), nullptr);
  EXPECT_EQ(url, "http://h/v1/projects/p/workloadPrincipals/-/consents");
  // A path with a . or .. segment is refused wherever that segment stands, so it is never sent.
  for (const char* bad : {"users/../admin", "./x", "a/.."}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(identityURL("http://h", bad, {}, url), nullptr);
  }
}

// The last four rows are statuses outside the named ones: a 3xx and an unnamed 4xx map to UNKNOWN,
// and both ends of the 5xx range map to INTERNAL.
TEST(CodeFromHTTPStatus, FollowsTheTable) {
  const std::pair<int, int> cases[] = {
      {400, codes::INVALID_ARGUMENT},
      {401, codes::UNAUTHENTICATED},
      {402, codes::FAILED_PRECONDITION},
      {403, codes::PERMISSION_DENIED},
      {404, codes::NOT_FOUND},
      {409, codes::ABORTED},
      {429, codes::RESOURCE_EXHAUSTED},
      {501, codes::UNIMPLEMENTED},
      {502, codes::UNAVAILABLE},
      {503, codes::UNAVAILABLE},
      {504, codes::DEADLINE_EXCEEDED},
      {302, codes::UNKNOWN},
      {418, codes::UNKNOWN},
      {500, codes::INTERNAL},
      {599, codes::INTERNAL},
  };
  for (auto [status, code] : cases) EXPECT_EQ(codeFromHTTPStatus(status), code) << status;
}

// One row of the GatewayError table: the status and body given, and the code, message and reason
// expected back.
struct GatewayCase {
  const char* name;
  int status;
  const char* body;
  int code;
  const char* message;
  const char* reason;
};

// An empty or blank body gives "HTTP <status>" with the status's own code. A JSON status with an
// in-range code lends its message. A code past the table (17), a bare error string or HTML is kept
// as the message, trimmed. An error object is taken by its status name only in upper case, so
// "not_found" falls to UNKNOWN even on a 404. An error object with no status gets the fixed
// sentence in place of its own message.
TEST(GatewayError, PicksTheFirstShapeThatApplies) {
  const GatewayCase cases[] = {
      {"empty 404", 404, "", codes::NOT_FOUND, "HTTP 404", "NOT_FOUND"},
      {"blank body", 503, " \n", codes::UNAVAILABLE, "HTTP 503", "UNAVAILABLE"},
      {"status in JSON", 404, R"({"code":5,"message":"gone"})", codes::NOT_FOUND, "gone", "NOT_FOUND"},
      {"status code out of range", 404, R"({"code":17,"message":"gone"})", codes::NOT_FOUND,
       R"({"code":17,"message":"gone"})", "NOT_FOUND"},
      {"error member as text", 401, " {\"error\":\"bad token\"} ", codes::UNAUTHENTICATED, "{\"error\":\"bad token\"}",
       "UNAUTHENTICATED"},
      {"not JSON", 500, "<html>oops</html>", codes::INTERNAL, "<html>oops</html>", "INTERNAL"},
      {"platform error", 400, R"({"error":{"status":"FAILED_PRECONDITION","message":"no"}})",
       codes::FAILED_PRECONDITION, "no", "FAILED_PRECONDITION"},
      {"platform status in lower case", 404, R"({"error":{"status":"not_found","message":"x"}})", codes::UNKNOWN, "x",
       "UNKNOWN"},
      {"platform status OK", 400, R"({"error":{"status":"OK","message":"fine?"}})", codes::OK, "fine?", "OK"},
      {"platform error without status", 502, R"({"error":{"message":"x"}})", codes::UNKNOWN,
       "The platform answered HTTP 502 with an error it did not describe.", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = GatewayError(c.status, c.body);
    EXPECT_EQ(a->Code, c.code);
    EXPECT_EQ(a->Message, c.message);
    EXPECT_EQ(a->Reason, c.reason);
  }
}

// Each detail is told apart by its @type. ErrorInfo gives reason, domain and metadata, and its
// unknown member is ignored. Help's link url becomes ApproveURI, and RetryInfo's "1.500s" becomes
// 1.5 seconds. An unknown type and a detail that is not an object are skipped without failing the
// whole status.
TEST(StatusFromJSON, ReadsTheKnownDetailsAndDropsTheRest) {
  auto a = statusFromJSON(
      codes::PERMISSION_DENIED, "Connect first.",
      {R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"INTEGRATION_CONSENT_REQUIRED","domain":"d","metadata":{"k":"v"},"extra":1})",
       R"({"@type":"type.googleapis.com/google.rpc.Help","links":[{"description":"approve","url":"https://console/approve"}]})",
       R"({"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"1.500s"})",
       R"({"@type":"type.googleapis.com/unknown.Thing","x":1})", R"("not an object")"});
  EXPECT_EQ(a->Code, codes::PERMISSION_DENIED);
  EXPECT_EQ(a->Message, "Connect first.");
  EXPECT_EQ(a->Reason, "INTEGRATION_CONSENT_REQUIRED");
  EXPECT_EQ(a->Domain, "d");
  EXPECT_EQ(a->Metadata.at("k"), "v");
  ASSERT_TRUE(a->RetryDelay);
  EXPECT_DOUBLE_EQ(*a->RetryDelay, 1.5);
  EXPECT_EQ(a->ApproveURI, "https://console/approve");
}

// Serves any consent under users/u1. Each request counts as an attempt: the first failFirst
// attempts get failStatus with an empty body, and later ones get answer as JSON. The handler reads
// these fields through this on every request, so a test can change them before its call.
class IdentityGet : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server.Get(R"(/api/v1/users/u1/consents/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      attempts++;
      authorization = req.get_header_value("Authorization");
      accept = req.get_header_value("Accept");
      // The count is read after the increment, so the first request sees n = 1. With failFirst =
      // 2, attempts 1 and 2 fail and the third is answered.
      int n = attempts.load();
      if (n <= failFirst) {
        res.status = failStatus;
        res.set_content("", "text/plain");
        return;
      }
      res.set_content(answer, "application/json");
    });
    server.start();
  }
  ::kovra::testing::LoopbackServer server;
  std::atomic<int> attempts{0};
  int failFirst = 0;
  int failStatus = 503;
  // The unknown member checks that fields a Consent does not have are skipped, not refused.
  std::string answer = R"({"name":"users/u1/consents/c1","state":"STATE_ACTIVE","unknown":[1,2]})";
  std::string authorization, accept;
};

TEST_F(IdentityGet, SendsTheKeyAndAcceptAndDecodesTheConsent) {
  // The trailing slash of /api/ is trimmed, so the call still reaches the /api/v1/... route.
  auto t = newTestClient(server.url("/api/"));
  Consent c;
  ASSERT_EQ(GetConsent(*t.client, Context::background(), "users/u1/consents/c1", c), nullptr);
  EXPECT_EQ(c.Name, "users/u1/consents/c1");
  EXPECT_EQ(c.State, "STATE_ACTIVE");
  EXPECT_EQ(authorization, "Bearer ab_testkey");
  EXPECT_EQ(accept, "application/json");
}

TEST_F(IdentityGet, Retries502And503ButNot500) {
  // Per row: the status, how many attempts fail, how many attempts the client should make, and
  // whether the call ends well. 503 failing five times is given up after three attempts, so two
  // retries at most. 502 failing twice succeeds on the third attempt. 500 is never retried.
  struct Case {
    int status;
    int failFirst;
    int attempts;
    bool ok;
  } cases[] = {{503, 5, 3, false}, {502, 2, 3, true}, {500, 5, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The fixture's server and counter are shared by all rows, so both are reset for each row.
    attempts = 0;
    failFirst = c.failFirst;
    failStatus = c.status;
    auto t = newTestClient(server.url("/api"));
    Consent consent;
    error err = GetConsent(*t.client, Context::background(), "users/u1/consents/c1", consent);
    EXPECT_EQ(attempts.load(), c.attempts);
    EXPECT_EQ(err == nullptr, c.ok);
    if (!c.ok) {
      auto* a = dynamic_cast<const APIError*>(err.get());
      ASSERT_NE(a, nullptr);
      // The message is "HTTP <status>" because the failing answers carry an empty body.
      EXPECT_EQ(a->Code, c.status == 500 ? codes::INTERNAL : codes::UNAVAILABLE);
      EXPECT_EQ(a->Message, "HTTP " + std::to_string(c.status));
    }
    EXPECT_EQ(t.waits->size(), static_cast<size_t>(c.attempts - 1));
  }
}

// A JSON answer of the wrong shape and a body that is not JSON both fail, each with a message that
// begins with what was being decoded.
TEST_F(IdentityGet, AnAnswerThatDoesNotDecodeIsNamed) {
  answer = R"({"name":5})";
  auto t = newTestClient(server.url("/api"));
  Consent c;
  error err = GetConsent(*t.client, Context::background(), "users/u1/consents/c1", c);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message().rfind("cannot decode the consent: ", 0), 0u) << err->message();
  answer = "not json";
  ListConsentsResponse list;
  // This route is added after the server started, for the list call on parent p.
  server.server.Get("/api/v1/p/consents", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  err = ListConsents(*t.client, Context::background(), "p", 0, "", list);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message().rfind("cannot decode the consents: ", 0), 0u) << err->message();

  // A number past a double's range is bad JSON too, never an exception.
  for (const char* number : {"1e999", "-1e999"}) {
    // The huge number is the last value before the closing brace, which is the byte reported. With
    // 1e999 the answer is 23 bytes and byte 22 is named; with -1e999 it is 24 bytes and byte 23 is
    // named.
    answer = std::string(R"({"name":"c1","x":)") + number + "}";
    EXPECT_NO_THROW(err = GetConsent(*t.client, Context::background(), "users/u1/consents/c1", c));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->message(),
              "cannot decode the consent: the answer is not JSON (at byte " + std::to_string(answer.size() - 1) + ")");
  }
}

TEST(IdentityGetFailures, NoAddressClosedPortPlainHttpAndTokenSource) {
  // An empty identity address fails at once with a plain error, before any request.
  auto none = newTestClient("");
  Consent c;
  error err = GetConsent(*none.client, Context::background(), "users/u1/consents/c1", c);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), "no address for the identity service");

  // A port nobody listens on: no answer, retried twice.
  auto closed = newTestClient("http://127.0.0.1:1");
  err = GetConsent(*closed.client, Context::background(), "users/u1/consents/c1", c);
  auto* a = dynamic_cast<const APIError*>(err.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, codes::UNAVAILABLE);
  // The message names the full URL with v1 added, then the transport's own failure text, which
  // begins with the method.
  EXPECT_EQ(a->Message.rfind("Request to http://127.0.0.1:1/v1/users/u1/consents/c1 failed: Get ", 0), 0u)
      << a->Message;
  EXPECT_EQ(closed.waits->size(), 2u);

  // A plain http address off loopback is refused before sending: the error is not an APIError, and
  // no retry wait is recorded.
  auto remote = newTestClient("http://10.0.0.1/api");
  err = GetConsent(*remote.client, Context::background(), "users/u1/consents/c1", c);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(find<APIError>(err), nullptr);
  EXPECT_NE(err->message().find("plain http on 10.0.0.1"), std::string::npos) << err->message();
  EXPECT_TRUE(remote.waits->empty());

  // A token source that fails ends the call at once, as UNAUTHENTICATED.
  Options o;
  // Built by hand instead of with newTestClient, so it has a TokenSource and no API key.
  o.WorkloadsEndpoint = "http://127.0.0.1:1";
  o.TokenSource = [](const ContextPtr&, std::string&) { return newError("the sign-in expired"); };
  std::unique_ptr<Client> signedIn;
  ASSERT_EQ(New(o, signedIn), nullptr);
  signedIn->IdentityEndpoint = "http://127.0.0.1:1";
  err = GetConsent(*signedIn, Context::background(), "users/u1/consents/c1", c);
  a = dynamic_cast<const APIError*>(err.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, codes::UNAUTHENTICATED);
  EXPECT_EQ(a->Message, "the sign-in expired");
}

}  // namespace
}  // namespace kovra::client
