// The fork scheduler: at most ten forks under way, results in index order,
// and a failure that stops new forks but keeps those already running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/internal/cli/sandbox/fork.h"

namespace kovra::cli {
namespace {

using namespace std::chrono_literals;

TEST(ForkMany, KeepsTenUnderWayAndAnswersInIndexOrder) {
  std::atomic<int> inFlight{0}, peak{0};
  std::function<error(const ContextPtr&, int, int&)> fork = [&](const ContextPtr&, int i, int& out) -> error {
    int now = ++inFlight;
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    // Later indices finish first, so the order of finishing is not the
    // order of the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 - 2 * (i % 10)));
    --inFlight;
    out = i;
    return nullptr;
  };
  std::vector<int> results;
  auto start = std::chrono::steady_clock::now();
  error err = forkMany<int>(Context::background(), 25, fork, results);
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(err, nullptr);
  ASSERT_EQ(results.size(), 25u);
  for (int i = 0; i < 25; i++) EXPECT_EQ(results[i], i + 1);
  EXPECT_LE(peak.load(), 10);
  EXPECT_GT(peak.load(), 1);
  // About three rounds of latency, not twenty-five.
  EXPECT_LT(took, 3000ms);
}

TEST(ForkMany, AFailureStartsNoFurtherForkAndKeepsThoseUnderWay) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool failed = false;
  std::vector<int> calls;
  std::function<error(const ContextPtr&, int, int&)> fork = [&](const ContextPtr&, int i, int& out) -> error {
    std::unique_lock<std::mutex> lock(mu);
    calls.push_back(i);
    started++;
    cv.notify_all();
    // Every task has taken its first index before anything fails.
    cv.wait_for(lock, 5s, [&] { return started >= 10; });
    if (i == 2) {
      failed = true;
      cv.notify_all();
      return newError("fork two failed");
    }
    cv.wait_for(lock, 5s, [&] { return failed; });
    lock.unlock();
    // Give fork 2's error time to be recorded before this one ends.
    std::this_thread::sleep_for(100ms);
    if (i == 7) return newError("fork seven failed later");
    out = i;
    return nullptr;
  };
  std::vector<int> results;
  error err = forkMany<int>(Context::background(), 12, fork, results);

  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), "fork two failed");  // first in time, not lowest index
  EXPECT_EQ(results, (std::vector<int>{1, 3, 4, 5, 6, 8, 9, 10}));
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));  // 11 and 12 never start
}

TEST(ForkMany, AThrowingForkIsAFailureNotACrash) {
  std::function<error(const ContextPtr&, int, int&)> fork = [](const ContextPtr&, int i, int& out) -> error {
    if (i == 1) throw std::runtime_error("boom");
    out = i;
    return nullptr;
  };
  std::vector<int> results;
  error err = forkMany<int>(Context::background(), 1, fork, results);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace kovra::cli
