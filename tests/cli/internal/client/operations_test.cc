/*
 * Tests Wait, MutationError and OperationError against a fake long-running-operations service. The
 * Fixture builds a Client for the sandbox or workloads endpoint and makes its retry sleeps return
 * at once. It also swaps the client's clock for one that moves only when the fake service handles
 * WaitOperation, so a long wait runs instantly yet still in full turns. Tests queue answers and
 * failures on server.service and read the recorded calls through seen().
 */
#include "cli/internal/client/operations.h"

#include <gtest/gtest.h>

#include "cli/internal/client/call.h"
#include "cli/internal/client/client.h"
#include "fake_operations.h"

namespace kovra::client {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::Server;

// A client whose wait clock moves only when the fake service "waits": each
// WaitOperation advances it by the timeout asked for.
struct Fixture {
  Server server;
  std::unique_ptr<Client> client;
  // Starts at the clock's zero. Only the onWait hook below moves it.
  std::chrono::steady_clock::time_point clock{};

  explicit Fixture(std::string endpointFamily = "sandbox") {
    Options o;
    o.APIKey = "k";
    (endpointFamily == "workloads" ? o.WorkloadsEndpoint : o.SandboxEndpoint) = server.url();
    RetryPolicy p = DefaultRetryPolicy();
    // Retry back-offs return at once with no error, so retried calls cost no real time.
    p.Sleep = [](const ContextPtr&, Duration) { return error(); };
    o.RetryPolicy = p;
    EXPECT_EQ(New(o, client), nullptr);
    // now is replaced after New has built the client, so Wait reads this fake clock instead of
    // steady_clock.
    client->now = [this] { return clock; };
    // Each WaitOperation moves the clock forward by its own timeout, seconds plus nanos, so time
    // passes exactly as the requested turns add up.
    server.service.onWait = [this](const google::longrunning::WaitOperationRequest& r) {
      clock += seconds(r.timeout().seconds()) + std::chrono::nanoseconds(r.timeout().nanos());
    };
  }
};

// A named operation with done unset, standing in for one still running.
google::longrunning::Operation pending(const std::string& name) {
  google::longrunning::Operation op;
  op.set_name(name);
  return op;
}

// A 12-minute wait goes out as turns of at most five minutes under one overall deadline. When it
// runs out, the pending operation gives a ResumeError that also carries an OperationTimeoutError
// with the full wait.
TEST(Wait, TurnsOfAtMostFiveMinutesUnderOneDeadline) {
  Fixture f;
  f.server.service.answers.push_back(pending("operations/op1"));
  auto op = pending("operations/op1");
  error err = Wait(*f.client, Context::background(), op, minutes(12), "");
  auto seen = f.server.service.seen();
  ASSERT_EQ(seen.size(), 3u);
  // 300 + 300 + 120 seconds is the 12 minutes asked for, so the last turn is cut to what is left.
  int64_t want[] = {300, 300, 120};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(seen[i].method, "WaitOperation");
    EXPECT_EQ(seen[i].name, "operations/op1");
    EXPECT_EQ(seen[i].wait.timeout().seconds(), want[i]);
    EXPECT_EQ(seen[i].authorization, "Bearer k");
    // The call's deadline is its turn plus 30 s (real time barely moves).
    EXPECT_GT(seen[i].secondsLeft, want[i] + 25);
    EXPECT_LE(seen[i].secondsLeft, want[i] + 31);
  }
  auto* resume = find<ResumeError>(err);
  ASSERT_NE(resume, nullptr);
  EXPECT_EQ(resume->Operation, "operations/op1");
  EXPECT_EQ(err->message(),
            "The operation operations/op1 did not finish within 12m0s. Keep waiting with: kovra operation wait "
            "operations/op1.");
  auto* timeout = find<OperationTimeoutError>(err);
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->Wait, minutes(12));
}

// With no time to wait, Wait makes no call and judges the operation as given. A pending one times
// out with a hint that names the request id, and a done one returns nothing.
TEST(Wait, ZeroWaitAnswersADoneOperationAndTimesOutAPendingOne) {
  Fixture f;
  auto op = pending("operations/op1");
  error err = Wait(*f.client, Context::background(), op, Duration(0), "r-1");
  EXPECT_TRUE(f.server.service.seen().empty());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message().rfind("The operation operations/op1 did not finish within 0s. Keep waiting with: "
                                 "kovra operation wait operations/op1, or repeat the command with --request-id r-1",
                                 0),
            0u)
      << err->message();

  op.set_done(true);
  EXPECT_EQ(Wait(*f.client, Context::background(), op, Duration(0), ""), nullptr);

  // done stays true, so the operation's own error becomes a definite APIError with the code's name
  // as reason, and no resume hint.
  op.mutable_error()->set_code(codes::FAILED_PRECONDITION);
  op.mutable_error()->set_message("The image does not exist.");
  err = Wait(*f.client, Context::background(), op, Duration(0), "r-1");
  auto* a = find<APIError>(err);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(find<ResumeError>(err), nullptr);
  EXPECT_EQ(a->Reason, "FAILED_PRECONDITION");
  EXPECT_EQ(a->Message, "The image does not exist.");
}

// The third answer is done, so Wait stops after three calls and writes the finished operation back
// into op.
TEST(Wait, ReturnsTheOperationWhenItFinishes) {
  Fixture f("workloads");
  auto done = pending("operations/op2");
  done.set_done(true);
  f.server.service.answers = {pending("operations/op2"), pending("operations/op2"), done};
  auto op = pending("operations/op2");
  EXPECT_EQ(Wait(*f.client, Context::background(), op, minutes(20), ""), nullptr);
  EXPECT_TRUE(op.done());
  EXPECT_EQ(f.server.service.seen().size(), 3u);
}

TEST(Wait, AFailedTurn) {
  // Without a request id, a definite failure comes back as it is.
  {
    Fixture f;
    f.server.service.failures = {grpc::Status(grpc::StatusCode::NOT_FOUND, "No such operation.")};
    auto op = pending("operations/op1");
    error err = Wait(*f.client, Context::background(), op, minutes(1), "");
    EXPECT_EQ(find<ResumeError>(err), nullptr);
    ASSERT_NE(find<APIError>(err), nullptr);
    EXPECT_EQ(find<APIError>(err)->Code, codes::NOT_FOUND);
  }
  // With one, it names the operation, the wait command and the request id.
  {
    Fixture f("workloads");
    f.server.service.failures = {grpc::Status(grpc::StatusCode::NOT_FOUND, "No such operation.")};
    auto op = pending("operations/op1");
    // The workloads fixture makes the wait command carry "--api workloads". The request id adds
    // the repeat hint.
    error err = Wait(*f.client, Context::background(), op, minutes(1), "r-9");
    ASSERT_NE(find<ResumeError>(err), nullptr);
    EXPECT_EQ(err->message(),
              "Waiting for the operation operations/op1 failed: No such operation. Keep waiting with: kovra operation "
              "wait operations/op1 --api workloads, or repeat the command with --request-id r-9, which answers from "
              "the same operation instead of starting another.");
  }
  // An outcome-unknown failure is resumable even without a request id.
  {
    Fixture f;
    // The retry policy makes three tries of an UNAVAILABLE call. Since that outcome is unknown,
    // the last failure is wrapped as resumable even without a request id.
    for (int i = 0; i < 3; i++)
      f.server.service.failures.push_back(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    auto op = pending("operations/op1");
    error err = Wait(*f.client, Context::background(), op, minutes(1), "");
    ASSERT_NE(find<ResumeError>(err), nullptr);
    EXPECT_EQ(f.server.service.seen().size(), 3u);
  }
}

// A null error stays null, and a definite failure comes back as the same object. UNAVAILABLE is
// wrapped into a ResumeError with the request id and no operation name.
TEST(MutationError, CertainFailuresStayResumableOnesWrap) {
  EXPECT_EQ(MutationError(nullptr, "r"), nullptr);
  error notFound = make<APIError>(codes::NOT_FOUND, "gone", "SANDBOX_NOT_FOUND");
  EXPECT_EQ(MutationError(notFound, "r"), notFound);

  error down = make<APIError>(codes::UNAVAILABLE, "connection refused.", "UNAVAILABLE");
  error err = MutationError(down, "r-1");
  auto* resume = find<ResumeError>(err);
  ASSERT_NE(resume, nullptr);
  EXPECT_EQ(resume->RequestID, "r-1");
  EXPECT_EQ(resume->Operation, "");
  EXPECT_EQ(err->message(),
            "The call got no answer: connection refused. The service may have accepted it. Repeat the command with "
            "--request-id r-1, which answers from the first result instead of starting another.");
  // A failure that is no service error at all may have been accepted too.
  EXPECT_NE(find<ResumeError>(MutationError(newError("broken pipe"), "r-1")), nullptr);
}

// Only an operation whose error holds a code gives an APIError, with the code's name as reason. A
// null pointer or a done operation without an error gives nothing.
TEST(OperationError, ReadsTheOperationsStatus) {
  EXPECT_EQ(OperationError(nullptr), nullptr);
  google::longrunning::Operation op;
  op.set_done(true);
  EXPECT_EQ(OperationError(&op), nullptr);
  op.mutable_error()->set_code(codes::NOT_FOUND);
  auto a = OperationError(&op);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, codes::NOT_FOUND);
  EXPECT_EQ(a->Reason, "NOT_FOUND");
}

}  // namespace
}  // namespace kovra::client
