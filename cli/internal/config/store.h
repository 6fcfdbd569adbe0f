// The two files of the configuration directory and their records:
// config.yaml (the profiles and their settings) and credentials.yaml (each
// profile's API key or sign-in), read and written whole.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"

namespace kovra::config {

// The settings of one profile, stored as Set leaves them.
struct Profile {
  std::string Project;
  std::string Organization;
  std::string Environment;
  std::string APIDomain;
  std::string Issuer;
  std::map<std::string, std::string> Endpoints;  // API name to address

  // Changes one setting (keys: project, organization, environment,
  // apiDomain, issuer, endpoints.<api>), normalising and checking the value.
  error Set(std::string_view key, std::string_view value);
  // Clears one setting; the last endpoint removed leaves no endpoints.
  error Unset(std::string_view key);
  // The stored value of a key, empty when none.
  std::string Get(std::string_view key) const;

  bool operator==(const Profile&) const = default;
};

// The content of config.yaml.
struct File {
  std::string CurrentProfile;
  std::map<std::string, Profile> Profiles;

  // The profile names, sorted byte by byte.
  std::vector<std::string> ProfileNames() const;
};

// A profile's device sign-in.
struct StoredSignIn {
  std::string Issuer;
  std::string TokenEndpoint;
  std::string RevocationEndpoint;
  std::string RefreshToken;
  std::string AccessToken;
  TimePoint AccessTokenExpireTime{};  // the zero TimePoint when unknown
  std::string Subject;
  std::string Email;
  std::string Organization;

  bool operator==(const StoredSignIn&) const = default;
};

// A profile's credential: an API key or a sign-in.
struct StoredCredential {
  std::string APIKey;
  std::optional<StoredSignIn> SignIn;

  bool operator==(const StoredCredential&) const = default;
};

// The content of credentials.yaml.
struct Credentials {
  std::map<std::string, StoredCredential> Profiles;
};

// The configuration directory and its files.
struct Store {
  std::string Dir;

  std::string ConfigPath() const { return Dir + "/config.yaml"; }
  std::string CredentialsPath() const { return Dir + "/credentials.yaml"; }
  std::string LockPath() const { return Dir + "/credentials.yaml.lock"; }

  // A missing file reads as an empty record.
  error Load(File& out) const;
  error LoadCredentials(Credentials& out) const;
  // Replaces the file whole (mode 0600; the directory is made 0700 when
  // missing).
  error Save(const File& file) const;
  error SaveCredentials(const Credentials& credentials) const;
};

using GetenvFunc = std::function<std::string(const std::string& name)>;
using UserConfigDirFunc = std::function<error(std::string& dir)>;

// The configuration directory: KOVRA_CONFIG_DIR (trimmed) when set, else the
// user's configuration directory joined with "kovra".
error DefaultDir(const GetenvFunc& getenv, const UserConfigDirFunc& userConfigDir, std::string& dir);

// The YAML texts of the two records, as Save and SaveCredentials write them,
// and their readers (false on a text that is not such a record).
std::string EncodeFile(const File& file);
std::string EncodeCredentials(const Credentials& credentials);
bool DecodeFile(const std::string& text, File& out);
bool DecodeCredentials(const std::string& text, Credentials& out);

}  // namespace kovra::config
