// The sandbox list's owner logic: which filters name the owner themselves,
// the filter sent in front of the user's, and the note on hidden sandboxes.
#include <gtest/gtest.h>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/sandbox/sandbox_manage.h"

namespace kovra::cli {
namespace {

TEST(FilterNamesOwner, LooksForAnOwnerTermOutsideQuotedStrings) {
  struct Case {
    std::string filter;
    bool names;
  } cases[] = {
      {"", false},
      {"owner = \"agents/a\"", true},
      {"owner=\"x\"", true},
      {"owner != \"\"", true},
      {"owner:x", true},
      {"state = RUNNING AND (owner:x)", true},
      {"state = RUNNING AND\towner = \"\"", true},
      {"labels.owner = \"x\"", false},
      {"name = \"owner = 1\"", false},
      {"name = \"a \\\" owner = 1\"", false},  // an escaped quote does not end the string
      {"Owner = \"x\"", false},                // case counts
      {"owners = \"x\"", false},
      {"xowner = 1", false},
      {"name = \"unterminated owner = 1", true},  // no closing quote: not a string
  };
  for (const auto& c : cases) EXPECT_EQ(filterNamesOwner(c.filter), c.names) << c.filter;
}

TEST(OwnerFilter, PutsTheClauseInFrontWithoutParentheses) {
  EXPECT_EQ(ownerFilter("owner = \"\"", ""), "owner = \"\"");
  EXPECT_EQ(ownerFilter("owner != \"\"", "a = 1 OR b = 2"), "owner != \"\" AND a = 1 OR b = 2");
}

TEST(HiddenOwnedHint, CountsTheHiddenSandboxes) {
  struct Case {
    int count;
    bool more;
    std::string line;
  } cases[] = {
      {0, false, ""},
      {0, true, ""},
      {1, false, "1 sandbox owned by an agent, a service or a job is hidden; pass --include-owned\n"},
      {7, false, "7 sandboxes owned by agents, services, workers or jobs are hidden; pass --include-owned\n"},
      {200, true,
       "More than 200 sandboxes owned by agents, services, workers or jobs are hidden; pass --include-owned\n"},
  };
  for (const auto& c : cases) {
    StringWriter out, err;
    App app;
    app.env.Stdout = &out;
    app.env.Stderr = &err;
    app.env.StderrIsTerminal = [] { return false; };
    EXPECT_EQ(hiddenOwnedHint(app, c.count, c.more), nullptr);
    EXPECT_EQ(err.text, c.line) << c.count;
    EXPECT_EQ(out.text, "");
  }
}

}  // namespace
}  // namespace kovra::cli
