// The call yardstick: the least a C++ program does to make the same sandbox
// calls as kovra against the same server (a plaintext channel, the
// authorization metadata, one synchronous call), so that kovra's own cost
// can be read as a ratio.
//
//   bench-grpc-client get ADDRESS KEY NAME
//   bench-grpc-client list ADDRESS KEY PARENT      (every page)
//   bench-grpc-client create ADDRESS KEY PARENT N  (makes N sandboxes)
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
    std::fprintf(stderr, "usage: bench-grpc-client get|list|create ADDRESS KEY NAME [N]\n");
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
    size_t count = 0;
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
      count += out.sandboxes_size();
      token = out.next_page_token();
    } while (!token.empty());
    std::fprintf(stderr, "%zu sandboxes\n", count);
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
  std::fprintf(stderr, "unknown verb %s\n", verb.c_str());
  return 2;
}
