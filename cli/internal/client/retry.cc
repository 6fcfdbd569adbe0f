/*
 * Decides whether and how long to wait before repeating a failed call, and runs the repeat loop.
 * run converts each failure with FromError and retries only UNAVAILABLE while n is below
 * MaxRetries. It returns that APIError when retries end or the wait itself fails.
 */
#include "cli/internal/client/retry.h"

#include <cmath>
#include <mutex>
#include <random>

#include "cli/internal/client/status.h"

namespace kovra::client {

Duration RetryPolicy::delay(int n, const APIError& a) const {
  Duration d{0};
  if (a.RetryDelay) {
    // A server-given delay is compared with MaxDelay before conversion to an integer, so a huge
    // value returns the cap; a negative one gives zero.
    double ns = *a.RetryDelay * 1e9;
    if (ns >= static_cast<double>(MaxDelay.count())) return MaxDelay;
    d = Duration(ns > 0 ? static_cast<int64_t>(ns) : 0);
  } else {
    double r = Random ? Random() : sharedRandom();
    double factor = n >= 64 ? 0 : std::ldexp(1.0, n);
    // This is jittered exponential backoff. With the defaults, n=1 and r=0.5 give 0.75*2*500ms =
    // 750ms, and the range is 500ms to 1s.
    double ns = (0.5 + 0.5 * r) * factor * static_cast<double>(InitialDelay.count());
    if (ns >= static_cast<double>(MaxDelay.count())) return MaxDelay;
    d = Duration(static_cast<int64_t>(ns));
  }
  if (d > MaxDelay) d = MaxDelay;
  return d;
}

bool RetryPolicy::retries(int n, const APIError& a) const { return a.Code == codes::UNAVAILABLE && n < MaxRetries; }

error RetryPolicy::wait(const ContextPtr& ctx, Duration d) const { return Sleep ? Sleep(ctx, d) : sleep(ctx, d); }

error RetryPolicy::run(const ContextPtr& ctx, const std::function<error(int n)>& attempt) const {
  for (int n = 0;; n++) {
    error err = attempt(n);
    if (!err) return nullptr;
    auto a = FromError(err);
    if (!retries(n, *a)) return a;
    if (wait(ctx, delay(n, *a))) return a;
  }
}

RetryPolicy DefaultRetryPolicy() {
  RetryPolicy p;
  // Two retries allow at most three attempts.
  p.MaxRetries = 2;
  p.InitialDelay = std::chrono::milliseconds(500);
  p.MaxDelay = std::chrono::seconds(8);
  p.Sleep = sleep;
  p.Random = sharedRandom;
  return p;
}

error sleep(const ContextPtr& ctx, Duration d) { return ctx->sleep(d); }

double sharedRandom() {
  // The generator is shared across the process, so each draw is taken under the mutex.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace kovra::client
