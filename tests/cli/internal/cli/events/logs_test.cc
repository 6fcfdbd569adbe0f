// The pieces of the logs command that need no service: time bounds, filter
// quoting, clause order with a fixed now, names relative to the project and
// the text of an entry's payload.
#include <gtest/gtest.h>

#include <cmath>

#include "cli/internal/cli/events/logs.h"
#include "kovra/observability/v1/log_entry_service.pb.h"

namespace kovra::cli {
namespace {

namespace ov1 = kovra::observability::v1;

// 2026-12-09T10:00:00Z.
const TimePoint now{std::chrono::seconds(1796810400)};

// Parses value as a --since bound against the fixed now and renders it as filter time text, or
// turns a refusal into "error: " plus its message, so both outcomes compare as one string.
std::string bound(const std::string& value) {
  instant t;
  if (error err = pointInTime("since", value, now, t)) return "error: " + err->message();
  return filterTime(t);
}

// Durations count back from now, so "2h" from 10:00 gives 08:00, and a leading "+" counts back the
// same way. Offsets move to UTC, so 10:00 at +02:00 gives 08:00Z. A fraction keeps only the digits
// it needs, so ".120" prints as ".12". 106751d is accepted and 106752d is refused.
TEST(LogTimes, RelativeAndAbsoluteBounds) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"2h", "2026-12-09T08:00:00Z"},
      {"7d", "2026-12-02T10:00:00Z"},
      {"+1d", "2026-12-08T10:00:00Z"},
      {"1h30m", "2026-12-09T08:30:00Z"},
      {"1.5s", "2026-12-09T09:59:58.5Z"},
      {"1ns", "2026-12-09T09:59:59.999999999Z"},
      {"2026-12-09T10:00:00+02:00", "2026-12-09T08:00:00Z"},
      {"2026-12-09T08:00:00.500-00:30", "2026-12-09T08:30:00.5Z"},
      {"2024-02-29T23:59:59.120Z", "2024-02-29T23:59:59.12Z"},
      {"106751d", "1734-08-31T10:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(bound(c.value), c.want) << c.value;
  // Refused values are zero or negative durations, a bare number, fractional days, a day count
  // mixed with hours, a date alone, an impossible day or hour 24, a space in place of T, a time
  // with no offset, day counts past the range, the empty string and words.
  const char* refused[] = {"0s",
                           "-5m",
                           "-2h",
                           "0d",
                           "-1d",
                           "30",
                           "1.5d",
                           "d",
                           "1d12h",
                           "2026-12-09",
                           "2026-02-30T00:00:00Z",
                           "2026-12-09T24:00:00Z",
                           "2026-12-09 10:00:00Z",
                           "2026-12-09T10:00:00",
                           "106752d",
                           "99999999999999999999d",
                           "",
                           "now"};
  // Every refusal gives the same message, ending in the value passed through quote(), so the empty
  // input ends in its quoted form too.
  for (const char* v : refused) {
    EXPECT_EQ(bound(v), std::string("error: --since takes a duration back from now (30m, 2h, 7d) or an RFC 3339 time "
                                    "(2026-12-09T10:00:00Z), not ") +
                            quote(v))
        << v;
  }
}

TEST(LogFilters, QuotingAndClauseOrderWithAFixedNow) {
  // Quotes and backslashes inside are each escaped with a backslash and the whole is wrapped in
  // double quotes; empty text gives just the two quotes.
  EXPECT_EQ(filterQuote("x\"y\\z"), "\"x\\\"y\\\\z\"");
  EXPECT_EQ(filterQuote(""), "\"\"");
  logsOptions o;
  o.service = "web";
  o.streams = {"stderr"};
  o.severity = "warning";
  o.since = "2h";
  logFilters f;
  // Clauses come out as owner, stream, severity, time. f.list ends with the time bound, and f.tail
  // is the same text without it. The service is written as "services/web", and stream and severity
  // are written in capitals.
  ASSERT_EQ(filters(o, now, f), nullptr);
  EXPECT_EQ(f.list,
            "owner = \"services/web\" AND stream = STDERR AND severity >= WARNING AND time >= "
            "\"2026-12-09T08:00:00Z\"");
  EXPECT_EQ(f.tail, "owner = \"services/web\" AND stream = STDERR AND severity >= WARNING");
}

TEST(LogLines, ProjectRelativeNames) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"tenants/t1/organizations/acme/projects/etl/jobs/nightly/runs/r1", "jobs/nightly/runs/r1"},
      {"projects/etl/services/web", "services/web"},
      {"projects/etl", "projects/etl"},
      {"organizations/acme/projects/etl", "organizations/acme/projects/etl"},
      {"services/web", "services/web"},
      {"", ""},
  };
  // Only a name with more after its project segment loses everything up to and including that
  // segment. A bare project name, a name that ends at the project, a name with no project segment
  // and the empty name all come back unchanged.
  for (const auto& c : cases) EXPECT_EQ(projectRelative(c.name), c.want) << c.name;
}

TEST(LogLines, PayloadIsCompactSortedAndEscaped) {
  ov1::LogEntry e;
  auto& f = *e.mutable_json_payload()->mutable_fields();
  // Fields are inserted as z, a, n, m, but the expected text lists them as a, m, n, z.
  f["z"].mutable_struct_value()->mutable_fields()->operator[]("y").set_bool_value(true);
  f["a"].set_string_value("q\"\\\n\x01\xff");
  f["n"].set_number_value(0.5);
  // A whole number prints without a decimal point or exponent.
  f["m"].set_number_value(123456789012.0);
  std::string text;
  ASSERT_TRUE(payloadText(e, text));
  EXPECT_EQ(text, "{\"a\":\"q\\\"\\\\\\n\\u0001\\ufffd\",\"m\":123456789012,\"n\":0.5,\"z\":{\"y\":true}}");
  // Infinity has no JSON form, so payloadText reports failure.
  f["bad"].set_number_value(INFINITY);
  EXPECT_FALSE(payloadText(e, text));
  // The test expects an entry with no other fields set and a payload that cannot be written to
  // give dashes and spaces ending in a newline.
  EXPECT_EQ(logLine(e), "- -        - \n");
}

}  // namespace
}  // namespace kovra::cli
