// Gateway policies and guardrails: the two groups, their commands' records,
// constructors and run functions.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/model/model.h"

namespace kovra::models::v1 {
class Guardrail;
}  // namespace kovra::models::v1

namespace kovra::cli {

// The flags of a policy create or update; given holds the names of those the
// command line gave (an update sends only those).
struct modelPolicyFlags {
  std::string id;
  std::string displayName;
  std::vector<std::string> allowModels;
  std::vector<std::string> denyModels;
  bool requireZDR = false;
  std::vector<std::string> allowRegions;
  std::string byokPolicy;
  bool fallbackToPlatform = false;
  std::string bodyStorage;
  bool responseCache = false;
  int64_t maxCostMicros = 0;
  int64_t maxTokens = 0;
  std::vector<std::string> guardrails;
  std::vector<std::string> labels;
  std::string etag;
  std::string requestID;
  std::set<std::string> given;
};

struct modelGuardrailFlags {
  std::string id;
  std::string displayName;
  std::string stage;
  std::string action;
  bool enabled = false;
  bool disabled = false;
  std::string failureMode;
  std::vector<std::string> piiEntities;
  std::string piiReplacement;
  std::vector<std::string> regexRules;
  std::string webhookEndpoint;
  std::string webhookSecretRef;
  std::string webhookTimeout;
  std::string moderationModel;
  std::string moderationSecretRef;
  std::string moderationBaseURI;
  std::vector<std::string> moderationCategory;
  double moderationThreshold = 0;
  std::string moderationTimeout;
  std::vector<std::string> labels;
  std::string etag;
  std::string requestID;
  std::set<std::string> given;
};

// The records of the policies and guardrails commands. organization is the
// group's --organization, which every command of the group reads; name is
// the argument, an id or a full name.
struct modelGroupListOptions {
  std::string organization;
  listOptions list;
};

struct modelGroupGetOptions {
  std::string organization;
  std::string name;
};

template <class Flags>
struct modelGroupCreateOptions {
  std::string organization;
  Flags flags;
};

// commandPath names the command in the refusal of an update that changes
// nothing.
template <class Flags>
struct modelGroupUpdateOptions {
  std::string organization;
  std::string name;
  std::string commandPath;
  Flags flags;
};

struct modelGroupDeleteOptions {
  std::string organization;
  std::string name;
  std::string etag;
  std::string requestID;
};

// The groups, each with its --organization; the constructors of their
// commands take the group's organization.
std::unique_ptr<command::Command> modelPoliciesCommand(App& app);
std::unique_ptr<command::Command> modelGuardrailsCommand(App& app);

// Registers a policy's flags: --id on create, --etag on update, then
// --request-id.
void addModelPolicyFlags(command::Command& cmd, modelPolicyFlags& f, bool create);
// Registers a guardrail's flags, split between create and update as a
// policy's are.
void addModelGuardrailFlags(command::Command& cmd, modelGuardrailFlags& f, bool create);

// policies list, get, create, update and delete
using modelOrganization = std::shared_ptr<const std::string>;
std::unique_ptr<command::Command> modelPoliciesListCommand(App& app, modelOrganization organization);
std::unique_ptr<command::Command> modelPoliciesGetCommand(App& app, modelOrganization organization);
std::unique_ptr<command::Command> modelPoliciesCreateCommand(App& app, modelOrganization organization);
std::unique_ptr<command::Command> modelPoliciesUpdateCommand(App& app, modelOrganization organization);
std::unique_ptr<command::Command> modelPoliciesDeleteCommand(App& app, modelOrganization organization);
error modelPoliciesList(App& app, const modelGroupListOptions& o);
error modelPoliciesGet(App& app, const modelGroupGetOptions& o);
error modelPoliciesCreate(App& app, const modelGroupCreateOptions<modelPolicyFlags>& o);
error modelPoliciesUpdate(App& app, const modelGroupUpdateOptions<modelPolicyFlags>& o);
error modelPoliciesDelete(App& app, const modelGroupDeleteOptions& o);

// guardrails list, get, create, update and delete
std::unique_ptr<command::Command> modelGuardrailsListCommand(App& app, modelOrganization organization);
std::unique_ptr<command::Command> modelGuardrailsGetCommand(App& app, modelOrganization organization);
std::unique_ptr<command::Command> modelGuardrailsCreateCommand(App& app, modelOrganization organization);
std::unique_ptr<command::Command> modelGuardrailsUpdateCommand(App& app, modelOrganization organization);
std::unique_ptr<command::Command> modelGuardrailsDeleteCommand(App& app, modelOrganization organization);
error modelGuardrailsList(App& app, const modelGroupListOptions& o);
error modelGuardrailsGet(App& app, const modelGroupGetOptions& o);
error modelGuardrailsCreate(App& app, const modelGroupCreateOptions<modelGuardrailFlags>& o);
error modelGuardrailsUpdate(App& app, const modelGroupUpdateOptions<modelGuardrailFlags>& o);
error modelGuardrailsDelete(App& app, const modelGroupDeleteOptions& o);

// One --regex-rule value, id=pattern or id=pattern=replacement.
error parseRegexRuleFlag(const std::string& value, std::string& id, std::string& pattern, std::string& replacement);

// Sets the guardrail's detector from the detector flags given, and its mask
// path in path (empty when none was given and none is required).
error applyGuardrailDetectorFlags(const modelGuardrailFlags& f, models::v1::Guardrail& g, bool required,
                                  std::string& path);

}  // namespace kovra::cli
