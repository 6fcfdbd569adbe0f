// The fake PortService and the DevTools version answer of its ports.
#include "testing/fake_port_service.h"

#include <nlohmann/json.hpp>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "testing/fake.h"
#include "testing/fake_sandbox_service.h"

namespace kovra::fake {

namespace sv1 = kovra::sandbox::v1;

namespace {

constexpr int kDevToolsPort = 9222;

grpc::Status PortNotFound(const std::string& name) {
  google::rpc::Status st;
  st.set_code(grpc::StatusCode::NOT_FOUND);
  st.set_message("port " + name + " not found");
  google::rpc::ErrorInfo info;
  info.set_reason("RESOURCE_NOT_FOUND");
  info.set_domain(FakeSandboxService::kDomain);
  st.add_details()->PackFrom(info);
  google::rpc::ResourceInfo r;
  r.set_resource_type(std::string(FakeSandboxService::kDomain) + "/Port");
  r.set_resource_name(name);
  st.add_details()->PackFrom(r);
  return grpc::Status(grpc::StatusCode::NOT_FOUND, st.message(), st.SerializeAsString());
}

std::string LastSegment(const std::string& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

FakePortService::FakePortService(Platform& platform) : platform_(platform) {}

std::string FakePortService::VersionPath(const std::string& sandboxID) {
  return "/devtools/" + sandboxID + "/json/version";
}

void FakePortService::Put(Port port) {
  std::lock_guard<std::mutex> lock(mu_);
  ports_[port.name()] = std::move(port);
}

void FakePortService::WithoutDevTools(const std::string& sandboxName) {
  std::lock_guard<std::mutex> lock(mu_);
  without_.insert(sandboxName);
}

void FakePortService::SetSignedLink(std::string uri, std::optional<google::protobuf::Timestamp> expire) {
  std::lock_guard<std::mutex> lock(mu_);
  link_ = std::move(uri);
  link_expire_ = std::move(expire);
}

grpc::Status FakePortService::Find(const std::string& name, Port* out) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = ports_.find(name); it != ports_.end()) {
      *out = it->second;
      return grpc::Status::OK;
    }
  }
  const std::string suffix = "/ports/" + std::to_string(kDevToolsPort);
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return PortNotFound(name);
  std::string sandbox = name.substr(0, name.size() - suffix.size());
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (without_.count(sandbox) > 0) return PortNotFound(name);
  }
  auto* sandboxes = platform_.service<FakeSandboxService>();
  if (sandboxes == nullptr || !sandboxes->Find(sandbox)) return PortNotFound(name);
  out->set_name(name);
  out->set_uid("uid-port-" + LastSegment(sandbox));
  out->set_port(kDevToolsPort);
  out->set_access(sv1::PORT_ACCESS_PRIVATE);
  out->set_protocol(sv1::PORT_PROTOCOL_HTTP);
  out->set_uri(platform_.http().url() + "/devtools/" + LastSegment(sandbox) + "/");
  return grpc::Status::OK;
}

grpc::Status FakePortService::GetPort(grpc::ServerContext*, const sv1::GetPortRequest* req, Port* out) {
  return Find(req->name(), out);
}

grpc::Status FakePortService::GeneratePortSignedUri(grpc::ServerContext*, const sv1::GeneratePortSignedUriRequest* req,
                                                    sv1::GeneratePortSignedUriResponse* out) {
  Port port;
  if (grpc::Status st = Find(req->name(), &port); !st.ok()) return st;
  std::lock_guard<std::mutex> lock(mu_);
  if (link_) {
    out->set_uri(*link_);
    if (link_expire_) *out->mutable_expire_time() = *link_expire_;
    return grpc::Status::OK;
  }
  std::string base = port.uri();
  while (!base.empty() && base.back() == '/') base.pop_back();
  out->set_uri(base + "/?kovra_link=grant-" + port.uid() + "&hint=1");
  int64_t ttl = req->has_ttl() ? req->ttl().seconds() : 3600;
  out->mutable_expire_time()->set_seconds(kLinkEpoch + ttl);
  return grpc::Status::OK;
}

namespace {

const Installer install("port_service", [](Platform& p) {
  p.AddService("sandbox", std::make_unique<FakePortService>(p));
  p.http().Handle("GET", "/devtools/([^/]+)/json/version", [&p](const HttpRequest& req, HttpResponse& resp) {
    nlohmann::ordered_json answer;
    answer["Browser"] = "HeadlessBrowser/1.0";
    answer["Protocol-Version"] = "1.3";
    answer["webSocketDebuggerUrl"] = "ws://127.0.0.1:" + std::to_string(p.http().port()) + "/devtools/browser/" +
                                     req.captures.at(1);
    resp.body = answer.dump(2);
  });
});

}  // namespace

}  // namespace kovra::fake
