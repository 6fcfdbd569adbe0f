// The revision flag set and the revision builder: the flags that describe
// what a workload's instances run, the predicates the commands ask of them,
// and `build`, which turns the flags, a `--spec` file and the command after
// `--` into a Revision and the update-mask paths it writes.
//
// How a command uses it:
//   revisionOptions rev;                       // in the command's options record
//   addRevisionFlags(cmd, rev, "description");   // or "revision-description"
//   addRevisionUpdateFlags(cmd, rev);          // revision create and deploy only
//   ...
//   Revision r; std::optional<std::vector<std::string>> paths;
//   if (error err = build(rev, app, cmd, after, r, paths)) return err;
//   // paths: none for a --spec revision (send no update mask), else the mask
//   // paths in their fixed order (send a mask, even an empty one).
//   mergeBase(rev, ctx, client, cmd, r);       // env and secrets over the base
//
// A flag counts as given when the command defines it and it appeared on the
// command line with any value, its zero value included (`flagGiven`).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/flags/egress.h"
#include "cli/internal/cli/flags/image_login.h"
#include "cli/internal/cli/flags/secret_reference.h"
#include "kovra/sandbox/v1/resources.pb.h"

namespace kovra::workloads::v1 {
class Revision;
}  // namespace kovra::workloads::v1
namespace kovra::sandbox::v1 {
class VolumeMount;
}  // namespace kovra::sandbox::v1
namespace kovra::client {
class Client;
}  // namespace kovra::client
namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;
struct workloadFlags;

// The values of the revision flags of one command.
struct revisionOptions {
  std::string spec;
  std::string templ;  // --template
  std::string image;
  std::string snapshot;
  int32_t milliCPUs = 0;
  std::string memory;
  std::string disk;
  std::vector<std::string> env;
  secretFlags secrets;
  std::vector<std::string> volumes;
  Duration timeout{0};
  std::vector<std::string> integrations;
  std::vector<std::string> workloadIntegrations;
  std::vector<std::string> federations;
  bool modelGateway = false;
  std::string modelGatewayPolicy;
  egressOptions egress;
  imageLogin login;
  std::vector<std::string> namespaces;
  std::string workdir;
  std::string user;
  int32_t port = 0;
  std::string protocol;
  std::string healthPath;
  Duration healthInterval{0};
  Duration idleTimeout{0};
  Duration maxLifetime{0};
  int32_t maxConcurrent = 0;
  Duration invocationTimeout{0};
  int32_t minInstances = 0;
  int32_t maxInstances = 0;
  int32_t maxRetries = 0;
  Duration attemptTimeout{0};
  Duration runTimeout{0};
  Duration stopTimeout{0};
  int32_t instances = 0;
  std::string description;
  std::string baseRevision;
  std::string descriptionFlag;  // "description" or "revision-description"
  std::string fleet;
  std::string provider;
  std::string region;
  std::string pool;
  // Switches of addRevisionUpdateFlags.
  bool noModelGateway = false;
  bool noIntegrations = false;
  bool noWorkflowNamespaces = false;
  bool noFederations = false;
  bool noTimeout = false;
  bool noEnv = false;
  std::vector<std::string> unsetEnv;
  bool noSecrets = false;
  std::vector<std::string> unsetSecrets;
  bool noCommand = false;
  // Filled by build: the parsed --env values and --secret/--secret-file
  // references, which mergeBase lays over the base revision's.
  std::map<std::string, std::string> setEnv;
  std::vector<sandbox::v1::SecretReference> setSecrets;
};

// The 44 revision flags in their fixed order, without the description flag
// and without the update-only switches.
extern const std::vector<std::string> revisionFlagNames;

// The flags that describe a revision; descriptionFlag names the flag of the
// revision's description ("description" or "revision-description").
void addRevisionFlags(command::Command& cmd, revisionOptions& o, const std::string& descriptionFlag);
// The switches that only a derived revision takes (--no-env, --unset-env, ...).
void addRevisionUpdateFlags(command::Command& cmd, revisionOptions& o);

// Whether cmd defines the flag and it was given on the command line.
bool flagGiven(command::Command& cmd, const std::string& name);
// "revision-description" when cmd defines it, else "description".
std::string flagDescriptionOf(command::Command& cmd);
// Whether a workload create writes a first revision: a command after --, any
// revision flag given, or the description flag given.
bool writesRevision(command::Command& cmd, const std::vector<std::string>& after);
// --env or --unset-env given.
bool editsEnv(const revisionOptions& o, command::Command& cmd);
// --secret, --secret-file or --unset-secret given.
bool editsSecrets(const revisionOptions& o, command::Command& cmd);
// editsEnv or editsSecrets: the base revision's env or secrets are merged.
bool editsBase(const revisionOptions& o, command::Command& cmd);

// Builds the revision of the flags, the --spec file and the command words
// after --. paths is none for a --spec revision, else the mask paths (maybe
// empty) in the builder's fixed order. Reads the registry password from the
// app's standard input when --image-password-stdin is given. Its own failures
// are usage errors.
error build(revisionOptions& o, App& app, command::Command& cmd, const std::vector<std::string>& after,
            workloads::v1::Revision& out, std::optional<std::vector<std::string>>& paths);

// One --volume value (volume:/path or volume:/path:ro).
error parseVolume(const std::string& value, sandbox::v1::VolumeMount& out);

// Lays the built revision's env and secrets over those of its base revision
// (read with GetRevision), when the command edits them and has no --spec.
error mergeBase(const revisionOptions& o, const ContextPtr& ctx, const client::Client& c, command::Command& cmd,
                workloads::v1::Revision& rev);

// The latest revision of the workload that the selectors name (by the one
// non-empty selector: service, job, worker, else agent); empty when it has
// none.
error latestRevision(const ContextPtr& ctx, const client::Client& c, const std::string& workload,
                     const workloadFlags& selectors, std::string& out);

}  // namespace kovra::cli
