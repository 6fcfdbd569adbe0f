// The fake platform: gRPC endpoints on 127.0.0.1 (one server per API family,
// each also serving google.longrunning.Operations over its own operations)
// and one HTTP server, with in-memory state, a request log and scripted
// failures. As on the platform, the models endpoint's address also answers
// the HTTP side (the model gateway's reads): a connection that opens with the
// HTTP/2 preface reaches the gRPC services, any other the HTTP server.
//
// Every gRPC call passes through a generic front that logs it (method,
// request as proto JSON, metadata, time left before its deadline), applies
// the scripted answer of its method (delay, failure with rich details), and
// otherwise hands it on, unchanged, to the service implementations. So a fake
// service is plain generated-code service code with no per-method hooks.
//
// Adding a fake service, in a file of the testing/ folder:
//
//   namespace {
//   class FakeThings final : public kovra::things::v1::ThingService::Service {
//    public:
//     explicit FakeThings(kovra::fake::Platform& p) : ops_(p.operations("sandbox")) {}
//     grpc::Status GetThing(...) override { ... }
//    private:
//     kovra::fake::OperationStore& ops_;
//   };
//   const kovra::fake::Installer install("things", [](kovra::fake::Platform& p) {
//     p.AddService("sandbox", std::make_unique<FakeThings>(p));
//     p.http().Handle("GET", "/v1/things/([^/]+)", ...);
//   });
//   }  // namespace
//
// Installers run, in name order, in Start of every Platform; tests reach a
// service's state with `service<FakeThings>()`.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "testing/http.h"
#include "testing/operations.h"
#include "testing/request_log.h"

namespace grpc {
class Service;
}
namespace google::protobuf {
class Message;
}

namespace kovra::fake {

// An answer given instead of the service's: after `delay`, the status `code`
// with `message` and the rich details (sent as a serialized google.rpc.Status
// in the grpc-status-details-bin trailer). With code 0 (OK) the call is only
// delayed and the service answers. Applies to `times` calls (-1: every call).
struct Scripted {
  int code = 0;
  std::string message;
  std::vector<google::protobuf::Any> details;
  int times = 1;
  std::chrono::milliseconds delay{0};

  static Scripted Fail(int code, std::string message, int times = 1);
  static Scripted Delay(std::chrono::milliseconds delay, int times = 1);
  // Adds a detail (ErrorInfo, RetryInfo, Help, ...).
  Scripted& With(const google::protobuf::Message& detail);
  Scripted& After(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

// The status a scripted failure answers: its code and message, with its
// details when it has any.
grpc::Status ScriptedStatus(const Scripted& s);

class Platform;
using InstallFn = std::function<void(Platform&)>;

// Registers, at static initialisation, code that adds fake services and
// handlers to every platform that starts.
class Installer {
 public:
  Installer(const std::string& name, InstallFn fn);
};

struct Options {
  // gRPC endpoints that exist even when no service names them.
  std::vector<std::string> endpoints = {"sandbox", "workloads"};
  // Run the registered installers in Start.
  bool install_registered = true;
};

class Platform {
 public:
  explicit Platform(Options options = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Before Start: adds a service to an endpoint (created when new).
  void AddService(const std::string& endpoint, std::unique_ptr<grpc::Service> service);

  // Starts every endpoint and the HTTP server; throws std::runtime_error when
  // one cannot listen.
  void Start();
  // Stops everything; pending calls end. Called by the destructor.
  void Stop();

  std::vector<std::string> endpoints() const;
  int port(const std::string& endpoint) const;
  // "127.0.0.1:PORT"
  std::string address(const std::string& endpoint) const;
  // "http://127.0.0.1:PORT", the form the client's endpoint settings take.
  std::string url(const std::string& endpoint) const;

  HttpServer& http() { return http_; }
  RequestLog& log() { return log_; }
  // The operations of an endpoint (created when new, before Start).
  OperationStore& operations(const std::string& endpoint);

  // Scripts the answers of a gRPC method by full name
  // ("/kovra.sandbox.v1.SandboxService/GetSandbox"); scripts queue in order.
  void Script(const std::string& method, Scripted script);
  // Takes the script for one call of the method, if any.
  std::optional<Scripted> TakeScript(const std::string& method);

  // The first added service of type T, or null.
  template <class T>
  T* service() const {
    for (grpc::Service* s : services()) {
      if (auto* t = dynamic_cast<T*>(s)) return t;
    }
    return nullptr;
  }
  std::vector<grpc::Service*> services() const;

  struct Endpoint;

 private:
  Endpoint& EndpointLocked(const std::string& name);

  Options options_;
  RequestLog log_;
  HttpServer http_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Endpoint>> endpoints_;
  std::map<std::string, std::vector<Scripted>> scripts_;
  // Numbers the operations of every endpoint, so that no two share an id.
  std::shared_ptr<std::atomic<int>> operation_ids_ = std::make_shared<std::atomic<int>>(1);
  bool started_ = false;
};

}  // namespace kovra::fake
