// How the fake services read names and parents: a bare project id stands for
// its project, and every form of a name finds one key.
#include <gtest/gtest.h>

#include "testing/fake_resource_support.h"

namespace kovra::fake {
namespace {

TEST(FakeNames, ABareProjectStandsForItsProject) {
  struct Case {
    std::string given, full, key;
  };
  const Case cases[] = {
      {"demo", "projects/demo", "projects/demo"},
      {"demo/services/web", "projects/demo/services/web", "projects/demo/services/web"},
      {"demo/agents/a1/sessions/-", "projects/demo/agents/a1/sessions/-", "projects/demo/agents/a1/sessions/-"},
      {"projects/demo/services/web", "projects/demo/services/web", "projects/demo/services/web"},
      {"organizations/acme/projects/demo/jobs/j1", "organizations/acme/projects/demo/jobs/j1", "projects/demo/jobs/j1"},
      // Names that begin with a collection are not under a project.
      {"organizations/acme", "organizations/acme", "organizations/acme"},
      {"templates/default", "templates/default", "templates/default"},
      {"providers/openai", "providers/openai", "providers/openai"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FullName(c.given), c.full) << c.given;
    EXPECT_EQ(ResourceKey(c.given), c.key) << c.given;
  }
}

TEST(FakeNames, AParentMustNameSomething) {
  std::string out = "unchanged";
  auto st = ParentName("", &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(out, "unchanged");
  ASSERT_TRUE(ParentName("demo", &out).ok());
  EXPECT_EQ(out, "projects/demo");
  ASSERT_TRUE(ParentName("organizations/acme/projects/demo", &out).ok());
  EXPECT_EQ(out, "organizations/acme/projects/demo");
}

}  // namespace
}  // namespace kovra::fake
