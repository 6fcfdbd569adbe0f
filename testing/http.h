// The fake platform's HTTP side: handlers registered by verb and path
// pattern, every request logged, failures scripted per path.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/request_log.h"

namespace httplib {
class Server;
}

namespace kovra::fake {

struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  // Header names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The groups of the path pattern that matched, [0] being the whole path.
  std::vector<std::string> captures;

  std::string Header(const std::string& name) const;
  std::string Query(const std::string& name) const;
  // The body as an application/x-www-form-urlencoded form, decoded.
  std::vector<std::pair<std::string, std::string>> Form() const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  std::string body;
  // When not empty, the body is sent chunked, one piece per entry, instead of
  // `body`.
  std::vector<std::string> chunks;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// An answer given instead of the handler's, for `times` requests (-1: all),
// after `delay`. A status of 0 only delays and lets the handler answer.
struct HttpScript {
  int status = 500;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  int times = 1;
  std::chrono::milliseconds delay{0};
};

class HttpServer {
 public:
  explicit HttpServer(RequestLog* log);
  ~HttpServer();

  // Registers a handler for a verb ("GET", "POST", ...) and a path pattern,
  // an ECMAScript regular expression matched against the whole path. The
  // first matching registration answers; an unmatched request gets 404.
  void Handle(const std::string& method, const std::string& path_pattern, HttpHandler handler);
  // Scripts the answers to a verb and an exact path; scripts queue in order.
  void Script(const std::string& method, const std::string& path, HttpScript script);

  // Listens on 127.0.0.1 on a free port. Throws std::runtime_error when it
  // cannot.
  void Start();
  void Stop();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  struct Route;
  void Serve(const HttpRequest& req, HttpResponse& resp);

  RequestLog* log_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::shared_ptr<Route>> routes_;
  std::map<std::string, std::vector<HttpScript>> scripts_;
};

}  // namespace kovra::fake
