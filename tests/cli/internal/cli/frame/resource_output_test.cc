#include "cli/internal/cli/frame/resource_output.h"

#include <google/protobuf/map.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

namespace kovra::cli {
namespace {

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
  EXPECT_EQ(timeText(t), "2026-01-02T03:04:05Z");
  EXPECT_EQ(timeText(&t), "2026-01-02T03:04:05Z");
  EXPECT_EQ(timeText(nullptr), "");
  EXPECT_EQ(timeText(-1, 500000000), "1969-12-31T23:59:59Z");

  google::protobuf::Timestamp later;
  later.set_seconds(1767323045 + 3600);
  auto rows = timeRows({{"created", &t}, {"updated", nullptr}, {"ended", &later}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "created");
  EXPECT_EQ(rows[1].key, "ended");
  EXPECT_EQ(rows[1].value, "2026-01-02T04:04:05Z");
}

TEST(LabelsText, SortedByKey) {
  EXPECT_EQ(labelsText(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}), "a=1,b=2");
  EXPECT_EQ(labelsText(std::map<std::string, std::string>{}), "");
  google::protobuf::Map<std::string, std::string> m;
  m["z"] = "";
  m["team"] = "core";
  m["a"] = "x=y";
  EXPECT_EQ(labelsText(m), "a=x=y,team=core,z=");
}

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
