// The fake platform's HTTP side for the client's own calls: the identity
// service's consents (under "/api/v1/", the identity address derived from
// the issuer), the model gateway's model list and generation records, agent
// invocations and a port's address for the probe. Error answers are scripted
// with the HTTP side's Script (status, body, headers) on the exact path.
//
// Tests reach it with Gateway(platform).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kovra::fake {

class Platform;

class FakeGateway {
 public:
  // Consents as JSON object texts: listed under their parent (as the client
  // names it, such as projects/default/workloadPrincipals/-), found by their
  // "name" member. Pages hold pageSize consents (default 50), with tokens
  // "page-<n>".
  void AddConsent(const std::string& parent, const std::string& consent_json);

  // The answers of GET /v1/models and GET /v1/generations (JSON texts), and
  // one generation by id.
  void SetModels(std::string json);
  void SetGenerations(std::string json);
  void PutGeneration(const std::string& id, std::string json);

  // The answer of POST /agents/<agent>/invocations: the status, the body in
  // chunks, and headers (such as Kovra-Session-Id, Kovra-Error).
  struct Invocation {
    int status = 200;
    std::vector<std::string> chunks = {"ok"};
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "text/plain";
  };
  void SetInvocation(Invocation answer);

  // The status of GET /ports/<anything> (the probe's address).
  void SetProbeStatus(int status);

  void Install(Platform& p);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> consents_;  // parent -> JSON texts
  std::string models_ = R"({"object":"list","data":[]})";
  std::string generations_ = R"({"object":"list","data":[]})";
  std::map<std::string, std::string> generation_;
  Invocation invocation_;
  int probe_status_ = 200;
};

FakeGateway& Gateway(Platform& p);

}  // namespace kovra::fake
