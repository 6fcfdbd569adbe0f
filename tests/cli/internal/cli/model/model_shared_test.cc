// The model gateway's small parsers and number texts: comma lists, RFC 3339
// time flags, regex rules, catalog names and dollar amounts.
#include "cli/internal/cli/model/model_shared.h"

#include <gtest/gtest.h>

#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/model/model_catalog.h"
#include "cli/internal/cli/model/model_gateway.h"
#include "cli/internal/cli/model/model_output.h"

namespace kovra::cli {
namespace {

using Strings = std::vector<std::string>;

// Each input string is split on commas, pieces are trimmed, empty pieces are dropped, and order
// and duplicates are kept.
TEST(ModelShared, SplitCSVTrimsAndDropsEmptyPieces) {
  EXPECT_EQ(splitCSV({"gpt-a, gpt-b", "gpt-c"}), (Strings{"gpt-a", "gpt-b", "gpt-c"}));
  // A lone comma gives two empty pieces, both of which are dropped.
  EXPECT_EQ(splitCSV({","}), Strings{});
  EXPECT_EQ(splitCSV({" us-east-1, eu-west-1", " ,ap-south-1", "model", "model"}),
            (Strings{"us-east-1", "eu-west-1", "ap-south-1", "model", "model"}));
  EXPECT_EQ(splitCSV({}), Strings{});
}

TEST(ModelShared, RFC3339FlagsTakeAZoneAndKeepNanoseconds) {
  std::optional<TimePoint> t;
  // A blank value leaves t unset and is not an error.
  ASSERT_EQ(parseRFC3339Flag("start-time", "  ", t), nullptr);
  EXPECT_FALSE(t);
  ASSERT_EQ(parseRFC3339Flag("start-time", "2026-01-01T10:00:00.5+02:00", t), nullptr);
  ASSERT_TRUE(t);
  // 10:00 at +02:00 is 08:00 UTC, and the .5 fraction adds 500000000 ns, so the expected count is
  // in nanoseconds.
  EXPECT_EQ(t->time_since_epoch().count(), (int64_t{1767254400} * 1000000000) + 500000000);
  // Rejected in turn: date only, a leading space, no zone, a day that does not exist, a space in
  // place of T, a dot with no digits, and trailing text.
  for (const char* bad : {"2026-12-07", " 2026-12-07T00:00:00Z", "2026-12-07T00:00:00", "2026-02-30T00:00:00Z",
                          "2026-12-07 00:00:00Z", "2026-12-07T00:00:00.Z", "2026-12-07T00:00:00Zx"}) {
    error err = parseRFC3339Flag("end-time", bad, t);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_TRUE(holdsUsageError(err)) << bad;
    EXPECT_EQ(err->message().rfind("--end-time must be an RFC3339 timestamp (such as 2026-12-07T00:00:00Z): ", 0), 0u)
        << err->message();
  }
}

TEST(ModelShared, RegexRules) {
  struct Case {
    std::string value, id, pattern, replacement;
    bool ok;
  };
  // The id is the trimmed text before the first '=', the pattern runs to the next '=', and the
  // rest, further '=' included, is the replacement, e.g. " k =a=b=c" gives k, a and b=c.
  for (const Case& c : std::vector<Case>{{"card=\\d{16}", "card", "\\d{16}", "", true},
                                         {" k =a=b=c", "k", "a", "b=c", true},
                                         {"k=a=", "k", "a", "", true},
                                         {"k=", "", "", "", false},
                                         {"=x", "", "", "", false},
                                         {"nothing", "", "", "", false}}) {
    std::string id, pattern, replacement;
    error err = parseRegexRuleFlag(c.value, id, pattern, replacement);
    EXPECT_EQ(err == nullptr, c.ok) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(pattern, c.pattern);
    EXPECT_EQ(replacement, c.replacement);
  }
}

TEST(ModelShared, CatalogNames) {
  std::string name;
  // A bare id is trimmed and put under its collection, while a full resource name is kept as
  // given.
  ASSERT_EQ(catalogResourceName("providers", " openai ", name), nullptr);
  EXPECT_EQ(name, "providers/openai");
  ASSERT_EQ(catalogResourceName("providers", "tenants/t1/providers/openai", name), nullptr);
  EXPECT_EQ(name, "tenants/t1/providers/openai");
  // A blank value is a usage error that names the collection as passed in.
  error err = catalogResourceName("credentialSlotMappings", "  ", name);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(holdsUsageError(err));
  EXPECT_EQ(err->message(), "a credentialSlotMappings id or resource name is required");
}

TEST(ModelShared, DollarsHaveSixDecimals) {
  // The amount is in millionths of a dollar, so 1500000 prints as $1.500000; for a negative amount
  // the minus sign follows the dollar sign.
  EXPECT_EQ(dollarsText(1500000), "$1.500000");
  EXPECT_EQ(dollarsText(250000), "$0.250000");
  EXPECT_EQ(dollarsText(-250000), "$-0.250000");
  EXPECT_EQ(dollarsText(1234567), "$1.234567");
}

}  // namespace
}  // namespace kovra::cli
