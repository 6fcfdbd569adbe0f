// The fake PortService: ports in memory, opened, read, listed, updated,
// closed and linked, and ForwardPort carrying one connection per stream.
//
// Every sandbox that the fake sandbox service holds also has a DevTools port
// 9222 whose address points at the fake's HTTP server (so does a port 9222
// opened over HTTP, as a browser sandbox's create opens it), where
// GET /devtools/<sandbox-id>/json/version plays a browser's DevTools version
// answer (script other statuses on that path with http().Script). Tests may
// store other ports, take the DevTools port away, or choose the signed link.
//
// Every call needs the sandbox to exist (NOT_FOUND otherwise), and a deleted
// sandbox's ports go with it; the ports a sandbox's create names are opened
// as CreatePort opens them. ForwardPort needs the sandbox to run
// (FAILED_PRECONDITION otherwise) and the named port to exist. It then echoes
// every data message back and ends with OK once the caller half-closed (the default), or
// relays the bytes to a TCP target on 127.0.0.1: the caller's half-close
// becomes shutdown(SHUT_WR) on the target, and the target's end of data ends
// the stream with OK. A target that takes no connection ends the stream with
// UNAVAILABLE. Script a refusal on the method's name as for any call. Every
// stream is recorded: its first message, and whether a later one carried a
// name or the first carried data.
//
// Tests reach it with `platform.service<FakePortService>()`.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kovra/sandbox/v1/port_service.grpc.pb.h"
#include "testing/fake_sandbox_service.h"

namespace kovra::fake {

class Platform;

class FakePortService final
    : public kovra::sandbox::v1::PortService::WithCallbackMethod_ForwardPort<kovra::sandbox::v1::PortService::Service>,
      public SandboxContents {
 public:
  using Port = kovra::sandbox::v1::Port;

  explicit FakePortService(Platform& platform);

  // The path of a sandbox's DevTools version answer on the HTTP server.
  static std::string VersionPath(const std::string& sandboxID);
  // When the default signed links expire: 2026-01-01T10:00:00Z plus the ttl
  // (one hour when none is sent).
  static constexpr int64_t kLinkEpoch = 1767261600;

  // Stores a port by its full name (any form from "projects/"), replacing
  // the DevTools default; a port without a create time lists after every
  // port created by CreatePort.
  void Put(Port port);
  std::optional<Port> Find(const std::string& name);
  // Opens a port of a sandbox being created (full name) as CreatePort does;
  // a port that a test put for it before stays as it is.
  grpc::Status Open(const std::string& sandbox, const Port& port, Port* out);
  void DropSandbox(const std::string& key) override;
  // The sandbox (full name) has no port 9222.
  void WithoutDevTools(const std::string& sandboxName);
  // The next signed links answer this uri, with this expire time (none when
  // missing).
  void SetSignedLink(std::string uri, std::optional<google::protobuf::Timestamp> expire);

  // Where ForwardPort carries its streams from now on: echo (tcp_port 0) or
  // the TCP target 127.0.0.1:tcp_port.
  void ForwardTo(int tcp_port);

  struct ForwardRecord {
    std::string name;  // the first message's name
    bool first_had_data = false;
    int later_with_name = 0;  // later messages that carried a name
    int64_t bytes_in = 0;     // data bytes the caller sent
    bool ended = false;       // the call is over
  };
  std::vector<ForwardRecord> Forwards() const;
  // Streams whose call is not over yet.
  int OpenForwards() const;

  grpc::Status CreatePort(grpc::ServerContext*, const kovra::sandbox::v1::CreatePortRequest* req, Port* out) override;
  grpc::Status GetPort(grpc::ServerContext*, const kovra::sandbox::v1::GetPortRequest* req, Port* out) override;
  grpc::Status ListPorts(grpc::ServerContext*, const kovra::sandbox::v1::ListPortsRequest* req,
                         kovra::sandbox::v1::ListPortsResponse* out) override;
  grpc::Status UpdatePort(grpc::ServerContext*, const kovra::sandbox::v1::UpdatePortRequest* req, Port* out) override;
  grpc::Status DeletePort(grpc::ServerContext*, const kovra::sandbox::v1::DeletePortRequest* req,
                          google::protobuf::Empty* out) override;
  grpc::Status GeneratePortSignedUri(grpc::ServerContext*, const kovra::sandbox::v1::GeneratePortSignedUriRequest* req,
                                     kovra::sandbox::v1::GeneratePortSignedUriResponse* out) override;
  grpc::ServerBidiReactor<kovra::sandbox::v1::ForwardPortRequest, kovra::sandbox::v1::ForwardPortResponse>* ForwardPort(
      grpc::CallbackServerContext* ctx) override;

 private:
  class Forward;
  grpc::Status FindStatus(const std::string& name, Port* out);
  grpc::Status OpenLocked(const std::string& sandbox, const Port& port, Port* out);
  // Gives a port the uid and the address of a sandbox's DevTools port (on
  // the fake's HTTP server).
  void AsDevTools(const std::string& sandbox, Port* port) const;

  Platform& platform_;
  mutable std::mutex mu_;
  std::map<std::string, Port> ports_;     // by key
  std::map<std::string, int64_t> order_;  // key to creation sequence
  std::set<std::string> without_;
  std::optional<std::string> link_;
  std::optional<google::protobuf::Timestamp> link_expire_;
  std::map<std::string, std::string> by_request_id_;  // create request id to key
  int64_t next_seq_ = 1;
  int next_etag_ = 2;
  int forward_port_ = 0;
  std::vector<ForwardRecord> forwards_;
};

}  // namespace kovra::fake
