// The `sandbox-policy` command group: reads and writes the sandbox policy of
// a project or of an organization (lifecycle defaults and limits, the
// default egress, the egress modes allowed and whether ports may be public).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/flags/egress.h"
#include "cli/internal/cli/flags/lifecycle.h"

namespace kovra::sandbox::v1 {
class SandboxPolicy;
}  // namespace kovra::sandbox::v1

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The names of the policy's default lifecycle flags.
extern const lifecycleFlagNames sandboxPolicyLifecycleFlags;

// Which policy: the group's --organization (empty: the project's), and
// whether --project was given, which excludes it.
struct sandboxPolicyTarget {
  std::string organization;
  bool projectGiven = false;
};

// `sandbox-policy get`.
struct sandboxPolicyGetOptions : sandboxPolicyTarget {};

// The values of the update flags.
struct sandboxPolicyUpdateOptions : sandboxPolicyTarget {
  lifecycleOptions defaults;
  Duration maxTimeout{0};
  Duration maxIdleTimeout{0};
  Duration maxStoppedRetention{0};
  bool clearMaxTimeout = false;
  bool clearMaxIdleTimeout = false;
  bool clearMaxStoppedRetain = false;
  egressOptions defaultEgress;
  std::vector<std::string> allowedEgressModes;
  std::string publicPorts;
  bool clearDefaultEgress = false;
  bool clearAllowedEgress = false;
  bool clearPublicPorts = false;
  std::string etag;
  std::string requestID;

  // Adds the network settings the given flags write to policy, and their
  // field-mask paths to paths, in the fixed order.
  error network(command::Command& cmd, sandbox::v1::SandboxPolicy& policy, std::vector<std::string>& paths) const;
};

error sandboxPolicyGet(App& app, const sandboxPolicyGetOptions& o);
// Writes the settings whose flags cmd was given (or clears them); none is a
// usage error.
error sandboxPolicyUpdate(App& app, command::Command& cmd, const sandboxPolicyUpdateOptions& o);

// The sandbox client and the policy's name: the organization's policy for a
// non-empty organization value, else the project's.
error sandboxPolicyClient(App& app, bool projectGiven, const std::string& organization,
                          std::unique_ptr<client::Client>& c, std::string& name);

// The policy as proto JSON or as rows.
error writeSandboxPolicy(App& app, const sandbox::v1::SandboxPolicy& policy);

// The group with get and update. organization is the group's own
// --organization value, shared by both commands.
std::unique_ptr<command::Command> sandboxPolicyCommand(App& app);
std::unique_ptr<command::Command> sandboxPolicyUpdateCommand(App& app, std::shared_ptr<std::string> organization);

}  // namespace kovra::cli
