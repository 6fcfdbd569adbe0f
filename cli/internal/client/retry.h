// The retry policy of the API client: which failures are tried again, how
// long to wait before each retry, and the default wait that ends early when
// the command's context ends.
#pragma once

#include <functional>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/client/errors.h"

namespace kovra::client {

// Waits a duration or until the context ends; gives the context's error then.
using SleepFunc = std::function<error(const ContextPtr& ctx, Duration d)>;

struct RetryPolicy {
  int MaxRetries = 0;              // retries after the first attempt
  Duration InitialDelay{0};        // the back-off of the first retry, before jitter
  Duration MaxDelay{0};            // the longest wait before a retry
  SleepFunc Sleep;                 // empty: sleep() below
  std::function<double()> Random;  // uniform in [0, 1); empty: the shared source

  // The wait before retry n (counted from 0) after the failure a: the
  // service's RetryInfo delay when it gave one, else the jittered back-off
  // (0.5 + 0.5 r) * 2^n * InitialDelay; never more than MaxDelay.
  Duration delay(int n, const APIError& a) const;

  // Whether a failure with this error is tried again after attempt n.
  bool retries(int n, const APIError& a) const;

  // Waits through Sleep (or sleep()).
  error wait(const ContextPtr& ctx, Duration d) const;

  // Runs attempt(n) for n = 0, 1, ... until it succeeds, fails with anything
  // but UNAVAILABLE, retries run out, or a wait before a retry is cut short.
  // Every failure comes back as an APIError (FromError); a wait cut short
  // gives the last failure, not the cancellation.
  error run(const ContextPtr& ctx, const std::function<error(int n)>& attempt) const;
};

// 2 retries, 500 ms base, 8 s at most, the default sleep and random source.
RetryPolicy DefaultRetryPolicy();

// The default Sleep: waits d or until ctx ends, giving ctx's error then.
error sleep(const ContextPtr& ctx, Duration d);

// A number uniformly in [0, 1) from the process's shared source; safe from
// several threads.
double sharedRandom();

}  // namespace kovra::client
