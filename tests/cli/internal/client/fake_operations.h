// A small in-process google.longrunning.Operations server on 127.0.0.1 for the
// client's tests: it records every call (metadata, time left, request) and
// answers from a script.
#pragma once

#include <grpcpp/grpcpp.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "google/longrunning/operations.grpc.pb.h"

namespace kovra::client::testing {

struct Seen {
  std::string method;
  std::string authorization;  // empty when none was sent
  bool hasAuthorization = false;
  double secondsLeft = -1;  // -1: no deadline
  google::longrunning::WaitOperationRequest wait;
  google::longrunning::ListOperationsRequest list;
  std::string name;
};

class FakeOperations final : public google::longrunning::Operations::Service {
 public:
  // Failures given, in order, before the service answers.
  std::deque<grpc::Status> failures;
  // Answers of GetOperation and WaitOperation; the last one repeats.
  std::deque<google::longrunning::Operation> answers;
  // Pages of ListOperations, answered in order (the last one repeats).
  std::deque<google::longrunning::ListOperationsResponse> pages;
  // Called on each WaitOperation with its request (tests move a clock).
  std::function<void(const google::longrunning::WaitOperationRequest&)> onWait;

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  grpc::Status GetOperation(grpc::ServerContext* ctx, const google::longrunning::GetOperationRequest* req,
                            google::longrunning::Operation* resp) override {
    Seen s = record(ctx, "GetOperation");
    s.name = req->name();
    return finish(std::move(s), resp);
  }

  grpc::Status WaitOperation(grpc::ServerContext* ctx, const google::longrunning::WaitOperationRequest* req,
                             google::longrunning::Operation* resp) override {
    Seen s = record(ctx, "WaitOperation");
    s.name = req->name();
    s.wait = *req;
    if (onWait) onWait(*req);
    return finish(std::move(s), resp);
  }

  grpc::Status ListOperations(grpc::ServerContext* ctx, const google::longrunning::ListOperationsRequest* req,
                              google::longrunning::ListOperationsResponse* resp) override {
    Seen s = record(ctx, "ListOperations");
    s.list = *req;
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(s);
    if (!failures.empty()) {
      auto f = failures.front();
      failures.pop_front();
      return f;
    }
    if (!pages.empty()) {
      *resp = pages.front();
      if (pages.size() > 1) pages.pop_front();
    }
    return grpc::Status::OK;
  }

 private:
  Seen record(grpc::ServerContext* ctx, std::string method) {
    Seen s;
    s.method = std::move(method);
    auto md = ctx->client_metadata();
    auto it = md.find("authorization");
    if (it != md.end()) {
      s.hasAuthorization = true;
      s.authorization = std::string(it->second.data(), it->second.size());
    }
    auto deadline = ctx->deadline();
    if (deadline != std::chrono::system_clock::time_point::max())
      s.secondsLeft = std::chrono::duration<double>(deadline - std::chrono::system_clock::now()).count();
    return s;
  }

  grpc::Status finish(Seen s, google::longrunning::Operation* resp) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(std::move(s));
    if (!failures.empty()) {
      auto f = failures.front();
      failures.pop_front();
      return f;
    }
    if (!answers.empty()) {
      *resp = answers.front();
      if (answers.size() > 1) answers.pop_front();
    }
    return grpc::Status::OK;
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Serves a FakeOperations on 127.0.0.1 at a free port.
class Server {
 public:
  Server() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&service);
    server_ = b.BuildAndStart();
  }
  ~Server() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  FakeOperations service;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace kovra::client::testing
