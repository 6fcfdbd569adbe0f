// The `port` command group: open, read, list, update, close and link the
// network ports of a sandbox, forward one to a local port (port_forward.h),
// and the port views.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/client/client.h"

namespace kovra::sandbox::v1 {
class Port;
class PortHost;
class ListPortsResponse;
}  // namespace kovra::sandbox::v1

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The flag values of port create, and its two arguments.
struct portCreateOptions {
  std::string sandbox;
  std::string port;
  std::string access;
  bool publicAccess = false;  // --public
  std::string protocol;
  std::vector<std::string> labels;
  std::vector<std::string> hosts;
  std::string previewLabel;
  std::string requestID;

  // The port to open with the given number, or a usage error.
  error message(int number, kovra::sandbox::v1::Port& out) const;
};

// The flag values of port update, its two arguments and its command path.
struct portUpdateOptions {
  std::string sandbox;
  std::string port;
  std::string commandPath;
  std::string access;
  bool publicAccess = false;  // --public
  std::vector<std::string> labels;
  bool clearLabels = false;
  std::vector<std::string> hosts;
  bool clearHosts = false;
  std::string etag;
  std::string requestID;

  // The port to send (without its name) and the mask paths, in the order
  // access, labels, hosts; or a usage error naming the command path.
  error update(const std::string& commandPath, kovra::sandbox::v1::Port& out, std::vector<std::string>& paths) const;
};

struct portGetOptions {
  std::string sandbox;
  std::string port;
};

struct portListOptions {
  std::string sandbox;
  listOptions list;
};

struct portDeleteOptions {
  std::string sandbox;
  std::string port;
  std::string etag;
  std::string requestID;
};

struct portLinkOptions {
  std::string sandbox;
  std::string port;
  Duration ttl{0};  // 0: none sent
};

// A port number from 1 to 65535 as typed (decimal, optional sign), or the
// usage error that names the text.
error parsePortNumber(const std::string& text, int& out);

// The --host values, trimmed, as hosts; a blank one is a usage error.
error portHosts(const std::vector<std::string>& values, std::vector<kovra::sandbox::v1::PortHost>& out);

// The sandbox client and the port's full name: a port argument holding "/"
// is taken as it is; otherwise the sandbox's name, "/ports/" and the number
// in decimal. The number is checked before any connection.
error clientAndPort(App& app, const std::string& sandbox, const std::string& port, std::unique_ptr<client::Client>& c,
                    std::string& name, const std::vector<client::ChannelArg>& dialOptions = {});

// The hosts joined by ", ", each with its state in parentheses when set.
std::string hostsText(const kovra::sandbox::v1::Port& p);

// The port as proto JSON, or its rows.
error writePort(App& app, const kovra::sandbox::v1::Port& p);
// The ports as proto JSON, or the table and the next-page note.
error writePortList(App& app, const kovra::sandbox::v1::ListPortsResponse& resp);

error portCreate(App& app, const portCreateOptions& o);
error portGet(App& app, const portGetOptions& o);
error portList(App& app, const portListOptions& o);
error portUpdate(App& app, const portUpdateOptions& o);
error portDelete(App& app, const portDeleteOptions& o);
error portLink(App& app, const portLinkOptions& o);

std::unique_ptr<command::Command> portCreateCommand(App& app);
std::unique_ptr<command::Command> portGetCommand(App& app);
std::unique_ptr<command::Command> portListCommand(App& app);
std::unique_ptr<command::Command> portUpdateCommand(App& app);
std::unique_ptr<command::Command> portDeleteCommand(App& app);
std::unique_ptr<command::Command> portLinkCommand(App& app);

// The `port` group with its seven subcommands.
std::unique_ptr<command::Command> portCommand(App& app);

}  // namespace kovra::cli
