// The `ssh` command family: connecting the system's ssh to a sandbox through
// the platform's SSH broker, reading and changing the sandbox's SSH access,
// issuing password credentials, and the askpass mode in which the program
// answers the password prompt of the ssh it started.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"

namespace kovra::sandbox::v1 {
class Sandbox;
class SshAccess;
class SshCredential;
class SshRoute;
}  // namespace kovra::sandbox::v1

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;
struct Environment;

// Answers the SSH client's prompt (the command-line words) with
// KOVRA_SSH_ASKPASS_PASSWORD; gives the process's exit status.
int runAskpass(const std::vector<std::string>& words, Environment& env);

// kovra ssh <sandbox> [-- command...]
struct sshConnectOptions {
  std::string sandbox;
  std::vector<std::string> command;  // the remote command words, or none
  std::string identityFile;
  bool print = false;
};

// ssh update's flags, in their order, and its argument.
struct sshUpdateOptions {
  std::string sandbox;
  std::string commandPath;
  bool enable = false;
  bool disable = false;
  std::vector<std::string> publicKeys;
  std::vector<std::string> publicKeyFiles;
  bool clearPublicKeys = false;
  std::string passwordMode;
  bool passwordStdin = false;
  std::string expireTime;
  bool clearExpireTime = false;
  std::string etag;
  std::string requestID;
  Duration wait{std::chrono::minutes(5)};

  // The access to send (without its name) and its mask paths, in the order
  // enabled, public_keys, password_mode, password, expire_time. Reads the
  // password from app's standard input with --password-stdin.
  error update(App& app, kovra::sandbox::v1::SshAccess& out, std::vector<std::string>& paths) const;
};

struct sshGetOptions {
  std::string sandbox;
};

struct sshIssueCredentialOptions {
  std::string sandbox;
  std::string requestID;
};

error sshConnect(App& app, const sshConnectOptions& o);
error sshUpdate(App& app, const sshUpdateOptions& o);
error sshGet(App& app, const sshGetOptions& o);
error sshIssueCredential(App& app, const sshIssueCredentialOptions& o);

// The sandbox and the remote command words of kovra ssh's arguments
// (dashAt: the count of arguments before "--", -1 without one).
error sshArgs(const std::string& commandPath, const std::vector<std::string>& args, int dashAt, std::string& sandbox,
              std::vector<std::string>& words);

// The argument list of ssh. Paths reach ssh with "%" doubled, since ssh
// expands its tokens in them.
std::vector<std::string> sshArgv(const kovra::sandbox::v1::SshRoute& route, const std::string& user,
                                 const std::string& knownHosts, const std::string& alias,
                                 const std::string& identityFile, const std::vector<std::string>& words);
// The ProxyCommand through the broker: one hop, or, with a second broker
// port, `sh -c '<hop> || <hop>'`.
std::string sshBrokerProxyCommand(const kovra::sandbox::v1::SshRoute& route, const std::string& knownHosts);
std::string sshBrokerProxyHop(const std::string& host, const std::string& user, int port,
                              const std::string& knownHosts);
// "kovra-" and 16 hex digits of the SHA-256 of the uid (or, blank, the name).
std::string sshHostKeyAlias(const kovra::sandbox::v1::Sandbox& s);
// 'text', every ' written as '"'"'.
std::string singleQuote(const std::string& text);
// The words as one shell line, quoting those that need it.
std::string shellJoin(const std::vector<std::string>& words);
// a then b, trimmed, without blanks or repeats, first occurrence kept.
std::vector<std::string> mergePublicKeys(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The key values, then the keys of each file (one per line, "#" lines and
// blanks dropped).
error collectPublicKeys(App& app, const std::vector<std::string>& values, const std::vector<std::string>& files,
                        std::vector<std::string>& out);
// The public key of a private key file: its ".pub" file, else ssh-keygen -y.
error publicKeyForIdentityFile(App& app, const std::string& path, std::string& out);
// A leading "~" or "~/" as the home directory.
std::string expandHomePath(App& app, const std::string& path);
// A service word ssh would take for an option or split: refused.
error checkSSHWord(const std::string& sandbox, const std::string& what, const std::string& value);

// The broker's host resolves and one of its ports takes a connection, within
// five seconds.
error checkBrokerRoute(const ContextPtr& ctx, const kovra::sandbox::v1::SshRoute& route);
// Creates the known-hosts file (and its directory) without truncating it.
error ensureKnownHostsFile(const std::string& path);
// The process's environment for the ssh child, without the program's
// credentials, with the askpass entries (replacing inherited ones of the
// same names) when there is a password.
error sshEnvironment(App& app, const std::optional<std::string>& password, std::vector<std::string>& out);
// Runs ssh (the RunCommand hook, else the default runner) and passes its
// exit status on.
error runSSH(App& app, const ContextPtr& ctx, const std::vector<std::string>& argv,
             const std::vector<std::string>& env);

error writeSSHAccess(App& app, const kovra::sandbox::v1::SshAccess& a);
error writeSSHCredential(App& app, const kovra::sandbox::v1::SshCredential& c);

std::unique_ptr<command::Command> sshGetCommand(App& app);
std::unique_ptr<command::Command> sshUpdateCommand(App& app);
std::unique_ptr<command::Command> sshIssueCredentialCommand(App& app);
// kovra ssh, with get, update and issue-credential.
std::unique_ptr<command::Command> sshCommand(App& app);

}  // namespace kovra::cli
