// The port group: create, get, list, update, delete and link, and the views.
#include "cli/internal/cli/process/port.h"

#include <charconv>
#include <map>

#include <nlohmann/json.hpp>
#include "cli/internal/base/url.h"
#include "cli/internal/cli/process/port_forward.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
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

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

namespace {

using Stub = sv1::PortService::Stub;

// The views of the three port enums print each value's name after its prefix, the same prefix
// accessValue and the --protocol parse strip from flag words.
std::string accessText(int v) { return enumSuffix<sv1::PortAccess>(v, "PORT_ACCESS_"); }
std::string protocolText(int v) { return enumSuffix<sv1::PortProtocol>(v, "PORT_PROTOCOL_"); }
std::string stateText(int v) { return enumSuffix<sv1::PortState>(v, "PORT_STATE_"); }

// Shared by create and update, so both take the same --access words.
error accessValue(const std::string& word, int& out) {
  return enumFlag("access", word, "PORT_ACCESS_", sv1::PortAccess_descriptor(), out);
}

// The sandbox and port arguments of a command that names one port.
struct portArgs {
  std::string sandbox;
  std::string port;
};

}  // namespace

// Parses a port given as a number, with an optional single leading sign, into 1 to 65535. For
// example, "+8080" and "08080" give 8080, "-80" fails the range check, and "80x" or "" fail as
// unparsed. Any failure is a usage error that quotes the text as given.
error parsePortNumber(const std::string& text, int& out) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading '+'.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole rest of the text must be digits that fit int64. The 2^31 cap keeps the later
  // negation and the int cast well inside range.
  bool ok = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && v <= (int64_t{1} << 31);
  if (ok && negative) v = -v;
  if (!ok || v < 1 || v > 65535) return usageError("a port is a number from 1 to 65535, not " + quoteGiven(text));
  out = static_cast<int>(v);
  return nullptr;
}

// Trims each --host value and turns it into a PortHost. An all-space value is refused rather than
// sent. out is cleared first, so it holds only these hosts, and no values give an empty list.
error portHosts(const std::vector<std::string>& values, std::vector<sv1::PortHost>& out) {
  out.clear();
  for (const auto& v : values) {
    std::string host(trimSpace(v));
    if (host.empty()) return usageError("--host takes a domain, not an empty value");
    out.emplace_back().set_host(host);
  }
  return nullptr;
}

// A port argument with a '/' is taken as a full port name and used as is. Otherwise it must be a
// number, parsed before dialing, so a bad number fails without a connection. The sandbox argument
// is resolved either way. c is left holding the client for the caller's request.
error clientAndPort(App& app, const std::string& sandbox, const std::string& port, std::unique_ptr<client::Client>& c,
                    std::string& name, const std::vector<client::ChannelArg>& dialOptions) {
  int number = 0;
  bool full = port.find('/') != std::string::npos;
  if (!full)
    if (error err = parsePortNumber(port, number)) return err;
  std::string sandboxName;
  if (error err = clientFor(app, "sandbox", c, dialOptions)) return err;
  if (error err = nameUnder(app, c, "sandboxes", sandbox, sandboxName)) return err;
  // The parsed number, so that "+8080" or "08080" name port 8080.
  name = full ? port : sandboxName + "/ports/" + std::to_string(number);
  return nullptr;
}

// Builds the Port of a create request from the flags, starting from a cleared message. Fields
// whose flags are empty keep their proto defaults, for the service to choose.
error portCreateOptions::message(int number, sv1::Port& out) const {
  out.Clear();
  out.set_port(number);
  out.set_preview_label(previewLabel);
  if (publicAccess) {
    // The conflict is checked only once --public is set, because --access alone is handled below.
    if (!access.empty()) return usageError("--public and --access exclude each other");
    out.set_access(sv1::PORT_ACCESS_PUBLIC);
  }
  if (!access.empty()) {
    int v = 0;
    if (error err = accessValue(access, v)) return err;
    out.set_access(static_cast<sv1::PortAccess>(v));
  }
  if (!protocol.empty()) {
    int v = 0;
    if (error err = enumFlag("protocol", protocol, "PORT_PROTOCOL_", sv1::PortProtocol_descriptor(), v)) return err;
    out.set_protocol(static_cast<sv1::PortProtocol>(v));
  }
  std::map<std::string, std::string> parsed;
  // The parsed labels go into a std::map first, then into the message's label map.
  if (error err = parseLabels("label", labels, parsed)) return err;
  out.mutable_labels()->insert(parsed.begin(), parsed.end());
  std::vector<sv1::PortHost> h;
  if (error err = portHosts(hosts, h)) return err;
  for (auto& one : h) *out.add_hosts() = std::move(one);
  return nullptr;
}

// Builds a partial Port and the update-mask paths naming the fields to write. Each flag group adds
// its path once: "access" for --public or --access, "labels" for --label or --clear-labels,
// "hosts" for --host or --clear-hosts. For example, --public --label a=b gives ["access",
// "labels"]. The etag is always copied, so an empty --etag sends an empty one.
error portUpdateOptions::update(const std::string& commandPath, sv1::Port& out, std::vector<std::string>& paths) const {
  out.Clear();
  paths.clear();
  out.set_etag(etag);
  if (publicAccess && !access.empty()) return usageError("--public and --access exclude each other");
  if (publicAccess) out.set_access(sv1::PORT_ACCESS_PUBLIC);
  if (!access.empty()) {
    int v = 0;
    if (error err = accessValue(access, v)) return err;
    out.set_access(static_cast<sv1::PortAccess>(v));
  }
  if (publicAccess || !access.empty()) paths.push_back("access");
  if (!labels.empty() && clearLabels) return usageError("--label and --clear-labels exclude each other");
  // --clear-labels alone still puts "labels" in the mask, with no --label values parsed into the
  // message.
  if (!labels.empty() || clearLabels) {
    std::map<std::string, std::string> parsed;
    if (error err = parseLabels("label", labels, parsed)) return err;
    out.mutable_labels()->insert(parsed.begin(), parsed.end());
    paths.push_back("labels");
  }
  if (!hosts.empty() && clearHosts) return usageError("--host and --clear-hosts exclude each other");
  // With --clear-hosts alone, portHosts gets no values and leaves the hosts empty, so the "hosts"
  // path writes an empty list.
  if (!hosts.empty() || clearHosts) {
    std::vector<sv1::PortHost> h;
    if (error err = portHosts(hosts, h)) return err;
    for (auto& one : h) *out.add_hosts() = std::move(one);
    paths.push_back("hosts");
  }
  // An update that names no field is refused before any call is made.
  if (paths.empty())
    return usageError(quote(commandPath) +
                      " writes at least one of --access, --public, --label, --clear-labels, --host and --clear-hosts");
  return nullptr;
}

// Joins the hosts with ", ", adding the state in parentheses unless it is unspecified. For
// example, "a.test, b.test (<state>)" when only the second host has a state.
std::string hostsText(const sv1::Port& p) {
  std::string out;
  for (const auto& h : p.hosts()) {
    if (!out.empty()) out += ", ";
    out += h.host();
    if (h.state() != sv1::PORT_HOST_STATE_UNSPECIFIED)
      out += " (" + enumSuffix<sv1::PortHostState>(h.state(), "PORT_HOST_STATE_") + ")";
  }
  return out;
}

// In JSON mode the message is printed whole. Otherwise checkTimes runs before any row is built,
// and the optional rows (uri, preview label, hosts, labels) are left out when empty. Each
// validation record of each host adds its own dns row. Missing times are passed to timeRows as
// nullptr.
error writePort(App& app, const sv1::Port& p) {
  if (app.json()) return writeMessage(app, p);
  if (error err = checkTimes(p)) return err;
  std::vector<row> rows;
  rows.push_back({"name", p.name()});
  rows.push_back({"port", std::to_string(p.port())});
  rows.push_back({"state", stateText(p.state())});
  rows.push_back({"access", accessText(p.access())});
  rows.push_back({"protocol", protocolText(p.protocol())});
  if (!p.uri().empty()) rows.push_back({"uri", p.uri()});
  if (!p.preview_label().empty()) rows.push_back({"preview-label", p.preview_label()});
  if (p.hosts_size() > 0) {
    rows.push_back({"hosts", hostsText(p)});
    for (const auto& h : p.hosts())
      for (const auto& r : h.validation_records())
        rows.push_back({"dns", h.host() + " " + r.record_type() + " " + r.name() + " " + r.value()});
  }
  if (!p.labels().empty()) rows.push_back({"labels", labelsText(p.labels())});
  for (auto& r : timeRows({{"created", p.has_create_time() ? &p.create_time() : nullptr},
                           {"updated", p.has_update_time() ? &p.update_time() : nullptr},
                           {"last-request", p.has_last_request_time() ? &p.last_request_time() : nullptr}}))
    rows.push_back(std::move(r));
  rows.push_back({"etag", p.etag()});
  return writeRows(appStdout(app), rows);
}

// Prints one table row per port of the gathered response. The next-page hint follows the table and
// uses the token of the last page fetched.
error writePortList(App& app, const sv1::ListPortsResponse& resp) {
  if (app.json()) return writeMessage(app, resp);
  if (error err = checkTimes(resp)) return err;
  std::vector<std::vector<std::string>> items;
  for (const auto& p : resp.ports())
    items.push_back({std::to_string(p.port()), protocolText(p.protocol()), stateText(p.state()), accessText(p.access()),
                     timeText(p.has_create_time() ? &p.create_time() : nullptr), p.uri()});
  if (error err = writeTable(appStdout(app), {"PORT", "PROTOCOL", "STATE", "ACCESS", "CREATED", "URI"}, items))
    return err;
  return nextPageHint(app, resp.next_page_token());
}

// The port number and the whole message are checked before dialing, so usage errors need no
// connection. The request ID is fixed once, so the same value goes in the request and in
// MutationError's report of a failure, for a repeat with --request-id.
error portCreate(App& app, const portCreateOptions& o) {
  int number = 0;
  if (error err = parsePortNumber(o.port, number)) return err;
  sv1::CreatePortRequest req;
  if (error err = o.message(number, *req.mutable_port())) return err;
  std::unique_ptr<client::Client> c;
  if (error err = clientAndName(app, o.sandbox, "sandboxes", c, *req.mutable_parent())) return err;
  // Closes the client on every return after this point.
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  req.set_request_id(requestID);
  sv1::Port out;
  if (error err = client::call(*c, app.ctx, &Stub::CreatePort, req, &out)) return client::MutationError(err, requestID);
  return writePort(app, out);
}

error portGet(App& app, const portGetOptions& o) {
  std::unique_ptr<client::Client> c;
  sv1::GetPortRequest req;
  if (error err = clientAndPort(app, o.sandbox, o.port, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  sv1::Port out;
  if (error err = client::call(*c, app.ctx, &Stub::GetPort, req, &out)) return err;
  return writePort(app, out);
}

// fetch builds a fresh request for each page token with the same parent, size, filter and order.
// pageThrough starts it at --page-token, is given --all, and gathers the pages into all.
error portList(App& app, const portListOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string parent;
  if (error err = clientAndName(app, o.sandbox, "sandboxes", c, parent)) return err;
  clientCloser closer{c};
  sv1::ListPortsResponse all;
  std::function<error(const std::string&, sv1::ListPortsResponse&)> fetch = [&](const std::string& token,
                                                                                sv1::ListPortsResponse& page) -> error {
    sv1::ListPortsRequest req;
    req.set_parent(parent);
    req.set_page_size(o.list.pageSize);
    req.set_page_token(token);
    req.set_filter(o.list.filter);
    req.set_order_by(o.list.orderBy);
    return client::call(*c, app.ctx, &Stub::ListPorts, req, &page);
  };
  if (error err = pageThrough(o.list.pageToken, o.list.all, fetch, all)) return err;
  return writePortList(app, all);
}

// update() must run before clientAndPort, because it clears the port message and would wipe the
// name that clientAndPort writes into it. The mask is filled only once the client is open.
error portUpdate(App& app, const portUpdateOptions& o) {
  sv1::UpdatePortRequest req;
  std::vector<std::string> paths;
  if (error err = o.update(o.commandPath, *req.mutable_port(), paths)) return err;
  std::unique_ptr<client::Client> c;
  if (error err = clientAndPort(app, o.sandbox, o.port, c, *req.mutable_port()->mutable_name())) return err;
  clientCloser closer{c};
  for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
  std::string requestID = client::RequestID(o.requestID);
  req.set_request_id(requestID);
  sv1::Port out;
  if (error err = client::call(*c, app.ctx, &Stub::UpdatePort, req, &out)) return client::MutationError(err, requestID);
  return writePort(app, out);
}

// Sends the --etag as given, empty included. After the delete, JSON mode prints {"name": ...} and
// text mode prints a "deleted" row with the name.
error portDelete(App& app, const portDeleteOptions& o) {
  std::unique_ptr<client::Client> c;
  sv1::DeletePortRequest req;
  if (error err = clientAndPort(app, o.sandbox, o.port, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  req.set_request_id(requestID);
  req.set_etag(o.etag);
  google::protobuf::Empty out;
  if (error err = client::call(*c, app.ctx, &Stub::DeletePort, req, &out)) return client::MutationError(err, requestID);
  nlohmann::ordered_json record;
  record["name"] = req.name();
  return write(app, record, {{"deleted", req.name()}});
}

// Zero, the flag default, leaves ttl unset in the request, for the service to choose. A positive
// one is split into seconds and nanos. For example, 90m gives 5400000000000 ns, that is 5400 s and
// 0 nanos, and 1.5s gives 1 s and 500000000 nanos.
error portLink(App& app, const portLinkOptions& o) {
  if (o.ttl < Duration::zero()) return usageError("--ttl takes a positive duration, not " + durationText(o.ttl));
  std::unique_ptr<client::Client> c;
  sv1::GeneratePortSignedUriRequest req;
  if (error err = clientAndPort(app, o.sandbox, o.port, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  if (o.ttl > Duration::zero()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(o.ttl).count();
    req.mutable_ttl()->set_seconds(ns / 1000000000);
    req.mutable_ttl()->set_nanos(static_cast<int32_t>(ns % 1000000000));
  }
  sv1::GeneratePortSignedUriResponse out;
  if (error err = client::call(*c, app.ctx, &Stub::GeneratePortSignedUri, req, &out)) return err;
  // JSON mode prints the response whole. Text mode prints the uri and its expiry, with timeText
  // given nullptr when there is no expire time.
  if (app.json()) return writeMessage(app, out);
  if (error err = checkTimes(out)) return err;
  return writeRows(appStdout(app),
                   {{"uri", out.uri()}, {"expires", timeText(out.has_expire_time() ? &out.expire_time() : nullptr)}});
}

// The options live in a shared_ptr held by the run lambda, so the flag bindings into its fields
// stay valid for as long as the command. app is captured by reference and must outlive the
// command.
std::unique_ptr<command::Command> portCreateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("create <sandbox> <port>",
                                                "Open a port of a sandbox and print it, with its address");
  cmd->description =
      "Open a port of a sandbox and print it, with its address (uri). The port is\n"
      "private unless --public or --access public is given: a request to a private\n"
      "port carries a platform credential in Authorization, or follows a signed link\n"
      "(kovra port link). A --protocol tcp port is always private, has no address,\n"
      "label or custom domain, and is reached with kovra port forward. The sandbox must\n"
      "be running. The command is safe to repeat with the same --request-id.";
  cmd->args = exactArgs(2);
  auto o = std::make_shared<portCreateOptions>();
  auto& f = cmd->flags();
  f.String(&o->access, "access", 0, "", "who may reach the port: private (the default) or public");
  f.Bool(&o->publicAccess, "public", 0, false, "anyone who knows the address may reach the port (--access public)");
  f.String(&o->protocol, "protocol", 0, "",
           "what the port serves: http (the default) or tcp, reached only with kovra port forward");
  f.StringArray(&o->labels, "label", 0, "a label as key=value; repeat for more");
  f.StringArray(&o->hosts, "host", 0, "a custom domain that also serves the port; repeat for more");
  f.String(&o->previewLabel, "preview-label", 0, "",
           "a label of your choice on the preview domain that also serves the port");
  f.String(&o->requestID, "request-id", 0, "", "makes the command safe to repeat (default: a new UUID)");
  // Positional arguments go into the options only at run time, after the flags have filled the
  // other fields; exactArgs(2) makes args[0] and args[1] present.
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    o->port = args[1];
    return portCreate(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> portGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <sandbox> <port>",
                                                "Show a port, by its number in the sandbox or its name");
  cmd->args = exactArgs(2);
  auto o = std::make_shared<portGetOptions>();
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    o->port = args[1];
    return portGet(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> portListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list <sandbox>", "List the open ports of a sandbox, newest first");
  cmd->description =
      "List the open ports of a sandbox, newest first. --filter takes state, labels.<key>\n"
      "and create_time.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<portListOptions>();
  // The list flags fill o->list, which portList reads for the page size, token, filter, order and
  // --all.
  addListFlags(*cmd, o->list, true);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    return portList(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> portUpdateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("update <sandbox> <port>",
                                                "Change a port's access, or replace its labels or its custom domains");
  cmd->description =
      "Change a port's access, or replace its labels or its custom domains: the --label\n"
      "flags given are its labels afterwards, the --host flags given its custom domains.\n"
      "Only the fields of the flags given are written.";
  cmd->args = exactArgs(2);
  auto o = std::make_shared<portUpdateOptions>();
  auto& f = cmd->flags();
  f.String(&o->access, "access", 0, "", "who may reach the port: private or public");
  f.Bool(&o->publicAccess, "public", 0, false, "make the port public (--access public)");
  f.StringArray(&o->labels, "label", 0, "a label as key=value; the labels given replace all the port's");
  f.Bool(&o->clearLabels, "clear-labels", 0, false, "remove every label");
  f.StringArray(&o->hosts, "host", 0, "a custom domain; the domains given replace all the port's");
  f.Bool(&o->clearHosts, "clear-hosts", 0, false, "remove every custom domain");
  f.String(&o->etag, "etag", 0, "", "the etag the port must still have");
  f.String(&o->requestID, "request-id", 0, "", "makes the command safe to repeat (default: a new UUID)");
  // The command path is taken from the running command, so the usage error of an empty update
  // names it.
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    o->port = args[1];
    o->commandPath = self.commandPath();
    return portUpdate(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> portDeleteCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "delete <sandbox> <port>", "Close a port: its hosts stop serving it and its preview label is released");
  cmd->args = exactArgs(2);
  auto o = std::make_shared<portDeleteOptions>();
  auto& f = cmd->flags();
  f.String(&o->etag, "etag", 0, "", "the etag the port must still have");
  f.String(&o->requestID, "request-id", 0, "", "makes the command safe to repeat (default: a new UUID)");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    o->port = args[1];
    return portDelete(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> portLinkCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("link <sandbox> <port>",
                                                "Make an expiring link that opens a private HTTP port in a browser");
  // The alias runs the same command under the RPC's name.
  cmd->aliases = {"generate-signed-uri"};
  cmd->description =
      "Make an expiring link that opens a private HTTP port in a browser, as a caller\n"
      "with access to the port would, until it expires (--ttl, at most 24h, default 1h).\n"
      "Anyone with the link reaches the port: share it as you would a credential. Its\n"
      "first request sets a cookie on the port's host and redirects to the address\n"
      "without the link. Deleting the port revokes every link to it.";
  cmd->args = exactArgs(2);
  auto o = std::make_shared<portLinkOptions>();
  // A zero default means "not given", so the request carries no ttl.
  cmd->flags().DurationFlag(&o->ttl, "ttl", 0, Duration::zero(), "how long the link works, at most 24h (default 1h)");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    o->port = args[1];
    return portLink(app, *o);
  };
  return cmd;
}

// Groups the six port commands defined here with port forward, added last.
std::unique_ptr<command::Command> portCommand(App& app) {
  auto group =
      std::make_unique<command::Command>("port", "Open, read, update, link, forward and close the ports of a sandbox");
  group->description =
      "Open, read, update and close the ports of a sandbox. An HTTP port is served at a\n"
      "host of its own, and a private one also through an expiring link (kovra port\n"
      "link); a TCP port has no address and is reached by forwarding it to a local port\n"
      "(kovra port forward), as an HTTP port can be too.";
  group->add(portCreateCommand(app));
  group->add(portGetCommand(app));
  group->add(portListCommand(app));
  group->add(portUpdateCommand(app));
  group->add(portDeleteCommand(app));
  group->add(portLinkCommand(app));
  group->add(portForwardCommand(app));
  return group;
}

}  // namespace kovra::cli
