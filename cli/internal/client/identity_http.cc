/*
 * Reads consent records from the identity service and turns its error answers into APIError
 * values. GetConsent and ListConsents build a path, and identityGet turns it into an address with
 * identityURL and repeats identityGetOnce under retryHTTP. The body is then read into Consent
 * records with the jsonread helpers. A non-2xx answer goes through GatewayError, which defers to
 * PlatformError for an "error" object, reads a google.rpc.Status shape, or falls back on
 * codeFromHTTPStatus.
 */
#include "cli/internal/client/identity_http.h"

#include <fmt/format.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include "cli/internal/base/http.h"
#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/invoke.h"
#include "cli/internal/client/json_read.h"
#include "google/rpc/status.pb.h"
#include "proto/registry/descriptors.h"

namespace kovra::client {
namespace {

using nlohmann::ordered_json;
namespace jr = jsonread;

// The most of an identity answer that is read.
constexpr size_t kAnswerLimit = 8 << 20;

error readConsent(const jr::json& v, Consent& c) {
  if (error err = jr::object(v, "the consent")) return err;
  // Each listed member is optional and must be text when present; a missing or null member leaves
  // its field as it was. Because jr::object accepts null, a null consent passes and no field is
  // read.
  for (auto [name, field] : {std::pair{"name", &c.Name},
                             {"uid", &c.UID},
                             {"subject", &c.Subject},
                             {"workload", &c.Workload},
                             {"state", &c.State},
                             {"revokeReason", &c.RevokeReason},
                             {"generation", &c.Generation},
                             {"createTime", &c.CreateTime},
                             {"updateTime", &c.UpdateTime},
                             {"revokeTime", &c.RevokeTime},
                             {"etag", &c.Etag}}) {
    if (error err = jr::text(v, name, *field)) return err;
  }
  // Entries are appended to ApprovedAccess. A null entry passes jr::object and is added as an
  // empty ConsentApprovedAccess.
  if (const jr::json* list = jr::member(v, "approvedAccess")) {
    if (!list->is_array()) return newError("the member \"approvedAccess\" is not a list");
    for (const auto& item : *list) {
      if (error err = jr::object(item, "an approved access")) return err;
      ConsentApprovedAccess a;
      if (error err = jr::text(item, "integration", a.Integration)) return err;
      if (error err = jr::textList(item, "scopes", a.Scopes)) return err;
      c.ApprovedAccess.push_back(std::move(a));
    }
  }
  return nullptr;
}

void putText(ordered_json& j, const char* name, const std::string& value) {
  if (!value.empty()) j[name] = value;
}

std::string refuseIdentityPlaintext(const std::string& host) {
  return "The identity endpoint is plain http on " + host +
         ", which would send your credential unencrypted: set endpoints.identity (or KOVRA_IDENTITY_ENDPOINT) to an "
         "https address.";
}

}  // namespace

// Members come out in this fixed order because ordered_json keeps insertion order; "name" is
// written even when empty, and an access entry's "scopes" only when it has any.
ordered_json consentJSON(const Consent& c) {
  ordered_json j = ordered_json::object();
  j["name"] = c.Name;
  putText(j, "uid", c.UID);
  putText(j, "subject", c.Subject);
  putText(j, "workload", c.Workload);
  if (!c.ApprovedAccess.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& a : c.ApprovedAccess) {
      ordered_json item = ordered_json::object();
      item["integration"] = a.Integration;
      if (!a.Scopes.empty()) item["scopes"] = a.Scopes;
      list.push_back(std::move(item));
    }
    j["approvedAccess"] = std::move(list);
  }
  putText(j, "state", c.State);
  putText(j, "revokeReason", c.RevokeReason);
  putText(j, "generation", c.Generation);
  putText(j, "createTime", c.CreateTime);
  putText(j, "updateTime", c.UpdateTime);
  putText(j, "revokeTime", c.RevokeTime);
  putText(j, "etag", c.Etag);
  return j;
}

ordered_json consentListJSON(const ListConsentsResponse& r) {
  ordered_json j = ordered_json::object();
  // An empty page without a token becomes {}, with no "consents" member.
  if (!r.Consents.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& c : r.Consents) list.push_back(consentJSON(c));
    j["consents"] = std::move(list);
  }
  putText(j, "nextPageToken", r.NextPageToken);
  return j;
}

error identityURL(const std::string& endpoint, const std::string& path, const Query& query, std::string& out) {
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment =
        std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // The check runs on the raw path before escaping, because escapePathSegment leaves "." as it
    // is and a dot segment would stay in the address. "a/../b" is refused, while an empty segment
    // as in "a//b" passes.
    if (segment == "." || segment == "..") {
      return newError(fmt::format("{} is not a name the identity service knows: a {} segment names no resource",
                                  quoteGiven(path), quoteGiven(segment)));
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  out = std::string(trimTrailingSlashes(endpoint)) + "/v1/" + escapePath(path);
  if (!query.empty()) out += "?" + encodeQuery(query);
  return nullptr;
}

error identityGet(const Client& c, const ContextPtr& ctx, const std::string& path, const Query& query,
                  std::string& body) {
  if (c.IdentityEndpoint.empty()) return newError("no address for the identity service");
  std::string url;
  if (error err = identityURL(c.IdentityEndpoint, path, query, url)) return err;
  // The address is built once, outside the retry, so a refused path fails before any request. body
  // is captured by reference and refilled by each attempt.
  return retryHTTP(c, ctx, [&](int) { return identityGetOnce(c, ctx, url, body); });
}

error identityGetOnce(const Client& c, const ContextPtr& ctx, const std::string& url, std::string& body) {
  // Cleared so that an attempt failing before the read leaves body empty.
  body.clear();
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  std::string authorization;
  if (error err = authorizationOf(c, ctx, authorization)) return err;
  if (error err = checkCredentialTransport(url, authorization, refuseIdentityPlaintext)) return err;
  if (!authorization.empty()) request.headers.add("Authorization", authorization);
  request.headers.add("Accept", "application/json");

  HttpResponse response;
  if (error err = c.http()->send(ctx, request, response)) {
    auto* h = dynamic_cast<const HttpError*>(err.get());
    // A send failure the HTTP layer marks as a bad request becomes a plain wrapped error, which
    // retryHTTP returns at once. Every other send failure becomes an UNAVAILABLE APIError and so
    // is retried.
    if (h && h->badRequest())
      return wrapError(fmt::format("cannot reach {}: {}", url, h->unwrap()->message()), h->unwrap());
    return make<APIError>(codes::UNAVAILABLE, fmt::format("Request to {} failed: {}", url, err->message()),
                          "UNAVAILABLE");
  }
  // A failure from readBody under the 8 MiB kAnswerLimit is also reported as UNAVAILABLE, so it is
  // retried.
  if (error err = readBody(response, body, kAnswerLimit)) {
    return make<APIError>(codes::UNAVAILABLE, fmt::format("Reading the answer of {} failed: {}", url, err->message()),
                          "UNAVAILABLE");
  }
  if (response.status >= 200 && response.status <= 299) return nullptr;
  // The code of the resulting APIError decides whether the answer is retried: a 503 with a plain
  // text body maps to UNAVAILABLE and is retried, while a 404 maps to NOT_FOUND and is not.
  return GatewayError(response.status, body);
}

error GetConsent(const Client& c, const ContextPtr& ctx, const std::string& name, Consent& out) {
  // out starts empty so that members the answer omits stay empty; a decode failure is wrapped with
  // its message, keeping the cause.
  out = Consent{};
  std::string body;
  if (error err = identityGet(c, ctx, name, {}, body)) return err;
  jr::json v;
  error err = jr::parse(body, v);
  if (!err) err = readConsent(v, out);
  if (err) return wrapError("cannot decode the consent: " + err->message(), err);
  return nullptr;
}

error ListConsents(const Client& c, const ContextPtr& ctx, const std::string& parent, int32_t pageSize,
                   const std::string& pageToken, ListConsentsResponse& out) {
  out = ListConsentsResponse{};
  Query query;
  if (pageSize > 0) query.emplace_back("pageSize", std::to_string(pageSize));
  if (!pageToken.empty()) query.emplace_back("pageToken", pageToken);
  std::string body;
  if (error err = identityGet(c, ctx, parent + "/consents", query, body)) return err;
  auto decode = [&]() -> error {
    jr::json v;
    if (error err = jr::parse(body, v)) return err;
    if (error err = jr::object(v, "the answer")) return err;
    // A missing or null "consents" member leaves the list empty; the first entry that fails
    // readConsent ends decoding with that error.
    if (const jr::json* list = jr::member(v, "consents")) {
      if (!list->is_array()) return newError("the member \"consents\" is not a list");
      for (const auto& item : *list) {
        Consent consent;
        if (error err = readConsent(item, consent)) return err;
        out.Consents.push_back(std::move(consent));
      }
    }
    return jr::text(v, "nextPageToken", out.NextPageToken);
  };
  if (error err = decode()) return wrapError("cannot decode the consents: " + err->message(), err);
  return nullptr;
}

int codeFromHTTPStatus(int status) {
  switch (status) {
    case 400: return codes::INVALID_ARGUMENT;
    case 401: return codes::UNAUTHENTICATED;
    case 402: return codes::FAILED_PRECONDITION;
    case 403: return codes::PERMISSION_DENIED;
    case 404: return codes::NOT_FOUND;
    case 409: return codes::ABORTED;
    case 429: return codes::RESOURCE_EXHAUSTED;
    case 501: return codes::UNIMPLEMENTED;
    case 502:
    case 503: return codes::UNAVAILABLE;
    case 504: return codes::DEADLINE_EXCEEDED;
    // Any status not listed maps by its class: 418 gives UNKNOWN, and 500 gives INTERNAL.
    default: return status < 500 ? codes::UNKNOWN : codes::INTERNAL;
  }
}

APIErrorPtr statusFromJSON(int code, std::string message, const std::vector<std::string>& details) {
  google::rpc::Status status;
  status.set_code(code);
  status.set_message(message);
  // The details name their types by URL: they are looked up in the pool.
  (void)kovra::proto::generatedPool();
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  for (const auto& detail : details) {
    google::protobuf::Any any;
    if (google::protobuf::util::JsonStringToMessage(detail, &any, options).ok()) *status.add_details() = std::move(any);
  }
  return FromStatus(status);
}

APIErrorPtr GatewayError(int status, std::string_view body) {
  // Parsed without exceptions: a body that is not JSON comes back discarded, fails is_object and
  // falls through to the HTTP status.
  jr::json v = jr::json::parse(body.begin(), body.end(), nullptr, false);
  if (v.is_object()) {
    // An "error" object goes to PlatformError, so such an answer without a usable "status" ends as
    // UNKNOWN rather than as the HTTP status's code.
    if (auto it = v.find("error"); it != v.end() && it->is_object()) return PlatformError(status, body);
    auto code = v.find("code");
    auto msg = v.find("message");
    auto det = v.find("details");
    // The status shape needs an integer "code". "message" and "details" may be absent or null, but
    // any other kind spoils the shape, and the HTTP status is used instead.
    bool shaped = code != v.end() && code->is_number_integer() &&
                  (msg == v.end() || msg->is_null() || msg->is_string()) &&
                  (det == v.end() || det->is_null() || det->is_array());
    if (shaped) {
      int64_t n = code->get<int64_t>();
      // Only codes 1 to 16, the non-OK gRPC codes, are taken; {"code":0} or {"code":99} falls back
      // to the HTTP status. Each detail is re-serialized with dump for statusFromJSON.
      if (n >= 1 && n <= 16) {
        std::vector<std::string> details;
        if (det != v.end() && det->is_array())
          for (const auto& d : *det) details.push_back(d.dump());
        return statusFromJSON(static_cast<int>(n), msg != v.end() && msg->is_string() ? msg->get<std::string>() : "",
                              details);
      }
    }
  }
  int code = codeFromHTTPStatus(status);
  // The fallback message is the body with surrounding space trimmed, or "HTTP 404" and the like
  // when nothing is left.
  std::string message(trimSpace(body));
  if (message.empty()) message = fmt::format("HTTP {}", status);
  return std::make_shared<APIError>(code, std::move(message), CodeName(code));
}

}  // namespace kovra::client
