// The `sandbox` command group: create and get, the sandbox view, the create
// flags that browser create shares, and the wait for an operation that ends
// in a sandbox, which fork, stop and start share. The group's other
// subcommands are built in their own sources and declared here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/flags/egress.h"
#include "cli/internal/cli/flags/image_login.h"
#include "cli/internal/cli/flags/lifecycle.h"
#include "cli/internal/cli/flags/secret_reference.h"

namespace google::longrunning {
class Operation;
}  // namespace google::longrunning

namespace kovra::sandbox::v1 {
class Sandbox;
class SandboxLifecycle;
class SandboxResources;
class SandboxIntegration;
}  // namespace kovra::sandbox::v1

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The flags of sandbox create (and, without the source flags, of browser
// create).
struct sandboxCreateOptions {
  std::string id;  // the argument; empty: the service picks one
  std::string template_;
  std::string image;
  cli::imageLogin imageLogin;
  std::string hostname;
  std::vector<std::string> labels;
  int32_t milliCPUs = 0;
  std::string memory;
  std::string disk;
  std::vector<std::string> volumes;
  std::vector<std::string> env;
  secretFlags secrets;
  lifecycleOptions lifecycle;
  std::vector<std::string> ports;
  bool allPorts = false;
  std::string allPortsAccess;
  egressOptions egress;
  std::string identity;
  std::string subjectUser;
  std::vector<std::string> integrations;
  std::string fleet;
  std::string provider;
  std::string region;
  std::string pool;
  std::string requestID;
  Duration wait{0};

  // The sandbox to create, from the flags given on cmd and the lifecycle the
  // caller built (null for none). Checks run in a fixed order and the first
  // failure is returned; the image login may read standard input.
  error sandbox(App& app, command::Command& cmd, const sandbox::v1::SandboxLifecycle* lifecycle,
                sandbox::v1::Sandbox& out) const;
};

// Declares the create flags on cmd; withSource adds --template, --image and
// the image-login flags.
void addSandboxCreateFlags(command::Command& cmd, sandboxCreateOptions& options, bool withSource);

// `sandbox get <sandbox>`.
struct sandboxGetOptions {
  std::string sandbox;
};

// Sends one create and finishes it. cmd carries the flags' given-marks: a
// setting whose flag was not given is left to the service.
error sandboxCreate(App& app, command::Command& cmd, const sandboxCreateOptions& o);
error sandboxGet(App& app, const sandboxGetOptions& o);

// Prints the operation when wait is 0 and it is not done yet; otherwise
// waits for it and prints the sandbox.
error finishSandboxOperation(App& app, const ContextPtr& ctx, const client::Client& c,
                             const google::longrunning::Operation& op, Duration wait, const std::string& requestID,
                             const std::string& fallbackName);

// Waits for op and gives the sandbox of its response. A response that is
// google.protobuf.Empty is a not-found service error naming the operation's
// target, else fallbackName.
error waitForSandbox(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                     Duration wait, const std::string& requestID, const std::string& fallbackName,
                     sandbox::v1::Sandbox& out);

// The sandbox as proto JSON or as rows.
error writeSandbox(App& app, const sandbox::v1::Sandbox& sandbox);

// "2000 milli-CPUs, 4GiB memory" with ", 30GiB disk" when a disk is set; a
// missing message reads as zeros.
std::string resourcesText(const sandbox::v1::SandboxResources* resources);

// The `sandbox` group and its subcommands, in the order the group lists them.
std::unique_ptr<command::Command> sandboxCommand(App& app);
std::unique_ptr<command::Command> sandboxCreateCommand(App& app);
std::unique_ptr<command::Command> sandboxGetCommand(App& app);
// Built in sandbox_manage.cc and fork.cc.
std::unique_ptr<command::Command> sandboxListCommand(App& app);
std::unique_ptr<command::Command> sandboxUpdateCommand(App& app);
std::unique_ptr<command::Command> sandboxStopCommand(App& app);
std::unique_ptr<command::Command> sandboxStartCommand(App& app);
std::unique_ptr<command::Command> sandboxDeleteCommand(App& app);
std::unique_ptr<command::Command> sandboxForkCommand(App& app);

}  // namespace kovra::cli
