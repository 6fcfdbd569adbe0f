// Secret references: secrets delivered to a sandbox's processes as
// environment variables (`--secret NAME=secret[@version]`) or as files under
// /run/secrets (`--secret-file path=secret[@version]`). Declares the flags,
// parses them, merges them into a sandbox's references on an update, checks
// the unset flags, and writes the rows of references and variables.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/output.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
template <typename Key, typename T>
class Map;
}  // namespace google::protobuf

namespace kovra::sandbox::v1 {
class SecretReference;
}  // namespace kovra::sandbox::v1

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

using secretReferences = google::protobuf::RepeatedPtrField<sandbox::v1::SecretReference>;

struct secretFlags {
  std::vector<std::string> env;    // the --secret values, in order
  std::vector<std::string> files;  // the --secret-file values, in order

  bool given() const { return !env.empty() || !files.empty(); }
  // The references of every --secret value, then every --secret-file value.
  // Without filesAllowed any --secret-file value is refused.
  error references(bool filesAllowed, std::vector<sandbox::v1::SecretReference>& out) const;
};

// Declares --secret and --secret-file (hidden without filesAllowed), each
// help followed by helpSuffix.
void addSecretFlags(command::Command& cmd, secretFlags& flags, bool filesAllowed, const std::string& helpSuffix);

// One value of --secret (isFile false) or --secret-file.
error parseSecretReference(const std::string& flagName, const std::string& value, bool isFile,
                           sandbox::v1::SecretReference& out);
// "latest", or a positive decimal number without sign or leading zero.
bool secretVersionWord(const std::string& word);
// Both variables or both files, of one name.
bool sameSecretTarget(const sandbox::v1::SecretReference& a, const sandbox::v1::SecretReference& b);

// The references an update sends: the current ones that are neither unset
// nor replaced (their resolved version cleared), then the given ones.
std::vector<sandbox::v1::SecretReference> mergeSecrets(const secretReferences& current,
                                                       const std::vector<sandbox::v1::SecretReference>& given,
                                                       const std::vector<std::string>& unsetNames);

// Checks the --unset-secret values against themselves and the given ones.
error checkUnsetSecrets(const std::vector<sandbox::v1::SecretReference>& given,
                        const std::vector<std::string>& unsetNames);
// Checks the --unset-env keys against themselves and the --env map.
error checkUnsetEnv(const google::protobuf::Map<std::string, std::string>& env,
                    const std::vector<std::string>& unsetKeys);

// The secret id and version of a secret or secret-version name ("db" and "3"
// of projects/p/secrets/db/versions/3).
std::pair<std::string, std::string> secretNameParts(const std::string& name);
// "API_KEY=db (version 7)", "gcp/key.json=gcp-sa@3".
std::string secretReferenceText(const sandbox::v1::SecretReference& ref);
// One "secret" or "secret file" row per reference, keys behind keyPrefix.
std::vector<row> secretRows(const std::string& keyPrefix, const secretReferences& references);
// One "env" row per variable, in byte order of the names.
std::vector<row> envRows(const google::protobuf::Map<std::string, std::string>& env);

}  // namespace kovra::cli
