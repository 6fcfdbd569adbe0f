// The sandbox list's owner logic and table, and the option records and run
// functions of list, update, stop, start and delete. Their constructors are
// declared with the sandbox group in sandbox.h.
#pragma once

#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/flags/egress.h"
#include "cli/internal/cli/flags/lifecycle.h"
#include "cli/internal/cli/flags/secret_reference.h"
#include "cli/internal/cli/frame/parsers.h"

namespace kovra::sandbox::v1 {
class ListSandboxesResponse;
}  // namespace kovra::sandbox::v1

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The list flags and --include-owned.
struct sandboxListOptions {
  listOptions list;
  bool includeOwned = false;
};

// `sandbox update <sandbox>` and its flags.
struct sandboxUpdateOptions {
  std::string sandbox;
  std::vector<std::string> labels;
  bool clearLabels = false;
  std::vector<std::string> env;
  std::vector<std::string> unsetEnv;
  bool clearEnv = false;
  secretFlags secrets;
  std::vector<std::string> unsetSecrets;
  bool clearSecrets = false;
  std::vector<std::string> integrations;
  bool clearIntegrations = false;
  bool allPorts = false;
  std::string allPortsAccess;
  egressOptions egress;
  lifecycleOptions lifecycle;
  std::string etag;
  std::string requestID;
};

// stop, start and delete: the sandbox and --etag, --request-id and --wait.
struct sandboxStateOptions : conditionalOptions {
  std::string sandbox;
};

// Lists the sandboxes; unless --include-owned or a filter on owner, the owned
// ones are left out and counted in a note.
error sandboxList(App& app, const sandboxListOptions& o);
// Writes what the flags cmd was given write; a change of one variable or
// secret reads the sandbox first and merges. None given is a usage error.
error sandboxUpdate(App& app, command::Command& cmd, const sandboxUpdateOptions& o);
error sandboxStop(App& app, const sandboxStateOptions& o);
error sandboxStart(App& app, const sandboxStateOptions& o);
error sandboxDelete(App& app, const sandboxStateOptions& o);

// Whether a list filter compares the owner itself: a term on owner outside
// any double-quoted string (owner = "x", (owner:x), but not labels.owner).
bool filterNamesOwner(const std::string& filter);

// The filter a list sends: the user's filter, behind the clause that keeps
// owned sandboxes out (owner = "") or, for the count of the hidden ones,
// keeps only them (owner != "").
std::string ownerFilter(const std::string& clause, const std::string& filter);

// The faint note on standard error that count owned sandboxes were left out
// (more: the count is only a first page); nothing for 0.
error hiddenOwnedHint(App& app, int count, bool more);

// The list as proto JSON, or as a table (ID, STATE, CREATED and, withOwner,
// OWNER) followed by the next-page note.
error writeSandboxList(App& app, const sandbox::v1::ListSandboxesResponse& list, bool withOwner);

}  // namespace kovra::cli
