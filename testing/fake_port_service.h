// The fake PortService, as far as the browser commands use it: GetPort and
// GeneratePortSignedUri. Every sandbox that the fake sandbox service holds has
// a DevTools port 9222 whose address points at the fake's HTTP server, where
// GET /devtools/<sandbox-id>/json/version plays a browser's DevTools version
// answer (script other statuses on that path with http().Script). Tests may
// store other ports, take the DevTools port away, or choose the signed link.
//
// Tests reach it with `platform.service<FakePortService>()`.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <map>

#include "kovra/sandbox/v1/port_service.grpc.pb.h"

namespace kovra::fake {

class Platform;

class FakePortService final : public kovra::sandbox::v1::PortService::Service {
 public:
  using Port = kovra::sandbox::v1::Port;

  explicit FakePortService(Platform& platform);

  // The path of a sandbox's DevTools version answer on the HTTP server.
  static std::string VersionPath(const std::string& sandboxID);
  // When the default signed links expire: 2026-01-01T10:00:00Z plus the ttl
  // (one hour when none is sent).
  static constexpr int64_t kLinkEpoch = 1767261600;

  // Stores a port by its full name, replacing the DevTools default.
  void Put(Port port);
  // The sandbox (full name) has no port 9222.
  void WithoutDevTools(const std::string& sandboxName);
  // The next signed links answer this uri, with this expire time (none when
  // missing).
  void SetSignedLink(std::string uri, std::optional<google::protobuf::Timestamp> expire);

  grpc::Status GetPort(grpc::ServerContext*, const kovra::sandbox::v1::GetPortRequest* req, Port* out) override;
  grpc::Status GeneratePortSignedUri(grpc::ServerContext*, const kovra::sandbox::v1::GeneratePortSignedUriRequest* req,
                                     kovra::sandbox::v1::GeneratePortSignedUriResponse* out) override;

 private:
  grpc::Status Find(const std::string& name, Port* out);

  Platform& platform_;
  std::mutex mu_;
  std::map<std::string, Port> ports_;
  std::set<std::string> without_;
  std::optional<std::string> link_;
  std::optional<google::protobuf::Timestamp> link_expire_;
};

}  // namespace kovra::fake
