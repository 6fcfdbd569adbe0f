/*
 * Checks Profile::Set and Profile::Unset. Set trims and normalises each known key's value, and
 * refuses unknown keys, blank values and malformed values with a config Error. That Error's Usage
 * mark says whether the call itself was wrong. A refused Set leaves the profile unchanged. Unset
 * removes keys, accepts keys that were never set, and drops the endpoints map once it is empty.
 */
#include <gtest/gtest.h>

#include "cli/internal/config/error.h"
#include "cli/internal/config/store.h"

namespace kovra::config {
namespace {

// This is the exact list, in order, that closes the refusal of an unknown key, shared by both
// unknown-key cases.
const char* keyList =
    "project, organization, environment, apiDomain, issuer, endpoints.sandbox, endpoints.workloads, "
    "endpoints.models, endpoints.identity, endpoints.observability, endpoints.events";

TEST(ProfileSet, NormalisesEachKey) {
  Profile p;
  ASSERT_EQ(p.Set("project", "  p1 "), nullptr);
  ASSERT_EQ(p.Set("organization", "acme"), nullptr);
  ASSERT_EQ(p.Set("environment", " nonprod "), nullptr);
  ASSERT_EQ(p.Set("apiDomain", "example.test:8443"), nullptr);
  ASSERT_EQ(p.Set("issuer", "http://127.0.0.1:7000//"), nullptr);
  ASSERT_EQ(p.Set("endpoints.sandbox", "http://127.0.0.1:8080///"), nullptr);
  ASSERT_EQ(p.Set("endpoints.identity", "https://h/api/"), nullptr);
  EXPECT_EQ(p.Project, "p1");
  EXPECT_EQ(p.Organization, "organizations/acme");
  EXPECT_EQ(p.Environment, "nonprod");
  EXPECT_EQ(p.APIDomain, "example.test:8443");
  EXPECT_EQ(p.Issuer, "http://127.0.0.1:7000");
  EXPECT_EQ(p.Get("endpoints.sandbox"), "http://127.0.0.1:8080");
  EXPECT_EQ(p.Get("endpoints.identity"), "https://h/api");
  EXPECT_EQ(p.Get("endpoints.models"), "");
}

// Usage is true for an unknown key, a blank value and a malformed organization, and false for bad
// environment, API domain and endpoint values. The "nope" with " " case shows that a blank value
// is reported before the key is checked.
TEST(ProfileSet, RefusalsAndTheirUsageMarks) {
  struct Case {
    const char* key;
    const char* value;
    bool usage;
    std::string message;
  } cases[] = {
      {"nope", "x", true, std::string("\"nope\" is not a setting: use one of ") + keyList + "."},
      {"endpoints.nope", "http://h", true,
       std::string("\"endpoints.nope\" is not a setting: use one of ") + keyList + "."},
      {"project", "  ", true, "The value of project is empty: run kovra config unset project to remove it."},
      {"nope", " ", true, "The value of nope is empty: run kovra config unset nope to remove it."},
      {"organization", "a/b", true, "The organization \"a/b\" is not an organization id or organizations/<id>."},
      {"environment", "staging", false, "\"staging\" is not an environment: use one of nonprod, production."},
      {"apiDomain", "https://x", false,
       "The API domain \"https://x\" is not a domain: give one such as example.com, without a scheme or a path."},
      {"endpoints.sandbox", "http://h/x", false,
       "The sandbox endpoint \"http://h/x\" must be an http or https URL without a path or a query."},
  };
  for (const auto& c : cases) {
    Profile p;
    // Project is filled with a sentinel so each case can check that a refused Set changed nothing.
    p.Project = "keep";
    error err = p.Set(c.key, c.value);
    ASSERT_NE(err, nullptr) << c.key;
    EXPECT_EQ(err->message(), c.message);
    auto* e = find<Error>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Usage, c.usage) << c.key;
    EXPECT_EQ(p.Project, "keep");
  }
}

TEST(ProfileUnset, LastEndpointRemovesTheMap) {
  Profile p;
  p.Project = "p";
  p.Endpoints["models"] = "http://m";
  p.Endpoints["sandbox"] = "http://s";
  ASSERT_EQ(p.Unset("endpoints.models"), nullptr);
  EXPECT_EQ(p.Endpoints.size(), 1u);
  ASSERT_EQ(p.Unset("endpoints.sandbox"), nullptr);
  // Unsetting an endpoint that was never set succeeds.
  ASSERT_EQ(p.Unset("endpoints.events"), nullptr);
  ASSERT_EQ(p.Unset("project"), nullptr);
  // Once the last endpoint is gone Endpoints is empty, so with project cleared the profile equals
  // a default one.
  EXPECT_EQ(p, Profile{});
  // An unknown key is refused by Unset as a usage error, as it is by Set.
  error err = p.Unset("console");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(find<Error>(err)->Usage);
}

}  // namespace
}  // namespace kovra::config
