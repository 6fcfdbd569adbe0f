// Help layout, the help command, the order of checks and suggestions.
#include <gtest/gtest.h>

#include "tests/cli/internal/command/tree.h"

namespace kovra::command {
namespace {

using testing::Tree;

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(Help, GroupLayoutWithGlobalFlags) {
  Tree t;
  t.config->run = [](Command& c, const std::vector<std::string>&) -> error { return nullptr; };
  ASSERT_EQ(t.root->execute({"config", "--help"}), nullptr);
  EXPECT_EQ(t.out.text,
            "Manage profiles and their settings\n"
            "\n"
            "Usage:\n"
            "  app config [flags]\n"
            "  app config [command]\n"
            "\n"
            "Available Commands:\n"
            "  delete Delete a profile and its stored API key or sign-in\n"
            "  list   List the profiles\n"
            "  set    Set a setting of a profile\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for config\n"
            "\n"
            "Global Flags:\n"
            "      --organization string   organization to act in\n"
            "  -o, --output string         output format: text or json (default \"text\")\n"
            "      --profile string        profile to use\n"
            "\n"
            "Use \"app config [command] --help\" for more information about a command.\n");
}

TEST(Help, LeafLayoutWithEveryFlagKindAndSection) {
  Tree t;
  t.get->aliases = {"show", "describe"};
  t.get->description = "Show a sandbox, with its state.\n\n";
  t.get->example = "  app sandbox get sb-1\n  app sandbox get sb-1 --wait 5m";
  std::string mode, note;
  int retries;
  Duration timeout;
  bool yes;
  auto& f = t.get->flags();
  f.String(&mode, "mode", 0, "fast", "mode");
  f.String(&note, "note", 0, "", "first line\nsecond line");
  f.Int(&retries, "retries", 0, 3, "retries");
  f.DurationFlag(&timeout, "timeout", 0, std::chrono::minutes(5), "timeout");
  f.Bool(&yes, "yes", 0, true, "answer yes");
  ASSERT_EQ(t.root->execute({"sandbox", "get", "-h"}), nullptr);
  EXPECT_EQ(t.out.text,
            "Show a sandbox, with its state.\n"
            "\n"
            "Usage:\n"
            "  app sandbox get <sandbox> [flags]\n"
            "\n"
            "Aliases:\n"
            "  get, show, describe\n"
            "\n"
            "Examples:\n"
            "  app sandbox get sb-1\n"
            "  app sandbox get sb-1 --wait 5m\n"
            "\n"
            "Flags:\n"
            "      --big int64           a 64-bit number\n"
            "  -c, --count int           how many\n"
            "  -f, --force               do it anyway\n"
            "  -h, --help                help for get\n"
            "  -l, --label stringArray   a label (repeatable)\n"
            "      --mode string         mode (default \"fast\")\n"
            "      --n32 int32           a 32-bit number\n"
            "  -n, --name string         a name\n"
            "      --note string         first line\n"
            "                            second line\n"
            "      --ratio float         a ratio\n"
            "      --retries int         retries (default 3)\n"
            "      --timeout duration    timeout (default 5m0s)\n"
            "      --wait duration       how long to wait\n"
            "      --yes                 answer yes (default true)\n"
            "\n"
            "Global Flags:\n"
            "      --organization string   organization of the sandbox\n"
            "  -o, --output string         output format: text or json (default \"text\")\n"
            "      --profile string        profile to use\n");
}

TEST(Help, RootListsHelpAndHidesHiddenCommandsAndFlags) {
  Tree t;
  ASSERT_EQ(t.root->execute({"--help"}), nullptr);
  EXPECT_EQ(t.out.text,
            "Work with apps\n"
            "\n"
            "Usage:\n"
            "  app [flags]\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  config  Manage profiles and their settings\n"
            "  help    Help about any command\n"
            "  sandbox Manage sandboxes\n"
            "\n"
            "Flags:\n"
            "  -h, --help                  help for app\n"
            "      --organization string   organization to act in\n"
            "  -o, --output string         output format: text or json (default \"text\")\n"
            "      --profile string        profile to use\n"
            "  -v, --version               version for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
}

TEST(Help, GroupWithoutHandlerPrintsItsHelp) {
  Tree t;
  ASSERT_EQ(t.root->execute({"sandbox"}), nullptr);
  EXPECT_TRUE(t.trace.empty());
  EXPECT_TRUE(startsWith(t.out.text, "Manage sandboxes\n\nUsage:\n  app sandbox [command]\n\nAvailable Commands:\n"));
  EXPECT_EQ(t.out.text, t.sandbox->helpText());
}

TEST(Help, NoDescriptionNoLeadingText) {
  Command bare("bare");
  EXPECT_EQ(bare.helpText(), "Usage:\n\nFlags:\n  -h, --help   help for bare\n");
}

TEST(HelpCommand, PrintsTheNamedCommandsHelp) {
  Tree viaFlag;
  ASSERT_EQ(viaFlag.root->execute({"--help"}), nullptr);
  Tree t;
  ASSERT_EQ(t.root->execute({"help"}), nullptr);
  EXPECT_EQ(t.out.text, viaFlag.out.text);

  Tree leaf;
  ASSERT_EQ(leaf.root->execute({"help", "sandbox", "new"}), nullptr);
  EXPECT_TRUE(startsWith(leaf.out.text,
                         "Create a sandbox\n\nUsage:\n  app sandbox create [flags]\n\nAliases:\n  create, new\n"));
}

TEST(HelpCommand, OwnHelpAndUnknownTopics) {
  Tree t;
  ASSERT_EQ(t.root->execute({"help", "help"}), nullptr);
  EXPECT_TRUE(startsWith(t.out.text,
                         "Help provides help for any command in the application.\n"
                         "Simply type app help [path to command] for full details.\n"
                         "\n"
                         "Usage:\n"
                         "  app help [command] [flags]\n"
                         "\n"
                         "Flags:\n"
                         "  -h, --help   help for help\n"))
      << t.out.text;

  Tree u;
  error e = u.root->execute({"help", "sandbox", "nope"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), "usage: unknown help topic [sandbox nope]");
  EXPECT_EQ(u.out.text, "");

  Tree plain;
  plain.root->usageErrorFunc = nullptr;
  e = plain.root->execute({"help", "xyzzy"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), "unknown help topic [xyzzy]");
}

TEST(HelpCommand, NotAddedToARootWithoutSubcommands) {
  Command solo("solo");
  std::vector<std::string> got;
  solo.run = [&](Command&, const std::vector<std::string>& a) -> error {
    got = a;
    return nullptr;
  };
  ASSERT_EQ(solo.execute({"help"}), nullptr);
  EXPECT_EQ(got, std::vector<std::string>{"help"});
}

TEST(Order, FlagErrorComesBeforeHelp) {
  Tree t;
  error e = t.root->execute({"sandbox", "get", "--help", "--bogus"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), "unknown flag: --bogus");
  EXPECT_EQ(t.out.text, "");
}

TEST(Order, HelpAndVersionComeBeforeTheArgumentRuleAndPreRun) {
  Tree t;
  ASSERT_EQ(t.root->execute({"sandbox", "get", "a", "b", "-o", "yaml", "--help"}), nullptr);
  EXPECT_EQ(t.out.text, t.get->helpText());
  EXPECT_TRUE(t.trace.empty());

  for (const char* form : {"-v", "--version"}) {
    Tree v;
    ASSERT_EQ(v.root->execute({form, "-o", "yaml"}), nullptr);
    EXPECT_EQ(v.out.text, "app version 1.2.3\n");
    EXPECT_TRUE(v.trace.empty());
  }
}

TEST(Order, ArgumentRuleBeforePreRunBeforeHandler) {
  Tree t;
  error e = t.root->execute({"sandbox", "get", "a", "b", "-o", "yaml"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), "app sandbox get takes at most 1 argument");
  EXPECT_TRUE(t.trace.empty());

  Tree p;
  e = p.root->execute({"-o", "yaml", "config", "list"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), "bad output yaml");
  EXPECT_EQ(p.trace, std::vector<std::string>{"preRun app config list"});

  Tree ok;
  ASSERT_EQ(ok.root->execute({"config", "list", "-o", "json"}), nullptr);
  EXPECT_EQ(ok.trace, (std::vector<std::string>{"preRun app config list", "run app config list"}));
}

TEST(Order, VersionFlagOnlyWithAVersion) {
  Tree t;
  t.root->version.clear();
  error e = t.root->execute({"--version"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), "unknown flag: --version");
}

TEST(Suggestions, DistanceAndPrefixInNameOrder) {
  StringWriter out;
  Command group("group");
  group.out = &out;
  auto runnable = [&](const char* use) -> Command& {
    Command& c = group.add(std::make_unique<Command>(use));
    c.run = [](Command&, const std::vector<std::string>&) -> error { return nullptr; };
    return c;
  };
  for (const char* n : {"logs", "login", "create", "logout", "job", "delete"}) runnable(n);
  runnable("lost").hidden = true;
  runnable("logo").deprecated = "use logs";
  group.add(std::make_unique<Command>("logbook"));  // neither runnable nor with subcommands
  auto& nested = group.add(std::make_unique<Command>("logic"));
  nested.add(std::make_unique<Command>("inner")).run = [](Command&, const std::vector<std::string>&) -> error {
    return nullptr;
  };
  (void)group.execute({"--help"});  // only to add the help command, which is never suggested

  struct Row {
    const char* typed;
    std::vector<std::string> want;
  };
  for (const Row& r : std::vector<Row>{
           {"craete", {"create"}},
           {"log", {"job", "logic", "login", "logout", "logs"}},
           {"LOGS", {"logic", "login", "logs"}},
           {"hel", {}},
           {"xyzzy", {}},
           {"", {"create", "delete", "job", "logic", "login", "logout", "logs"}},
       })
    EXPECT_EQ(group.suggestionsFor(r.typed), r.want) << r.typed;

  group.suggestionsMinimumDistance = 1;
  EXPECT_EQ(group.suggestionsFor("craete"), std::vector<std::string>{});
  EXPECT_EQ(group.suggestionsFor("creat"), std::vector<std::string>{"create"});
  group.suggestionsMinimumDistance = 0;
  EXPECT_EQ(group.suggestionsFor("craete"), std::vector<std::string>{"create"});
}

TEST(Suggestions, EditDistance) {
  EXPECT_EQ(editDistance("", "abc", false), 3);
  EXPECT_EQ(editDistance("kitten", "sitting", false), 3);
  EXPECT_EQ(editDistance("ABC", "abc", true), 0);
  EXPECT_EQ(editDistance("ABC", "abc", false), 3);
  EXPECT_EQ(editDistance("sandbx", "sandbox", true), 1);
}

}  // namespace
}  // namespace kovra::command
