// The policies and guardrails groups of model.
#include "cli/internal/cli/model/model_gateway.h"

#include <initializer_list>

#include <grpcpp/channel.h>
#include "cli/internal/base/url.h"
#include "cli/internal/cli/model/model.h"
#include "cli/internal/cli/model/model_output.h"
#include "cli/internal/cli/model/model_shared.h"

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "kovra/models/v1/gateway_policy_service.grpc.pb.h"
#include "kovra/models/v1/guardrail_service.grpc.pb.h"

namespace kovra::cli {

namespace mv1 = kovra::models::v1;
using PolicyStub = mv1::GatewayPolicyService::Stub;
using GuardrailStub = mv1::GuardrailService::Stub;

namespace {

// Zero passes, matching the flag help where 0 means unlimited. A value of -1 on --max-tokens gives
// "--max-tokens must be 0 or more".
error requireNonNegative(const char* flag, int64_t v) {
  if (v < 0) return usageError(std::string("--") + flag + " must be 0 or more");
  return nullptr;
}

// The parent of a list: the group's --organization, else the client's
// project.
auto scopeOf(const modelGroupListOptions& o) {
  // The returned lambda holds o by reference, so it is valid only while o lives. listUnder gets it
  // as the parent step, and modelPolicyParent fills parent from o.organization.
  return [&o](const client::Client& c, std::string& parent) { return modelPolicyParent(c, o.organization, parent); };
}

// The preparation of a create: its parent, under the group's --organization,
// else the client's project.
template <class Request>
auto inScope(const std::string& organization, Request& req) {
  // The returned lambda holds both organization and req by reference and writes the parent
  // straight into req. It must therefore run while req lives, which holds inside the callPrepared
  // calls that receive that same req.
  return [&organization, &req](std::unique_ptr<client::Client>& c) {
    return modelPolicyParent(*c, organization, *req.mutable_parent());
  };
}

// A duration flag of a detector: positive, into out.
error detectorTimeout(const char* flag, const std::string& value, google::protobuf::Duration* out) {
  // The count is split as nanoseconds into whole seconds and a nanos remainder: a count of
  // 2500000000 becomes seconds 2 and nanos 500000000. An unparsable value, a zero duration or a
  // negative one is refused with the given value quoted.
  auto d = parseDuration(value);
  if (!d || d->count() <= 0)
    return usageError(std::string("--") + flag + " must be a positive duration, got " + quoteGiven(value));
  out->set_seconds(d->count() / 1000000000);
  out->set_nanos(static_cast<int32_t>(d->count() % 1000000000));
  return nullptr;
}

}  // namespace

// Gateway policies.

error modelPoliciesList(App& app, const modelGroupListOptions& o) {
  return listUnder(app, scopeOf(o), o.list, &PolicyStub::ListGatewayPolicies, writeGatewayPolicyList);
}

// The group's --organization goes to callNamed together with the collection, the same pair that
// update and delete pass for this resource.
error modelPoliciesGet(App& app, const modelGroupGetOptions& o) {
  mv1::GetGatewayPolicyRequest req;
  return callNamed(app, o.organization, "gatewayPolicies", o.name, req, &PolicyStub::GetGatewayPolicy,
                   writeGatewayPolicy);
}

// Only --display-name is required; --id may be empty and is passed as given. Both limits are
// checked before the policy is built, so a negative limit is reported before any label or enum
// error.
error modelPoliciesCreate(App& app, const modelGroupCreateOptions<modelPolicyFlags>& o) {
  const modelPolicyFlags& f = o.flags;
  if (trimSpace(f.displayName).empty()) return usageError("--display-name is required");
  if (error err = requireNonNegative("max-cost-micros", f.maxCostMicros)) return err;
  if (error err = requireNonNegative("max-tokens", f.maxTokens)) return err;
  mv1::GatewayPolicy p;
  if (error err = setLabels(f.labels, p.mutable_labels())) return err;
  p.set_display_name(f.displayName);
  // setList fills each repeated field from the flag's values. The lists, the booleans and both
  // limits are sent whether given or not, so omitted flags create a policy with empty lists, false
  // switches and 0 limits.
  setList(p.mutable_allowed_models(), f.allowModels);
  setList(p.mutable_denied_models(), f.denyModels);
  p.set_require_zdr(f.requireZDR);
  setList(p.mutable_allowed_regions(), f.allowRegions);
  p.set_fallback_to_platform(f.fallbackToPlatform);
  p.set_response_cache_enabled(f.responseCache);
  p.set_max_cost_micros_per_request(f.maxCostMicros);
  p.set_max_tokens_per_request(f.maxTokens);
  setList(p.mutable_guardrails(), f.guardrails);
  // The enum fields are set only for a non-empty word, so an omitted --byok-policy or
  // --body-storage leaves the field at its zero value. A word setEnum cannot match stops the
  // create, with that flag named.
  if (!f.byokPolicy.empty()) {
    mv1::ByokPolicy v{};
    if (error err = setEnum("byok-policy", f.byokPolicy, "BYOK_POLICY_", mv1::ByokPolicy_descriptor(), v)) return err;
    p.set_byok_policy(v);
  }
  if (!f.bodyStorage.empty()) {
    mv1::BodyStorageMode v{};
    if (error err = setEnum("body-storage", f.bodyStorage, "BODY_STORAGE_MODE_", mv1::BodyStorageMode_descriptor(), v))
      return err;
    p.set_body_storage(v);
  }
  mv1::CreateGatewayPolicyRequest req;
  *req.mutable_gateway_policy() = p;
  req.set_gateway_policy_id(f.id);
  req.set_request_id(client::RequestID(f.requestID));
  // inScope defers the parent until callPrepared has a client, since the project fallback needs
  // one.
  return callPrepared(app, req, inScope(o.organization, req), &PolicyStub::CreateGatewayPolicy, writeGatewayPolicy);
}

// Sends only the given fields with their field-mask paths, as the credentials update does.
// Presence comes from given, not from the value, so "--require-zdr=false" still sends require_zdr
// as false, and "--max-tokens 0" sends max_tokens_per_request as 0.
error modelPoliciesUpdate(App& app, const modelGroupUpdateOptions<modelPolicyFlags>& o) {
  const modelPolicyFlags& f = o.flags;
  mv1::GatewayPolicy p;
  p.set_etag(f.etag);
  std::vector<std::string> paths;
  auto given = [&](const char* flag) { return f.given.count(flag) > 0; };
  if (given("display-name")) {
    p.set_display_name(f.displayName);
    paths.push_back("display_name");
  }
  if (given("allow-model")) {
    setList(p.mutable_allowed_models(), f.allowModels);
    paths.push_back("allowed_models");
  }
  if (given("deny-model")) {
    setList(p.mutable_denied_models(), f.denyModels);
    paths.push_back("denied_models");
  }
  if (given("require-zdr")) {
    p.set_require_zdr(f.requireZDR);
    paths.push_back("require_zdr");
  }
  if (given("allow-region")) {
    setList(p.mutable_allowed_regions(), f.allowRegions);
    paths.push_back("allowed_regions");
  }
  // Unlike create, a given --byok-policy always goes to setEnum, even when the word typed is
  // empty; presence alone decides.
  if (given("byok-policy")) {
    mv1::ByokPolicy v{};
    if (error err = setEnum("byok-policy", f.byokPolicy, "BYOK_POLICY_", mv1::ByokPolicy_descriptor(), v)) return err;
    p.set_byok_policy(v);
    paths.push_back("byok_policy");
  }
  if (given("fallback-to-platform")) {
    p.set_fallback_to_platform(f.fallbackToPlatform);
    paths.push_back("fallback_to_platform");
  }
  if (given("body-storage")) {
    mv1::BodyStorageMode v{};
    if (error err = setEnum("body-storage", f.bodyStorage, "BODY_STORAGE_MODE_", mv1::BodyStorageMode_descriptor(), v))
      return err;
    p.set_body_storage(v);
    paths.push_back("body_storage");
  }
  if (given("response-cache")) {
    p.set_response_cache_enabled(f.responseCache);
    paths.push_back("response_cache_enabled");
  }
  // The non-negative check runs only when the flag was given. An untouched limit keeps its default
  // 0 and is not sent.
  if (given("max-cost-micros")) {
    if (error err = requireNonNegative("max-cost-micros", f.maxCostMicros)) return err;
    p.set_max_cost_micros_per_request(f.maxCostMicros);
    paths.push_back("max_cost_micros_per_request");
  }
  if (given("max-tokens")) {
    if (error err = requireNonNegative("max-tokens", f.maxTokens)) return err;
    p.set_max_tokens_per_request(f.maxTokens);
    paths.push_back("max_tokens_per_request");
  }
  if (given("guardrail")) {
    setList(p.mutable_guardrails(), f.guardrails);
    paths.push_back("guardrails");
  }
  if (given("label")) {
    if (error err = setLabels(f.labels, p.mutable_labels())) return err;
    paths.push_back("labels");
  }
  // With no field flag given, --etag alone included, the update is refused before any call.
  if (paths.empty()) return nothingToUpdate(o.commandPath, "policy");
  return updateNamed(app, o.organization, "gatewayPolicies", o.name, p, paths, f.requestID,
                     &mv1::UpdateGatewayPolicyRequest::mutable_gateway_policy, &PolicyStub::UpdateGatewayPolicy,
                     writeGatewayPolicy);
}

error modelPoliciesDelete(App& app, const modelGroupDeleteOptions& o) {
  mv1::DeleteGatewayPolicyRequest req;
  req.set_etag(o.etag);
  req.set_request_id(client::RequestID(o.requestID));
  return callNamed(app, o.organization, "gatewayPolicies", o.name, req, &PolicyStub::DeleteGatewayPolicy,
                   writeDeletedOf(req));
}

// Guardrails.

error parseRegexRuleFlag(const std::string& value, std::string& id, std::string& pattern, std::string& replacement) {
  size_t first = value.find('=');
  auto bad = [&] { return usageError("--regex-rule takes id=pattern or id=pattern=replacement, got " + quoteGiven(value)); };
  if (first == std::string::npos) return bad();
  std::string head(trimSpace(std::string_view(value).substr(0, first)));
  std::string rest = value.substr(first + 1);
  size_t second = rest.find('=');
  std::string pat = second == std::string::npos ? rest : rest.substr(0, second);
  if (head.empty() || pat.empty()) return bad();
  id = head;
  pattern = pat;
  replacement = second == std::string::npos ? "" : rest.substr(second + 1);
  return nullptr;
}

// Picks at most one detector family from the given flags and writes that family's config into g,
// reporting the field's name in path for the update mask. path is cleared first, so it stays empty
// when no detector flag was given. That is an error only when required, as on create.
error applyGuardrailDetectorFlags(const modelGuardrailFlags& f, mv1::Guardrail& g, bool required, std::string& path) {
  path.clear();
  auto any = [&](std::initializer_list<const char*> flags) {
    for (const char* flag : flags)
      if (f.given.count(flag)) return true;
    return false;
  };
  // Each family is chosen by flag presence, so a given flag with an empty value still selects its
  // family.
  bool pii = any({"pii-entity", "pii-replacement"});
  bool regex = any({"regex-rule"});
  bool webhook = any({"webhook-endpoint", "webhook-secret-ref", "webhook-timeout"});
  bool moderation = any({"moderation-model", "moderation-secret-ref", "moderation-base-uri", "moderation-category",
                         "moderation-threshold", "moderation-timeout"});
  // The bools count as 0 or 1, so giving for example --pii-entity and --webhook-timeout makes
  // families 2, which is refused.
  int families = pii + regex + webhook + moderation;
  if (families > 1) return usageError("specify only one guardrail detector family (pii, regex, webhook or moderation)");
  if (families == 0) {
    if (required)
      return usageError("specify one detector (--pii-entity, --regex-rule, --webhook-endpoint or --moderation-model)");
    // On update, no detector flag means no detector field is set on g and none goes into the mask.
    return nullptr;
  }
  if (pii) {
    mv1::PiiDetectorConfig config;
    // Each --pii-entity value is split by splitCSV, and every piece must match PiiEntityType. With
    // only --pii-replacement given, the config goes out with no entities.
    for (const auto& piece : splitCSV(f.piiEntities)) {
      mv1::PiiEntityType v{};
      if (error err = setEnum("pii-entity", piece, "PII_ENTITY_TYPE_", mv1::PiiEntityType_descriptor(), v)) return err;
      config.add_entities(v);
    }
    // The template is always set, passed through unchanged with {entity} included, and empty when
    // --pii-replacement was not given.
    config.set_replacement_template(f.piiReplacement);
    *g.mutable_pii_detector() = config;
    path = "pii_detector";
  } else if (regex) {
    mv1::RegexRulesConfig config;
    // Rules are added to a local config and copied into g only after every --regex-rule parses, so
    // a bad rule returns with g's detector untouched.
    for (const auto& value : f.regexRules) {
      auto* rule = config.add_rules();
      if (error err =
              parseRegexRuleFlag(value, *rule->mutable_id(), *rule->mutable_pattern(), *rule->mutable_replacement()))
        return err;
    }
    *g.mutable_regex_rules() = config;
    path = "regex_rules";
  } else if (webhook) {
    // Any webhook flag selects this family, so giving only --webhook-timeout or
    // --webhook-secret-ref is refused for lacking an endpoint.
    if (trimSpace(f.webhookEndpoint).empty())
      return usageError("--webhook-endpoint is required for webhook guardrails");
    mv1::WebhookGuardrailConfig config;
    config.set_endpoint(f.webhookEndpoint);
    config.set_secret_ref(f.webhookSecretRef);
    // Without --webhook-timeout, the config's timeout stays unset.
    if (!f.webhookTimeout.empty()) {
      if (error err = detectorTimeout("webhook-timeout", f.webhookTimeout, config.mutable_timeout())) return err;
    }
    *g.mutable_webhook() = config;
    path = "webhook";
  } else {
    // Reached only for the moderation family, since families is exactly 1 here. The bounds are
    // inclusive and the default 0 passes; --moderation-model is not checked for emptiness.
    if (f.moderationThreshold < 0 || f.moderationThreshold > 1)
      return usageError("--moderation-threshold must be between 0.0 and 1.0");
    mv1::OpenAiModerationConfig config;
    config.set_model(f.moderationModel);
    config.set_secret_ref(f.moderationSecretRef);
    config.set_base_uri(f.moderationBaseURI);
    // setList copies the --moderation-category values into blocked_categories. The other string
    // fields are set even when empty.
    setList(config.mutable_blocked_categories(), f.moderationCategory);
    config.set_score_threshold(f.moderationThreshold);
    if (!f.moderationTimeout.empty()) {
      if (error err = detectorTimeout("moderation-timeout", f.moderationTimeout, config.mutable_timeout())) return err;
    }
    *g.mutable_openai_moderation() = config;
    path = "openai_moderation";
  }
  return nullptr;
}

namespace {

// Presence, not value, decides: "--enabled=false --disabled" is refused just like "--enabled
// --disabled".
error bothSwitches(const modelGuardrailFlags& f) {
  if (f.given.count("enabled") && f.given.count("disabled"))
    return usageError("use only one of --enabled or --disabled");
  return nullptr;
}

// --enabled, else the opposite of --disabled; false when neither was given.
bool setEnabled(const modelGuardrailFlags& f, mv1::Guardrail& g) {
  if (f.given.count("enabled")) {
    g.set_enabled(f.enabled);
    return true;
  }
  if (f.given.count("disabled")) {
    g.set_enabled(!f.disabled);
    return true;
  }
  return false;
}

}  // namespace

// Same scoping as the policy list, through scopeOf, for guardrails.
error modelGuardrailsList(App& app, const modelGroupListOptions& o) {
  return listUnder(app, scopeOf(o), o.list, &GuardrailStub::ListGuardrails, writeGuardrailList);
}

error modelGuardrailsGet(App& app, const modelGroupGetOptions& o) {
  mv1::GetGuardrailRequest req;
  return callNamed(app, o.organization, "guardrails", o.name, req, &GuardrailStub::GetGuardrail, writeGuardrail);
}

// Checks display-name and the enabled/disabled clash first, then builds the guardrail. The
// detector is parsed last and is required, so errors on the common fields are reported before a
// missing or conflicting detector.
error modelGuardrailsCreate(App& app, const modelGroupCreateOptions<modelGuardrailFlags>& o) {
  const modelGuardrailFlags& f = o.flags;
  if (trimSpace(f.displayName).empty()) return usageError("--display-name is required");
  if (error err = bothSwitches(f)) return err;
  mv1::Guardrail gr;
  if (error err = setLabels(f.labels, gr.mutable_labels())) return err;
  gr.set_display_name(f.displayName);
  // stage, action and failure-mode follow the policy enums: each is set only for a non-empty word
  // and otherwise left at the zero value.
  if (!f.stage.empty()) {
    mv1::GuardrailStage v{};
    if (error err = setEnum("stage", f.stage, "GUARDRAIL_STAGE_", mv1::GuardrailStage_descriptor(), v)) return err;
    gr.set_stage(v);
  }
  if (!f.action.empty()) {
    mv1::GuardrailAction v{};
    if (error err = setEnum("action", f.action, "GUARDRAIL_ACTION_", mv1::GuardrailAction_descriptor(), v)) return err;
    gr.set_action(v);
  }
  // The result is ignored on create; with neither switch given, enabled stays at its default
  // false.
  setEnabled(f, gr);
  if (!f.failureMode.empty()) {
    mv1::GuardrailFailureMode v{};
    if (error err = setEnum("failure-mode", f.failureMode, "GUARDRAIL_FAILURE_MODE_",
                            mv1::GuardrailFailureMode_descriptor(), v))
      return err;
    gr.set_failure_mode(v);
  }
  std::string detectorPath;
  // required is true here, and detectorPath goes unused because the whole guardrail travels in the
  // create request.
  if (error err = applyGuardrailDetectorFlags(f, gr, true, detectorPath)) return err;
  mv1::CreateGuardrailRequest req;
  *req.mutable_guardrail() = gr;
  req.set_guardrail_id(f.id);
  req.set_request_id(client::RequestID(f.requestID));
  return callPrepared(app, req, inScope(o.organization, req), &GuardrailStub::CreateGuardrail, writeGuardrail);
}

// The enabled path comes from setEnabled's answer and the detector path from
// applyGuardrailDetectorFlags. So "update g --moderation-threshold 0.5" sends the whole
// openai_moderation config, with only that threshold filled, under one path.
error modelGuardrailsUpdate(App& app, const modelGroupUpdateOptions<modelGuardrailFlags>& o) {
  const modelGuardrailFlags& f = o.flags;
  // The clash check runs before anything is built, so it is reported ahead of every other error.
  if (error err = bothSwitches(f)) return err;
  mv1::Guardrail gr;
  // The etag is set even when empty, as in the policy update.
  gr.set_etag(f.etag);
  std::vector<std::string> paths;
  auto given = [&](const char* flag) { return f.given.count(flag) > 0; };
  if (given("display-name")) {
    gr.set_display_name(f.displayName);
    paths.push_back("display_name");
  }
  if (given("stage")) {
    mv1::GuardrailStage v{};
    if (error err = setEnum("stage", f.stage, "GUARDRAIL_STAGE_", mv1::GuardrailStage_descriptor(), v)) return err;
    gr.set_stage(v);
    paths.push_back("stage");
  }
  if (given("action")) {
    mv1::GuardrailAction v{};
    if (error err = setEnum("action", f.action, "GUARDRAIL_ACTION_", mv1::GuardrailAction_descriptor(), v)) return err;
    gr.set_action(v);
    paths.push_back("action");
  }
  // Either switch adds the single path enabled.
  if (setEnabled(f, gr)) paths.push_back("enabled");
  if (given("failure-mode")) {
    mv1::GuardrailFailureMode v{};
    if (error err = setEnum("failure-mode", f.failureMode, "GUARDRAIL_FAILURE_MODE_",
                            mv1::GuardrailFailureMode_descriptor(), v))
      return err;
    gr.set_failure_mode(v);
    paths.push_back("failure_mode");
  }
  std::string detectorPath;
  if (error err = applyGuardrailDetectorFlags(f, gr, false, detectorPath)) return err;
  if (!detectorPath.empty()) paths.push_back(detectorPath);
  // Labels come after the detector, so a detector error is reported ahead of a bad label.
  if (given("label")) {
    if (error err = setLabels(f.labels, gr.mutable_labels())) return err;
    paths.push_back("labels");
  }
  if (paths.empty()) return nothingToUpdate(o.commandPath, "guardrail");
  return updateNamed(app, o.organization, "guardrails", o.name, gr, paths, f.requestID,
                     &mv1::UpdateGuardrailRequest::mutable_guardrail, &GuardrailStub::UpdateGuardrail, writeGuardrail);
}

error modelGuardrailsDelete(App& app, const modelGroupDeleteOptions& o) {
  mv1::DeleteGuardrailRequest req;
  req.set_etag(o.etag);
  req.set_request_id(client::RequestID(o.requestID));
  return callNamed(app, o.organization, "guardrails", o.name, req, &GuardrailStub::DeleteGuardrail,
                   writeDeletedOf(req));
}

// The command tree.

void addModelPolicyFlags(command::Command& cmd, modelPolicyFlags& f, bool create) {
  // --id is registered only on create and --etag only on update. The booleans default to false and
  // the limits to 0, values that create sends as they are.
  auto& fs = cmd.flags();
  if (create) fs.String(&f.id, "id", 0, "", "optional identifier segment for the gateway policy");
  fs.String(&f.displayName, "display-name", 0, "", "human-readable name for the gateway policy");
  fs.StringArray(&f.allowModels, "allow-model", 0, "allowed model id (repeat or comma-separated)");
  fs.StringArray(&f.denyModels, "deny-model", 0, "denied model id (repeat or comma-separated)");
  fs.Bool(&f.requireZDR, "require-zdr", 0, false, "require zero-data-retention upstream endpoints");
  fs.StringArray(&f.allowRegions, "allow-region", 0, "allowed upstream region (repeat or comma-separated)");
  fs.String(&f.byokPolicy, "byok-policy", 0, "", "BYOK selection policy: prefer-byok, require-byok or platform-only");
  fs.Bool(&f.fallbackToPlatform, "fallback-to-platform", 0, false,
          "allow fallback to platform credentials when BYOK fails");
  fs.String(&f.bodyStorage, "body-storage", 0, "", "body retention mode: none, redacted or full");
  fs.Bool(&f.responseCache, "response-cache", 0, false, "permit exact-match response caching");
  fs.Int64(&f.maxCostMicros, "max-cost-micros", 0, 0, "maximum estimated request cost in micro-USD (0 for unlimited)");
  fs.Int64(&f.maxTokens, "max-tokens", 0, 0, "maximum estimated total tokens per request (0 for unlimited)");
  fs.StringArray(&f.guardrails, "guardrail", 0, "bound guardrail resource name (repeat or comma-separated)");
  fs.StringArray(&f.labels, "label", 0, "label as key=value (repeat for multiple)");
  if (!create) fs.String(&f.etag, "etag", 0, "", "etag the gateway policy must still have");
  addMutationFlags(cmd, &f.requestID, nullptr);
}

void addModelGuardrailFlags(command::Command& cmd, modelGuardrailFlags& f, bool create) {
  auto& fs = cmd.flags();
  if (create) fs.String(&f.id, "id", 0, "", "optional identifier segment for the guardrail");
  fs.String(&f.displayName, "display-name", 0, "", "human-readable name for the guardrail");
  fs.String(&f.stage, "stage", 0, "", "inference phase: input, output or both");
  fs.String(&f.action, "action", 0, "", "enforcement action: block, redact or shadow");
  // Both switches are registered on create and update alike; only bothSwitches, at run time, keeps
  // them exclusive.
  fs.Bool(&f.enabled, "enabled", 0, false, "enable the guardrail");
  fs.Bool(&f.disabled, "disabled", 0, false, "disable the guardrail");
  fs.String(&f.failureMode, "failure-mode", 0, "", "external evaluator failure mode: fail-closed or fail-open");
  fs.StringArray(&f.piiEntities, "pii-entity", 0,
                 "PII entity category: email, us-ssn, credit-card, phone-number, ip-address or api-secret (repeat or "
                 "comma-separated)");
  fs.String(&f.piiReplacement, "pii-replacement", 0, "", "replacement template for PII redaction (supports {entity})");
  fs.StringArray(&f.regexRules, "regex-rule", 0,
                 "custom regex rule as id=pattern or id=pattern=replacement (repeat for multiple)");
  fs.String(&f.webhookEndpoint, "webhook-endpoint", 0, "", "external HTTP/HTTPS webhook evaluator endpoint");
  fs.String(&f.webhookSecretRef, "webhook-secret-ref", 0, "",
            "secret reference for webhook Authorization: Bearer token");
  fs.String(&f.webhookTimeout, "webhook-timeout", 0, "",
            "longest wait for the webhook's answer, as a duration such as 3s");
  fs.String(&f.moderationModel, "moderation-model", 0, "",
            "OpenAI moderation model identifier (e.g. omni-moderation-latest)");
  fs.String(&f.moderationSecretRef, "moderation-secret-ref", 0, "", "secret reference carrying the moderation API key");
  fs.String(&f.moderationBaseURI, "moderation-base-uri", 0, "", "base URI override for the moderation API");
  fs.StringArray(&f.moderationCategory, "moderation-category", 0,
                 "blocked moderation category (repeat or comma-separated)");
  // The default 0 lies inside the range the moderation branch checks, so omitting
  // --moderation-threshold never fails.
  fs.Float64(&f.moderationThreshold, "moderation-threshold", 0, 0,
             "score threshold in [0.0, 1.0] for moderation findings");
  fs.String(&f.moderationTimeout, "moderation-timeout", 0, "",
            "longest wait for the moderation service's answer, as a duration such as 3s");
  fs.StringArray(&f.labels, "label", 0, "label as key=value (repeat for multiple)");
  if (!create) fs.String(&f.etag, "etag", 0, "", "etag the guardrail must still have");
  addMutationFlags(cmd, &f.requestID, nullptr);
}

namespace {

// A policies or guardrails group: its own --organization, which every
// command of the group reads, and the commands that make reads.
std::unique_ptr<command::Command> organizationGroup(
    const char* use, const char* summary, const char* organizationHelp, App& app,
    std::initializer_list<std::unique_ptr<command::Command> (*)(App&, modelOrganization)> commands) {
  // The persistent --organization writes into the single string owned by organization, and every
  // maker gets that pointer. A value given on the group therefore reaches whichever subcommand
  // runs. The commands join the group in the order of the list.
  auto group = std::make_unique<command::Command>(use, summary);
  auto organization = std::make_shared<std::string>();
  group->persistentFlags().String(organization.get(), "organization", 0, "", organizationHelp);
  for (auto make : commands) group->add(make(app, organization));
  return group;
}

// The list command of a group.
std::unique_ptr<command::Command> groupListCommand(App& app, modelOrganization organization, const char* summary,
                                                   error (*run)(App&, const modelGroupListOptions&)) {
  // The organization pointer goes into the record so the run function sees the group's flag value;
  // the list flags bind to c.bound->list.
  recordCommand<modelGroupListOptions> c(app, "list", summary, run, std::move(organization));
  addListFlags(*c.cmd, c.bound->list, true);
  return std::move(c.cmd);
}

// The create or update command of a group, with the resource's flags.
template <class Options, class Flags>
std::unique_ptr<command::Command> groupFlagsCommand(App& app, modelOrganization organization, const char* use,
                                                    const char* summary, error (*run)(App&, const Options&),
                                                    void (*addFlags)(command::Command&, Flags&, bool), bool create) {
  // Binds the resource's flags to c.bound->flags; inside addFlags, create selects --id over
  // --etag.
  recordCommand<Options> c(app, use, summary, run, std::move(organization));
  addFlags(*c.cmd, c.bound->flags, create);
  return std::move(c.cmd);
}

// The delete command of a group: --etag (the etag the <word> must still
// have) and --request-id.
std::unique_ptr<command::Command> groupDeleteCommand(App& app, modelOrganization organization, const char* use,
                                                     const char* summary, const std::string& word,
                                                     error (*run)(App&, const modelGroupDeleteOptions&)) {
  recordCommand<modelGroupDeleteOptions> c(app, use, summary, run, std::move(organization));
  // The help text is composed from word, for example "etag the gateway policy must still have".
  c.cmd->flags().String(&c.bound->etag, "etag", 0, "", "etag the " + word + " must still have");
  addMutationFlags(*c.cmd, &c.bound->requestID, nullptr);
  return std::move(c.cmd);
}

}  // namespace

std::unique_ptr<command::Command> modelPoliciesListCommand(App& app, modelOrganization organization) {
  return groupListCommand(app, std::move(organization), "List gateway policies in the project or organization",
                          modelPoliciesList);
}

// get registers no flags of its own and reads only the group's --organization.
std::unique_ptr<command::Command> modelPoliciesGetCommand(App& app, modelOrganization organization) {
  return std::move(recordCommand<modelGroupGetOptions>(app, "get <policy>", "Read a gateway policy", modelPoliciesGet,
                                                       std::move(organization))
                       .cmd);
}

std::unique_ptr<command::Command> modelPoliciesCreateCommand(App& app, modelOrganization organization) {
  return groupFlagsCommand(app, std::move(organization), "create", "Create a gateway policy", modelPoliciesCreate,
                           addModelPolicyFlags, true);
}

std::unique_ptr<command::Command> modelPoliciesUpdateCommand(App& app, modelOrganization organization) {
  return groupFlagsCommand(app, std::move(organization), "update <policy>", "Update mutable fields of a gateway policy",
                           modelPoliciesUpdate, addModelPolicyFlags, false);
}

std::unique_ptr<command::Command> modelPoliciesDeleteCommand(App& app, modelOrganization organization) {
  return groupDeleteCommand(app, std::move(organization), "delete <policy>", "Delete a gateway policy",
                            "gateway policy", modelPoliciesDelete);
}

// Each call to organizationGroup makes its own string, so policies and guardrails keep separate
// --organization values.
std::unique_ptr<command::Command> modelPoliciesCommand(App& app) {
  return organizationGroup("policies", "Create, read, list, update and delete gateway policies",
                           "organization id or organizations/<id> for organization-scoped policies", app,
                           {modelPoliciesListCommand, modelPoliciesGetCommand, modelPoliciesCreateCommand,
                            modelPoliciesUpdateCommand, modelPoliciesDeleteCommand});
}

std::unique_ptr<command::Command> modelGuardrailsListCommand(App& app, modelOrganization organization) {
  return groupListCommand(app, std::move(organization), "List guardrails in the project or organization",
                          modelGuardrailsList);
}

std::unique_ptr<command::Command> modelGuardrailsGetCommand(App& app, modelOrganization organization) {
  return std::move(recordCommand<modelGroupGetOptions>(app, "get <guardrail>", "Read a guardrail", modelGuardrailsGet,
                                                       std::move(organization))
                       .cmd);
}

std::unique_ptr<command::Command> modelGuardrailsCreateCommand(App& app, modelOrganization organization) {
  return groupFlagsCommand(app, std::move(organization), "create", "Create a guardrail", modelGuardrailsCreate,
                           addModelGuardrailFlags, true);
}

std::unique_ptr<command::Command> modelGuardrailsUpdateCommand(App& app, modelOrganization organization) {
  return groupFlagsCommand(app, std::move(organization), "update <guardrail>", "Update mutable fields of a guardrail",
                           modelGuardrailsUpdate, addModelGuardrailFlags, false);
}

std::unique_ptr<command::Command> modelGuardrailsDeleteCommand(App& app, modelOrganization organization) {
  return groupDeleteCommand(app, std::move(organization), "delete <guardrail>", "Delete a guardrail", "guardrail",
                            modelGuardrailsDelete);
}

std::unique_ptr<command::Command> modelGuardrailsCommand(App& app) {
  return organizationGroup("guardrails", "Create, read, list, update and delete content safety and PII guardrails",
                           "organization id or organizations/<id> for organization-scoped guardrails", app,
                           {modelGuardrailsListCommand, modelGuardrailsGetCommand, modelGuardrailsCreateCommand,
                            modelGuardrailsUpdateCommand, modelGuardrailsDeleteCommand});
}

}  // namespace kovra::cli
