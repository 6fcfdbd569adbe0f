#include "cli/internal/cli/config_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "cli/internal/base/io.h"
#include "cli/internal/config/error.h"
#include "cli/internal/config/lock.h"
#include "tests/cli/internal/cli/command_fixture.h"
#include "tests/cli/internal/config/temp_dir.h"

namespace kovra::cli {
namespace {

using kovra::testing::fileExists;
using kovra::testing::fileMode;
using kovra::testing::readFile;
using kovra::testing::TempDir;
using kovra::testing::writeFile;

class ConfigCommandTest : public commandFixture {
 protected:
  ConfigCommandTest() : commandFixture(configCommand, "config") {}

  std::string configYaml() { return readFile(dir / "config.yaml"); }
};

TEST_F(ConfigCommandTest, ListWithoutFiles) {
  EXPECT_EQ(ok({"list"}), "");
  EXPECT_EQ(ok({"list"}, "json"), "{\n  \"currentProfile\": \"default\",\n  \"profiles\": []\n}\n");
  EXPECT_FALSE(fileExists(dir / "config.yaml"));
}

TEST_F(ConfigCommandTest, SetCreatesTheDefaultProfile) {
  EXPECT_EQ(ok({"set", "project", "p1"}), "profile  default\nproject  p1\n");
  EXPECT_EQ(configYaml(), "profiles:\n    default:\n        project: p1\n");
  EXPECT_EQ(fileMode(dir / "config.yaml"), 0600u);
  EXPECT_FALSE(fileExists(dir / "credentials.yaml.lock"));
  // Not made current, yet listed as current as the default.
  EXPECT_EQ(ok({"list"}), "*  default\n");
  EXPECT_EQ(ok({"list"}, "json"),
            "{\n  \"currentProfile\": \"default\",\n  \"profiles\": [\n    {\n      \"name\": \"default\",\n"
            "      \"current\": true,\n      \"apiKeyStored\": false,\n      \"signedIn\": false\n    }\n  ]\n}\n");

  EXPECT_EQ(ok({"set", "organization", "acme"}, "json"),
            "{\n  \"profile\": \"default\",\n  \"key\": \"organization\",\n  \"value\": \"organizations/acme\"\n}\n");
  EXPECT_EQ(ok({"set", "endpoints.sandbox", "http://127.0.0.1:8080///"}),
            "profile            default\nendpoints.sandbox  http://127.0.0.1:8080\n");
  EXPECT_EQ(configYaml(),
            "profiles:\n    default:\n        project: p1\n        organization: organizations/acme\n"
            "        endpoints:\n            sandbox: http://127.0.0.1:8080\n");
}

TEST_F(ConfigCommandTest, RefusedChangesWriteNothing) {
  struct Case {
    std::vector<std::string> words;
    bool usage;
    std::string message;
  } cases[] = {
      {{"set", "project", "  "}, true, "The value of project is empty: run kovra config unset project to remove it."},
      {{"set", "organization", "a/b"},
       true,
       "The organization \"a/b\" is not an organization id or organizations/<id>."},
      {{"set", "environment", "staging"}, false, "\"staging\" is not an environment: use one of nonprod, production."},
      {{"set", "apiDomain", "https://x.test"},
       false,
       "The API domain \"https://x.test\" is not a domain: give one such as example.com, without a scheme or a "
       "path."},
      {{"set", "endpoints.sandbox", "http://h/x"},
       false,
       "The sandbox endpoint \"http://h/x\" must be an http or https URL without a path or a query."},
      {{"unset", "console"},
       true,
       "\"console\" is not a setting: use one of project, organization, environment, apiDomain, issuer, "
       "endpoints.sandbox, endpoints.workloads, endpoints.models, endpoints.identity, endpoints.observability, "
       "endpoints.events."},
  };
  for (const auto& c : cases) {
    error e = run(c.words);
    ASSERT_NE(e, nullptr) << c.message;
    EXPECT_EQ(e->message(), c.message);
    EXPECT_EQ(isUsage(e), c.usage) << c.message;
    EXPECT_EQ(out.text, "");
    EXPECT_FALSE(fileExists(dir / "config.yaml"));
  }
}

TEST_F(ConfigCommandTest, UnsetKeepsTheProfileAndDropsEmptyEndpoints) {
  EXPECT_EQ(ok({"unset", "organization"}), "profile       default\norganization  -\n");
  EXPECT_EQ(configYaml(), "profiles:\n    default: {}\n");

  ok({"set", "endpoints.models", "https://m.example.com/"});
  EXPECT_EQ(ok({"unset", "endpoints.models"}, "json"),
            "{\n  \"profile\": \"default\",\n  \"key\": \"endpoints.models\",\n  \"value\": null\n}\n");
  EXPECT_EQ(configYaml(), "profiles:\n    default: {}\n");
}

TEST_F(ConfigCommandTest, UseListAndDelete) {
  app.flags.Profile = "dev";
  ok({"set", "project", "p2"});
  app.flags.Profile.clear();
  ok({"set", "project", "p1"});
  EXPECT_EQ(ok({"use", "dev"}), "currentProfile  dev\n");
  EXPECT_EQ(ok({"use", "dev"}, "json"), "{\n  \"currentProfile\": \"dev\"\n}\n");
  EXPECT_EQ(ok({"list"}), "   default\n*  dev\n");
  writeFile(dir / "credentials.yaml", "profiles:\n    dev:\n        apiKey: k1\n    default:\n        apiKey: k0\n");

  EXPECT_EQ(ok({"delete", "dev"}, "json"), "{\n  \"deleted\": true,\n  \"profile\": \"dev\"\n}\n");
  EXPECT_EQ(configYaml(), "profiles:\n    default:\n        project: p1\n");
  EXPECT_EQ(readFile(dir / "credentials.yaml"), "profiles:\n    default:\n        apiKey: k0\n");
  EXPECT_FALSE(fileExists(dir / "credentials.yaml.lock"));
  EXPECT_EQ(ok({"list"}), "*  default\n");

  error e = run({"use", "dev"});
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(isUsage(e));
  EXPECT_EQ(e->message(),
            "Profile dev is not configured: create it with kovra config set or kovra auth login --profile dev.");
  e = run({"delete", "dev"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(),
            "Profile dev is not configured: create it with kovra config set or kovra auth login --profile dev.");
}

TEST_F(ConfigCommandTest, AProfileOnlyInCredentialsCanBeDeletedNotUsed) {
  writeFile(dir / "credentials.yaml",
            "profiles:\n    ghost:\n        signIn:\n            issuer: https://i\n            tokenEndpoint: t\n"
            "            refreshToken: r\n");
  EXPECT_NE(run({"use", "ghost"}), nullptr);
  EXPECT_EQ(ok({"delete", "ghost"}), "profile  ghost\ndeleted  true\n");
  EXPECT_EQ(readFile(dir / "credentials.yaml"), "{}\n");
  EXPECT_EQ(configYaml(), "{}\n");
}

TEST_F(ConfigCommandTest, ChangesWaitForTheCredentialsLock) {
  config::CredentialsLock held;
  ASSERT_EQ(config::lockCredentials(nullptr, dir.path(), held), nullptr);
  app.ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(250));
  for (const auto& words : {std::vector<std::string>{"set", "project", "p"}, {"unset", "project"}, {"delete", "x"}}) {
    error e = run(words);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(Context::isDeadlineExceeded(e)) << e->message();
  }
  EXPECT_FALSE(fileExists(dir / "config.yaml"));
  held.release();

  // A lock left behind long ago is broken.
  writeFile(dir / "credentials.yaml.lock", "");
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 120;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "credentials.yaml.lock").c_str(), times, 0), 0);
  app.ctx = Context::background();
  ok({"set", "project", "p"});
  EXPECT_FALSE(fileExists(dir / "credentials.yaml.lock"));
}

// A key or a value that is refused is refused at once, also while another
// command holds the lock.
TEST_F(ConfigCommandTest, ARefusedChangeDoesNotWaitForTheLock) {
  config::CredentialsLock held;
  ASSERT_EQ(config::lockCredentials(nullptr, dir.path(), held), nullptr);
  app.ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(250));
  struct Case {
    std::function<error()> run;
    std::string message;
  } cases[] = {
      {[this] {
         return configSet(app, {"organization", "a/b"});
       },
       "The organization \"a/b\" is not an organization id or organizations/<id>."},
      {[this] {
         return configSet(app, {"color", "blue"});
       },
       ""},
      {[this] { return configUnset(app, {"console"}); }, ""},
  };
  for (const auto& c : cases) {
    error e = c.run();
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(Context::isDeadlineExceeded(e)) << e->message();
    EXPECT_TRUE(isUsage(e)) << e->message();
    if (!c.message.empty()) {
      EXPECT_EQ(e->message(), c.message);
    }
  }
  EXPECT_FALSE(fileExists(dir / "config.yaml"));
}

// The rows of config show: keys padded to the widest, "endpoints.observability".
std::string showLine(const std::string& key, const std::string& value) {
  return key + std::string(25 - key.size(), ' ') + value + "\n";
}

TEST_F(ConfigCommandTest, ShowGivesEverySettingWithItsSource) {
  ok({"set", "endpoints.sandbox", "http://127.0.0.1:9/"});
  vars["KOVRA_API_KEY"] = "ab_123456789012";
  const std::string noModels =
      "No address for the models service: set an environment with kovra config set environment nonprod or "
      "KOVRA_ENVIRONMENT, an API domain with kovra config set apiDomain <domain> or KOVRA_API_DOMAIN, or the "
      "service's endpoint with kovra config set endpoints.models <url> or KOVRA_MODELS_ENDPOINT.";
  std::string noIdentity = noModels;
  for (auto [from, to] : {std::pair<std::string, std::string>{"models service", "identity service"},
                          {"endpoints.models", "endpoints.identity"},
                          {"KOVRA_MODELS_ENDPOINT", "KOVRA_IDENTITY_ENDPOINT"}}) {
    noIdentity.replace(noIdentity.find(from), from.size(), to);
  }
  EXPECT_EQ(ok({"show"}),
            showLine("profile", "default (default)") + showLine("apiKey", "ab_****9012 (variable)") +
                showLine("signIn", "- (unset)") + showLine("project", "- (unset)") +
                showLine("organization", "- (unset)") + showLine("environment", "production (default)") +
                showLine("apiDomain", "- (unset)") + showLine("issuer", "- (unset)") +
                showLine("console", "- (unset)") + showLine("endpoints.sandbox", "http://127.0.0.1:9 (profile)") +
                showLine("endpoints.workloads", "http://127.0.0.1:9 (endpoints.sandbox)") +
                showLine("endpoints.models", "- (unset): " + noModels) +
                showLine("endpoints.identity", "- (unset): " + noIdentity) +
                showLine("endpoints.observability", "http://127.0.0.1:9 (endpoints.sandbox)") +
                showLine("endpoints.events", "http://127.0.0.1:9 (endpoints.sandbox)") +
                showLine("config", dir / "config.yaml") + showLine("credentials", dir / "credentials.yaml"));

  auto j = nlohmann::ordered_json::parse(ok({"show"}, "json"));
  std::vector<std::string> top, keys;
  for (const auto& [k, v] : j.items()) top.push_back(k);
  for (const auto& [k, v] : j["settings"].items()) keys.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"profile", "settings", "files"}));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 14u);
  EXPECT_EQ(j["profile"].dump(), R"({"value":"default","source":"default"})");
  EXPECT_EQ(j["settings"]["signIn"].dump(), R"({"value":null,"source":"unset"})");
  EXPECT_EQ(j["settings"]["endpoints.models"].dump(),
            nlohmann::ordered_json({{"value", nullptr}, {"source", "unset"}, {"error", noModels}}).dump());
  EXPECT_EQ(
      j["files"].dump(),
      nlohmann::ordered_json({{"config", dir / "config.yaml"}, {"credentials", dir / "credentials.yaml"}}).dump());
}

TEST_F(ConfigCommandTest, ShowWithAnUnknownEnvironmentAndRawValues) {
  vars["KOVRA_ENVIRONMENT"] = "staging";
  vars["KOVRA_ISSUER"] = "http://127.0.0.1:7000/";
  const std::string bad = "\"staging\" is not an environment: use one of nonprod, production.";
  std::string text = ok({"show"});
  EXPECT_NE(text.find(showLine("environment", "staging (variable): " + bad)), std::string::npos) << text;
  EXPECT_NE(text.find(showLine("issuer", "http://127.0.0.1:7000/ (variable)")), std::string::npos) << text;
  EXPECT_NE(text.find(showLine("endpoints.identity", "- (unset): " + bad)), std::string::npos) << text;

  vars.erase("KOVRA_ENVIRONMENT");
  text = ok({"show"});
  EXPECT_NE(text.find(showLine("endpoints.identity", "http://127.0.0.1:7000/api (issuer)")), std::string::npos) << text;

  vars["KOVRA_API_DOMAIN"] = "example.test:8443";
  auto j = nlohmann::ordered_json::parse(ok({"show"}, "json"));
  EXPECT_EQ(j["settings"]["endpoints.workloads"].dump(),
            R"({"value":"https://workloads.example.test:8443","source":"apiDomain"})");
}

TEST_F(ConfigCommandTest, ShowRefusesAProfileThatIsNotStored) {
  app.flags.Profile = "default";
  error e = run({"show"});
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(isUsage(e));
  EXPECT_EQ(e->message(),
            "Profile default is not configured: create it with kovra config set or kovra auth login --profile "
            "default.");

  app.flags.Profile.clear();
  app.flags.Environment = "staging";
  e = run({"show"});
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(isUsage(e));

  app.flags.Environment.clear();
  writeFile(dir / "config.yaml", "profiles: [");
  e = run({"list"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), dir / "config.yaml" + " is not a valid configuration file: fix or remove it.");
}

}  // namespace
}  // namespace kovra::cli
