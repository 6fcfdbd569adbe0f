/*
 * Tests the calls that go to an address given at call time: Invoke posts to an agent's invocations
 * URL and hands back its status, headers and a body to read as a stream, and GetPortStatus fetches
 * a URL just for its status. The Invocation fixture records every request to
 * /agents/a1/invocations in seen, under a mutex because the handler runs on the server's threads
 * while the test reads the list. It then passes the 1-based attempt number to the replaceable
 * handle, so a test can answer each attempt differently. Further tests cover the time-limit
 * header, where the invocations segment goes in an address, and transport failures.
 */
#include "cli/internal/client/invoke.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cli/internal/client/http_call.h"
#include "cli/internal/client/port_http.h"
#include "tests/cli/internal/client/http_calls.h"

namespace kovra::client {
namespace {

using testing::newTestClient;

// One request as the server saw it. An absent header reads as an empty string, so hasTimeout is
// what tells an empty Kovra-Timeout apart from none.
struct Seen {
  std::string path, body, authorization, requestID, contentType, session, timeout, traceparent;
  bool hasTimeout = false;
  std::string query;  // the q parameter
};

class Invocation : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server.Post(R"(/agents/a1/invocations)", [this](const httplib::Request& req, httplib::Response& res) {
      // Seen is filled by aggregate order, so these arguments must stay in the order of Seen's
      // members.
      Seen s{req.path,
             req.body,
             req.get_header_value("Authorization"),
             req.get_header_value("Kovra-Request-Id"),
             req.get_header_value("Content-Type"),
             req.get_header_value("Kovra-Session-Id"),
             req.get_header_value("Kovra-Timeout"),
             req.get_header_value("traceparent"),
             req.has_header("Kovra-Timeout"),
             req.get_param_value("q")};
      // n is taken under the lock, so each request gets its own attempt number even when two
      // arrive together. handle runs after the lock is released.
      size_t n;
      {
        std::lock_guard lock(mu);
        seen.push_back(s);
        n = seen.size();
      }
      handle(n, res);
    });
    server.start();
  }
  // The doubled trailing slash checks that it is trimmed: requests still land on
  // /agents/a1/invocations.
  std::string agent() { return server.url("/agents/a1//"); }

  ::kovra::testing::LoopbackServer server;
  std::mutex mu;
  std::vector<Seen> seen;
  // The default answer, 200 with "hello", holds unless a test replaces handle before calling.
  std::function<void(size_t attempt, httplib::Response&)> handle = [](size_t, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  };
};

// Reads a body until it ends or fails, with at most 1000 reads of 256 bytes. A body that never
// ends therefore stops after about 256 KB instead of hanging the test. A read error fails the
// test, and the body is closed either way.
std::string drain(HttpBody& body) {
  std::string out;
  char buf[256];
  error err;
  for (int i = 0; i < 1000; i++) {
    size_t n = body.read(buf, sizeof buf, err);
    if (err || n == 0) break;
    out.append(buf, n);
  }
  EXPECT_EQ(err, nullptr);
  body.close();
  return out;
}

// A 500 from the agent itself, without the Kovra-Error header, is not a failed call. Invoke
// returns null, and the status, session, invocation name and body come back in out.
TEST_F(Invocation, SendsTheHeadersAndHandsBackTheAgentsAnswer) {
  handle = [](size_t, httplib::Response& res) {
    res.status = 500;
    res.set_header("Kovra-Session-Id", "s9");
    res.set_header("Kovra-Invocation", "projects/p1/agents/a1/invocations/i1");
    res.set_content("the agent failed", "text/plain");
  };
  auto t = newTestClient("");
  InvokeRequest r;
  r.ContentType = "application/json";
  r.RequestID = "req-1";
  r.SessionID = "s1";
  r.TraceContext = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  r.TimeLimit = std::chrono::milliseconds(1500);
  InvokeResponse out;
  ASSERT_EQ(Invoke(*t.client, Context::background(), agent(), R"({"q":1})", r, out), nullptr);
  EXPECT_EQ(out.StatusCode, 500) << "an agent's own error is its answer";
  EXPECT_EQ(out.SessionID, "s9");
  EXPECT_EQ(out.Invocation, "projects/p1/agents/a1/invocations/i1");
  ASSERT_TRUE(out.Body);
  EXPECT_EQ(drain(*out.Body), "the agent failed");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/agents/a1/invocations");
  EXPECT_EQ(seen[0].body, R"({"q":1})");
  EXPECT_EQ(seen[0].authorization, "Bearer ab_testkey");
  EXPECT_EQ(seen[0].requestID, "req-1");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].session, "s1");
  // 1500 ms is sent as "2", because the header rounds up to whole seconds.
  EXPECT_EQ(seen[0].timeout, "2");
  EXPECT_EQ(seen[0].traceparent, r.TraceContext);

  // A request with only an ID sends no timeout header, no content type and no session.
  InvokeRequest bare;
  bare.RequestID = "req-2";
  ASSERT_EQ(Invoke(*t.client, Context::background(), agent(), "", bare, out), nullptr);
  drain(*out.Body);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].hasTimeout);
  EXPECT_EQ(seen[1].contentType, "");
  EXPECT_EQ(seen[1].session, "");
}

// Any part of a second counts as a whole one, so 1 ns gives "1". A zero or negative limit gives
// the empty string.
TEST(TimeoutHeader, RoundsUpToWholeSeconds) {
  EXPECT_EQ(timeoutHeader(std::chrono::milliseconds(1500)), "2");
  EXPECT_EQ(timeoutHeader(std::chrono::nanoseconds(1)), "1");
  EXPECT_EQ(timeoutHeader(std::chrono::seconds(30)), "30");
  EXPECT_EQ(timeoutHeader(Duration(0)), "");
  EXPECT_EQ(timeoutHeader(Duration(-5)), "");
}

// The first attempt is a platform error, marked by Kovra-Error, that opens a new session. The
// retry carries that session along with the same request ID and body, and its answer is the one
// handed back.
TEST_F(Invocation, APlatformErrorIsRetriedInTheSessionItOpened) {
  handle = [](size_t attempt, httplib::Response& res) {
    if (attempt == 1) {
      res.status = 503;
      res.set_header("Kovra-Error", "Platform");
      res.set_header("Kovra-Session-Id", "s-new");
      res.set_content(R"({"error":{"status":"UNAVAILABLE","message":"The agent is starting."}})", "application/json");
      return;
    }
    res.set_content("answer", "text/plain");
  };
  auto t = newTestClient("");
  InvokeRequest r;
  r.RequestID = "req-1";
  InvokeResponse out;
  ASSERT_EQ(Invoke(*t.client, Context::background(), agent(), "body", r, out), nullptr);
  EXPECT_EQ(drain(*out.Body), "answer");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].session, "");
  EXPECT_EQ(seen[1].session, "s-new");
  EXPECT_EQ(seen[1].requestID, "req-1");
  EXPECT_EQ(seen[1].body, "body");
}

// A platform error becomes an APIError read from its error body, with the session taken from the
// answer's header and ApproveURI from the Help link. PERMISSION_DENIED is not retried, so one
// request is seen. Kovra-Error is sent as "Platform", "platform" and "PLATFORM" across these
// tests, and each is taken as a platform error.
TEST_F(Invocation, APlatformErrorIsAnAPIErrorWithItsSession) {
  handle = [](size_t, httplib::Response& res) {
    res.status = 403;
    res.set_header("Kovra-Error", "platform");
    res.set_header("Kovra-Session-Id", "s2");
    res.set_content(
        R"({"error":{"status":"PERMISSION_DENIED","message":"Approve first.","details":[)"
        R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"INTEGRATION_CONSENT_REQUIRED"},)"
        R"({"@type":"type.googleapis.com/google.rpc.Help","links":[{"url":"https://console.test/approve"}]}]}})",
        "application/json");
  };
  auto t = newTestClient("");
  InvokeRequest r;
  r.RequestID = "req-1";
  InvokeResponse out;
  error err = Invoke(*t.client, Context::background(), agent(), "", r, out);
  auto* a = dynamic_cast<const APIError*>(err.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, codes::PERMISSION_DENIED);
  EXPECT_EQ(a->Message, "Approve first.");
  EXPECT_EQ(a->SessionID, "s2");
  EXPECT_EQ(a->ApproveURI, "https://console.test/approve");
  EXPECT_EQ(seen.size(), 1u);

  // A platform 502 whose body is not JSON gets UNKNOWN, not the UNAVAILABLE a bare 502 maps to,
  // and the fixed message. Since UNKNOWN is not retried, one more request is seen.
  handle = [](size_t, httplib::Response& res) {
    res.status = 502;
    res.set_header("Kovra-Error", "PLATFORM");
    res.set_content("<html>bad gateway</html>", "text/html");
  };
  err = Invoke(*t.client, Context::background(), agent(), "", r, out);
  a = dynamic_cast<const APIError*>(err.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, codes::UNKNOWN);
  EXPECT_EQ(a->Message, "The platform answered HTTP 502 with an error it did not describe.");
  EXPECT_EQ(seen.size(), 2u) << "UNKNOWN is not retried";
}

// The server writes the first piece and then blocks on the latch. The first read can only succeed
// if Invoke hands back the body before the whole answer has arrived. Opening the latch lets the
// last piece through, and the two-minute limit ends the server side if the test stops early.
TEST_F(Invocation, TheAnswerArrivesChunkByChunk) {
  auto lastChunk = std::make_shared<::kovra::testing::Latch>();
  handle = [lastChunk](size_t, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [lastChunk](size_t, httplib::DataSink& sink) {
      sink.write("first ", 6);
      // The last piece waits until the caller has read the first.
      if (!lastChunk->wait(std::chrono::minutes(2))) return false;
      sink.write("last", 4);
      sink.done();
      return true;
    });
  };
  auto t = newTestClient("");
  InvokeRequest r;
  r.RequestID = "req-1";
  InvokeResponse out;
  ASSERT_EQ(Invoke(*t.client, Context::background(), agent(), "", r, out), nullptr);
  char buf[64];
  error err;
  // A read returns what has arrived so far, "first ", without waiting to fill the 64-byte buffer.
  size_t n = out.Body->read(buf, sizeof buf, err);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(std::string(buf, n), "first ");
  lastChunk->open();
  EXPECT_EQ(drain(*out.Body), "last");
}

// A 307 is handed back as the answer, with one request seen, so the redirect is never followed.
TEST_F(Invocation, ARedirectIsNotFollowedAndPlainHttpOffThisComputerIsRefused) {
  handle = [this](size_t, httplib::Response& res) { res.set_redirect(server.url("/elsewhere"), 307); };
  auto t = newTestClient("");
  InvokeRequest r;
  r.RequestID = "req-1";
  InvokeResponse out;
  ASSERT_EQ(Invoke(*t.client, Context::background(), agent(), "", r, out), nullptr);
  EXPECT_EQ(out.StatusCode, 307);
  drain(*out.Body);
  EXPECT_EQ(seen.size(), 1u);

  // Plain http off loopback is refused before any request, with a plain error rather than an
  // APIError.
  error err = Invoke(*t.client, Context::background(), "http://agents.example.com/a1", "", r, out);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(find<APIError>(err), nullptr);
  EXPECT_EQ(err->message(),
            "The agent's address is plain http on agents.example.com, which would send your credential unencrypted: "
            "an agent is invoked only at an https address.");

  // An unsupported scheme fails with the full invocations URL in its message.
  err = Invoke(*t.client, Context::background(), "ftp://127.0.0.1/a1", "", r, out);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message().rfind("cannot invoke ftp://127.0.0.1/a1/invocations: ", 0), 0u) << err->message();
}

// The segment goes after the path, with trailing slashes trimmed to one separator, and before any
// query. The fragment is dropped, and it runs from the first #, so a ? after that # starts no
// query.
TEST(InvocationsURL, GoesAtTheEndOfThePathBeforeTheQueryWithoutTheFragment) {
  const struct {
    const char* address;
    const char* want;
  } cases[] = {
      {"https://agents.example.com", "https://agents.example.com/invocations"},
      {"https://agents.example.com/", "https://agents.example.com/invocations"},
      {"https://agents.example.com/a1//", "https://agents.example.com/a1/invocations"},
      {"https://agents.example.com:8443/p/a1", "https://agents.example.com:8443/p/a1/invocations"},
      {"http://host/?q=1", "http://host/invocations?q=1"},
      {"http://host?q=1", "http://host/invocations?q=1"},
      {"http://host/#f", "http://host/invocations"},
      {"http://host/?q=1#f", "http://host/invocations?q=1"},
      {"http://host:8080/a/b/?q=1&r=a/b#f?g", "http://host:8080/a/b/invocations?q=1&r=a/b"},
      {"http://host/a#f?q=1", "http://host/a/invocations"},
  };
  for (const auto& c : cases) EXPECT_EQ(invocationsURL(c.address), c.want) << c.address;
  // A suffix that begins with a slash is not doubled after the path's own trailing slash, and the
  // query still moves to the end.
  EXPECT_EQ(appendToPath("http://127.0.0.1:9/devtools/b1/?k=1#f", "/json/version"),
            "http://127.0.0.1:9/devtools/b1/json/version?k=1");
}

// The agent address's query reaches the server, so q reads "1", while the fragment is dropped.
TEST_F(Invocation, AQueryOfTheAgentsAddressFollowsThePath) {
  auto t = newTestClient("");
  InvokeRequest r;
  r.RequestID = "req-1";
  InvokeResponse out;
  ASSERT_EQ(Invoke(*t.client, Context::background(), server.url("/agents/a1/?q=1#f"), "hi", r, out), nullptr);
  EXPECT_EQ(out.StatusCode, 200);
  EXPECT_EQ(drain(*out.Body), "hello");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/agents/a1/invocations");
  EXPECT_EQ(seen[0].query, "1");
}

// Nothing listens on port 1, so every attempt fails in transport. Each failure becomes UNAVAILABLE
// and is retried twice, leaving two waits. The message names the invocations URL and then the
// transport's text.
TEST(InvocationTransport, NoAnswerIsUnavailableAndRetried) {
  auto t = newTestClient("");
  InvokeRequest r;
  r.RequestID = "req-1";
  InvokeResponse out;
  error err = Invoke(*t.client, Context::background(), "http://127.0.0.1:1/a1", "", r, out);
  auto* a = dynamic_cast<const APIError*>(err.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, codes::UNAVAILABLE);
  EXPECT_EQ(a->Message.rfind("Invoking http://127.0.0.1:1/a1/invocations got no answer: Post ", 0), 0u) << a->Message;
  EXPECT_EQ(t.waits->size(), 2u);
}

// GetPortStatus sends the key as Kovra-Authorization and returns a 403 as a status, not as an
// error. A transport failure comes back as is, not as an APIError, and is not retried. Plain http
// off loopback is refused, as it is for Invoke.
TEST(PortProbe, GivesTheStatusAndAFailureUnchanged) {
  ::kovra::testing::LoopbackServer server;
  std::string seenAuth;
  server.server.Get("/json/version", [&](const httplib::Request& req, httplib::Response& res) {
    seenAuth = req.get_header_value("Kovra-Authorization");
    res.status = 403;
    res.set_content("denied", "text/plain");
  });
  server.start();
  auto t = newTestClient("");
  int status = 0;
  ASSERT_EQ(GetPortStatus(*t.client, Context::background(), server.url("/json/version"), status), nullptr);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(seenAuth, "Bearer ab_testkey");

  error err = GetPortStatus(*t.client, Context::background(), "http://127.0.0.1:1/json/version", status);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(find<APIError>(err), nullptr);
  EXPECT_EQ(t.waits->size(), 0u) << "no retry";

  err = GetPortStatus(*t.client, Context::background(), "http://devtools.example.com/json/version", status);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->message().find("plain http on devtools.example.com"), std::string::npos) << err->message();
}

}  // namespace
}  // namespace kovra::client
