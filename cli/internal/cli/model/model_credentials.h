// Credential bindings: a project's own provider credentials, held by
// reference to a secret.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/parsers.h"

namespace kovra::cli {

struct App;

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

[[nodiscard]] error modelCredentialsList(App& app, const listOptions& o);
[[nodiscard]] error modelCredentialsGet(App& app, const std::string& binding);
[[nodiscard]] error modelCredentialsCreate(App& app, const modelCredentialFlags& f);
[[nodiscard]] error modelCredentialsUpdate(App& app, const std::string& path, const std::string& binding,
                                           const modelCredentialFlags& f);
[[nodiscard]] error modelCredentialsValidate(App& app, const std::string& binding, const std::string& requestID);
[[nodiscard]] error modelCredentialsEvictCache(App& app, const std::string& binding, const std::string& requestID);
[[nodiscard]] error modelCredentialsDelete(App& app, const std::string& binding, const std::string& etag,
                                           const std::string& requestID);

}  // namespace kovra::cli
