// The DevTools probe's bounds, with the Sleep hook counting its pauses, and
// the reading of signed links.
#include "cli/internal/cli/sandbox/browser.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/client/client.h"
#include "kovra/sandbox/v1/resources.pb.h"
#include "tests/cli/internal/base/loopback_server.h"

namespace kovra::cli {
namespace {

// The client points at a port where nothing listens and the probe uses only the port's own URI.
// The Sleep hook records each pause instead of waiting, so a full minute of attempts runs at once.
class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    client::Options o;
    o.APIKey = "ab_probe";
    o.Project = "p1";
    o.SandboxEndpoint = "http://127.0.0.1:1";
    ASSERT_EQ(client::New(o, c), nullptr);
    app.env.Sleep = [this](const ContextPtr&, Duration d) -> error {
      pauses.push_back(d);
      return nullptr;
    };
    port.set_name("projects/p1/sandboxes/b1/ports/9222");
  }

  void serve(std::function<int(int)> statusOf) {
    // The handler runs on the server's thread, so asked is atomic. statusOf receives the 1-based
    // count of requests so far, and each request must carry the client's key as a bearer
    // credential.
    server.server.Get("/b1/json/version", [this, statusOf](const httplib::Request& req, httplib::Response& resp) {
      EXPECT_EQ(req.get_header_value("Kovra-Authorization"), "Bearer ab_probe");
      resp.status = statusOf(++asked);
      resp.set_content("{}", "application/json");
    });
    server.start();
    // The extra slashes after /b1 still lead to /b1/json/version, so the probe must collapse them.
    port.set_uri(server.url("/b1///"));
  }

  App app;
  std::unique_ptr<client::Client> c;
  sandbox::v1::Port port;
  testing::LoopbackServer server;
  std::atomic<int> asked{0};
  std::vector<Duration> pauses;
};

// There are 60 attempts with a pause between each pair and none after the last, so 59 pauses, the
// first of one second. The message names the port's name and the last status seen.
TEST_F(Probe, NeverReadyFailsAfterSixtyAttempts) {
  serve([](int) { return 503; });
  error err = waitForCDP(app, app.ctx, *c, port);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(),
            "the browser on port projects/p1/sandboxes/b1/ports/9222 did not answer within a minute "
            "(last: 503)");
  EXPECT_EQ(asked, 60);
  ASSERT_EQ(pauses.size(), 59u);
  EXPECT_EQ(pauses[0], std::chrono::seconds(1));
}

TEST_F(Probe, ReadyAfterAWhileAndRefusedAtOnce) {
  // Requests 1 to 3 get 503, request 4 gets 200, and every later one gets 401.
  serve([](int n) { return n < 4 ? 503 : n == 4 ? 200 : 401; });
  EXPECT_EQ(waitForCDP(app, app.ctx, *c, port), nullptr);
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(pauses.size(), 3u);

  // From then on the fake answers 401: the first such answer ends it.
  error err = waitForCDP(app, app.ctx, *c, port);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), "the CDP port projects/p1/sandboxes/b1/ports/9222 refused your credential (401)");
  // A 401 ends the probe at once with no pause, so this call adds only one request.
  EXPECT_EQ(asked, 5);
}

TEST_F(Probe, TransportFailureIsTheLastOutcomeAndAnInterruptEndsIt) {
  // The second Sleep call fails, and that error is returned unchanged instead of the timeout
  // message.
  port.set_uri("http://127.0.0.1:1/b1/");  // nothing listens there
  int calls = 0;
  app.env.Sleep = [&calls](const ContextPtr&, Duration) -> error {
    return ++calls == 2 ? newError("context canceled") : nullptr;
  };
  error err = waitForCDP(app, app.ctx, *c, port);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), "context canceled");

  app.env.Sleep = [](const ContextPtr&, Duration) -> error { return nullptr; };
  // With every pause succeeding, all attempts fail to connect, and the timeout message reports the
  // transport error as the last outcome.
  err = waitForCDP(app, app.ctx, *c, port);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(
      err->message().starts_with("the browser on port projects/p1/sandboxes/b1/ports/9222 did not answer "
                                 "within a minute (last: Get \"http://127.0.0.1:1/b1/json/version\": "))
      << err->message();
}

// http maps to ws, and https or any other scheme maps to wss. The path, the other parameters and
// the fragment are replaced by /devtools/browser with only the first kovra_link, still
// percent-encoded. A key with no value, or one found only inside another parameter's value, counts
// as absent and leaves out empty.
TEST(CDPURLOf, SchemesHostsAndGrants) {
  struct Case {
    std::string link, address, error;
  };
  for (const Case& c : std::vector<Case>{
           {"http://h:8080/p?kovra_link=g1", "ws://h:8080/devtools/browser?kovra_link=g1", ""},
           {"https://h/p/q?a=1&kovra_link=g%3D2&kovra_link=g3#f", "wss://h/devtools/browser?kovra_link=g%3D2", ""},
           {"ftp://h/?kovra_link=g4", "wss://h/devtools/browser?kovra_link=g4", ""},
           {"https://h/?kovra_link", "", "the signed link to h carries no kovra_link"},
           {"https://h/?x=kovra_link=g", "", "the signed link to h carries no kovra_link"},
       }) {
    std::string out;
    error err = cdpURLOf(c.link, out);
    EXPECT_EQ(err ? err->message() : "", c.error) << c.link;
    EXPECT_EQ(out, c.address) << c.link;
  }
}

}  // namespace
}  // namespace kovra::cli
