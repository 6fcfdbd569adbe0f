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
