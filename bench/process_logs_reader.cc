// The least a client can do to read a process's output: one
// StreamProcessOutput call from the start, without follow, each chunk's bytes
// written to standard output as they come. The yardstick of
// process_logs_bench.sh. With "bounded", the channel has the fixed 8 MiB
// stream window and no bandwidth probing that kovra's output streams use;
// without it, gRPC's default window, which grows with the measured bandwidth.
//
//   process_logs_reader <host:port> <process name> <api key> [bounded]
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "kovra/sandbox/v1/process_service.grpc.pb.h"

namespace sv1 = kovra::sandbox::v1;

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "bounded")) {
    std::cerr << "usage: process_logs_reader <host:port> <process name> <api key> [bounded]\n";
    return 2;
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 << 20);
  if (argc == 5) {
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8 << 20);
  }
  auto channel = grpc::CreateCustomChannel(argv[1], grpc::InsecureChannelCredentials(), args);
  auto stub = sv1::ProcessService::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", std::string("Bearer ") + argv[3]);
  sv1::StreamProcessOutputRequest req;
  req.set_name(argv[2]);
  req.set_follow(false);
  auto reader = stub->StreamProcessOutput(&ctx, req);
  sv1::ProcessOutputEvent ev;
  while (reader->Read(&ev)) {
    if (!ev.has_chunk()) continue;
    const std::string& d = ev.chunk().data();
    for (size_t at = 0; at < d.size();) {
      ssize_t n = write(ev.chunk().stream() == sv1::PROCESS_OUTPUT_STREAM_STDERR ? 2 : 1, d.data() + at, d.size() - at);
      if (n <= 0) return 1;
      at += static_cast<size_t>(n);
    }
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) {
    std::cerr << "process_logs_reader: " << st.error_message() << "\n";
    return 1;
  }
  return 0;
}
