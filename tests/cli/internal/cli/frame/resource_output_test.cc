/*
 * Tests for the helpers that turn resource fields into display text: sizes, UTC times, label maps,
 * owner and organization names. Also checkTimes, which looks through a message, packed Any values
 * included, for timestamps and durations that cannot be written. It refuses what printProtoJSON
 * refuses, with the same message, and also durations that JSON accepts but text cannot show.
 */
#include "cli/internal/cli/frame/resource_output.h"

#include <google/protobuf/map.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "cli/internal/cli/frame/proto_json.h"
#include "google/longrunning/operations.pb.h"
#include "kovra/sandbox/v1/operation.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"

namespace kovra::cli {
namespace {

// The largest of KiB, MiB or GiB that divides exactly is used, else bytes: 1536 is not whole KiB
// so stays 1536B, 3072 is 3KiB. Zero is 0B, negatives keep their sign, and GiB is the top unit, so
// 2^62 is 4294967296GiB.
TEST(SizeText, LargestDividingUnit) {
  struct Case {
    int64_t bytes;
    std::string want;
  } cases[] = {
      {1536, "1536B"}, {3072, "3KiB"},   {1073741824, "1GiB"}, {3145728, "3MiB"},
      {0, "0B"},       {-1024, "-1KiB"}, {1000, "1000B"},      {int64_t{1} << 62, "4294967296GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(sizeText(c.bytes), c.want) << c.bytes;
}

TEST(TimeText, TruncatesToSecondsInUTC) {
  google::protobuf::Timestamp t;
  t.set_seconds(1767323045);  // 2026-01-02T03:04:05Z
  t.set_nanos(999999999);
  // Nanos are dropped, not rounded, so 999999999 does not carry into the next second.
  EXPECT_EQ(timeText(t), "2026-01-02T03:04:05Z");
  EXPECT_EQ(timeText(&t), "2026-01-02T03:04:05Z");
  EXPECT_EQ(timeText(nullptr), "");
  // Truncation goes toward earlier time: -1 s plus half a second is still the second before the
  // epoch.
  EXPECT_EQ(timeText(-1, 500000000), "1969-12-31T23:59:59Z");

  google::protobuf::Timestamp later;
  later.set_seconds(1767323045 + 3600);
  // Null timestamps are dropped and the rest keep their order.
  auto rows = timeRows({{"created", &t}, {"updated", nullptr}, {"ended", &later}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "created");
  EXPECT_EQ(rows[1].key, "ended");
  EXPECT_EQ(rows[1].value, "2026-01-02T04:04:05Z");
}

TEST(TimeText, NoOverflowAtTheEndsOfTheSeconds) {
  constexpr int64_t most = std::numeric_limits<int64_t>::max();
  constexpr int64_t least = std::numeric_limits<int64_t>::min();
  // Nanos beyond a second or below zero, at either end of int64 seconds, still give a date instead
  // of overflowing.
  EXPECT_EQ(timeText(most, 1500000000), "292277026596-12-04T15:30:07Z");
  EXPECT_EQ(timeText(least, -1), "-292277022657-01-27T08:29:52Z");
}

namespace sv1 = kovra::sandbox::v1;

// Each case sets one field out of range; the same sandbox must fail both checkTimes and
// printProtoJSON with the same message.
TEST(CheckTimes, RefusesWhatJSONRefusesWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(sv1::Sandbox&)> set;
  } cases[] = {
      {"after 9999", [](sv1::Sandbox& s) { s.mutable_create_time()->set_seconds(253402300800); }},
      {"far after", [](sv1::Sandbox& s) { s.mutable_create_time()->set_seconds(std::numeric_limits<int64_t>::max()); }},
      {"before year 1", [](sv1::Sandbox& s) { s.mutable_delete_time()->set_seconds(-62135596801); }},
      {"negative nanos", [](sv1::Sandbox& s) { s.mutable_stop_time()->set_nanos(-1); }},
      {"long retention",
       [](sv1::Sandbox& s) { s.mutable_lifecycle()->mutable_stopped_retention()->set_seconds(-315576000001); }},
      {"timeout nanos",
       [](sv1::Sandbox& s) { s.mutable_lifecycle()->mutable_timeout()->mutable_duration()->set_nanos(1000000000); }},
      {"signs differ",
       [](sv1::Sandbox& s) {
         auto* d = s.mutable_lifecycle()->mutable_idle_timeout()->mutable_duration();
         d->set_seconds(5);
         d->set_nanos(-1);
       }},
  };
  for (const auto& c : cases) {
    sv1::Sandbox s;
    s.set_name("projects/p/sandboxes/s");
    c.set(s);
    error text = checkTimes(s);
    std::string json;
    error refused = printProtoJSON(s, false, json);
    ASSERT_NE(text, nullptr) << c.name;
    ASSERT_NE(refused, nullptr) << c.name;
    EXPECT_EQ(text->message(), refused->message()) << c.name;
  }

  // Inside an Any too, as an operation's metadata.
  sv1::OperationMetadata metadata;
  metadata.mutable_end_time()->set_seconds(253402300800);
  google::longrunning::Operation op;
  // Packed into an Any, so checkTimes must unpack it; the message names the outer type and the
  // field inside the packed message.
  op.mutable_metadata()->PackFrom(metadata);
  std::string json;
  error refused = printProtoJSON(op, false, json);
  ASSERT_NE(refused, nullptr);
  ASSERT_NE(checkTimes(op), nullptr);
  EXPECT_EQ(checkTimes(op)->message(), refused->message());
  EXPECT_EQ(checkTimes(op)->message(),
            "cannot write a google.longrunning.Operation as JSON (kovra.sandbox.v1.OperationMetadata.end_time): a "
            "timestamp's seconds are out of range: 253402300800");
}

TEST(CheckTimes, DurationsPastNanosecondsAreRefusedAsText) {
  sv1::Sandbox s;
  auto* d = s.mutable_lifecycle()->mutable_timeout()->mutable_duration();
  d->set_seconds(9223372036);
  std::string json;
  // JSON accepts this duration, while the text check refuses it with "as text" where JSON would
  // say "as JSON".
  EXPECT_EQ(printProtoJSON(s, false, json), nullptr);
  ASSERT_NE(checkTimes(s), nullptr);
  EXPECT_EQ(
      checkTimes(s)->message(),
      "cannot write a kovra.sandbox.v1.Sandbox as text (kovra.sandbox.v1.LifecycleTimeout.duration): a duration's "
      "seconds are out of range: 9223372036");

  // The ends of every range are written.
  d->set_seconds(-9223372035);
  // These are the accepted ends: the lowest duration, the lowest timestamp seconds, and the
  // highest seconds with full nanos; an empty sandbox has nothing to refuse.
  d->set_nanos(-999999999);
  s.mutable_create_time()->set_seconds(-62135596800);
  s.mutable_expire_time()->set_seconds(253402300799);
  s.mutable_expire_time()->set_nanos(999999999);
  EXPECT_EQ(checkTimes(s), nullptr);
  EXPECT_EQ(checkTimes(sv1::Sandbox()), nullptr);
  EXPECT_EQ(checkTime(253402300799, 0), nullptr);
  ASSERT_NE(checkTime(253402300800, 0), nullptr);
  // checkTime alone gives the bare reason without the type and field prefix.
  EXPECT_EQ(checkTime(253402300800, 0)->message(), "a timestamp's seconds are out of range: 253402300800");
}

TEST(LabelsText, SortedByKey) {
  // Pairs are joined with commas in key order for std::map and for protobuf Map, whose iteration
  // order is unspecified; '=' in a value is not escaped.
  EXPECT_EQ(labelsText(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}), "a=1,b=2");
  EXPECT_EQ(labelsText(std::map<std::string, std::string>{}), "");
  google::protobuf::Map<std::string, std::string> m;
  m["z"] = "";
  m["team"] = "core";
  m["a"] = "x=y";
  EXPECT_EQ(labelsText(m), "a=x=y,team=core,z=");
}

// Everything up to and including the project segment is dropped only when something comes before
// "projects/"; a name starting with projects/, or ending at the project, is returned whole.
TEST(OwnerText, PartAfterProject) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"tenants/t/organizations/o/projects/p/agents/a1", "agents/a1"},
      {"organizations/o/projects/p/services/s/revisions/r", "services/s/revisions/r"},
      {"projects/p/agents/a1", "projects/p/agents/a1"},
      {"organizations/o/projects/p", "organizations/o/projects/p"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ownerText(c.name), c.want) << c.name;
}

// Accepted forms are organizations/<id> or tenants/<t>/organizations/<id>, trimmed and returned in
// two-segment form; an empty id, extra segments or another first collection give "".
TEST(OrganizationName, TwoAndFourSegmentForms) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"tenants/t/organizations/o", "organizations/o"},
      {"organizations/o", "organizations/o"},
      {"  organizations/o\n", "organizations/o"},
      {"organizations/o/projects/p", ""},
      {"tenants/t/organizations/", ""},
      {"organizations/", ""},
      {"o", ""},
      {"teams/t/organizations/o", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(organizationName(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace kovra::cli
