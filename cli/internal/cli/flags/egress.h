// The egress flags: what a sandbox may reach outside the platform, as a mode
// and the entries of an allow list. Declares the two flags, turns them into
// an EgressPolicy, and writes a policy's text for the views.
#pragma once

#include <string>
#include <vector>

#include "cli/internal/base/errors.h"

namespace kovra::sandbox::v1 {
class EgressPolicy;
}  // namespace kovra::sandbox::v1

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct egressOptions {
  std::string mode;
  std::vector<std::string> allow;

  // A mode word or at least one allow entry.
  bool given() const { return !mode.empty() || !allow.empty(); }
  // The policy of the values; allow entries without a mode mean an allow
  // list. A bad mode word is a usage error naming modeFlag.
  error policy(const std::string& modeFlag, sandbox::v1::EgressPolicy& out) const;
};

// Declares the mode flag (help modeHelp) and the repeatable allow-entry flag.
void addEgressFlags(command::Command& cmd, egressOptions& options, const std::string& modeFlag,
                    const std::string& allowFlag, const std::string& modeHelp);

// "allow-list api.example.com, 10.0.0.0/8"; a missing policy or an
// unspecified mode reads allow-all.
std::string egressText(const sandbox::v1::EgressPolicy* policy);
// egressText, with " (generation G, applied A)" while the sandbox has not
// applied the newest policy.
std::string sandboxEgressText(const sandbox::v1::EgressPolicy* policy);

}  // namespace kovra::cli
