// The agent group and agent invocation.
#include "cli/internal/cli/workloads/agent.h"

#include <unistd.h>

#include <grpcpp/channel.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/flag_file.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/workloads/kinds_output.h"
#include "cli/internal/cli/workloads/service.h"
#include "cli/internal/cli/workloads/workload_calls.h"
#include "cli/internal/cli/workloads/workloads.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/invoke.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/client/status.h"
#include "google/rpc/status.pb.h"
#include "kovra/workloads/v1/agent_service.grpc.pb.h"
#include "kovra/workloads/v1/invocation_service.grpc.pb.h"

namespace kovra::cli {

namespace wv1 = kovra::workloads::v1;

namespace {

// A value that goes into an HTTP header line must not be able to end that
// line or start another: control characters are refused.
error checkHeaderValue(const std::string& flag, const std::string& value) {
  // Every byte below 0x20 is refused, tab included, and so is 0x7f; bytes from 0x80 up pass.
  for (unsigned char ch : value) {
    if (ch < 0x20 || ch == 0x7f)
      return usageError("--" + flag + " takes a value without control characters (CR, LF, NUL and the like), not " +
                        quoteGiven(value));
  }
  return nullptr;
}

// The text after the last "/" (all of it when there is none).
std::string afterLastSlash(const std::string& s) {
  // Example: "projects/p/sessions/s1" gives "s1", "s1" stays "s1", and a trailing slash gives an
  // empty string.
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The refusal of an answer that JSON mode cannot hold.
error answerTooLong(size_t limit) {
  // Limits that are whole MiB read in MiB and others in bytes: 256<<20 reads "256 MiB", 1000 reads
  // "1000 bytes".
  std::string size = limit % (1 << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
  return newError("The agent's answer is longer than " + size +
                  ", more than --output json holds: invoke it in text mode to stream the answer to stdout.");
}

// Copies the body to the writer block by block as it arrives. readFailed
// tells which side failed.
error copyAnswer(HttpBody& body, Writer& to, bool& readFailed) {
  // Reads go in blocks of up to 32 KiB, and each block is handed on as soon as it arrives instead
  // of being gathered first.
  std::string buf(32 * 1024, '\0');
  for (;;) {
    error err;
    size_t n = body.read(buf.data(), buf.size(), err);
    // The bytes of a read are written before its error is checked, so whatever arrived before a
    // failure still reaches the writer.
    if (n > 0) {
      if (error werr = to.write(std::string_view(buf.data(), n))) {
        readFailed = false;
        return werr;
      }
    }
    if (err) {
      readFailed = true;
      return err;
    }
    // A read of zero bytes with no error marks the end of the answer.
    if (n == 0) return nullptr;
  }
}

// The declared length of an answer, when it gives one.
std::optional<uint64_t> contentLength(const HttpHeaders& headers) {
  std::string v = headers.get("Content-Length");
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars accepts no sign, no leading spaces and nothing over the uint64_t range; the
  // end-pointer check rejects trailing text, so "12abc" gives no length, and so does a missing
  // header (empty text).
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

// The check never adds the two sizes, so it cannot overflow: with limit 100 and 90 bytes held, a
// 20-byte block fails because 20 > 100 - 90, and the first test keeps the subtraction from
// wrapping. A refused block adds nothing to out. The writer holds out by reference, so out must
// outlive it.
writerFunc boundedCollector(std::string& out, size_t limit) {
  return writerFunc([&out, limit](std::string_view block) -> error {
    if (out.size() > limit || block.size() > limit - out.size()) return answerTooLong(limit);
    out.append(block);
    return nullptr;
  });
}

// Both outputs are cleared first, and --data with --data-file is refused. A body from stdin or a
// file falls back to application/octet-stream, one from --data to text/plain. The type is chosen
// in order: --content-type when given, none for an empty body, application/json when the whole
// body parses as JSON, else the fallback. Example: --data '{"a":1}' gets application/json, --data
// hi gets text/plain.
error invokeOptions::body(Reader& in, std::string& out, std::string& type) const {
  out.clear();
  type.clear();
  std::string fallback;
  if (!data.empty() && !dataFile.empty()) return usageError("--data and --data-file exclude each other");
  if (dataFile == "-") {
    if (error err = readFlagInput("data-file", in, dataFileLimit, out)) {
      // Usage errors from reading stdin pass unchanged; any other failure is reported as a stdin
      // read error, not as a usage error.
      if (holdsUsageError(err)) return err;
      return wrapError("cannot read stdin: " + err->message(), err);
    }
    fallback = "application/octet-stream";
  } else if (!dataFile.empty()) {
    if (error err = readFlagFile("data-file", dataFile, dataFileLimit, out)) {
      if (holdsUsageError(err)) return err;
      // For a named file, failures that are not already usage errors become usage errors that name
      // --data-file.
      return usageError("--data-file: " + err->message());
    }
    fallback = "application/octet-stream";
  } else if (!data.empty()) {
    out = data;
    fallback = "text/plain; charset=utf-8";
  }
  if (!contentType.empty()) {
    type = contentType;
  } else if (out.empty()) {
    type.clear();
  } else if (nlohmann::json::accept(out)) {
    type = "application/json";
  } else {
    type = fallback;
  }
  return nullptr;
}

error finishAgent(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                  Duration wait, const std::string& requestID, const std::string& fallbackName) {
  // The shared workload finish does the work, given the "Agent" label and writeAgent as the view.
  return finishWorkload(app, ctx, c, op, wait, requestID, fallbackName, "Agent", writeAgent);
}

error abnormalEnd(const ContextPtr& ctx, const client::Client& c, const std::string& invocation, const error& cause) {
  // Without an invocation name there is nothing to ask the platform about, so the cause is only
  // wrapped.
  if (invocation.empty()) return wrapError("the answer ended early: " + cause->message(), cause);
  wv1::GetInvocationRequest req;
  req.set_name(invocation);
  wv1::Invocation inv;
  // client::call yields no error on success, so the invocation's recorded error replaces the cause
  // only when the lookup succeeds and the invocation holds one; a failed lookup falls through to
  // the hint.
  if (!client::call(c, ctx, &wv1::InvocationService::Stub::GetInvocation, req, &inv) && inv.has_error())
    return client::FromStatus(inv.error());
  return wrapError("the answer of " + invocation + " ended early: " + cause->message() + "; kovra invocation get " +
                       invocation + " says how it ended",
                   cause);
}

// Fetches the agent for its address and refuses one that has none, then sends the body and the
// request metadata through client::Invoke and passes on the answer.
error invoke(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& agentName,
             const std::string& body, const std::string& contentType, const invokeOptions& o, size_t jsonLimit) {
  wv1::GetAgentRequest get;
  get.set_name(agentName);
  wv1::Agent agent;
  if (error err = client::call(c, ctx, &wv1::AgentService::Stub::GetAgent, get, &agent)) return err;
  if (agent.uri().empty()) return newError("the agent " + agent.name() + " has no address yet");

  client::InvokeRequest request;
  request.ContentType = contentType;
  // Keeping only the text after the last slash lets --session be either an id or a full session
  // name.
  request.SessionID = afterLastSlash(o.session);
  request.RequestID = client::RequestID(o.requestID);
  request.TraceContext = o.traceparent;
  request.TimeLimit = o.timeout;
  client::InvokeResponse answer;
  if (error err = client::Invoke(c, ctx, agent.uri(), body, request, answer)) return err;
  // The guard closes the answer body on every return after this point, including errors from the
  // copy and from the JSON write.
  struct closer {
    client::InvokeResponse& r;
    ~closer() {
      if (r.Body) r.Body->close();
    }
  } closeBody{answer};

  std::string collected;
  bool json = app.json();
  if (json) {
    // A declared length over the limit is refused before any byte is read; the bounded collector
    // below still enforces the limit when the answer gives no length or a wrong one.
    if (auto declared = contentLength(answer.Header); declared && *declared > jsonLimit)
      return answerTooLong(jsonLimit);
  } else {
    // A failure to write these lines does not stop the answer.
    (void)appStderr(app).write("Session: " + escapeControls(answer.SessionID) +
                               "\nInvocation: " + escapeControls(answer.Invocation) + "\n");
  }
  writerFunc collect = boundedCollector(collected, jsonLimit);
  // In JSON mode the answer builds up in collected through the bounded writer; in text mode it
  // goes straight to stdout.
  Writer& to = json ? static_cast<Writer&>(collect) : appStdout(app);
  bool readFailed = false;
  if (error err = copyAnswer(*answer.Body, to, readFailed)) {
    // In JSON mode only the bound refuses a write.
    if (json && !readFailed) return err;
    // Any read failure, and in text mode a stdout write failure too, goes through abnormalEnd,
    // which may replace it with the invocation's own recorded error.
    return abnormalEnd(ctx, c, answer.Invocation, err);
  }
  if (json) {
    nlohmann::ordered_json record;
    record["sessionId"] = answer.SessionID;
    record["invocation"] = answer.Invocation;
    record["status"] = answer.StatusCode;
    // A JSON string must hold text, so a body that is not valid UTF-8 is written base64-encoded
    // under bodyBase64 instead of body.
    if (validUTF8(collected)) {
      record["body"] = collected;
    } else {
      record["bodyBase64"] = base64(collected);
    }
    if (error err = writeJSON(appStdout(app), record)) return err;
  }
  // The answer has already been written in full, whatever its status; a status outside 200 to 299
  // then fails the command, for example 404 gives "the agent answered HTTP 404".
  if (answer.StatusCode < 200 || answer.StatusCode > 299)
    return newError("the agent answered HTTP " + std::to_string(answer.StatusCode));
  return nullptr;
}

namespace {

// The agent family's calls and views for the shared workload calls.
struct agentKind {
  using Stub = wv1::AgentService::Stub;
  // The workload templates read these static members by name: Create, Get, List and Delete are the
  // stub methods they call, and the rest name the collection, the views and the finishing step.
  static constexpr auto Create = &Stub::CreateAgent;
  static constexpr auto Get = &Stub::GetAgent;
  static constexpr auto List = &Stub::ListAgents;
  static constexpr auto Delete = &Stub::DeleteAgent;
  static constexpr const char* collection = "agents";
  static constexpr auto write = &writeAgent;
  static constexpr auto writeList = &writeAgentList;
  static constexpr auto finish = &finishAgent;
  // resource and setID tell the templates where the agent and its id go in a create request;
  // setCreateFields adds the one field only agents have and never fails.
  static wv1::Agent* resource(wv1::CreateAgentRequest& r) { return r.mutable_agent(); }
  static void setID(wv1::CreateAgentRequest& r, const std::string& id) { r.set_agent_id(id); }
  static error setCreateFields(wv1::Agent& a, const workloadCreateOptions& o) {
    a.set_session_limit(o.sessionLimit);
    return nullptr;
  }
};

}  // namespace

error agentCreate(App& app, command::Command& cmd, const std::vector<std::string>& args, workloadCreateOptions& o) {
  // The shared template does the work, driven by the members of agentKind.
  return workloadCreate<agentKind>(app, cmd, args, o);
}

error agentGet(App& app, const std::string& arg) { return workloadGet<agentKind>(app, arg); }

error agentList(App& app, const listOptions& o) { return workloadList<agentKind>(app, o); }

// commonPaths turns the shared flags into values and mask paths; the description is set on the
// message every time, and paths decides whether it counts as changed. The command fails on an
// empty path list before any client is made, and the mask is filled only just before the call.
error agentUpdate(App& app, command::Command& cmd, const std::string& arg, const workloadUpdateOptions& o) {
  std::string description;
  std::optional<std::map<std::string, std::string>> labels;
  std::vector<std::string> paths;
  if (error err = o.commonPaths(cmd, description, labels, paths)) return err;
  wv1::UpdateAgentRequest req;
  auto* a = req.mutable_agent();
  a->set_description(description);
  if (labels) a->mutable_labels()->insert(labels->begin(), labels->end());
  a->set_etag(o.etag);
  // cmd.changed tells a given flag from its default, so --session-limit 0 is still written.
  if (cmd.changed("session-limit")) {
    a->set_session_limit(o.sessionLimit);
    paths.push_back("session_limit");
  }
  if (paths.empty())
    return usageError(quotedPath(cmd) +
                      " writes at least one of --description, --label, --clear-labels and --session-limit");
  std::unique_ptr<client::Client> c;
  if (error err = workloadClientAndName(app, "agents", arg, c, *a->mutable_name())) return err;
  clientCloser closer{c};
  for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
  req.set_request_id(client::RequestID(o.requestID));
  wv1::Agent answer;
  if (error err = client::call(*c, app.ctx, &wv1::AgentService::Stub::UpdateAgent, req, &answer)) return err;
  return writeAgent(app, answer);
}

error agentDelete(App& app, const std::string& arg, const conditionalOptions& o) {
  return workloadDelete<agentKind>(app, arg, o);
}

error agentGenerateSignedURI(App& app, const std::string& arg, Duration ttl) {
  // A negative ttl is refused; zero leaves ttl unset below, so the service chooses how long the
  // link lasts.
  if (ttl < Duration(0)) return usageError("--ttl takes a positive duration, not " + durationText(ttl));
  std::unique_ptr<client::Client> c;
  wv1::GenerateAgentSignedUriRequest req;
  if (error err = workloadClientAndName(app, "agents", arg, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  if (ttl > Duration(0)) {
    // Split into seconds and nanos: 1.5s is 1500000000 ns, which gives 1 second and 500000000
    // nanos.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ttl).count();
    req.mutable_ttl()->set_seconds(ns / 1000000000);
    req.mutable_ttl()->set_nanos(static_cast<int32_t>(ns % 1000000000));
  }
  wv1::GenerateAgentSignedUriResponse answer;
  if (error err = client::call(*c, app.ctx, &wv1::AgentService::Stub::GenerateAgentSignedUri, req, &answer)) return err;
  // JSON mode prints the response as is; text prints the link and its expiry, with an empty expiry
  // when the service sends none.
  if (app.json()) return writeMessage(app, answer);
  if (error err = checkTimes(answer)) return err;
  return writeRows(appStdout(app), {{"uri", answer.uri()},
                                    {"expires", answer.has_expire_time() ? timeText(answer.expire_time()) : ""}});
}

error agentInvoke(App& app, const std::string& arg, const invokeOptions& o) {
  // An injected reader in app.env.Stdin comes before the process's stdin. The body is read first,
  // so stdin is consumed even when a later check fails.
  FdReader processStdin(STDIN_FILENO);
  Reader& in = app.env.Stdin != nullptr ? *app.env.Stdin : static_cast<Reader&>(processStdin);
  std::string body, contentType;
  if (error err = o.body(in, body, contentType)) return err;
  if (o.timeout < Duration(0)) return usageError("--timeout takes a positive duration, not " + durationText(o.timeout));
  // These four values go into header lines, so each one is checked for control characters before
  // any network call.
  for (const auto& [flag, value] : std::vector<std::pair<std::string, std::string>>{{"session", o.session},
                                                                                    {"request-id", o.requestID},
                                                                                    {"content-type", o.contentType},
                                                                                    {"traceparent", o.traceparent}}) {
    if (error err = checkHeaderValue(flag, value)) return err;
  }
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = workloadClientAndName(app, "agents", arg, c, name)) return err;
  clientCloser closer{c};
  // invoke is left with its default JSON limit.
  return invoke(app, app.ctx, *c, name, body, contentType, o);
}

std::unique_ptr<command::Command> agentCreateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("create [agent-id] [-- command ...]",
                                                "Create an agent and wait until it is created");
  cmd->description =
      "Create an agent in the project. With a revision's flags, or a command after --,\n"
      "it also creates its first revision and rolls all traffic out to it, and the\n"
      "command waits for that rollout. The command is safe to repeat with the same\n"
      "--request-id.";
  cmd->args = dashArgs(1);
  auto o = std::make_shared<workloadCreateOptions>();
  addWorkloadCreateFlags(*cmd, *o);
  cmd->flags().Int32(&o->sessionLimit, "session-limit", 0, 0, "the most sessions with compute at once");
  // The options live in a shared_ptr held by the lambda, so they stay alive as long as the command
  // does.
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    return agentCreate(app, self, args, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> agentGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <agent>", "Show an agent, by its id or its name");
  cmd->args = exactArgs(1);
  cmd->run = [&app](command::Command&, const std::vector<std::string>& args) -> error {
    return agentGet(app, args[0]);
  };
  return cmd;
}

std::unique_ptr<command::Command> agentListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list", "List the agents of the project");
  auto o = std::make_shared<listOptions>();
  addListFlags(*cmd, *o, true);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>&) -> error { return agentList(app, *o); };
  return cmd;
}

std::unique_ptr<command::Command> agentUpdateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("update <agent>",
                                                "Update the description, the labels or the session limit of an agent");
  cmd->description =
      "Update the description, the labels or the session limit of an agent. What it\n"
      "runs changes with a revision and a rollout: kovra deploy.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<workloadUpdateOptions>();
  addWorkloadUpdateFlags(*cmd, *o);
  cmd->flags().Int32(&o->sessionLimit, "session-limit", 0, 0, "the most sessions with compute at once");
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    return agentUpdate(app, self, args[0], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> agentDeleteCommand(App& app) {
  auto cmd =
      std::make_unique<command::Command>("delete <agent>", "Delete an agent with its sessions, revisions and rollouts");
  cmd->args = exactArgs(1);
  auto o = std::make_shared<conditionalOptions>();
  addConditionalFlags(*cmd, *o, "agent");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return agentDelete(app, args[0], *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> agentGenerateSignedURICommand(App& app) {
  auto cmd = std::make_unique<command::Command>("generate-signed-uri <agent>",
                                                "Make an expiring link that invokes the agent without a credential");
  cmd->args = exactArgs(1);
  // The ttl lives in a shared_ptr because the flag writes through its raw pointer and the run
  // lambda reads it later.
  auto ttl = std::make_shared<Duration>(0);
  cmd->flags().DurationFlag(ttl.get(), "ttl", 0, Duration(0), "how long the link works (default: the service's)");
  cmd->run = [&app, ttl](command::Command&, const std::vector<std::string>& args) -> error {
    return agentGenerateSignedURI(app, args[0], *ttl);
  };
  return cmd;
}

std::unique_ptr<command::Command> agentInvokeCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("invoke <agent>", "Invoke an agent and stream its answer to stdout");
  cmd->description =
      "Invoke an agent at its host's /invocations and write its answer to stdout as it\n"
      "arrives. The session's id and the invocation's name go to stderr. Without\n"
      "--session the invocation starts a new session. A repeat with the same\n"
      "--request-id and session attaches to the first invocation, or replays its\n"
      "answer. The command exits 1 when the agent answers with a status that is not\n"
      "2xx, after writing that answer.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<invokeOptions>();
  auto& f = cmd->flags();
  f.String(&o->data, "data", 0, "", "the request body");
  f.String(&o->dataFile, "data-file", 0, "", "a file with the request body; - reads stdin");
  f.String(&o->session, "session", 0, "", "the session to invoke in, by its id or its name (default: a new session)");
  f.DurationFlag(&o->timeout, "timeout", 0, Duration(0),
                 "end the invocation after this long, at most the revision's invocation timeout");
  f.String(&o->contentType, "content-type", 0, "",
           "the body's content type (default: application/json for JSON, text/plain for --data, "
           "application/octet-stream for --data-file)");
  f.String(&o->traceparent, "traceparent", 0, "", "a W3C traceparent to continue a trace");
  addMutationFlags(*cmd, &o->requestID, nullptr);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return agentInvoke(app, args[0], *o);
  };
  return cmd;
}

// Each subcommand builder captures app by reference, so app must outlive the returned group.
std::unique_ptr<command::Command> agentCommand(App& app) {
  auto group = std::make_unique<command::Command>("agent", "Create, read, update, delete and invoke agents");
  group->add(agentCreateCommand(app));
  group->add(agentGetCommand(app));
  group->add(agentListCommand(app));
  group->add(agentUpdateCommand(app));
  group->add(agentDeleteCommand(app));
  group->add(agentGenerateSignedURICommand(app));
  group->add(agentInvokeCommand(app));
  return group;
}

}  // namespace kovra::cli
