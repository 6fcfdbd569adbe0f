// The `session` and `invocation` command groups: the sessions of an agent
// (create, get, list, stop, delete) and the invocations made in them (get,
// list, cancel, and the retained answer streamed again from a cursor).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/client/client.h"
#include "cli/internal/command/command.h"

namespace kovra::cli {

struct App;

// The --agent flag of the session commands.
struct agentFlag {
  std::string agent;
};
void addAgentFlag(command::Command& cmd, agentFlag& f);

// The --agent and --session flags of the invocation commands. The session
// "-" stands for every session of the agent; the service gives it that
// meaning, the client sends it as any other id.
struct invocationFlags {
  std::string agent;
  std::string session = "-";

  // The workloads client and the full name of the session the invocations
  // are named under. No client is left open on error. dial holds further
  // channel settings (bulkDialOptions for a client that reads a stream).
  error parent(App& app, std::unique_ptr<client::Client>& c, std::string& name,
                             const std::vector<client::ChannelArg>& dial = {}) const;
  // The workloads client and an invocation's full name: a full name without
  // --agent is used as it is; otherwise the argument goes under parent.
  error clientAndName(App& app, const std::string& arg, std::unique_ptr<client::Client>& c,
                                    std::string& name, const std::vector<client::ChannelArg>& dial = {}) const;
};
void addInvocationFlags(command::Command& cmd, invocationFlags& f);

// The values of session create.
struct sessionCreateOptions {
  agentFlag agent;
  std::vector<std::string> labels;
  std::string requestID;
  Duration wait{0};
};

// The values of session stop and delete.
struct sessionChangeOptions {
  agentFlag agent;
  conditionalOptions conditional;
};

// Handlers.
error sessionCreate(App& app, const std::vector<std::string>& args, const sessionCreateOptions& o);
error sessionGet(App& app, const std::string& arg, const agentFlag& f);
error sessionList(App& app, const agentFlag& f, const listOptions& o);
error sessionStop(App& app, const std::string& arg, const sessionChangeOptions& o);
error sessionDelete(App& app, const std::string& arg, const sessionChangeOptions& o);
error invocationGet(App& app, const std::string& arg, const invocationFlags& f);
error invocationList(App& app, const invocationFlags& f, const listOptions& o);
error invocationCancel(App& app, const std::string& arg, const invocationFlags& f, const std::string& requestID);
error invocationStreamOutput(App& app, const std::string& arg, const invocationFlags& f, const std::string& cursor);

std::unique_ptr<command::Command> sessionCommand(App& app);
std::unique_ptr<command::Command> invocationCommand(App& app);

}  // namespace kovra::cli
