// Random-input drivers of the parsers that read outside input: the command
// line, durations, sizes, labels, ports and mounts, the settings files, error
// bodies and answers of the HTTP calls, proto JSON read back from error
// details, and the files given by flag to the program's own commands. Each
// target first runs the inputs kept under tests/fuzz/regressions/<target>/
// (inputs that once crashed), then a bounded number of inputs made by
// mutating its seeds with a fixed-seed generator, so that every run is the
// same. A target passes when no input crashes it; the sanitizer build turns
// memory and undefined-behaviour faults into crashes.
//
// KOVRA_FUZZ_RUNS sets the number of generated inputs per target (default
// 4000) and KOVRA_FUZZ_SEED the generator's seed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/internal/base/http.h"
#include "cli/internal/base/proxy.h"
#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/root.h"
#include "cli/internal/client/identity_http.h"
#include "cli/internal/client/invoke.h"
#include "cli/internal/client/json_read.h"
#include "cli/internal/client/models_http.h"
#include "cli/internal/config/store.h"
#include "kovra/sandbox/v1/resources.pb.h"
#include "tests/cli/internal/base/loopback_server.h"
#include "tests/cli/internal/client/http_calls.h"
#include "tests/cli/internal/command/tree.h"
#include "tests/cli/internal/config/temp_dir.h"
#include "tests/fuzz/fuzz_support.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

using fuzz::runsPerTarget;
using fuzz::seed;

// Makes inputs from seeds: flips, inserts, deletes, repeats and splices
// bytes and dictionary words.
class Mutator {
 public:
  Mutator(std::vector<std::string> seeds, std::vector<std::string> words)
      : seeds_(std::move(seeds)), words_(std::move(words)), rng_(seed()) {}

  std::string next() {
    std::string s = seeds_[pick(seeds_.size())];
    int edits = 1 + static_cast<int>(pick(6));
    for (int i = 0; i < edits; i++) mutate(s);
    return s;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void mutate(std::string& s) {
    size_t at = pick(s.size() + 1);
    switch (pick(8)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1: s.insert(at, 1, static_cast<char>(pick(256))); break;
      case 2:
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
        break;
      case 3:
        if (!words_.empty()) s.insert(at, words_[pick(words_.size())]);
        break;
      case 4: s.insert(at, std::string(1 + pick(40), "9-=:,/\"{[\\"[pick(10)])); break;
      case 5: s += seeds_[pick(seeds_.size())]; break;
      case 6:
        if (!s.empty()) s.resize(pick(s.size()));
        break;
      case 7: {
        static const char* extremes[] = {
            "9223372036854775807",
            "-9223372036854775808",
            "18446744073709551616",
            "1e308",
            "1e999",
            "-1e999",
            "1e-999",
            "-1.5E+400",
            "1000000000000000000000000000000000000000000000000000000000000000000000000000000000"
            "000000000000000000000000000000000000000000000000000000000000000000000000000000000"
            "000000000000000000000000000000000000000000000000000000000000000000000000000000000"
            "000000000000000000000000000000000000000000000000000000000000000000000000000000000",
            "NaN",
            "\xff\xfe",
            "\xc3",
            "\0",
            "0x7fffffff"};
        s.insert(at, extremes[pick(std::size(extremes))]);
        break;
      }
    }
  }

  std::vector<std::string> seeds_;
  std::vector<std::string> words_;
  std::mt19937_64 rng_;
};

// The inputs once found to crash a target, kept as files.
std::vector<std::string> regressions(const std::string& target) {
  std::vector<std::string> out;
  fs::path dir = fs::path(KOVRA_SOURCE_DIR) / "tests" / "fuzz" / "regressions" / target;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

void drive(const std::string& target, std::vector<std::string> seeds, std::vector<std::string> words,
           const std::function<void(const std::string&)>& run) {
  for (const auto& input : regressions(target)) run(input);
  for (const auto& s : seeds) run(s);
  Mutator m(std::move(seeds), std::move(words));
  for (int i = 0, n = runsPerTarget(); i < n; i++) run(m.next());
}

// Splits an input into command-line words at NUL and space bytes.
std::vector<std::string> words(const std::string& input) {
  std::vector<std::string> out;
  std::string word;
  for (char c : input) {
    if (c == ' ' || c == '\0') {
      out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  out.push_back(word);
  return out;
}

TEST(Fuzz, CommandLine) {
  drive("command_line",
        {"sandbox get --wait 5s --count 3 name", "-o json sandbox get -- -x", "config --profile=p x",
         "sandbox get --label a=b --label c --ratio 1.5 --big 9 --n32 -4", "help sandbox get", "--version",
         "sandbox get --force=false --name= --secret x"},
        {"--wait",         "--count", "--n32",   "--big", "--ratio",
         "--label",        "--force", "--",      "-o",    "-h",
         "--help",         "help",    "sandbox", "get",   "config",
         "--organization", "=",       "-",       "1h30m", "-9223372036854775809",
         "1e999",          "-1e999",  "1e-999"},
        [](const std::string& input) {
          command::testing::Tree tree;
          (void)tree.root->execute(words(input));
        });
}

TEST(Fuzz, Durations) {
  drive("durations", {"1h30m", "-1.5s", "300ms", "2562047h47m16.854775807s", "0", ".5us", "1µs"},
        {"h", "m", "s", "ms", "us", "µs", "ns", ".", "-", "+"},
        [](const std::string& input) { (void)parseDuration(input); });
}

TEST(Fuzz, SizesLabelsPortsMounts) {
  drive("values", {"512MiB", "2GiB", "4611686018427387904B", "1TiB", "a=b", "8080:public:http", "vol:/data:ro"},
        {"KiB", "MiB", "GiB", "TiB", "B", "=", ":", ":ro", ":private", ":tcp", "/"}, [](const std::string& input) {
          int64_t n = 0;
          (void)cli::parseSize("size", input, n);
          (void)cli::parseGiB("disk", input, n);
          std::map<std::string, std::string> labels;
          (void)cli::parseLabels("label", {input, input + "=x"}, labels);
          (void)cli::envFlags("env", {input}, labels);
          kovra::sandbox::v1::Port port;
          (void)cli::parsePort(input, port);
          std::string volume, path;
          bool readOnly = false;
          (void)cli::splitVolumeMount(input, volume, path, readOnly);
        });
}

// The address reader and the HTTP client's reading of it agree on every
// input, and a port read is always one a connection can use.
TEST(Fuzz, Addresses) {
  drive("addresses",
        {"http://user:pw@127.0.0.1:00047479/p?q#f", "https://[::1]:8443/", "http://h:", "pu:pp@proxy:3128",
         "https://a.example.com:1:1"},
        {"://", "@", ":", "[", "]", "%", "%4", "/", "?", "#", "65535", "65536", "0000", "http", "https"},
        [](const std::string& input) {
          URL u;
          UrlParts parts;
          bool taken = input.find("://") != std::string::npos && parseURL(input, u) && !u.hostname.empty();
          ASSERT_EQ(splitUrl(input, parts), taken) << input;
          if (taken) {
            EXPECT_GE(parts.port, u.port.empty() ? 0 : 1) << input;
            EXPECT_LE(parts.port, 65535) << input;
          }
          (void)hidePassword(input);
          (void)hidePasswords(input);
          (void)ProxySettings::fromEnvironment([&](const std::string&) { return input; }).check();
          // What the proxy reader takes it writes in a form it takes again
          // as the same address, with no credential in it.
          ProxyServer proxy;
          if (readProxy(input, proxy)) {
            ProxyServer again;
            ASSERT_TRUE(readProxy(proxy.address, again)) << input;
            EXPECT_EQ(again.address, proxy.address) << input;
            EXPECT_FALSE(again.hasCredential) << input;
          }
        });
}

TEST(Fuzz, SettingsFiles) {
  fs::path dir = fs::temp_directory_path() / ("kovra-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  config::Store store{dir.string()};
  drive(
      "settings",
      {"currentProfile: default\nprofiles:\n    default:\n        project: p1\n        organization: organizations/o\n",
       "profiles:\n    a:\n        apiKey: kv_x\n    b:\n        signIn:\n            accessToken: t\n"
       "            accessTokenExpireTime: 2026-01-01T00:00:00Z\n            refreshToken: r\n",
       "{profiles: [1, 2]}", "&a [*a]"},
      {":", "\n", "    ", "- ", "&x ", "*x", "!!binary ", "\"", "'", "{", "[", "9999-99-99T99:99:99Z", "1e400"},
      [&](const std::string& input) {
        for (const char* name : {"config.yaml", "credentials.yaml"}) {
          std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << input;
        }
        config::File file;
        (void)store.Load(file);
        config::Credentials credentials;
        (void)store.LoadCredentials(credentials);
      });
  fs::remove_all(dir);
}

TEST(Fuzz, ErrorBodies) {
  drive("error_bodies",
        {R"({"error": {"status": "NOT_FOUND", "message": "no", "details": [{"@type":
"type.googleapis.com/google.rpc.ErrorInfo", "reason": "R", "domain": "d", "metadata": {"k": "v"}}]}})",
         R"({"error": "invalid_grant", "error_description": "expired"})",
         R"({"error": {"code": 429, "message": "slow", "type": "rate_limit"}})", "<html>oops</html>", "",
         R"({"error": {"code": 1e999, "message": "x", "details": [{"@type":
"type.googleapis.com/google.protobuf.DoubleValue", "value": 1e999}]}})",
         R"({"@type": "type.googleapis.com/google.protobuf.Int64Value", "value": -1e999})"},
        {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "1e999", "-1e999", "1e-999", "\\u0000", "\\ud800", "@type",
         "type.googleapis.com/google.rpc.RetryInfo", "\"retryDelay\": \"9999999999s\"",
         "type.googleapis.com/google.protobuf.DoubleValue", "\"value\": "},
        [](const std::string& input) {
          client::jsonread::json v;
          (void)client::jsonread::parse(input, v);
          (void)client::jsonread::syntaxProblem(input);
          (void)client::GatewayError(404, input);
          (void)client::PlatformError(500, input);
          HttpHeaders headers;
          headers.add("Content-Type", "application/json");
          headers.add("X-Kovra-Error-Reason", input.substr(0, 16));
          (void)client::modelsHTTPError(400, headers, input);
          (void)client::statusFromJSON(5, input, {input});
        });
}

// The gateway's and the identity service's answers, through the real HTTP
// calls against a loopback server that answers each input with status 200.
// Fewer inputs than the other targets: each is four HTTP exchanges.
TEST(Fuzz, GatewayAnswers) {
  testing::LoopbackServer server;
  std::mutex mu;
  std::string answer;
  server.server.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(answer, "application/json");
  });
  server.start();
  auto t = client::testing::newTestClient(server.url("/id"), server.url("/gw"));
  auto ctx = Context::background();
  std::vector<std::string> seeds = {
      R"({"object":"list","data":[{"id":"m1","object":"model","created":1767323045,"owned_by":"acme"}]})",
      R"({"object":"list","data":[{"id":"g1","usage":{"tokens":12,"cost":0.5},"provider_loss_micros":3,)"
      R"("reservation":{"name":"r","actual_cost_micros":1},"guardrail_findings":[{"category":"pii","count":2}]}]})",
      R"({"id":"g1","served_from_cache":true,"body":{"status":"stored","request":{"z":[1e999]}}})",
      R"({"name":"c1","consents":[{"name":"c1"}],"nextPageToken":"t","x":-1e999})"};
  int runs = runsPerTarget() / 8;
  std::vector<std::string> inputs = regressions("gateway_answers");
  inputs.insert(inputs.end(), seeds.begin(), seeds.end());
  Mutator m(seeds, {"1e999", "-1e999", "1e-999", "\"created\":", "\"usage\":", "null", "[", "{", "}", "]", ","});
  for (int i = 0; i < runs; i++) inputs.push_back(m.next());
  for (const auto& input : inputs) {
    {
      std::lock_guard lock(mu);
      answer = input;
    }
    client::ModelListResponse models;
    (void)client::ListModels(*t.client, ctx, models);
    client::GenerationListResponse generations;
    (void)client::ListGenerations(*t.client, ctx, "", "projects/p1", std::nullopt, std::nullopt, 0, true, generations);
    client::Generation generation;
    if (!client::GetGeneration(*t.client, ctx, "g1", false, generation)) (void)client::generationJSON(generation);
    client::Consent consent;
    (void)client::GetConsent(*t.client, ctx, "users/u1/consents/c1", consent);
  }
}

// The program's own commands that read a file given by flag, run in-process
// through Run with the input as the file's content: the revision spec (proto
// JSON), code, public keys and a request body. No service address is set, so
// nothing leaves the process; every run ends in an error or a refusal, never
// a crash.
class FlagFiles : public ::testing::Test {
 protected:
  int run(std::vector<std::string> words) {
    StringWriter out, err;
    StringReader in("");
    cli::Environment env;
    env.Getenv = [this](const std::string& name) {
      if (name == "KOVRA_CONFIG_DIR") return dir.path();
      if (name == "KOVRA_API_KEY") return std::string("kv_fuzz");
      if (name == "KOVRA_PROJECT") return std::string("p1");
      return std::string();
    };
    env.UserConfigDir = [](std::string&) { return newError("no user directory in the fuzz test"); };
    env.Stdin = &in;
    env.Stdout = &out;
    env.Stderr = &err;
    env.StdinIsTerminal = [] { return false; };
    env.StderrIsTerminal = [] { return false; };
    return cli::Run(words, env);
  }

  // The commands, with the file's path in place of "FILE".
  std::vector<std::vector<std::string>> commands(const std::string& path) {
    return {{"service", "create", "web", "--spec", path},
            {"process", "run", "sb", "--code-file", path, "--language", "python"},
            {"ssh", "update", "sb", "--public-key-file", path},
            {"agent", "invoke", "a", "--data-file", path}};
  }

  kovra::testing::TempDir dir;
};

TEST_F(FlagFiles, Contents) {
  const std::string path = dir / "input";
  int runs = runsPerTarget() / 8;
  std::vector<std::string> seeds = {
      R"({"description": "d", "port": 8080, "scaling": {"minInstances": 1, "maxInstances": 3}})",
      R"({"port": 1e999, "env": {"A": "b"}, "source": {"image": {"uri": "img"}}})",
      R"({"scaling": {"minInstances": -1e999}, "health": {"path": "/"}, "processes": [{"name": "p"}]})",
      "print('caf\xc3\xa9')\n", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ key\n# comment\n\n"};
  std::vector<std::string> inputs = regressions("flag_files");
  inputs.insert(inputs.end(), seeds.begin(), seeds.end());
  Mutator m(seeds, {"1e999", "-1e999", "1e-999", "\"port\": ", "{", "}", "[", "]", ",", "\xff", "\xed\xa0\x80"});
  for (int i = 0; i < runs; i++) inputs.push_back(m.next());
  for (const auto& input : inputs) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
    for (const auto& words : commands(path)) {
      int status = run(words);
      EXPECT_TRUE(status == 1 || status == 2) << status;
    }
  }
}

// A file without end (/dev/zero) given to each file flag: refused at the
// flag's bound, fast.
TEST_F(FlagFiles, WithoutEnd) {
  for (const auto& words : commands("/dev/zero")) {
    SCOPED_TRACE(words[0]);
    EXPECT_EQ(run(words), 2);
  }
}

}  // namespace
}  // namespace kovra
