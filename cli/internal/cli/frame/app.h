// The state of one run and the process hooks it works through. Every hook can
// be replaced by a test; one left empty falls back, where it is used, to the
// operating system's facility.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/io.h"
#include "cli/internal/base/text.h"
#include "cli/internal/config/error.h"

namespace kovra::cli {

class Terminal;
using TerminalPtr = std::shared_ptr<Terminal>;

// A listening socket handed out by the Listen hook.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual int fd() const = 0;
  virtual std::string address() const = 0;
  virtual void close() = 0;
};

struct Environment {
  std::function<std::string(const std::string& name)> Getenv;
  std::function<error(std::string& dir)> UserConfigDir;
  Reader* Stdin = nullptr;
  std::function<bool()> StdinIsTerminal;
  std::function<TerminalPtr()> Terminal;
  Writer* Stdout = nullptr;
  Writer* Stderr = nullptr;
  std::function<bool()> StderrIsTerminal;
  std::function<error(const std::string& url)> OpenBrowser;
  // Set only by tests: the HTTP calls use their own client when empty. The
  // value is opaque to the frame (a pointer to the HTTP layer's options).
  std::shared_ptr<void> HTTPClient;
  std::function<error(const ContextPtr& ctx, Duration d)> Sleep;
  std::function<TimePoint()> Now;
  std::function<error(std::string& path)> Executable;
  std::function<error(const ContextPtr& ctx, const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env)>
      RunCommand;
  std::function<error(const std::string& network, const std::string& address, std::unique_ptr<Listener>& out)> Listen;
  std::function<std::pair<ContextPtr, std::function<void()>>(const ContextPtr& ctx)> UntilInterrupted;

  // The Listen hook's result, or a listener of the operating system.
  error listen(const std::string& network, const std::string& address, std::unique_ptr<Listener>& out) const;
  // A context cancelled on SIGINT or SIGTERM, with its cancel action.
  std::pair<ContextPtr, std::function<void()>> untilInterrupted(const ContextPtr& ctx) const;
};

// The hooks of the real process.
Environment ProcessEnvironment();

// The process's environment for a program it starts (ssh, ssh-keygen, the
// browser opener): every entry but those that hold the program's
// credentials (the API key, an SSH password handed down for askpass), which
// a child has no use for and could pass on further.
std::vector<std::string> childEnvironment();

// Ends the process by the interrupt (SIGINT or SIGTERM) that the process's
// own watch caught, once nothing watches any more: work that had to finish
// first (such as releasing a lock) has then done so. Does nothing when none
// was caught.
void passOnInterrupt();

// The state of one run, passed to every command constructor, writer and
// client opener.
struct App {
  Environment env;
  config::Flags flags;
  std::string output = "text";
  // The organization the last API client resolved (for error hints).
  std::string organization;

  // The run's context: the commands' calls and sleeps end with it.
  ContextPtr ctx = Context::background();

  // Whether output is in JSON mode.
  bool json() const { return output == "json"; }
};

// Waits d: through the Sleep hook when it is set, else until d has passed or
// ctx ends, whose error is then given.
error sleep(App& app, const ContextPtr& ctx, Duration d);

}  // namespace kovra::cli
