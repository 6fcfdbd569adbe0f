// The browser group: create with the DevTools probe, cdp-url, the signed
// DevTools address, and the run's sleep.
#include "cli/internal/cli/sandbox/browser.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/internal/base/proxy.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/operation.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/sandbox/sandbox.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/errors.h"
#include "cli/internal/client/http_call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/port_http.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/client/status.h"
#include "cli/internal/command/command.h"
#include "cli/internal/base/url.h"
#include "kovra/sandbox/v1/port_service.grpc.pb.h"
#include "kovra/sandbox/v1/sandbox_service.grpc.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

namespace {

// The query parameter that carries the link's grant. It is the only part of the query copied into
// the DevTools address.
constexpr const char* grantKey = "kovra_link";
// With a one-second sleep before every attempt but the first, 60 attempts span about 59 seconds of
// waiting.
constexpr int probeAttempts = 60;

// A signed DevTools address and the time its link stops working.
struct cdpURL {
  std::string address;
  // Unset when the response has no expire time. Then expireText is "" and json omits the
  // expireTime key.
  std::optional<google::protobuf::Timestamp> expireTime;

  std::string expireText() const { return expireTime ? timeText(*expireTime) : ""; }
  // ordered_json keeps cdpUrl ahead of expireTime in the output.
  nlohmann::ordered_json json() const {
    nlohmann::ordered_json j;
    j["cdpUrl"] = address;
    if (expireTime) j["expireTime"] = expireText();
    return j;
  }
};

error negativeTTL(Duration ttl) {
  // Zero is allowed. It leaves the request's ttl unset, so the server's default applies.
  if (ttl < Duration::zero())
    return usageError(fmt::format("--{} takes a positive duration, not {}", "ttl", durationText(ttl)));
  return nullptr;
}

// The credential goes only over https, or over http to this computer.
error checkProbeAddress(const sv1::Port& port, const std::string& url) {
  URL u;
  if (parseURL(url, u) && (u.scheme == "https" || (u.scheme == "http" && isLoopbackHost(u.hostname))))
    return nullptr;
  return newError(
      fmt::format("the CDP port {} has the address {}: the probe sends your credential only over https "
                  "or to this computer",
                  port.name(), port.uri()));
}

error signedCDPURL(App& app, const ContextPtr& ctx, const client::Client& c, const sv1::Port& port, Duration ttl,
                   cdpURL& out) {
  sv1::GeneratePortSignedUriRequest req;
  req.set_name(port.name());
  // Only a positive ttl is sent. The whole seconds go into seconds and the sub-second remainder
  // into nanos, so 90 minutes gives seconds 5400 and nanos 0.
  if (ttl > Duration::zero()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl);
    req.mutable_ttl()->set_seconds(secs.count());
    req.mutable_ttl()->set_nanos(static_cast<int32_t>((ttl - secs).count()));
  }
  sv1::GeneratePortSignedUriResponse resp;
  if (error err = client::call(c, ctx, &sv1::PortService::Stub::GeneratePortSignedUri, req, &resp)) return err;
  // Only the DevTools address derived from the signed link is kept; the link itself is not stored.
  if (error err = cdpURLOf(resp.uri(), out.address)) return err;
  if (resp.has_expire_time()) {
    // The expire time is printed in both modes as RFC 3339 to the second.
    if (error err = checkTimes(resp)) return err;
    out.expireTime = resp.expire_time();
  }
  return nullptr;
}

error writeBrowser(App& app, const sv1::Sandbox& sandbox, const cdpURL& url) {
  // The JSON is assembled by hand so the sandbox appears exactly as printProtoJSON writes it,
  // nested under a key.
  if (app.json()) {
    // The sandbox's proto JSON is embedded as it is printed, one level in.
    std::string embedded;
    if (error err = printProtoJSON(sandbox, false, embedded)) return err;
    std::string indented;
    // Each newline is followed by two spaces, so every line after the first sits one level deeper.
    // The first line needs none, because it follows "sandbox": on the same line.
    for (char ch : embedded) {
      indented += ch;
      if (ch == '\n') indented += "  ";
    }
    // The two texts are escaped as every other JSON answer is.
    auto text = [](const std::string& s) {
      std::string encoded;
      // On success, the encoding's last character is dropped so the value can sit inline before
      // the next comma or brace.
      if (encodeJSON(nlohmann::ordered_json(s), encoded) == nullptr && !encoded.empty()) encoded.pop_back();
      return encoded;
    };
    std::string out = "{\n  \"sandbox\": " + indented + ",\n  \"cdpUrl\": " + text(url.address);
    if (url.expireTime) out += ",\n  \"expireTime\": " + text(url.expireText());
    out += "\n}\n";
    return appStdout(app).write(out);
  }
  // Text mode prints the sandbox's usual rows, then the URL and its expiry as two more rows.
  if (error err = writeSandbox(app, sandbox)) return err;
  return writeRows(appStdout(app), {{"cdp-url", url.address}, {"cdp-url-expires", url.expireText()}});
}

}  // namespace

error browserCreate(App& app, command::Command& cmd, const browserCreateOptions& o) {
  if (error err = negativeTTL(o.ttl)) return err;
  sv1::SandboxLifecycle lifecycle;
  std::vector<std::string> paths;
  // An empty paths list means no lifecycle flag was given. Then nullptr is passed, and the sandbox
  // builder gets no lifecycle.
  if (error err = o.create.lifecycle.written(cmd, sandboxLifecycleFlags, lifecycle, paths)) return err;
  const ContextPtr& ctx = app.ctx;
  sv1::CreateSandboxRequest req;
  sv1::Sandbox& sandbox = *req.mutable_sandbox();
  if (error err = o.create.sandbox(app, cmd, paths.empty() ? nullptr : &lifecycle, sandbox)) return err;
  // Set after the create flags are applied, so the source is always the browser template.
  sandbox.mutable_source()->set_template_("browser");
  bool hasCDP = false;
  // --port 8080 gives ports 8080 and 9222. --port 9222 is kept as given and is not added a second
  // time.
  for (const auto& p : sandbox.ports()) hasCDP = hasCDP || p.port() == cdpPortNumber;
  if (!hasCDP) sandbox.add_ports()->set_port(cdpPortNumber);

  std::unique_ptr<client::Client> c;
  if (error err = sandboxClient(app, c)) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.create.requestID);
  req.set_parent(c->Project);
  req.set_sandbox_id(o.create.id);
  req.set_request_id(requestID);
  google::longrunning::Operation op;
  if (error err = client::call(*c, ctx, &sv1::SandboxService::Stub::CreateSandbox, req, &op))
    return client::MutationError(err, requestID);
  // With --wait 0 or less and an operation still under way, only the operation is printed: no
  // probe, no URL. An operation already done goes on to the probe even then.
  if (o.create.wait <= Duration::zero() && !op.done()) return writeOperation(app, op);

  sv1::Sandbox created;
  // Each step needs the one before it: the running sandbox, then its DevTools port, then a browser
  // that answers, then a signed URL.
  if (error err = waitForSandbox(app, ctx, *c, op, o.create.wait, requestID, "", created)) return err;
  sv1::Port port;
  if (error err = cdpPort(app, ctx, *c, created.name(), port)) return err;
  if (error err = waitForCDP(app, ctx, *c, port)) return err;
  cdpURL url;
  if (error err = signedCDPURL(app, ctx, *c, port, o.ttl, url)) return err;
  return writeBrowser(app, created, url);
}

error browserCDPURL(App& app, const browserCDPURLOptions& o) {
  if (error err = negativeTTL(o.ttl)) return err;
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndName(app, o.sandbox, "sandboxes", c, name)) return err;
  clientCloser closer{c};
  sv1::Port port;
  if (error err = cdpPort(app, app.ctx, *c, name, port)) return err;
  cdpURL url;
  if (error err = signedCDPURL(app, app.ctx, *c, port, o.ttl, url)) return err;
  // Unlike create, the text row is named expires, and no probe is made before signing.
  return write(app, url.json(), {{"cdp-url", url.address}, {"expires", url.expireText()}});
}

error cdpPort(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& sandboxName,
              sv1::Port& out) {
  sv1::GetPortRequest req;
  // The port is looked up by number under the sandbox, for example sandboxes/x/ports/9222.
  req.set_name(fmt::format("{}/ports/{}", sandboxName, cdpPortNumber));
  if (error err = client::call(c, ctx, &sv1::PortService::Stub::GetPort, req, &out)) {
    auto a = client::FromError(err);
    // Only NOT_FOUND is rewritten, keeping its reason, domain and resource so the error stays
    // classifiable; other errors pass through as they are.
    if (a == nullptr || a->Code != client::codes::NOT_FOUND) return err;
    auto missing = std::make_shared<client::APIError>(
        client::codes::NOT_FOUND,
        fmt::format("The sandbox {} has no port {}: create it with kovra browser create (a sandbox from templates/{} "
                    "with port {}), or open the port with kovra port create.",
                    sandboxName, cdpPortNumber, "browser", cdpPortNumber),
        a->Reason);
    missing->Domain = a->Domain;
    missing->Resource = a->Resource;
    return missing;
  }
  // A port with no HTTP address cannot be probed or signed, so it is refused here.
  if (out.uri().empty())
    return newError(fmt::format("the port {} has no address: the CDP port is an HTTP port", out.name()));
  return nullptr;
}

error waitForCDP(App& app, const ContextPtr& ctx, const client::Client& c, const sv1::Port& port) {
  std::string url = client::appendToPath(port.uri(), "/json/version");
  // Checked before the first probe, because every probe sends the credential to this address.
  if (error err = checkProbeAddress(port, url)) return err;
  std::string last = "no answer";
  for (int attempt = 0; attempt < probeAttempts; ++attempt) {
    // The first probe goes out at once, and every later one after a one-second sleep. A cancelled
    // context ends the wait through sleep's error.
    if (attempt > 0) {
      if (error err = sleep(app, ctx, std::chrono::seconds(1))) return err;
    }
    int status = 0;
    // A transport failure is only recorded; the next attempt follows.
    if (error err = client::GetPortStatus(c, ctx, url, status)) {
      last = err->message();
      continue;
    }
    if (status == 200) return nullptr;
    // A refused credential ends the wait at once, because another attempt would send the same
    // credential.
    if (status == 401 || status == 403)
      return newError(fmt::format("the CDP port {} refused your credential ({})", port.name(), status));
    // Any other status, such as 502 while the browser starts, is recorded and reported if the
    // attempts run out.
    last = std::to_string(status);
  }
  return newError(fmt::format("the browser on port {} did not answer within a minute (last: {})", port.name(), last));
}

error cdpURLOf(const std::string& link, std::string& out) {
  URL u;
  // The link's query is a grant: no text here quotes the link.
  if (!parseURL(link, u))
    return wrapError("the signed link is not a URL: it holds a control character, a bad scheme or a bad port",
                     newError("it holds a control character, a bad scheme or a bad port"));
  std::string_view rest = link;
  // The fragment is cut first, so a # inside it cannot be read as part of the query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  // A link with no ? leaves the query empty, and the loop then finds no grant.
  if (auto q = rest.find('?'); q != std::string_view::npos) query = rest.substr(q + 1);
  std::string grant;
  while (true) {
    auto amp = query.find('&');
    // With no & left, substr takes the rest of the query.
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == grantKey) {
      if (eq != std::string_view::npos) grant = std::string(part.substr(eq + 1));
      break;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // Only the host is quoted, never the grant.
  if (grant.empty()) return newError(fmt::format("the signed link to {} carries no {}", u.host, grantKey));
  std::string scheme = u.scheme == "http" ? "ws" : "wss";
  out = fmt::format("{}://{}/devtools/browser?{}={}", scheme, u.host, grantKey, grant);
  return nullptr;
}

std::unique_ptr<command::Command> browserCreateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "create [sandbox-id]", "Create a browser sandbox, wait until its browser answers, and print its CDP URL");
  cmd->description =
      "Create a sandbox from the template browser with its private CDP port 9222 (added\n"
      "to the --port given), wait until it runs and its browser answers over CDP (about\n"
      "a minute at most), and print the sandbox and a signed CDP URL that works for\n"
      "--ttl (default 1h, at most 24h). Anyone with the URL reaches the browser: share\n"
      "it as you would a credential. Every other flag is kovra sandbox create's. With\n"
      "--wait 0 it prints the operation at once; kovra browser cdp-url gives the URL\n"
      "once the sandbox runs.";
  // The sandbox id is optional. With no word, the id is empty and the sandbox builder handles the
  // empty id.
  cmd->args = rangeArgs(0, 1);
  auto o = std::make_shared<browserCreateOptions>();
  addSandboxCreateFlags(*cmd, o->create, false);
  // A default of zero leaves the ttl unset in the request. Negative values are refused in
  // browserCreate.
  cmd->flags().DurationFlag(&o->ttl, "ttl", 0, Duration::zero(),
                            "how long the CDP URL works, at most 24h (default 1h)");
  // The options live in a shared_ptr captured by the run function, so flag values outlive this
  // builder.
  cmd->run = [&app, o](command::Command& c, const std::vector<std::string>& args) -> error {
    o->create.id = args.empty() ? "" : args[0];
    return browserCreate(app, c, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> browserCDPURLCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("cdp-url <sandbox>", "Print a signed CDP URL of a browser sandbox");
  cmd->description =
      "Print a signed wss:// URL to a browser sandbox's CDP port 9222 that works for\n"
      "--ttl (default 1h, at most 24h), for Playwright's connectOverCDP or Puppeteer's\n"
      "browserWSEndpoint. Anyone with the URL reaches the browser: share it as you\n"
      "would a credential. Deleting the port revokes it.";
  // Exactly one word, the sandbox, which clientAndName resolves to a full name.
  cmd->args = exactArgs(1);
  auto o = std::make_shared<browserCDPURLOptions>();
  cmd->flags().DurationFlag(&o->ttl, "ttl", 0, Duration::zero(), "how long the URL works, at most 24h (default 1h)");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    return browserCDPURL(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> browserCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "browser", "Create browser sandboxes and connect to them over the Chrome DevTools Protocol");
  group->description =
      "A browser sandbox is a sandbox created from the template browser: headless\n"
      "Chromium with the Chrome DevTools Protocol (CDP) on its private port 9222. Every\n"
      "sandbox command works on it. These commands create one with its CDP port and\n"
      "print the signed wss:// URL that Playwright's connectOverCDP and Puppeteer's\n"
      "connect take.";
  group->add(browserCreateCommand(app));
  group->add(browserCDPURLCommand(app));
  return group;
}

}  // namespace kovra::cli
