/*
 * Sends agent invocations and reads platform error answers. Invoke builds the address once and
 * repeats invokeOnce under retryHTTP, carrying a copy of the request so that a session id learnt
 * from a failed attempt is sent on the next. invokeOnce returns either the agent's answer with its
 * body unread or, for an answer marked as a platform error, the APIError from PlatformError.
 */
#include "cli/internal/client/invoke.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/internal/client/client.h"
#include "cli/internal/client/http_call.h"
#include "cli/internal/client/identity_http.h"

namespace kovra::client {
namespace {

// The most of a platform error answer that is read.
constexpr size_t kPlatformErrorLimit = 1 << 20;

std::string refuseAgentPlaintext(const std::string& host) {
  return "The agent's address is plain http on " + host +
         ", which would send your credential unencrypted: an agent is invoked only at an https address.";
}

}  // namespace

std::string timeoutHeader(Duration limit) {
  if (limit.count() <= 0) return "";
  // Rounded up so that a limit is never announced as shorter than it is: 1500 ms gives "2" and 1
  // ms gives "1", while zero or negative gives "" and no header is sent.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return std::to_string(seconds);
}

APIErrorPtr PlatformError(int status, std::string_view body) {
  using nlohmann::json;
  json v = json::parse(body.begin(), body.end(), nullptr, false);
  if (v.is_object()) {
    auto e = v.find("error");
    if (e != v.end() && e->is_object()) {
      auto st = e->find("status");
      auto msg = e->find("message");
      auto det = e->find("details");
      bool shaped = (st == e->end() || st->is_null() || st->is_string()) &&
                    (msg == e->end() || msg->is_null() || msg->is_string()) &&
                    (det == e->end() || det->is_null() || det->is_array());
      // Only a non-empty text "status" yields a coded status. "message" and "details" may be
      // absent or null, and any other kind for one of the three falls through to UNKNOWN.
      if (shaped && st != e->end() && st->is_string() && !st->get<std::string>().empty()) {
        std::vector<std::string> details;
        if (det != e->end() && det->is_array())
          for (const auto& d : *det) details.push_back(d.dump());
        return statusFromJSON(CodeOf(st->get<std::string>()),
                              msg != e->end() && msg->is_string() ? msg->get<std::string>() : "", details);
      }
    }
  }
  // Reached when the body is not JSON, has no "error" object or names no status; the HTTP status
  // then goes only into the message.
  return std::make_shared<APIError>(
      codes::UNKNOWN, fmt::format("The platform answered HTTP {} with an error it did not describe.", status),
      "UNKNOWN");
}

std::string invocationsURL(std::string_view address) { return appendToPath(address, "/invocations"); }

error invokeOnce(const Client& c, const ContextPtr& ctx, const std::string& url, std::string_view body,
                 const InvokeRequest& r, InvokeResponse& out) {
  out = InvokeResponse{};
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = std::string(body);
  std::string authorization;
  if (error err = authorizationOf(c, ctx, authorization)) return err;
  if (error err = checkCredentialTransport(url, authorization, refuseAgentPlaintext)) return err;
  if (!authorization.empty()) request.headers.add("Authorization", authorization);
  request.headers.add("Kovra-Request-Id", r.RequestID);
  if (!r.ContentType.empty()) request.headers.add("Content-Type", r.ContentType);
  if (!r.SessionID.empty()) request.headers.add("Kovra-Session-Id", r.SessionID);
  if (std::string t = timeoutHeader(r.TimeLimit); !t.empty()) request.headers.add("Kovra-Timeout", t);
  if (!r.TraceContext.empty()) request.headers.add("traceparent", r.TraceContext);

  HttpResponse response;
  if (error err = c.http()->send(ctx, request, response)) {
    auto* h = dynamic_cast<const HttpError*>(err.get());
    // A bad-request send failure is returned as a plain error and not retried; any other send
    // failure becomes UNAVAILABLE and is retried. The same RequestID goes out on every attempt.
    if (h && h->badRequest()) {
      return wrapError(fmt::format("cannot invoke {}: {}", url, h->unwrap()->message()), h->unwrap());
    }
    return make<APIError>(codes::UNAVAILABLE, fmt::format("Invoking {} got no answer: {}", url, err->message()),
                          "UNAVAILABLE");
  }
  std::string session = response.headers.get("Kovra-Session-Id");
  // The marker is compared after trimming and lower-casing, so " Platform " also counts. Any other
  // value hands the answer back as the agent's, whatever its status code.
  if (lower(trimSpace(response.headers.get("Kovra-Error"))) == "platform") {
    std::string text;
    (void)readBody(response, text, kPlatformErrorLimit);  // what was read before a failure still counts
    // PlatformError's record is copied into a new one, and the session id from the answer's header
    // is set on the copy.
    auto a = std::make_shared<APIError>(*PlatformError(response.status, text));
    a->SessionID = session;
    return a;
  }
  out.StatusCode = response.status;
  out.Invocation = response.headers.get("Kovra-Invocation");
  out.SessionID = session;
  out.Header = std::move(response.headers);
  out.Body = std::move(response.body);
  return nullptr;
}

error Invoke(const Client& c, const ContextPtr& ctx, const std::string& address, std::string_view body,
             const InvokeRequest& request, InvokeResponse& out) {
  std::string url = invocationsURL(address);
  InvokeRequest r = request;
  return retryHTTP(c, ctx, [&](int) -> error {
    error err = invokeOnce(c, ctx, url, body, r, out);
    // A session id is taken from a failed attempt only when the caller gave none; the copy r then
    // sends it on every later attempt, leaving the caller's request unchanged.
    if (auto* a = dynamic_cast<const APIError*>(err.get()); a && request.SessionID.empty() && !a->SessionID.empty()) {
      r.SessionID = a->SessionID;
    }
    return err;
  });
}

}  // namespace kovra::client
