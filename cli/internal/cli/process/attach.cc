// The attach: one AttachProcess stream at a time, a sender task per stream
// fed by a queue that outlives reconnections, a reader of standard input and
// a watcher of the console's size.
#include "cli/internal/cli/process/attach.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "cli/internal/base/text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/terminal.h"
#include "cli/internal/cli/process/process_stream.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/status.h"
#include "kovra/sandbox/v1/process_service.grpc.pb.h"
#include "proto/registry/descriptors.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

namespace {

constexpr size_t queueRoom = 64;
constexpr size_t stdinBlock = 32 << 10;

// What the tasks of one attach share: the request queue, the detach signal,
// and whether the attach or its open stream are over.
class attachState {
 public:
  // Queues r, waiting for room; false when the attach ended first.
  bool push(sv1::AttachProcessRequest r) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return over_ || queue_.size() < queueRoom; });
    if (over_) return false;
    queue_.push_back(std::move(r));
    cv_.notify_all();
    return true;
  }

  // Raises the detach signal; again does nothing.
  void detach() {
    std::lock_guard lock(mu_);
    detached_ = true;
    cv_.notify_all();
  }
  bool detached() {
    std::lock_guard lock(mu_);
    return detached_;
  }

  // The attach is over: waits for room and for requests end.
  void end() {
    std::lock_guard lock(mu_);
    over_ = true;
    cv_.notify_all();
  }
  bool over() {
    std::lock_guard lock(mu_);
    return over_;
  }

  void streamBegins() {
    std::lock_guard lock(mu_);
    streamOver_ = false;
  }
  void streamEnds() {
    std::lock_guard lock(mu_);
    streamOver_ = true;
    cv_.notify_all();
  }

  // The sender of one stream: the queue's requests in order; on a detach
  // what is still queued, then the end of the stream.
  void send(grpc::ClientReaderWriter<sv1::AttachProcessRequest, sv1::AttachProcessResponse>& stream,
            grpc::ClientContext& call) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return streamOver_ || over_ || detached_ || !queue_.empty(); });
      if (streamOver_ || over_) return;
      if (detached_) {
        std::deque<sv1::AttachProcessRequest> rest;
        rest.swap(queue_);
        cv_.notify_all();
        lock.unlock();
        for (const auto& r : rest)
          if (!stream.Write(r)) break;
        call.TryCancel();
        return;
      }
      sv1::AttachProcessRequest r = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
      lock.unlock();
      bool sent = stream.Write(r);
      lock.lock();
      if (!sent) return;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<sv1::AttachProcessRequest> queue_;
  bool detached_ = false;
  bool over_ = false;
  bool streamOver_ = true;
};

// A pipe whose write end wakes a task waiting to read the standard input.
struct wakePipe {
  int fd[2] = {-1, -1};
  wakePipe() {
    if (pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
  }
  ~wakePipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void wake() {
    if (fd[1] >= 0) {
      char b = 1;
      (void)!::write(fd[1], &b, 1);
    }
  }
};

// Reads standard input in blocks and queues each as one input request; in
// raw mode through the escape scanner. The end of input detaches in raw mode
// and closes the process's input otherwise.
void forwardStdin(attachState& s, Reader& in, int fd, int wakeFd, bool raw, escapeScanner& scanner) {
  std::string buf(stdinBlock, '\0');
  for (;;) {
    if (fd >= 0 && wakeFd >= 0) {
      // A read that would wait is given up when the attach ends.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int r = poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0) return;
    }
    if (s.over()) return;
    error err;
    size_t n = in.read(buf.data(), buf.size(), err);
    if (n > 0) {
      std::string data;
      bool escaped = false;
      if (raw) {
        escaped = scanner.scan(std::string_view(buf.data(), n), data);
      } else {
        data.assign(buf.data(), n);
      }
      if (!data.empty()) {
        sv1::AttachProcessRequest r;
        r.set_input(std::move(data));
        if (!s.push(std::move(r))) return;
      }
      if (escaped) {
        s.detach();
        return;
      }
      if (!err) continue;
    }
    if (raw) {
      s.detach();
    } else {
      sv1::AttachProcessRequest r;
      r.mutable_close_input();
      (void)s.push(std::move(r));
    }
    return;
  }
}

// Watches the console's size and queues a resize when it changed.
void watchSize(attachState& s, Terminal& t, TickChannel& ticks, int columns, int rows) {
  while (!s.over()) {
    if (!ticks.receive(std::chrono::milliseconds(100))) continue;
    int c = 0, r = 0;
    if (!terminalSize(t, c, r) || (c == columns && r == rows)) continue;
    columns = c;
    rows = r;
    sv1::AttachProcessRequest req;
    req.mutable_resize()->set_columns(c);
    req.mutable_resize()->set_rows(r);
    if (!s.push(std::move(req))) return;
  }
}

struct onceResult {
  std::shared_ptr<sv1::ProcessExit> exit;
  bool detached = false;
  bool received = false;
};

// One AttachProcess stream from cursor, to the exit, a detach or a failure.
error attachOnce(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& name, std::string& cursor,
                 attachState& s, onceResult& out) {
  grpc::ClientContext call;
  if (error err = client::prepareCall(c, ctx, call, std::nullopt)) return err;
  client::CancelLink link(ctx, &call);
  auto stub = client::stubOf<sv1::ProcessService::Stub>(c);
  auto stream = stub.AttachProcess(&call);
  sv1::AttachProcessRequest first;
  first.set_name(name);
  first.set_cursor(cursor);
  // A stream that is already over shows its status on the receiving side.
  (void)stream->Write(first);

  s.streamBegins();
  std::thread sender([&] { s.send(*stream, call); });
  auto finish = [&](bool cancel) {
    s.streamEnds();
    if (cancel) call.TryCancel();
    sender.join();
    return stream->Finish();
  };

  sv1::AttachProcessResponse resp;
  while (stream->Read(&resp)) {
    out.received = true;
    if (!resp.cursor().empty()) cursor = resp.cursor();
    if (resp.has_output()) {
      if (error err = writeChunk(app, resp.output().stream(), resp.output().data())) {
        (void)finish(true);
        return err;
      }
    } else if (resp.has_exit()) {
      out.exit = std::make_shared<sv1::ProcessExit>(resp.exit());
      (void)finish(true);
      return nullptr;
    }
  }
  grpc::Status st = finish(false);
  if (s.detached()) {
    out.detached = true;
    return nullptr;
  }
  if (!st.ok()) {
    if (error ended = ctx->err()) return ended;
    return client::statusError(st);
  }
  return newError("the attach to " + name + " ended before the process did; attach again with --cursor " + cursor);
}

}  // namespace

bool escapeScanner::scan(std::string_view block, std::string& out) {
  for (char b : block) {
    if (tildeHeld_) {
      tildeHeld_ = false;
      if (b == '.') return true;
      out.push_back('~');
      if (b == '~') {
        lineStart_ = false;
        continue;
      }
      out.push_back(b);
      lineStart_ = b == '\r' || b == '\n';
      continue;
    }
    if (lineStart_ && b == '~') {
      tildeHeld_ = true;
      continue;
    }
    out.push_back(b);
    lineStart_ = b == '\r' || b == '\n';
  }
  return false;
}

bool terminalSize(Terminal& t, int& columns, int& rows) {
  int c = 0, r = 0;
  if (t.Size(c, r) || c <= 0 || r <= 0) return false;
  columns = std::min(c, 1000);
  rows = std::min(r, 1000);
  return true;
}

error attach(App& app, const ContextPtr& ctx, const client::Client& c, const attachOptions& o, attachResult& out) {
  // Every schema file is in the pool before other threads may use reflection.
  (void)kovra::proto::generatedPool();
  ContextPtr actx = Context::withCancel(ctx);
  attachState s;
  int stop = actx->onDone([&s] { s.end(); });

  std::function<void()> restore;
  ResizeTicks ticks;
  std::thread watcher, reader;
  wakePipe wake;
  escapeScanner scanner;

  // Every way out: the ticks stop, the console comes back, the attach's
  // context ends, and the tasks are done before the state goes.
  struct cleanup {
    std::function<void()> f;
    ~cleanup() { f(); }
  } done{[&] {
    if (ticks.stop) ticks.stop();
    if (restore) restore();
    actx->cancel();
    s.end();
    wake.wake();
    if (watcher.joinable()) watcher.join();
    if (reader.joinable()) reader.join();
    actx->removeCallback(stop);
  }};

  if (o.raw) {
    if (error err = o.raw->MakeRaw(restore))
      return wrapError("cannot put the terminal into raw mode: " + err->message(), err);
    int columns = 0, rows = 0;
    bool sized = terminalSize(*o.raw, columns, rows);
    if (sized) {
      sv1::AttachProcessRequest r;
      r.mutable_resize()->set_columns(columns);
      r.mutable_resize()->set_rows(rows);
      (void)s.push(std::move(r));
    }
    ticks = o.raw->Resized();
    TerminalPtr t = o.raw;
    auto tickChannel = ticks.ticks;
    watcher = std::thread([&s, t, tickChannel, columns, rows] { watchSize(s, *t, *tickChannel, columns, rows); });
  }
  if (o.stdin) {
    static FdReader processStdin(STDIN_FILENO);
    Reader& in = app.env.Stdin != nullptr ? *app.env.Stdin : processStdin;
    auto* fdIn = dynamic_cast<FdReader*>(&in);
    int fd = fdIn ? fdIn->fd() : -1;
    bool raw = o.raw != nullptr;
    reader = std::thread([&s, &in, fd, &wake, raw, &scanner] { forwardStdin(s, in, fd, wake.fd[0], raw, scanner); });
  }

  int attempt = 0;
  std::string cursor = o.cursor;
  for (;;) {
    onceResult once;
    error err = attachOnce(app, actx, c, o.name, cursor, s, once);
    out.cursor = cursor;
    if (!err) {
      out.exit = once.exit;
      out.detached = once.detached;
      return nullptr;
    }
    client::APIErrorPtr a = client::FromError(err);
    if (once.received) attempt = 0;
    // A stream that reached its longest duration goes on at once.
    if (a->Reason == "STREAM_DURATION") continue;
    if (c.RetryStream(actx, attempt, *a)) {
      attempt++;
      continue;
    }
    return a;
  }
}

error finishAttach(App& app, const std::string& sandbox, const std::string& name, const attachResult& r) {
  if (!r.detached) return exitStatus(name, r.exit.get());
  auto slash = name.rfind('/');
  std::string id = slash == std::string::npos ? name : name.substr(slash + 1);
  return appStderr(app).write("\r\nDetached from " + escapeControls(name) +
                              "; it keeps running. kovra process attach " + escapeControls(sandbox) + " " +
                              escapeControls(id) + " attaches again.\n");
}

}  // namespace kovra::cli
