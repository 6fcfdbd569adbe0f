#include "cli/internal/base/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/cli/internal/base/loopback_server.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using testing::Latch;
using testing::LoopbackServer;

// What the server saw of the last request.
struct Seen {
  std::mutex mu;
  std::string method, path, body;
  httplib::Headers headers;
  void record(const httplib::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    method = r.method;
    path = r.path;
    body = r.body;
    headers = r.headers;
  }
};

std::shared_ptr<HttpClient> directClient(Duration timeout = Duration{0}) {
  HttpClientOptions options;
  options.timeout = timeout;
  options.proxies = std::make_shared<ProxySettings>();
  return newHttpClient(options);
}

TEST(Http, SendsOnlyTheRequestsOwnFieldsAndReadsTheAnswer) {
  LoopbackServer srv;
  Seen seen;
  srv.server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("answer:" + req.body, "text/plain");
  });
  srv.server.Get("/plain", [&](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_content("ok", "text/plain");
  });
  srv.start();
  auto client = directClient();
  auto ctx = Context::background();

  HttpRequest post;
  post.method = "POST";
  post.url = srv.url("/echo");
  post.headers.add("Kovra-Request-Id", "r1");
  post.body = "raw bytes";
  HttpResponse res;
  ASSERT_EQ(client->send(ctx, post, res), nullptr);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.headers.get("x-reply"), "yes");
  std::string body;
  ASSERT_EQ(readBody(res, body, 1 << 20), nullptr);
  EXPECT_EQ(body, "answer:raw bytes");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "raw bytes");
  EXPECT_EQ(seen.headers.find("Kovra-Request-Id")->second, "r1");
  // No Content-Type of curl's own choosing, no Accept, no Expect.
  EXPECT_EQ(seen.headers.count("Content-Type"), 0u);
  EXPECT_EQ(seen.headers.count("Accept"), 0u);
  EXPECT_EQ(seen.headers.count("Expect"), 0u);

  HttpRequest get;
  get.url = srv.url("/plain");
  get.headers.add("Accept", "application/json");
  HttpResponse res2;
  ASSERT_EQ(client->send(ctx, get, res2), nullptr);
  body.clear();
  ASSERT_EQ(readBody(res2, body, 100), nullptr);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.headers.find("Accept")->second, "application/json");
}

TEST(Http, ReadsNoMoreThanTheLimit) {
  LoopbackServer srv;
  srv.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3 << 20, 'x'), "application/json");
  });
  srv.start();
  HttpRequest req;
  req.url = srv.url("/big");
  HttpResponse res;
  ASSERT_EQ(directClient()->send(Context::background(), req, res), nullptr);
  std::string body;
  ASSERT_EQ(readBody(res, body, 1 << 20), nullptr);
  EXPECT_EQ(body.size(), size_t{1} << 20);
}

TEST(Http, BodyIsHandedOverAsItArrives) {
  LoopbackServer srv;
  Latch firstRead;
  srv.server.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      // The rest only comes once the client has read the first part.
      firstRead.wait();
      sink.write("second", 6);
      sink.done();
      return true;
    });
  });
  srv.start();
  HttpRequest req;
  req.url = srv.url("/stream");
  HttpResponse res;
  ASSERT_EQ(directClient()->send(Context::background(), req, res), nullptr);
  char buf[64];
  error err;
  size_t n = res.body->read(buf, sizeof buf, err);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(std::string(buf, n), "first");
  firstRead.open();
  std::string rest;
  ASSERT_EQ(readBody(res, rest, 100), nullptr);
  EXPECT_EQ(rest, "second");
}

TEST(Http, RedirectsAreNotFollowed) {
  LoopbackServer srv;
  std::atomic<int> targetHits{0};
  srv.server.Get("/from", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/to");
  });
  srv.server.Get("/to", [&](const httplib::Request&, httplib::Response& res) { targetHits++; });
  srv.start();
  HttpRequest req;
  req.url = srv.url("/from");
  HttpResponse res;
  ASSERT_EQ(directClient()->send(Context::background(), req, res), nullptr);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.headers.get("Location"), "/to");
  std::string body;
  // Draining the redirect's body must not reach the target either.
  (void)readBody(res, body, 100);
  EXPECT_EQ(targetHits.load(), 0);
}

// A server that answers only when released: the request hangs until the
// context, or the client's own limit, ends it.
TEST(Http, HangingExchangeEndsWithTheContextOrTheLimit) {
  LoopbackServer srv;
  Latch release;
  srv.server.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    release.wait();
    res.set_content("late", "text/plain");
  });
  srv.start();

  struct Case {
    const char* name;
    std::function<ContextPtr()> context;
    Duration clientLimit;
    std::function<bool(const error&)> expected;
  };
  std::vector<Case> cases = {
      {"cancel",
       [] {
         auto ctx = Context::withCancel(Context::background());
         std::thread([ctx] {
           std::this_thread::sleep_for(100ms);
           ctx->cancel();
         }).detach();
         return ctx;
       },
       Duration{0}, [](const error& cause) { return Context::isCanceled(cause); }},
      {"deadline", [] { return Context::withTimeout(Context::background(), 150ms); }, Duration{0},
       [](const error& cause) { return Context::isDeadlineExceeded(cause); }},
      {"client limit", [] { return Context::background(); }, 150ms,
       [](const error& cause) { return !Context::isCanceled(cause) && !Context::isDeadlineExceeded(cause); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.url = srv.url("/hang?grant=secret");
    HttpResponse res;
    auto start = std::chrono::steady_clock::now();
    error err = directClient(c.clientLimit)->send(c.context(), req, res);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_NE(err, nullptr);
    auto* h = find<HttpError>(err);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(h->badRequest());
    EXPECT_TRUE(c.expected(HttpError::causeOf(err))) << err->message();
    // The message names the method and the address without its query.
    EXPECT_EQ(err->message().rfind("Get \"" + srv.url("/hang") + "\": ", 0), 0u) << err->message();
    EXPECT_EQ(err->message().find("secret"), std::string::npos);
  }
  release.open();
}

TEST(Http, CancellingWhileTheBodyStreamsEndsTheRead) {
  LoopbackServer srv;
  Latch release;
  srv.server.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("part", 4);
      release.wait();
      sink.done();
      return true;
    });
  });
  srv.start();
  auto ctx = Context::withCancel(Context::background());
  HttpRequest req;
  req.url = srv.url("/trickle");
  HttpResponse res;
  ASSERT_EQ(directClient()->send(ctx, req, res), nullptr);
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  std::string body;
  error err = readBody(res, body, 1 << 20);
  canceller.join();
  release.open();
  EXPECT_EQ(body, "part");
  EXPECT_TRUE(Context::isCanceled(err));
}

TEST(Http, FailuresBeforeAnAnswer) {
  // A port nobody listens on: bind one and close it.
  int closedPort;
  {
    LoopbackServer srv;
    srv.start();
    closedPort = srv.port();
  }
  struct Case {
    std::string url;
    std::string headerValue;
    bool badRequest;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/x", "v", false},
      {"ftp://127.0.0.1/x", "v", true},
      {"not a url", "v", true},
      {"http://127.0.0.1:1/x", "v\r\nInjected: 1", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest req;
    req.url = c.url;
    req.headers.add("X-Test", c.headerValue);
    HttpResponse res;
    error err = directClient()->send(Context::background(), req, res);
    ASSERT_NE(err, nullptr);
    auto* h = find<HttpError>(err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->badRequest(), c.badRequest);
    ASSERT_NE(HttpError::causeOf(err), nullptr);
    EXPECT_FALSE(HttpError::causeOf(err)->message().empty());
  }
}

TEST(Http, GoesThroughTheProxyExceptForLoopback) {
  // The test server plays the proxy: an absolute-form request reaches it.
  LoopbackServer proxy;
  Seen seen;
  proxy.server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  HttpClientOptions options;
  options.proxies = std::make_shared<ProxySettings>(proxy.url(), "", "");
  auto client = newHttpClient(options);

  HttpRequest req;
  req.url = "http://kovra-test.invalid/thing";
  HttpResponse res;
  ASSERT_EQ(client->send(Context::background(), req, res), nullptr);
  std::string body;
  ASSERT_EQ(readBody(res, body, 100), nullptr);
  EXPECT_EQ(body, "via proxy");
  EXPECT_EQ(seen.headers.find("Host")->second, "kovra-test.invalid");

  // A loopback address goes direct even with a proxy set.
  LoopbackServer direct;
  direct.server.Get("/d",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  direct.start();
  req.url = direct.url("/d");
  HttpResponse res2;
  ASSERT_EQ(client->send(Context::background(), req, res2), nullptr);
  body.clear();
  ASSERT_EQ(readBody(res2, body, 100), nullptr);
  EXPECT_EQ(body, "direct");
}

}  // namespace
}  // namespace kovra
