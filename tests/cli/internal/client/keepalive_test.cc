// The channel's keepalive, scaled down through the client's options: a
// connection whose answers stop coming fails its call as UNAVAILABLE instead
// of hanging it, and a quiet call outlives a server that holds pings to
// gRPC's default policy.
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "cli/internal/client/call.h"
#include "cli/internal/client/client.h"
#include "fake_operations.h"
#include "kovra/sandbox/v1/file_service.grpc.pb.h"
#include "silent_relay.h"

namespace kovra::client {
namespace {

namespace sv1 = kovra::sandbox::v1;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ReadFile sends `total` bytes in 64 KiB chunks, as the window lets it; with
// `quiet`, one chunk and then nothing until the call ends. WriteFile takes
// everything and answers how much it took.
class Files final : public sv1::FileService::Service {
 public:
  size_t total = 0;
  bool quiet = false;

  grpc::Status ReadFile(grpc::ServerContext* ctx, const sv1::ReadFileRequest*,
                        grpc::ServerWriter<sv1::ReadFileResponse>* w) override {
    sv1::ReadFileResponse m;
    if (quiet) {
      m.set_chunk("first");
      w->Write(m);
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(10ms);
      return grpc::Status::OK;
    }
    m.set_chunk(std::string(65536, 'x'));
    for (size_t sent = 0; sent < total && w->Write(m);) sent += m.chunk().size();
    return grpc::Status::OK;
  }

  grpc::Status WriteFile(grpc::ServerContext*, grpc::ServerReader<sv1::WriteFileRequest>* r,
                         sv1::WriteFileResponse* resp) override {
    sv1::WriteFileRequest m;
    int64_t n = 0;
    while (r->Read(&m)) n += static_cast<int64_t>(m.chunk().size());
    resp->set_bytes_written(n);
    return grpc::Status::OK;
  }
};

// The operations and file services on 127.0.0.1, with further server
// arguments.
class Services {
 public:
  explicit Services(const std::vector<std::pair<std::string, int>>& args = {}) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    for (const auto& [name, value] : args) b.AddChannelArgument(name, value);
    b.RegisterService(&operations);
    b.RegisterService(&files);
    server_ = b.BuildAndStart();
  }
  ~Services() { server_->Shutdown(std::chrono::system_clock::now() + 2s); }
  int port() const { return port_; }

  testing::FakeOperations operations;
  Files files;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// How many bytes the server's opening SETTINGS frame takes: what a client
// needs before it sends its calls, and no more.
size_t openingFrameSize(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The client's preface and an empty SETTINGS frame.
  const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  EXPECT_EQ(send(s, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  unsigned char head[9];
  EXPECT_EQ(recv(s, head, sizeof head, MSG_WAITALL), 9);
  close(s);
  EXPECT_EQ(head[3], 4) << "the server opens with SETTINGS";
  return 9 + (size_t{head[0]} << 16 | size_t{head[1]} << 8 | head[2]);
}

// A client of url with the keepalive's figures, at most one retry after an
// instant wait, and the waits counted.
std::unique_ptr<Client> clientOf(const std::string& url, Duration interval, Duration timeout, int* waits) {
  Options o;
  o.SandboxEndpoint = url;
  o.Keepalive = {interval, timeout};
  RetryPolicy p = DefaultRetryPolicy();
  p.MaxRetries = 1;
  p.Sleep = [waits](const ContextPtr& ctx, Duration) {
    (*waits)++;
    return ctx->err();
  };
  o.RetryPolicy = p;
  std::unique_ptr<Client> c;
  EXPECT_EQ(New(o, c), nullptr);
  return c;
}

// Reads a ReadFile stream to its end; got counts the content.
grpc::Status readAll(const Client& c, const ContextPtr& ctx, size_t& got,
                     const std::function<void(const std::string&)>& onChunk = nullptr) {
  grpc::ClientContext call;
  if (error err = prepareCall(c, ctx, call, std::nullopt)) return grpc::Status(grpc::StatusCode::INTERNAL, "prepare");
  CancelLink link(ctx, &call);
  auto stub = stubOf<sv1::FileService::Stub>(c);
  auto stream = stub.ReadFile(&call, sv1::ReadFileRequest());
  sv1::ReadFileResponse m;
  while (stream->Read(&m)) {
    got += m.chunk().size();
    if (onChunk) onChunk(m.chunk());
  }
  return stream->Finish();
}

// A connection whose answers stop coming, while both its sockets stay open,
// fails the call as UNAVAILABLE within about the keepalive's interval and
// timeout (and the transport's one ping a second), whatever the call waits
// for: the answer of each unary attempt, more of a stream, or room to send.
// The context's deadline only stops a hanging call.
TEST(Keepalive, ASilentConnectionFailsTheCall) {
  Services services;
  services.files.total = 8 << 20;
  const size_t opening = openingFrameSize(services.port());
  const int64_t chunk = 262144;
  struct Case {
    const char* name;
    size_t silentAfter;
    int waits;  // retry waits: one for the unary call, none for a stream
    std::function<int(const Client&, const ContextPtr&)> run;
  } cases[] = {
      {"unary", opening, 1,
       [](const Client& c, const ContextPtr& ctx) {
         google::longrunning::GetOperationRequest req;
         google::longrunning::Operation out;
         return FromError(call(c, ctx, &google::longrunning::Operations::Stub::GetOperation, req, &out))->Code;
       }},
      {"read", 1500000, 0,
       [](const Client& c, const ContextPtr& ctx) {
         size_t got = 0;
         grpc::Status st = readAll(c, ctx, got);
         EXPECT_GT(got, 0u);
         EXPECT_LT(got, 1500000u);
         return FromStatus(st)->Code;
       }},
      {"write", opening, 0,
       [&](const Client& c, const ContextPtr& ctx) {
         grpc::ClientContext call;
         EXPECT_EQ(prepareCall(c, ctx, call, std::nullopt), nullptr);
         CancelLink link(ctx, &call);
         auto stub = stubOf<sv1::FileService::Stub>(c);
         sv1::WriteFileResponse resp;
         auto stream = stub.WriteFile(&call, &resp);
         sv1::WriteFileRequest m;
         m.set_chunk(std::string(chunk, 'y'));
         int64_t sent = 0;
         while (sent < (64 << 20) && stream->Write(m)) sent += chunk;
         EXPECT_LT(sent, 64 << 20) << "the writes never stopped";
         return FromStatus(stream->Finish())->Code;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SilentRelay relay(services.port());
    relay.GoSilentAfter(c.silentAfter);
    int waits = 0;
    auto client = clientOf(relay.url(), 500ms, 500ms, &waits);
    auto ctx = Context::withTimeout(Context::background(), 30s);
    const auto start = Clock::now();
    EXPECT_EQ(c.run(*client, ctx), codes::UNAVAILABLE);
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(waits, c.waits);
  }
  // The unary call was taken and its answer lost.
  EXPECT_GE(services.operations.seen().size(), 1u);
}

// gRPC's default server policy scaled down 200 times: pings at least 1.5 s
// apart while the server sends nothing, and the connection cut (GOAWAY
// "too_many_pings") after the third that comes sooner.
const std::vector<std::pair<std::string, int>> pingPolicy = {
    {GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1500}};

// A stream that stays quiet for several intervals keeps its connection, and
// the client keeps pinging all along: a connection that goes silent after
// that still fails the stream within an interval and a timeout.
TEST(Keepalive, AQuietCallOutlivesTheServersPingPolicy) {
  Services services(pingPolicy);
  services.files.quiet = true;
  testing::SilentRelay relay(services.port());
  int waits = 0;
  auto client = clientOf(relay.url(), 1650ms, 1s, &waits);
  auto ctx = Context::withTimeout(Context::background(), 30s);
  const auto quietFor = 5s;
  Clock::time_point silentAt{};
  std::thread silence;
  size_t got = 0;
  grpc::Status st = readAll(*client, ctx, got, [&](const std::string&) {
    silence = std::thread([&] {
      std::this_thread::sleep_for(quietFor);
      silentAt = Clock::now();
      relay.GoSilentAfter(0);
    });
  });
  const auto ended = Clock::now();
  if (silence.joinable()) silence.join();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  EXPECT_EQ(got, 5u);
  ASSERT_GT(ended, silentAt) << "the quiet stream was cut: " << st.error_message();
  EXPECT_LT(ended - silentAt, 1650ms + 1s + 3s);
}

// A client that pings at a tenth of the server's least interval (every 30 s
// against the default's 5 minutes) has its quiet stream cut: the policy above
// is in force, so the quiet stream that outlives it shows the interval sound.
TEST(Keepalive, AnEagerPingIsCut) {
  Services services(pingPolicy);
  services.files.quiet = true;
  int waits = 0;
  auto client = clientOf("http://127.0.0.1:" + std::to_string(services.port()), 150ms, 1s, &waits);
  auto ctx = Context::withTimeout(Context::background(), 30s);
  size_t got = 0;
  const auto start = Clock::now();
  grpc::Status st = readAll(*client, ctx, got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  EXPECT_LT(Clock::now() - start, 15s);
}

}  // namespace
}  // namespace kovra::client
