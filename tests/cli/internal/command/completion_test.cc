// The completion command and its scripts, loaded and exercised in the real
// shells.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/cli/internal/command/tree.h"

namespace kovra::command {
namespace {

using testing::Tree;

bool haveShell(const std::string& shell) { return system(("command -v " + shell + " >/dev/null 2>&1").c_str()) == 0; }

// Runs a shell command line; gives its standard output and error together.
std::string run(const std::string& commandLine, int* status) {
  std::string out;
  FILE* p = popen((commandLine + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/command_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) system(("rm -rf '" + dir_ + "'").c_str());
  }

  // The script that `app completion <shell>` prints, saved to a file.
  std::string script(const std::string& shell) {
    Tree t;
    t.root->addCompletionCommand();
    error e = t.root->execute({"completion", shell});
    EXPECT_EQ(e, nullptr);
    std::string path = dir_ + "/app." + shell;
    std::ofstream(path) << t.out.text;
    return path;
  }

  // Runs a shell with HOME in the test's own directory.
  std::string shell(const std::string& commandLine, int* status) {
    return run("cd '" + dir_ + "' && HOME='" + dir_ + "' ZDOTDIR='" + dir_ + "' XDG_CONFIG_HOME='" + dir_ +
                   "' XDG_DATA_HOME='" + dir_ + "' " + commandLine,
               status);
  }

  std::string dir_;
};

TEST_F(Completion, CommandTree) {
  Tree t;
  t.root->addCompletionCommand();
  Command* completion = t.root->findChild("completion");
  ASSERT_NE(completion, nullptr);
  EXPECT_EQ(completion->summary, "Generate the autocompletion script for the specified shell");
  std::vector<std::string> names;
  for (Command* c : completion->sortedCommands()) {
    names.push_back(c->name());
    EXPECT_EQ(c->summary, "Generate the autocompletion script for " + c->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"bash", "fish", "powershell", "zsh"}));
  EXPECT_EQ(t.root->suggestionsFor("complet"), std::vector<std::string>{"completion"});
  EXPECT_EQ(completion->suggestionsFor("tcsh"), (std::vector<std::string>{"bash", "fish", "zsh"}));

  ASSERT_EQ(t.root->execute({"completion", "powershell"}), nullptr);
  EXPECT_NE(t.out.text.find("Register-ArgumentCompleter -Native -CommandName 'app'"), std::string::npos);
  EXPECT_NE(t.out.text.find("'app sandbox|get'"), std::string::npos);
  // A hidden flag is not offered, though its value is still skipped.
  size_t offered = t.out.text.find("$flags['app sandbox get'] = ");
  ASSERT_NE(offered, std::string::npos);
  EXPECT_EQ(t.out.text.substr(offered, t.out.text.find('\n', offered) - offered).find("--secret"), std::string::npos);
  EXPECT_NE(t.out.text.find("$valueFlags['app sandbox get'] = @('--wait'"), std::string::npos);
  EXPECT_EQ(t.out.text.find("internal"), std::string::npos);  // hidden command
}

TEST_F(Completion, BashCompletesCommandsAndFlags) {
  if (!haveShell("bash")) GTEST_SKIP() << "bash is not installed";
  std::string file = script("bash");
  int status;
  std::string out = shell("bash -n " + file, &status);
  ASSERT_EQ(status, 0) << out;

  std::ofstream(dir_ + "/t.sh") << "source ./app.bash\n"
                                   "complete -p app\n"
                                   "t() { COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=();\n"
                                   "  _app; echo \"[$*] ${COMPREPLY[*]}\"; }\n"
                                   "t app comp\n"
                                   "t app ''\n"
                                   "t app -o json sandbox g\n"
                                   "t app sandbox new --o\n"
                                   "t app sandbox get --se\n"
                                   "t app sandbox get --wait ''\n"
                                   "t app sandbox get -- --w\n"
                                   "t app nope ''\n";
  out = shell("bash t.sh", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "complete -o default -F _app app\n"
            "[app comp] completion\n"
            "[app ] completion config help sandbox\n"
            "[app -o json sandbox g] get\n"
            "[app sandbox new --o] --organization --output\n"
            "[app sandbox get --se] \n"
            "[app sandbox get --wait ] \n"
            "[app sandbox get -- --w] \n"
            "[app nope ] \n");
}

TEST_F(Completion, ZshLoadsAndCompletes) {
  if (!haveShell("zsh")) GTEST_SKIP() << "zsh is not installed";
  script("zsh");
  // Loaded after compinit, the script registers its function; the function
  // itself is then run with the completion builtins stubbed.
  std::ofstream(dir_ + "/t.zsh") << "autoload -U compinit; compinit -D -u; source ./app.zsh\n"
                                    "print -r -- ${_comps[app]}\n"
                                    "compadd() { shift; print -r -- \"$*\"; }\n"
                                    "_files() { print -r -- files; }\n"
                                    "t() { words=(\"$@\"); CURRENT=${#words}; print -rn -- \"[$*] \"; _app; }\n"
                                    "t app comp\n"
                                    "t app -o json sandbox ''\n"
                                    "t app sandbox get --wait ''\n";
  int status;
  std::string out = shell("zsh -f t.zsh", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "_app\n"
            "[app comp] completion config help sandbox\n"
            "[app -o json sandbox ] create get\n"
            "[app sandbox get --wait ] files\n");
}

TEST_F(Completion, FishLoadsAndCompletes) {
  if (!haveShell("fish")) GTEST_SKIP() << "fish is not installed";
  script("fish");
  int status;
  std::string out = shell(
      "fish --no-config -c 'source ./app.fish; and complete -C\"app comp\"; and echo ---;"
      " and complete -C\"app -o json sandbox \"; and echo ---; and complete -C\"app sandbox get --w\";"
      " and echo ---; and complete -C\"app sandbox get --se\"'",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "completion\tGenerate the autocompletion script for the specified shell\n"
            "---\n"
            "create\tCreate a sandbox\n"
            "get\tShow a sandbox\n"
            "---\n"
            "--wait\thow long to wait\n"
            "---\n");
}

}  // namespace
}  // namespace kovra::command
