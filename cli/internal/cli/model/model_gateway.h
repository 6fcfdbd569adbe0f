// Gateway policies and guardrails: their flag records and run functions.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/parsers.h"

namespace kovra::models::v1 {
class Guardrail;
}  // namespace kovra::models::v1

namespace kovra::cli {

struct App;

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

// What every command of a group reads: the group's --organization.
struct modelGroupOptions {
  std::string organization;
};

struct modelDeleteOptions {
  std::string etag;
  std::string requestID;
};

// path is the command's path, for the refusal of an update that changes
// nothing.
[[nodiscard]] error modelPoliciesList(App& app, const modelGroupOptions& g, const listOptions& o);
[[nodiscard]] error modelPoliciesGet(App& app, const modelGroupOptions& g, const std::string& policy);
[[nodiscard]] error modelPoliciesCreate(App& app, const modelGroupOptions& g, const modelPolicyFlags& f);
[[nodiscard]] error modelPoliciesUpdate(App& app, const modelGroupOptions& g, const std::string& path,
                                        const std::string& policy, const modelPolicyFlags& f);
[[nodiscard]] error modelPoliciesDelete(App& app, const modelGroupOptions& g, const std::string& policy,
                                        const modelDeleteOptions& o);

[[nodiscard]] error modelGuardrailsList(App& app, const modelGroupOptions& g, const listOptions& o);
[[nodiscard]] error modelGuardrailsGet(App& app, const modelGroupOptions& g, const std::string& guardrail);
[[nodiscard]] error modelGuardrailsCreate(App& app, const modelGroupOptions& g, const modelGuardrailFlags& f);
[[nodiscard]] error modelGuardrailsUpdate(App& app, const modelGroupOptions& g, const std::string& path,
                                          const std::string& guardrail, const modelGuardrailFlags& f);
[[nodiscard]] error modelGuardrailsDelete(App& app, const modelGroupOptions& g, const std::string& guardrail,
                                          const modelDeleteOptions& o);

// One --regex-rule value, id=pattern or id=pattern=replacement.
[[nodiscard]] error parseRegexRuleFlag(const std::string& value, std::string& id, std::string& pattern,
                                       std::string& replacement);

// Sets the guardrail's detector from the detector flags given, and its mask
// path in path (empty when none was given and none is required).
[[nodiscard]] error applyGuardrailDetectorFlags(const modelGuardrailFlags& f, models::v1::Guardrail& g,
                                                bool required, std::string& path);

}  // namespace kovra::cli
