// The effective settings of one command: which profile, project,
// organization, environment, credential and service addresses it uses, each
// with where it came from (a flag, a variable, the profile, the environment
// table, the default, the stored sign-in or a derivation).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/base/errors.h"
#include "cli/internal/config/environments.h"
#include "cli/internal/config/error.h"
#include "cli/internal/config/store.h"

namespace kovra::config {

// Where a setting came from: "flag", "variable", "profile", "environment",
// "default", "signIn", "issuer", "apiDomain", "endpoints.sandbox" or "unset".
using Source = std::string;

// A setting and its source.
struct Value {
  std::string Value;
  std::string Source;

  // Whether anything gave a value.
  bool Set() const { return !Source.empty() && Source != "unset"; }
};

struct Resolved {
  struct Value Profile;
  bool ProfileExists = false;  // the name is a profile of config.yaml
  struct Value APIKey;
  std::optional<StoredSignIn> SignIn;  // the profile's stored sign-in
  struct Value Project;
  struct Value Organization;
  struct Value Environment;
  struct Value Issuer;
  struct Value APIDomain;
  struct Value Console;
  std::map<std::string, struct Value> Endpoints;  // every API: its explicit endpoint

  // The record of the environment named by Environment (empty when the name
  // is unknown), and the error of an unknown name that did not come from the
  // flag; set by Resolve.
  config::Environment environment;
  error environmentErr;

  // The API's address and its source.
  error Endpoint(std::string_view api, struct Value& out) const;
  // "apiKey" or "signIn".
  error Credential(std::string& out) const;
  // The normalised issuer to sign in at.
  error RequireIssuer(std::string& out) const;
};

// The profile name: --profile, KOVRA_PROFILE, the current profile of
// config.yaml, "default". A bad name is a usage error.
error SelectProfile(const Flags& flags, const GetenvFunc& getenv, const std::string& currentProfile, struct Value& out);

// The settings of one command from the flags, the variables and the two
// files. An unknown environment from --environment is a usage error.
error Resolve(const Flags& flags, const GetenvFunc& getenv, const File& file, const Credentials& credentials,
              Resolved& out);

}  // namespace kovra::config
