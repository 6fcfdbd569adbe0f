// Invoking an agent at its own address: a POST of the body to the address
// followed by "/invocations", with the client's credential, the request id on
// every attempt and the session learnt from a failed attempt. The agent's
// answer is handed back with its body still open, so that it can be passed on
// as it arrives; an answer the platform marks as its own error becomes an
// APIError.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/http.h"
#include "cli/internal/base/text.h"
#include "cli/internal/client/status.h"

namespace kovra::client {

class Client;

struct InvokeResponse {
  int StatusCode = 0;
  HttpHeaders Header;
  // The answer's body, open: the caller reads it and closes it.
  std::unique_ptr<HttpBody> Body;
  std::string SessionID;   // the Kovra-Session-Id header
  std::string Invocation;  // the Kovra-Invocation header
};

// What one invocation sends beside the body.
struct InvokeRequest {
  std::string ContentType;
  std::string SessionID;
  std::string RequestID;
  std::string TraceContext;  // a W3C traceparent value, or empty
  Duration TimeLimit{0};     // announced in Kovra-Timeout when positive
};

// Invokes the agent at address with the body, retried on UNAVAILABLE with
// the same request id.
error Invoke(const Client& c, const ContextPtr& ctx, const std::string& address, std::string_view body,
             const InvokeRequest& request, InvokeResponse& out);

// The address invocations are sent to: "/invocations" at the end of the
// agent address's path (trailing slashes dropped), its query kept after it
// and its fragment dropped.
std::string invocationsURL(std::string_view address);

// One attempt at the full address (the agent's address and "/invocations").
error invokeOnce(const Client& c, const ContextPtr& ctx, const std::string& url, std::string_view body,
                 const InvokeRequest& request, InvokeResponse& out);

// The Kovra-Timeout value of a time limit: whole seconds, rounded up.
std::string timeoutHeader(Duration limit);

// The APIError of a platform error answer ({"error": {"status", "message",
// "details"}}).
APIErrorPtr PlatformError(int status, std::string_view body);

}  // namespace kovra::client
