// The secret-reference flag family.
#include "cli/internal/cli/flags/secret_reference.h"
#include "cli/internal/cli/frame/args.h"

#include <map>

#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"
#include "cli/internal/command/command.h"
#include "cli/internal/config/error.h"
#include "kovra/sandbox/v1/resources.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

namespace {

// Where the service puts secret files, as the messages name it.
const char* const secretsDirectory = "/run/secrets";

// The name a reference is known by: its path, else its variable.
const std::string& targetName(const sv1::SecretReference& r) {
  // Any reference that is not a path reference is named by its variable.
  return r.target_case() == sv1::SecretReference::kPath ? r.path() : r.env();
}

}  // namespace

// --secret-file is always declared and only hidden without filesAllowed, so a value given to it
// reaches references(), which refuses it with an explanation.
void addSecretFlags(command::Command& cmd, secretFlags& flags, bool filesAllowed, const std::string& helpSuffix) {
  cmd.flags().StringArray(&flags.env, "secret", 0,
                          "a secret as an environment variable: NAME=secret, its newest enabled version, or "
                          "NAME=secret@version; repeat for more" +
                              helpSuffix);
  auto& file = cmd.flags().StringArray(&flags.files, "secret-file", 0,
                                       "a secret as a file under /run/secrets/: path=secret or path=secret@version, "
                                       "such as gcp/key.json=gcp-sa@3; repeat for more" +
                                           helpSuffix);
  file.hidden = !filesAllowed;
}

// "latest", "3" and "12" pass; "", "03", "-1" and "1.0" fail.
bool secretVersionWord(const std::string& word) {
  if (word == "latest") return true;
  if (word.empty() || word[0] == '0') return false;
  for (char c : word)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits at the first "=" and then at the first "@" of the secret. "gcp/key.json=gcp-sa@3" gives
// path "gcp/key.json" and secret "gcp-sa/versions/3"; "API_KEY=db" gives variable API_KEY and
// secret "db". A secret part with an "@" that already holds "/versions/" is refused, so a name
// never gets two version segments.
error parseSecretReference(const std::string& flag, const std::string& value, bool isFile, sv1::SecretReference& out) {
  auto refuse = [&] {
    std::string form = isFile ? "path=secret or path=secret@version" : "NAME=secret or NAME=secret@version";
    // The "@" of a reference names a version, not the end of a password:
    // the value is shown as it was written.
    return usageError("--" + flag + " takes " + form + ", not " + quote(value));
  };
  size_t eq = value.find('=');
  // Refuses a missing "=", an empty target ("=db") and an empty secret ("A=").
  if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) return refuse();
  std::string target = value.substr(0, eq);
  std::string secret = value.substr(eq + 1);
  size_t at = secret.find('@');
  if (at != std::string::npos) {
    std::string id = secret.substr(0, at);
    std::string version = secret.substr(at + 1);
    if (id.empty() || id.find("/versions/") != std::string::npos || !secretVersionWord(version)) return refuse();
    secret = id + "/versions/" + version;
  }
  sv1::SecretReference r;
  r.set_secret(secret);
  if (isFile)
    r.set_path(target);
  else
    r.set_env(target);
  // out is written only after every check passed.
  out = std::move(r);
  return nullptr;
}

// A variable and a file of the same name are different targets.
bool sameSecretTarget(const sv1::SecretReference& a, const sv1::SecretReference& b) {
  if (a.target_case() != b.target_case()) return false;
  return targetName(a) == targetName(b);
}

// --secret-file values are refused before any value is parsed. Each parsed reference is checked
// against all earlier ones of both flags, and the error names the flag of the later value; out is
// only written when every value passed.
error secretFlags::references(bool filesAllowed, std::vector<sv1::SecretReference>& out) const {
  if (!filesAllowed && !files.empty())
    return usageError(std::string("--secret-file writes a file under ") + secretsDirectory +
                      ", which a process does not take: a process takes secrets as environment variables "
                      "(--secret), and a file is the sandbox's (kovra sandbox create or update "
                      "--secret-file)");
  std::vector<sv1::SecretReference> refs;
  auto take = [&](const std::vector<std::string>& values, const std::string& flag, bool isFile) -> error {
    for (const auto& value : values) {
      sv1::SecretReference r;
      if (error err = parseSecretReference(flag, value, isFile, r)) return err;
      for (const auto& earlier : refs)
        if (sameSecretTarget(earlier, r)) return usageError("--" + flag + " names " + targetName(r) + " twice");
      refs.push_back(std::move(r));
    }
    return nullptr;
  };
  if (error err = take(env, "secret", false)) return err;
  if (error err = take(files, "secret-file", true)) return err;
  out = std::move(refs);
  return nullptr;
}

// A current reference is dropped when an unset name equals its name, whatever its kind, or when a
// given reference has the same target. Example: current [env A=db, file k=s], given [env A=db2],
// unset [k] gives [env A=db2].
std::vector<sv1::SecretReference> mergeSecrets(const secretReferences& current,
                                               const std::vector<sv1::SecretReference>& given,
                                               const std::vector<std::string>& unset) {
  std::vector<sv1::SecretReference> merged;
  for (const auto& r : current) {
    const std::string& name = targetName(r);
    bool drop = false;
    for (const auto& u : unset) drop = drop || u == name;
    for (const auto& g : given) drop = drop || sameSecretTarget(r, g);
    if (drop) continue;
    sv1::SecretReference kept = r;
    kept.clear_version();
    merged.push_back(std::move(kept));
  }
  merged.insert(merged.end(), given.begin(), given.end());
  return merged;
}

// Each unset name must be non-empty and without "="; one that equals a given reference's name is
// refused whatever the kind, and the message names that reference's flag.
error checkUnsetSecrets(const std::vector<sv1::SecretReference>& given, const std::vector<std::string>& unset) {
  for (const auto& u : unset) {
    if (u.empty() || u.find('=') != std::string::npos)
      return usageError("--unset-secret takes a secret's variable NAME or file path, not " + quoteGiven(u));
    for (const auto& g : given)
      if (targetName(g) == u) {
        std::string flag = g.target_case() == sv1::SecretReference::kPath ? "secret-file" : "secret";
        return usageError("--" + flag + " and --unset-secret both name " + u);
      }
  }
  return nullptr;
}

error checkUnsetEnv(const google::protobuf::Map<std::string, std::string>& env, const std::vector<std::string>& unset) {
  for (const auto& key : unset) {
    if (key.empty() || key.find('=') != std::string::npos)
      return usageError("--unset-env takes a variable's KEY, not " + quoteGiven(key));
    // A key both set by --env and unset is refused rather than one winning.
    if (env.count(key) > 0) return usageError("--env and --unset-env both name " + key);
  }
  return nullptr;
}

// Splits at every "/", keeping empty parts. An odd count takes the first part as the id and reads
// the rest as pairs, so "db/versions/3" gives ("db", "3") and "db" gives ("db", ""); an even count
// reads pairs from the start. A later "secrets" or "versions" pair overrides an earlier one.
std::pair<std::string, std::string> secretNameParts(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string id, version;
  size_t i = 0;
  if (parts.size() % 2 == 1) {
    id = parts[0];
    i = 1;
  }
  for (; i + 1 < parts.size(); i += 2) {
    if (parts[i] == "secrets") id = parts[i + 1];
    if (parts[i] == "versions") version = parts[i + 1];
  }
  return {id, version};
}

// The requested version comes from the secret name and the resolved one from version(); the
// resolved one is added only when it differs. Secret "db/versions/latest" resolved to 5 gives
// "X=db@latest (version 5)"; "gcp-sa/versions/3" resolved to 3 gives "gcp/key.json=gcp-sa@3".
std::string secretReferenceText(const sv1::SecretReference& r) {
  auto [id, version] = secretNameParts(r.secret());
  std::string text = targetName(r) + "=" + id;
  if (!version.empty()) text += "@" + version;
  if (!r.version().empty()) {
    std::string resolved = secretNameParts(r.version()).second;
    if (!resolved.empty() && resolved != version) text += " (version " + resolved + ")";
  }
  return text;
}

std::vector<row> secretRows(const std::string& prefix, const secretReferences& refs) {
  std::vector<row> rows;
  for (const auto& r : refs)
    rows.push_back(
        {prefix + (r.target_case() == sv1::SecretReference::kPath ? "secret file" : "secret"), secretReferenceText(r)});
  return rows;
}

std::vector<row> envRows(const google::protobuf::Map<std::string, std::string>& env) {
  // A protobuf Map gives no fixed iteration order, so the entries are copied into a std::map to
  // list them sorted.
  std::map<std::string, std::string> sorted(env.begin(), env.end());
  std::vector<row> rows;
  for (const auto& [k, v] : sorted) rows.push_back({"env", k + "=" + v});
  return rows;
}

}  // namespace kovra::cli
