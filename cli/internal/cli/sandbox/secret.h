// The `secret` command group: the secrets of a project and their numbered
// versions. A secret's value is read only from a file or from standard input
// (never from the command line), sent once in the create or add request,
// never shown, and its buffer is set to zero before the command ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/resource_ops.h"

namespace kovra::sandbox::v1 {
class Secret;
class SecretVersion;
class ListSecretsResponse;
class ListSecretVersionsResponse;
}  // namespace kovra::sandbox::v1

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The most bytes a value holds.
inline constexpr size_t secretValueLimit = 65536;

// The bytes of one secret value in the one buffer that holds them; every
// byte is set to zero when it goes (or on wipe).
class secretValue {
 public:
  secretValue() = default;
  ~secretValue() { wipe(); }
  secretValue(const secretValue&) = delete;
  secretValue& operator=(const secretValue&) = delete;

  std::string bytes;

  // Zeroes the bytes and the capacity beyond them, then empties the buffer.
  void wipe();
};

// `secret create [secret-id]` (an empty id: the service picks one).
struct secretCreateOptions {
  std::string id;
  std::string valueFile;
  bool noValue = false;
  std::string description;
  std::vector<std::string> labels;
  std::string requestID;
};

struct secretUpdateOptions {
  std::string secret;
  std::string description;
  std::vector<std::string> labels;
  bool clearLabels = false;
  std::string etag;
  std::string requestID;
};

struct secretVersionAddOptions {
  std::string secret;
  std::string valueFile;
  std::vector<std::string> labels;
  std::string requestID;
};

struct secretGetOptions {
  std::string secret;
};

struct secretDeleteOptions {
  std::string secret;
  std::string etag;
  std::string requestID;
};

struct secretVersionGetOptions {
  std::string secret;
  std::string version;
};

struct secretVersionListOptions {
  std::string secret;
  listOptions list;
};

struct secretVersionUpdateOptions {
  std::string secret;
  std::string version;
  labelUpdateOptions labels;
};

// enable, disable and destroy of one version.
struct secretVersionStateOptions {
  std::string secret;
  std::string version;
  std::string etag;
  std::string requestID;
};

// Reads the value (unless --no-value), then creates the secret with it.
error secretCreate(App& app, const secretCreateOptions& o);
error secretGet(App& app, const secretGetOptions& o);
error secretList(App& app, const listOptions& o);
// Writes the fields whose flags cmd was given; none is a usage error.
error secretUpdate(App& app, command::Command& cmd, const secretUpdateOptions& o);
error secretDelete(App& app, const secretDeleteOptions& o);
error secretVersionAdd(App& app, const secretVersionAddOptions& o);
error secretVersionGet(App& app, const secretVersionGetOptions& o);
error secretVersionList(App& app, const secretVersionListOptions& o);
// The commands that change one version refuse latest (cmd names them in the
// refusal).
error secretVersionUpdate(App& app, command::Command& cmd, const secretVersionUpdateOptions& o);
error secretVersionEnable(App& app, const command::Command& cmd, const secretVersionStateOptions& o);
error secretVersionDisable(App& app, const command::Command& cmd, const secretVersionStateOptions& o);
error secretVersionDestroy(App& app, const command::Command& cmd, const secretVersionStateOptions& o);

// Reads a value from the file valueFile names, or from standard input when
// it is empty or "-" (refusing a terminal there). usage is the command's
// usage text in the refusal's hint. 1 to 65,536 bytes, taken as they are.
error readSecretValue(App& app, const std::string& valueFile, const std::string& usage, secretValue& out);

// The name of a version of the secret secretName: a version with "/" is a
// full name already; another is appended after "/versions/". An empty one
// is a usage error.
error secretVersionName(const std::string& secretName, const std::string& version, std::string& out);

// Opens the sandbox client and names the version; the client is closed when
// the version cannot be named.
error secretAndVersion(App& app, const std::string& secret, const std::string& version,
                       std::unique_ptr<client::Client>& c, std::string& name);

// Refuses "latest" (or a name ending in "/versions/latest") for the commands
// that change one version, since the version it names moves.
error versionNumberOnly(const command::Command& cmd, const std::string& version);

// The views: rows or proto JSON, and the tables with the next-page note.
error writeSecret(App& app, const sandbox::v1::Secret& secret);
error writeSecretVersion(App& app, const sandbox::v1::SecretVersion& version);
error writeSecretList(App& app, const sandbox::v1::ListSecretsResponse& list);
error writeSecretVersionList(App& app, const sandbox::v1::ListSecretVersionsResponse& list);

// The `secret` group with its `version` subgroup.
std::unique_ptr<command::Command> secretCommand(App& app);

}  // namespace kovra::cli
