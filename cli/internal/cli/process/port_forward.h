// port forward: serves a local TCP listener and carries every connection it
// accepts over a ForwardPort stream of its own, until interrupted.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;
class Listener;

struct portForwardOptions {
  std::string sandbox;
  std::string port;
  int localPort = 0;  // 0: a free port
  std::string address = "127.0.0.1";
};

// Runs port forward: resolves the port, listens, prints the local address
// and serves until an interrupt (status 0) or a failed accept.
error portForward(App& app, const portForwardOptions& o);

// Accepts connections until the listener fails, carrying each on a task of
// its own; waits for every task. None once ctx (the interruption) ended,
// else the accept failure.
error forwardPort(App& app, const ContextPtr& ctx, client::Client& c, const std::string& name, Listener& listener);

// Carries one accepted local connection (the socket fd, closed on return)
// over one ForwardPort stream.
error carryConnection(const ContextPtr& ctx, client::Client& c, const std::string& name, int fd);

// None for the cancellation that only follows the end of ctx, else err.
error quietError(const ContextPtr& ctx, const error& err);

std::unique_ptr<command::Command> portForwardCommand(App& app);

}  // namespace kovra::cli
