#include "testing/http.h"

#include <httplib.h>

#include <cctype>
#include <regex>
#include <stdexcept>

namespace kovra::fake {

namespace {

// Gives the value of one hex digit in either case, or -1, which Unescape reads as "not an escape".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, and "+" as a blank when `plus` is set.
std::string Unescape(const std::string& s, bool plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // An escape needs two hex digits after the '%', so "%zz" or a trailing "%4" is copied as it
    // stands and malformed input never fails; for example "a%2Fb" gives "a/b".
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (plus && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' and then on the first '=' only, so "a=1&&b&c=x=y" gives (a,1), (b,""), (c,"x=y").
// Empty parts are dropped, keys and values are decoded with '+' as a blank, and order and
// duplicates are kept.
std::vector<std::pair<std::string, std::string>> ParsePairs(const std::string& s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t amp = s.find('&', pos);
    std::string part = s.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string::npos) {
        out.emplace_back(Unescape(part, true), "");
      } else {
        out.emplace_back(Unescape(part.substr(0, eq), true), Unescape(part.substr(eq + 1), true));
      }
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives the first pair with exactly this name, so the result is "" both when the name is absent
// and when its value is empty.
std::string FirstOf(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace

// The asked name is lowered because Start stores header names in lower case, so
// Header("Content-Type") finds "content-type".
std::string HttpRequest::Header(const std::string& name) const { return FirstOf(headers, Lower(name)); }
std::string HttpRequest::Query(const std::string& name) const { return FirstOf(query, name); }
std::vector<std::pair<std::string, std::string>> HttpRequest::Form() const { return ParsePairs(body); }

struct HttpServer::Route {
  std::string method;
  std::regex pattern;
  HttpHandler handler;
};

HttpServer::HttpServer(RequestLog* log) : log_(log) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(const std::string& method, const std::string& path_pattern, HttpHandler handler) {
  // The pattern is compiled here, so a bad expression throws std::regex_error from Handle rather
  // than when a request arrives.
  auto r = std::make_shared<Route>(Route{method, std::regex(path_pattern), std::move(handler)});
  std::lock_guard lock(mu_);
  routes_.push_back(std::move(r));
}

void HttpServer::Script(const std::string& method, const std::string& path, HttpScript script) {
  std::lock_guard lock(mu_);
  scripts_[method + " " + path].push_back(std::move(script));
}

void HttpServer::Serve(const HttpRequest& req, HttpResponse& resp) {
  LoggedCall call;
  call.protocol = "http";
  call.endpoint = "http";
  call.method = req.method;
  call.path = req.path;
  call.query = req.query;
  call.request = req.body;
  call.metadata = req.headers;
  // Every request is logged before any script or route is consulted, so scripted failures and 404s
  // show in the log too.
  log_->Add(std::move(call));

  std::optional<HttpScript> script;
  std::shared_ptr<Route> route;
  std::smatch m;
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(req.method + " " + req.path);
    // Only the front script answers, and it is copied before its count changes. A positive times
    // counts down and leaves the queue at 0, while -1, or 0 as given, never counts down and stays
    // at the front.
    if (it != scripts_.end() && !it->second.empty()) {
      script = it->second.front();
      auto& front = it->second.front();
      if (front.times > 0 && --front.times == 0) it->second.erase(it->second.begin());
    }
    // Routes are tried in registration order and the first match wins; the shared_ptr copy lets
    // the handler run after the lock is released.
    for (const auto& r : routes_) {
      if (r->method == req.method && std::regex_match(req.path, m, r->pattern)) {
        route = r;
        break;
      }
    }
  }
  // The delay runs outside the lock, so one delayed request does not hold up the lookups of
  // others.
  if (script && script->delay.count() > 0) std::this_thread::sleep_for(script->delay);
  // A status of 0 means "delay only": the request then falls through to the route.
  if (script && script->status != 0) {
    resp.status = script->status;
    resp.body = script->body;
    resp.headers = script->headers;
    resp.content_type = script->content_type;
    return;
  }
  if (!route) {
    resp.status = 404;
    resp.body = R"({"error":{"code":404,"status":"NOT_FOUND","message":"no fake handler for this path"}})";
    return;
  }
  // captures[0] is the whole path and each group follows in order, with "" for a group that did
  // not take part.
  HttpRequest with_captures = req;
  for (const auto& g : m) with_captures.captures.push_back(g.str());
  route->handler(with_captures, resp);
}

void HttpServer::Start() {
  server_ = std::make_unique<httplib::Server>();
  auto handler = [this](const httplib::Request& hr, httplib::Response& hres) {
    HttpRequest req;
    req.method = hr.method;
    // The raw target, so that escapes in the path stay as the client sent them.
    const std::string& target = hr.target.empty() ? hr.path : hr.target;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = ParsePairs(target.substr(q + 1));
    for (const auto& [k, v] : hr.headers) {
      // httplib adds these itself.
      std::string name = Lower(k);
      if (name == "remote_addr" || name == "remote_port" || name == "local_addr" || name == "local_port") continue;
      req.headers.emplace_back(name, v);
    }
    req.body = hr.body;
    HttpResponse resp;
    Serve(req, resp);
    hres.status = resp.status;
    for (const auto& [k, v] : resp.headers) hres.set_header(k, v);
    if (!resp.chunks.empty()) {
      // The chunks are copied into a shared vector because the provider runs after this lambda
      // returns, when resp is gone. Each call writes every chunk and then ends, and a failed write
      // aborts the response.
      auto chunks = std::make_shared<std::vector<std::string>>(resp.chunks);
      hres.set_chunked_content_provider(resp.content_type, [chunks](size_t, httplib::DataSink& sink) {
        for (const auto& c : *chunks) {
          if (!sink.write(c.data(), c.size())) return false;
        }
        sink.done();
        return true;
      });
    } else {
      hres.set_content(resp.body, resp.content_type);
    }
  };
  // Every listed verb on every path reaches the same handler, so Serve does the routing rather
  // than httplib.
  const char* any = ".*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);
  // A port not above 0 means the bind failed. The server is dropped before the throw so that Stop
  // finds nothing to stop.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    server_.reset();
    throw std::runtime_error("the fake HTTP server cannot listen on 127.0.0.1");
  }
  // The socket already listens; connections wait in its backlog until the
  // loop runs.
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
}

void HttpServer::Stop() {
  // The loop is stopped before the join so that listen_after_bind returns. The server is freed
  // only after the join, since the thread holds a raw pointer to it.
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace kovra::fake
