#include "cli/internal/base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsSleepAndChildren) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  int called = 0;
  child->onDone([&] { called++; });
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    parent->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  error err = child->sleep(10s);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(Context::isCanceled(err));
  EXPECT_EQ(err->message(), "context canceled");
  EXPECT_EQ(called, 1);
}

TEST(Context, DeadlineEndsSleep) {
  auto ctx = Context::withTimeout(Context::background(), 20ms);
  error err = ctx->sleep(10s);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(Context::isDeadlineExceeded(err));
  EXPECT_EQ(err->message(), "context deadline exceeded");
  // A child cannot outlive its parent's deadline.
  auto child = Context::withTimeout(ctx, 1h);
  EXPECT_TRUE(child->done());
}

TEST(Context, SleepWithoutCancellation) {
  auto ctx = Context::background();
  EXPECT_EQ(ctx->sleep(1ms), nullptr);
  EXPECT_FALSE(ctx->done());
}

}  // namespace
}  // namespace kovra
