// port forward: the listener, the accept loop and one stream per connection.
#include "cli/internal/cli/process/port_forward.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "cli/internal/cli/process/port.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/status.h"
#include "cli/internal/command/command.h"

#include <grpcpp/channel.h>
#include "kovra/sandbox/v1/port_service.grpc.pb.h"

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "proto/registry/descriptors.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

namespace {

constexpr size_t blockSize = 65536;

// The local socket of one connection, shut down from another thread without
// racing its close.
class localSocket {
 public:
  explicit localSocket(int fd) : fd_(fd) {}
  ~localSocket() { close(); }
  int fd() const { return fd_; }
  void shutdownBoth() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Counts the connection tasks and waits until none is left.
class waitGroup {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(mu_);
    n_++;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace

error quietError(const ContextPtr& ctx, const error& err) {
  if (!err) return nullptr;
  if (ctx->done()) {
    auto a = client::FromError(err);
    if (a && a->Code == client::codes::CANCELLED) return nullptr;
  }
  return err;
}

error carryConnection(const ContextPtr& ictx, client::Client& c, const std::string& name, int fd) {
  localSocket local(fd);
  auto ctx = Context::withCancel(ictx);
  int closing = ctx->onDone([&local] { local.shutdownBoth(); });
  auto finish = [&](error result) {
    ctx->removeCallback(closing);
    ctx->cancel();
    local.close();
    return result;
  };

  grpc::ClientContext call;
  if (error err = client::prepareCall(c, ctx, call, std::nullopt)) return finish(quietError(ctx, err));
  client::CancelLink link(ctx, &call);
  auto stub = client::stubOf<sv1::PortService::Stub>(c);
  auto stream = stub.ForwardPort(&call);
  sv1::ForwardPortRequest first;
  first.set_name(name);
  // A failed first send means the service already ended the stream: the
  // receive loop learns its status.
  stream->Write(first);

  // Sends, the half-close and Finish never overlap: the receive side takes
  // the lock to finish, after which a send counts as failed.
  std::mutex sendMu;
  bool finished = false;
  std::thread sender([&] {
    std::string buf(blockSize, '\0');
    bool sending = true;
    for (;;) {
      ssize_t n = ::recv(local.fd(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        if (!sending) continue;  // the stream is over: drain the local input
        sv1::ForwardPortRequest req;
        req.set_data(buf.data(), static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(sendMu);
        if (finished || !stream->Write(req)) sending = false;
        continue;
      }
      if (n == 0) {
        std::lock_guard<std::mutex> lock(sendMu);
        if (sending && !finished) stream->WritesDone();
      } else {
        ctx->cancel();
      }
      return;
    }
  });

  sv1::ForwardPortResponse resp;
  bool localFailed = false;
  while (stream->Read(&resp)) {
    if (!resp.data().empty() && !writeAll(local.fd(), resp.data())) {
      localFailed = true;
      break;
    }
  }
  if (localFailed) ctx->cancel();  // ends the stream and the local side
  grpc::Status status;
  {
    std::lock_guard<std::mutex> lock(sendMu);
    finished = true;
    status = stream->Finish();
  }
  error result;
  if (status.ok() && !localFailed) {
    // The sandbox's side ended: the local peer reads the end of data, and
    // what it still sends is dropped until it ends too or the forward stops.
    ::shutdown(local.fd(), SHUT_WR);
  } else if (!localFailed) {
    result = quietError(ctx, client::statusError(status));
  }
  if (!status.ok() || localFailed) local.shutdownBoth();
  sender.join();
  return finish(result);
}

namespace {

// The forward's channel: a fixed 4 MiB window per connection instead of one
// that grows with the measured bandwidth, so that what the open connections
// hold stays bounded for each (a link with 100 ms of round trip still carries
// 40 MiB/s per connection).
std::vector<client::ChannelArg> forwardDialOptions() {
  return {{GRPC_ARG_HTTP2_BDP_PROBE, 0}, {GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 4 << 20}};
}

}  // namespace

error forwardPort(App& app, const ContextPtr& ctx, client::Client& c, const std::string& name, Listener& listener) {
  // Every schema file is in the pool before other threads may use reflection.
  (void)kovra::proto::generatedPool();
  waitGroup tasks;
  std::mutex reportMu;
  auto report = [&app, &reportMu](const error& err) {
    std::lock_guard<std::mutex> lock(reportMu);
    error shown = client::FromError(err);
    (void)renderErrorIn(appStderr(app), app.output, shown, "");
  };
  // Closes the listener once the interruption came, so that accept returns.
  int closer = ctx->onDone([&listener] { listener.close(); });
  error acceptErr;
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      acceptErr = newError("accept tcp " + listener.address() + ": " + std::strerror(errno));
      break;
    }
    tasks.add();
    std::thread([&, fd] {
      if (error err = carryConnection(ctx, c, name, fd)) report(err);
      tasks.done();
    }).detach();
  }
  tasks.wait();
  ctx->removeCallback(closer);
  if (ctx->done()) return nullptr;
  return acceptErr;
}

error portForward(App& app, const portForwardOptions& o) {
  if (o.localPort < 0 || o.localPort > 65535)
    return usageError("--local-port takes a port number from 0 to 65535, not " + std::to_string(o.localPort));
  std::unique_ptr<client::Client> c;
  sv1::GetPortRequest req;
  // The streams may carry a connection that sends nothing for long: a
  // connection to the service that died in silence must still end them.
  if (error err = clientAndPort(app, o.sandbox, o.port, c, *req.mutable_name(), forwardDialOptions())) return err;
  clientCloser closer{c};
  sv1::Port port;
  if (error err = client::call(*c, app.ctx, &sv1::PortService::Stub::GetPort, req, &port)) return err;
  const std::string name = port.name();

  std::string address = o.address.find(':') != std::string::npos ? "[" + o.address + "]" : o.address;
  address += ":" + std::to_string(o.localPort);
  std::unique_ptr<Listener> listener;
  if (error err = app.env.listen("tcp", address, listener)) return err;
  auto [ctx, stop] = app.env.untilInterrupted(app.ctx);

  std::string protocolName = enumName<sv1::PortProtocol>(port.protocol());
  std::string protocol =
      !protocolName.empty() ? enumWord(protocolName, "PORT_PROTOCOL_") : std::to_string(port.protocol());
  nlohmann::ordered_json record;
  record["port"] = name;
  record["localAddress"] = listener->address();
  if (error err =
          write(app, record, {{"port", name}, {"protocol", protocol}, {"local-address", listener->address()}})) {
    listener->close();
    stop();
    return err;
  }
  error result = forwardPort(app, ctx, *c, name, *listener);
  stop();
  listener->close();
  return result;
}

std::unique_ptr<command::Command> portForwardCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "forward <sandbox> <port>", "Forward a port of a sandbox, TCP or HTTP, to a local port until interrupted");
  cmd->description =
      "Forward a port of a sandbox, TCP or HTTP, to a local port until interrupted\n"
      "(Ctrl-C). It listens at --address (default 127.0.0.1) on --local-port (default:\n"
      "a free one), prints the local address once it listens, and carries each\n"
      "connection to the sandbox's port over an authenticated stream of its own. A\n"
      "connection the service ends with an error (the sandbox is not running, nothing\n"
      "listens on the port) is closed and its error written to stderr; the forward\n"
      "goes on.";
  cmd->args = exactArgs(2);
  auto o = std::make_shared<portForwardOptions>();
  auto& f = cmd->flags();
  f.Int(&o->localPort, "local-port", 0, 0, "the local port to listen on (default: a free one)");
  f.String(&o->address, "address", 0, "127.0.0.1", "the local address to listen on");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    o->port = args[1];
    return portForward(app, *o);
  };
  return cmd;
}

}  // namespace kovra::cli
