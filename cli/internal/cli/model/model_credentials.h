// The credentials group of model: credential bindings, a project's own
// provider credentials held by reference to a secret. The records,
// constructors and run functions of its commands.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/model/model.h"

namespace kovra::cli {

// The flags of a binding create or update; given holds the names of those
// the command line gave (an update sends only those).
struct modelCredentialFlags {
  std::string id;
  std::string displayName;
  std::string provider;
  std::string secretRef;
  bool alwaysUse = false;
  int32_t priority = 0;
  bool fallbackToPlatform = false;
  std::vector<std::string> onlyModels;
  std::vector<std::string> onlyRegions;
  std::string state;
  std::vector<std::string> labels;
  std::string etag;
  std::string requestID;
  std::set<std::string> given;
};

// The records of the other commands; name is the binding argument, an id or
// a full name. Create reads a modelCredentialFlags.
struct modelCredentialsListOptions {
  listOptions list;
};

struct modelCredentialsGetOptions {
  std::string name;
};

// commandPath names the command in the refusal of an update that changes
// nothing.
struct modelCredentialsUpdateOptions {
  std::string name;
  std::string commandPath;
  modelCredentialFlags flags;
};

// validate and evict-cache: the binding and --request-id.
struct modelCredentialsRequestOptions {
  std::string name;
  std::string requestID;
};

struct modelCredentialsDeleteOptions {
  std::string name;
  std::string etag;
  std::string requestID;
};

// Registers a binding's flags: --id, --provider and --secret-ref first on
// create, --etag after --label on update, then --request-id.
void addModelCredentialFlags(command::Command& cmd, modelCredentialFlags& f, bool create);

std::unique_ptr<command::Command> modelCredentialsCommand(App& app);
std::unique_ptr<command::Command> modelCredentialsListCommand(App& app);
std::unique_ptr<command::Command> modelCredentialsGetCommand(App& app);
std::unique_ptr<command::Command> modelCredentialsCreateCommand(App& app);
std::unique_ptr<command::Command> modelCredentialsUpdateCommand(App& app);
std::unique_ptr<command::Command> modelCredentialsValidateCommand(App& app);
std::unique_ptr<command::Command> modelCredentialsEvictCacheCommand(App& app);
std::unique_ptr<command::Command> modelCredentialsDeleteCommand(App& app);

error modelCredentialsList(App& app, const modelCredentialsListOptions& o);
error modelCredentialsGet(App& app, const modelCredentialsGetOptions& o);
error modelCredentialsCreate(App& app, const modelCredentialFlags& f);
error modelCredentialsUpdate(App& app, const modelCredentialsUpdateOptions& o);
error modelCredentialsValidate(App& app, const modelCredentialsRequestOptions& o);
error modelCredentialsEvictCache(App& app, const modelCredentialsRequestOptions& o);
error modelCredentialsDelete(App& app, const modelCredentialsDeleteOptions& o);

}  // namespace kovra::cli
