/*
 * Tests RetryPolicy's delay computation, its run loop, the sleep helper and sharedRandom.
 * RecordingPolicy fixes Random and records each Sleep instead of waiting, so run's back-offs can
 * be checked exactly and at once.
 */
#include "cli/internal/client/retry.h"

#include <gtest/gtest.h>

#include <vector>

#include "cli/internal/client/status.h"

namespace kovra::client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A default policy whose sleeps are recorded instead of waited.
struct RecordingPolicy {
  RetryPolicy policy = DefaultRetryPolicy();
  std::vector<Duration> sleeps;
  error sleepResult;
  // r is what Random returns. At the default 0.5 each back-off is one and a half times its base.
  explicit RecordingPolicy(double r = 0.5) {
    policy.Random = [r] { return r; };
    // Returning sleepResult lets a test make the wait itself fail.
    policy.Sleep = [this](const ContextPtr&, Duration d) {
      sleeps.push_back(d);
      return sleepResult;
    };
  }
};

APIError unavailable(std::optional<double> retryDelay = std::nullopt) {
  APIError a(codes::UNAVAILABLE, "down", "UNAVAILABLE");
  a.RetryDelay = retryDelay;
  return a;
}

// The cases show the delay as 250 ms doubled per retry and scaled by 1 + r. For example, n = 1 and
// r = 0.5 gives 500 × 1.5 = 750 ms. The whole delay is capped at 8 s, so n = 10 with r = 0.5 gives
// 8 s, not more. At n = 64 the delay is zero.
TEST(RetryPolicy, DelayIsJitteredExponentialBackOff) {
  RetryPolicy p = DefaultRetryPolicy();
  struct Case {
    int n;
    double r;
    Duration want;
  } cases[] = {
      {0, 0.0, milliseconds(250)},
      {0, 0.5, milliseconds(375)},
      {0, 0.25, milliseconds(312) + std::chrono::microseconds(500)},
      {1, 0.0, milliseconds(500)},
      {1, 0.5, milliseconds(750)},
      {4, 0.0, seconds(4)},
      {5, 0.0, seconds(8)},
      {10, 0.5, seconds(8)},
      {64, 0.5, Duration(0)},
  };
  for (const auto& c : cases) {
    p.Random = [r = c.r] { return r; };
    EXPECT_EQ(p.delay(c.n, unavailable()).count(), c.want.count()) << "n=" << c.n << " r=" << c.r;
  }
}

// A delay sent by the service replaces the back-off, under the same 8 s cap: 20 s becomes 8 s and
// 0.1 s stays 100 ms.
TEST(RetryPolicy, ServiceDelayReplacesBackOffAndIsCapped) {
  RetryPolicy p = DefaultRetryPolicy();
  p.Random = [] { return 0.0; };
  EXPECT_EQ(p.delay(0, unavailable(20.0)), seconds(8));
  EXPECT_EQ(p.delay(0, unavailable(0.1)), milliseconds(100));
  // Longer than the back-off of the first retry: the service's delay wins.
  EXPECT_EQ(p.delay(0, unavailable(3.0)), seconds(3));
  // A zero service delay gives no wait at all, even on a later retry.
  EXPECT_EQ(p.delay(1, unavailable(0.0)), Duration(0));
}

// UNAVAILABLE gets three attempts in all, numbered from 0, with sleeps of 375 and 750 ms at r =
// 0.5. The last attempt's failure is what comes back.
TEST(RetryPolicy, RetriesUnavailableTwiceThenGivesTheLastFailure) {
  RecordingPolicy rp;
  int attempts = 0;
  error err = rp.policy.run(Context::background(), [&](int n) -> error {
    EXPECT_EQ(n, attempts);
    attempts++;
    return make<StatusError>(codes::UNAVAILABLE, "attempt " + std::to_string(n));
  });
  EXPECT_EQ(attempts, 3);
  ASSERT_EQ(rp.sleeps.size(), 2u);
  EXPECT_EQ(rp.sleeps[0], milliseconds(375));
  EXPECT_EQ(rp.sleeps[1], milliseconds(750));
  auto* a = find<APIError>(err);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, codes::UNAVAILABLE);
  EXPECT_EQ(a->Message, "attempt 2");
}

TEST(RetryPolicy, SucceedsAfterRetries) {
  RecordingPolicy rp;
  int attempts = 0;
  error err = rp.policy.run(Context::background(), [&](int) -> error {
    if (++attempts < 3) return make<StatusError>(codes::UNAVAILABLE, "down");
    return nullptr;
  });
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(attempts, 3);
}

// These codes end after one attempt with no sleep, DEADLINE_EXCEEDED and INTERNAL among them.
TEST(RetryPolicy, OtherCodesAreNotRetried) {
  for (int code : {codes::INTERNAL, codes::DEADLINE_EXCEEDED, codes::UNAUTHENTICATED, codes::NOT_FOUND}) {
    RecordingPolicy rp;
    int attempts = 0;
    error err = rp.policy.run(Context::background(), [&](int) -> error {
      attempts++;
      return make<StatusError>(code, "no");
    });
    EXPECT_EQ(attempts, 1) << CodeName(code);
    EXPECT_TRUE(rp.sleeps.empty());
    ASSERT_NE(find<APIError>(err), nullptr);
    EXPECT_EQ(find<APIError>(err)->Code, code);
  }
}

// When the sleep fails, run stops after that attempt and returns the call's failure, not the
// sleep's cancellation.
TEST(RetryPolicy, WaitCutShortEndsWithTheFailureNotTheCancellation) {
  RecordingPolicy rp;
  rp.sleepResult = newError("context canceled");
  int attempts = 0;
  error err = rp.policy.run(Context::background(), [&](int) -> error {
    attempts++;
    return make<StatusError>(codes::UNAVAILABLE, "down");
  });
  EXPECT_EQ(attempts, 1);
  ASSERT_NE(find<APIError>(err), nullptr);
  EXPECT_EQ(find<APIError>(err)->Code, codes::UNAVAILABLE);
  EXPECT_EQ(err->message(), "down");
}

// An already cancelled context makes a 30 s sleep return at once with the cancellation. A short
// sleep on a live context returns no error.
TEST(RetryPolicy, DefaultSleepEndsWithTheContext) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto start = std::chrono::steady_clock::now();
  error err = sleep(ctx, seconds(30));
  EXPECT_TRUE(Context::isCanceled(err));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_EQ(sleep(Context::background(), milliseconds(1)), nullptr);
}

// Every draw must fall in [0, 1).
TEST(RetryPolicy, SharedRandomStaysInRange) {
  for (int i = 0; i < 1000; i++) {
    double r = sharedRandom();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

}  // namespace
}  // namespace kovra::client
