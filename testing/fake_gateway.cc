/*
 * Serves the fake platform's gateway routes on its HTTP server: consents listed by parent or found
 * by name, the model and generation lists, single generations, agent invocations and the port
 * probe. Tests set the answers through the setters, and each route hands out what they stored. All
 * stored answers share one mutex, so a test may change them while requests run. Each platform gets
 * its own gateway, which Gateway(p) looks up.
 */
#include "testing/fake_gateway.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "testing/fake.h"

namespace kovra::fake {
namespace {

using nlohmann::ordered_json;

// Maps each platform to its gateway. Holding a shared_ptr keeps the gateway, and the route lambdas
// that capture this, alive after the install hook returns.
std::mutex registry_mu;
std::map<const Platform*, std::shared_ptr<FakeGateway>>& Registry() {
  static std::map<const Platform*, std::shared_ptr<FakeGateway>> registry;
  return registry;
}

// The install hook records the gateway before Install adds routes, so Gateway(p) works as soon as
// the platform is set up.
const Installer install("gateway", [](Platform& p) {
  auto gateway = std::make_shared<FakeGateway>();
  {
    std::lock_guard lock(registry_mu);
    Registry()[&p] = gateway;
  }
  gateway->Install(p);
});

void NotFound(HttpResponse& resp, const std::string& what) {
  resp.status = 404;
  resp.body = ordered_json{{"error", {{"status", "NOT_FOUND"}, {"message", what + " not found."}}}}.dump();
}

// Decodes %XX escapes of a path.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // A '%' needs two characters after it to be decoded; otherwise it is copied as is. For
    // example, "projects%2Fdefault" becomes "projects/default".
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// at() throws std::out_of_range for a platform whose install hook never ran.
FakeGateway& Gateway(Platform& p) {
  std::lock_guard lock(registry_mu);
  return *Registry().at(&p);
}

void FakeGateway::AddConsent(const std::string& parent, const std::string& consent_json) {
  std::lock_guard lock(mu_);
  consents_[parent].push_back(consent_json);
}

void FakeGateway::SetModels(std::string json) {
  std::lock_guard lock(mu_);
  models_ = std::move(json);
}

void FakeGateway::SetGenerations(std::string json) {
  std::lock_guard lock(mu_);
  generations_ = std::move(json);
}

void FakeGateway::PutGeneration(const std::string& id, std::string json) {
  std::lock_guard lock(mu_);
  generation_[id] = std::move(json);
}

void FakeGateway::SetInvocation(Invocation answer) {
  std::lock_guard lock(mu_);
  invocation_ = std::move(answer);
}

void FakeGateway::SetProbeStatus(int status) {
  std::lock_guard lock(mu_);
  probe_status_ = status;
}

void FakeGateway::Install(Platform& p) {
  auto& http = p.http();
  // A page of the consents under a parent.
  http.Handle("GET", "/api/v1/(.+)/consents", [this](const HttpRequest& req, HttpResponse& resp) {
    std::string parent = Unescape(req.captures[1]);
    size_t size = 50;
    // A missing, zero or negative pageSize keeps the default of 50. A token is the start index
    // after "page-", so "page-100" starts at the hundred-and-first consent.
    if (std::string s = req.Query("pageSize"); !s.empty() && std::stoll(s) > 0) size = std::stoull(s);
    size_t start = 0;
    if (std::string t = req.Query("pageToken"); !t.empty()) {
      if (t.rfind("page-", 0) != 0) {
        resp.status = 400;
        resp.body = R"({"code":3,"message":"The page token is not one this service gave."})";
        return;
      }
      start = std::stoull(t.substr(5));
    }
    std::lock_guard lock(mu_);
    const auto& all = consents_[parent];
    ordered_json answer = ordered_json::object();
    ordered_json list = ordered_json::array();
    // With 120 consents and pageSize 50, the first page holds 0 to 49 and returns token "page-50".
    // "page-100" returns 100 to 119 and no token. An unknown parent answers "{}".
    for (size_t i = start; i < all.size() && i < start + size; i++) list.push_back(ordered_json::parse(all[i]));
    if (!list.empty()) answer["consents"] = std::move(list);
    if (start + size < all.size()) answer["nextPageToken"] = "page-" + std::to_string(start + size);
    resp.body = answer.dump();
  });
  // One consent by its full name.
  http.Handle("GET", "/api/v1/(.+/consents/[^/]+)", [this](const HttpRequest& req, HttpResponse& resp) {
    std::string name = Unescape(req.captures[1]);
    std::lock_guard lock(mu_);
    // Searches every parent and answers the first stored text whose "name" member matches, sent
    // exactly as stored.
    for (const auto& [parent, list] : consents_) {
      for (const auto& text : list) {
        auto consent = ordered_json::parse(text);
        if (consent.value("name", "") == name) {
          resp.body = text;
          return;
        }
      }
    }
    NotFound(resp, "Consent " + name);
  });
  http.Handle("GET", "/v1/models", [this](const HttpRequest&, HttpResponse& resp) {
    std::lock_guard lock(mu_);
    resp.body = models_;
  });
  http.Handle("GET", "/v1/generations", [this](const HttpRequest&, HttpResponse& resp) {
    std::lock_guard lock(mu_);
    resp.body = generations_;
  });
  http.Handle("GET", "/v1/generations/([^/]+)", [this](const HttpRequest& req, HttpResponse& resp) {
    std::string id = Unescape(req.captures[1]);
    std::lock_guard lock(mu_);
    auto it = generation_.find(id);
    if (it == generation_.end()) {
      resp.status = 404;
      resp.body = R"({"error":{"message":"generation not found","code":"generation_not_found"}})";
      return;
    }
    resp.body = it->second;
  });
  // Answers the same scripted invocation for any agent, ignoring the request body.
  http.Handle("POST", "/agents/[^/]+/invocations", [this](const HttpRequest&, HttpResponse& resp) {
    std::lock_guard lock(mu_);
    resp.status = invocation_.status;
    resp.headers = invocation_.headers;
    resp.content_type = invocation_.content_type;
    resp.chunks = invocation_.chunks;
  });
  // Answers any path under /ports/ with the scripted status and an empty JSON object.
  http.Handle("GET", "/ports/.*", [this](const HttpRequest&, HttpResponse& resp) {
    std::lock_guard lock(mu_);
    resp.status = probe_status_;
    resp.body = "{}";
  });
}

}  // namespace kovra::fake
