// The `browser` command group: sandboxes made from the template browser,
// whose headless browser speaks the DevTools protocol on the private port
// 9222. create makes one, waits until its browser answers a probe, and prints
// a signed WebSocket address of the DevTools endpoint; cdp-url prints a fresh
// one. Also the run's sleep, which the recording export shares.
#pragma once

#include <memory>
#include <string>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/sandbox/sandbox.h"

namespace kovra::sandbox::v1 {
class Port;
}  // namespace kovra::sandbox::v1

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The port the browser of a browser sandbox listens on.
inline constexpr int cdpPortNumber = 9222;

// The flags of `browser create` (sandbox create's, without the source) and
// its --ttl.
struct browserCreateOptions {
  sandboxCreateOptions create;
  Duration ttl{0};
};

// `browser cdp-url <sandbox>` and its --ttl.
struct browserCDPURLOptions {
  std::string sandbox;
  Duration ttl{0};
};

// Creates a sandbox from the template browser with the CDP port, waits for it
// and its browser, and prints it with a signed CDP URL. cmd carries the
// flags' given-marks.
error browserCreate(App& app, command::Command& cmd, const browserCreateOptions& o);
// Prints a fresh signed CDP URL of the sandbox.
error browserCDPURL(App& app, const browserCDPURLOptions& o);

std::unique_ptr<command::Command> browserCommand(App& app);
std::unique_ptr<command::Command> browserCreateCommand(App& app);
std::unique_ptr<command::Command> browserCDPURLCommand(App& app);

// The sandbox's DevTools port, with its address.
error cdpPort(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& sandboxName,
              sandbox::v1::Port& out);

// Probes the port's /json/version once a second, at most 60 times, until it
// answers 200.
error waitForCDP(App& app, const ContextPtr& ctx, const client::Client& c, const sandbox::v1::Port& port);

// The DevTools WebSocket address of a signed port link: ws for an http link,
// else wss, the link's host, /devtools/browser and the link's grant.
error cdpURLOf(const std::string& link, std::string& out);

}  // namespace kovra::cli
