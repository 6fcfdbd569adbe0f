// Runs one command group in process, as the root would: the settings come
// from vars (KOVRA_CONFIG_DIR is a fresh temporary directory and there is no
// user directory), and stdout and stderr land in out and err.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/command/command.h"
#include "cli/internal/config/error.h"
#include "tests/cli/internal/config/temp_dir.h"

namespace kovra::cli {

class commandFixture : public ::testing::Test {
 protected:
  using groupMaker = std::unique_ptr<command::Command> (*)(App&);

  commandFixture(groupMaker make, std::string group) : make_(make), group_(std::move(group)) {
    vars["KOVRA_CONFIG_DIR"] = dir.path();
    app.env.Getenv = [this](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    app.env.UserConfigDir = [](std::string&) { return newError("no user directory in tests"); };
    app.env.Stdout = &out;
    app.env.Stderr = &err;
  }

  // Runs the group with the words; out and err hold only this run's text.
  error run(std::vector<std::string> words, const std::string& output = "text") {
    out.text.clear();
    err.text.clear();
    app.output = output;
    command::Command root("kovra");
    root.out = &out;
    root.add(make_(app));
    words.insert(words.begin(), group_);
    return root.execute(words);
  }

  // Runs and expects success; gives stdout.
  std::string ok(std::vector<std::string> words, const std::string& output = "text") {
    error e = run(words, output);
    EXPECT_EQ(e, nullptr) << (e ? e->message() : "");
    return out.text;
  }

  static bool isUsage(const error& e) {
    auto* f = find<config::Error>(e);
    return f != nullptr && f->Usage;
  }

  kovra::testing::TempDir dir;
  std::map<std::string, std::string> vars;
  StringWriter out, err;
  App app;

 private:
  groupMaker make_;
  std::string group_;
};

}  // namespace kovra::cli
