// The `consent` command group: reads the consents that users gave agents to
// act for them (list, get) through the identity service, and for one agent's
// consents asks the workloads API for the agent's workload principal.
// Approving and revoking happen in the web console.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/client/client.h"
#include "cli/internal/command/command.h"

namespace kovra::client {
struct Consent;
struct ListConsentsResponse;
}  // namespace kovra::client

namespace kovra::cli {

// `consent get`: the consent's full name.
struct consentGetOptions {
  std::string name;
};

// The flags of `consent list`.
struct consentListOptions {
  std::string agent;
  int32_t pageSize = 0;
  std::string pageToken;
  bool all = false;
};

// Shows the consent (a bare id is a usage error).
error consentGet(App& app, const consentGetOptions& o);
// Lists the consents of consentParent's parent, one page or every page.
error consentList(App& app, const consentListOptions& o);

// The `consent` group with list and get.
std::unique_ptr<command::Command> consentCommand(App& app);
std::unique_ptr<command::Command> consentListCommand(App& app);
std::unique_ptr<command::Command> consentGetCommand(App& app);

// The parent whose consents are listed: the workload principal of the agent
// named by agent, or, without one, every workload principal of the
// client's project.
error consentParent(App& app, const ContextPtr& ctx, client::Client& c, const std::string& agent, std::string& out);

// A consent's state as text views show it: a leading "STATE_" cut off, the
// rest in lower case.
std::string consentStateText(const std::string& state);

error writeConsent(App& app, const client::Consent& consent);
error writeConsentList(App& app, const client::ListConsentsResponse& list);

}  // namespace kovra::cli
