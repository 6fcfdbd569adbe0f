// Signing in, storing an API key, showing and removing a credential, through
// the real binary against the fake identity service.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "google/longrunning/operations.pb.h"
#include "testing/fake_identity.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

using fake::FakeIdentity;
using Poll = FakeIdentity::Poll;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, because
// nothing is inserted from its buffer.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Options whose only setting is the stdin text, so the command sees a pipe rather than a terminal.
RunOptions Piped(const std::string& input) {
  RunOptions opts;
  opts.stdin_text = input;
  return opts;
}

// True whenever stat succeeds. Tests use it both to require a file and to require that a lock or
// record file was never left behind.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A loopback port that nothing listens on.
int ClosedPort() {
  // Binding to port zero lets the kernel pick a free loopback port. getsockname reads that port
  // back. Closing without ever listening leaves an address where connections are refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Each test gets a fresh Harness. Its config directory holds credentials.yaml and config.yaml, and
// its fake server answers the identity endpoints. The issuer is the fake's own HTTP address, so
// settings changed through identity() apply to every later run in the test.
class Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a built binary there is nothing to run, so every test is skipped rather than failed.
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
  }
  FakeIdentity& identity() { return fake::Identity(h.fake()); }
  std::string issuer() { return h.fake().http().url(); }
  std::string credentialsPath() { return h.config_dir() + "/credentials.yaml"; }
  std::string configPath() { return h.config_dir() + "/config.yaml"; }

  // Always passes --no-browser so the device code is printed rather than opened. Extra words from
  // a test are appended after the fixed ones.
  RunResult signIn(const std::vector<std::string>& extra = {}, const RunOptions& opts = {}) {
    std::vector<std::string> words = {"auth", "login", "--no-browser"};
    words.insert(words.end(), extra.begin(), extra.end());
    return h.Run(words, opts);
  }

  Harness h;
};

// Sign-in is run with pending and bad-gateway polls scripted ahead of the fake's approval. Three
// polls are expected: the two scripted answers and then the approving one. The printed rows, the
// prompt on stderr and the stored file are then checked in turn.
TEST_F(Auth, DeviceSignInStoresTheSignInAndStatusShowsIt) {
  // A pending answer and a gateway failure are polled through.
  identity().ScriptPolls({Poll::Pending, Poll::BadGateway});
  auto r = signIn();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "profile       default\n"
            "signedInAs    ada@example.com\n"
            "organization  organizations/o1 (signIn)\n"
            "issuer        " +
                issuer() +
                "\n"
                "source        profile\n");
  EXPECT_EQ(r.err, "To sign in, open " + issuer() +
                       "/device and enter the code WDJB-MJHT\n"
                       "or open " +
                       issuer() +
                       "/device?user_code=WDJB-MJHT\n"
                       "Waiting for you to approve the sign-in...\n");
  EXPECT_EQ(identity().Polls(), 3);

  // The device request is form-encoded with the fixed client id and scopes. The organization list
  // is fetched once, with the first access token the fake issued and a page size of 100.
  auto device = h.log().Calls("/oauth/device");
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0].request, "client_id=kovra-cli&scope=openid+profile+email+offline_access");
  EXPECT_EQ(device[0].Header("content-type"), "application/x-www-form-urlencoded");
  auto orgs = h.log().Calls("/api/v1/me/organizations");
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0].Header("authorization"), "Bearer " + identity().AccessTokens().at(0));
  EXPECT_EQ(orgs[0].Query("pageSize"), "100");

  // credentials.yaml must be readable by its owner only. It must also hold the organization, the
  // refresh token and the token endpoint. The .lock file beside it must be gone once login exits.
  struct stat st;
  ASSERT_EQ(stat(credentialsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string stored = ReadFile(credentialsPath());
  EXPECT_NE(stored.find("organizations/o1"), std::string::npos) << stored;
  EXPECT_NE(stored.find("rt-1"), std::string::npos) << stored;
  EXPECT_NE(stored.find(issuer() + "/oauth/token"), std::string::npos) << stored;
  EXPECT_NE(ReadFile(configPath()).find("default"), std::string::npos);
  EXPECT_FALSE(Exists(credentialsPath() + ".lock"));

  // Status reads back what login stored, so this checks the file round-trips rather than just the
  // login output.
  auto s = h.Run({"auth", "status", "-o", "json"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out,
            "{\n"
            "  \"profile\": \"default\",\n"
            "  \"credential\": \"signIn\",\n"
            "  \"subject\": \"user-1\",\n"
            "  \"email\": \"ada@example.com\",\n"
            "  \"organization\": \"organizations/o1\",\n"
            "  \"organizationSource\": \"signIn\",\n"
            "  \"issuer\": \"" +
                issuer() +
                "\",\n"
                "  \"source\": \"profile\"\n"
                "}\n");
}

// The identity service's user code and addresses contain control bytes. Stderr must show each as a
// backslash escape so the terminal receives plain text. The UTF-8 pair c2 9b is shown as one \x9b,
// one escape per character rather than per byte.
TEST_F(Auth, TheDeviceCodeAndAddressesAreShownWithTheirControlCharactersEscaped) {
  identity().Configure([&](FakeIdentity::Settings& s) {
    s.user_code = "\x1b]0;owned\x07WDJB\r\nfake\x1b[2J";
    s.verification_uri = issuer() + "/device\xc2\x9b";
    s.verification_uri_complete = issuer() + "/d?c=\x7f";
  });
  auto r = signIn();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "To sign in, open " + issuer() +
                       "/device\\x9b and enter the code \\x1b]0;owned\\x07WDJB\\r\\nfake\\x1b[2J\n" + "or open " +
                       issuer() + "/d?c=\\x7f\n" + "Waiting for you to approve the sign-in...\n");
}

// A claim with characters outside YAML's printable set is stored escaped,
// so that other YAML readers still read credentials.yaml, and read back
// whole.
TEST_F(Auth, ClaimsOutsideYamlsPrintableSetAreStoredEscaped) {
  const std::string email = "ada\uffff@example.com\ufffe";
  identity().Configure([&](FakeIdentity::Settings& s) { s.email = email; });
  auto r = signIn();
  ASSERT_EQ(r.status, 0) << r.err;
  std::string stored = ReadFile(credentialsPath());
  EXPECT_NE(stored.find("\n            email: \"ada\\U0000ffff@example.com\\ufffe\"\n"), std::string::npos) << stored;
  auto s = h.Run({"auth", "status", "-o", "json"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(nlohmann::json::parse(s.out)["email"], email);
}

TEST_F(Auth, RefusedSignInsGiveTheirSentenceAndLeaveTheFileAlone) {
  // An API-key login first writes a credentials file. Each refused sign-in can then be checked to
  // leave it byte-for-byte unchanged.
  ASSERT_EQ(h.Run({"auth", "login", "--with-api-key"}, Piped("ab_before1234\n")).status, 0);
  const std::string before = ReadFile(credentialsPath());
  struct {
    const char* name;
    std::vector<Poll> polls;
    int64_t expires_in;
    std::string err;
  } cases[] = {
      {"denied", {Poll::Denied}, 60, "Error: The sign-in was denied.\n"},
      {"expired",
       {Poll::Expired},
       60,
       "Error: The sign-in code expired before it was approved: run kovra auth login again.\n"},
      // slow_down makes the next round 6 s, past the code's 4 s: the client
      // gives up without polling again.
      {"slow_down",
       {Poll::SlowDown},
       4,
       "Error: The sign-in code expired before it was approved: run kovra auth login again.\n"},
  };
  // Each case expects exit status 1, nothing on stdout and exactly one further poll. Its error
  // must be the tail of stderr, since the device prompt comes before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identity().Configure([&](FakeIdentity::Settings& s) { s.expires_in = c.expires_in; });
    identity().ScriptPolls(c.polls);
    int polls = identity().Polls();
    auto r = signIn();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_GE(r.err.size(), c.err.size());
    EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
    EXPECT_EQ(identity().Polls(), polls + 1);
    EXPECT_EQ(ReadFile(credentialsPath()), before);
  }
}

TEST_F(Auth, OrganizationOfANewSignIn) {
  const std::string hint =
      "name the one commands act in with --organization, KOVRA_ORGANIZATION or kovra config set organization <id>.";
  struct {
    const char* name;
    std::function<void(FakeIdentity::Settings&)> setup;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string stored;  // the organization in credentials.yaml, "" for none
    std::string row;
    std::string note;
    bool listed;
  } cases[] = {
      {"claim under a tenant",
       [](auto& s) { s.selected_organization = "tenants/t9/organizations/o9"; },
       {},
       {},
       "organizations/o9",
       "organizations/o9 (signIn)",
       "",
       false},
      {"the flag, not checked against the list",
       [](auto& s) {
         // These two entries would make the choice ambiguous. The flag case still expects no list
         // call and stores o5 as organizations/o5.
         s.organizations = {"tenants/t/organizations/a", "tenants/t/organizations/b"};
       },
       {"--organization", "o5"},
       {},
       "organizations/o5",
       "organizations/o5 (signIn)",
       "",
       false},
      {"the variable shows, the sign-in keeps its own",
       [](auto&) {},
       {},
       {{"KOVRA_ORGANIZATION", "o7"}},
       "organizations/o1",
       "o7 (variable)",
       "",
       true},
      {"several with a further page",
       [](auto& s) {
         // The note names o1 and o2 by their last segment. The nested x/y entry and the further
         // page token make it end in "and more" instead of a third name.
         s.organizations = {"tenants/t/organizations/o1", "organizations/o2", "tenants/t/organizations/x/y"};
         s.next_page_token = "p2";
       },
       {},
       {},
       "",
       "- (unset)",
       "Note: You are a member of several organizations (o1, o2 and more): " + hint + "\n",
       true},
      {"none",
       [](auto& s) { s.organizations = {}; },
       {},
       {},
       "",
       "- (unset)",
       "Note: You are a member of no organization: " + hint + "\n",
       true},
  };
  // Settings are reset to defaults before each case's setup so no case inherits the previous one's
  // organizations. The log is cleared so the list-call count belongs to this case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identity().Configure([&](FakeIdentity::Settings& s) {
      s = FakeIdentity::Settings{};
      c.setup(s);
    });
    h.log().Clear();
    RunOptions opts;
    opts.env = c.env;
    auto r = signIn(c.flags, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("organization  " + c.row + "\n"), std::string::npos) << r.out;
    const std::string waiting = "Waiting for you to approve the sign-in...\n";
    // The note is whatever follows the waiting line. An empty expected note means stderr ends
    // there.
    EXPECT_EQ(r.err.substr(r.err.find(waiting) + waiting.size()), c.note);
    // Only cases without a claimed organization or a flag are expected to call the organization
    // list.
    EXPECT_EQ(h.log().Count("/api/v1/me/organizations"), c.listed ? 1u : 0u);
    std::string stored = ReadFile(credentialsPath());
    if (c.stored.empty()) {
      EXPECT_EQ(stored.find("organizations/"), std::string::npos) << stored;
    } else {
      EXPECT_NE(stored.find(c.stored), std::string::npos) << stored;
    }
    // Only the flag case has flags. Its organization must go into the device request URL-encoded,
    // between client_id and scope.
    if (!c.flags.empty()) {
      EXPECT_EQ(h.log().Calls("/oauth/device").at(0).request,
                "client_id=kovra-cli&organization=organizations%2Fo5&scope=openid+profile+email+offline_access");
    }
  }
}

// The masked form keeps the prefix through the underscore plus the last four characters:
// ab_9f8e7d6c5b4a becomes ab_****5b4a. The top-level login word and --profile work are used here.
TEST_F(Auth, APIKeyFromAPipeIsStoredAndShownMasked) {
  const std::string key = "ab_9f8e7d6c5b4a";
  auto r = h.Run({"login", "--with-api-key", "--profile", "work"}, Piped(key + "\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "profile  work\napiKey   ab_****5b4a\n");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(ReadFile(credentialsPath()).find(key), std::string::npos);
  EXPECT_NE(ReadFile(configPath()).find("work"), std::string::npos);

  auto s = h.Run({"auth", "status", "--profile", "work", "-o", "json"});
  EXPECT_EQ(s.out, "{\n  \"profile\": \"work\",\n  \"apiKey\": \"ab_****5b4a\",\n  \"source\": \"profile\"\n}\n");

  // The variable wins over the stored key and is named as the source.
  RunOptions variable;
  // zz_variablekey0001 masks to zz_****0001, and the source row changes from profile to variable.
  variable.env["KOVRA_API_KEY"] = "zz_variablekey0001";
  s = h.Run({"auth", "status", "--profile", "work"}, variable);
  EXPECT_EQ(s.out, "profile  work\napiKey   zz_****0001\nsource   variable\n");
  // Neither the login run nor the status run may print the stored key anywhere.
  for (const auto& run : {r, s}) {
    EXPECT_EQ(run.out.find(key), std::string::npos);
    EXPECT_EQ(run.err.find(key), std::string::npos);
  }
}

// Empty or whitespace-only input means no key. A comment, a second line or an inner tab means the
// input is not a single key. All of these exit 1 with nothing on stdout.
TEST_F(Auth, APIKeyRefusals) {
  struct {
    std::string input;
    std::string err;
  } cases[] = {
      {"", "Error: No API key on stdin.\n"},
      {" \n\t\n", "Error: No API key on stdin.\n"},
      {"ab_key1234 # my key\n", "Error: The input on stdin is not one API key: give the key alone.\n"},
      {"ab_key1234\nab_key5678\n", "Error: The input on stdin is not one API key: give the key alone.\n"},
      {"ab_key\t1234", "Error: The input on stdin is not one API key: give the key alone.\n"},
  };
  for (const auto& c : cases) {
    auto r = h.Run({"auth", "login", "--with-api-key"}, Piped(c.input));
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // --no-browser counts as given whatever its value.
  for (auto flag : {"--no-browser=false", "--organization=o1"}) {
    auto r = h.Run({"login", "--with-api-key", flag}, Piped("ab_key1234\n"));
    // Flag misuse exits 2, unlike the input refusals above, which exit 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Error: --with-api-key takes neither --organization nor --no-browser\n");
  }
  EXPECT_FALSE(Exists(credentialsPath()));

  // On a terminal the key is not read at all: typed text would be shown.
  auto t = RunOnTerminal(Harness::Binary(), {"auth", "login", "--with-api-key"}, h.Environment());
  ASSERT_FALSE(t.timed_out);
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.out.find("Error: Pipe the API key on stdin, so it is not shown: kovra auth login --with-api-key < "
                       "key.txt."),
            std::string::npos)
      << t.out;
  EXPECT_FALSE(Exists(credentialsPath()));
}

// Logout revokes the refresh token first and the access token second, in that exact order. It
// removes the profile's credential but keeps the profile in config.yaml.
TEST_F(Auth, LogoutRevokesRefreshThenAccessTokenAndRemovesTheSignIn) {
  ASSERT_EQ(signIn().status, 0);
  std::string access = identity().AccessTokens().at(0);
  auto r = h.Run({"logout"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "profile     default\ncredential  sign-in removed\n");
  EXPECT_EQ(r.err, "");
  std::vector<std::pair<std::string, std::string>> expected = {{"rt-1", "refresh_token"}, {access, "access_token"}};
  EXPECT_EQ(identity().Revoked(), expected);
  EXPECT_EQ(ReadFile(credentialsPath()).find("default"), std::string::npos);
  EXPECT_NE(ReadFile(configPath()).find("default"), std::string::npos);

  // A second logout still exits 0 but reports removed false.
  r = h.Run({"auth", "logout", "-o", "json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"profile\": \"default\",\n  \"removed\": false\n}\n");
}

TEST_F(Auth, LogoutWithTheRevocationEndpointClosedStillRemoves) {
  // The revocation endpoint points at a refused port. Logout must still remove the credential,
  // exit 0 and report revoked false.
  std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/oauth/revoke";
  identity().Configure([&](FakeIdentity::Settings& s) { s.revocation_endpoint = closed; });
  ASSERT_EQ(signIn().status, 0);
  auto r = h.Run({"auth", "logout", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"profile\": \"default\",\n  \"removed\": true,\n  \"revoked\": false\n}\n");
  // rfind from position 0 is a prefix test. The connection error text between the prefix and the
  // fixed tail varies, so only both ends are compared.
  EXPECT_EQ(r.err.rfind("Note: the refresh token could not be revoked (cannot reach " + closed + ": ", 0), 0u) << r.err;
  const std::string tail = "); it is removed here.\n";
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  EXPECT_EQ(ReadFile(credentialsPath()).find("default"), std::string::npos);
}

// Storing a key over a sign-in revokes both of its tokens and drops rt-1 from the file. The piped
// key has no trailing newline and is still accepted.
TEST_F(Auth, APIKeyLoginRevokesAStoredSignIn) {
  ASSERT_EQ(signIn().status, 0);
  auto r = h.Run({"auth", "login", "--with-api-key"}, Piped("ab_after5678"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(identity().Revoked().size(), 2u);
  std::string stored = ReadFile(credentialsPath());
  EXPECT_NE(stored.find("ab_after5678"), std::string::npos);
  EXPECT_EQ(stored.find("rt-1"), std::string::npos);
}

// A plain-http issuer on a non-loopback host is refused with a status of 1. The fake's log must
// stay empty, proving no request was sent.
TEST_F(Auth, PlaintextIssuerElsewhereIsRefusedBeforeAnyRequest) {
  RunOptions opts;
  opts.env["KOVRA_ISSUER"] = "http://signin.example.com";
  auto r = signIn({}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Cannot sign in: the issuer http://signin.example.com is plain http on signin.example.com, which "
            "would send your sign-in unencrypted: set the issuer (KOVRA_ISSUER or kovra config set issuer) to an "
            "https address.\n");
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Auth, OnlyHttpAddressesAreOpenedInTheBrowser) {
  // An opener on PATH that records the address it is given.
  TempDir bin;
  std::string record = bin.path() + "/opened";
  {
    std::ofstream script(bin.path() + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << record << "\n";
  }
  chmod((bin.path() + "/xdg-open").c_str(), 0755);
  RunOptions opts;
  opts.env["PATH"] = bin.path() + ":" + h.Environment()["PATH"];

  // Polls every 50 ms until the record exists or the tries run out. Forty tries wait about 2 s;
  // 2400 wait about 120 s.
  auto waitForRecord = [&](int tries) {
    for (int i = 0; i < tries && !Exists(record); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  // Neither a file address nor "-" may reach the opener. After the short wait the record must
  // still be missing, and no "Opened the page" line printed.
  identity().Configure([](FakeIdentity::Settings& s) {
    s.verification_uri = "file:///etc/passwd";
    s.verification_uri_complete = "-";
  });
  auto r = h.Run({"auth", "login"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  waitForRecord(40);
  EXPECT_FALSE(Exists(record));
  EXPECT_EQ(r.err.find("Opened the page"), std::string::npos);

  // With default settings the complete device address is opened and recorded once.
  identity().Configure([](FakeIdentity::Settings& s) { s = FakeIdentity::Settings{}; });
  r = h.Run({"auth", "login"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Opened the page in your browser.\nWaiting"), std::string::npos) << r.err;
  waitForRecord(2400);  // two minutes
  EXPECT_EQ(ReadFile(record), issuer() + "/device?user_code=WDJB-MJHT\n");
}

TEST_F(Auth, AnAPICallRenewsASignInAboutToExpire) {
  // A 30-second token lifetime at sign-in leaves the stored token close to expiry. Setting 3600
  // afterwards makes the renewed token fresh for the second run.
  identity().Configure([](FakeIdentity::Settings& s) { s.token_expires_in = 30; });
  ASSERT_EQ(signIn().status, 0);
  identity().Configure([](FakeIdentity::Settings& s) { s.token_expires_in = 3600; });
  RunOptions opts;
  opts.env["KOVRA_PROJECT"] = "p1";
  auto r = h.Run({"operation", "list"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(identity().Refreshes(), 1);
  // Index 1 is the token issued by the refresh. The call must carry it, and the file must hold it
  // along with the rotated refresh token rt-2.
  std::string renewed = identity().AccessTokens().at(1);
  auto calls = h.log().Calls("/google.longrunning.Operations/ListOperations");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer " + renewed);
  std::string stored = ReadFile(credentialsPath());
  EXPECT_NE(stored.find(renewed), std::string::npos);
  EXPECT_NE(stored.find("rt-2"), std::string::npos);

  // Now fresh: the next call renews nothing.
  r = h.Run({"operation", "list"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // Still one refresh, since the stored token now lasts 3600 seconds.
  EXPECT_EQ(identity().Refreshes(), 1);
}

TEST_F(Auth, ConcurrentCommandsShareOneRenewal) {
  identity().Configure([](FakeIdentity::Settings& s) { s.token_expires_in = 30; });
  ASSERT_EQ(signIn().status, 0);
  identity().Configure([](FakeIdentity::Settings& s) { s.token_expires_in = 3600; });
  // The operation must exist so every get succeeds and sends an authorized call.
  google::longrunning::Operation op;
  op.set_name("projects/p1/operations/op1");
  h.fake().operations("sandbox").Add(op);

  RunOptions opts;
  opts.env["KOVRA_PROJECT"] = "p1";
  // results is sized before any thread starts, so each thread's reference to its own element stays
  // valid while it writes.
  std::vector<RunResult> results(10);
  std::vector<std::thread> runs;
  for (auto& result : results) {
    runs.emplace_back([&] { result = h.Run({"operation", "get", "op1"}, opts); });
  }
  for (auto& t : runs) t.join();

  for (const auto& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  // Ten concurrent commands must trigger exactly one refresh, all use the renewed token, and leave
  // no lock file behind.
  EXPECT_EQ(identity().Refreshes(), 1);
  // Every call carried the one renewed token.
  std::string renewed = identity().AccessTokens().at(1);
  auto calls = h.log().Calls("/google.longrunning.Operations/GetOperation");
  EXPECT_EQ(calls.size(), results.size());
  for (const auto& call : calls) EXPECT_EQ(call.Header("authorization"), "Bearer " + renewed);
  EXPECT_FALSE(Exists(credentialsPath() + ".lock"));
}

}  // namespace
}  // namespace kovra::e2e
