// The flag sets and value parsers that the command families share: the
// mutation, conditional and list flags, and the parsers of labels,
// environment values, sizes, ports, integrations, volume mounts and enum
// words. Every parser reports a bad value as a usage error in one fixed
// wording that quotes the value as typed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"

namespace google::protobuf {
class EnumDescriptor;
}  // namespace google::protobuf

namespace kovra::sandbox::v1 {
class Port;
class SandboxIntegration;
}  // namespace kovra::sandbox::v1

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

// The values of the list flags of one list command.
struct listOptions {
  std::string filter;    // sent unchanged
  std::string orderBy;   // sent unchanged
  int32_t pageSize = 0;  // 0: the service's default
  std::string pageToken;
  bool all = false;  // fetch every page
};

// The values of a conditional mutation (stop, start, delete and the like).
struct conditionalOptions {
  std::string etag;       // empty for none
  std::string requestID;  // empty for a new one
  Duration wait{0};
};

// The default of --wait: five minutes.
inline constexpr Duration defaultWait = std::chrono::minutes(5);

// --request-id, and --wait when wait is given.
void addMutationFlags(command::Command& cmd, std::string* requestID, Duration* wait);

// --etag ("the etag the <word> must still have"), --request-id and --wait.
void addConditionalFlags(command::Command& cmd, conditionalOptions& o, const std::string& word);

// --filter, --order-by when withOrder, --page-size, --page-token and --all.
void addListFlags(command::Command& cmd, listOptions& o, bool withOrder);

// Repeated key=value values of --<flag> into out (empty when none is
// given); a later key replaces an earlier one.
error parseLabels(const std::string& flag, const std::vector<std::string>& values,
                  std::map<std::string, std::string>& out);

// Repeated KEY=VALUE values of --<flag> into out, as parseLabels.
error envFlags(const std::string& flag, const std::vector<std::string>& values,
               std::map<std::string, std::string>& out);

// A byte size: a positive number of bytes (optionally with B) or of KiB, MiB
// or GiB, at most 2^62 bytes; the empty value gives 0 (none).
error parseSize(const std::string& flag, const std::string& value, int64_t& out);

// A whole, positive number of GiB or TiB, at most 2^62 bytes.
error parseGiB(const std::string& flag, const std::string& value, int64_t& out);

// A port number from 1 to 65535, optionally with :private or :public and
// :http or :tcp in any order and case.
error parsePort(const std::string& value, kovra::sandbox::v1::Port& out);

// Integration values: a provider, optionally =integration, then scopes
// separated by white space. actsAs is the IntegrationActsAs number the
// caller gives (0 for none).
error parseIntegrationsOf(const std::string& flag, const std::vector<std::string>& values, int actsAs,
                          std::vector<kovra::sandbox::v1::SandboxIntegration>& out);
// The text of one integration, as the views show it: "github=ci repo:read,
// for each caller".
std::string integrationText(const kovra::sandbox::v1::SandboxIntegration& integration);

// A volume mount, volume:/path or volume:/path:ro.
error splitVolumeMount(const std::string& value, std::string& volume, std::string& path, bool& readOnly);

// An enum flag's word (any case, "-" or "_", with or without the prefix) to
// its number; the unspecified value is never accepted.
error enumFlag(const std::string& flag, const std::string& value, const std::string& prefix,
               const google::protobuf::EnumDescriptor* type, int& out);

// The flag word of an enum value's name: prefix cut, "_" to "-", lower case
// (EGRESS_MODE_ALLOW_LIST gives allow-list).
std::string enumWord(const std::string& name, const std::string& prefix);

// The name of a child resource: a value with a "/" is a full name and is
// kept; else parent/collection/value. An empty value is a usage error.
error childName(const std::string& parent, const std::string& collection, const std::string& value, std::string& out);

}  // namespace kovra::cli
