// The session and invocation groups.
#include "cli/internal/cli/workloads/session.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <functional>
#include <map>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/workloads/kinds_output.h"
#include "cli/internal/cli/workloads/revision.h"
#include "cli/internal/cli/workloads/workloads.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/client/status.h"
#include "kovra/workloads/v1/invocation_service.grpc.pb.h"
#include "kovra/workloads/v1/session_service.grpc.pb.h"

namespace kovra::cli {

namespace wv1 = kovra::workloads::v1;

namespace {

// The selector flags with only the agent set.
workloadFlags agentSelector(const std::string& agent) {
  // Only the agent field is set; the other selector fields keep their defaults, so connect
  // resolves through the agent alone.
  workloadFlags w;
  w.agent = agent;
  return w;
}

// Used on error paths, where the caller already returns another error, so Close's result is
// dropped. The reset leaves the caller's pointer empty, so it can't be used or closed again.
void closeClient(std::unique_ptr<client::Client>& c) {
  (void)client::Close(c);
  c.reset();
}

}  // namespace

void addAgentFlag(command::Command& cmd, agentFlag& f) {
  cmd.flags().String(&f.agent, "agent", 0, "", "the agent, by its id or its name");
}

void addInvocationFlags(command::Command& cmd, invocationFlags& f) {
  cmd.flags().String(&f.agent, "agent", 0, "", "the agent, by its id or its name");
  // The default "-" goes to childName like any other id. The help text describes it as every
  // session of the agent, which is how `invocation list` without --session spans all sessions.
  cmd.flags().String(&f.session, "session", 0, "-", "the session, by its id; - is every session of the agent");
}

// Connects through the agent, then builds the session name under it. The caller sets up
// clientCloser only after this returns success, so a failing childName has to close the client
// here.
error invocationFlags::parent(App& app, std::unique_ptr<client::Client>& c, std::string& name,
                              const std::vector<client::ChannelArg>& dial) const {
  std::string agentName;
  if (error err = agentSelector(agent).connect(app, c, agentName, dial)) return err;
  if (error err = childName(agentName, "sessions", session, name)) {
    closeClient(c);
    return err;
  }
  return nullptr;
}

// Two routes. An arg with no '/', or any call with --agent set, is treated as an id: it is placed
// under the session name from parent. Otherwise the arg is taken verbatim as a full name and the
// workloads client is dialed directly. For example, "abc" always takes the id route, while a
// slashed arg without --agent skips the agent lookup.
error invocationFlags::clientAndName(App& app, const std::string& arg, std::unique_ptr<client::Client>& c,
                                     std::string& name, const std::vector<client::ChannelArg>& dial) const {
  if (arg.find('/') == std::string::npos || !agent.empty()) {
    std::string sessionName;
    if (error err = parent(app, c, sessionName, dial)) return err;
    if (error err = childName(sessionName, "invocations", arg, name)) {
      closeClient(c);
      return err;
    }
    return nullptr;
  }
  if (error err = clientFor(app, "workloads", c, dial)) return err;
  name = arg;
  return nullptr;
}

// Labels and --wait are checked before connecting. rangeArgs(0, 1) allows no id, which sends an
// empty session_id. The fallback name is empty because the session's name is unknown until the
// operation reports it.
error sessionCreate(App& app, const std::vector<std::string>& args, const sessionCreateOptions& o) {
  std::map<std::string, std::string> labels;
  if (error err = parseLabels("label", o.labels, labels)) return err;
  if (error err = checkWait(o.wait)) return err;
  std::unique_ptr<client::Client> c;
  std::string agentName;
  if (error err = agentSelector(o.agent.agent).connect(app, c, agentName)) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  wv1::CreateSessionRequest req;
  req.set_parent(agentName);
  req.mutable_session()->mutable_labels()->insert(labels.begin(), labels.end());
  req.set_session_id(args.empty() ? "" : args[0]);
  req.set_request_id(requestID);
  google::longrunning::Operation op;
  if (error err = client::call(*c, app.ctx, &wv1::SessionService::Stub::CreateSession, req, &op))
    return client::MutationError(err, requestID);
  wv1::Session s;
  bool printed = false;
  if (error err = waitWorkload(app, app.ctx, *c, op, o.wait, requestID, "", "Session", &s, printed)) return err;
  // When waitWorkload reports printed, it has already written the output itself, so writing the
  // session as well would print it twice.
  if (printed) return nullptr;
  return writeSession(app, s);
}

error sessionGet(App& app, const std::string& arg, const agentFlag& f) {
  std::unique_ptr<client::Client> c;
  wv1::GetSessionRequest req;
  // The resolved session name goes straight into the request's name field.
  if (error err = childClientAndName(app, agentSelector(f.agent), "sessions", arg, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  wv1::Session answer;
  if (error err = client::call(*c, app.ctx, &wv1::SessionService::Stub::GetSession, req, &answer)) return err;
  return writeSession(app, answer);
}

error sessionList(App& app, const agentFlag& f, const listOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string agentName;
  if (error err = agentSelector(f.agent).connect(app, c, agentName)) return err;
  clientCloser closer{c};
  wv1::ListSessionsResponse all;
  // Each page gets a fresh request with the same parent, size, filter and order, so only the token
  // differs between pages. pageThrough starts from o.pageToken, is given o.all, and fills all.
  std::function<error(const std::string&, wv1::ListSessionsResponse&)> fetch = [&](const std::string& token,
                                                                                   wv1::ListSessionsResponse& page) {
    wv1::ListSessionsRequest req;
    req.set_parent(agentName);
    req.set_page_size(o.pageSize);
    req.set_page_token(token);
    req.set_filter(o.filter);
    req.set_order_by(o.orderBy);
    return client::call(*c, app.ctx, &wv1::SessionService::Stub::ListSessions, req, &page);
  };
  if (error err = pageThrough(o.pageToken, o.all, fetch, all)) return err;
  return writeSessionList(app, all);
}

// Follows the same order as workloadLifecycle: check wait, resolve the name, share one request ID,
// then hand the operation to the wait. The resolved name serves as the fallback.
error sessionStop(App& app, const std::string& arg, const sessionChangeOptions& o) {
  const conditionalOptions& cond = o.conditional;
  if (error err = checkWait(cond.wait)) return err;
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = childClientAndName(app, agentSelector(o.agent.agent), "sessions", arg, c, name)) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(cond.requestID);
  wv1::StopSessionRequest req;
  req.set_name(name);
  req.set_etag(cond.etag);
  req.set_request_id(requestID);
  google::longrunning::Operation op;
  if (error err = client::call(*c, app.ctx, &wv1::SessionService::Stub::StopSession, req, &op))
    return client::MutationError(err, requestID);
  wv1::Session s;
  bool printed = false;
  if (error err = waitWorkload(app, app.ctx, *c, op, cond.wait, requestID, name, "Session", &s, printed)) return err;
  if (printed) return nullptr;
  return writeSession(app, s);
}

// Ends in waitDeleted rather than a session write, since after deletion there is no session to
// print.
error sessionDelete(App& app, const std::string& arg, const sessionChangeOptions& o) {
  const conditionalOptions& cond = o.conditional;
  if (error err = checkWait(cond.wait)) return err;
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = childClientAndName(app, agentSelector(o.agent.agent), "sessions", arg, c, name)) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(cond.requestID);
  wv1::DeleteSessionRequest req;
  req.set_name(name);
  req.set_etag(cond.etag);
  req.set_request_id(requestID);
  google::longrunning::Operation op;
  if (error err = client::call(*c, app.ctx, &wv1::SessionService::Stub::DeleteSession, req, &op))
    return client::MutationError(err, requestID);
  return waitDeleted(app, app.ctx, *c, op, cond.wait, requestID, name);
}

error invocationGet(App& app, const std::string& arg, const invocationFlags& f) {
  std::unique_ptr<client::Client> c;
  wv1::GetInvocationRequest req;
  // Either route in clientAndName writes the resolved name straight into the request.
  if (error err = f.clientAndName(app, arg, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  wv1::Invocation answer;
  if (error err = client::call(*c, app.ctx, &wv1::InvocationService::Stub::GetInvocation, req, &answer)) return err;
  return writeInvocation(app, answer);
}

error invocationList(App& app, const invocationFlags& f, const listOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string sessionName;
  // parent resolves --session under --agent, with the "-" default when --session is not given.
  if (error err = f.parent(app, c, sessionName)) return err;
  clientCloser closer{c};
  wv1::ListInvocationsResponse all;
  std::function<error(const std::string&, wv1::ListInvocationsResponse&)> fetch =
      [&](const std::string& token, wv1::ListInvocationsResponse& page) {
        wv1::ListInvocationsRequest req;
        req.set_parent(sessionName);
        req.set_page_size(o.pageSize);
        req.set_page_token(token);
        req.set_filter(o.filter);
        req.set_order_by(o.orderBy);
        return client::call(*c, app.ctx, &wv1::InvocationService::Stub::ListInvocations, req, &page);
      };
  if (error err = pageThrough(o.pageToken, o.all, fetch, all)) return err;
  return writeInvocationList(app, all);
}

// Not an operation: the call answers with the invocation, which is printed at once, and there is
// no wait step. The request ID still goes through client::RequestID.
error invocationCancel(App& app, const std::string& arg, const invocationFlags& f, const std::string& requestID) {
  std::unique_ptr<client::Client> c;
  wv1::CancelInvocationRequest req;
  if (error err = f.clientAndName(app, arg, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  req.set_request_id(client::RequestID(requestID));
  wv1::Invocation answer;
  if (error err = client::call(*c, app.ctx, &wv1::InvocationService::Stub::CancelInvocation, req, &answer)) return err;
  return writeInvocation(app, answer);
}

// Streams the answer over a server stream dialed with bulkDialOptions. Data goes to stdout as it
// arrives, and the last cursor seen is kept to print to stderr. CancelLink ties the app context to
// this call, so ending the app context cancels the read.
error invocationStreamOutput(App& app, const std::string& arg, const invocationFlags& f, const std::string& cursor) {
  std::unique_ptr<client::Client> c;
  wv1::StreamInvocationOutputRequest req;
  if (error err = f.clientAndName(app, arg, c, *req.mutable_name(), bulkDialOptions())) return err;
  clientCloser closer{c};
  req.set_cursor(cursor);

  grpc::ClientContext call;
  if (error err = client::prepareCall(*c, app.ctx, call, std::nullopt)) return client::FromError(err);
  client::CancelLink link(app.ctx, &call);
  auto stub = client::stubOf<wv1::InvocationService::Stub>(*c);
  auto reader = stub.StreamInvocationOutput(&call, req);
  // Starts from the given cursor, so a stream whose messages carry no cursor reprints the one
  // given. A run with no cursor at all prints no cursor line.
  std::string last = cursor;
  auto cursorLine = [&] {
    if (!last.empty()) (void)appStderr(app).write("Cursor: " + escapeControls(last) + "\n");
  };
  wv1::StreamInvocationOutputResponse msg;
  while (reader->Read(&msg)) {
    // A message with no data writes nothing, but its cursor below still counts.
    if (!msg.data().empty()) {
      if (error err = appStdout(app).write(msg.data())) {
        // A failed stdout write cancels the stream and drains it with Finish before returning the
        // write error. No cursor line is printed on this path.
        call.TryCancel();
        (void)reader->Finish();
        return err;
      }
    }
    if (!msg.cursor().empty()) last = msg.cursor();
  }
  grpc::Status st = reader->Finish();
  // Printed on both success and failure after the stream ends, so a broken stream still leaves a
  // cursor to resume from.
  cursorLine();
  if (st.ok()) return nullptr;
  // If the app context has ended, that reason is reported instead of the cancelled status it
  // caused.
  if (error ended = app.ctx->err()) return client::FromError(ended);
  return client::FromError(client::statusError(st));
}

namespace {

std::unique_ptr<command::Command> sessionCreateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "create [session-id] --agent <id>", "Start a session ahead of its first invocation and wait until it is ready");
  // Zero or one id; sessionCreate sends an empty id when none is given.
  cmd->args = rangeArgs(0, 1);
  auto o = std::make_shared<sessionCreateOptions>();
  addAgentFlag(*cmd, o->agent);
  cmd->flags().StringArray(&o->labels, "label", 0, "a label as key=value; repeat for more");
  addMutationFlags(*cmd, &o->requestID, &o->wait);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return sessionCreate(app, args, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> sessionGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <session> --agent <id>", "Show a session, by its id or its name");
  cmd->args = exactArgs(1);
  auto f = std::make_shared<agentFlag>();
  addAgentFlag(*cmd, *f);
  cmd->run = [&app, f](command::Command&, const std::vector<std::string>& args) -> error {
    return sessionGet(app, args[0], *f);
  };
  return cmd;
}

std::unique_ptr<command::Command> sessionListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list --agent <id>", "List the sessions of an agent");
  auto f = std::make_shared<agentFlag>();
  auto o = std::make_shared<listOptions>();
  addAgentFlag(*cmd, *f);
  addListFlags(*cmd, *o, true);
  cmd->run = [&app, f, o](command::Command&, const std::vector<std::string>&) -> error {
    return sessionList(app, *f, *o);
  };
  return cmd;
}

// Stop and delete take the same flags. Any verb other than "stop" runs delete, and sessionCommand
// builds only "stop" and "delete".
std::unique_ptr<command::Command> sessionChangeCommand(App& app, const std::string& verb, const std::string& summary) {
  auto cmd = std::make_unique<command::Command>(verb + " <session> --agent <id>", summary);
  cmd->args = exactArgs(1);
  auto o = std::make_shared<sessionChangeOptions>();
  addAgentFlag(*cmd, o->agent);
  addConditionalFlags(*cmd, o->conditional, "session");
  cmd->run = [&app, o, verb](command::Command&, const std::vector<std::string>& args) -> error {
    return verb == "stop" ? sessionStop(app, args[0], *o) : sessionDelete(app, args[0], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> invocationGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <invocation> --agent <id> [--session <id>]",
                                                "Show an invocation, by its id or its name");
  cmd->args = exactArgs(1);
  auto f = std::make_shared<invocationFlags>();
  addInvocationFlags(*cmd, *f);
  cmd->run = [&app, f](command::Command&, const std::vector<std::string>& args) -> error {
    return invocationGet(app, args[0], *f);
  };
  return cmd;
}

std::unique_ptr<command::Command> invocationListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list --agent <id> [--session <id>]",
                                                "List the invocations of a session, or of every session of an agent");
  auto f = std::make_shared<invocationFlags>();
  auto o = std::make_shared<listOptions>();
  addInvocationFlags(*cmd, *f);
  addListFlags(*cmd, *o, true);
  cmd->run = [&app, f, o](command::Command&, const std::vector<std::string>&) -> error {
    return invocationList(app, *f, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> invocationCancelCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("cancel <invocation> --agent <id> [--session <id>]",
                                                "Cancel a running invocation");
  cmd->args = exactArgs(1);
  auto f = std::make_shared<invocationFlags>();
  // The request ID lives in its own shared string, bound by the flag and kept alive by the
  // closure. No wait target is given, because cancel answers with the invocation directly.
  auto requestID = std::make_shared<std::string>();
  addInvocationFlags(*cmd, *f);
  addMutationFlags(*cmd, requestID.get(), nullptr);
  cmd->run = [&app, f, requestID](command::Command&, const std::vector<std::string>& args) -> error {
    return invocationCancel(app, args[0], *f, *requestID);
  };
  return cmd;
}

std::unique_ptr<command::Command> invocationStreamOutputCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("stream-output <invocation> --agent <id> [--session <id>]",
                                                "Write an invocation's retained answer to stdout, from a cursor");
  cmd->description =
      "Write an invocation's answer to stdout from the start, or from --cursor, as\n"
      "the platform retained it; a running invocation's answer follows as it comes.\n"
      "The last cursor read goes to stderr, to resume from.";
  cmd->args = exactArgs(1);
  auto f = std::make_shared<invocationFlags>();
  auto cursor = std::make_shared<std::string>();
  addInvocationFlags(*cmd, *f);
  // An empty cursor is sent as is; the description calls this reading from the start.
  cmd->flags().String(cursor.get(), "cursor", 0, "", "resume after this cursor, which a previous run printed");
  cmd->run = [&app, f, cursor](command::Command&, const std::vector<std::string>& args) -> error {
    return invocationStreamOutput(app, args[0], *f, *cursor);
  };
  return cmd;
}

}  // namespace

// Create, get and list each have their own builder, while stop and delete share
// sessionChangeCommand, told apart by the verb.
std::unique_ptr<command::Command> sessionCommand(App& app) {
  auto group =
      std::make_unique<command::Command>("session", "Create, read, list, stop and delete the sessions of an agent");
  group->add(sessionCreateCommand(app));
  group->add(sessionGetCommand(app));
  group->add(sessionListCommand(app));
  group->add(
      sessionChangeCommand(app, "stop", "Release a session's compute, keeping the session so it can start again"));
  group->add(sessionChangeCommand(app, "delete", "Delete a session and its sandbox"));
  return group;
}

// Every subcommand takes --agent and --session through addInvocationFlags, so they resolve
// invocation names the same way.
std::unique_ptr<command::Command> invocationCommand(App& app) {
  auto group =
      std::make_unique<command::Command>("invocation", "Read, list, cancel and replay the invocations of an agent");
  group->add(invocationGetCommand(app));
  group->add(invocationListCommand(app));
  group->add(invocationCancelCommand(app));
  group->add(invocationStreamOutputCommand(app));
  return group;
}

}  // namespace kovra::cli
