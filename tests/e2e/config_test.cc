// The config commands through the real binary: the files they write and
// their modes, the settings shown with their sources, the refusals and their
// exit statuses, the credentials lock, and many processes changing
// config.yaml at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Keeps the permission bits with setuid, setgid and sticky; a path that cannot be stat'ed gives 0,
// which fails any expected mode such as 0600.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A text row as the config commands print it, its key padded to width.
std::string Row(const std::string& key, const std::string& value, size_t width) {
  // Pads the key to width plus two spaces: with width 7, "project" gets 7 + 2 - 7 = 2 spaces,
  // giving "project  p1".
  return key + std::string(width + 2 - key.size(), ' ') + value + "\n";
}

std::string ShowRow(const std::string& key, const std::string& value) {
  // The widest key of config show sets the width: 23 characters, so "profile" is followed by 23 +
  // 2 - 7 = 18 spaces.
  return Row(key, value, std::string("endpoints.observability").size());
}

// Builds the no-address sentence for one service; the upper-cased name forms the variable,
// "models" giving KOVRA_MODELS_ENDPOINT.
std::string NoAddress(const std::string& api) {
  std::string upper;
  for (char c : api) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "No address for the " + api +
         " service: set an environment with kovra config set environment nonprod or KOVRA_ENVIRONMENT, an API "
         "domain with kovra config set apiDomain <domain> or KOVRA_API_DOMAIN, or the service's endpoint with "
         "kovra config set endpoints." +
         api + " <url> or KOVRA_" + upper + "_ENDPOINT.";
}

class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test here needs the built binary, so without it each one is skipped.
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    // No address or issuer from the harness: the commands here see only
    // what the tests set.
    for (const auto& [name, value] : h.Environment()) {
      // rfind with position 0 is a prefix test: KOVRA_ISSUER and every KOVRA_..._ENDPOINT variable
      // of the harness go into bare's unset list.
      if (name == "KOVRA_ISSUER" || (name.rfind("KOVRA_", 0) == 0 && name.find("_ENDPOINT") != std::string::npos)) {
        bare.unset.push_back(name);
      }
    }
  }

  // Each run starts from bare and then lays the call's variables over it, a given name replacing
  // any value bare already has.
  RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    RunOptions opts = bare;
    for (const auto& [k, v] : env) opts.env[k] = v;
    return h.Run(args, opts);
  }

  // Paths of the harness's configuration directory, where the runs without KOVRA_CONFIG_DIR keep
  // their files.
  std::string Path(const std::string& name) { return h.config_dir() + "/" + name; }

  Harness h;
  RunOptions bare;
};

TEST_F(Config, SetWritesAPrivateFileAndListUseDeleteFollow) {
  // The directory is made when missing, for the user alone.
  const std::string dir = h.config_dir() + "/fresh/kovra";
  const std::map<std::string, std::string> env = {{"KOVRA_CONFIG_DIR", dir}};
  auto r = Run({"config", "set", "project", "p1"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "profile  default\nproject  p1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir + "/config.yaml"), "profiles:\n    default:\n        project: p1\n");
  EXPECT_EQ(Mode(dir + "/config.yaml"), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(h.config_dir() + "/fresh"), 0700u);
  // A set of the project leaves no credentials lock behind.
  EXPECT_FALSE(Exists(dir + "/credentials.yaml.lock"));

  // Not made current, yet the default is listed as current.
  r = Run({"config", "list"}, env);
  EXPECT_EQ(r.out, "*  default\n");
  // The organization is trimmed of its spaces and stored as organizations/acme.
  r = Run({"--profile", "dev", "-o", "json", "config", "set", "organization", " acme "}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"profile\": \"dev\",\n  \"key\": \"organization\",\n  \"value\": \"organizations/acme\"\n}\n");
  r = Run({"--profile", "dev", "config", "unset", "organization"}, env);
  EXPECT_EQ(r.out, "profile       dev\norganization  -\n");
  // Unsetting a key that was never set still succeeds and reports a null value.
  r = Run({"--profile", "dev", "config", "unset", "endpoints.models", "-o", "json"}, env);
  EXPECT_EQ(r.out, "{\n  \"profile\": \"dev\",\n  \"key\": \"endpoints.models\",\n  \"value\": null\n}\n");
  // The dev profile stays in the file as an empty mapping after its only setting was removed.
  EXPECT_EQ(ReadFile(dir + "/config.yaml"), "profiles:\n    default:\n        project: p1\n    dev: {}\n");

  r = Run({"config", "use", "dev"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "currentProfile  dev\n");
  r = Run({"config", "use", "dev", "-o", "json"}, env);
  EXPECT_EQ(r.out, "{\n  \"currentProfile\": \"dev\"\n}\n");
  // The credentials file is written by hand so dev has a stored key, which list -o json reports as
  // apiKeyStored.
  WriteFile(dir + "/credentials.yaml", "profiles:\n    dev:\n        apiKey: ab_123456789012\n");
  r = Run({"config", "list"}, env);
  EXPECT_EQ(r.out, "   default\n*  dev\n");
  r = Run({"config", "list", "-o", "json"}, env);
  EXPECT_EQ(r.out,
            "{\n  \"currentProfile\": \"dev\",\n  \"profiles\": [\n"
            "    {\n      \"name\": \"default\",\n      \"current\": false,\n      \"apiKeyStored\": false,\n"
            "      \"signedIn\": false\n    },\n"
            "    {\n      \"name\": \"dev\",\n      \"current\": true,\n      \"apiKeyStored\": true,\n"
            "      \"signedIn\": false\n    }\n  ]\n}\n");

  // Deleting dev removes it from both files; the emptied credentials file is written as {} and
  // kept at 0600.
  r = Run({"config", "delete", "dev", "-o", "json"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"deleted\": true,\n  \"profile\": \"dev\"\n}\n");
  EXPECT_EQ(ReadFile(dir + "/config.yaml"), "profiles:\n    default:\n        project: p1\n");
  EXPECT_EQ(ReadFile(dir + "/credentials.yaml"), "{}\n");
  EXPECT_EQ(Mode(dir + "/credentials.yaml"), 0600u);
  EXPECT_FALSE(Exists(dir + "/credentials.yaml.lock"));
  r = Run({"config", "list"}, env);
  EXPECT_EQ(r.out, "*  default\n");

  const std::string notConfigured =
      "Error: Profile dev is not configured: create it with kovra config set or kovra auth login --profile dev.\n";
  // After deletion dev is unknown, and both use and delete refuse it with status 1 and nothing on
  // standard output.
  for (const char* verb : {"use", "delete"}) {
    r = Run({"config", verb, "dev"}, env);
    EXPECT_EQ(r.status, 1) << verb;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, notConfigured) << verb;
  }
  // The default profile can be deleted too, which leaves config.yaml as an empty mapping.
  r = Run({"config", "delete", "default"}, env);
  EXPECT_EQ(r.out, "profile  default\ndeleted  true\n");
  EXPECT_EQ(ReadFile(dir + "/config.yaml"), "{}\n");
}

TEST_F(Config, RefusalsAndTheirExitStatuses) {
  // Status 2 marks refusals of the command's own arguments such as an empty value, an unknown key
  // or a bad profile name, and 1 marks values that fail validation.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"config", "set", "project", "  "},
       2,
       "The value of project is empty: run kovra config unset project to remove it."},
      {{"config", "set", "organization", "tenants/t"},
       2,
       "The organization \"tenants/t\" is not an organization id or organizations/<id>."},
      {{"config", "set", "console", "x"},
       2,
       "\"console\" is not a setting: use one of project, organization, environment, apiDomain, issuer, "
       "endpoints.sandbox, endpoints.workloads, endpoints.models, endpoints.identity, endpoints.observability, "
       "endpoints.events."},
      {{"config", "set", "environment", "staging"},
       1,
       "\"staging\" is not an environment: use one of nonprod, production."},
      {{"config", "set", "apiDomain", "https://example.com"},
       1,
       "The API domain \"https://example.com\" is not a domain: give one such as example.com, without a scheme or "
       "a path."},
      {{"config", "set", "endpoints.sandbox", "http://127.0.0.1:1/v1"},
       1,
       "The sandbox endpoint \"http://127.0.0.1:1/v1\" must be an http or https URL without a path or a query."},
      // A port past 65535 would wrap to another port on the way out.
      {{"config", "set", "endpoints.sandbox", "http://127.0.0.1:99999"},
       1,
       "The sandbox endpoint \"http://127.0.0.1:99999\" is not a URL: give one such as https://sandbox.example.com or "
       "http://localhost:8080."},
      {{"config", "set", "endpoints.identity", "https://127.0.0.1:0/"},
       1,
       "The identity endpoint \"https://127.0.0.1:0/\" is not a URL: give one such as https://identity.example.com "
       "or http://localhost:8080."},
      {{"config", "set", "apiDomain", "example.com:65536"},
       1,
       "The API domain \"example.com:65536\" is not a domain: give one such as example.com, without a scheme or "
       "a path."},
      {{"--profile", "a/b", "config", "set", "project", "p"},
       2,
       "The profile name \"a/b\" is not valid: use 1 to 63 letters, digits, dots, hyphens or underscores."},
      {{"--profile", "dev", "config", "show"},
       1,
       "Profile dev is not configured: create it with kovra config set or kovra auth login --profile dev."},
  };
  // Each case runs with no extra variables, so only the arguments decide the refusal.
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    // rfind at position 0 checks the error starts with this sentence; text after it is allowed.
    EXPECT_EQ(r.err.rfind("Error: " + c.err + "\n", 0), 0u) << r.err;
  }
  // None of the refused sets wrote a configuration file.
  EXPECT_FALSE(Exists(Path("config.yaml")));
}

// An endpoint variable whose port is past 65535 never reaches the port it
// would wrap to, which here is the fake's own.
TEST_F(Config, AnEndpointPortOutOfRangeSendsNothing) {
  const std::string endpoint = h.Environment().at("KOVRA_SANDBOX_ENDPOINT");
  const size_t colon = endpoint.rfind(':');
  ASSERT_NE(colon, std::string::npos) << endpoint;
  const int port = std::stoi(endpoint.substr(colon + 1));
  // Adding 65536 keeps the same port modulo 65536: a fake on port 40000 gives 105536, which a
  // 16-bit port would turn back into 40000.
  const std::string wrapped = endpoint.substr(0, colon + 1) + std::to_string(port + 65536);
  auto r = h.Run({"sandbox", "get", "s1"},
                 RunOptions{.env = {{"KOVRA_SANDBOX_ENDPOINT", wrapped}, {"KOVRA_PROJECT", "p"},
                                    {"KOVRA_API_KEY", "ab_123456789012"}}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: The sandbox endpoint \"" + wrapped +
                       "\" is not a URL: give one such as https://sandbox.example.com or http://localhost:8080.\n");
  // An empty call log shows the refusal came before any request reached the fake.
  EXPECT_TRUE(h.log().Calls().empty()) << h.log().ToJson();
}

TEST_F(Config, ShowGivesEverySettingWithItsSourceAndDerivedAddresses) {
  // Stored in the profile with a trailing slash, shown without it.
  ASSERT_EQ(Run({"config", "set", "endpoints.sandbox", "http://127.0.0.1:9/"}).status, 0);
  ASSERT_EQ(Run({"config", "set", "issuer", "http://127.0.0.1:7000/"}).status, 0);
  // KOVRA_PROJECT arrives with spaces and is shown trimmed as p9.
  const std::map<std::string, std::string> env = {{"KOVRA_API_KEY", "ab_123456789012"}, {"KOVRA_PROJECT", " p9 "}};
  auto r = Run({"--organization", "acme", "config", "show"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  // The key shows only its prefix and last four characters; workloads, observability and events
  // take the sandbox endpoint, identity is the issuer with /api, and models has no source, so its
  // row carries the no-address sentence.
  EXPECT_EQ(r.out, ShowRow("profile", "default (default)") + ShowRow("apiKey", "ab_****9012 (variable)") +
                       ShowRow("signIn", "- (unset)") + ShowRow("project", "p9 (variable)") +
                       ShowRow("organization", "acme (flag)") + ShowRow("environment", "production (default)") +
                       ShowRow("apiDomain", "- (unset)") + ShowRow("issuer", "http://127.0.0.1:7000 (profile)") +
                       ShowRow("console", "- (unset)") + ShowRow("endpoints.sandbox", "http://127.0.0.1:9 (profile)") +
                       ShowRow("endpoints.workloads", "http://127.0.0.1:9 (endpoints.sandbox)") +
                       ShowRow("endpoints.models", "- (unset): " + NoAddress("models")) +
                       ShowRow("endpoints.identity", "http://127.0.0.1:7000/api (issuer)") +
                       ShowRow("endpoints.observability", "http://127.0.0.1:9 (endpoints.sandbox)") +
                       ShowRow("endpoints.events", "http://127.0.0.1:9 (endpoints.sandbox)") +
                       ShowRow("config", Path("config.yaml")) + ShowRow("credentials", Path("credentials.yaml")));

  // An API domain wins over the sibling and the issuer; the environment's
  // values follow it.
  r = Run({"config", "show", "-o", "json"},
          {{"KOVRA_API_DOMAIN", "example.test:8443"}, {"KOVRA_ENVIRONMENT", "nonprod"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> top, keys;
  for (const auto& [k, v] : j.items()) top.push_back(k);
  for (const auto& [k, v] : j["settings"].items()) keys.push_back(k);
  // The top-level members keep this order in the JSON view.
  EXPECT_EQ(top, (std::vector<std::string>{"profile", "settings", "files"}));
  // Unlike the text view, the JSON settings come in alphabetical order of key.
  EXPECT_EQ(keys, (std::vector<std::string>{"apiDomain", "apiKey", "console", "endpoints.events", "endpoints.identity",
                                            "endpoints.models", "endpoints.observability", "endpoints.sandbox",
                                            "endpoints.workloads", "environment", "issuer", "organization", "project",
                                            "signIn"}));
  EXPECT_EQ(j["profile"].dump(), R"({"value":"default","source":"default"})");
  // This run sets no key, so apiKey is null with the source unset.
  EXPECT_EQ(j["settings"]["apiKey"].dump(), R"({"value":null,"source":"unset"})");
  EXPECT_EQ(j["settings"]["environment"].dump(), R"({"value":"nonprod","source":"variable"})");
  EXPECT_EQ(j["settings"]["apiDomain"].dump(), R"({"value":"example.test:8443","source":"variable"})");
  EXPECT_EQ(j["settings"]["endpoints.workloads"].dump(),
            R"({"value":"https://workloads.example.test:8443","source":"apiDomain"})");
  EXPECT_EQ(j["settings"]["endpoints.identity"].dump(),
            R"({"value":"https://identity.example.test:8443","source":"apiDomain"})");
  // The console address comes from the environment setting here.
  EXPECT_EQ(j["settings"]["console"]["source"], "environment");
  EXPECT_EQ(
      j["files"].dump(),
      nlohmann::ordered_json({{"config", Path("config.yaml")}, {"credentials", Path("credentials.yaml")}}).dump());
}

TEST_F(Config, AnUnknownEnvironmentFailsOnlyFromTheFlag) {
  const std::string bad = "\"staging\" is not an environment: use one of nonprod, production.";
  // A bad environment given as a flag is refused as usage with status 2.
  auto r = Run({"--environment", "staging", "config", "show"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: " + bad + "\n", 0), 0u) << r.err;

  // From the variable the same value does not stop show: it exits 0 and prints the value with the
  // error beside it.
  r = Run({"config", "show"}, {{"KOVRA_ENVIRONMENT", "staging"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(ShowRow("environment", "staging (variable): " + bad)), std::string::npos) << r.out;
  // The sandbox endpoint cannot be derived from that environment, so its row carries the same
  // error.
  EXPECT_NE(r.out.find(ShowRow("endpoints.sandbox", "- (unset): " + bad)), std::string::npos) << r.out;
  r = Run({"config", "show", "-o", "json"}, {{"KOVRA_ENVIRONMENT", "staging"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["settings"]["environment"].dump(),
            nlohmann::ordered_json({{"value", "staging"}, {"source", "variable"}, {"error", bad}}).dump());
}

TEST_F(Config, ABrokenConfigurationFileStopsEveryCommand) {
  // The flow sequence is never closed, so the file does not parse.
  WriteFile(Path("config.yaml"), "profiles: [");
  for (auto args : std::vector<std::vector<std::string>>{
           {"config", "list"}, {"config", "show"}, {"config", "set", "project", "p"}, {"config", "use", "x"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + Path("config.yaml") + " is not a valid configuration file: fix or remove it.\n");
  }
  // No command rewrote the broken file.
  EXPECT_EQ(ReadFile(Path("config.yaml")), "profiles: [");
}

TEST_F(Config, ValuesThatLookLikeOtherYAMLSurviveASetAndAShow) {
  for (std::string value : {"~",   "null", "true", "@x",   "a: b", "#x", "yes", "'q'", "\"d\"", "- x",
                            "[a]", "{b}",  "0x1f", "a #b", "*x",   "&y", "!t",  "%z",  "|",     ">"}) {
    // -- ends the options, so values such as "- x" are taken as the value and not as a flag.
    auto r = Run({"config", "set", "project", "--", value});
    ASSERT_EQ(r.status, 0) << value << ": " << r.err;
    EXPECT_EQ(r.out, "profile  default\nproject  " + value + "\n");
    r = Run({"config", "show", "-o", "json"});
    ASSERT_EQ(r.status, 0) << value << ": " << r.err;
    // Each value is read back as the same string, showing it was quoted or escaped when written.
    EXPECT_EQ(nlohmann::json::parse(r.out)["settings"]["project"]["value"], value) << ReadFile(Path("config.yaml"));
    r = Run({"config", "show"});
    EXPECT_NE(r.out.find(ShowRow("project", value + " (profile)")), std::string::npos) << r.out;
  }
}

// A control character is stored escaped inside quotes, so the file stays
// one readable line per value for every YAML reader.
TEST_F(Config, ControlCharactersAreStoredEscaped) {
  auto r = Run({"config", "set", "organization", "a\rb"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"config", "set", "project", "p\x01\tq"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The file lists project before organization although organization was set first, so key order
  // in the file does not follow the order of the sets.
  EXPECT_EQ(ReadFile(Path("config.yaml")),
            "profiles:\n    default:\n        project: \"p\\x01\\tq\"\n        organization: \"organizations/a\\rb\"\n");
  r = Run({"config", "show", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto settings = nlohmann::json::parse(r.out)["settings"];
  EXPECT_EQ(settings["organization"]["value"], "organizations/a\rb");
  EXPECT_EQ(settings["project"]["value"], "p\x01\tq");
}

// So are the characters outside YAML's printable set, which make other
// readers refuse the whole file.
TEST_F(Config, CharactersOutsideYamlsPrintableSetAreStoredEscaped) {
  const std::string value = "a\ufffeb\uffff\u00e9";
  auto r = Run({"config", "set", "project", value});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(Path("config.yaml")), "profiles:\n    default:\n        project: \"a\\ufffeb\\U0000ffff\\xe9\"\n");
  r = Run({"config", "show", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["settings"]["project"]["value"], value);

  // Escapes written by hand are the characters YAML means, and the next
  // change writes them back as UTF-8.
  WriteFile(Path("config.yaml"), "profiles:\n    default:\n        project: \"a\\Nb\\_c\\Ld\\Pe\"\n");
  r = Run({"config", "set", "endpoints.sandbox", "https://sandbox.example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(Path("config.yaml")),
            "profiles:\n    default:\n        project: \"a\\x85b\\xa0c\\u2028d\\u2029e\"\n        endpoints:\n"
            "            sandbox: https://sandbox.example.com\n");
  r = Run({"config", "show", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["settings"]["project"]["value"], "a\u0085b\u00a0c\u2028d\u2029e");
}

// Settings files that are links into a checkout of dotfiles stay links: the
// files they lead to get the changes.
TEST_F(Config, LinkedSettingsFilesStayLinks) {
  const std::string dotfiles = h.config_dir() + "/dotfiles";
  ASSERT_EQ(mkdir(dotfiles.c_str(), 0700), 0);
  WriteFile(dotfiles + "/config.yaml", "profiles:\n    dev:\n        project: p1\n    ops: {}\n");
  WriteFile(dotfiles + "/credentials.yaml", "profiles:\n    dev:\n        apiKey: ab_123456789012\n");
  // The link targets are relative, so they resolve against the configuration directory where the
  // links sit.
  ASSERT_EQ(symlink("dotfiles/config.yaml", Path("config.yaml").c_str()), 0);
  ASSERT_EQ(symlink("dotfiles/credentials.yaml", Path("credentials.yaml").c_str()), 0);

  auto r = Run({"--profile", "ops", "config", "set", "project", "p2"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"config", "delete", "dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  for (const char* name : {"config.yaml", "credentials.yaml"}) {
    // lstat looks at the link itself; after both changes each name must still be a symbolic link.
    ASSERT_EQ(lstat(Path(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
  }
  EXPECT_EQ(ReadFile(dotfiles + "/config.yaml"), "profiles:\n    ops:\n        project: p2\n");
  EXPECT_EQ(ReadFile(dotfiles + "/credentials.yaml"), "{}\n");
  // The credentials file the link leads to is rewritten as {} and kept at 0600.
  EXPECT_EQ(Mode(dotfiles + "/credentials.yaml"), 0600u);
  EXPECT_FALSE(Exists(Path("credentials.yaml.lock")));
}

TEST_F(Config, DeleteWaitsForAHeldLockAndBreaksAStaleOne) {
  ASSERT_EQ(Run({"--profile", "dev", "config", "set", "project", "p"}).status, 0);
  const std::string lock = Path("credentials.yaml.lock");
  // A fresh, empty lock file counts as held by another command.
  WriteFile(lock, "");
  auto start = std::chrono::steady_clock::now();
  auto r = Run({"config", "delete", "dev"});
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Another kovra command holds " + lock + ": try again, or remove the file if none runs.\n");
  // The delete waits at least 14 seconds for the lock before giving up with status 1.
  EXPECT_GE(waited, std::chrono::seconds(14));
  EXPECT_TRUE(Exists(lock));
  // The failed delete left the lock in place and did not touch the dev profile.
  EXPECT_NE(ReadFile(Path("config.yaml")).find("dev"), std::string::npos);

  // Left behind more than a minute ago: broken at once.
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  // Access and modification times both set 61 seconds back make the lock more than a minute old.
  times[0].tv_sec -= 61;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
  start = std::chrono::steady_clock::now();
  r = Run({"config", "delete", "dev"});
  // A stale lock is broken without the long wait, so the delete ends well under 12 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "profile  dev\ndeleted  true\n");
  EXPECT_FALSE(Exists(lock));
  EXPECT_EQ(ReadFile(Path("config.yaml")), "{}\n");
}

// Every signal that ends the program, taken while a change of the settings
// holds the credentials lock, removes the lock and any temporary file, and
// the program still ends by that signal: the next change takes the lock at
// once. The harness holds the configuration directory's flock, which the
// program takes to remove its lock, so the program holds the lock file until
// the signal has come.
TEST_F(Config, AnEndingSignalWhileTheLockIsHeldLeavesNoLock) {
  ASSERT_EQ(Run({"config", "set", "project", "p0"}).status, 0);
  auto env = h.Environment();
  // The background process gets the same environment Run would give, without the harness's issuer
  // and endpoint variables.
  for (const auto& name : bare.unset) env.erase(name);
  const std::string lock = Path("credentials.yaml.lock");
  // The signals that dump core by default dump none here.
  struct NoCoreDumps {
    rlimit before{};
    // The soft core limit is set to 0 while the hard limit is kept, and the destructor restores
    // the old limit after all the cases.
    NoCoreDumps() {
      getrlimit(RLIMIT_CORE, &before);
      rlimit none{0, before.rlim_max};
      setrlimit(RLIMIT_CORE, &none);
    }
    ~NoCoreDumps() { setrlimit(RLIMIT_CORE, &before); }
  } noCoreDumps;
  struct Change {
    std::vector<std::string> args;
    std::string input;
  } changes[] = {{{"config", "set", "project", "p1"}, ""}, {{"auth", "login", "--with-api-key"}, "ab_123456789012\n"}};
  for (const auto& change : changes) {
    // Twenty signals for each of the two changes, forty runs in all.
    for (int sig :
         {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPWR,
          SIGSTKFLT, SIGIO, SIGSYS, SIGTRAP, SIGABRT, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX}) {
      SCOPED_TRACE(change.args[0] + " " + strsignal(sig));
      int dir = open(h.config_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(dir, 0);
      // Taking the directory's flock first keeps the program from removing its lock file before
      // the signal is sent.
      ASSERT_EQ(flock(dir, LOCK_EX), 0);
      Background kovra(Harness::Binary(), change.args, env);
      kovra.Feed(change.input);
      kovra.CloseInput();
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Polls every 2 ms for up to 30 seconds until the program has made its lock file.
      while (!Exists(lock) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      bool held = Exists(lock);
      if (held) kovra.Signal(sig);
      // Closing the descriptor frees the flock so the signalled program can remove its lock;
      // waiting with the flock held would leave the program stuck.
      close(dir);
      auto r = kovra.Wait();
      // The assertion comes after Wait so the child is always reaped first.
      ASSERT_TRUE(held) << r.err;
      // The program must end by the very signal sent, not exit with a status of its own.
      EXPECT_EQ(r.signal, sig) << r.status << " " << r.err;
      std::vector<std::filesystem::path> left;
      for (const auto& e : std::filesystem::directory_iterator(h.config_dir())) {
        std::string name = e.path().filename().string();
        if (name != "config.yaml" && name != "credentials.yaml") left.push_back(e.path());
      }
      if (!left.empty()) {
        // Removed, so that the cases after this one are not held up.
        for (const auto& path : left) {
          ADD_FAILURE() << path.filename() << " is left";
          std::filesystem::remove(path);
        }
        continue;
      }
      auto started = std::chrono::steady_clock::now();
      r = Run({"config", "set", "project", "p2"});
      EXPECT_EQ(r.status, 0) << r.err;
      // With no lock left, the next set takes the lock at once instead of waiting as in the
      // held-lock test above.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
  }
}

TEST_F(Config, ConcurrentSetsKeepEveryProfile) {
  // Twenty separate processes, each writing its own profile to the same config.yaml at the same
  // time.
  constexpr int kProcesses = 20;
  std::vector<RunResult> results(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; i++) {
    threads.emplace_back([this, i, &results] {
      std::string name = "p" + std::to_string(i + 1);
      // Each thread writes only its own slot of results, so the threads share no other state.
      results[i] = Run({"--profile", name, "config", "set", "project", name});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
  std::string file = ReadFile(Path("config.yaml"));
  for (int i = 1; i <= kProcesses; i++) {
    std::string name = "p" + std::to_string(i);
    // A profile lost to an overwrite by another process would be missing here.
    EXPECT_NE(file.find("    " + name + ":\n        project: " + name + "\n"), std::string::npos) << file;
  }
  // No lock file is left after all twenty sets.
  EXPECT_FALSE(Exists(Path("credentials.yaml.lock")));
}

}  // namespace
}  // namespace kovra::e2e
