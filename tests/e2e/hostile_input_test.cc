// Hostile input and faults through the real binary: credentials no header can
// carry, a service that repeats its page token, times outside the clock's
// range, an interrupt while the credentials lock is held, settings files that
// are not regular files, library log lines, text that is not UTF-8, a plain
// http issuer that points elsewhere, and the browser opener's environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/fake_gateway.h"
#include "testing/fake_identity.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

using fake::FakeIdentity;
constexpr const char* listOperations = "/google.longrunning.Operations/ListOperations";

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
  return lstat(path.c_str(), &st) == 0;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_PROJECT"] = "p1";
  }
  FakeIdentity& identity() { return fake::Identity(h.fake()); }
  std::string credentialsPath() { return h.config_dir() + "/credentials.yaml"; }
  std::string configPath() { return h.config_dir() + "/config.yaml"; }
  RunResult signIn() { return h.Run({"auth", "login", "--no-browser"}); }

  Harness h;
  RunOptions opts;
};

// A credential that no header line can carry is refused where it enters,
// with a sentence that never quotes it, and nothing is sent.
TEST_F(Hostile, CredentialsThatNoHeaderCanCarryAreRefusedUnquoted) {
  const std::string bad = "kv_x\x01secretpart";
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::vector<std::string> words;
    std::string stdinText;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"variable", [&] { opts.env["KOVRA_API_KEY"] = bad; }, {"operation", "list"}, "", "KOVRA_API_KEY holds"},
      {"stored key",
       [&] { WriteFile(credentialsPath(), "profiles:\n    default:\n        apiKey: \"kv_\\x7Fsecretpart\"\n"); },
       {"operation", "list"},
       "",
       "The API key stored for profile default holds"},
      {"stored access token",
       [&] {
         WriteFile(credentialsPath(),
                   "profiles:\n    default:\n        signIn:\n            issuer: " + h.fake().http().url() +
                       "\n            refreshToken: rt\n            accessToken: \"at\\nsecretpart\"\n"
                       "            accessTokenExpireTime: 2200-01-01T00:00:00Z\n");
       },
       {"operation", "list"},
       "",
       "The access token stored for profile default holds"},
      {"piped non-ASCII key",
       [] {},
       {"auth", "login", "--with-api-key"},
       "kv_\xc3\xa9secretpart\n",
       "The API key on stdin holds a character that is not visible ASCII."},
      {"piped 20 KiB key",
       [] {},
       {"auth", "login", "--with-api-key"},
       std::string(20 * 1024, 'k'),
       "The API key on stdin is longer than 16 KiB."},
      {"piped 100 KiB key",
       [] {},
       {"auth", "login", "--with-api-key"},
       std::string(100 * 1024, 'k'),
       "The API key on stdin is longer than 16 KiB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts.env.erase("KOVRA_API_KEY");
    std::filesystem::remove(credentialsPath());
    c.setUp();
    RunOptions o = opts;
    if (!c.stdinText.empty()) o.stdin_text = c.stdinText;
    std::string before = Exists(credentialsPath()) ? ReadFile(credentialsPath()) : "";
    h.log().Clear();
    auto r = h.Run(c.words, o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secretpart"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("kkkkkkkk"), std::string::npos);
    EXPECT_EQ(r.err.find("Bearer"), std::string::npos) << r.err;
    EXPECT_TRUE(h.log().Calls(listOperations).empty());
    EXPECT_EQ(Exists(credentialsPath()) ? ReadFile(credentialsPath()) : "", before) << "nothing stored";
  }
}

// The identity service answering a token with a line break, at sign-in and
// at renewal: refused, never stored, never quoted.
TEST_F(Hostile, TokensWithALineBreakFromTheIdentityServiceAreRefused) {
  identity().Configure([](FakeIdentity::Settings& s) { s.access_token_suffix = "\nsecretpart"; });
  auto r = signIn();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"access_token\" holds a character that is not visible ASCII"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secretpart"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(credentialsPath()));

  identity().Configure([](FakeIdentity::Settings& s) {
    s.access_token_suffix.clear();
    s.token_expires_in = 30;
  });
  ASSERT_EQ(signIn().status, 0);
  identity().Configure([](FakeIdentity::Settings& s) { s.access_token_suffix = "\nsecretpart"; });
  std::string stored = ReadFile(credentialsPath());
  r = h.Run({"operation", "list"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot refresh the sign-in of profile default"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secretpart"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(credentialsPath()), stored);
  EXPECT_TRUE(h.log().Calls(listOperations).empty());
}

TEST_F(Hostile, ConsentListAllStopsWhenTheServiceRepeatsItsPageToken) {
  opts.env["KOVRA_API_KEY"] = "kv_key";
  const std::string path = "/api/v1/projects/p1/workloadPrincipals/-/consents";
  for (int i = 0; i < 3; i++) {
    fake::HttpScript page;
    page.status = 200;
    page.body = R"({"consents":[],"nextPageToken":"again"})";
    page.headers = {{"Content-Type", "application/json"}};
    h.fake().http().Script("GET", path, page);
  }
  auto r = h.Run({"consent", "list", "--all"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the service gave the page token \"again\" a second time"), std::string::npos) << r.err;
  EXPECT_EQ(h.log().Calls(path).size(), 2u);
}

// Expiry times beyond what the clock holds: clamped, so a token that lives
// for ever is used as it is and never renewed on every call.
TEST_F(Hostile, ExpiryTimesOutsideTheClocksRangeAreClamped) {
  struct Case {
    const char* name;
    int64_t expiresIn;
    int64_t exp;
  };
  for (const Case& c : {Case{"expires_in of 10^10", 10'000'000'000, 0},
                        Case{"exp near the 64-bit limit", 0, 9'223'372'036'854'775'000}}) {
    SCOPED_TRACE(c.name);
    identity().Configure([&](FakeIdentity::Settings& s) {
      s.token_expires_in = c.expiresIn;
      s.access_exp = c.exp;
    });
    ASSERT_EQ(signIn().status, 0);
    std::string stored = ReadFile(credentialsPath());
    EXPECT_NE(stored.find("accessTokenExpireTime: \"2"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("accessTokenExpireTime: \"19"), std::string::npos) << stored;
    int before = identity().Refreshes();
    auto r = h.Run({"operation", "list"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(identity().Refreshes(), before) << "a far expiry is fresh";
  }

  // A stored time before 1678 reads as long past: the token is renewed.
  std::string stored = ReadFile(credentialsPath());
  size_t at = stored.find("accessTokenExpireTime: ");
  ASSERT_NE(at, std::string::npos);
  size_t end = stored.find('\n', at);
  WriteFile(credentialsPath(),
            stored.substr(0, at) + "accessTokenExpireTime: 1500-01-01T00:00:00Z" + stored.substr(end));
  identity().Configure([](FakeIdentity::Settings& s) { s = FakeIdentity::Settings{}; });
  int before = identity().Refreshes();
  auto r = h.Run({"operation", "list"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(identity().Refreshes(), before + 1);
}

// The kovra child of this test process, once it runs.
pid_t KovraChild() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(kovra)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    if (parent == getpid()) return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

// An interrupt during a renewal ends the command, and the lock goes with it:
// the next command that changes a setting does not wait.
TEST_F(Hostile, AnInterruptDuringARenewalLeavesNoLockBehind) {
  identity().Configure([](FakeIdentity::Settings& s) { s.token_expires_in = 30; });
  ASSERT_EQ(signIn().status, 0);
  identity().Configure([](FakeIdentity::Settings& s) { s.renewal_delay = std::chrono::seconds(10); });
  const std::string lock = credentialsPath() + ".lock";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    RunResult r;
    std::thread run([&] { r = h.Run({"operation", "list"}, opts); });
    for (int i = 0; i < 6000 && !Exists(lock); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(Exists(lock));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pid_t child = KovraChild();
    ASSERT_NE(child, 0);
    kill(child, sig);
    run.join();
    EXPECT_EQ(r.signal, sig) << r.status << " " << r.err;
    EXPECT_FALSE(Exists(lock));
  }
  auto start = std::chrono::steady_clock::now();
  auto r = h.Run({"config", "set", "project", "p2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
}

// A settings file that is a pipe, a device or too big is refused at once,
// by name, instead of blocking or filling the memory.
TEST_F(Hostile, SettingsFilesThatAreNotRegularFilesAreRefused) {
  opts.env["KOVRA_API_KEY"] = "kv_key";
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const std::string&)> make;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"pipe config", configPath(), [](const std::string& p) { mkfifo(p.c_str(), 0600); }, "it is not a regular file"},
      {"pipe credentials", credentialsPath(), [](const std::string& p) { mkfifo(p.c_str(), 0600); },
       "it is not a regular file"},
      {"link to /dev/zero", credentialsPath(), [](const std::string& p) { (void)!symlink("/dev/zero", p.c_str()); },
       "it is not a regular file"},
      {"5 MiB config", configPath(),
       [](const std::string& p) { WriteFile(p, "# " + std::string(5 << 20, 'x') + "\n"); }, "it is larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(configPath());
    std::filesystem::remove(credentialsPath());
    c.make(c.path);
    RunOptions o = opts;
    o.timeout = std::chrono::minutes(2);
    auto r = h.Run({"operation", "list"}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Error: Cannot read " + c.path + ": " + c.reason + ".\n");
  }
}

// With -o json, standard error holds only the program's JSON error, even
// when the TLS handshake fails inside the gRPC library.
TEST_F(Hostile, JSONErrorsAreAloneOnStandardError) {
  opts.env["KOVRA_API_KEY"] = "kv_key";
  std::string url = h.fake().http().url();  // plain HTTP: no TLS handshake succeeds there
  opts.env["KOVRA_SANDBOX_ENDPOINT"] = "https://" + url.substr(url.find("://") + 3);
  auto r = h.Run({"operation", "list", "-o", "json"}, opts);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(nlohmann::json::accept(r.err)) << r.err;
}

// Text that is not UTF-8 is a usage error, before any request. The message
// quotes the value with its password hidden, as it hides an address's.
TEST_F(Hostile, ArgumentsThatAreNotUTF8AreUsageErrors) {
  opts.env["KOVRA_API_KEY"] = "kv_key";
  struct Case {
    std::vector<std::string> words;
    std::string shown;
  } cases[] = {
      {{"operation", "get", "op\xff"}, "\"op\\xff\""},
      {{"operation", "list", "--filter", "done = \xc3("}, "\"done = \\xc3(\""},
      {{"operation", "list", "--filter=\xed\xa0\x80"}, "\"\\xed\\xa0\\x80\""},
      {{"config", "set", "endpoints.sandbox", "pu:S3cret\xffPW@127.0.0.1:1"}, "\"pu:***@127.0.0.1:1\""},
      {{"config", "set", "issuer", "pu:S3cret\xffPW@127.0.0.1:1", "-o", "json"}, "\\\"pu:***@127.0.0.1:1\\\""},
      {{"webhook", "create", "--uri", "https://u:S3cret\xffPW@host/h"}, "\"https://u:***@host/h\""},
      {{"webhook", "create", "-o", "json", "--uri", "u:S3cret\xffPW@host/h"}, "\\\"u:***@host/h\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    auto r = h.Run(c.words, opts);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("not valid UTF-8 text"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("S3cret"), std::string::npos) << r.err;
    EXPECT_TRUE(h.log().Calls().empty());
  }
}

// Started with standard output or error closed, the program keeps their
// numbers on the null device opened read-only: no descriptor the gRPC
// library opens takes them, and a command whose output has nowhere to go
// ends with the write error and status 1, as any failed write does (also
// when the error itself cannot be shown).
TEST_F(Hostile, ClosedStandardOutputFailsTheCommand) {
  std::vector<std::string> env;
  for (const auto& [k, v] : h.Environment()) env.push_back(k + "=" + v);
  env.push_back("KOVRA_API_KEY=kv_key");
  env.push_back("KOVRA_PROJECT=p1");
  struct Case {
    const char* command;
    const char* closing;
    int status;
    const char* err;
  };
  for (const Case& c : {Case{"sandbox list", "1>&-", 1, "Error: write: Bad file descriptor\n"},
                        Case{"operation list", "1>&-", 1, "Error: write: Bad file descriptor\n"},
                        Case{"operation list", "0<&- 1>&-", 1, "Error: write: Bad file descriptor\n"},
                        Case{"operation list", "2>&- 1>&-", 1, ""}, Case{"operation list", "2>&-", 0, ""}}) {
    SCOPED_TRACE(std::string(c.command) + " " + c.closing);
    h.log().Clear();
    auto r = RunProgram("/bin/sh", {"-c", std::string("exec \"$0\" ") + c.command + " " + c.closing, Harness::Binary()},
                        env, std::nullopt, std::chrono::minutes(2));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(h.log().Calls().size(), 1u);
  }
}

// A JSON number past a double's range, in a --spec file or in a service's
// answer, is bad JSON like any other: the usual error, never an abort.
TEST_F(Hostile, NumbersPastADoublesRangeAreBadJSON) {
  opts.env["KOVRA_API_KEY"] = "kv_key";
  TempDir dir;
  for (const std::string& number : {std::string("1e999"), std::string("-1e999"), "1" + std::string(400, '0')}) {
    SCOPED_TRACE(number);
    WriteFile(dir.path() + "/spec.json", "{\n  \"port\": " + number + "\n}\n");
    h.log().Clear();
    auto r = h.Run({"service", "create", "web", "--spec", dir.path() + "/spec.json"}, opts);
    EXPECT_EQ(r.status, 2) << r.err;
    // The position is the number's last character, after "  \"port\": ".
    EXPECT_EQ(r.err, "Error: --spec: " + dir.path() +
                         "/spec.json is not a revision in JSON: syntax error at line 2, column " +
                         std::to_string(10 + number.size()) + "\n");
    EXPECT_TRUE(h.log().Calls().empty());
  }

  opts.env["KOVRA_MODELS_ENDPOINT"] = h.fake().http().url();
  auto& gateway = fake::Gateway(h.fake());
  gateway.SetModels(R"({"object":"list","data":[{"id":"m1","created":1e999}]})");
  gateway.SetGenerations(R"({"object":"list","data":[{"id":"g1","usage":{"tokens":-1e999}}]})");
  gateway.PutGeneration("g1", R"({"id":"g1","provider_loss_micros":1e999})");
  struct Case {
    std::vector<std::string> words;
    const char* err;
  };
  for (const Case& c :
       {Case{{"model", "list"}, "Error: cannot decode models response: the answer is not JSON"},
        Case{{"model", "generations", "list"}, "Error: cannot decode generations response: the answer is not JSON"},
        Case{{"model", "generations", "get", "g1"},
             "Error: cannot decode generation response: the answer is not JSON"}}) {
    SCOPED_TRACE(c.words.back());
    for (const char* output : {"text", "json"}) {
      std::vector<std::string> words = c.words;
      words.insert(words.begin(), {"-o", output});
      auto r = h.Run(words, opts);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "");
      if (std::string(output) == "text") {
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      } else {
        EXPECT_TRUE(nlohmann::json::accept(r.err)) << r.err;
      }
    }
  }
}

// Files given by flag are read up to a bound and checked before anything is
// sent: one too large or without end is a usage error that names the flag
// and the bound, and code that is not UTF-8 is refused as an argument that
// is not UTF-8 is.
TEST_F(Hostile, FilesGivenByFlagAreBoundedAndChecked) {
  opts.env["KOVRA_API_KEY"] = "kv_key";
  TempDir dir;
  WriteFile(dir.path() + "/latin1.py", "print('caf\xe9')\n");
  const std::string big = dir.path() + "/big.json";
  {
    std::ofstream out(big, std::ios::binary);
    out << "{\"description\": \"";
    out << std::string((16 << 20) - 10, 'x');
    out << "\"}\n";
  }
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"service", "create", "web", "--spec", "/dev/zero"}, "--spec: the file is larger than 16 MiB"},
      {{"service", "create", "web", "--spec", big}, "--spec: the file is larger than 16 MiB"},
      {{"process", "run", "sb", "--code-file", "/dev/zero", "--language", "python"},
       "--code-file: the file is larger than 16 MiB"},
      {{"process", "run", "sb", "--code-file", dir.path() + "/latin1.py"},
       "--code-file: the file is not valid UTF-8 text"},
      {{"ssh", "update", "sb", "--public-key-file", "/dev/zero"}, "--public-key-file: the file is larger than 16 MiB"},
      {{"agent", "invoke", "a", "--data-file", "/dev/zero"}, "--data-file: the file is larger than 256 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    h.log().Clear();
    RunOptions o = opts;
    o.timeout = std::chrono::minutes(2);
    auto r = h.Run(c.words, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    EXPECT_TRUE(h.log().Calls().empty());
  }
}

// A plain-http issuer on this machine whose discovery document sends the
// sign-in elsewhere is refused before the device code is asked for.
TEST_F(Hostile, APlainHttpIssuerMayNotNameEndpointsOffThisMachine) {
  std::string issuer = h.fake().http().url();
  fake::HttpScript discovery;
  discovery.status = 200;
  discovery.headers = {{"Content-Type", "application/json"}};
  discovery.body = nlohmann::json{{"issuer", issuer},
                                  {"device_authorization_endpoint", "http://192.0.2.1/oauth/device"},
                                  {"token_endpoint", issuer + "/oauth/token"},
                                  {"revocation_endpoint", issuer + "/oauth/revoke"}}
                       .dump();
  h.fake().http().Script("GET", "/.well-known/openid-configuration", discovery);
  auto r = signIn();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("names a device authorization endpoint that is not on this machine"), std::string::npos)
      << r.err;
  EXPECT_TRUE(h.log().Calls("/oauth/device").empty());
}

TEST_F(Hostile, TheBrowserOpenerGetsNoCredentialVariables) {
  TempDir bin;
  std::string record = bin.path() + "/env";
  {
    std::ofstream script(bin.path() + "/xdg-open");
    script << "#!/bin/sh\nenv > " << record << ".tmp && mv " << record << ".tmp " << record << "\n";
  }
  chmod((bin.path() + "/xdg-open").c_str(), 0755);
  opts.env["PATH"] = bin.path() + ":" + h.Environment()["PATH"];
  opts.env["KOVRA_API_KEY"] = "kv_secretpart";
  opts.env["KOVRA_SSH_ASKPASS_PASSWORD"] = "pw_secretpart";
  auto r = h.Run({"auth", "login"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 2400 && !Exists(record); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string env = ReadFile(record);
  EXPECT_NE(env.find("KOVRA_PROJECT=p1"), std::string::npos) << env;
  EXPECT_EQ(env.find("secretpart"), std::string::npos) << env;
}

}  // namespace
}  // namespace kovra::e2e
