/*
 * Checks ResourceName and ExpandProject. ResourceName puts a bare id under a project path and a
 * collection. ExpandProject joins a project with an organization.
 */
#include "cli/internal/config/resource_names.h"

#include <gtest/gtest.h>

namespace kovra::config {
namespace {

TEST(ResourceName, BareIdsGoUnderTheProjectPath) {
  struct Case {
    const char* path;
    const char* value;
    const char* want;
  } cases[] = {
      {"p1", "s1", "projects/p1/sandboxes/s1"},
      {"organizations/acme/projects/p1", "s1", "organizations/acme/projects/p1/sandboxes/s1"},
      {"", "projects/p/sandboxes/s1", "projects/p/sandboxes/s1"},
      {"p1", "x/y", "x/y"},
  };
  // A value that already holds a slash is taken as a full name and returned unchanged, even with
  // no project path. A bare id becomes <path>/<collection>/<id>.
  for (const auto& c : cases) {
    std::string out;
    ASSERT_EQ(ResourceName(c.path, "sandboxes", c.value, out), nullptr);
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  EXPECT_EQ(ResourceName("p1", "sandboxes", "", out)->message(), "an empty id names nothing");
  // A bare id with no project set is refused, and the example in the message uses the collection
  // asked for.
  EXPECT_EQ(ResourceName("", "operations", "op1", out)->message(),
            "\"op1\" is a bare id and no project is set to find it in: pass --project (or set KOVRA_PROJECT), or "
            "write the full name, for example projects/{project}/operations/op1");
}

TEST(ExpandProject, WithAndWithoutOrganization) {
  struct Case {
    const char* project;
    const char* organization;
    const char* want;
  } cases[] = {
      {" p1 ", "", "p1"},
      {"", "", ""},
      {"projects/p1", "", "projects/p1"},
      {"p1", "organizations/acme", "organizations/acme/projects/p1"},
      {"projects/p1", "organizations/acme", "organizations/acme/projects/p1"},
      {"tenants/t/organizations/acme/projects/p1", "organizations/acme", "tenants/t/organizations/acme/projects/p1"},
      {"   ", "organizations/acme", "organizations/acme/projects/default"},
  };
  // The project is trimmed. A project already under an organization path is left alone. A blank
  // project with an organization becomes projects/default. With no organization, no "projects/"
  // prefix is added.
  for (const auto& c : cases) EXPECT_EQ(ExpandProject(c.project, c.organization), c.want) << c.project;
}

}  // namespace
}  // namespace kovra::config
