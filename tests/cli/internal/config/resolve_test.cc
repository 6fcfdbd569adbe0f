/*
 * Checks Resolve, which merges flags, variables read through a getenv function, the config File
 * and stored Credentials into a Resolved. Each Value in the Resolved carries the name of its
 * source. Inputs holds the four inputs and resolves them, with variables looked up in a map. The
 * tests cover the order flag, then variable, then profile, then default; the checks on profile
 * names; unknown environments, which fail at once from a flag and later otherwise; the rules by
 * which an endpoint is derived; the identity endpoint; and the choice between an API key and a
 * sign-in.
 */
#include "cli/internal/config/resolve.h"

#include <gtest/gtest.h>

#include <map>

namespace kovra::config {
namespace {

// This is true only when the error chain holds a config Error marked Usage, so a plain error
// counts as not usage.
bool isUsage(const error& err) {
  auto* e = find<Error>(err);
  return e != nullptr && e->Usage;
}

// The inputs of one resolution; each test fills in what it needs.
struct Inputs {
  Flags flags;
  std::map<std::string, std::string> vars;
  File file;
  Credentials credentials;

  error resolve(Resolved& out) const {
    // A missing variable and an empty one both read as "". Setting a variable to "" therefore
    // behaves as if it were not set.
    auto getenv = [this](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    return Resolve(flags, getenv, file, credentials, out);
  }
  Resolved resolved() const {
    Resolved r;
    error err = resolve(r);
    // A failed resolution is recorded with a non-fatal EXPECT and r is still returned, so the
    // calling test runs on.
    EXPECT_EQ(err, nullptr) << (err ? err->message() : "");
    return r;
  }
};

// An error is folded into "error: <message>", so one string compares either outcome. source is
// written only on success; in the table tests a fresh empty source therefore stays "" for error
// cases, which is what they expect.
std::string endpointOf(const Resolved& r, const std::string& api, std::string* source = nullptr) {
  Value v;
  error err = r.Endpoint(api, v);
  if (err) return "error: " + err->message();
  if (source) *source = v.Source;
  return v.Value;
}

const char* noModelsAddress =
    "No address for the models service: set an environment with kovra config set environment nonprod or "
    "KOVRA_ENVIRONMENT, an API domain with kovra config set apiDomain <domain> or KOVRA_API_DOMAIN, or the "
    "service's endpoint with kovra config set endpoints.models <url> or KOVRA_MODELS_ENDPOINT.";

// With nothing given, the profile and the environment come from defaults, "default" and
// "production". Every other Value is unset, and Endpoint, Credential and RequireIssuer each
// explain how to supply what is missing.
TEST(Resolve, NothingConfigured) {
  Resolved r = Inputs{}.resolved();
  EXPECT_EQ(r.Profile.Value, "default");
  EXPECT_EQ(r.Profile.Source, "default");
  EXPECT_FALSE(r.ProfileExists);
  EXPECT_EQ(r.Environment.Value, "production");
  EXPECT_EQ(r.Environment.Source, "default");
  for (const Value* v : {&r.APIKey, &r.Project, &r.Organization, &r.Issuer, &r.APIDomain, &r.Console}) {
    EXPECT_EQ(v->Source, "unset");
    EXPECT_FALSE(v->Set());
  }
  EXPECT_EQ(endpointOf(r, "models"), std::string("error: ") + noModelsAddress);
  std::string kind;
  EXPECT_EQ(r.Credential(kind)->message(),
            "No API key or sign-in for profile default: run kovra auth login, set KOVRA_API_KEY, or pipe a key to "
            "kovra auth login --with-api-key.");
  std::string issuer;
  EXPECT_EQ(r.RequireIssuer(issuer)->message(),
            std::string("No identity issuer to sign in at: set an environment with kovra config set environment "
                        "nonprod or KOVRA_ENVIRONMENT, or the issuer with kovra config set issuer <url> or "
                        "KOVRA_ISSUER (the tenant's sign-in host, such as ") +
                NonprodIssuer + ").");
}

TEST(Resolve, FlagThenVariableThenProfileThenDefault) {
  Inputs s;
  s.file.CurrentProfile = "cur";
  s.file.Profiles["cur"].Project = "from-profile";
  s.file.Profiles["cur"].Organization = "organizations/p";
  s.vars["KOVRA_PROJECT"] = "from-var";
  s.flags.Project = "  from-flag ";
  Resolved r = s.resolved();
  EXPECT_EQ(r.Profile.Value, "cur");
  EXPECT_EQ(r.Profile.Source, "profile");
  EXPECT_TRUE(r.ProfileExists);
  EXPECT_EQ(r.Project.Value, "from-flag");
  EXPECT_EQ(r.Project.Source, "flag");
  EXPECT_EQ(r.Organization.Source, "profile");

  // A blank flag counts as not given, so the variable wins.
  s.flags.Project = "   ";  // blank counts as not given
  EXPECT_EQ(s.resolved().Project.Value, "from-var");
  // The empty variable is skipped in the same way, falling through to the profile.
  s.vars["KOVRA_PROJECT"] = "";
  EXPECT_EQ(s.resolved().Project.Source, "profile");

  // A blank KOVRA_PROFILE is ignored, so the file's current profile still applies.
  s.vars["KOVRA_PROFILE"] = "  ";
  EXPECT_EQ(s.resolved().Profile.Value, "cur");
  s.vars["KOVRA_PROFILE"] = "var";
  EXPECT_EQ(s.resolved().Profile.Source, "variable");
  // No profile named "var" is in the file, so the resolved profile does not exist there.
  EXPECT_FALSE(s.resolved().ProfileExists);
  s.flags.Profile = "flag";
  EXPECT_EQ(s.resolved().Profile.Source, "flag");
}

// Three sources each carry an unacceptable name: a flag with a slash, a 64-character variable, and
// a current profile with a space. All three are refused as usage errors.
TEST(Resolve, BadProfileNameIsUsageFromAnySource) {
  for (int i = 0; i < 3; i++) {
    Inputs s;
    if (i == 0) s.flags.Profile = "a/b";
    if (i == 1) s.vars["KOVRA_PROFILE"] = std::string(64, 'x');
    if (i == 2) s.file.CurrentProfile = "a b";
    Resolved r;
    error err = s.resolve(r);
    ASSERT_NE(err, nullptr) << i;
    EXPECT_TRUE(isUsage(err));
  }
}

// An unknown environment from a flag fails Resolve itself as a usage error. From a variable or a
// profile, Resolve succeeds and the same message surfaces later, not as usage, only when an
// address or issuer is asked for.
TEST(Resolve, UnknownEnvironmentFromFlagIsUsageElsewhereDeferred) {
  Inputs s;
  s.flags.Environment = "staging";
  Resolved r;
  error err = s.resolve(r);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(isUsage(err));
  EXPECT_EQ(err->message(), "\"staging\" is not an environment: use one of nonprod, production.");

  for (int i = 0; i < 2; i++) {
    Inputs d;
    d.vars["KOVRA_API_KEY"] = "k";
    if (i == 0) d.vars["KOVRA_ENVIRONMENT"] = "staging";
    if (i == 1) d.file.Profiles["default"].Environment = "staging";
    d.vars["KOVRA_SANDBOX_ENDPOINT"] = "http://127.0.0.1:1";
    Resolved ok = d.resolved();
    std::string kind;
    EXPECT_EQ(ok.Credential(kind), nullptr);  // commands that need no address still work
    Value v;
    error epErr = ok.Endpoint("sandbox", v);
    ASSERT_NE(epErr, nullptr);
    EXPECT_FALSE(isUsage(epErr));
    EXPECT_EQ(epErr->message(), "\"staging\" is not an environment: use one of nonprod, production.");
    std::string issuer;
    // RequireIssuer returns the very error object Endpoint returned, as the pointers compare
    // equal.
    EXPECT_EQ(ok.RequireIssuer(issuer), epErr);
  }
}

TEST(Endpoint, DerivationRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::map<std::string, std::string> profileEndpoints;
    std::string api;
    std::string want;
    std::string source;
  } cases[] = {
      {"explicit endpoint, slashes dropped",
       {{"KOVRA_MODELS_ENDPOINT", "http://m:1/"}},
       {},
       "models",
       "http://m:1",
       "variable"},
      {"profile endpoint", {}, {{"models", "https://m"}}, "models", "https://m", "profile"},
      {"sibling sandbox endpoint", {}, {{"sandbox", "http://s:9//"}}, "workloads", "http://s:9", "endpoints.sandbox"},
      {"sibling for events",
       {{"KOVRA_SANDBOX_ENDPOINT", "http://s:9"}},
       {},
       "events",
       "http://s:9",
       "endpoints.sandbox"},
      {"no sibling for models",
       {},
       {{"sandbox", "http://s:9"}},
       "models",
       std::string("error: ") + noModelsAddress,
       ""},
      {"api domain with port beats the sibling",
       {{"KOVRA_API_DOMAIN", "example.test:8443"}},
       {{"sandbox", "http://s:9"}},
       "workloads",
       "https://workloads.example.test:8443",
       "apiDomain"},
      {"api domain loses to the API's own endpoint",
       {{"KOVRA_API_DOMAIN", "example.test"}, {"KOVRA_WORKLOADS_ENDPOINT", "http://w"}},
       {},
       "workloads",
       "http://w",
       "variable"},
      {"nonprod derives from its API domain",
       {{"KOVRA_ENVIRONMENT", "nonprod"}},
       {},
       "identity",
       std::string("https://identity.") + NonprodAPIDomain,
       "apiDomain"},
      {"nonprod keeps the sibling rule",
       {{"KOVRA_ENVIRONMENT", "nonprod"}},
       {{"sandbox", "http://s"}},
       "observability",
       "http://s",
       "endpoints.sandbox"},
      {"identity from the issuer",
       {{"KOVRA_ISSUER", "http://127.0.0.1:7000/"}},
       {},
       "identity",
       "http://127.0.0.1:7000/api",
       "issuer"},
      {"bad issuer",
       {{"KOVRA_ISSUER", "ftp://x"}},
       {},
       "identity",
       std::string("error: The issuer \"ftp://x\" is not an http or https URL without a query: give one such as ") +
           NonprodIssuer + ".",
       ""},
      {"bad api domain",
       {{"KOVRA_API_DOMAIN", "https://x"}},
       {},
       "sandbox",
       "error: The API domain \"https://x\" is not a domain: give one such as example.com, without a scheme or a "
       "path.",
       ""},
      {"bad explicit endpoint",
       {{"KOVRA_SANDBOX_ENDPOINT", "http://h/p"}},
       {},
       "sandbox",
       "error: The sandbox endpoint \"http://h/p\" must be an http or https URL without a path or a query.",
       ""},
  };
  for (const auto& c : cases) {
    Inputs s;
    s.vars = c.vars;
    // Endpoints go under "default", the profile resolution picks when nothing names another.
    s.file.Profiles["default"].Endpoints = c.profileEndpoints;
    Resolved r = s.resolved();
    std::string source;
    EXPECT_EQ(endpointOf(r, c.api, &source), c.want) << c.name;
    EXPECT_EQ(source, c.source) << c.name;
  }
}

// The stored sign-in's issuer is trimmed, stripped of its trailing slash and given "/api". It is
// used only while no issuer setting exists; once the profile sets one, that setting wins.
TEST(Endpoint, IdentityFromStoredSignInOnlyWithoutIssuerSetting) {
  Inputs s;
  StoredSignIn signIn;
  signIn.Issuer = " http://127.0.0.1:7001/ ";
  s.credentials.Profiles["default"].SignIn = signIn;
  Resolved r = s.resolved();
  std::string source;
  EXPECT_EQ(endpointOf(r, "identity", &source), "http://127.0.0.1:7001/api");
  EXPECT_EQ(source, "signIn");

  s.file.Profiles["default"].Issuer = "https://p";
  r = s.resolved();
  EXPECT_EQ(endpointOf(r, "identity", &source), "https://p/api");
  EXPECT_EQ(source, "issuer");

  // The environment's issuer is no candidate: nonprod goes through its domain.
  s.file.Profiles["default"].Issuer.clear();
  s.credentials.Profiles.clear();
  s.vars["KOVRA_ENVIRONMENT"] = "nonprod";
  r = s.resolved();
  // The nonprod environment supplies the issuer, which RequireIssuer returns, yet the identity
  // endpoint is built from the nonprod API domain.
  EXPECT_EQ(r.Issuer.Source, "environment");
  EXPECT_EQ(r.Console.Value, NonprodConsole);
  EXPECT_EQ(endpointOf(r, "identity", &source), std::string("https://identity.") + NonprodAPIDomain);
  std::string issuer;
  ASSERT_EQ(r.RequireIssuer(issuer), nullptr);
  EXPECT_EQ(issuer, NonprodIssuer);
}

// A stored sign-in is chosen over a stored API key and supplies the organization. A KOVRA_API_KEY
// variable outranks the sign-in: the credential becomes the key and the organization goes unset,
// although SignIn is still resolved. With only a stored key left, the key is used.
TEST(Resolve, CredentialAndSignInOrganization) {
  Inputs s;
  StoredSignIn signIn;
  signIn.Organization = "organizations/si";
  s.credentials.Profiles["default"].SignIn = signIn;
  s.credentials.Profiles["default"].APIKey = "stored";
  Resolved r = s.resolved();
  std::string kind;
  ASSERT_EQ(r.Credential(kind), nullptr);
  EXPECT_EQ(kind, "signIn");
  EXPECT_EQ(r.Organization.Value, "organizations/si");
  EXPECT_EQ(r.Organization.Source, "signIn");
  EXPECT_EQ(r.APIKey.Source, "profile");

  s.vars["KOVRA_API_KEY"] = "k";
  r = s.resolved();
  ASSERT_EQ(r.Credential(kind), nullptr);
  EXPECT_EQ(kind, "apiKey");
  EXPECT_EQ(r.APIKey.Source, "variable");
  EXPECT_EQ(r.Organization.Source, "unset");
  EXPECT_TRUE(r.SignIn.has_value());

  s.vars.clear();
  s.credentials.Profiles["default"].SignIn.reset();
  r = s.resolved();
  ASSERT_EQ(r.Credential(kind), nullptr);
  EXPECT_EQ(kind, "apiKey");
}

}  // namespace
}  // namespace kovra::config
