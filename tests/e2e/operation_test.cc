// The operation commands through the real binary against the fake platform:
// what reaches the wire (credential, names, deadlines, attempts) and what the
// user sees.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "google/rpc/error_details.pb.h"
#include "kovra/sandbox/v1/operation.pb.h"
#include "kovra/workloads/v1/operation_metadata.pb.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace lro = google::longrunning;

// The three long-running Operations method paths. The fake platform logs each call under its path,
// and the tests filter that log by these strings.
constexpr const char* getMethod = "/google.longrunning.Operations/GetOperation";
constexpr const char* listMethod = "/google.longrunning.Operations/ListOperations";
constexpr const char* waitMethod = "/google.longrunning.Operations/WaitOperation";

// Builds an operation that is not yet done: the name is set and `done` keeps its default of false.
// The metadata is packed into an Any and holds the verb, the target and a fixed create time in
// seconds, which the get test expects to see rendered in its "created" row.
lro::Operation pending(const std::string& name, const std::string& verb, const std::string& target) {
  lro::Operation op;
  op.set_name(name);
  kovra::sandbox::v1::OperationMetadata m;
  m.set_verb(verb);
  m.set_target(target);
  m.mutable_create_time()->set_seconds(1767323045);
  op.mutable_metadata()->PackFrom(m);
  return op;
}

// A TCP listener on 127.0.0.1 that records the first line of every
// connection and answers it with a refusal; it plays an HTTPS proxy, or a
// server the channel should reach directly.
class LineListener {
 public:
  // ListenOnLoopback fills port_ through its argument and returns the descriptor. port_ gets its
  // default before fd_ is initialised, so the value survives. When the descriptor is negative no
  // thread starts, and the tests catch that case by asserting port() is non-zero.
  LineListener() : fd_(ListenOnLoopback(port_)) {
    if (fd_ < 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  // serve checks stop_ between polls of at most 100 ms, so join returns once the connection in
  // hand is finished.
  ~LineListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, so callers can read while serve keeps appending.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The lines once there is at least one and every connection already made
  // has been read. Connections are read one at a time, so after the client's
  // exit a retried attempt can still wait in the backlog; a wait for
  // connections that times out, begun after this call, shows it is drained.
  std::vector<std::string> firstLines() {
    // Both waits share one two-minute cap, so a client that never connects fails the test instead
    // of hanging it.
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::vector<std::string> got = lines();
    while (got.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = lines();
    }
    // idlePolls_ counts listener polls that timed out with no connection pending. The first poll
    // counted after this snapshot may have started before this call, but the second one surely
    // started after it and found the backlog empty. For example, a snapshot of 7 waits until the
    // count reaches 9.
    uint64_t idle = idlePolls_.load();
    while (idlePolls_.load() < idle + 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return lines();
  }

 private:
  // Handles one connection at a time: accept it, read up to the first CRLF, record the line, send
  // the refusal and close.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      int ready = poll(&p, 1, 100);
      // Only a timeout (0) counts as idle. An error (-1) and a ready socket both skip it.
      if (ready == 0) idlePolls_++;
      if (ready <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buf[1024];
      // Polls the connection at most 1200 times, 100 ms each, so about two minutes. It stops at
      // the first CRLF, or when the peer closes or the read fails. A client that sends nothing
      // still gets an entry, an empty one.
      for (int i = 0; i < 1200 && got.find("\r\n") == std::string::npos; i++) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 100) <= 0) continue;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Keeps the text before the first CRLF, for example "CONNECT host:port HTTP/1.1". If no
        // CRLF arrived, find gives npos and the whole buffer is kept.
        lines_.push_back(got.substr(0, got.find("\r\n")));
      }
      // A 502 makes a proxy CONNECT fail, and a client expecting TLS gets a plain HTTP reply, so
      // each run through here ends in failure. sizeof minus 1 leaves out the string's terminating
      // NUL.
      const char refusal[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)!write(c, refusal, sizeof refusal - 1);
      close(c);
    }
  }

  int port_ = 0;  // set by the listening, so before fd_
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  // Incremented only by the serve thread and read by firstLines; it is atomic because the two
  // threads share it.
  std::atomic<uint64_t> idlePolls_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each test gets a fresh harness and fresh run options. SetUp skips the test when no binary is
// built, and otherwise gives every run an API key and a project through the environment.
class Operation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_PROJECT"] = "p1";
  }
  Harness h;
  RunOptions opts;
};

// Expects a bare id to be expanded under the project, sent once to the sandbox endpoint with the
// key as a bearer header, and never echoed to stderr.
TEST_F(Operation, GetSendsTheKeyAndTheNameUnderTheProject) {
  h.fake().operations("sandbox").Add(pending("projects/p1/operations/op1", "create", "projects/p1/sandboxes/s1"));
  auto r = h.Run({"operation", "get", "op1"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "name       projects/p1/operations/op1\n"
            "done       false\n"
            "verb       create\n"
            "target     projects/p1/sandboxes/s1\n"
            "created    2026-01-02T03:04:05Z\n"
            "wait with  kovra operation wait projects/p1/operations/op1\n");
  EXPECT_EQ(r.err, "");
  auto calls = h.log().Calls(getMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].endpoint, "sandbox");
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer ab_e2ekey");
  lro::GetOperationRequest req;
  ASSERT_TRUE(calls[0].ParseRequest(&req));
  EXPECT_EQ(req.name(), "projects/p1/operations/op1");
  // GetOperation carries no deadline here, unlike ListOperations and WaitOperation further down.
  EXPECT_FALSE(calls[0].deadline_ms.has_value());
  EXPECT_EQ(r.err.find("ab_e2ekey"), std::string::npos);
}

TEST_F(Operation, TheChannelGoesThroughHTTPSProxyUnlessNoProxyNamesTheHost) {
  // 0.0.0.0 reaches this machine without being a loopback name, which is
  // never proxied.
  LineListener proxy, server;
  ASSERT_NE(proxy.port(), 0);
  ASSERT_NE(server.port(), 0);
  std::string host = "0.0.0.0:" + std::to_string(server.port());
  opts.env["KOVRA_SANDBOX_ENDPOINT"] = "https://" + host;
  opts.env["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto r = h.Run({"operation", "get", "op1"}, opts);
  // Status 1 comes from the listener's refusal; this test checks only which listener saw the first
  // line.
  EXPECT_EQ(r.status, 1) << r.err;
  auto seen = proxy.firstLines();
  ASSERT_FALSE(seen.empty());
  // The proxy gets a CONNECT for the endpoint's host and port, and the server sees nothing.
  EXPECT_EQ(seen[0], "CONNECT " + host + " HTTP/1.1");
  EXPECT_TRUE(server.lines().empty());

  opts.env["NO_PROXY"] = "127.0.0.1,0.0.0.0";
  r = h.Run({"operation", "get", "op1"}, opts);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(server.firstLines().empty());
  // firstLines drains the backlog first, so a late retried attempt to the proxy would show up as
  // an extra line.
  EXPECT_EQ(proxy.firstLines().size(), seen.size());
}

TEST_F(Operation, UnavailableTwiceThenSuccess) {
  h.fake().operations("workloads").Add(pending("projects/p1/operations/op2", "stop", "projects/p1/workers/w1"));
  // The first two calls fail with code 14 (UNAVAILABLE) and the third reaches the stored
  // operation: three calls, each to workloads and each with the key.
  h.fake().Script(getMethod, fake::Scripted::Fail(14, "the backend is restarting", 2));
  auto r = h.Run({"operation", "get", "op2", "--api", "workloads", "-o", "json"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind at position 0 is a prefix check: the JSON output starts with the name, then the
  // metadata.
  EXPECT_EQ(r.out.rfind("{\n  \"name\": \"projects/p1/operations/op2\",\n  \"metadata\": {\n", 0), 0u) << r.out;
  auto calls = h.log().Calls(getMethod);
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.endpoint, "workloads");
    EXPECT_EQ(c.Header("authorization"), "Bearer ab_e2ekey");
  }
}

TEST_F(Operation, UnavailableGivesThreeAttemptsAtMostAndHonoursRetryInfo) {
  h.fake().operations("sandbox").Add(pending("projects/p1/operations/op1", "create", "projects/p1/sandboxes/s1"));
  // Three scripted failures use up all the attempts, so the run fails with the backend's message
  // at the start of stderr.
  h.fake().Script(getMethod, fake::Scripted::Fail(14, "the backend is restarting", 3));
  auto r = h.Run({"operation", "get", "op1"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: the backend is restarting\n", 0), 0u) << r.err;
  EXPECT_EQ(h.log().Count(getMethod), 3u);

  h.log().Clear();
  google::rpc::RetryInfo retry;
  // The single failure carries a RetryInfo delay of 100000000 nanoseconds, a tenth of a second.
  // Two calls show that a retry still happens with the detail attached; the delay itself is not
  // timed here.
  retry.mutable_retry_delay()->set_nanos(100000000);
  h.fake().Script(getMethod, fake::Scripted::Fail(14, "the backend is restarting", 1).With(retry));
  r = h.Run({"operation", "get", "op1"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("name       projects/p1/operations/op1\n", 0), 0u) << r.out;
  EXPECT_EQ(h.log().Count(getMethod), 2u);
}

TEST_F(Operation, NamesUnderAnOrganizationAndRefusedIds) {
  h.fake().operations("sandbox").Add(pending("organizations/acme/projects/p1/operations/op1", "create",
                                             "organizations/acme/projects/p1/sandboxes/s1"));
  // --organization puts an organizations segment in front of the project path in the request name.
  auto r = h.Run({"operation", "get", "op1", "--organization", "acme"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  auto calls = h.log().Calls(getMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer ab_e2ekey");
  lro::GetOperationRequest req;
  ASSERT_TRUE(calls[0].ParseRequest(&req));
  EXPECT_EQ(req.name(), "organizations/acme/projects/p1/operations/op1");

  h.log().Clear();
  // An empty id, and a bare id with no project, are both rejected before any connection, so the
  // log cleared above stays empty.
  r = h.Run({"operation", "get", ""}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: An empty id names nothing.\n");
  RunOptions noProject = opts;
  noProject.env.erase("KOVRA_PROJECT");
  r = h.Run({"operation", "wait", "op1"}, noProject);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: \"op1\" is a bare id and no project is set to find it in: pass --project (or set KOVRA_PROJECT), "
            "or write the full name, for example projects/{project}/operations/op1.\n");
  EXPECT_TRUE(h.log().Calls().empty());
}

TEST_F(Operation, ARichErrorRendersItsRows) {
  google::rpc::ErrorInfo info;
  info.set_reason("OPERATION_EXPIRED");
  info.set_domain("sandbox.kovra.dev");
  (*info.mutable_metadata())["operation"] = "op3";
  google::rpc::Help help;
  auto* link = help.add_links();
  link->set_description("operations");
  link->set_url("https://docs.kovra.dev/operations");
  google::rpc::ResourceInfo res;
  res.set_resource_type("sandbox.kovra.dev/Operation");
  res.set_resource_name("projects/p1/operations/op3");
  // Code 5 with three details attached. Stderr gets one row each for reason, code name, domain,
  // resource type and name, help description and link, and then each ErrorInfo metadata key.
  h.fake().Script(getMethod, fake::Scripted::Fail(5, "The operation op3 has expired.").With(info).With(help).With(res));
  auto r = h.Run({"operation", "get", "op3"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: The operation op3 has expired.\n"
            "  reason:     OPERATION_EXPIRED\n"
            "  code:       NOT_FOUND\n"
            "  domain:     sandbox.kovra.dev\n"
            "  resource:   sandbox.kovra.dev/Operation projects/p1/operations/op3\n"
            "  help:       operations https://docs.kovra.dev/operations\n"
            "  operation:  op3\n");
  EXPECT_EQ(h.log().Count(getMethod), 1u);

  h.fake().Script(getMethod, fake::Scripted::Fail(5, "The operation op3 has expired.").With(info));
  // With -o json the error is written to stderr as JSON and carries the code name and the reason.
  r = h.Run({"operation", "get", "op3", "-o", "json"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"code\": \"NOT_FOUND\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"reason\": \"OPERATION_EXPIRED\""), std::string::npos) << r.err;
}

TEST_F(Operation, WaitFollowsTheOperationUntilItIsDone) {
  fake::Completion done;
  // The operation completes 700 ms after it is added. The first WaitOperation is scripted to fail,
  // so the command must retry and keep following the operation: at least two calls.
  done.after_time = std::chrono::milliseconds(700);
  h.fake().operations("sandbox").Add(pending("projects/p1/operations/op4", "delete", "projects/p1/sandboxes/s4"), done);
  h.fake().Script(waitMethod, fake::Scripted::Fail(14, "busy", 1));
  auto r = h.Run({"operation", "wait", "op4", "--wait", "90s"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("name     projects/p1/operations/op4\ndone     true\nverb     delete\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("wait with"), std::string::npos);
  auto calls = h.log().Calls(waitMethod);
  ASSERT_GE(calls.size(), 2u);
  lro::WaitOperationRequest req;
  ASSERT_TRUE(calls[0].ParseRequest(&req));
  EXPECT_EQ(req.name(), "projects/p1/operations/op4");
  // The request's timeout stays within the 90 s budget, at 85 s or more.
  EXPECT_LE(req.timeout().seconds(), 90);
  EXPECT_GE(req.timeout().seconds(), 85);
  // The call's deadline is its turn plus 30 s.
  ASSERT_TRUE(calls[0].deadline_ms.has_value());
  // With a 90 s turn, the deadline is 120 s, or 120000 ms. The bounds allow 100000 to 121000 ms.
  EXPECT_GT(*calls[0].deadline_ms, 100000);
  EXPECT_LE(*calls[0].deadline_ms, 121000);
}

TEST_F(Operation, WaitRunsOutAndTellsHowToResume) {
  h.fake().operations("workloads").Add(pending("projects/p1/operations/op5", "create", "projects/p1/agents/a1"));
  // A 1 s budget runs out while the operation is still pending. The message gives the full name
  // and keeps --api so the user can resume; --wait 0 with JSON still reports the operation's name.
  auto r = h.Run({"operation", "wait", "op5", "--api", "workloads", "--wait", "1s"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: The operation projects/p1/operations/op5 did not finish within 1s. Keep waiting with: kovra "
            "operation wait projects/p1/operations/op5 --api workloads.\n");

  r = h.Run({"operation", "wait", "op5", "--api", "workloads", "--wait", "0", "-o", "json"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"operation\": \"projects/p1/operations/op5\""), std::string::npos) << r.err;
}

TEST_F(Operation, ListPagesWithTheNoteOrAll) {
  auto& ops = h.fake().operations("sandbox");
  for (int i = 1; i <= 5; i++)
    ops.Add(pending("projects/p1/operations/op" + std::to_string(i), "create",
                    "projects/p1/sandboxes/s" + std::to_string(i)));
  // Five operations with a page size of 2 give a header plus two rows, which is three newlines,
  // and a note about the next page on stderr.
  auto r = h.Run({"operation", "list", "--page-size", "2"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "ID   DONE   VERB    TARGET  CREATED");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
  EXPECT_EQ(r.err, "More on the next page: --page-token page-2 (or --all for every page)\n");
  auto calls = h.log().Calls(listMethod);
  ASSERT_EQ(calls.size(), 1u);
  lro::ListOperationsRequest req;
  ASSERT_TRUE(calls[0].ParseRequest(&req));
  // The list request's name is the bare project id, not a projects/ path.
  EXPECT_EQ(req.name(), "p1");
  EXPECT_EQ(req.page_size(), 2);
  // ListOperations is one of the slow methods: 120 s per attempt.
  ASSERT_TRUE(calls[0].deadline_ms.has_value());
  EXPECT_GT(*calls[0].deadline_ms, 100000);
  EXPECT_LE(*calls[0].deadline_ms, 121000);

  h.log().Clear();
  // With --all, pages of 2, 2 and 1 take three calls: a header plus five rows is six newlines, and
  // no note is printed.
  r = h.Run({"operation", "list", "--page-size", "2", "--all"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(h.log().Count(listMethod), 3u);

  r = h.Run({"operation", "list", "--page-size", "2", "--all", "-o", "json"}, opts);
  EXPECT_EQ(r.status, 0);
  // The JSON for every page together carries no nextPageToken.
  EXPECT_EQ(r.out.find("nextPageToken"), std::string::npos);
}

TEST_F(Operation, UsageErrorsConnectToNothing) {
  // Usage errors exit with 2. The second run has two bad flags, and the error names --wait.
  auto r = h.Run({"operation", "wait", "op1", "--api", "models"}, opts);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: --api takes sandbox or workloads, not \"models\"\n");
  r = h.Run({"operation", "wait", "op1", "--wait", "-1s", "--api", "models"}, opts);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: --wait takes a duration of 0 or more, not -1s\n");
  // Neither usage error made any call.
  EXPECT_TRUE(h.log().Calls().empty());
}

}  // namespace
}  // namespace kovra::e2e
