#include "cli/internal/client/port_http.h"

#include "cli/internal/base/http.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/http_call.h"

namespace kovra::client {
namespace {

// The most of a probe's answer that is read (and thrown away).
constexpr size_t kProbeLimit = 1 << 20;

std::string refuseProbePlaintext(const std::string& host) {
  return "The port's address is plain http on " + host +
         ", which would send your credential unencrypted: a port is asked only at an https address.";
}

}  // namespace

error GetPortStatus(const Client& c, const ContextPtr& ctx, const std::string& url, int& status) {
  status = 0;
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  std::string authorization;
  if (error err = authorizationOf(c, ctx, authorization)) return err;
  if (error err = checkCredentialTransport(url, authorization, refuseProbePlaintext)) return err;
  if (!authorization.empty()) request.headers.add("Kovra-Authorization", authorization);

  HttpResponse response;
  if (error err = c.http()->send(ctx, request, response)) {
    auto* h = dynamic_cast<const HttpError*>(err.get());
    if (h && h->badRequest()) return wrapError("cannot ask " + url + ": " + h->unwrap()->message(), h->unwrap());
    return err;
  }
  std::string discarded;
  // Only drains the answer: the status is the probe's outcome, a broken body
  // does not change it.
  (void)readBody(response, discarded, kProbeLimit);
  status = response.status;
  return nullptr;
}

}  // namespace kovra::client
