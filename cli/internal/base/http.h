// The HTTP client of the identity service, the model gateway, agent
// invocation and the port probe: one request, an answer whose body is read as
// it arrives (up to a limit, or streamed), bound to a cancellation Context.
// Redirects are never followed, https needs TLS 1.2 or later, and proxies come
// from ProxySettings. HttpClient is an interface so that tests can replace the
// transport.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/io.h"
#include "cli/internal/base/proxy.h"
#include "cli/internal/base/text.h"

namespace kovra {

// Header fields in the order given; names compare without regard to case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with one.
  void set(const std::string& name, std::string value);
  // The first value of the name, or empty.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Only these fields are sent, beside Host, Content-Length and the transfer
  // framing; an Accept or Content-Type the request does not name is not sent.
  HttpHeaders headers;
  std::string body;
};

// The body of an answer as it arrives. read gives 0 without error at its end;
// close stops the transfer (the destructor closes too).
class HttpBody : public Reader {
 public:
  virtual void close() = 0;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  // Set by a successful send.
  std::unique_ptr<HttpBody> body;
};

// Reads at most limit bytes of the body into out, then closes it; what lies
// beyond the limit is never read. On a read failure out keeps what was read.
error readBody(HttpResponse& response, std::string& out, size_t limit);

// A request that failed: either it could not be made from its parts (a bad
// address or header), or no answer came. The text is like
//   Post "https://host/path": <cause>
// (the address without its query, which may carry a grant); unwrap gives the
// cause alone, which is the context's error when the context ended.
class HttpError final : public Failure {
 public:
  HttpError(bool badRequest, std::string method, std::string url, error cause);
  std::string message() const override;
  error unwrap() const override { return cause_; }
  bool badRequest() const { return badRequest_; }

  // The cause of an HttpError, or e itself.
  static error causeOf(const error& e);

 private:
  bool badRequest_;
  std::string method_;
  std::string url_;
  error cause_;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and waits, under ctx, for the answer's status and
  // headers; the body is then read from out.body. A failure is an HttpError.
  virtual error send(const ContextPtr& ctx, const HttpRequest& request, HttpResponse& out) = 0;
};

struct HttpClientOptions {
  // The longest a whole exchange may take, body included; zero for no limit.
  Duration timeout{0};
  // Where the proxies come from; null means processProxySettings().
  std::shared_ptr<const ProxySettings> proxies;
};

// The client of the operating system's network (libcurl). Nothing is
// initialised before its first request.
std::shared_ptr<HttpClient> newHttpClient(HttpClientOptions options = {});

}  // namespace kovra
