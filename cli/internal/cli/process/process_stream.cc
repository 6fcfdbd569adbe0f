/*
 * Gives process commands a client plus full resource names, and reads a process's output stream.
 * streamOutputOnce makes one StreamProcessOutput call, writing each event as a raw chunk or a JSON
 * line and recording in a streamEnd the last cursor, whether any event came, and the exit.
 * streamOutput calls it in a loop, starting each new stream from the cursor the previous one
 * reached, until a stream ends cleanly or the client refuses another retry.
 */
#include "cli/internal/cli/process/process_stream.h"

#include <grpcpp/grpcpp.h>

#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/exit_status.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/status.h"
#include "kovra/sandbox/v1/process_service.grpc.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

error clientAndSandbox(App& app, const std::string& sandbox, std::unique_ptr<client::Client>& c, std::string& name,
                       const std::vector<client::ChannelArg>& dial) {
  return clientAndName(app, sandbox, "sandboxes", c, name, dial);
}

error clientAndProcess(App& app, const std::string& sandbox, const std::string& process,
                       std::unique_ptr<client::Client>& c, std::string& name,
                       const std::vector<client::ChannelArg>& dial) {
  std::string sandboxName;
  if (error err = clientAndSandbox(app, sandbox, c, sandboxName, dial)) return err;
  // An argument containing "/" is taken as the full name as it stands, without checking it against
  // the sandbox given.
  if (process.find('/') != std::string::npos) {
    name = process;
    return nullptr;
  }
  // The client is closed and reset here, so that a caller's clientCloser finds nothing and no
  // connection is left open on this failure.
  if (process.empty()) {
    (void)client::Close(c);
    c.reset();
    return newError("An empty process id names nothing.");
  }
  // For example, the id "p1" becomes sandboxName + "/processes/p1".
  name = sandboxName + "/processes/" + process;
  return nullptr;
}

error streamOutputOnce(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& name,
                       const std::string& cursor, bool follow, bool json, streamEnd& out) {
  // Resets out first, so a failure before any event leaves the start cursor, no exit and events
  // false.
  out.exit.reset();
  out.cursor = cursor;
  out.events = false;
  grpc::ClientContext call;
  if (error err = client::prepareCall(c, ctx, call, std::nullopt)) return err;
  client::CancelLink link(ctx, &call);
  sv1::StreamProcessOutputRequest req;
  req.set_name(name);
  req.set_cursor(cursor);
  req.set_follow(follow);
  auto stub = client::stubOf<sv1::ProcessService::Stub>(c);
  auto reader = stub.StreamProcessOutput(&call, req);
  sv1::ProcessOutputEvent ev;
  // Ends the stream early: the call is cancelled before it is finished, so
  // its own status no longer matters.
  auto stop = [&] {
    call.TryCancel();
    (void)reader->Finish();
  };
  while (reader->Read(&ev)) {
    out.events = true;
    // An event without a cursor keeps the previous one, so a retry resumes after the last event
    // that carried a cursor.
    if (!ev.cursor().empty()) out.cursor = ev.cursor();
    error err;
    // In JSON mode every event is printed; otherwise only chunks produce output, and other events
    // print nothing.
    if (json) {
      err = writeJSONLine(app, ev);
    } else if (ev.has_chunk()) {
      err = writeChunk(app, ev.chunk().stream(), ev.chunk().data());
    }
    if (err) {
      stop();
      return err;
    }
    // The exit ends the read even under --follow. It is copied out because ev is reused by the
    // next Read.
    if (ev.has_exit()) {
      out.exit = std::make_shared<sv1::ProcessExit>(ev.exit());
      stop();
      return nullptr;
    }
  }
  grpc::Status st = reader->Finish();
  if (st.ok()) return nullptr;
  // When the context ended, its error is returned instead of the status of the call it cancelled.
  if (error ended = ctx->err()) return ended;
  return client::statusError(st);
}

error streamOutput(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& name,
                   const std::string& cursor, bool follow, bool json, streamEnd& out) {
  // attempt counts the failed streams since the last one that delivered an event; it is what
  // RetryStream is given.
  int attempt = 0;
  std::string last = cursor;
  for (;;) {
    streamEnd once;
    error err = streamOutputOnce(app, ctx, c, name, last, follow, json, once);
    // Taken even from a failed stream, so the next stream starts where output stopped.
    last = once.cursor;
    if (!err) {
      out.exit = once.exit;
      out.cursor = last;
      return nullptr;
    }
    client::APIErrorPtr a = client::FromError(err);
    // A stream that delivered anything resets the count, so only failures in a row with no events
    // use up retries.
    if (once.events) attempt = 0;
    // A stream that reached its longest duration goes on at once.
    if (a->Reason == "STREAM_DURATION") continue;
    if (c.RetryStream(ctx, attempt, *a)) {
      attempt++;
      continue;
    }
    // On giving up, no exit is reported and out.cursor tells where output stopped.
    out.exit.reset();
    out.cursor = last;
    return a;
  }
}

}  // namespace kovra::cli
