/*
 * Tests the error helpers: converting between gRPC code numbers and names, APIError text, the hint
 * naming the operation wait command, the sentences of ResumeError for calls that got no answer or
 * waits that failed, the text of OperationTimeoutError, and finding typed errors through layers of
 * wrapping.
 */
#include "cli/internal/client/errors.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kovra::client {
namespace {

using namespace std::chrono_literals;

// Numbers outside 0 to 16, such as 17, 99 or -1, map to UNKNOWN. CodeOf matches names exactly, so
// lower case and the empty string also give UNKNOWN.
TEST(CodeNames, BothWays) {
  EXPECT_EQ(CodeName(0), "OK");
  EXPECT_EQ(CodeName(5), "NOT_FOUND");
  EXPECT_EQ(CodeName(16), "UNAUTHENTICATED");
  EXPECT_EQ(CodeName(17), "UNKNOWN");
  EXPECT_EQ(CodeName(99), "UNKNOWN");
  EXPECT_EQ(CodeName(-1), "UNKNOWN");
  EXPECT_EQ(CodeOf("NOT_FOUND"), codes::NOT_FOUND);
  EXPECT_EQ(CodeOf("not_found"), codes::UNKNOWN);
  EXPECT_EQ(CodeOf("OK"), codes::OK);
  EXPECT_EQ(CodeOf(""), codes::UNKNOWN);
}

// An empty message falls back to "code name: reason". Code 99 has no name, so it shows as UNKNOWN.
TEST(APIErrorText, MessageElseCodeAndReason) {
  EXPECT_EQ(APIError(codes::NOT_FOUND, "sandbox s1 not found", "NOT_FOUND").message(), "sandbox s1 not found");
  EXPECT_EQ(APIError(codes::NOT_FOUND, "", "NOT_FOUND").message(), "NOT_FOUND: NOT_FOUND");
  EXPECT_EQ(APIError(99, "", "WEIRD").message(), "UNKNOWN: WEIRD");
}

// The "--api" part is added only for an API other than sandbox or the empty one.
TEST(WaitCommand, ApiPartOnlyOutsideSandbox) {
  EXPECT_EQ(waitCommand("operations/o1", "sandbox"), "kovra operation wait operations/o1");
  EXPECT_EQ(waitCommand("operations/o1", ""), "kovra operation wait operations/o1");
  EXPECT_EQ(waitCommand("operations/o1", "workloads"), "kovra operation wait operations/o1 --api workloads");
}

// Without an operation, the first sentence says the call got no answer. With one, it gives the
// wait command. A request ID adds a repeat hint, joined with ", or" after a wait command.
TEST(ResumeErrorText, Sentences) {
  auto cause = newError("connection reset.");
  struct Case {
    std::string operation, requestID, want;
  } cases[] = {
      {"", "", "The call got no answer: connection reset. The service may have accepted it."},
      {"", "r1",
       "The call got no answer: connection reset. The service may have accepted it. Repeat the command with "
       "--request-id r1, which answers from the first result instead of starting another."},
      {"operations/o1", "",
       "Waiting for the operation operations/o1 failed: connection reset. Keep waiting with: kovra operation wait "
       "operations/o1 --api workloads."},
      {"operations/o1", "r1",
       "Waiting for the operation operations/o1 failed: connection reset. Keep waiting with: kovra operation wait "
       "operations/o1 --api workloads, or repeat the command with --request-id r1, which answers from the same "
       "operation instead of starting another."},
  };
  for (const auto& c : cases) {
    ResumeError e(c.operation, c.requestID, cause, "workloads");
    EXPECT_EQ(e.message(), c.want);
  }
}

// Only one final period of the cause is dropped before the sentence goes on, so "gone.." keeps one
// period.
TEST(ResumeErrorText, DropsOnlyOneFinalPeriod) {
  ResumeError e("", "", newError("gone.."), "");
  EXPECT_EQ(e.message(), "The call got no answer: gone.. The service may have accepted it.");
}

// When the cause is an OperationTimeoutError, or wraps one, the first sentence reports the timeout
// instead. Durations are formatted as Go does: 0 as 0s, 90 s as 1m30s.
TEST(ResumeErrorText, TimeoutFirstSentence) {
  auto timeout = make<OperationTimeoutError>("operations/o1", Duration(0), "sandbox");
  ResumeError e("operations/o1", "r1", timeout, "sandbox");
  EXPECT_EQ(e.message(),
            "The operation operations/o1 did not finish within 0s. Keep waiting with: kovra operation wait "
            "operations/o1, or repeat the command with --request-id r1, which answers from the same operation "
            "instead of starting another.");

  // Also behind a wrapping error.
  ResumeError wrapped("operations/o1", "", wrapError("x", make<OperationTimeoutError>("operations/o1", 90s, "")), "");
  EXPECT_EQ(wrapped.message(),
            "The operation operations/o1 did not finish within 1m30s. Keep waiting with: kovra operation wait "
            "operations/o1.");
}

// Five minutes prints as "5m0s", and the wait command follows a semicolon.
TEST(OperationTimeoutErrorText, NamesWaitCommand) {
  OperationTimeoutError e("operations/o1", 5min, "workloads");
  EXPECT_EQ(e.message(),
            "The operation operations/o1 did not finish within 5m0s; keep waiting with: kovra operation wait "
            "operations/o1 --api workloads");
}

// find looks through wrapError and through ResumeError's cause, so both typed errors are reached
// from the outer wrapper.
TEST(Records, FoundBehindWrapping) {
  auto api = make<APIError>(codes::UNAVAILABLE, "down", "UNAVAILABLE");
  auto resume = make<ResumeError>("", "r1", api, "sandbox");
  auto outer = wrapError("creating the sandbox: " + resume->message(), resume);
  ASSERT_NE(find<ResumeError>(outer), nullptr);
  EXPECT_EQ(find<ResumeError>(outer)->RequestID, "r1");
  ASSERT_NE(find<APIError>(outer), nullptr);
  EXPECT_EQ(find<APIError>(outer)->Message, "down");
}

}  // namespace
}  // namespace kovra::client
