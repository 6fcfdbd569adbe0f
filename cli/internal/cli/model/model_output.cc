/*
 * Renders the models service's replies for the command line. It covers gateway HTTP records
 * (models and generations), analytics rows, gateway policies, guardrails, credential bindings and
 * catalog resources. Each writer first checks app.json() and, when it is set, writes the whole
 * record as JSON. Otherwise it builds either name/value rows for writeRows or a table for
 * writeTable on stdout. Page and list writers share writeResourceList, enums are shown through
 * word, and amounts in micro-USD go through dollarsText. Most proto writers call checkTimes before
 * printing anything, so a timestamp error leaves stdout untouched; the catalog writers do not call
 * it.
 */
#include "cli/internal/cli/model/model_output.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/model/model_shared.h"
#include "cli/internal/client/models_http.h"
#include "kovra/models/v1/analytics_service.pb.h"
#include "kovra/models/v1/credential_binding_service.pb.h"
#include "kovra/models/v1/credential_slot_mapping_service.pb.h"
#include "kovra/models/v1/endpoint_service.pb.h"
#include "kovra/models/v1/gateway_policy_service.pb.h"
#include "kovra/models/v1/guardrail_service.pb.h"
#include "kovra/models/v1/model_service.pb.h"
#include "kovra/models/v1/provider_service.pb.h"

namespace kovra::cli {

namespace mv1 = kovra::models::v1;

namespace {

// A number with a fixed count of decimals, correctly rounded, in the C
// notation whatever the user's locale.
std::string fixed(double v, int decimals) {
  char buf[64];
  // On success r.ptr marks the end of the digits; to_chars writes no terminating null, so the
  // string is built from the range buf to r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// Works on any range of strings, including protobuf repeated fields. For example, {"a", "b"} gives
// "a, b", and an empty range gives the empty string, which callers avoid by checking empty()
// first.
template <class List>
std::string joined(const List& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Every one-line message goes to stdout, and a failed write comes back as the error.
error writeLine(App& app, const std::string& line) { return appStdout(app).write(line + "\n"); }

// An absent value becomes an empty cell or row value, never a placeholder.
std::string optionalText(const std::optional<std::string>& s) { return s ? *s : ""; }

// Shows both forms of an amount, for example 1500000 becomes "$1.500000 (1500000 micro-USD)".
std::string costText(int64_t micros) { return dollarsText(micros) + " (" + std::to_string(micros) + " micro-USD)"; }

// Passes the raw enum number and its name prefix on to enumFlagWord, so every enum cell in this
// file is rendered the same way.
template <typename E>
std::string word(int number, const char* prefix) {
  return enumFlagWord<E>(number, prefix);
}

// A page (or all pages) of resources: the response as proto JSON, else the
// empty line when there are none, else the table of their cells and the
// next-page note.
template <class Response, class Items, class Cells>
error writeResourceList(App& app, const Response& r, const Items& items, const std::string& empty,
                        const std::vector<std::string>& header, Cells cells) {
  // In JSON mode the whole response is written, next_page_token included, and neither the times
  // check, the empty message nor the table runs.
  if (app.json()) return writeMessage(app, r);
  // The check runs before any text is written, so an error here leaves stdout empty.
  if (error err = checkTimes(r)) return err;
  // An empty page prints only the empty message and returns, so no next-page hint follows it even
  // when the response carries a token.
  if (items.empty()) return writeLine(app, empty);
  std::vector<std::vector<std::string>> table;
  // cells runs once per item, in order. In every caller here it returns as many cells as the
  // header has columns.
  for (const auto& item : items) table.push_back(cells(item));
  if (error err = writeTable(appStdout(app), header, table)) return err;
  // The hint is written only after the table has been written without error.
  return nextPageHint(app, r.next_page_token());
}

// The rows a policy or a guardrail ends with, each when set.
template <class Resource>
void addLabelTimeEtagRows(std::vector<row>& rows, const Resource& r) {
  // Rows come in a fixed order: labels, created, updated, etag. Each is skipped when unset, so no
  // row is left blank.
  if (!r.labels().empty()) rows.push_back({"labels", labelsText(r.labels())});
  if (r.has_create_time()) rows.push_back({"created", timeText(r.create_time())});
  if (r.has_update_time()) rows.push_back({"updated", timeText(r.update_time())});
  if (!r.etag().empty()) rows.push_back({"etag", r.etag()});
}

}  // namespace

// Divides by a million and keeps six decimals. For example, 2500 gives "$0.002500", and -2500
// gives "$-0.002500".
std::string dollarsText(int64_t micros) { return "$" + fixed(static_cast<double>(micros) / 1e6, 6); }

// The gateway's HTTP records.

error writeModelList(App& app, const client::ModelListResponse& r) {
  // These are client structs rather than protos, so JSON comes from modelListJSON instead of
  // writeMessage, and no next-page hint is written.
  if (app.json()) return writeJSON(appStdout(app), client::modelListJSON(r));
  if (r.Data.empty()) return writeLine(app, "No models.");
  std::vector<std::vector<std::string>> items;
  for (const auto& m : r.Data) {
    // A Created of zero or less counts as unset: it is not checked, and its cell stays empty.
    if (m.Created > 0)
      if (error err = checkTime(m.Created, 0)) return err;
    items.push_back({m.ID, m.OwnedBy, m.Created > 0 ? timeText(m.Created, 0) : ""});
  }
  return writeTable(appStdout(app), {"ID", "OWNED BY", "CREATED"}, items);
}

error writeGenerationList(App& app, const client::GenerationListResponse& r) {
  if (app.json()) return writeJSON(appStdout(app), client::generationListJSON(r));
  if (r.Data.empty()) return writeLine(app, "No generations.");
  std::vector<std::vector<std::string>> items;
  for (const auto& g : r.Data) {
    // A missing model gives an empty cell and a missing cost gives "-". CreateTime is printed as
    // the string received, without timeText.
    items.push_back({g.ID, optionalText(g.Model), g.Status,
                     g.CustomerEffectiveCostMicros ? dollarsText(*g.CustomerEffectiveCostMicros) : "-", g.CreateTime});
  }
  return writeTable(appStdout(app), {"ID", "MODEL", "STATUS", "COST", "CREATED"}, items);
}

error writeGeneration(App& app, const client::Generation& g) {
  if (app.json()) return writeJSON(appStdout(app), client::generationJSON(g));
  // These six rows are always printed, even when a value is empty. The rows after them appear only
  // when their value is present.
  std::vector<row> rows = {
      {"id", g.ID},
      {"request-id", g.RequestID},
      {"model", optionalText(g.Model)},
      {"status", g.Status},
      {"billing-mode", optionalText(g.BillingMode)},
      {"served-from-cache", boolText(g.ServedFromCache)},
  };
  if (g.Organization) rows.push_back({"organization", *g.Organization});
  if (g.Project) rows.push_back({"project", *g.Project});
  if (g.BillingAccount) rows.push_back({"billing-account", *g.BillingAccount});
  if (g.CustomerEffectiveCostMicros) rows.push_back({"cost", costText(*g.CustomerEffectiveCostMicros)});
  // The reservation and settled-cost rows each need both the Reservation record and their own
  // field.
  if (g.Reservation && g.Reservation->Name) rows.push_back({"reservation", *g.Reservation->Name});
  if (g.Reservation && g.Reservation->ActualCostMicros)
    rows.push_back({"settled-cost", costText(*g.Reservation->ActualCostMicros)});
  // The row appears only when Principal is set. A missing Kind leaves empty parentheses after the
  // principal.
  if (g.Workload && g.Workload->Principal)
    rows.push_back({"workload", *g.Workload->Principal + " (" + optionalText(g.Workload->Kind) + ")"});
  if (!g.GuardrailFindings.empty()) {
    std::string findings;
    for (const auto& f : g.GuardrailFindings) {
      if (!findings.empty()) findings += ", ";
      // Each finding is written as category:action(count). For example, Category "pii", Action
      // "redact" and Count 3 give "pii:redact(3)".
      findings += f.Category + ":" + f.Action + "(" + std::to_string(f.Count) + ")";
    }
    rows.push_back({"guardrail-findings", findings});
  }
  // body-status is always shown when Body is present, while mode and reason are shown only when
  // non-empty.
  if (g.Body) {
    rows.push_back({"body-status", g.Body->Status});
    if (!g.Body->Mode.empty()) rows.push_back({"body-mode", g.Body->Mode});
    if (!g.Body->Reason.empty()) rows.push_back({"body-reason", g.Body->Reason});
  }
  if (!g.CreateTime.empty()) rows.push_back({"created", g.CreateTime});
  return writeRows(appStdout(app), rows);
}

// The caller passes the response together with its rows, page token and optional projection time
// taken from it, so one writer serves every analytics reply. metric picks the columns.
error writeAnalytics(App& app, const google::protobuf::Message& response,
                     const google::protobuf::RepeatedPtrField<mv1::AnalyticsRow>& rows,
                     const std::string& nextPageToken, const google::protobuf::Timestamp* projectionTime,
                     const std::string& metric) {
  if (app.json()) return writeMessage(app, response);
  if (error err = checkTimes(response)) return err;
  // With no rows, the projection note and the page hint are both skipped.
  if (rows.empty()) return writeLine(app, "No analytics rows.");
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> items;
  for (const auto& r : rows) {
    // A row without a bucket start passes a null pointer to timeText.
    std::string bucket = timeText(r.has_bucket_start_time() ? &r.bucket_start_time() : nullptr);
    // Only "latency", "cache-hits" and "error-rates" have columns of their own. Any other metric,
    // the empty string included, falls through to the token-and-cost columns.
    if (metric == "latency") {
      // Percentiles keep one decimal, for example 12.36 is shown as "12.4".
      items.push_back({bucket, r.model(), r.provider(), std::to_string(r.requests()), fixed(r.latency_p50_ms(), 1),
                       fixed(r.latency_p95_ms(), 1), fixed(r.latency_p99_ms(), 1)});
    } else if (metric == "cache-hits") {
      items.push_back({bucket, r.model(), r.provider(), std::to_string(r.requests()), std::to_string(r.cache_hits())});
    } else if (metric == "error-rates") {
      // Error rates put status and error code in place of provider, and move the request count to
      // the last column.
      items.push_back({bucket, r.model(), r.status(), r.error_code(), std::to_string(r.requests())});
    } else {
      items.push_back({bucket, r.model(), r.provider(), std::to_string(r.requests()), std::to_string(r.input_tokens()),
                       std::to_string(r.output_tokens()), dollarsText(r.actual_cost_micros())});
    }
  }
  // The header is chosen after the rows, using the same branch order, so the column counts match:
  // seven, five, five and seven.
  if (metric == "latency") {
    header = {"BUCKET", "MODEL", "PROVIDER", "REQUESTS", "P50 MS", "P95 MS", "P99 MS"};
  } else if (metric == "cache-hits") {
    header = {"BUCKET", "MODEL", "PROVIDER", "REQUESTS", "CACHE HITS"};
  } else if (metric == "error-rates") {
    header = {"BUCKET", "MODEL", "STATUS", "ERROR CODE", "REQUESTS"};
  } else {
    header = {"BUCKET", "MODEL", "PROVIDER", "REQUESTS", "INPUT TOKENS", "OUTPUT TOKENS", "COST (USD)"};
  }
  if (error err = writeTable(appStdout(app), header, items)) return err;
  // The projection note goes to stdout after the table, and only when a time was passed.
  if (projectionTime) {
    if (error err = writeLine(app, "Projection updated: " + timeText(projectionTime))) return err;
  }
  // The analytics query pages with --page-token alone: there is no --all to offer.
  if (nextPageToken.empty()) return nullptr;
  // Unlike the table, the hint goes to stderr, and control characters in the token are escaped
  // first.
  return appStderr(app).write("More on the next page: --page-token " + escapeControls(nextPageToken) + "\n");
}

// Gateway policies and guardrails.

error writeGatewayPolicy(App& app, const mv1::GatewayPolicy& p) {
  if (app.json()) return writeMessage(app, p);
  if (error err = checkTimes(p)) return err;
  // These seven rows are always shown. Enums appear as words and flags as true or false.
  std::vector<row> rows = {
      {"name", p.name()},
      {"display-name", p.display_name()},
      {"byok-policy", word<mv1::ByokPolicy>(p.byok_policy(), "BYOK_POLICY_")},
      {"body-storage", word<mv1::BodyStorageMode>(p.body_storage(), "BODY_STORAGE_MODE_")},
      {"require-zdr", boolText(p.require_zdr())},
      {"fallback-to-platform", boolText(p.fallback_to_platform())},
      {"response-cache", boolText(p.response_cache_enabled())},
  };
  if (!p.allowed_models().empty()) rows.push_back({"allowed-models", joined(p.allowed_models())});
  if (!p.denied_models().empty()) rows.push_back({"denied-models", joined(p.denied_models())});
  if (!p.allowed_regions().empty()) rows.push_back({"allowed-regions", joined(p.allowed_regions())});
  // A limit of zero or less is left out, so an unset limit and a zero limit look the same.
  if (p.max_cost_micros_per_request() > 0)
    rows.push_back({"max-cost-micros", std::to_string(p.max_cost_micros_per_request())});
  if (p.max_tokens_per_request() > 0) rows.push_back({"max-tokens", std::to_string(p.max_tokens_per_request())});
  if (!p.guardrails().empty()) rows.push_back({"guardrails", joined(p.guardrails())});
  addLabelTimeEtagRows(rows, p);
  return writeRows(appStdout(app), rows);
}

// Shows each policy's ZDR and BYOK settings in the list. A missing update time is passed to
// timeText as a null pointer.
error writeGatewayPolicyList(App& app, const mv1::ListGatewayPoliciesResponse& r) {
  return writeResourceList(app, r, r.gateway_policies(), "No gateway policies.",
                           {"NAME", "DISPLAY NAME", "ZDR", "BYOK", "UPDATED"},
                           [](const mv1::GatewayPolicy& p) -> std::vector<std::string> {
                             return {p.name(), p.display_name(), boolText(p.require_zdr()),
                                     word<mv1::ByokPolicy>(p.byok_policy(), "BYOK_POLICY_"),
                                     timeText(p.has_update_time() ? &p.update_time() : nullptr)};
                           });
}

// Reduces the guardrail's detector oneof to one short text. The single view and the list both use
// it, so they always agree.
std::string guardrailDetectorSummary(const mv1::Guardrail& g) {
  switch (g.detector_case()) {
    case mv1::Guardrail::kPiiDetector: {
      // An empty entity list is shown as "all" rather than as an empty pair of parentheses.
      if (g.pii_detector().entities().empty()) return "pii (all)";
      std::string words;
      // Entities are read as raw enum numbers and shown as words, joined with ", ".
      for (int e : g.pii_detector().entities()) {
        if (!words.empty()) words += ", ";
        words += word<mv1::PiiEntityType>(e, "PII_ENTITY_TYPE_");
      }
      return "pii (" + words + ")";
    }
    // Only the count of rules is shown, for example three rules give "regex (3 rules)". The
    // patterns themselves are never printed.
    case mv1::Guardrail::kRegexRules: return "regex (" + std::to_string(g.regex_rules().rules_size()) + " rules)";
    case mv1::Guardrail::kWebhook: return "webhook (" + g.webhook().endpoint() + ")";
    case mv1::Guardrail::kOpenaiModeration:
      // An empty model name is shown as "omni-moderation-latest".
      return "openai-moderation (" +
             (g.openai_moderation().model().empty() ? std::string("omni-moderation-latest")
                                                    : g.openai_moderation().model()) +
             ")";
    // A guardrail with no detector set is shown as "-".
    default: return "-";
  }
}

namespace {

// An unset enabled is shown as the service's default, on.
std::string enabledText(const mv1::Guardrail& g) { return boolText(!g.has_enabled() || g.enabled()); }

}  // namespace

error writeGuardrail(App& app, const mv1::Guardrail& g) {
  if (app.json()) return writeMessage(app, g);
  if (error err = checkTimes(g)) return err;
  // Every row here is always present. The labels, time and etag rows follow only when set.
  std::vector<row> rows = {
      {"name", g.name()},
      {"display-name", g.display_name()},
      {"stage", word<mv1::GuardrailStage>(g.stage(), "GUARDRAIL_STAGE_")},
      {"action", word<mv1::GuardrailAction>(g.action(), "GUARDRAIL_ACTION_")},
      {"enabled", enabledText(g)},
      {"failure-mode", word<mv1::GuardrailFailureMode>(g.failure_mode(), "GUARDRAIL_FAILURE_MODE_")},
      {"detector", guardrailDetectorSummary(g)},
  };
  addLabelTimeEtagRows(rows, g);
  return writeRows(appStdout(app), rows);
}

// The list shows the same enabled and detector texts as the single view.
error writeGuardrailList(App& app, const mv1::ListGuardrailsResponse& r) {
  return writeResourceList(app, r, r.guardrails(), "No guardrails.",
                           {"NAME", "STAGE", "ACTION", "ENABLED", "DETECTOR", "UPDATED"},
                           [](const mv1::Guardrail& g) -> std::vector<std::string> {
                             return {g.name(),
                                     word<mv1::GuardrailStage>(g.stage(), "GUARDRAIL_STAGE_"),
                                     word<mv1::GuardrailAction>(g.action(), "GUARDRAIL_ACTION_"),
                                     enabledText(g),
                                     guardrailDetectorSummary(g),
                                     timeText(g.has_update_time() ? &g.update_time() : nullptr)};
                           });
}

// Credential bindings.

error writeCredentialBinding(App& app, const mv1::CredentialBinding& b) {
  if (app.json()) return writeMessage(app, b);
  if (error err = checkTimes(b)) return err;
  // These eight rows are always shown, including secret-ref and priority.
  std::vector<row> rows = {
      {"name", b.name()},
      {"display-name", b.display_name()},
      {"provider", word<mv1::CredentialProvider>(b.provider(), "CREDENTIAL_PROVIDER_")},
      {"state", word<mv1::CredentialBindingState>(b.state(), "CREDENTIAL_BINDING_STATE_")},
      {"secret-ref", b.secret_ref()},
      {"always-use", boolText(b.always_use())},
      {"priority", std::to_string(b.priority())},
      {"fallback-to-platform", boolText(b.fallback_to_platform())},
  };
  // Routing constraints appear only when non-empty, so an empty list never shows as a blank row.
  if (!b.routing_constraints().only_models().empty())
    rows.push_back({"only-models", joined(b.routing_constraints().only_models())});
  if (!b.routing_constraints().only_regions().empty())
    rows.push_back({"only-regions", joined(b.routing_constraints().only_regions())});
  if (b.has_last_validated_time()) rows.push_back({"last-validated", timeText(b.last_validated_time())});
  if (!b.last_validation_error().empty()) rows.push_back({"last-validation-error", b.last_validation_error()});
  // Labels and etag are added here by hand, and no created or updated row is written, unlike
  // policies and guardrails.
  if (!b.labels().empty()) rows.push_back({"labels", labelsText(b.labels())});
  if (!b.etag().empty()) rows.push_back({"etag", b.etag()});
  return writeRows(appStdout(app), rows);
}

error writeCredentialBindingList(App& app, const mv1::ListCredentialBindingsResponse& r) {
  return writeResourceList(
      app, r, r.credential_bindings(), "No credential bindings.", {"NAME", "PROVIDER", "STATE", "PRIORITY", "UPDATED"},
      [](const mv1::CredentialBinding& b) -> std::vector<std::string> {
        return {b.name(), word<mv1::CredentialProvider>(b.provider(), "CREDENTIAL_PROVIDER_"),
                word<mv1::CredentialBindingState>(b.state(), "CREDENTIAL_BINDING_STATE_"), std::to_string(b.priority()),
                timeText(b.has_update_time() ? &b.update_time() : nullptr)};
      });
}

// Shows what a cache eviction returned.
error writeCredentialEviction(App& app, const mv1::EvictCredentialCacheResponse& r) {
  if (app.json()) return writeMessage(app, r);
  if (error err = checkTimes(r)) return err;
  // The name row is always present, and evicted only when the reply carries that time.
  std::vector<row> rows = {{"name", r.name()}};
  if (r.has_evicted_time()) rows.push_back({"evicted", timeText(r.evicted_time())});
  return writeRows(appStdout(app), rows);
}

// The catalog.

error writeCatalogProvider(App& app, const mv1::Provider& p) {
  // Unlike the gateway writers, the catalog writers write no checkTimes first.
  if (app.json()) return writeMessage(app, p);
  std::vector<row> rows = {
      {"name", p.name()},
      {"provider", p.provider()},
      {"display-name", p.display_name()},
      {"state", word<mv1::ProviderState>(p.state(), "PROVIDER_STATE_")},
      {"provider-family", word<mv1::ProviderFamily>(p.provider_family(), "PROVIDER_FAMILY_")},
      {"supports-byok", boolText(p.supports_byok())},
  };
  if (!p.default_credential_slot().empty()) rows.push_back({"default-credential-slot", p.default_credential_slot()});
  if (!p.default_regions().empty()) rows.push_back({"default-regions", joined(p.default_regions())});
  // A source kind of zero, the enum's default, is left out.
  if (p.source_kind() != 0)
    rows.push_back({"source-kind", word<mv1::CatalogSourceKind>(p.source_kind(), "CATALOG_SOURCE_KIND_")});
  return writeRows(appStdout(app), rows);
}

error writeCatalogProviderList(App& app, const mv1::ListProvidersResponse& r) {
  return writeResourceList(app, r, r.providers(), "No providers.",
                           {"NAME", "PROVIDER", "DISPLAY NAME", "FAMILY", "STATE"},
                           [](const mv1::Provider& p) -> std::vector<std::string> {
                             return {p.name(), p.provider(), p.display_name(),
                                     word<mv1::ProviderFamily>(p.provider_family(), "PROVIDER_FAMILY_"),
                                     word<mv1::ProviderState>(p.state(), "PROVIDER_STATE_")};
                           });
}

error writeCatalogModel(App& app, const mv1::Model& m) {
  if (app.json()) return writeMessage(app, m);
  // Name, model and display name are always shown. The remaining rows are optional.
  std::vector<row> rows = {{"name", m.name()}, {"model", m.model()}, {"display-name", m.display_name()}};
  if (!m.description().empty()) rows.push_back({"description", m.description()});
  if (!m.supported_wire_formats().empty()) rows.push_back({"wire-formats", joined(m.supported_wire_formats())});
  // Both lengths are shown whenever the field is present, so an explicit zero still prints.
  if (m.has_context_length()) rows.push_back({"context-length", std::to_string(m.context_length())});
  if (m.has_max_output_tokens()) rows.push_back({"max-output-tokens", std::to_string(m.max_output_tokens())});
  return writeRows(appStdout(app), rows);
}

error writeCatalogModelList(App& app, const mv1::ListModelsResponse& r) {
  return writeResourceList(app, r, r.models(), "No catalog models.", {"NAME", "MODEL", "DISPLAY NAME", "WIRE FORMATS"},
                           [](const mv1::Model& m) -> std::vector<std::string> {
                             return {m.name(), m.model(), m.display_name(), joined(m.supported_wire_formats())};
                           });
}

error writeCatalogEndpoint(App& app, const mv1::Endpoint& e) {
  if (app.json()) return writeMessage(app, e);
  std::vector<row> rows = {
      {"name", e.name()},
      {"provider", e.provider()},
      {"model", e.model()},
      {"region", e.region()},
      {"provider-model", e.provider_model()},
      {"state", word<mv1::EndpointState>(e.state(), "ENDPOINT_STATE_")},
      {"health", word<mv1::EndpointHealthStatus>(e.health_status(), "ENDPOINT_HEALTH_STATUS_")},
      {"priority", std::to_string(e.priority())},
  };
  // Base URL and credential slot are shown only when non-empty.
  if (!e.base_url().empty()) rows.push_back({"base-url", e.base_url()});
  if (!e.credential_slot().empty()) rows.push_back({"credential-slot", e.credential_slot()});
  return writeRows(appStdout(app), rows);
}

error writeCatalogEndpointList(App& app, const mv1::ListEndpointsResponse& r) {
  return writeResourceList(app, r, r.endpoints(), "No endpoints.", {"NAME", "MODEL", "REGION", "STATE", "PRIORITY"},
                           [](const mv1::Endpoint& e) -> std::vector<std::string> {
                             return {e.name(), e.model(), e.region(),
                                     word<mv1::EndpointState>(e.state(), "ENDPOINT_STATE_"),
                                     std::to_string(e.priority())};
                           });
}

error writeCatalogCredentialSlot(App& app, const mv1::CredentialSlotMapping& m) {
  if (app.json()) return writeMessage(app, m);
  // disabled is always shown, so a mapping that is enabled reads "false".
  std::vector<row> rows = {
      {"name", m.name()},
      {"slot", m.slot()},
      {"target-kind", word<mv1::CredentialSlotTargetKind>(m.target_kind(), "CREDENTIAL_SLOT_TARGET_KIND_")},
      {"target-ref", m.target_ref()},
      {"disabled", boolText(m.disabled())},
  };
  if (!m.description().empty()) rows.push_back({"description", m.description()});
  return writeRows(appStdout(app), rows);
}

error writeCatalogCredentialSlotList(App& app, const mv1::ListCredentialSlotMappingsResponse& r) {
  // The list uses the same target-kind words and disabled flag as the single view.
  return writeResourceList(
      app, r, r.credential_slot_mappings(), "No credential slot mappings.", {"NAME", "SLOT", "KIND", "DISABLED"},
      [](const mv1::CredentialSlotMapping& m) -> std::vector<std::string> {
        return {m.name(), m.slot(),
                word<mv1::CredentialSlotTargetKind>(m.target_kind(), "CREDENTIAL_SLOT_TARGET_KIND_"),
                boolText(m.disabled())};
      });
}

}  // namespace kovra::cli
