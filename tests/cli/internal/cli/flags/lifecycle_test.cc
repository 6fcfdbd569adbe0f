/*
 * Tests the lifecycle flag family. addLifecycleFlags declares a timeout, an idle timeout and a
 * stopped retention, an action flag for each timeout, and clear- flags when asked, all under names
 * from a lifecycleFlagNames. After parsing, written() checks the values, fills a SandboxLifecycle
 * and lists the field paths it wrote. lifecycleRows, timeoutText and durationMessageText turn a
 * lifecycle back into text.
 */
#include "cli/internal/cli/flags/lifecycle.h"

#include <google/protobuf/duration.pb.h>
#include <gtest/gtest.h>

#include <limits>

#include "cli/internal/config/error.h"
#include "kovra/sandbox/v1/resources.pb.h"
#include "tests/cli/internal/cli/flags/flag_families.h"

namespace kovra::cli {
namespace {

namespace sv1 = kovra::sandbox::v1;

// Names for the policy form of the flags. The last two strings feed help text: the first names
// what a timeout stops or deletes, and the second starts each clear flag's description, as in
// "remove the default stopped retention".
const lifecycleFlagNames policyNames = {
    "default-timeout",
    "default-timeout-action",
    "default-idle-timeout",
    "default-idle-timeout-action",
    "default-stopped-retention",
    "a sandbox that writes none",
    "default ",
};

struct lifecycleResult {
  error err;
  sv1::SandboxLifecycle lifecycle;
  std::vector<std::string> paths;
};

// Builds a fresh command on each call, so flags never carry over between cases. A parse error
// fails the expectation here, so the returned error comes only from written().
lifecycleResult parse(const std::vector<std::string>& words, bool withClear = true,
                      const lifecycleFlagNames& names = sandboxLifecycleFlags) {
  testing::flagCommand t;
  lifecycleOptions o;
  addLifecycleFlags(*t.cmd, o, withClear, names);
  lifecycleResult r;
  EXPECT_EQ(t.parse(words), nullptr);
  r.err = o.written(*t.cmd, names, r.lifecycle, r.paths);
  return r;
}

TEST(Lifecycle, RefusalsAreUsageErrorsInTheirOrder) {
  struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"--timeout", "0"}, "--timeout takes a positive duration, not 0s"},
      {{"--timeout=-5m"}, "--timeout takes a positive duration, not -5m0s"},
      {{"--timeout-action", "delete"}, "--timeout-action goes with --timeout: write the duration too"},
      {{"--clear-timeout", "--timeout", "1h"}, "--timeout and --clear-timeout exclude each other"},
      {{"--clear-timeout", "--timeout-action", "stop"}, "--timeout-action goes with --timeout: write the duration too"},
      {{"--clear-idle-timeout", "--idle-timeout", "1m"}, "--idle-timeout and --clear-idle-timeout exclude each other"},
      {{"--stopped-retention=-1h"}, "--stopped-retention takes a positive duration, not -1h0m0s"},
      {{"--timeout", "1h", "--timeout-action", "pause"}, "--timeout-action takes delete, stop, not \"pause\""},
      // The timeout is checked before the idle timeout.
      {{"--idle-timeout", "0", "--timeout", "0"}, "--timeout takes a positive duration, not 0s"},
  };
  // Each refusal is a usage error. Durations are echoed in normal form, so -5m shows as -5m0s. An
  // action without its duration is refused even when that duration is cleared, and a duration
  // given together with its clear flag is refused.
  for (const auto& c : cases) {
    auto r = parse(c.words);
    ASSERT_NE(r.err, nullptr) << c.message;
    EXPECT_EQ(r.err->message(), c.message);
    auto* e = find<config::Error>(r.err);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->Usage);
  }
}

TEST(Lifecycle, WrittenSettingsAndTheirPaths) {
  // With no flags, nothing is written and no paths are listed.
  auto none = parse({});
  EXPECT_EQ(none.err, nullptr);
  EXPECT_TRUE(none.paths.empty());

  // The paths come out in field order whatever order the flags were given in. A timeout with no
  // action flag gets stop, and an action word in capitals is accepted. 1.5s splits into 1 second
  // and 500000000 nanoseconds.
  auto all = parse(
      {"--stopped-retention", "24h", "--idle-timeout", "15m", "--idle-timeout-action", "DELETE", "--timeout", "1.5s"});
  ASSERT_EQ(all.err, nullptr);
  EXPECT_EQ(all.paths, (std::vector<std::string>{"timeout", "idle_timeout", "stopped_retention"}));
  EXPECT_EQ(all.lifecycle.timeout().duration().seconds(), 1);
  EXPECT_EQ(all.lifecycle.timeout().duration().nanos(), 500000000);
  EXPECT_EQ(all.lifecycle.timeout().action(), sv1::LIFECYCLE_ACTION_STOP);
  EXPECT_EQ(all.lifecycle.idle_timeout().duration().seconds(), 900);
  EXPECT_EQ(all.lifecycle.idle_timeout().action(), sv1::LIFECYCLE_ACTION_DELETE);
  EXPECT_EQ(all.lifecycle.stopped_retention().seconds(), 86400);

  // Action words match in any case and in either the hyphenated or the enum spelling of the
  // prefix.
  for (std::string word : {"Delete", "lifecycle-action-delete", "LIFECYCLE_ACTION_DELETE"}) {
    auto r = parse({"--timeout", "8h", "--timeout-action", word});
    ASSERT_EQ(r.err, nullptr) << word;
    EXPECT_EQ(r.lifecycle.timeout().action(), sv1::LIFECYCLE_ACTION_DELETE) << word;
  }

  // A clear flag alone writes its path and leaves the field out.
  auto cleared = parse({"--clear-timeout"});
  ASSERT_EQ(cleared.err, nullptr);
  EXPECT_EQ(cleared.paths, std::vector<std::string>{"timeout"});
  EXPECT_FALSE(cleared.lifecycle.has_timeout());
}

TEST(Lifecycle, PolicyNamesInFlagsHelpAndErrors) {
  // Errors use the names from the table passed in, here the default- forms.
  auto r = parse({"--default-timeout-action", "stop"}, true, policyNames);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->message(), "--default-timeout-action goes with --default-timeout: write the duration too");

  testing::flagCommand t;
  lifecycleOptions o;
  addLifecycleFlags(*t.cmd, o, true, policyNames);
  EXPECT_EQ(t.cmd->flag("default-timeout")->usage,
            "stop or delete a sandbox that writes none this long after it last started, for example 8h");
  EXPECT_EQ(t.cmd->flag("default-idle-timeout-action")->usage,
            "what --default-idle-timeout does: stop or delete (default stop)");
  EXPECT_EQ(t.cmd->flag("clear-default-stopped-retention")->usage, "remove the default stopped retention");

  // Without clear flags no clear-timeout flag exists. The plain table's help speaks of "the
  // sandbox".
  testing::flagCommand plain;
  addLifecycleFlags(*plain.cmd, o, false, sandboxLifecycleFlags);
  EXPECT_EQ(plain.cmd->flag("clear-timeout"), nullptr);
  EXPECT_EQ(plain.cmd->flag("stopped-retention")->usage,
            "delete the sandbox this long after it stopped, for example 24h");
}

// A null lifecycle gives no rows. Each row is keyed by the prefix plus the setting name. A timeout
// row adds its action and, when a source is set, the source in brackets. The retention row shows
// only its duration, so 90.5 seconds reads 1m30.5s.
TEST(Lifecycle, RowsWithSources) {
  EXPECT_TRUE(lifecycleRows(nullptr, "").empty());
  sv1::SandboxLifecycle lc;
  lc.mutable_timeout()->mutable_duration()->set_seconds(8 * 3600);
  lc.mutable_timeout()->set_action(sv1::LIFECYCLE_ACTION_STOP);
  lc.mutable_idle_timeout()->mutable_duration()->set_seconds(900);
  lc.mutable_idle_timeout()->set_action(sv1::LIFECYCLE_ACTION_DELETE);
  lc.mutable_stopped_retention()->set_seconds(90);
  lc.mutable_stopped_retention()->set_nanos(500000000);
  lc.mutable_source()->set_timeout(sv1::LIFECYCLE_SOURCE_PROJECT_DEFAULT);
  lc.mutable_source()->set_idle_timeout(sv1::LIFECYCLE_SOURCE_ORGANIZATION_LIMIT);
  auto rows = lifecycleRows(&lc, "default-");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].key, "default-timeout");
  EXPECT_EQ(rows[0].value, "8h0m0s, then stop (project default)");
  EXPECT_EQ(rows[1].key, "default-idle-timeout");
  EXPECT_EQ(rows[1].value, "15m0s, then delete (organization limit)");
  EXPECT_EQ(rows[2].key, "default-stopped-retention");
  EXPECT_EQ(rows[2].value, "1m30.5s");

  sv1::LifecycleTimeout bare;
  // An empty timeout renders as zero seconds with an unspecified action.
  EXPECT_EQ(timeoutText(bare), "0s, then unspecified");
}

TEST(LifecycleRows, DurationsOfEveryLengthWithoutOverflow) {
  struct {
    int64_t seconds;
    int32_t nanos;
    std::string want;
  } cases[] = {
      {900, 0, "15m0s"},
      {-5, -500000000, "-5.5s"},
      {9223372035, 999999999, "2562047h47m15.999999999s"},
      // Past what nanoseconds hold: the views refuse such a duration before
      // they get here, and this text still has no overflow in it.
      {9223372036, 0, "9223372036s"},
      {315576000000, 0, "315576000000s"},
      {std::numeric_limits<int64_t>::min(), 0, "-9223372036854775808s"},
  };
  // Durations that fit in int64 nanoseconds print in hours, minutes and seconds. Longer ones, from
  // 9223372036 seconds up, print as bare seconds, and so does the int64 minimum. A negative
  // duration has one sign for both parts: -5 s and -0.5 s give -5.5s.
  for (const auto& c : cases) {
    google::protobuf::Duration d;
    d.set_seconds(c.seconds);
    d.set_nanos(c.nanos);
    EXPECT_EQ(durationMessageText(d), c.want) << c.seconds;
  }
}

}  // namespace
}  // namespace kovra::cli
