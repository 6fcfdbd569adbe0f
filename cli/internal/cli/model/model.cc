/*
 * Runs the model gateway's list, generations and spend commands and builds the model command tree
 * that also holds the catalog, policies, guardrails and credentials groups. Each run function
 * checks and parses its flags first, so a bad flag fails before any connection. It then opens a
 * models client with modelsClient, makes one call, and hands the answer to a writer from
 * model_output.h. Spend alone builds an analytics query and picks the RPC from --metric.
 */
#include "cli/internal/cli/model/model.h"

#include <google/protobuf/util/time_util.h>

#include <grpcpp/channel.h>
#include "cli/internal/base/url.h"
#include "cli/internal/cli/model/model_catalog.h"
#include "cli/internal/cli/model/model_credentials.h"
#include "cli/internal/cli/model/model_gateway.h"
#include "cli/internal/cli/model/model_output.h"
#include "cli/internal/cli/model/model_shared.h"

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/signin.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/models_http.h"
#include "cli/internal/command/command.h"
#include "kovra/models/v1/analytics_service.grpc.pb.h"

namespace kovra::cli {

namespace mv1 = kovra::models::v1;

namespace {

// Splits the time since the epoch into whole seconds and a nanosecond part, taking the clock's
// count as nanoseconds.
google::protobuf::Timestamp timestampOf(TimePoint t) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder;
  // borrowing one second keeps nanos in 0..999999999 with the same total. For -1.5 s: ns =
  // -1500000000, so secs = -1 and nanos = -500000000, which becomes secs = -2 and nanos =
  // 500000000.
  if (nanos < 0) {
    nanos += 1000000000;
    secs--;
  }
  google::protobuf::Timestamp ts;
  ts.set_seconds(secs);
  ts.set_nanos(static_cast<int32_t>(nanos));
  return ts;
}

// --organization of generations list and spend: none when empty as typed.
error commandOrganization(const std::string& value, std::string& out) {
  // Cleared first so that an empty flag always yields an empty organization, whatever out held
  // before.
  out.clear();
  if (value.empty()) return nullptr;
  return normalizeOrganization(value, out);
}

// Sends one analytics RPC with the query copied into the request, then prints the rows, the next
// page token and the projection update time. The update time is passed only when the answer has
// one, else null. Request and Response are deduced from the stub method, so all four metrics share
// this path.
template <class Request, class Response>
error query(App& app, const client::Client& c,
            grpc::Status (mv1::AnalyticsService::Stub::*method)(grpc::ClientContext*, const Request&, Response*),
            const mv1::AnalyticsQuery& q, const std::string& metric) {
  Request req;
  *req.mutable_query() = q;
  Response resp;
  if (error err = client::call(c, app.ctx, method, req, &resp)) return err;
  return writeAnalytics(app, resp, resp.rows(), resp.next_page_token(),
                        resp.has_projection_update_time() ? &resp.projection_update_time() : nullptr, metric);
}

}  // namespace

// Takes no options; the call's answer goes straight to writeModelList.
error modelList(App& app, const modelListOptions&) {
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  client::ModelListResponse r;
  if (error err = client::ListModels(*c, app.ctx, r)) return err;
  return writeModelList(app, r);
}

// Both times are parsed and the limit checked before the client is made. A --limit of 0 passes the
// check and is sent as 0; only a negative value is refused.
error modelGenerationsList(App& app, const modelGenerationsListOptions& o) {
  std::optional<TimePoint> start, end;
  if (error err = parseRFC3339Flag("start-time", o.startTime, start)) return err;
  if (error err = parseRFC3339Flag("end-time", o.endTime, end)) return err;
  if (o.limit < 0) return usageError("--limit must be positive");
  std::string organization;
  if (error err = commandOrganization(o.organization, organization)) return err;
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  client::GenerationListResponse r;
  // The project always comes from the client through projectParent, while the organization comes
  // only from --organization and stays empty when it was not typed.
  if (error err =
          client::ListGenerations(*c, app.ctx, organization, projectParent(*c), start, end, o.limit, o.includeBody, r))
    return err;
  return writeGenerationList(app, r);
}

error modelGenerationsGet(App& app, const modelGenerationsGetOptions& o) {
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  client::Generation g;
  if (error err = client::GetGeneration(*c, app.ctx, o.name, o.includeBody, g)) return err;
  return writeGeneration(app, g);
}

// Builds the analytics query from the flags, then opens the client, fills in the project and sends
// the RPC that --metric selects.
error modelSpend(App& app, const modelSpendOptions& o) {
  std::optional<TimePoint> start, end;
  if (error err = parseRFC3339Flag("start-time", o.startTime, start)) return err;
  if (error err = parseRFC3339Flag("end-time", o.endTime, end)) return err;
  mv1::AnalyticsQuery q;
  // The organization is written straight into the query, so an empty flag leaves that field empty.
  if (error err = commandOrganization(o.organization, *q.mutable_organization())) return err;
  q.set_billing_account(o.billingAccount);
  q.set_page_size(o.pageSize);
  q.set_page_token(o.pageToken);
  if (start) *q.mutable_start_time() = timestampOf(*start);
  if (end) *q.mutable_end_time() = timestampOf(*end);
  // Granularity is set only when typed, so otherwise the query keeps the enum's default; enumFlag
  // matches the word against AnalyticsGranularity with the ANALYTICS_GRANULARITY_ prefix.
  if (!o.granularity.empty()) {
    int v = 0;
    if (error err =
            enumFlag("granularity", o.granularity, "ANALYTICS_GRANULARITY_", mv1::AnalyticsGranularity_descriptor(), v))
      return err;
    q.set_granularity(static_cast<mv1::AnalyticsGranularity>(v));
  }
  // Each --group-by value is split on commas, so --group-by model,provider and two separate flags
  // add the same two dimensions in the same order. The first bad piece stops the command.
  for (const auto& piece : splitCSV(o.groupBy)) {
    int v = 0;
    if (error err = enumFlag("group-by", piece, "ANALYTICS_GROUP_BY_", mv1::AnalyticsGroupBy_descriptor(), v))
      return err;
    q.add_group_by(static_cast<mv1::AnalyticsGroupBy>(v));
  }
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  // --all-projects leaves the project empty so the query spans the organization; without it the
  // query is scoped to the client's project.
  if (!o.allProjects) q.set_project(projectParent(*c));
  // Trimmed and lowercased, so " Latency " selects latency; the usage error below still quotes the
  // value as typed.
  std::string metric = lower(trimSpace(o.metric));
  using Stub = mv1::AnalyticsService::Stub;
  // An empty metric falls back to spend, and the literal "spend" is passed so the output is
  // labelled the same either way.
  if (metric.empty() || metric == "spend") return query(app, *c, &Stub::QuerySpend, q, "spend");
  if (metric == "latency") return query(app, *c, &Stub::QueryLatency, q, metric);
  if (metric == "cache-hits") return query(app, *c, &Stub::QueryCacheHits, q, metric);
  if (metric == "error-rates") return query(app, *c, &Stub::QueryErrorRates, q, metric);
  return usageError("--metric takes spend, latency, cache-hits or error-rates, not " + quoteGiven(o.metric));
}

// The only step is moving the command out of the recordCommand helper; this command has no flags
// to add.
std::unique_ptr<command::Command> modelListCommand(App& app) {
  return std::move(
      recordCommand<modelListOptions>(app, "list", "List models available through the model gateway", modelList).cmd);
}

// Flags are bound to fields of c.bound, the record that modelGenerationsList receives.
std::unique_ptr<command::Command> modelGenerationsListCommand(App& app) {
  recordCommand<modelGenerationsListOptions> c(app, "list", "List recent inference generations", modelGenerationsList);
  auto& o = *c.bound;
  auto& f = c.cmd->flags();
  f.String(&o.organization, "organization", 0, "", "organization id or organizations/<id> to query");
  f.String(&o.startTime, "start-time", 0, "", "inclusive start time (RFC3339)");
  f.String(&o.endTime, "end-time", 0, "", "exclusive end time (RFC3339)");
  // The default 0 is accepted by the run function's check and passed through as the limit.
  f.Int64(&o.limit, "limit", 0, 0, "maximum number of generations to return");
  f.Bool(&o.includeBody, "include-body", 0, false, "include body retention status");
  return std::move(c.cmd);
}

std::unique_ptr<command::Command> modelGenerationsGetCommand(App& app) {
  recordCommand<modelGenerationsGetOptions> c(app, "get <generation>", "Read one generation record",
                                              modelGenerationsGet);
  c.cmd->flags().Bool(&c.bound->includeBody, "include-body", 0, false, "include body retention status");
  return std::move(c.cmd);
}

// list and get, in that order within the generations group.
std::unique_ptr<command::Command> modelGenerationsCommand(App& app) {
  return commandGroup(app, "generations", "Read inference generation records from the model gateway ledger",
                      {modelGenerationsListCommand, modelGenerationsGetCommand});
}

std::unique_ptr<command::Command> modelSpendCommand(App& app) {
  recordCommand<modelSpendOptions> c(
      app, "spend", "Query aggregated model gateway spend, latency, cache hit and error analytics", modelSpend);
  auto& o = *c.bound;
  auto& f = c.cmd->flags();
  // The default "spend" here matches the default in modelSpendOptions.
  f.String(&o.metric, "metric", 0, "spend", "analytics metric: spend, latency, cache-hits or error-rates");
  f.String(&o.organization, "organization", 0, "", "organization id or organizations/<id> to query");
  f.Bool(&o.allProjects, "all-projects", 0, false, "query across all projects in the organization");
  f.String(&o.billingAccount, "billing-account", 0, "", "optional billing account resource filter");
  f.String(&o.startTime, "start-time", 0, "", "inclusive start time (RFC3339)");
  f.String(&o.endTime, "end-time", 0, "", "exclusive end time (RFC3339)");
  f.String(&o.granularity, "granularity", 0, "",
           "bucket granularity: hour, day or window (one bucket for the whole query window)");
  f.StringArray(&o.groupBy, "group-by", 0,
                "grouping dimension: model, provider, project or billing-account (repeat or comma-separated)");
  // 0 is sent as is when the flag is not typed.
  f.Int32(&o.pageSize, "page-size", 0, 0, "maximum number of rows to return");
  f.String(&o.pageToken, "page-token", 0, "", "page token from a previous call");
  return std::move(c.cmd);
}

// The subcommands appear in this order: list, catalog, policies, guardrails, credentials,
// generations, spend.
std::unique_ptr<command::Command> modelCommand(App& app) {
  auto group = commandGroup(app, "model",
                            "Inspect model gateway catalog, policies, guardrails, credentials, generations and spend",
                            {modelListCommand, modelCatalogCommand, modelPoliciesCommand, modelGuardrailsCommand,
                             modelCredentialsCommand, modelGenerationsCommand, modelSpendCommand});
  // The long description set here is separate from the one-line summary passed to commandGroup.
  group->description =
      "List customer-visible models, manage gateway policies, guardrails and BYOK credential\n"
      "bindings, inspect inference generations and query aggregated spend analytics\n"
      "through the Kovra Model Gateway (models.<api domain> or KOVRA_MODELS_ENDPOINT).";
  return group;
}

}  // namespace kovra::cli
