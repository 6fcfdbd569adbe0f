/*
 * Issues authenticated GET requests to the model gateway, turns its JSON answers into records, and
 * turns records back into ordered JSON for output. ListModels, ListGenerations and GetGeneration
 * build a path and query. modelsHTTPGet joins them to the models endpoint and repeats
 * modelsHTTPGetOnce through retryHTTP. Each attempt adds the credential and project headers,
 * sends, reads at most kAnswerLimit bytes and maps a non-2xx status through modelsHTTPError.
 * decode then parses the body and runs a reader chained with all, so the first member of the wrong
 * kind ends decoding. The *JSON functions write output in a fixed key order.
 */
#include "cli/internal/client/models_http.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/internal/base/http.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/identity_http.h"
#include "cli/internal/client/json_read.h"

namespace kovra::client {

// Set as an APIError's Domain only when the gateway's answer carries an X-Kovra-Error-Reason
// header; otherwise the error has no domain.
const char* const modelsErrorDomain = "models.kovra.dev";

namespace {

using nlohmann::ordered_json;
namespace jr = jsonread;

// The most of a gateway answer that is read.
constexpr size_t kAnswerLimit = 8 << 20;

// Builds the refusal text from the host it is handed; checkCredentialTransport decides when to
// return it, so this only words the message.
std::string refuseModelsPlaintext(const std::string& host) {
  return "The models endpoint is plain http on " + host +
         ", which would send your credential unencrypted: set endpoints.models (or KOVRA_MODELS_ENDPOINT) to an "
         "https address.";
}

// Runs the readers in order; the first failure ends it.
error all(std::initializer_list<std::function<error()>> steps) {
  // Steps run in list order and capture by reference, so a failing step leaves every field filled
  // by earlier steps in place; callers reset their output first for that reason.
  for (const auto& step : steps)
    if (error err = step()) return err;
  // A null error is success, reached only when every step returned null.
  return nullptr;
}

// The object check comes first so that a non-object fails with the wording "a model" before any
// member is looked up; a null item passes it and yields a record of defaults.
error readModel(const jr::json& v, ModelInfo& m) {
  return all({[&] { return jr::object(v, "a model"); }, [&] { return jr::text(v, "id", m.ID); },
              [&] { return jr::text(v, "object", m.Object); }, [&] { return jr::integer(v, "created", m.Created); },
              [&] { return jr::text(v, "owned_by", m.OwnedBy); }});
}

// Each of the three members is optional in the record, so an absent or null one stays empty rather
// than zero.
error readReservation(const jr::json& v, GenerationReservation& r) {
  return all({[&] { return jr::object(v, "the reservation"); }, [&] { return jr::text(v, "name", r.Name); },
              [&] { return jr::integer(v, "reserved_micros", r.ReservedMicros); },
              [&] { return jr::integer(v, "actual_cost_micros", r.ActualCostMicros); }});
}

error readWorkload(const jr::json& v, GenerationWorkload& w) {
  return all({[&] { return jr::object(v, "the workload"); }, [&] { return jr::text(v, "principal", w.Principal); },
              [&] { return jr::text(v, "kind", w.Kind); }, [&] { return jr::text(v, "instance", w.Instance); },
              [&] { return jr::text(v, "instance_uid", w.InstanceUID); }});
}

error readFinding(const jr::json& v, GuardrailFinding& f) {
  return all({[&] { return jr::object(v, "a guardrail finding"); },
              [&] { return jr::text(v, "guardrail_name", f.GuardrailName); },
              [&] { return jr::text(v, "category", f.Category); }, [&] { return jr::text(v, "rule_id", f.RuleID); },
              [&] { return jr::integer(v, "count", f.Count); }, [&] { return jr::text(v, "action", f.Action); }});
}

// request and response go through raw, which takes any JSON kind and keeps its compact text for
// rawJSON to re-parse on output.
error readBodyStatus(const jr::json& v, GenerationBodyStatus& b) {
  return all({[&] { return jr::object(v, "the body"); }, [&] { return jr::text(v, "status", b.Status); },
              [&] { return jr::text(v, "reason", b.Reason); }, [&] { return jr::text(v, "mode", b.Mode); },
              [&] { return jr::raw(v, "request", b.Request); }, [&] { return jr::raw(v, "response", b.Response); }});
}

// An optional record member: absent or null leaves it empty.
template <class T, class Read>
error optionalRecord(const jr::json& v, const char* name, std::optional<T>& out, Read read) {
  // member gives null for both an absent and a JSON-null member, so either case leaves out as it
  // was.
  const jr::json* m = jr::member(v, name);
  if (!m) return nullptr;
  // The record is read into a local and moved into out only on success, so a failing nested record
  // never leaves a half-filled value in out.
  T record;
  if (error err = read(*m, record)) return err;
  out = std::move(record);
  return nullptr;
}

// Appends to out without clearing it. An absent or null list leaves out unchanged and a non-array
// is an error. For [{"id":"a"},5] the first record is appended, then 5 fails the reader's object
// check and stops the loop.
template <class T, class Read>
error recordList(const jr::json& v, const char* name, std::vector<T>& out, Read read) {
  const jr::json* m = jr::member(v, name);
  if (!m) return nullptr;
  if (!m->is_array()) return newError(fmt::format("the member \"{}\" is not a list", name));
  for (const auto& item : *m) {
    T record;
    if (error err = read(item, record)) return err;
    out.push_back(std::move(record));
  }
  return nullptr;
}

// Members are read in groups by field type, since each braced list of pairs must share one pointer
// type: required text, optional text and optional integer fields each get their own loop.
error readGeneration(const jr::json& v, Generation& g) {
  if (error err = jr::object(v, "a generation")) return err;
  for (auto [name, field] : {std::pair{"object", &g.Object},
                             {"id", &g.ID},
                             {"request_id", &g.RequestID},
                             {"status", &g.Status},
                             {"create_time", &g.CreateTime}}) {
    if (error err = jr::text(v, name, *field)) return err;
  }
  for (auto [name, field] : {std::pair{"organization", &g.Organization},
                             {"project", &g.Project},
                             {"billing_account", &g.BillingAccount},
                             {"model", &g.Model},
                             {"presentation", &g.Presentation},
                             {"billing_mode", &g.BillingMode}}) {
    if (error err = jr::text(v, name, *field)) return err;
  }
  for (auto [name, field] : {std::pair{"provider_reported_cost_micros", &g.ProviderReportedCostMicros},
                             {"catalog_list_cost_micros", &g.CatalogListCostMicros},
                             {"internal_cost_micros", &g.InternalCostMicros},
                             {"customer_effective_cost_micros", &g.CustomerEffectiveCostMicros},
                             {"prompt_cache_savings_micros", &g.PromptCacheSavingsMicros},
                             {"response_cache_savings_micros", &g.ResponseCacheSavingsMicros}}) {
    if (error err = jr::integer(v, name, *field)) return err;
  }
  // raw accepts any JSON kind, so usage is checked here first: "usage": 5 is an error, while
  // absent or null leaves Usage empty.
  if (const jr::json* usage = jr::member(v, "usage")) {
    if (!usage->is_object()) return newError("the member \"usage\" is not an object");
  }
  // The remaining members mix readers of different shapes, so they go through all; reservation,
  // workload and body stay empty when absent.
  return all({[&] { return jr::boolean(v, "served_from_cache", g.ServedFromCache); },
              [&] { return jr::raw(v, "usage", g.Usage); },
              [&] { return jr::integer(v, "provider_loss_micros", g.ProviderLossMicros); },
              [&] { return optionalRecord(v, "reservation", g.Reservation, readReservation); },
              [&] { return optionalRecord(v, "workload", g.Workload, readWorkload); },
              [&] { return recordList(v, "guardrail_findings", g.GuardrailFindings, readFinding); },
              [&] { return optionalRecord(v, "body", g.Body, readBodyStatus); }});
}

// An empty optional becomes JSON null, so the output keeps the key instead of dropping it.
template <class T>
ordered_json orNull(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Stored text is re-parsed with exceptions turned off, so output building does not throw on it.
ordered_json rawJSON(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return ordered_json::parse(*text, nullptr, false);
}

// Parses the answer into a record; failures take the call's own wording.
template <class Read>
error decode(const std::string& body, const char* what, Read read) {
  // Parse errors and reader errors get the same wrapping, for example "cannot decode models
  // response: <reason>", with the inner error kept as the cause.
  jr::json v;
  error err = jr::parse(body, v);
  if (!err) err = read(v);
  if (err) return wrapError(fmt::format("cannot decode {}: {}", what, err->message()), err);
  return nullptr;
}

}  // namespace

// Every member is written, with ordered_json keeping insertion order, so keys appear exactly in
// this sequence.
ordered_json modelListJSON(const ModelListResponse& r) {
  ordered_json j = ordered_json::object();
  j["object"] = r.Object;
  ordered_json data = ordered_json::array();
  for (const auto& m : r.Data) {
    ordered_json item = ordered_json::object();
    item["id"] = m.ID;
    item["object"] = m.Object;
    item["created"] = m.Created;
    item["owned_by"] = m.OwnedBy;
    data.push_back(std::move(item));
  }
  j["data"] = std::move(data);
  return j;
}

// The order of assignments is the output's key order. Optional scalars and reservation appear as
// null when empty; workload, guardrail_findings and body are left out entirely.
ordered_json generationJSON(const Generation& g) {
  ordered_json j = ordered_json::object();
  j["object"] = g.Object;
  j["id"] = g.ID;
  j["request_id"] = g.RequestID;
  j["organization"] = orNull(g.Organization);
  j["project"] = orNull(g.Project);
  j["billing_account"] = orNull(g.BillingAccount);
  j["model"] = orNull(g.Model);
  j["presentation"] = orNull(g.Presentation);
  j["served_from_cache"] = g.ServedFromCache;
  j["status"] = g.Status;
  j["usage"] = rawJSON(g.Usage);
  if (g.Reservation) {
    ordered_json r = ordered_json::object();
    r["name"] = orNull(g.Reservation->Name);
    r["reserved_micros"] = orNull(g.Reservation->ReservedMicros);
    r["actual_cost_micros"] = orNull(g.Reservation->ActualCostMicros);
    j["reservation"] = std::move(r);
  } else {
    j["reservation"] = nullptr;
  }
  j["provider_reported_cost_micros"] = orNull(g.ProviderReportedCostMicros);
  j["catalog_list_cost_micros"] = orNull(g.CatalogListCostMicros);
  j["internal_cost_micros"] = orNull(g.InternalCostMicros);
  j["customer_effective_cost_micros"] = orNull(g.CustomerEffectiveCostMicros);
  j["prompt_cache_savings_micros"] = orNull(g.PromptCacheSavingsMicros);
  j["response_cache_savings_micros"] = orNull(g.ResponseCacheSavingsMicros);
  j["billing_mode"] = orNull(g.BillingMode);
  j["provider_loss_micros"] = g.ProviderLossMicros;
  j["create_time"] = g.CreateTime;
  if (g.Workload) {
    ordered_json w = ordered_json::object();
    w["principal"] = orNull(g.Workload->Principal);
    w["kind"] = orNull(g.Workload->Kind);
    w["instance"] = orNull(g.Workload->Instance);
    w["instance_uid"] = orNull(g.Workload->InstanceUID);
    j["workload"] = std::move(w);
  }
  // An empty list is omitted rather than written as [], so output does not tell an absent list
  // from an empty one.
  if (!g.GuardrailFindings.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& f : g.GuardrailFindings) {
      ordered_json item = ordered_json::object();
      item["guardrail_name"] = f.GuardrailName;
      item["category"] = f.Category;
      item["rule_id"] = f.RuleID;
      item["count"] = f.Count;
      item["action"] = f.Action;
      list.push_back(std::move(item));
    }
    j["guardrail_findings"] = std::move(list);
  }
  if (g.Body) {
    ordered_json b = ordered_json::object();
    b["status"] = g.Body->Status;
    // Within body, empty reason and mode and absent request and response are left out, while
    // status is always written.
    if (!g.Body->Reason.empty()) b["reason"] = g.Body->Reason;
    if (!g.Body->Mode.empty()) b["mode"] = g.Body->Mode;
    if (g.Body->Request) b["request"] = rawJSON(g.Body->Request);
    if (g.Body->Response) b["response"] = rawJSON(g.Body->Response);
    j["body"] = std::move(b);
  }
  return j;
}

ordered_json generationListJSON(const GenerationListResponse& r) {
  ordered_json j = ordered_json::object();
  j["object"] = r.Object;
  ordered_json data = ordered_json::array();
  // Each item is built by generationJSON, so list items and single generations share one shape.
  for (const auto& g : r.Data) data.push_back(generationJSON(g));
  j["data"] = std::move(data);
  return j;
}

// "p1" becomes "projects/p1"; anything already holding a slash, such as "projects/p1", passes
// unchanged.
std::string ProjectName(const std::string& project) {
  if (project.find('/') == std::string::npos) return "projects/" + project;
  return project;
}

error modelsHTTPGet(const Client& c, const ContextPtr& ctx, const std::string& path, const Query& query,
                    std::string& body) {
  // Trailing slashes are trimmed so that an endpoint ending in "/" plus "/v1/models" does not
  // produce a double slash.
  std::string url = std::string(trimTrailingSlashes(c.ModelsEndpoint)) + path;
  if (!query.empty()) url += "?" + encodeQuery(query);
  // The attempt number is ignored; each attempt rebuilds the request and fetches the authorization
  // again.
  return retryHTTP(c, ctx, [&](int) { return modelsHTTPGetOnce(c, ctx, url, body); });
}

error modelsHTTPGetOnce(const Client& c, const ContextPtr& ctx, const std::string& url, std::string& body) {
  // Cleared first so the caller never sees a body left over from an earlier failed attempt.
  body.clear();
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  std::string authorization;
  if (error err = authorizationOf(c, ctx, authorization)) return err;
  // The transport check runs after the authorization is known, since it is given that credential;
  // an empty one is simply not sent.
  if (error err = checkCredentialTransport(url, authorization, refuseModelsPlaintext)) return err;
  if (!authorization.empty()) request.headers.add("Authorization", authorization);
  // The project header is sent only when a project is set; ProjectName adds "projects/" when it
  // has no slash.
  if (!c.Project.empty()) request.headers.add("X-Kovra-Project", ProjectName(c.Project));

  HttpResponse response;
  // An HttpError flagged badRequest is wrapped as "cannot reach <url>" around its inner cause; any
  // other send failure becomes an UNAVAILABLE APIError.
  if (error err = c.http()->send(ctx, request, response)) {
    auto* h = dynamic_cast<const HttpError*>(err.get());
    if (h && h->badRequest())
      return wrapError(fmt::format("cannot reach {}: {}", url, h->unwrap()->message()), h->unwrap());
    return make<APIError>(codes::UNAVAILABLE, fmt::format("Request to {} failed: {}", url, err->message()),
                          "UNAVAILABLE");
  }
  // At most kAnswerLimit bytes are read. A read failure is also reported as UNAVAILABLE, even when
  // the status was a success.
  if (error err = readBody(response, body, kAnswerLimit)) {
    return make<APIError>(codes::UNAVAILABLE, fmt::format("Reading response from {} failed: {}", url, err->message()),
                          "UNAVAILABLE");
  }
  // Only 2xx counts as success; any other status is turned into an error using the body already
  // read.
  if (response.status >= 200 && response.status <= 299) return nullptr;
  return modelsHTTPError(response.status, response.headers, body);
}

// error.message and error.code are taken only when each is absent, null or a string. For
// {"error":{"message":"quota","code":7}}, the numeric code means neither is used, and Message
// falls back to the trimmed body, then to "HTTP <status>".
APIErrorPtr modelsHTTPError(int status, const HttpHeaders& headers, std::string_view body) {
  auto a = std::make_shared<APIError>();
  a->Code = codeFromHTTPStatus(status);
  // Parsed without exceptions; a body that is not JSON is not an object, so it skips straight to
  // the fallbacks.
  jr::json v = jr::json::parse(body.begin(), body.end(), nullptr, false);
  if (v.is_object()) {
    auto e = v.find("error");
    if (e != v.end() && e->is_object()) {
      auto msg = e->find("message");
      auto code = e->find("code");
      bool shaped = (msg == e->end() || msg->is_null() || msg->is_string()) &&
                    (code == e->end() || code->is_null() || code->is_string());
      if (shaped) {
        if (msg != e->end() && msg->is_string()) a->Message = msg->get<std::string>();
        // An empty code string adds no metadata entry.
        if (code != e->end() && code->is_string() && !code->get<std::string>().empty())
          a->Metadata["code"] = code->get<std::string>();
      }
    }
  }
  if (a->Message.empty()) a->Message = std::string(trimSpace(body));
  if (a->Message.empty()) a->Message = fmt::format("HTTP {}", status);
  // A non-empty reason header sets both Reason and the models domain; otherwise Reason is the name
  // of the code derived from the status.
  std::string reason(trimSpace(headers.get("X-Kovra-Error-Reason")));
  if (!reason.empty()) {
    a->Reason = reason;
    a->Domain = modelsErrorDomain;
  } else {
    a->Reason = CodeName(a->Code);
  }
  return a;
}

error ListModels(const Client& c, const ContextPtr& ctx, ModelListResponse& out) {
  // Reset first because recordList appends and a failed decode may leave earlier fields set.
  out = ModelListResponse{};
  std::string body;
  if (error err = modelsHTTPGet(c, ctx, "/v1/models", {}, body)) return err;
  return decode(body, "models response", [&](const jr::json& v) {
    return all({[&] { return jr::object(v, "the answer"); }, [&] { return jr::text(v, "object", out.Object); },
                [&] { return recordList(v, "data", out.Data, readModel); }});
  });
}

error ListGenerations(const Client& c, const ContextPtr& ctx, const std::string& organization,
                      const std::string& project, std::optional<TimePoint> start, std::optional<TimePoint> end,
                      int64_t limit, bool includeBody, GenerationListResponse& out) {
  out = GenerationListResponse{};
  Query query;
  if (!organization.empty()) query.emplace_back("organization", organization);
  if (!project.empty()) query.emplace_back("project", project);
  if (start) query.emplace_back("start_time", timeText(*start));
  if (end) query.emplace_back("end_time", timeText(*end));
  // A limit of zero or below sends no limit parameter at all.
  if (limit > 0) query.emplace_back("limit", std::to_string(limit));
  if (includeBody) query.emplace_back("include_body", "true");
  std::string body;
  if (error err = modelsHTTPGet(c, ctx, "/v1/generations", query, body)) return err;
  return decode(body, "generations response", [&](const jr::json& v) {
    return all({[&] { return jr::object(v, "the answer"); }, [&] { return jr::text(v, "object", out.Object); },
                [&] { return recordList(v, "data", out.Data, readGeneration); }});
  });
}

error GetGeneration(const Client& c, const ContextPtr& ctx, const std::string& id, bool includeBody, Generation& out) {
  out = Generation{};
  std::string_view trimmed = trimSpace(id);
  // The id is trimmed before the 12-character "generations/" prefix is stripped, so "
  // generations/abc " becomes "abc"; "generations/" alone becomes empty.
  if (trimmed.substr(0, 12) == "generations/") trimmed.remove_prefix(12);
  // An empty id fails with INVALID_ARGUMENT before any request is made.
  if (trimmed.empty()) {
    return make<APIError>(codes::INVALID_ARGUMENT, "generation id is required", "INVALID_ARGUMENT");
  }
  Query query;
  if (includeBody) query.emplace_back("include_body", "true");
  std::string body;
  // The id is escaped as a single path segment before being appended.
  if (error err = modelsHTTPGet(c, ctx, "/v1/generations/" + escapePathSegment(trimmed), query, body)) return err;
  return decode(body, "generation response", [&](const jr::json& v) { return readGeneration(v, out); });
}

}  // namespace kovra::client
