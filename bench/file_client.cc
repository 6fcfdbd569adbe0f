// The file yardstick: the least a client does to move a file through the
// file service, as a program of its own (a new channel per run, as kovra
// has), with the channel settings a client tuned for throughput would take:
// messages up to 64 MiB and a fixed 16 MiB stream window with no bandwidth
// probing. Of the windows tried for a read on loopback, gRPC's probed one was
// slower by far (and held 100 MiB), fixed ones from 4 to 32 MiB were alike,
// and 64 MiB was slower again. BENCH_WINDOW_MIB tries another (0: probed).
//
//   bench-file-client write ADDRESS KEY SANDBOX PATH LOCAL   (LOCAL in 256 KiB messages)
//   bench-file-client read ADDRESS KEY SANDBOX PATH          (the content to stdout)
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kovra/sandbox/v1/file_service.grpc.pb.h"

namespace sv1 = kovra::sandbox::v1;

namespace {

constexpr size_t kBlock = 256 << 10;

std::unique_ptr<sv1::FileService::Stub> newStub(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 << 20);
  const char* window = std::getenv("BENCH_WINDOW_MIB");
  int mib = window ? std::atoi(window) : 16;
  if (mib > 0) {
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, mib << 20);
  }
  return sv1::FileService::NewStub(grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
}

int fail(const char* what, const grpc::Status& s) {
  std::fprintf(stderr, "bench-file-client %s: %s\n", what, s.error_message().c_str());
  return 1;
}

int writeFile(const std::string& address, const std::string& key, const std::string& sandbox, const std::string& path,
              const std::string& local) {
  int fd = open(local.c_str(), O_RDONLY);
  if (fd < 0) {
    perror(local.c_str());
    return 1;
  }
  auto stub = newStub(address);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer " + key);
  sv1::WriteFileResponse resp;
  auto w = stub->WriteFile(&ctx, &resp);
  sv1::WriteFileRequest first;
  first.mutable_target()->set_sandbox(sandbox);
  first.mutable_target()->set_path(path);
  first.mutable_target()->mutable_options()->set_overwrite(true);
  w->Write(first);
  std::vector<char> buf(kBlock);
  sv1::WriteFileRequest msg;
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
    msg.set_chunk(buf.data(), static_cast<size_t>(n));
    if (!w->Write(msg)) break;
  }
  close(fd);
  w->WritesDone();
  grpc::Status st = w->Finish();
  return st.ok() ? 0 : fail("write", st);
}

int readFile(const std::string& address, const std::string& key, const std::string& sandbox, const std::string& path) {
  auto stub = newStub(address);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer " + key);
  sv1::ReadFileRequest req;
  req.set_sandbox(sandbox);
  req.add_paths(path);
  auto r = stub->ReadFile(&ctx, req);
  sv1::ReadFileResponse msg;
  while (r->Read(&msg)) {
    if (msg.payload_case() != sv1::ReadFileResponse::kChunk) continue;
    const std::string& d = msg.chunk();
    for (size_t at = 0; at < d.size();) {
      ssize_t n = write(1, d.data() + at, d.size() - at);
      if (n <= 0) return 1;
      at += static_cast<size_t>(n);
    }
  }
  grpc::Status st = r->Finish();
  return st.ok() ? 0 : fail("read", st);
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "write" && argc == 7) return writeFile(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (verb == "read" && argc == 6) return readFile(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr, "usage: bench-file-client write|read ADDRESS KEY SANDBOX PATH [LOCAL]\n");
  return 2;
}
