// The catalog group of model: providers, models, endpoints and credential
// slot mappings, named by short names (collection/id) or full names as typed.
// The records, constructors and run functions of their commands.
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

// The name of a catalog argument in collection: trimmed; blank is a usage
// error; a value with "/" is kept; a bare id becomes collection/id.
error catalogResourceName(const std::string& collection, const std::string& value, std::string& out);

// What the create and update records of every catalog resource keep besides
// their own fields. parent, id and labels are create's alone; given holds
// the names of the flags the command line gave (an update sends only those).
struct catalogCommonFlags {
  std::string parent;
  std::string id;
  std::vector<std::string> labels;
  std::string requestID;
  std::set<std::string> given;
};

// The fields of providers, models and endpoints that tell where an entry
// came from.
struct catalogSourceFlags {
  std::string sourceKind;
  std::string sourceSnapshotID;
  std::string externalID;
};

struct catalogProviderFlags : catalogCommonFlags, catalogSourceFlags {
  std::string provider;
  std::string displayName;
  std::string state;
  std::string providerFamily;
  std::string defaultCredentialSlot;
  bool supportsByok = false;
  std::vector<std::string> defaultRegions;
};

struct catalogModelFlags : catalogCommonFlags, catalogSourceFlags {
  std::string model;
  std::string displayName;
  std::vector<std::string> supportedWireFormats;
  std::string description;
  int64_t contextLength = 0;
  int64_t maxOutputTokens = 0;
  bool supportsTools = false;
  bool supportsVision = false;
  bool supportsStreaming = false;
  bool supportsAudio = false;
  bool supportsReasoning = false;
  bool supportsEmbeddings = false;
};

struct catalogEndpointFlags : catalogCommonFlags, catalogSourceFlags {
  std::string provider;
  std::string model;
  std::string region;
  std::string state;
  std::string healthStatus;
  std::string providerModel;
  std::string baseURL;
  std::string credentialSlot;
  std::vector<std::string> wireFormats;
  bool supportsZDR = false;
  bool logsPrompts = false;
  bool usesTrainingData = false;
  std::vector<std::string> certifications;
  int64_t maxInputTokens = 0;
  int64_t maxOutputTokens = 0;
  bool supportsTools = false;
  bool supportsVision = false;
  bool supportsAudio = false;
  bool supportsReasoning = false;
  bool supportsCacheCtrl = false;
  bool supportsRealtime = false;
  int32_t priority = 0;
  int64_t inputPriceMicros = 0;
  int64_t outputPriceMicros = 0;
  std::string pricingSnapshotID;
};

struct catalogCredentialSlotFlags : catalogCommonFlags {
  std::string slot;
  std::string targetRef;
  std::string targetKind;
  std::string description;
  bool disabled = false;
};

// The records of the other commands of every resource; name is the
// argument, an id or a resource name. Create reads the resource's flags.
struct catalogListOptions {
  std::string parent;
  listOptions list;
};

struct catalogGetOptions {
  std::string name;
};

// commandPath names the command in the refusal of an update that changes
// nothing.
template <class Flags>
struct catalogUpdateOptions {
  std::string name;
  std::string commandPath;
  Flags flags;
};

struct catalogDeleteOptions {
  std::string name;
  std::string requestID;
};

// Register a resource's flags; create also registers --parent, --id and
// --label (and --slot for credential slots), which update does not have.
void addCatalogProviderFlags(command::Command& cmd, catalogProviderFlags& f, bool create);
void addCatalogModelFlags(command::Command& cmd, catalogModelFlags& f, bool create);
void addCatalogEndpointFlags(command::Command& cmd, catalogEndpointFlags& f, bool create);
void addCatalogCredentialSlotFlags(command::Command& cmd, catalogCredentialSlotFlags& f, bool create);

std::unique_ptr<command::Command> modelCatalogCommand(App& app);

// catalog provider
std::unique_ptr<command::Command> modelCatalogProviderCommand(App& app);
std::unique_ptr<command::Command> modelCatalogProviderListCommand(App& app);
std::unique_ptr<command::Command> modelCatalogProviderGetCommand(App& app);
std::unique_ptr<command::Command> modelCatalogProviderCreateCommand(App& app);
std::unique_ptr<command::Command> modelCatalogProviderUpdateCommand(App& app);
std::unique_ptr<command::Command> modelCatalogProviderDeleteCommand(App& app);
error modelCatalogProviderList(App& app, const catalogListOptions& o);
error modelCatalogProviderGet(App& app, const catalogGetOptions& o);
error modelCatalogProviderCreate(App& app, const catalogProviderFlags& f);
error modelCatalogProviderUpdate(App& app, const catalogUpdateOptions<catalogProviderFlags>& o);
error modelCatalogProviderDelete(App& app, const catalogDeleteOptions& o);

// catalog model
std::unique_ptr<command::Command> modelCatalogModelCommand(App& app);
std::unique_ptr<command::Command> modelCatalogModelListCommand(App& app);
std::unique_ptr<command::Command> modelCatalogModelGetCommand(App& app);
std::unique_ptr<command::Command> modelCatalogModelCreateCommand(App& app);
std::unique_ptr<command::Command> modelCatalogModelUpdateCommand(App& app);
std::unique_ptr<command::Command> modelCatalogModelDeleteCommand(App& app);
error modelCatalogModelList(App& app, const catalogListOptions& o);
error modelCatalogModelGet(App& app, const catalogGetOptions& o);
error modelCatalogModelCreate(App& app, const catalogModelFlags& f);
error modelCatalogModelUpdate(App& app, const catalogUpdateOptions<catalogModelFlags>& o);
error modelCatalogModelDelete(App& app, const catalogDeleteOptions& o);

// catalog endpoint
std::unique_ptr<command::Command> modelCatalogEndpointCommand(App& app);
std::unique_ptr<command::Command> modelCatalogEndpointListCommand(App& app);
std::unique_ptr<command::Command> modelCatalogEndpointGetCommand(App& app);
std::unique_ptr<command::Command> modelCatalogEndpointCreateCommand(App& app);
std::unique_ptr<command::Command> modelCatalogEndpointUpdateCommand(App& app);
std::unique_ptr<command::Command> modelCatalogEndpointDeleteCommand(App& app);
error modelCatalogEndpointList(App& app, const catalogListOptions& o);
error modelCatalogEndpointGet(App& app, const catalogGetOptions& o);
error modelCatalogEndpointCreate(App& app, const catalogEndpointFlags& f);
error modelCatalogEndpointUpdate(App& app, const catalogUpdateOptions<catalogEndpointFlags>& o);
error modelCatalogEndpointDelete(App& app, const catalogDeleteOptions& o);

// catalog credential-slot
std::unique_ptr<command::Command> modelCatalogCredentialSlotCommand(App& app);
std::unique_ptr<command::Command> modelCatalogCredentialSlotListCommand(App& app);
std::unique_ptr<command::Command> modelCatalogCredentialSlotGetCommand(App& app);
std::unique_ptr<command::Command> modelCatalogCredentialSlotCreateCommand(App& app);
std::unique_ptr<command::Command> modelCatalogCredentialSlotUpdateCommand(App& app);
std::unique_ptr<command::Command> modelCatalogCredentialSlotDeleteCommand(App& app);
error modelCatalogCredentialSlotList(App& app, const catalogListOptions& o);
error modelCatalogCredentialSlotGet(App& app, const catalogGetOptions& o);
error modelCatalogCredentialSlotCreate(App& app, const catalogCredentialSlotFlags& f);
error modelCatalogCredentialSlotUpdate(App& app, const catalogUpdateOptions<catalogCredentialSlotFlags>& o);
error modelCatalogCredentialSlotDelete(App& app, const catalogDeleteOptions& o);

}  // namespace kovra::cli
