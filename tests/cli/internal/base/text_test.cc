#include "cli/internal/base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeMessagesShowThem) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"kovra sandbox get", R"("kovra sandbox get")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(DurationText, Forms) {
  struct {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},  {8h, "8h0m0s"},   {15min, "15m0s"},        {90500ms, "1m30.5s"},
      {45s, "45s"}, {500ms, "500ms"}, {1500us, "1.5ms"},       {2us, "2\xC2\xB5s"},
      {7ns, "7ns"}, {-5min, "-5m0s"}, {1h + 30min, "1h30m0s"}, {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (auto& c : cases) EXPECT_EQ(durationText(c.d), c.want);
}

TEST(ParseDuration, AcceptedAndRefused) {
  struct {
    std::string in;
    Duration want;
  } ok[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"30s", 30s},
      {"5m", 5min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"-1s", -1s},
      {"2us", 2us},
      {"2\xC2\xB5s", 2us},
      {"100ns", 100ns},
      {"1h1m1s1ms", 1h + 1min + 1s + 1ms},
      {"0.000000001s", 1ns},
  };
  for (auto& c : ok) {
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (std::string bad : {"", "5", "s", "1x", "1.s.", "--1s", "1 s", ".s", "9999999999999h", "1e3s"}) {
    EXPECT_FALSE(parseDuration(bad).has_value()) << bad;
  }
}

TEST(Times, TimeTextCutsToSeconds) {
  TimePoint t(std::chrono::seconds(1767323045) + std::chrono::milliseconds(678));
  EXPECT_EQ(timeText(t), "2026-01-02T03:04:05Z");
  EXPECT_EQ(timestampText(1767323045, 678000000), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(timestampText(1767323045, 1000), "2026-01-02T03:04:05.000001Z");
  EXPECT_EQ(timestampText(1767323045, 1), "2026-01-02T03:04:05.000000001Z");
  EXPECT_EQ(timestampText(0, 0), "1970-01-01T00:00:00Z");
}

TEST(Times, EveryYearOfTheRangeAndNoOverflowOutsideIt) {
  struct {
    int64_t seconds;
    std::string want;
  } cases[] = {
      {kMinTimestampSeconds, "0001-01-01T00:00:00Z"},
      {kMaxTimestampSeconds, "9999-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-2203891200, "1900-03-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      // Outside the range a text still comes, from arithmetic that cannot
      // overflow (gmtime fails there and left fields unset).
      {std::numeric_limits<int64_t>::max(), "292277026596-12-04T15:30:07Z"},
      {std::numeric_limits<int64_t>::min(), "-292277022657-01-27T08:29:52Z"},
  };
  for (auto& c : cases) EXPECT_EQ(timestampText(c.seconds, 0), c.want) << c.seconds;
  EXPECT_EQ(timestampText(0, -1), "1970-01-01T00:00:00Z");
  EXPECT_EQ(timestampText(0, 1000000000), "1970-01-01T00:00:00Z");
}

TEST(Times, FaultsOfTimestampsAndDurations) {
  EXPECT_EQ(timestampFault(kMinTimestampSeconds, 0), "");
  EXPECT_EQ(timestampFault(kMaxTimestampSeconds, 999999999), "");
  EXPECT_EQ(timestampFault(kMaxTimestampSeconds + 1, 0), "a timestamp's seconds are out of range: 253402300800");
  EXPECT_EQ(timestampFault(kMinTimestampSeconds - 1, 0), "a timestamp's seconds are out of range: -62135596801");
  EXPECT_EQ(timestampFault(0, -1), "a timestamp's nanos are out of range: -1");
  EXPECT_EQ(timestampFault(0, 1000000000), "a timestamp's nanos are out of range: 1000000000");

  EXPECT_EQ(durationFault(-kMaxDurationSeconds, -999999999), "");
  EXPECT_EQ(durationFault(kMaxDurationSeconds + 1, 0), "a duration's seconds are out of range: 315576000001");
  EXPECT_EQ(durationFault(0, 1000000000), "a duration's nanos are out of range: 1000000000");
  EXPECT_EQ(durationFault(1, -1), "a duration's seconds and nanos differ in sign");
  EXPECT_EQ(durationFault(kMaxTextDurationSeconds + 1, 0, kMaxTextDurationSeconds),
            "a duration's seconds are out of range: 9223372036");

  // About 292 years either way fit in nanoseconds; a second more does not.
  EXPECT_EQ(durationOfParts(900, 500), Duration(900000000500));
  EXPECT_EQ(durationOfParts(-1, -5), Duration(-1000000005));
  EXPECT_EQ(durationOfParts(kMaxTextDurationSeconds, 999999999), Duration(9223372035999999999));
  EXPECT_EQ(durationOfParts(-kMaxTextDurationSeconds, -999999999), Duration(-9223372035999999999));
  EXPECT_FALSE(durationOfParts(kMaxTextDurationSeconds + 1, 0).has_value());
  EXPECT_FALSE(durationOfParts(std::numeric_limits<int64_t>::min(), 0).has_value());
  EXPECT_FALSE(durationOfParts(5, -1).has_value());
}

TEST(EscapeControls, EveryControlCharacterBecomesAnEscape) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain host-1.example", "plain host-1.example"},
      {"caf\xc3\xa9 \xe2\x82\xac \xc2\xa0nbsp \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xc2\xa0nbsp \xf0\x9f\x98\x80"},
      {"tab\tstays", "tab\tstays"},
      {"a\r\nfalse row", R"(a\r\nfalse row)"},
      {"\x1b]0;title\x07", R"(\x1b]0;title\x07)"},
      {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
      {std::string("nul\0end", 7), R"(nul\x00end)"},
      {"\x01\x08\x0b\x0c\x1f", R"(\x01\x08\x0b\x0c\x1f)"},
      {"del\x7f", R"(del\x7f)"},
      // C1 controls as UTF-8, and as the bare bytes an 8-bit terminal reads.
      {"csi\xc2\x9b"
       "2J next\xc2\x85",
       R"(csi\x9b2J next\x85)"},
      {"\x9b"
       "2J\x80",
       R"(\x9b2J\x80)"},
      // Other bytes outside UTF-8 stay as they are.
      {"bad\xff\xc3(", "bad\xff\xc3("},
      // A backslash is not doubled.
      {"C:\\dir", "C:\\dir"},
  };
  for (auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << quote(c.in);
  // Text whose lines the program laid out keeps its line breaks, not CR.
  EXPECT_EQ(escapeControls("a\tb\nc\r\n\x1b", /*keepLineBreaks=*/true), "a\tb\nc\\r\n\\x1b");
  // Escaped text has nothing left to escape.
  std::string all;
  for (int c = 0; c < 256; c++) all += static_cast<char>(c);
  all += "\xc2\x80\xc2\x9f";
  std::string once = escapeControls(all);
  EXPECT_EQ(escapeControls(once), once);
}

TEST(Numbers, ShortestForms) {
  EXPECT_EQ(plainNumber(30), "30");
  EXPECT_EQ(plainNumber(1.5), "1.5");
  EXPECT_EQ(plainNumber(0.001), "0.001");
  EXPECT_EQ(shortestNumber(0.1), "0.1");
  EXPECT_EQ(shortestNumber(1e21), "1e+21");
  EXPECT_EQ(shortestNumber(1e-7), "1e-07");
  EXPECT_EQ(shortestNumber(0.1f), "0.1");
  EXPECT_EQ(shortestNumber(std::nan("")), "NaN");
  EXPECT_EQ(shortestNumber(-INFINITY), "-Infinity");
}

}  // namespace

TEST(Times, SecondsOutsideTheClocksRangeAreClamped) {
  constexpr int64_t big = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(unixTime(0), TimePoint{});
  EXPECT_EQ(unixTime(1, 500), TimePoint{} + std::chrono::nanoseconds(1'000'000'500));
  EXPECT_EQ(unixTime(10'000'000'000), TimePoint::max());
  EXPECT_EQ(unixTime(big), TimePoint::max());
  EXPECT_EQ(unixTime(-10'000'000'000), TimePoint::min());
  EXPECT_EQ(unixTime(-big - 1, -999'999'999), TimePoint::min());
  EXPECT_EQ(unixTime(big, 999'999'999), TimePoint::max());
  TimePoint now = unixTime(1'800'000'000);
  EXPECT_EQ(addSeconds(now, 60), unixTime(1'800'000'060));
  EXPECT_EQ(addSeconds(now, 10'000'000'000), TimePoint::max());
  EXPECT_EQ(addSeconds(now, big), TimePoint::max());
  EXPECT_EQ(addSeconds(now, -big - 1), TimePoint::min());
}

TEST(CredentialFault, OnlyVisibleASCIIWithinTheLimit) {
  EXPECT_EQ(credentialFault("kv_abc-._~+/=!"), "");
  EXPECT_EQ(credentialFault(std::string(kCredentialLimit, 'k')), "");
  EXPECT_EQ(credentialFault(std::string(kCredentialLimit + 1, 'k')), "is longer than 16 KiB");
  for (std::string bad : {std::string("kv_x\x01y"), std::string("kv_\xc3\xa9key"), std::string("at\nx"),
                          std::string("a b"), std::string("a\x7f"), std::string("a\0b", 3)})
    EXPECT_EQ(credentialFault(bad), "holds a character that is not visible ASCII") << quote(bad);
}

TEST(UTF8, WellFormedOnly) {
  for (std::string good : {"", "abc", "caf\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80"}) EXPECT_TRUE(validUTF8(good));
  for (std::string bad : {"\xff", "\xc3(", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x80"})
    EXPECT_FALSE(validUTF8(bad)) << quote(bad);
}

}  // namespace kovra
