// The model gateway's catalog: providers, models, endpoints and credential
// slot mappings, named by short names (collection/id) or full names as typed.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/parsers.h"

namespace kovra::cli {

struct App;

// The name of a catalog argument in collection: trimmed; blank is a usage
// error; a value with "/" is kept; a bare id becomes collection/id.
[[nodiscard]] error catalogResourceName(const std::string& collection, const std::string& value, std::string& out);

struct catalogProviderFlags {
  std::string parent;
  std::string id;
  std::string provider;
  std::string displayName;
  std::string state;
  std::string providerFamily;
  std::string defaultCredentialSlot;
  bool supportsByok = false;
  std::vector<std::string> defaultRegions;
  std::string sourceKind;
  std::string sourceSnapshotID;
  std::string externalID;
  std::vector<std::string> labels;
  std::string requestID;
  std::set<std::string> given;
};

struct catalogModelFlags {
  std::string parent;
  std::string id;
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
  std::string sourceKind;
  std::string sourceSnapshotID;
  std::string externalID;
  std::vector<std::string> labels;
  std::string requestID;
  std::set<std::string> given;
};

struct catalogEndpointFlags {
  std::string parent;
  std::string id;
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
  std::string sourceKind;
  std::string sourceSnapshotID;
  std::string externalID;
  std::vector<std::string> labels;
  std::string requestID;
  std::set<std::string> given;
};

struct catalogCredentialSlotFlags {
  std::string parent;
  std::string id;
  std::string slot;
  std::string targetRef;
  std::string targetKind;
  std::string description;
  bool disabled = false;
  std::vector<std::string> labels;
  std::string requestID;
  std::set<std::string> given;
};

// The list flags of a catalog list and its --parent.
struct catalogListOptions {
  std::string parent;
  listOptions list;
};

// The catalog's resources, one entry per kind: "providers", "models",
// "endpoints" or "credentialSlotMappings".
[[nodiscard]] error modelCatalogList(App& app, const std::string& collection, const catalogListOptions& o);
[[nodiscard]] error modelCatalogGet(App& app, const std::string& collection, const std::string& arg);
[[nodiscard]] error modelCatalogDelete(App& app, const std::string& collection, const std::string& arg,
                                       const std::string& requestID);

[[nodiscard]] error modelCatalogProviderCreate(App& app, const catalogProviderFlags& f);
[[nodiscard]] error modelCatalogProviderUpdate(App& app, const std::string& path, const std::string& arg,
                                               const catalogProviderFlags& f);
[[nodiscard]] error modelCatalogModelCreate(App& app, const catalogModelFlags& f);
[[nodiscard]] error modelCatalogModelUpdate(App& app, const std::string& path, const std::string& arg,
                                            const catalogModelFlags& f);
[[nodiscard]] error modelCatalogEndpointCreate(App& app, const catalogEndpointFlags& f);
[[nodiscard]] error modelCatalogEndpointUpdate(App& app, const std::string& path, const std::string& arg,
                                               const catalogEndpointFlags& f);
[[nodiscard]] error modelCatalogCredentialSlotCreate(App& app, const catalogCredentialSlotFlags& f);
[[nodiscard]] error modelCatalogCredentialSlotUpdate(App& app, const std::string& path, const std::string& arg,
                                                     const catalogCredentialSlotFlags& f);

}  // namespace kovra::cli
