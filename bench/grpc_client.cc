// The call yardstick: the least a C++ program does to make the same sandbox
// calls as kovra against the same server (a plaintext channel, the
// authorization metadata, synchronous calls), so that kovra's own cost can
// be read as a ratio. It is built from protoc's code of the sandbox service
// and the files it imports alone.
//
//   bench-grpc-client get ADDRESS KEY NAME
//   bench-grpc-client list ADDRESS KEY PARENT      (every page)
//   bench-grpc-client create ADDRESS KEY PARENT N  (makes N sandboxes, one by one)
//   bench-grpc-client fork ADDRESS KEY NAME N C    (N forks of NAME, C at a time)
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kovra/sandbox/v1/sandbox_service.grpc.pb.h"

namespace sv1 = kovra::sandbox::v1;

namespace {

void authorize(grpc::ClientContext& cc, const std::string& key) { cc.AddMetadata("authorization", "Bearer " + key); }

int fail(const grpc::Status& s) {
  std::fprintf(stderr, "call failed: %d %s\n", static_cast<int>(s.error_code()), s.error_message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench-grpc-client get|list|create|fork ADDRESS KEY NAME [N [C]]\n");
    return 2;
  }
  std::string verb = argv[1], key = argv[3], name = argv[4];
  auto stub = sv1::SandboxService::NewStub(grpc::CreateChannel(argv[2], grpc::InsecureChannelCredentials()));
  if (verb == "get") {
    sv1::GetSandboxRequest req;
    req.set_name(name);
    sv1::Sandbox out;
    grpc::ClientContext cc;
    authorize(cc, key);
    grpc::Status s = stub->GetSandbox(&cc, req, &out);
    if (!s.ok()) return fail(s);
    std::printf("%s\n", out.name().c_str());
    return 0;
  }
  if (verb == "list") {
    std::string token;
    do {
      sv1::ListSandboxesRequest req;
      req.set_parent(name);
      req.set_page_token(token);
      sv1::ListSandboxesResponse out;
      grpc::ClientContext cc;
      authorize(cc, key);
      grpc::Status s = stub->ListSandboxes(&cc, req, &out);
      if (!s.ok()) return fail(s);
      for (const auto& sb : out.sandboxes()) std::printf("%s\n", sb.name().c_str());
      token = out.next_page_token();
    } while (!token.empty());
    return 0;
  }
  if (verb == "create" && argc > 5) {
    int n = std::atoi(argv[5]);
    for (int i = 0; i < n; i++) {
      sv1::CreateSandboxRequest req;
      req.set_parent(name);
      req.mutable_sandbox()->mutable_source()->set_image("debian:12");
      google::longrunning::Operation op;
      grpc::ClientContext cc;
      authorize(cc, key);
      grpc::Status s = stub->CreateSandbox(&cc, req, &op);
      if (!s.ok()) return fail(s);
    }
    return 0;
  }
  if (verb == "fork" && argc > 6) {
    // As kovra's fork --count: the forks share one channel, C of them in
    // flight at a time, and each operation's name is printed.
    int n = std::atoi(argv[5]), concurrency = std::atoi(argv[6]);
    // A new request id per fork and run, as kovra sends.
    std::random_device rd;
    std::string run = std::to_string(rd()) + "-" + std::to_string(rd());
    std::atomic<int> next{0}, failed{0};
    std::vector<google::longrunning::Operation> ops(static_cast<size_t>(n > 0 ? n : 0));
    std::vector<std::thread> workers;
    for (int w = 0; w < concurrency; w++) {
      workers.emplace_back([&] {
        for (int i; (i = next++) < n;) {
          sv1::ForkSandboxRequest req;
          req.set_name(name);
          req.set_request_id("bench-fork-" + run + "-" + std::to_string(i));
          grpc::ClientContext cc;
          authorize(cc, key);
          grpc::Status s = stub->ForkSandbox(&cc, req, &ops[static_cast<size_t>(i)]);
          if (!s.ok()) {
            fail(s);
            failed++;
          }
        }
      });
    }
    for (auto& t : workers) t.join();
    for (const auto& op : ops) std::printf("%s\n", op.name().c_str());
    return failed > 0 ? 1 : 0;
  }
  std::fprintf(stderr, "unknown verb %s\n", verb.c_str());
  return 2;
}
