// The run function end to end in-process: global flags, the order of checks,
// exit statuses and how failures are rendered.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>

#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/exit_status.h"
#include "cli/internal/cli/frame/terminal.h"
#include "cli/internal/cli/root.h"

namespace kovra::cli {
namespace {

struct runResult {
  int status;
  std::string out;
  std::string err;
};

Environment testEnvironment(std::map<std::string, std::string> vars, Writer& out, Writer& err, StringReader& in) {
  Environment env;
  env.Getenv = [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  env.UserConfigDir = [](std::string& dir) -> error {
    dir = "/nonexistent-config";
    return nullptr;
  };
  env.Stdin = &in;
  env.Stdout = &out;
  env.Stderr = &err;
  env.StdinIsTerminal = [] { return false; };
  env.StderrIsTerminal = [] { return false; };
  return env;
}

runResult run(std::vector<std::string> words, std::map<std::string, std::string> vars = {}) {
  StringWriter out, err;
  StringReader in("");
  int status = Run(words, testEnvironment(std::move(vars), out, err, in));
  return {status, out.text, err.text};
}

TEST(Run, VersionAndHelp) {
  for (auto words : std::vector<std::vector<std::string>>{{"-v"}, {"--version"}}) {
    auto r = run(words);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kovra version 0.30.1\n");
    EXPECT_EQ(r.err, "");
  }
  auto bare = run({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out.rfind(
                "Work with Kovra sandboxes, services and agents\n\nUsage:\n  kovra [flags]\n  kovra [command]\n", 0),
            0u)
      << bare.out;
  EXPECT_NE(bare.out.find("\nUse \"kovra [command] --help\" for more information about a command.\n"),
            std::string::npos);
  EXPECT_EQ(run({"help"}).out, bare.out);
  EXPECT_EQ(run({"--help"}).out, bare.out);
  EXPECT_NE(bare.out.find("  -o, --output string         output format: text or json (default \"text\")\n"),
            std::string::npos)
      << bare.out;
}

// The top-level commands are built on demand under the names they are
// registered with: every command help lists is found by its name, and a
// command found that way carries the argument rules of the whole tree.
TEST(Root, TopLevelCommandsFoundByTheirNames) {
  App app;
  StringWriter out;
  app.env.Stdout = &out;
  auto listed = rootCommand(app);
  auto fresh = rootCommand(app);
  for (command::Command* c : listed->sortedCommands()) {
    command::Command* found = fresh->findChild(c->name());
    ASSERT_NE(found, nullptr) << c->name();
    EXPECT_EQ(found->name(), c->name());
    EXPECT_TRUE(static_cast<bool>(found->args)) << c->name();
    for (command::Command* sub : found->sortedCommands())
      EXPECT_TRUE(static_cast<bool>(sub->args)) << sub->commandPath();
  }
  EXPECT_EQ(fresh->helpText(), listed->helpText());
}

// The program prints the completion scripts made when it was built; they
// are the scripts the command tree makes now.
TEST(Root, PrebuiltCompletionScriptsMatchTheTree) {
  const char* binary = std::getenv("KOVRA_BINARY");
  if (binary == nullptr || access(binary, X_OK) != 0) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
  App app;
  StringWriter out;
  app.env.Stdout = &out;
  auto root = rootCommand(app);
  for (std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    std::string command = std::string("'") + binary + "' completion " + shell;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string printed;
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) printed.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << shell;
    EXPECT_TRUE(printed == root->completionScript(shell)) << shell << " script differs";
    EXPECT_GT(printed.size(), 1000u) << shell;
  }
}

TEST(Run, UsageErrorsExitTwo) {
  struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"xyzzy"}, "Error: unknown command \"xyzzy\" for \"kovra\"\n"},
      {{"-o", "yaml"}, "Error: --output takes text or json, not \"yaml\"\n"},
      {{"-o", "JSON"}, "Error: --output takes text or json, not \"JSON\"\n"},
      {{"--nope", "-o", "json"}, "Error: unknown flag: --nope\n"},
      {{"completion", "-v"}, "Error: unknown shorthand flag: 'v' in -v\n"},
  };
  for (auto& c : cases) {
    auto r = run(c.words);
    EXPECT_EQ(r.status, 2) << c.words[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Run, FlagErrorAfterJsonOutputIsRenderedAsJson) {
  auto r = run({"-o", "json", "--nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "{\n  \"error\": {\n    \"message\": \"unknown flag: --nope\"\n  }\n}\n");
}

TEST(Run, SuggestionsComeInNameOrder) {
  auto r = run({"completio"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: unknown command \"completio\" for \"kovra\"; did you mean completion?\n");
}

TEST(Run, AskpassOnlyForExactlyOne) {
  auto r = run({"Password:"}, {{"KOVRA_SSH_ASKPASS", "1"}, {"KOVRA_SSH_ASKPASS_PASSWORD", "s3cret"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "s3cret\n");
  auto refused = run({"Enter", "passphrase:"}, {{"KOVRA_SSH_ASKPASS", "1"}, {"KOVRA_SSH_ASKPASS_PASSWORD", "x"}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kovra: the SSH prompt \"Enter passphrase:\" is not answered\n");
  for (std::string v : {"1 ", "yes", "true"}) {
    auto normal = run({"Password:"}, {{"KOVRA_SSH_ASKPASS", v}, {"KOVRA_SSH_ASKPASS_PASSWORD", "s3cret"}});
    EXPECT_EQ(normal.status, 2) << v;
    EXPECT_EQ(normal.out, "");
  }
}

TEST(ArgumentRules, Messages) {
  command::Command root("kovra");
  auto& sandbox = root.add(std::make_unique<command::Command>("sandbox"));
  auto& get = sandbox.add(std::make_unique<command::Command>("get <sandbox>"));
  EXPECT_EQ(exactArgs(1)(get, {"a", "b"})->message(), "\"kovra sandbox get\" takes 1 argument(s), got 2");
  EXPECT_EQ(exactArgs(1)(get, {"a"}), nullptr);
  EXPECT_EQ(rangeArgs(1, 2)(get, {})->message(), "\"kovra sandbox get\" takes 1 to 2 argument(s), got 0");
  EXPECT_EQ(noArguments()(get, {"extra"})->message(), "\"kovra sandbox get\" takes no argument, got \"extra\"");
  EXPECT_EQ(unknownSubcommand()(sandbox, {"help"}), nullptr);
  auto err = exactArgs(0)(get, {"x"});
  auto* usage = find<config::Error>(err);
  ASSERT_NE(usage, nullptr);
  EXPECT_TRUE(usage->Usage);
}

// A writer that fails as an allocation does when the memory has run out,
// or with another exception whose text must not be shown.
class throwingWriter final : public Writer {
 public:
  explicit throwingWriter(bool outOfMemory) : outOfMemory_(outOfMemory) {}
  error write(std::string_view) override {
    if (outOfMemory_) throw std::bad_alloc();
    throw std::runtime_error("secretpart");
  }

 private:
  bool outOfMemory_;
};

// An exception that reaches the run is an error with status 1, written in
// the run's output mode; it never escapes to end the program by abort.
TEST(Run, AnExceptionIsAnErrorWithStatus1) {
  struct Case {
    bool outOfMemory;
    const char* output;
    const char* want;
  };
  for (const Case& c : {Case{true, "text", "Error: out of memory\n"},
                        Case{true, "json", "{\n  \"error\": {\n    \"message\": \"out of memory\"\n  }\n}\n"},
                        Case{false, "text", "Error: the command stopped on an internal failure\n"}}) {
    SCOPED_TRACE(c.want);
    throwingWriter out(c.outOfMemory);
    StringWriter err;
    StringReader in("");
    EXPECT_EQ(cli::Run({"-o", c.output, "--version"}, testEnvironment({}, out, err, in)), 1);
    EXPECT_EQ(err.text, c.want);
  }
}

// An exception that escapes a thread of the program ends it with status 1
// and the error on standard error (as JSON once the run's errors are), not
// with an abort.
TEST(EndFailuresWithStatus1DeathTest, AnExceptionEscapingAThreadEndsTheProgramWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        endFailuresWithStatus1();
        std::thread([] { throw std::bad_alloc(); }).join();
      },
      ::testing::ExitedWithCode(1), "^Error: out of memory\n$");
  EXPECT_EXIT(
      {
        endFailuresWithStatus1();
        std::thread([] { throw std::runtime_error("secretpart"); }).join();
      },
      ::testing::ExitedWithCode(1), "^Error: the command stopped on an internal failure\n$");
  auto jsonRunThenThreadFailure = [] {
    endFailuresWithStatus1();
    StringWriter out, err;
    StringReader in("");
    (void)cli::Run({"-o", "json", "completion", "bash"}, testEnvironment({}, out, err, in));
    std::thread([] { throw std::bad_alloc(); }).join();
  };
  EXPECT_EXIT(jsonRunThenThreadFailure(), ::testing::ExitedWithCode(1),
              "^\\{\n  \"error\": \\{\n    \"message\": \"out of memory\"\n  }\n}\n$");
}

TEST(ExitError, StatusAndMessage) {
  exitError bare(3, nullptr);
  EXPECT_EQ(bare.message(), "exit status 3");
  exitError wrapped(3, usageError("bad"));
  EXPECT_EQ(wrapped.message(), "bad");
}

TEST(Resized, OneSlotAndStop) {
  auto r = resizeSignals(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Once stop returns the ticker offers nothing more, so the slot can be
  // read without racing a tick that lands between two reads.
  r.stop();
  // Many periods passed, yet one tick waits, not one per period.
  EXPECT_TRUE(r.ticks->receive(std::chrono::milliseconds(0)));
  EXPECT_FALSE(r.ticks->receive(std::chrono::milliseconds(0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(r.ticks->pending());
}

TEST(UntilInterrupted, TerminationCancelsTheContext) {
  Environment env;
  auto [ctx, cancel] = env.untilInterrupted(Context::background());
  EXPECT_FALSE(ctx->done());
  std::raise(SIGTERM);
  EXPECT_NE(ctx->sleep(std::chrono::minutes(2)), nullptr);
  EXPECT_TRUE(Context::isCanceled(ctx->err()));
  cancel();
}

TEST(Listen, LoopbackPortZero) {
  Environment env;
  std::unique_ptr<Listener> l;
  ASSERT_EQ(env.listen("tcp", "127.0.0.1:0", l), nullptr);
  EXPECT_EQ(l->address().rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(l->address(), "127.0.0.1:0");
  l->close();
  EXPECT_NE(env.listen("udp", "127.0.0.1:0", l), nullptr);
}

TEST(SignalNumbers, Table) {
  EXPECT_EQ(signalNumbers().at("KILL"), 9);
  EXPECT_EQ(signalNumbers().at("TERM"), 15);
  EXPECT_EQ(signalNumbers().at("STOP"), 19);
  EXPECT_EQ(signalNumbers().size(), 9u);
}

}  // namespace
}  // namespace kovra::cli
