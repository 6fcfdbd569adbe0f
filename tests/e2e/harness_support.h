// The end-to-end harness: a fake platform started in-process, and the real
// kovra binary run against it as a child process with a clean environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake.h"

namespace kovra::e2e {

struct RunResult {
  std::string out;
  std::string err;
  // The exit status, or -1 when the child died of a signal (see `signal`).
  int status = -1;
  int signal = 0;
  // The child ran past its time and was killed.
  bool timed_out = false;
};

struct RunOptions {
  // Written to the child's standard input, which is then closed. Without it
  // the child's standard input is the null device.
  std::optional<std::string> stdin_text;
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
  // Extra environment entries, over the harness's own (an empty value sets
  // the variable to "").
  std::map<std::string, std::string> env;
  // Environment variables to leave out, even the harness's own.
  std::vector<std::string> unset;
};

// Runs a program with exactly the environment given ("NAME=value" entries),
// capturing both output streams concurrently. Never waits longer than the
// timeout plus a moment to reap the killed child.
RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::optional<std::string>& stdin_text, std::chrono::milliseconds timeout);

// Runs a program with a pseudo-terminal as its standard input, output and
// error, and exactly the environment given; out holds everything it wrote
// there. Bounded to two minutes.
RunResult RunOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& environment);

// A TCP socket listening on 127.0.0.1 at a port the system picks, which
// goes to port; -1 (and port 0) when none could be made.
int ListenOnLoopback(int& port);

// The argument and environment vectors of a program to start: the path and
// its arguments, and "NAME=value" entries, each vector ending in a null. It
// points into its own strings, so it is neither copied nor moved.
struct ExecArgs {
  ExecArgs(const std::string& path, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& environment);
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  std::vector<std::string> words, entries;
  std::vector<char*> argv, envp;
};

// A program running in the background with its standard input, output and
// error on pipes, for a test that feeds its input bit by bit and keeps it
// open, reads what it printed so far, and signals it. Its standard error is
// read in Wait only. The destructor kills and reaps a program still running.
class Background {
 public:
  Background(const std::string& path, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& environment);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Writes all of bytes to its standard input; false once it stopped reading.
  bool Feed(std::string_view bytes);
  void CloseInput();
  // Reads standard output until it holds text; whether it does in time.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Signal(int sig);
  // Reads both streams to their end and reaps the program; after the
  // timeout it is killed (timed_out).
  RunResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  const std::string& out() const { return result_.out; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  RunResult result_;
};

// A directory under the system's temporary directory, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Harness {
 public:
  // Starts the fake platform (with every registered fake service).
  explicit Harness(fake::Options options = {});
  ~Harness();

  fake::Platform& fake() { return *fake_; }
  fake::RequestLog& log() { return fake_->log(); }

  // The kovra binary named by KOVRA_BINARY, or "" when unset or missing.
  static std::string Binary();

  // Runs kovra with the arguments. The environment holds only PATH, HOME (a
  // temporary directory), KOVRA_CONFIG_DIR (another), NO_PROXY for loopback,
  // and KOVRA_<ENDPOINT>_ENDPOINT for every fake endpoint plus
  // KOVRA_ISSUER for the HTTP side, then the options' changes.
  RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {});

  const std::string& config_dir() const { return config_.path(); }
  const std::string& home_dir() const { return home_.path(); }
  // The environment Run gives, before the options' changes.
  std::map<std::string, std::string> Environment() const;

 private:
  std::unique_ptr<fake::Platform> fake_;
  TempDir home_;
  TempDir config_;
};

}  // namespace kovra::e2e
