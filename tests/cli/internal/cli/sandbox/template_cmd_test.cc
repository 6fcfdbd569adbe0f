// The pure pieces of the template family: the deleted-name output, version
// names and the project path of template lists.
#include "cli/internal/cli/sandbox/template_cmd.h"

#include <gtest/gtest.h>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/client/client.h"

namespace kovra::cli {
namespace {

TEST(WriteDeleted, BareNameOrOneLineOfJSON) {
  struct Case {
    std::string output;
    std::string name;
    std::string want;
  } cases[] = {
      {"text", "projects/p1/templates/t1", "projects/p1/templates/t1\n"},
      {"json", "projects/p1/templates/t1", "{\"name\":\"projects/p1/templates/t1\"}\n"},
      // Written by a JSON encoder: control characters as JSON escapes, and
      // quotes, backslashes and <> as JSON has them.
      {"json", "a\x07\"b\\<c>", "{\"name\":\"a\\u0007\\\"b\\\\<c>\"}\n"},
  };
  for (const auto& c : cases) {
    StringWriter out;
    App app;
    app.env.Stdout = &out;
    app.output = c.output;
    ASSERT_EQ(writeDeleted(app, c.name), nullptr);
    EXPECT_EQ(out.text, c.want) << c.name;
  }
}

TEST(VersionName, IdNameOrRefusal) {
  std::string out;
  ASSERT_EQ(versionName("projects/p/templates/t", "v1", out), nullptr);
  EXPECT_EQ(out, "projects/p/templates/t/versions/v1");
  ASSERT_EQ(versionName("projects/p/templates/t", "projects/q/templates/u/versions/v2", out), nullptr);
  EXPECT_EQ(out, "projects/q/templates/u/versions/v2");
  error err = versionName("projects/p/templates/t", "", out);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), "an empty id names no version");
}

TEST(TemplateProject, ArgumentThenSettingThenDefault) {
  client::Client c;
  c.Organization = "organizations/acme";
  c.Project = "organizations/acme/projects/p1";
  EXPECT_EQ(templateProject(c, true, "p2"), "organizations/acme/projects/p2");
  EXPECT_EQ(templateProject(c, false, ""), "organizations/acme/projects/p1");
  c.Organization = "";
  EXPECT_EQ(templateProject(c, true, "p2"), "projects/p2");
  c.Project = "p1";
  EXPECT_EQ(templateProject(c, false, ""), "projects/p1");
  c.Project = "";
  EXPECT_EQ(templateProject(c, false, ""), "projects/default");
}

}  // namespace
}  // namespace kovra::cli
