// The frame through the real binary: version, help, usage errors and their
// rendering, the askpass mode and the completion scripts in real shells.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

// Each test gets its own Harness h, and SetUp skips the test when Harness::Binary() names no
// binary.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
  }
  Harness h;
};

TEST_F(Frame, VersionAndHelpTouchNoFile) {
  // This directory is never created, so the stat check below shows that version and help leave the
  // config location untouched.
  std::string dir = h.config_dir() + "/never";
  RunOptions opts;
  opts.env["KOVRA_CONFIG_DIR"] = dir;
  auto v = h.Run({"-v"}, opts);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "kovra version 0.30.1\n");
  EXPECT_EQ(v.err, "");
  // An empty command line, "help" and "--help" must all print the same usage header.
  for (auto words : std::vector<std::vector<std::string>>{{}, {"help"}, {"--help"}}) {
    auto r = h.Run(words, opts);
    EXPECT_EQ(r.status, 0);
    // rfind with start position 0 can only match at 0, so this is a prefix check.
    EXPECT_EQ(r.out.rfind("Work with Kovra sandboxes, services and agents\n\nUsage:\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0);
  // The harness log must record no calls for version and help.
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Frame, UsageErrors) {
  // The two --nope cases show that the error is rendered as JSON only when -o json is parsed
  // before the unknown flag; otherwise it stays plain text.
  struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"xyzzy"}, "Error: unknown command \"xyzzy\" for \"kovra\"\n"},
      {{"-o", "yaml"}, "Error: --output takes text or json, not \"yaml\"\n"},
      {{"-o", "JSON"}, "Error: --output takes text or json, not \"JSON\"\n"},
      {{"--nope", "-o", "json"}, "Error: unknown flag: --nope\n"},
      {{"-o", "json", "--nope"}, "{\n  \"error\": {\n    \"message\": \"unknown flag: --nope\"\n  }\n}\n"},
      {{"config", "Use"}, "Error: unknown command \"Use\" for \"kovra config\"; did you mean set or unset or use?\n"},
  };
  for (auto& c : cases) {
    auto r = h.Run(c.words);
    // Every usage error exits with 2; words[0] labels which case failed.
    EXPECT_EQ(r.status, 2) << c.words[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Frame, Askpass) {
  RunOptions opts;
  // With KOVRA_SSH_ASKPASS set to "1", the binary prints KOVRA_SSH_ASKPASS_PASSWORD and exits 0;
  // the value "yes" does not enable this, so "Password:" becomes an ordinary argument and fails
  // with status 2.
  opts.env["KOVRA_SSH_ASKPASS"] = "1";
  opts.env["KOVRA_SSH_ASKPASS_PASSWORD"] = "s3cret";
  auto r = h.Run({"Password:"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "s3cret\n");
  opts.env["KOVRA_SSH_ASKPASS"] = "yes";
  auto normal = h.Run({"Password:"}, opts);
  EXPECT_EQ(normal.status, 2);
  EXPECT_EQ(normal.out, "");
}

// The file is written and its path returned even when the completion command fails, so later shell
// checks still run and report their own errors.
std::string writeScript(Harness& h, const std::string& shell) {
  auto r = h.Run({"completion", shell});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string path = h.home_dir() + "/kovra." + shell;
  std::ofstream(path) << r.out;
  return path;
}

bool have(const char* program) {
  // The restricted PATH means only shells in /usr/bin or /bin count as present.
  return RunProgram("/bin/sh", {"-c", std::string("command -v ") + program}, {"PATH=/usr/bin:/bin"}, std::nullopt,
                    std::chrono::minutes(2))
             .status == 0;
}

TEST_F(Frame, BashCompletesCommands) {
  if (!have("bash")) GTEST_SKIP() << "no bash";
  std::string script = writeScript(h, "bash");
  // Running bash -n parses the script without executing it.
  auto syntax = RunProgram("/bin/bash", {"-n", script}, {"PATH=/usr/bin:/bin"}, std::nullopt, std::chrono::minutes(2));
  EXPECT_EQ(syntax.status, 0) << syntax.err;
  // This simulates Tab after "kovra comp": COMP_POINT 10 is the length of the line. The function
  // registered by complete -F is called with the command, current word and previous word.
  std::string probe = "source " + script +
                      "\nCOMP_WORDS=(kovra comp); COMP_CWORD=1; COMP_LINE='kovra comp'; COMP_POINT=10\n"
                      "fn=$(complete -p kovra | sed -E 's/.*-F ([^ ]+).*/\\1/'); $fn kovra comp kovra\n"
                      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  auto r = RunProgram("/bin/bash", {"-c", probe}, {"PATH=/usr/bin:/bin"}, std::nullopt, std::chrono::minutes(2));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("completion"), std::string::npos) << r.out << r.err;
}

TEST_F(Frame, ZshAndFishLoadTheirScripts) {
  if (have("zsh")) {
    std::string script = writeScript(h, "zsh");
    // compinit -D writes no dump file and -u accepts insecure directories without prompting.
    auto r = RunProgram("/usr/bin/zsh", {"-c", "autoload -U compinit; compinit -D -u; source " + script},
                        {"PATH=/usr/bin:/bin", "HOME=" + h.home_dir()}, std::nullopt, std::chrono::minutes(2));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  if (have("fish")) {
    std::string script = writeScript(h, "fish");
    // complete -C prints the candidates fish would offer for "kovra comp".
    auto r = RunProgram("/usr/bin/fish", {"-c", "source " + script + "; complete -C'kovra comp'"},
                        {"PATH=/usr/bin:/bin", "HOME=" + h.home_dir()}, std::nullopt, std::chrono::minutes(2));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("completion"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace kovra::e2e
