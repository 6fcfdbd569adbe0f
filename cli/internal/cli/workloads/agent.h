// The `agent` command group: create (with an optional first revision), get,
// list, update, delete, generate-signed-uri and invoke; and the invocation of
// an agent over HTTP, whose answer is passed on to stdout as it arrives (or
// collected into one JSON record), with the platform's own account of an
// answer that broke off.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/io.h"
#include "cli/internal/command/command.h"

namespace google::longrunning {
class Operation;
}  // namespace google::longrunning

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::cli {

struct App;
struct workloadCreateOptions;
struct workloadUpdateOptions;
struct conditionalOptions;
struct listOptions;

// The flags of agent invoke.
struct invokeOptions {
  std::string data;
  std::string dataFile;  // a path, or "-" for stdin
  std::string session;   // an id or a full session name
  Duration timeout{0};
  std::string requestID;
  std::string contentType;
  std::string traceparent;

  // The request body and its content type (empty for none). stdin is read for
  // a --data-file of "-".
  error body(Reader& stdin, std::string& out, std::string& contentType) const;
};

// The most of an answer that JSON mode holds before it gives up: the record
// is written only once the answer has ended, so the whole answer is in memory.
inline constexpr size_t invokeJSONLimit = size_t{256} << 20;

// A byte writer made of a function.
class writerFunc final : public Writer {
 public:
  explicit writerFunc(std::function<error(std::string_view)> fn) : fn_(std::move(fn)) {}
  error write(std::string_view data) override { return fn_(data); }

 private:
  std::function<error(std::string_view)> fn_;
};

// A writer that appends every block to out, and refuses a block that would
// take out past limit with the error of an answer too long for JSON mode.
writerFunc boundedCollector(std::string& out, size_t limit);

// Waits for an agent's operation and prints the agent, or prints the
// operation when not waiting for it.
error finishAgent(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                  Duration wait, const std::string& requestID, const std::string& fallbackName);

// Invokes the agent named agentName with the body and writes its answer: in
// text mode to stdout as it arrives (the session and invocation lines first
// on stderr), in JSON mode as one record once it has ended (at most
// jsonLimit bytes of it). A status outside 2xx is an error after the answer.
error invoke(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& agentName,
             const std::string& body, const std::string& contentType, const invokeOptions& o,
             size_t jsonLimit = invokeJSONLimit);

// The error of an answer that ended early: the invocation's own recorded
// error when the platform has one, else the cause with a hint.
error abnormalEnd(const ContextPtr& ctx, const client::Client& c, const std::string& invocation, const error& cause);

// Handlers.
error agentCreate(App& app, command::Command& cmd, const std::vector<std::string>& args, workloadCreateOptions& o);
error agentGet(App& app, const std::string& arg);
error agentList(App& app, const listOptions& o);
error agentUpdate(App& app, command::Command& cmd, const std::string& arg, const workloadUpdateOptions& o);
error agentDelete(App& app, const std::string& arg, const conditionalOptions& o);
error agentGenerateSignedURI(App& app, const std::string& arg, Duration ttl);
error agentInvoke(App& app, const std::string& arg, const invokeOptions& o);

std::unique_ptr<command::Command> agentCreateCommand(App& app);
std::unique_ptr<command::Command> agentGetCommand(App& app);
std::unique_ptr<command::Command> agentListCommand(App& app);
std::unique_ptr<command::Command> agentUpdateCommand(App& app);
std::unique_ptr<command::Command> agentDeleteCommand(App& app);
std::unique_ptr<command::Command> agentGenerateSignedURICommand(App& app);
std::unique_ptr<command::Command> agentInvokeCommand(App& app);
std::unique_ptr<command::Command> agentCommand(App& app);

}  // namespace kovra::cli
