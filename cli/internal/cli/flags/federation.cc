// The federation flag value and its text.
#include "cli/internal/cli/flags/federation.h"
#include "cli/internal/cli/frame/args.h"

#include <set>
#include <vector>

#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"
#include "cli/internal/config/error.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

// "generic" maps to itself, so a bare generic word sets the cloud through the same lookup as the
// cloud keys. parseFederation uses this map both to accept keys and to reject values that mix
// clouds.
const std::map<std::string, std::string>& federationKeyClouds() {
  static const std::map<std::string, std::string> clouds = {
      {"aws-role-arn", "aws"},           {"aws-role-session", "aws"},  {"gcp-provider", "gcp"},
      {"gcp-service-account", "gcp"},    {"azure-client-id", "azure"}, {"azure-tenant-id", "azure"},
      {"azure-authority-host", "azure"}, {"generic", "generic"},
  };
  return clouds;
}

namespace {

const char* const flagName = "federation";

// Splits on runs of ASCII white space and drops empty pieces, so " id=a  audience=b " gives
// exactly two words.
std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> words;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !space(s[i])) i++;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

error usage(const std::string& message) { return usageError(message); }

}  // namespace

error parseFederation(const std::string& value, sv1::SandboxFederation& out) {
  const auto& clouds = federationKeyClouds();
  std::map<std::string, std::string> recorded;
  std::string cloud;
  bool primary = false;
  for (const std::string& word : fields(value)) {
    size_t eq = word.find('=');
    bool bare = eq == std::string::npos;
    std::string key = bare ? word : word.substr(0, eq);
    std::string val = bare ? "" : word.substr(eq + 1);
    // primary is taken bare, as primary=true or as primary=false. The last form leaves primary
    // false. It skips the duplicate check, so repeating primary is allowed. Any other value, such
    // as primary=yes, falls through and is rejected as an unknown word.
    if (key == "primary" && (bare || val == "true" || val == "false")) {
      if (bare || val == "true") primary = true;
      continue;
    }
    // Only the bare word generic is accepted. generic=x fails the check below because a non-bare
    // generic key is excluded.
    bool generic = bare && word == "generic";
    if (!generic) {
      // id and audience pass even without '=', recording an empty value that the id/audience check
      // later rejects. Cloud keys need '='.
      bool known = key == "id" || key == "audience" || (!bare && key != "generic" && clouds.count(key) > 0);
      if (!known)
        return usage(std::string("--") + flagName +
                     " takes id=, audience=, the keys of one cloud, generic and primary, not " + quoteGiven(word));
    }
    // Every word except primary is recorded once, so a repeated key, including a second bare
    // generic, is refused.
    if (recorded.count(key) > 0)
      return usage(std::string("--") + flagName + " names " + key + " twice in " + quoteGiven(value));
    recorded[key] = val;
    auto c = clouds.find(key);
    if (c != clouds.end()) {
      // The second cloud seen fails: aws-role-arn=x gcp-provider=y stops at gcp-provider with "not
      // aws and gcp".
      if (!cloud.empty() && cloud != c->second)
        return usage(std::string("--") + flagName + " takes one cloud, not " + cloud + " and " + c->second + ", in " +
                     quoteGiven(value));
      cloud = c->second;
    }
  }
  auto get = [&](const std::string& key) {
    auto it = recorded.find(key);
    return it == recorded.end() ? std::string() : it->second;
  };
  std::string id = get("id"), audience = get("audience");
  // This check comes before the cloud check, so a value lacking both id and a cloud reports the
  // id/audience error.
  if (id.empty() || audience.empty())
    return usage(std::string("--") + flagName + " needs id= and audience=, in " + quoteGiven(value));
  sv1::SandboxFederation f;
  // Any one key of a cloud selects it, so aws-role-session=s alone makes an aws federation with an
  // empty role ARN. Keys not given become empty strings.
  if (cloud == "aws") {
    f.mutable_aws()->set_role_arn(get("aws-role-arn"));
    f.mutable_aws()->set_role_session(get("aws-role-session"));
  } else if (cloud == "gcp") {
    f.mutable_gcp()->set_workload_identity_provider(get("gcp-provider"));
    f.mutable_gcp()->set_service_account(get("gcp-service-account"));
  } else if (cloud == "azure") {
    f.mutable_azure()->set_client_id(get("azure-client-id"));
    f.mutable_azure()->set_tenant_id(get("azure-tenant-id"));
    f.mutable_azure()->set_authority_host(get("azure-authority-host"));
  } else if (cloud == "generic") {
    // Selects the generic case of the cloud oneof with an empty message.
    f.mutable_generic();
  } else {
    return usage(std::string("--") + flagName +
                 " needs a cloud (aws-role-arn=, gcp-provider=, azure-client-id= or generic), in " + quoteGiven(value));
  }
  f.set_id(id);
  f.set_audience(audience);
  f.set_primary(primary);
  // out is written only when every check passed.
  out = std::move(f);
  return nullptr;
}

std::string federationText(const sv1::SandboxFederation& f) {
  std::string text;
  switch (f.cloud_case()) {
    case sv1::SandboxFederation::kAws:
      text = "aws " + f.aws().role_arn();
      if (!f.aws().role_session().empty()) text += " as " + f.aws().role_session();
      break;
    case sv1::SandboxFederation::kGcp:
      text = "gcp " + f.gcp().workload_identity_provider();
      if (!f.gcp().service_account().empty()) text += " as " + f.gcp().service_account();
      break;
    case sv1::SandboxFederation::kAzure:
      text = "azure " + f.azure().client_id() + " in " + f.azure().tenant_id();
      if (!f.azure().authority_host().empty()) text += " at " + f.azure().authority_host();
      break;
    case sv1::SandboxFederation::kGeneric: text = "generic"; break;
    // Covers a oneof with no case set as well as a case this switch does not handle.
    default: text = "another cloud";
  }
  text += ", audience " + f.audience();
  // The token file is shown only when the message carries one; parseFederation never sets it.
  if (!f.token_file().empty()) text += ", token " + f.token_file();
  if (f.primary()) text += ", primary";
  return text;
}

}  // namespace kovra::cli
