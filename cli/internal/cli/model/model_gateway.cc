// The policies and guardrails groups of model.
#include "cli/internal/cli/model/model_gateway.h"

#include <map>

#include "cli/internal/cli/model/model.h"
#include "cli/internal/cli/model/model_output.h"
#include "cli/internal/cli/model/model_shared.h"
#include <grpcpp/channel.h>

#include "cli/internal/client/call.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "kovra/models/v1/gateway_policy_service.grpc.pb.h"
#include "kovra/models/v1/guardrail_service.grpc.pb.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/args.h"

namespace kovra::cli {

namespace mv1 = kovra::models::v1;
using PolicyStub = mv1::GatewayPolicyService::Stub;
using GuardrailStub = mv1::GuardrailService::Stub;

namespace {

template <class Enum>
error setEnum(const std::string& flag, const std::string& value, const std::string& prefix,
              const google::protobuf::EnumDescriptor* type, Enum& out) {
  int v = 0;
  if (error err = enumFlag(flag, value, prefix, type, v)) return err;
  out = static_cast<Enum>(v);
  return nullptr;
}

void assign(google::protobuf::RepeatedPtrField<std::string>* field, const std::vector<std::string>& values) {
  field->Clear();
  for (const auto& v : values) field->Add(std::string(v));
}

error labelsOf(const std::vector<std::string>& values, google::protobuf::Map<std::string, std::string>* out) {
  std::map<std::string, std::string> labels;
  if (error err = parseLabels("label", values, labels)) return err;
  out->clear();
  out->insert(labels.begin(), labels.end());
  return nullptr;
}

error requireNonNegative(const char* flag, int64_t v) {
  if (v < 0) return usageError(std::string("--") + flag + " must be 0 or more");
  return nullptr;
}

error nothingToUpdate(const std::string& path, const std::string& what) {
  return usageError(quote(path) + " writes at least one mutable " + what + " field");
}

// A duration flag of a detector: positive, into out.
error detectorTimeout(const char* flag, const std::string& value, google::protobuf::Duration* out) {
  auto d = parseDuration(value);
  if (!d || d->count() <= 0) return usageError(std::string("--") + flag + " must be a positive duration, got " + quote(value));
  out->set_seconds(d->count() / 1000000000);
  out->set_nanos(static_cast<int32_t>(d->count() % 1000000000));
  return nullptr;
}

}  // namespace

// Gateway policies.

error modelPoliciesList(App& app, const modelGroupOptions& g, const listOptions& o) {
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  std::string parent;
  if (error err = modelPolicyParent(*c, g.organization, parent)) return err;
  mv1::ListGatewayPoliciesResponse all;
  std::function<error(const std::string&, mv1::ListGatewayPoliciesResponse&)> fetch =
      [&](const std::string& token, mv1::ListGatewayPoliciesResponse& page) {
        mv1::ListGatewayPoliciesRequest req;
        req.set_parent(parent);
        req.set_page_size(o.pageSize);
        req.set_page_token(token);
        req.set_filter(o.filter);
        req.set_order_by(o.orderBy);
        return client::call(*c, app.ctx, &PolicyStub::ListGatewayPolicies, req, &page);
      };
  if (error err = pageThrough(o.pageToken, o.all, fetch, all)) return err;
  return writeGatewayPolicyList(app, all);
}

error modelPoliciesGet(App& app, const modelGroupOptions& g, const std::string& policy) {
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  mv1::GetGatewayPolicyRequest req;
  if (error err = modelPolicyName(app, c, g.organization, "gatewayPolicies", policy, *req.mutable_name())) return err;
  mv1::GatewayPolicy answer;
  if (error err = client::call(*c, app.ctx, &PolicyStub::GetGatewayPolicy, req, &answer)) return err;
  return writeGatewayPolicy(app, answer);
}

error modelPoliciesCreate(App& app, const modelGroupOptions& g, const modelPolicyFlags& f) {
  if (trimSpace(f.displayName).empty()) return usageError("--display-name is required");
  if (error err = requireNonNegative("max-cost-micros", f.maxCostMicros)) return err;
  if (error err = requireNonNegative("max-tokens", f.maxTokens)) return err;
  mv1::GatewayPolicy p;
  if (error err = labelsOf(f.labels, p.mutable_labels())) return err;
  p.set_display_name(f.displayName);
  assign(p.mutable_allowed_models(), splitCSV(f.allowModels));
  assign(p.mutable_denied_models(), splitCSV(f.denyModels));
  p.set_require_zdr(f.requireZDR);
  assign(p.mutable_allowed_regions(), splitCSV(f.allowRegions));
  p.set_fallback_to_platform(f.fallbackToPlatform);
  p.set_response_cache_enabled(f.responseCache);
  p.set_max_cost_micros_per_request(f.maxCostMicros);
  p.set_max_tokens_per_request(f.maxTokens);
  assign(p.mutable_guardrails(), splitCSV(f.guardrails));
  if (!f.byokPolicy.empty()) {
    mv1::ByokPolicy v{};
    if (error err = setEnum("byok-policy", f.byokPolicy, "BYOK_POLICY_", mv1::ByokPolicy_descriptor(), v)) return err;
    p.set_byok_policy(v);
  }
  if (!f.bodyStorage.empty()) {
    mv1::BodyStorageMode v{};
    if (error err =
            setEnum("body-storage", f.bodyStorage, "BODY_STORAGE_MODE_", mv1::BodyStorageMode_descriptor(), v))
      return err;
    p.set_body_storage(v);
  }
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  mv1::CreateGatewayPolicyRequest req;
  if (error err = modelPolicyParent(*c, g.organization, *req.mutable_parent())) return err;
  *req.mutable_gateway_policy() = p;
  req.set_gateway_policy_id(f.id);
  req.set_request_id(client::RequestID(f.requestID));
  mv1::GatewayPolicy answer;
  if (error err = client::call(*c, app.ctx, &PolicyStub::CreateGatewayPolicy, req, &answer)) return err;
  return writeGatewayPolicy(app, answer);
}

error modelPoliciesUpdate(App& app, const modelGroupOptions& g, const std::string& path, const std::string& policy,
                          const modelPolicyFlags& f) {
  mv1::GatewayPolicy p;
  p.set_etag(f.etag);
  std::vector<std::string> paths;
  auto given = [&](const char* flag) { return f.given.count(flag) > 0; };
  if (given("display-name")) {
    p.set_display_name(f.displayName);
    paths.push_back("display_name");
  }
  if (given("allow-model")) {
    assign(p.mutable_allowed_models(), splitCSV(f.allowModels));
    paths.push_back("allowed_models");
  }
  if (given("deny-model")) {
    assign(p.mutable_denied_models(), splitCSV(f.denyModels));
    paths.push_back("denied_models");
  }
  if (given("require-zdr")) {
    p.set_require_zdr(f.requireZDR);
    paths.push_back("require_zdr");
  }
  if (given("allow-region")) {
    assign(p.mutable_allowed_regions(), splitCSV(f.allowRegions));
    paths.push_back("allowed_regions");
  }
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
    if (error err =
            setEnum("body-storage", f.bodyStorage, "BODY_STORAGE_MODE_", mv1::BodyStorageMode_descriptor(), v))
      return err;
    p.set_body_storage(v);
    paths.push_back("body_storage");
  }
  if (given("response-cache")) {
    p.set_response_cache_enabled(f.responseCache);
    paths.push_back("response_cache_enabled");
  }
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
    assign(p.mutable_guardrails(), splitCSV(f.guardrails));
    paths.push_back("guardrails");
  }
  if (given("label")) {
    if (error err = labelsOf(f.labels, p.mutable_labels())) return err;
    paths.push_back("labels");
  }
  if (paths.empty()) return nothingToUpdate(path, "policy");
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  if (error err = modelPolicyName(app, c, g.organization, "gatewayPolicies", policy, *p.mutable_name())) return err;
  mv1::UpdateGatewayPolicyRequest req;
  *req.mutable_gateway_policy() = p;
  for (const auto& path : paths) req.mutable_update_mask()->add_paths(path);
  req.set_request_id(client::RequestID(f.requestID));
  mv1::GatewayPolicy answer;
  if (error err = client::call(*c, app.ctx, &PolicyStub::UpdateGatewayPolicy, req, &answer)) return err;
  return writeGatewayPolicy(app, answer);
}

error modelPoliciesDelete(App& app, const modelGroupOptions& g, const std::string& policy,
                          const modelDeleteOptions& o) {
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  mv1::DeleteGatewayPolicyRequest req;
  if (error err = modelPolicyName(app, c, g.organization, "gatewayPolicies", policy, *req.mutable_name())) return err;
  req.set_etag(o.etag);
  req.set_request_id(client::RequestID(o.requestID));
  google::protobuf::Empty answer;
  if (error err = client::call(*c, app.ctx, &PolicyStub::DeleteGatewayPolicy, req, &answer)) return err;
  return writeModelDeleted(app, req.name());
}

// Guardrails.

error parseRegexRuleFlag(const std::string& value, std::string& id, std::string& pattern, std::string& replacement) {
  size_t first = value.find('=');
  auto bad = [&] { return usageError("--regex-rule takes id=pattern or id=pattern=replacement, got " + quote(value)); };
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

error applyGuardrailDetectorFlags(const modelGuardrailFlags& f, mv1::Guardrail& g, bool required, std::string& path) {
  path.clear();
  auto any = [&](std::initializer_list<const char*> flags) {
    for (const char* flag : flags)
      if (f.given.count(flag)) return true;
    return false;
  };
  bool pii = any({"pii-entity", "pii-replacement"});
  bool regex = any({"regex-rule"});
  bool webhook = any({"webhook-endpoint", "webhook-secret-ref", "webhook-timeout"});
  bool moderation = any({"moderation-model", "moderation-secret-ref", "moderation-base-uri", "moderation-category",
                         "moderation-threshold", "moderation-timeout"});
  int families = pii + regex + webhook + moderation;
  if (families > 1)
    return usageError("specify only one guardrail detector family (pii, regex, webhook or moderation)");
  if (families == 0) {
    if (required)
      return usageError("specify one detector (--pii-entity, --regex-rule, --webhook-endpoint or --moderation-model)");
    return nullptr;
  }
  if (pii) {
    mv1::PiiDetectorConfig config;
    for (const auto& piece : splitCSV(f.piiEntities)) {
      mv1::PiiEntityType v{};
      if (error err = setEnum("pii-entity", piece, "PII_ENTITY_TYPE_", mv1::PiiEntityType_descriptor(), v))
        return err;
      config.add_entities(v);
    }
    config.set_replacement_template(f.piiReplacement);
    *g.mutable_pii_detector() = config;
    path = "pii_detector";
  } else if (regex) {
    mv1::RegexRulesConfig config;
    for (const auto& value : f.regexRules) {
      auto* rule = config.add_rules();
      if (error err = parseRegexRuleFlag(value, *rule->mutable_id(), *rule->mutable_pattern(),
                                         *rule->mutable_replacement()))
        return err;
    }
    *g.mutable_regex_rules() = config;
    path = "regex_rules";
  } else if (webhook) {
    if (trimSpace(f.webhookEndpoint).empty())
      return usageError("--webhook-endpoint is required for webhook guardrails");
    mv1::WebhookGuardrailConfig config;
    config.set_endpoint(f.webhookEndpoint);
    config.set_secret_ref(f.webhookSecretRef);
    if (!f.webhookTimeout.empty()) {
      if (error err = detectorTimeout("webhook-timeout", f.webhookTimeout, config.mutable_timeout())) return err;
    }
    *g.mutable_webhook() = config;
    path = "webhook";
  } else {
    if (f.moderationThreshold < 0 || f.moderationThreshold > 1)
      return usageError("--moderation-threshold must be between 0.0 and 1.0");
    mv1::OpenAiModerationConfig config;
    config.set_model(f.moderationModel);
    config.set_secret_ref(f.moderationSecretRef);
    config.set_base_uri(f.moderationBaseURI);
    assign(config.mutable_blocked_categories(), splitCSV(f.moderationCategory));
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

error modelGuardrailsList(App& app, const modelGroupOptions& g, const listOptions& o) {
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  std::string parent;
  if (error err = modelPolicyParent(*c, g.organization, parent)) return err;
  mv1::ListGuardrailsResponse all;
  std::function<error(const std::string&, mv1::ListGuardrailsResponse&)> fetch =
      [&](const std::string& token, mv1::ListGuardrailsResponse& page) {
        mv1::ListGuardrailsRequest req;
        req.set_parent(parent);
        req.set_page_size(o.pageSize);
        req.set_page_token(token);
        req.set_filter(o.filter);
        req.set_order_by(o.orderBy);
        return client::call(*c, app.ctx, &GuardrailStub::ListGuardrails, req, &page);
      };
  if (error err = pageThrough(o.pageToken, o.all, fetch, all)) return err;
  return writeGuardrailList(app, all);
}

error modelGuardrailsGet(App& app, const modelGroupOptions& g, const std::string& guardrail) {
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  mv1::GetGuardrailRequest req;
  if (error err = modelPolicyName(app, c, g.organization, "guardrails", guardrail, *req.mutable_name())) return err;
  mv1::Guardrail answer;
  if (error err = client::call(*c, app.ctx, &GuardrailStub::GetGuardrail, req, &answer)) return err;
  return writeGuardrail(app, answer);
}

error modelGuardrailsCreate(App& app, const modelGroupOptions& g, const modelGuardrailFlags& f) {
  if (trimSpace(f.displayName).empty()) return usageError("--display-name is required");
  if (error err = bothSwitches(f)) return err;
  mv1::Guardrail gr;
  if (error err = labelsOf(f.labels, gr.mutable_labels())) return err;
  gr.set_display_name(f.displayName);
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
  setEnabled(f, gr);
  if (!f.failureMode.empty()) {
    mv1::GuardrailFailureMode v{};
    if (error err = setEnum("failure-mode", f.failureMode, "GUARDRAIL_FAILURE_MODE_",
                            mv1::GuardrailFailureMode_descriptor(), v))
      return err;
    gr.set_failure_mode(v);
  }
  std::string detectorPath;
  if (error err = applyGuardrailDetectorFlags(f, gr, true, detectorPath)) return err;
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  mv1::CreateGuardrailRequest req;
  if (error err = modelPolicyParent(*c, g.organization, *req.mutable_parent())) return err;
  *req.mutable_guardrail() = gr;
  req.set_guardrail_id(f.id);
  req.set_request_id(client::RequestID(f.requestID));
  mv1::Guardrail answer;
  if (error err = client::call(*c, app.ctx, &GuardrailStub::CreateGuardrail, req, &answer)) return err;
  return writeGuardrail(app, answer);
}

error modelGuardrailsUpdate(App& app, const modelGroupOptions& g, const std::string& path,
                            const std::string& guardrail, const modelGuardrailFlags& f) {
  if (error err = bothSwitches(f)) return err;
  mv1::Guardrail gr;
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
  if (given("label")) {
    if (error err = labelsOf(f.labels, gr.mutable_labels())) return err;
    paths.push_back("labels");
  }
  if (paths.empty()) return nothingToUpdate(path, "guardrail");
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  if (error err = modelPolicyName(app, c, g.organization, "guardrails", guardrail, *gr.mutable_name())) return err;
  mv1::UpdateGuardrailRequest req;
  *req.mutable_guardrail() = gr;
  for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
  req.set_request_id(client::RequestID(f.requestID));
  mv1::Guardrail answer;
  if (error err = client::call(*c, app.ctx, &GuardrailStub::UpdateGuardrail, req, &answer)) return err;
  return writeGuardrail(app, answer);
}

error modelGuardrailsDelete(App& app, const modelGroupOptions& g, const std::string& guardrail,
                            const modelDeleteOptions& o) {
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  mv1::DeleteGuardrailRequest req;
  if (error err = modelPolicyName(app, c, g.organization, "guardrails", guardrail, *req.mutable_name())) return err;
  req.set_etag(o.etag);
  req.set_request_id(client::RequestID(o.requestID));
  google::protobuf::Empty answer;
  if (error err = client::call(*c, app.ctx, &GuardrailStub::DeleteGuardrail, req, &answer)) return err;
  return writeModelDeleted(app, req.name());
}

// The command tree.

namespace {

void addModelPolicyFlags(command::Command& cmd, modelPolicyFlags& f, bool create) {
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
  fs.String(&f.webhookTimeout, "webhook-timeout", 0, "", "longest wait for the webhook's answer, as a duration such as 3s");
  fs.String(&f.moderationModel, "moderation-model", 0, "",
            "OpenAI moderation model identifier (e.g. omni-moderation-latest)");
  fs.String(&f.moderationSecretRef, "moderation-secret-ref", 0, "", "secret reference carrying the moderation API key");
  fs.String(&f.moderationBaseURI, "moderation-base-uri", 0, "", "base URI override for the moderation API");
  fs.StringArray(&f.moderationCategory, "moderation-category", 0,
                 "blocked moderation category (repeat or comma-separated)");
  fs.Float64(&f.moderationThreshold, "moderation-threshold", 0, 0,
             "score threshold in [0.0, 1.0] for moderation findings");
  fs.String(&f.moderationTimeout, "moderation-timeout", 0, "",
            "longest wait for the moderation service's answer, as a duration such as 3s");
  fs.StringArray(&f.labels, "label", 0, "label as key=value (repeat for multiple)");
  if (!create) fs.String(&f.etag, "etag", 0, "", "etag the guardrail must still have");
  addMutationFlags(cmd, &f.requestID, nullptr);
}

void addModelDeleteFlags(command::Command& cmd, modelDeleteOptions& o, const std::string& word) {
  cmd.flags().String(&o.etag, "etag", 0, "", "etag the " + word + " must still have");
  addMutationFlags(cmd, &o.requestID, nullptr);
}

// A policies or guardrails group: its own --organization and five commands.
template <class Flags>
struct gatewayGroup {
  const char* use;
  const char* summary;
  const char* organizationHelp;
  const char* word;  // for the etag help texts
  const char* listSummary;
  const char* getUse;
  const char* getSummary;
  const char* createSummary;
  const char* updateUse;
  const char* updateSummary;
  const char* deleteUse;
  const char* deleteSummary;
  std::function<error(App&, const modelGroupOptions&, const listOptions&)> list;
  std::function<error(App&, const modelGroupOptions&, const std::string&)> get;
  std::function<error(App&, const modelGroupOptions&, const Flags&)> create;
  std::function<error(App&, const modelGroupOptions&, const std::string&, const std::string&, const Flags&)> update;
  std::function<error(App&, const modelGroupOptions&, const std::string&, const modelDeleteOptions&)> del;
  std::function<void(command::Command&, Flags&, bool)> addFlags;
};

template <class Flags>
std::unique_ptr<command::Command> buildGroup(App& app, const gatewayGroup<Flags>& d) {
  auto group = std::make_unique<command::Command>(d.use, d.summary);
  auto g = std::make_shared<modelGroupOptions>();
  group->persistentFlags().String(&g->organization, "organization", 0, "", d.organizationHelp);

  auto list = std::make_unique<command::Command>("list", d.listSummary);
  list->args = noArguments();
  auto lo = std::make_shared<listOptions>();
  addListFlags(*list, *lo, true);
  list->run = [&app, g, lo, fn = d.list](command::Command&, const std::vector<std::string>&) -> error {
    return fn(app, *g, *lo);
  };
  group->add(std::move(list));

  auto get = std::make_unique<command::Command>(d.getUse, d.getSummary);
  get->args = exactArgs(1);
  get->run = [&app, g, fn = d.get](command::Command&, const std::vector<std::string>& args) -> error {
    return fn(app, *g, args[0]);
  };
  group->add(std::move(get));

  auto create = std::make_unique<command::Command>("create", d.createSummary);
  create->args = noArguments();
  auto cf = std::make_shared<Flags>();
  d.addFlags(*create, *cf, true);
  create->run = [&app, g, cf, fn = d.create](command::Command& self, const std::vector<std::string>&) -> error {
    Flags f = *cf;
    f.given = givenFlags(self);
    return fn(app, *g, f);
  };
  group->add(std::move(create));

  auto update = std::make_unique<command::Command>(d.updateUse, d.updateSummary);
  update->args = exactArgs(1);
  auto uf = std::make_shared<Flags>();
  d.addFlags(*update, *uf, false);
  update->run = [&app, g, uf, fn = d.update](command::Command& self, const std::vector<std::string>& args) -> error {
    Flags f = *uf;
    f.given = givenFlags(self);
    return fn(app, *g, self.commandPath(), args[0], f);
  };
  group->add(std::move(update));

  auto del = std::make_unique<command::Command>(d.deleteUse, d.deleteSummary);
  del->args = exactArgs(1);
  auto dof = std::make_shared<modelDeleteOptions>();
  addModelDeleteFlags(*del, *dof, d.word);
  del->run = [&app, g, dof, fn = d.del](command::Command&, const std::vector<std::string>& args) -> error {
    return fn(app, *g, args[0], *dof);
  };
  group->add(std::move(del));
  return group;
}

}  // namespace

std::unique_ptr<command::Command> modelPoliciesCommand(App& app) {
  gatewayGroup<modelPolicyFlags> d{
      "policies",
      "Create, read, list, update and delete gateway policies",
      "organization id or organizations/<id> for organization-scoped policies",
      "gateway policy",
      "List gateway policies in the project or organization",
      "get <policy>",
      "Read a gateway policy",
      "Create a gateway policy",
      "update <policy>",
      "Update mutable fields of a gateway policy",
      "delete <policy>",
      "Delete a gateway policy",
      modelPoliciesList,
      modelPoliciesGet,
      modelPoliciesCreate,
      modelPoliciesUpdate,
      modelPoliciesDelete,
      addModelPolicyFlags,
  };
  return buildGroup(app, d);
}

std::unique_ptr<command::Command> modelGuardrailsCommand(App& app) {
  gatewayGroup<modelGuardrailFlags> d{
      "guardrails",
      "Create, read, list, update and delete content safety and PII guardrails",
      "organization id or organizations/<id> for organization-scoped guardrails",
      "guardrail",
      "List guardrails in the project or organization",
      "get <guardrail>",
      "Read a guardrail",
      "Create a guardrail",
      "update <guardrail>",
      "Update mutable fields of a guardrail",
      "delete <guardrail>",
      "Delete a guardrail",
      modelGuardrailsList,
      modelGuardrailsGet,
      modelGuardrailsCreate,
      modelGuardrailsUpdate,
      modelGuardrailsDelete,
      addModelGuardrailFlags,
  };
  return buildGroup(app, d);
}

}  // namespace kovra::cli
