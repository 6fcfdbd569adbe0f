// A small in-process workloads endpoint on 127.0.0.1 for the unit tests of
// the workload core: the operations service of the client's tests, and
// revisions and services answered from maps, with an App whose settings
// point at it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/client/client.h"
#include "kovra/workloads/v1/revision_service.grpc.pb.h"
#include "kovra/workloads/v1/service_service.grpc.pb.h"
#include "tests/cli/internal/client/fake_operations.h"
#include "tests/cli/internal/config/temp_dir.h"

namespace kovra::cli::testing {

namespace wv1 = kovra::workloads::v1;

// Answers GetRevision from byName and logs every asked name, found or not, so tests can check
// which revisions a command fetched.
class Revisions final : public wv1::RevisionService::Service {
 public:
  std::map<std::string, wv1::Revision> byName;
  std::vector<std::string> asked;

  grpc::Status GetRevision(grpc::ServerContext*, const wv1::GetRevisionRequest* req, wv1::Revision* out) override {
    // gRPC runs handlers on server threads, so the log append and the map lookup happen under mu_.
    std::lock_guard<std::mutex> lock(mu_);
    asked.push_back(req->name());
    auto it = byName.find(req->name());
    // A name missing from byName gives NOT_FOUND with the name in the message.
    if (it == byName.end()) return {grpc::StatusCode::NOT_FOUND, "no revision " + req->name()};
    *out = it->second;
    return grpc::Status::OK;
  }

 private:
  std::mutex mu_;
};

// Answers GetService from byName, with NOT_FOUND on a miss; it reads byName without a lock and
// keeps no log of requests.
class Services final : public wv1::ServiceService::Service {
 public:
  std::map<std::string, wv1::Service> byName;

  grpc::Status GetService(grpc::ServerContext*, const wv1::GetServiceRequest* req, wv1::Service* out) override {
    auto it = byName.find(req->name());
    if (it == byName.end()) return {grpc::StatusCode::NOT_FOUND, "no service " + req->name()};
    *out = it->second;
    return grpc::Status::OK;
  }
};

class WorkloadsServer {
 public:
  // Starts the server on a free loopback port picked by the system, then points the app's settings
  // at it through vars; a lookup of any other name gives an empty string.
  WorkloadsServer() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&operations);
    b.RegisterService(&revisions);
    b.RegisterService(&services);
    server_ = b.BuildAndStart();
    vars["KOVRA_CONFIG_DIR"] = dir.path();
    vars["KOVRA_WORKLOADS_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(port_);
    vars["KOVRA_API_KEY"] = "ab_unit";
    vars["KOVRA_PROJECT"] = "p1";
    vars["KOVRA_ORGANIZATION"] = "acme";
    app.env.Getenv = [this](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    app.env.UserConfigDir = [](std::string&) { return newError("no user directory in tests"); };
  }
  // Shutdown cancels calls still open after two seconds; server_ is declared last, so it is
  // destroyed before the services it serves.
  ~WorkloadsServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }

  std::unique_ptr<client::Client> client() {
    std::unique_ptr<client::Client> c;
    // Any error from clientFor is dropped and shows up as a null client.
    if (clientFor(app, "workloads", c) != nullptr) return nullptr;
    return c;
  }

  client::testing::FakeOperations operations;
  Revisions revisions;
  Services services;
  kovra::testing::TempDir dir;
  std::map<std::string, std::string> vars;
  App app;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace kovra::cli::testing
