// Finding the command and parsing its flags: a table of command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/cli/internal/command/tree.h"

namespace kovra::command {
namespace {

using testing::Tree;

std::string valueText(const Flag& f) {
  switch (f.type) {
    case FlagType::String: return *static_cast<std::string*>(f.target);
    case FlagType::Bool: return *static_cast<bool*>(f.target) ? "true" : "false";
    case FlagType::Int: return std::to_string(*static_cast<int*>(f.target));
    case FlagType::Int32: return std::to_string(*static_cast<int32_t*>(f.target));
    case FlagType::Int64: return std::to_string(*static_cast<int64_t*>(f.target));
    case FlagType::Float64: {
      std::ostringstream s;
      s << *static_cast<double*>(f.target);
      return s.str();
    }
    case FlagType::Duration: return durationText(*static_cast<Duration*>(f.target));
    case FlagType::StringArray: {
      std::string s = "[";
      for (auto& v : *static_cast<std::vector<std::string>*>(f.target)) s += (s.size() > 1 ? "|" : "") + v;
      return s + "]";
    }
  }
  return "?";
}

// The flags of cmd that were given, as "name=value" in name order.
std::string givenFlags(Command& cmd) {
  std::vector<std::string> given;
  std::set<const Flag*> seen;
  auto visit = [&](FlagSet& set) {
    for (auto& f : set.all())
      if (cmd.flag(f->name) == f.get() && f->changed && seen.insert(f.get()).second)
        given.push_back(f->name + "=" + valueText(*f));
  };
  visit(cmd.flags());
  for (Command* c = &cmd; c != nullptr; c = c->parent()) visit(c->persistentFlags());
  std::sort(given.begin(), given.end());
  std::string out;
  for (auto& g : given) out += (out.empty() ? "" : " ") + g;
  return out;
}

Command* byPath(Command& root, const std::string& path) {
  Command* c = &root;
  std::istringstream words(path);
  std::string w;
  words >> w;  // the root's own name
  while (words >> w) c = c->findChild(w);
  return c;
}

struct Case {
  std::vector<std::string> words;
  std::string command;  // the path of the command found
  std::string given;    // givenFlags of that command
  std::vector<std::string> args;
  int dash = -1;
  std::string error = "";  // empty for success
};

class ParseTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTable, FindsCommandAndSetsFlags) {
  const Case& c = GetParam();
  std::string line;
  for (auto& w : c.words) line += " " + w;
  SCOPED_TRACE("app" + line);
  Tree t;
  error e = t.root->execute(c.words);
  ASSERT_FALSE(t.trace.empty()) << "nothing ran";
  std::string last = t.trace.back();
  std::string found = last.substr(last.find(' ') + 1);
  EXPECT_EQ(found, c.command);
  if (c.error.empty()) {
    ASSERT_EQ(e, nullptr) << e->message();
    EXPECT_EQ(last.substr(0, 4), "run ");
    EXPECT_EQ(t.args, c.args);
    EXPECT_EQ(t.argsLenAtDash, c.dash);
  } else {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message(), c.error);
    EXPECT_EQ(last.substr(0, 10), "flagError ");
    EXPECT_EQ(t.out.text, "");
  }
  Command* cmd = byPath(*t.root, found);
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(givenFlags(*cmd), c.given);
}

const std::string kGet = "app sandbox get";

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseTable,
    ::testing::Values(
        // Where flags may stand, and the forms of a value.
        Case{{"sandbox", "get", "x"}, kGet, "", {"x"}},
        Case{{"-o", "json", "sandbox", "get", "x"}, kGet, "output=json", {"x"}},
        Case{{"sandbox", "--output", "json", "get", "x"}, kGet, "output=json", {"x"}},
        Case{{"sandbox", "get", "x", "--output=json"}, kGet, "output=json", {"x"}},
        Case{{"sandbox", "get", "-ojson"}, kGet, "output=json", {}},
        Case{{"sandbox", "get", "-o=json", "x"}, kGet, "output=json", {"x"}},
        Case{{"--profile=", "sandbox", "get"}, kGet, "profile=", {}},
        Case{{"--force", "sandbox", "get"}, "app", "", {}, -1, "unknown flag: --force"},
        // A value may begin with a dash; a bool never takes the next word.
        Case{{"sandbox", "get", "--wait", "-1s"}, kGet, "wait=-1s", {}},
        Case{{"sandbox", "get", "--name", "-x", "--", "y"}, kGet, "name=-x", {"y"}, 0},
        Case{{"sandbox", "get", "--force", "x"}, kGet, "force=true", {"x"}},
        Case{{"sandbox", "get", "--force=false"}, kGet, "force=false", {}},
        Case{{"sandbox", "get", "-f=0", "--force=T"}, kGet, "force=true", {}},
        Case{{"sandbox", "get", "-fnbox"}, kGet, "force=true name=box", {}},
        Case{{"sandbox", "get", "-fn", "box"}, kGet, "force=true name=box", {}},
        // Durations, numbers and repeatable strings.
        Case{{"sandbox", "get", "--wait", "0"}, kGet, "wait=0s", {}},
        Case{{"sandbox", "get", "--wait=1h30m"}, kGet, "wait=1h30m0s", {}},
        Case{{"sandbox", "get", "--wait", ".5s"}, kGet, "wait=500ms", {}},
        Case{{"sandbox", "get", "-c", "0x10", "--n32=-7", "--big", "9223372036854775807", "--ratio", "2.5"},
             kGet,
             "big=9223372036854775807 count=16 n32=-7 ratio=2.5",
             {}},
        Case{{"sandbox", "get", "--label", "a,b", "-l", "c", "-l="}, kGet, "label=[a,b|c|]", {}},
        // Hidden flags are parsed; a lone dash is an argument.
        Case{{"sandbox", "get", "--secret", "s", "-", "--debug"}, kGet, "debug=true secret=s", {"-"}},
        // "--" ends the flags; the count of arguments before it is kept.
        Case{{"sandbox", "get", "x", "--"}, kGet, "", {"x"}, 1},
        Case{{"sandbox", "get", "--", "-o"}, kGet, "", {"-o"}, 0}, Case{{"--", "sandbox"}, "app", "", {"sandbox"}, 0},
        // Aliases; names are case-sensitive; the walk stops at a non-name.
        Case{{"sandbox", "new"}, "app sandbox create", "", {}}, Case{{"Sandbox"}, "app", "", {"Sandbox"}},
        Case{{"extra", "sandbox"}, "app", "", {"extra", "sandbox"}},
        // The sandbox group's --organization shadows the root's.
        Case{{"sandbox", "get", "--organization", "o1"}, kGet, "organization=o1", {}},
        // Errors: the binding texts, and parsing stops at the first bad flag.
        Case{{"sandbox", "get", "--bogus", "-o", "json"}, kGet, "", {}, -1, "unknown flag: --bogus"},
        Case{{"sandbox", "get", "-o", "json", "--bogus=1"}, kGet, "output=json", {}, -1, "unknown flag: --bogus"},
        Case{{"sandbox", "get", "-z"}, kGet, "", {}, -1, "unknown shorthand flag: 'z' in -z"},
        Case{{"sandbox", "get", "-fz"}, kGet, "force=true", {}, -1, "unknown shorthand flag: 'z' in -fz"},
        Case{{"config", "-v"}, "app config", "", {}, -1, "unknown shorthand flag: 'v' in -v"},
        Case{{"sandbox", "get", "--name"}, kGet, "", {}, -1, "flag needs an argument: --name"},
        Case{{"sandbox", "get", "-n"}, kGet, "", {}, -1, "flag needs an argument: 'n' in -n"},
        Case{{"sandbox", "get", "--count", "x"},
             kGet,
             "",
             {},
             -1,
             "invalid argument \"x\" for \"-c, --count\" flag: invalid syntax"},
        Case{{"sandbox", "get", "--count", "99999999999"},
             kGet,
             "",
             {},
             -1,
             "invalid argument \"99999999999\" for \"-c, --count\" flag: value out of range"},
        Case{{"sandbox", "get", "--n32", "2147483648"},
             kGet,
             "",
             {},
             -1,
             "invalid argument \"2147483648\" for \"--n32\" flag: value out of range"},
        Case{{"sandbox", "get", "--ratio", "1.5x"},
             kGet,
             "",
             {},
             -1,
             "invalid argument \"1.5x\" for \"--ratio\" flag: invalid syntax"},
        Case{{"sandbox", "get", "-f=maybe"},
             kGet,
             "",
             {},
             -1,
             "invalid argument \"maybe\" for \"-f, --force\" flag: invalid syntax"},
        Case{{"sandbox", "get", "--wait", "5"},
             kGet,
             "",
             {},
             -1,
             "invalid argument \"5\" for \"--wait\" flag: invalid duration \"5\""},
        Case{{"sandbox", "get", "---x"}, kGet, "", {}, -1, "bad flag syntax: ---x"},
        Case{{"sandbox", "get", "--=x"}, kGet, "", {}, -1, "bad flag syntax: --=x"},
        Case{{"sandbox", "get", "-=x"}, kGet, "", {}, -1, "bad flag syntax: -=x"}));

TEST(Parse, ShadowedFlagLeavesTheOuterOneAlone) {
  Tree t;
  ASSERT_EQ(t.root->execute({"sandbox", "get", "--organization", "o1"}), nullptr);
  EXPECT_EQ(t.sandboxOrganization, "o1");
  EXPECT_EQ(t.organization, "");
  EXPECT_TRUE(t.get->changed("organization"));
  EXPECT_FALSE(t.root->flag("organization")->changed);
}

TEST(Parse, GivenMarkIsSetEvenForTheDefaultValue) {
  Tree t;
  ASSERT_EQ(t.root->execute({"-o", "text", "config", "list"}), nullptr);
  EXPECT_TRUE(t.config->changed("output"));
  EXPECT_FALSE(t.config->changed("profile"));
  EXPECT_FALSE(t.config->changed("no-such-flag"));
}

TEST(Parse, FlagErrorFuncShapesTheError) {
  Tree t;
  t.root->flagErrorFunc = [](const Command&, error e) { return wrapError("usage: " + e->message(), e); };
  error e = t.root->execute({"--nope"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), "usage: unknown flag: --nope");

  Tree plain;
  plain.root->flagErrorFunc = nullptr;
  e = plain.root->execute({"--nope"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), "unknown flag: --nope");
}

// Words become text fields of requests, which hold UTF-8 only: a flag value
// or an argument that is not UTF-8 is refused before the command runs.
TEST(Parse, TextThatIsNotUTF8IsRefused) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"sandbox", "get", "--name", "x\xff"},
       "invalid argument \"x\\xff\" for \"-n, --name\" flag: not valid UTF-8 text"},
      {{"sandbox", "get", "-nx\xc3("}, "invalid argument \"x\\xc3(\" for \"-n, --name\" flag: not valid UTF-8 text"},
      {{"sandbox", "get", "a\xed\xa0\x80"}, "usage: invalid argument \"a\\xed\\xa0\\x80\": not valid UTF-8 text"},
      // The value is quoted with its password hidden, as an address's is.
      {{"sandbox", "get", "--name", "pu:S3cret\xffPW@127.0.0.1:1"},
       "invalid argument \"pu:***@127.0.0.1:1\" for \"-n, --name\" flag: not valid UTF-8 text"},
      {{"sandbox", "get", "https://u:S3cret\xffPW@host/h"},
       "usage: invalid argument \"https://u:***@host/h\": not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    Tree t;
    error e = t.root->execute(c.words);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message(), c.want);
    for (const auto& step : t.trace) EXPECT_EQ(step.rfind("run", 0), std::string::npos) << step;
  }
}

// A subcommand added lazily is built only when something needs it: the
// command line that names it, an alias lookup, help or completion. The
// root's build hook sees each one before it runs.
TEST(Lazy, BuiltOnlyWhenNeeded) {
  StringWriter out;
  auto make = [](std::vector<std::string>& built, std::string name, std::string alias) {
    return [&built, name, alias] {
      built.push_back(name);
      auto group = std::make_unique<Command>(name, "the " + name + " group");
      if (!alias.empty()) group->aliases = {alias};
      auto leaf = std::make_unique<Command>("get", "Get one");
      leaf->run = [](Command& cmd, const std::vector<std::string>&) -> error {
        return cmd.root()->out->write("ran " + cmd.commandPath() + "\n");
      };
      group->add(std::move(leaf));
      return group;
    };
  };
  auto setUp = [&](std::vector<std::string>& built, std::vector<std::string>& hooked) {
    auto root = std::make_unique<Command>("app", "An app");
    root->out = &out;
    root->addLazy("alpha", make(built, "alpha", ""));
    root->addLazy("beta", make(built, "beta", "b"));
    root->onBuild = [&hooked](Command& cmd) { hooked.push_back(cmd.commandPath()); };
    return root;
  };
  std::vector<std::string> built, hooked;

  auto root = setUp(built, hooked);
  ASSERT_EQ(root->execute({"beta", "get"}), nullptr);
  EXPECT_EQ(out.text, "ran app beta get\n");
  EXPECT_EQ(built, std::vector<std::string>{"beta"});
  EXPECT_EQ(hooked, std::vector<std::string>{"app beta"});
  EXPECT_TRUE(root->hasSubcommands());

  // An alias is looked for only once no name matched, and finds a command
  // not built yet.
  built.clear(), hooked.clear(), out.text.clear();
  root = setUp(built, hooked);
  ASSERT_EQ(root->execute({"b", "get"}), nullptr);
  EXPECT_EQ(out.text, "ran app beta get\n");

  // Help lists every subcommand, so it builds them all, each once.
  built.clear(), hooked.clear(), out.text.clear();
  root = setUp(built, hooked);
  ASSERT_EQ(root->execute({"--help"}), nullptr);
  EXPECT_NE(out.text.find("  alpha the alpha group\n  beta  the beta group\n"), std::string::npos) << out.text;
  EXPECT_EQ(built, (std::vector<std::string>{"alpha", "beta"}));
  (void)root->completionScript("bash");
  EXPECT_EQ(built.size(), 2u);
}

}  // namespace
}  // namespace kovra::command
