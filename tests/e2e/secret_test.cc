// The secret commands through the real binary against the fake platform:
// values read from stdin or a file and sent byte for byte, never shown, a
// terminal refused; versions named by number, latest or full name; lists,
// updates, deletes and the service's errors.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "google/rpc/error_details.pb.h"
#include "kovra/sandbox/v1/secret_service.pb.h"
#include "kovra/sandbox/v1/secret_version_service.pb.h"
#include "tests/e2e/harness_support.h"
#include "tests/e2e/sandbox_fixture.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;

constexpr const char* createMethod = "/kovra.sandbox.v1.SecretService/CreateSecret";
constexpr const char* listMethod = "/kovra.sandbox.v1.SecretService/ListSecrets";
constexpr const char* updateMethod = "/kovra.sandbox.v1.SecretService/UpdateSecret";
constexpr const char* deleteMethod = "/kovra.sandbox.v1.SecretService/DeleteSecret";
constexpr const char* addMethod = "/kovra.sandbox.v1.SecretVersionService/AddSecretVersion";
constexpr const char* versionGetMethod = "/kovra.sandbox.v1.SecretVersionService/GetSecretVersion";
constexpr const char* versionUpdateMethod = "/kovra.sandbox.v1.SecretVersionService/UpdateSecretVersion";
constexpr const char* enableMethod = "/kovra.sandbox.v1.SecretVersionService/EnableSecretVersion";
constexpr const char* destroyMethod = "/kovra.sandbox.v1.SecretVersionService/DestroySecretVersion";
const std::string project = "organizations/acme/projects/p1";
const std::string s1 = project + "/secrets/s1";
const char* const lineBreakNote =
    "The value ends with a line break, which is kept as part of it; printf %s writes a value without one.\n";

class Secrets : public sandboxFixture {
 protected:
  // Prefixes "secret" to the arguments and runs the binary with a copy of the fixture's options,
  // so setting stdin for one run leaves opts unchanged for the next. A missing stdinText sets
  // stdin_text to nullopt, whatever opts held.
  RunResult secret(std::vector<std::string> args, std::optional<std::string> stdinText = std::nullopt) {
    RunOptions o = opts;
    o.stdin_text = std::move(stdinText);
    args.insert(args.begin(), "secret");
    return h.Run(args, o);
  }

  // A secret s1 with versions 1 ("abc") and 2 ("defg").
  void seedTwoVersions() {
    // An ASSERT inside a void helper returns only from the helper, so the calling test keeps
    // running after a failure here and later checks fail as well. The add gives version 2 the
    // label rotated=yes, which VersionsByNumberLatestOrName expects in its get output.
    ASSERT_EQ(secret({"create", "s1"}, "abc").status, 0);
    auto r = secret({"version", "add", "s1", "--label", "rotated=yes"}, "defg");
    ASSERT_EQ(r.status, 0) << r.err;
    // Clears the recorded calls so that the test which follows counts and reads only its own
    // requests, not the create and add made here.
    h.log().Clear();
  }

  // Writes in binary mode so that NUL bytes and carriage returns reach the file unchanged. The
  // ofstream is a temporary that closes at the end of the statement, so the file is complete
  // before its path is returned.
  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Per-test directory for the files written by file(); BadValuesAreRefusedBeforeAnyCall also
  // passes the directory itself as a value file to get the directory error.
  TempDir dir;
};

// Matches only lower-case version-4 UUIDs: the third group must start with 4 and the fourth with
// 8, 9, a or b. Upper case fails. Used on the request ids the binary makes up when --request-id is
// not given.
bool isUUID(const std::string& s) {
  return std::regex_match(s, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

TEST_F(Secrets, CreateSendsTheValueOnceAndNeverShowsIt) {
  auto r = secret({"create", "s1", "--label", "team=ml"}, "s3cr3t-VALUE");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The printed secret has no line for the value; labels print as key=value.
  EXPECT_EQ(r.out, "name            " + s1 +
                       "\n"
                       "latest version  1\n"
                       "labels          team=ml\n"
                       "creator         user@example.test\n"
                       "created         2026-01-01T10:00:00Z\n"
                       "updated         2026-01-01T10:00:00Z\n"
                       "etag            e1\n");
  // The request as the fake received it: the --label pair lands in the secret's labels map, and
  // description is sent empty when no --description is given.
  auto req = lastSent<sv1::CreateSecretRequest>(createMethod);
  EXPECT_EQ(req.parent(), project);
  EXPECT_EQ(req.secret_id(), "s1");
  EXPECT_EQ(req.value(), "s3cr3t-VALUE");
  EXPECT_EQ(req.secret().labels().at("team"), "ml");
  EXPECT_EQ(req.secret().description(), "");
  // No --request-id was passed, so this id must have been generated by the binary.
  EXPECT_TRUE(isUUID(req.request_id())) << req.request_id();

  // JSON: the answer message; the value is nowhere.
  r = secret({"-o", "json", "version", "get", "s1", "1"});
  // sizeBytes is 12, the length of s3cr3t-VALUE, and is quoted because proto JSON writes 64-bit
  // integers as strings.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"" + s1 + "/versions/1\",\n  \"uid\": \"uid-" + s1 +
                       "/versions/1\",\n  \"state\": \"SECRET_VERSION_STATE_ENABLED\",\n  \"sizeBytes\": \"12\",\n"
                       "  \"creator\": \"user@example.test\",\n  \"createTime\": \"2026-01-01T10:00:00Z\",\n"
                       "  \"etag\": \"v1\"\n}\n");
  // Scans every recorded request body: only the create call may carry the value, so a version get
  // or any other call that sent it would fail here.
  for (const auto& call : h.log().Calls())
    EXPECT_TRUE(call.method == createMethod || call.request.find("s3cr3t") == std::string::npos);
}

TEST_F(Secrets, ValuesArriveByteForByte) {
  // Exactly 64 KiB, the largest size accepted (65537 bytes is refused in the next test). The
  // leading NUL checks that a NUL is not taken as the end of the value even in a large one.
  std::string big(65536, 'x');
  big[0] = '\0';
  // args are the flags that choose the value's source, stdinText is what is piped in, value is the
  // bytes the request must carry, and note says whether the line-break note is expected on
  // standard error.
  struct {
    std::vector<std::string> args;
    std::optional<std::string> stdinText;
    std::string value;
    bool note;
  } cases[] = {
      // A NUL byte, a carriage return and no final line break.
      {{}, std::string("a\0b\r", 4), std::string("a\0b\r", 4), false},
      // A final line break is kept, with a note on standard error.
      {{}, "abc\r\n", "abc\r\n", true},
      {{"--value-file", "-"}, "from-stdin\n", "from-stdin\n", true},
      {{"--value-file", "FILE"}, std::nullopt, std::string("in\0file", 7), false},
      {{}, big, big, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // FILE stands for a file holding the case's value, named by the case index so that each case
    // writes its own file.
    for (auto& a : args)
      if (a == "FILE") a = file("value" + std::to_string(n), c.value);
    // The same value as a first version and as a later one.
    std::string id = "v" + std::to_string(n++);
    // id is v0 for the first case, v1 for the second and so on, so each case creates a new secret
    // and the cases cannot collide.
    std::vector<std::string> create = {"create", id};
    create.insert(create.end(), args.begin(), args.end());
    // stdin is consumed by each run, so the same text is piped again for the version add below.
    auto r = secret(create, c.stdinText);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lastSent<sv1::CreateSecretRequest>(createMethod).value(), c.value);
    // Only the two cases whose value ends in \n expect the note; the case ending in a lone \r and
    // the file case expect standard error to be empty.
    EXPECT_EQ(r.err, c.note ? lineBreakNote : "");

    // With -o json the output must still parse even when the note is written, which shows that the
    // note goes to standard error and never into standard output.
    std::vector<std::string> add = {"-o", "json", "version", "add", id};
    add.insert(add.end(), args.begin(), args.end());
    r = secret(add, c.stdinText);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lastSent<sv1::AddSecretVersionRequest>(addMethod).value(), c.value);
    EXPECT_EQ(lastSent<sv1::AddSecretVersionRequest>(addMethod).parent(), project + "/secrets/" + id);
    EXPECT_EQ(r.err, c.note ? lineBreakNote : "");
    // With exceptions turned off, parse returns a discarded value on bad JSON instead of throwing,
    // so a bad answer fails only this check.
    EXPECT_FALSE(nlohmann::json::parse(r.out, nullptr, false).is_discarded()) << r.out;
  }
}

TEST_F(Secrets, BadValuesAreRefusedBeforeAnyCall) {
  // An existing empty file, a path that is never created, and the directory itself give three
  // different ways a value file can fail.
  std::string empty = file("empty", "");
  std::string missing = dir.path() + "/missing";
  // err is a prefix of the expected standard error. 65537 bytes is one byte over 64 KiB (65536).
  // The 200000-byte case shows that version add has the same limit, and an empty stdin or empty
  // file counts as no value.
  struct {
    std::vector<std::string> args;
    std::optional<std::string> stdinText;
    std::string err;
  } cases[] = {
      {{"create", "s1"},
       std::string(65537, 'x'),
       "Error: The value on stdin is larger than 64 KiB, the most a secret's version holds.\n"},
      {{"version", "add", "s1"},
       std::string(200000, 'x'),
       "Error: The value on stdin is larger than 64 KiB, the most a secret's version holds.\n"},
      {{"create", "s1"}, "", "Error: No value on stdin: a secret's value is 1 byte to 64 KiB.\n"},
      {{"version", "add", "s1", "--value-file", empty},
       std::nullopt,
       "Error: No value in " + empty + ": a secret's value is 1 byte to 64 KiB.\n"},
      {{"create", "s1", "--value-file", missing},
       std::nullopt,
       "Error: Cannot read --value-file: open " + missing + ": no such file or directory.\n"},
      {{"create", "s1", "--value-file", dir.path()},
       std::nullopt,
       "Error: Cannot read the value in " + dir.path() + ": read " + dir.path() + ": is a directory.\n"},
  };
  for (const auto& c : cases) {
    auto r = secret(c.args, c.stdinText);
    // Value problems exit 1, unlike usage errors, which exit 2; starts_with lets the binary add
    // more text after the message.
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // No case reached the fake, so the value is checked before any request is sent.
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Secrets, ATerminalIsNeverReadFrom) {
  // RunOnTerminal takes the environment directly, so the fixture's variables are laid over the
  // harness environment by hand; on the same key, the value from opts.env wins.
  auto env = h.Environment();
  for (const auto& [k, v] : opts.env) env[k] = v;
  struct {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"secret", "create", "s1"}, "kovra secret create <secret-id>"},
      {{"secret", "version", "add", "s1", "--value-file", "-"}, "kovra secret version add <secret>"},
  };
  for (const auto& c : cases) {
    // Standard error comes back in r.out here, since both streams are the terminal.
    auto r = RunOnTerminal(Harness::Binary(), c.args, env);
    // A timeout would mean the binary sat waiting for input from the terminal instead of refusing
    // it.
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.out;
    // The terminal turns line feeds into CR LF.
    EXPECT_EQ(r.out,
              "Error: Pipe the value on stdin or name a file with --value-file, so that it is in neither the "
              "command line nor the shell's history: " +
                  c.usage + " --value-file ./value.txt, or printf %s \"$VALUE\" | " + c.usage + ".\r\n");
  }
  // A value file is read even then.
  auto r = RunOnTerminal(Harness::Binary(), {"secret", "create", "s1", "--value-file", file("v", "abc")}, env);
  // A path given to --value-file is read even on a terminal; only taking the value from stdin is
  // refused.
  EXPECT_EQ(r.status, 0) << r.out;
  // Exactly one create reached the fake: the two refused runs sent nothing.
  EXPECT_EQ(h.log().Count(createMethod), 1u);
}

TEST_F(Secrets, CreateWithoutAValue) {
  // stdin is the null device here, which would be refused if it were read.
  auto r = secret({"create", "--no-value", "--description", "the db password"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = lastSent<sv1::CreateSecretRequest>(createMethod);
  // No id argument, so secret_id is sent empty and the secret comes back named secret-1. No value
  // was given, so no version exists and latest reads none enabled.
  EXPECT_EQ(req.secret_id(), "");
  EXPECT_EQ(req.value(), "");
  EXPECT_EQ(req.secret().description(), "the db password");
  EXPECT_TRUE(r.out.starts_with("name            " + project +
                                "/secrets/secret-1\n"
                                "latest version  none enabled\n"
                                "description     the db password\n"))
      << r.out;
}

TEST_F(Secrets, UsageErrorsComeFirst) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"create", "s1", "--no-value", "--value-file", "x"}, "Error: --no-value and --value-file exclude each other\n"},
      // Labels are judged before the value (stdin, the null device, would be
      // refused as a terminal).
      {{"create", "s1", "--label", "team"}, "Error: --label takes key=value, not \"team\"\n"},
      {{"version", "add", "s1", "--label", "=x"}, "Error: --label takes key=value, not \"=x\"\n"},
      {{"update", "s1", "--etag", "e1"},
       "Error: \"kovra secret update\" writes at least one of --description, --label and --clear-labels\n"},
      {{"update", "s1", "--label", "a=1", "--clear-labels"}, "Error: --label and --clear-labels exclude each other\n"},
      {{"update", "s1", "--clear-labels=false"}, "Error: \"kovra secret update\" writes at least one of "},
      {{"version", "update", "s1", "1", "--clear-labels=false"},
       "Error: \"kovra secret version update\" writes --label or --clear-labels\n"},
      {{"version", "update", "s1", "1", "--etag", "v1"},
       "Error: \"kovra secret version update\" writes --label or --clear-labels\n"},
      {{"version", "update", "s1", "latest", "--label", "a=1"},
       "Error: \"kovra secret version update\" names a version by its number, not latest, which moves\n"},
      {{"version", "disable", "s1", "latest"},
       "Error: \"kovra secret version disable\" names a version by its number, not latest, which moves\n"},
      {{"version", "destroy", "s1", s1 + "/versions/latest"},
       "Error: \"kovra secret version destroy\" names a version by its number, not latest, which moves\n"},
      {{"version", "get", "s1", ""}, "Error: an empty version names nothing: write its number or latest\n"},
      {{"list", "extra"}, "Error: \"kovra secret list\" takes no argument, got \"extra\"\n"},
      {{"version", "enable", "s1"}, "Error: \"kovra secret version enable\" takes 2 argument(s), got 1\n"},
  };
  // Usage errors exit 2 and are matched by prefix, so the second --clear-labels=false case checks
  // only the start of its sentence. --clear-labels=false counts as not given, so those updates
  // write nothing. latest is refused for version update, disable and destroy even inside a full
  // name ending in /versions/latest.
  for (const auto& c : cases) {
    auto r = secret(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // No case sent a request: usage is judged before any call.
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Secrets, UpdateSendsTheFieldsGiven) {
  ASSERT_EQ(secret({"create", "s1", "--label", "a=1", "--description", "old"}, "abc").status, 0);
  // An empty --description still counts as given: the mask holds description, so the service
  // clears it.
  auto r = secret({"update", "s1", "--description", "", "--request-id", "req-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = lastSent<sv1::UpdateSecretRequest>(updateMethod);
  EXPECT_EQ(std::vector<std::string>(req.update_mask().paths().begin(), req.update_mask().paths().end()),
            std::vector<std::string>{"description"});
  EXPECT_EQ(req.secret().name(), s1);
  EXPECT_EQ(req.request_id(), "req-1");
  // Once cleared, the description has no line in the printed secret.
  EXPECT_EQ(r.out.find("description"), std::string::npos) << r.out;

  // A full name is used as it stands. --clear-labels sends labels in the mask with an empty map,
  // and --etag travels inside the secret.
  r = secret({"update", s1, "--clear-labels", "--etag", "e2"});
  ASSERT_EQ(r.status, 0) << r.err;
  req = lastSent<sv1::UpdateSecretRequest>(updateMethod);
  EXPECT_EQ(std::vector<std::string>(req.update_mask().paths().begin(), req.update_mask().paths().end()),
            std::vector<std::string>{"labels"});
  EXPECT_EQ(req.secret().labels_size(), 0);
  EXPECT_EQ(req.secret().etag(), "e2");

  // With a repeated key the last value wins (b=3). The mask lists description before labels
  // although the flags came in the other order.
  r = secret({"update", "s1", "--label", "b=2", "--label", "b=3", "--description", "new"});
  ASSERT_EQ(r.status, 0) << r.err;
  req = lastSent<sv1::UpdateSecretRequest>(updateMethod);
  EXPECT_EQ(std::vector<std::string>(req.update_mask().paths().begin(), req.update_mask().paths().end()),
            (std::vector<std::string>{"description", "labels"}));
  EXPECT_EQ(req.secret().labels().at("b"), "3");
  EXPECT_EQ(r.out, "name            " + s1 +
                       "\n"
                       "latest version  1\n"
                       "description     new\n"
                       "labels          b=3\n"
                       "creator         user@example.test\n"
                       "created         2026-01-01T10:00:00Z\n"
                       "updated         2026-01-01T10:00:00Z\n"
                       "etag            e4\n");
}

TEST_F(Secrets, VersionsByNumberLatestOrName) {
  seedTwoVersions();
  // Versions are listed newest first; SIZE is each value's byte count, 4 for defg and 3 for abc.
  auto r = secret({"version", "list", "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "VERSION  STATE    SIZE     CREATED\n"
            "2        ENABLED  4 bytes  2026-01-01T10:00:00Z\n"
            "1        ENABLED  3 bytes  2026-01-01T10:00:00Z\n");

  r = secret({"version", "get", "s1", "latest"});
  ASSERT_EQ(r.status, 0) << r.err;
  // latest is sent inside the name as written, and the answer names version 2.
  EXPECT_EQ(lastSent<sv1::GetSecretVersionRequest>(versionGetMethod).name(), s1 + "/versions/latest");
  EXPECT_EQ(r.out, "name     " + s1 +
                       "/versions/2\n"
                       "state    ENABLED\n"
                       "size     4 bytes\n"
                       "labels   rotated=yes\n"
                       "creator  user@example.test\n"
                       "created  2026-01-01T10:00:00Z\n"
                       "etag     v1\n");

  // Disabling the newest moves latest back; a full name is used as written.
  r = secret({"version", "disable", "other", s1 + "/versions/2", "--etag", "v1", "--request-id", "req-2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Though the secret argument is other, the version disabled is s1's version 2.
  EXPECT_TRUE(r.out.starts_with("name     " + s1 + "/versions/2\nstate    DISABLED\n")) << r.out;
  r = secret({"get", "s1"});
  EXPECT_TRUE(r.out.starts_with("name            " + s1 + "\nlatest version  1\n")) << r.out;

  r = secret({"version", "destroy", "s1", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name       " + s1 +
                       "/versions/1\n"
                       "state      DESTROYED\n"
                       "size       3 bytes\n"
                       "creator    user@example.test\n"
                       "created    2026-01-01T10:00:00Z\n"
                       "destroyed  2026-01-01T10:00:00Z\n"
                       "etag       v2\n");
  auto destroy = lastSent<sv1::DestroySecretVersionRequest>(destroyMethod);
  EXPECT_EQ(destroy.name(), s1 + "/versions/1");
  // No --request-id was given, so destroy also carries a generated one.
  EXPECT_TRUE(isUUID(destroy.request_id()));
  r = secret({"get", "s1"});
  // With version 2 disabled and version 1 destroyed, no enabled version is left.
  EXPECT_TRUE(r.out.starts_with("name            " + s1 + "\nlatest version  none enabled\n")) << r.out;

  // The service refuses a destroyed version; its error is shown as it came.
  r = secret({"version", "enable", "s1", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: The version is destroyed.\n")) << r.err;
  // The error's reason string is printed as well as its message.
  EXPECT_NE(r.err.find("SECRET_VERSION_NOT_ENABLED"), std::string::npos) << r.err;

  // Only the lower-case word is refused; LATEST is the service's to judge.
  r = secret({"version", "destroy", "s1", "LATEST"});
  // Exit 1 comes from the service's refusal, not from the usage check, which would exit 2 and send
  // nothing.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastSent<sv1::DestroySecretVersionRequest>(destroyMethod).name(), s1 + "/versions/LATEST");

  // The disabled version 2 can still be relabelled. The mask is labels only, and the etag travels
  // inside the version.
  r = secret({"version", "update", "s1", "2", "--label", "k=v", "--etag", "v2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto update = lastSent<sv1::UpdateSecretVersionRequest>(versionUpdateMethod);
  EXPECT_EQ(update.secret_version().name(), s1 + "/versions/2");
  EXPECT_EQ(update.secret_version().labels().at("k"), "v");
  EXPECT_EQ(update.secret_version().etag(), "v2");
  EXPECT_EQ(std::vector<std::string>(update.update_mask().paths().begin(), update.update_mask().paths().end()),
            std::vector<std::string>{"labels"});
}

TEST_F(Secrets, ListsPageOnWithAll) {
  // --no-value creates three secrets with no version, hence none enabled in the LATEST column.
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(secret({"create", id, "--no-value"}).status, 0);
  h.log().Clear();
  // The filter and order are passed through unchanged; page size 2 leaves one of the three secrets
  // for the next page.
  auto r = secret({"list", "--page-size", "2", "--filter", "labels.team = \"ml\"", "--order-by", "name"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  LATEST        CREATED               UPDATED\n"
            "c   none enabled  2026-01-01T10:00:00Z  2026-01-01T10:00:00Z\n"
            "b   none enabled  2026-01-01T10:00:00Z  2026-01-01T10:00:00Z\n");
  // The next-page note goes to standard error, so standard output stays a plain table.
  EXPECT_EQ(r.err, "More on the next page: --page-token 2 (or --all for every page)\n");
  auto req = lastSent<sv1::ListSecretsRequest>(listMethod);
  EXPECT_EQ(req.parent(), project);
  EXPECT_EQ(req.page_size(), 2);
  EXPECT_EQ(req.filter(), "labels.team = \"ml\"");
  EXPECT_EQ(req.order_by(), "name");

  // --all follows the token: the second request carries page token 2, its row a ends the table,
  // and no note is printed.
  r = secret({"list", "--page-size", "2", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("\na   none enabled  2026-01-01T10:00:00Z  2026-01-01T10:00:00Z\n")) << r.out;
  EXPECT_EQ(lastSent<sv1::ListSecretsRequest>(listMethod).page_token(), "2");

  // JSON: the whole answer with its token, and no note.
  r = secret({"-o", "json", "list", "--page-size", "1", "--page-token", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto list = nlohmann::json::parse(r.out);
  EXPECT_EQ(list["secrets"].size(), 1u);
  EXPECT_EQ(list["secrets"][0]["name"], project + "/secrets/a");
  EXPECT_FALSE(list.contains("nextPageToken"));

  // A later page that fails prints nothing at all.
  h.fake().Script(listMethod, fake::Scripted::Delay(std::chrono::milliseconds(0)));
  h.fake().Script(listMethod, fake::Scripted::Fail(5, "The page is gone."));
  r = secret({"list", "--page-size", "1", "--all"});
  EXPECT_EQ(r.status, 1);
  // The rows of the first page are held back: nothing is printed when any page fails.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: The page is gone.\n")) << r.err;
}

TEST_F(Secrets, DeleteAndItsRefusal) {
  ASSERT_EQ(secret({"create", "s1"}, "abc").status, 0);
  ASSERT_EQ(secret({"create", "s2"}, "abc").status, 0);
  // The ErrorInfo attached to the scripted failure; its reason must reach standard error next to
  // the message.
  google::rpc::ErrorInfo info;
  info.set_reason("SECRET_IN_USE");
  info.set_domain("sandbox.test");
  (*info.mutable_metadata())["revisions"] = "r1,r2";
  // Only the first delete is scripted to fail; the delete below succeeds.
  h.fake().Script(deleteMethod, fake::Scripted::Fail(9, "The secret is pinned by revisions.").With(info));
  auto r = secret({"delete", "s1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: The secret is pinned by revisions.\n")) << r.err;
  EXPECT_NE(r.err.find("SECRET_IN_USE"), std::string::npos) << r.err;

  r = secret({"delete", "s1", "--etag", "e1", "--request-id", "req-d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  " + s1 + "\n");
  auto req = lastSent<sv1::DeleteSecretRequest>(deleteMethod);
  EXPECT_EQ(req.name(), s1);
  EXPECT_EQ(req.etag(), "e1");
  EXPECT_EQ(req.request_id(), "req-d");

  // In JSON the delete's answer is just the deleted name.
  r = secret({"-o", "json", "delete", "s2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"" + project + "/secrets/s2\"\n}\n");

  r = secret({"get", "s2"});
  EXPECT_EQ(r.status, 1);
  // Once deleted, s2 cannot be fetched, and the error carries RESOURCE_NOT_FOUND.
  EXPECT_NE(r.err.find("RESOURCE_NOT_FOUND"), std::string::npos) << r.err;
}

TEST_F(Secrets, AnUnknownOutcomeNamesTheRequestIDToRepeat) {
  // Every attempt finds the service unavailable: whether the secret was made
  // is unknown.
  h.fake().Script(createMethod, fake::Scripted::Fail(14, "The service is unavailable.", -1));
  auto r = secret({"create", "s1", "--request-id", "req-9"}, "s3cr3t-VALUE");
  EXPECT_EQ(r.status, 1);
  // The error names the request id that was given, so the user can repeat the create with it, and
  // it never echoes the value.
  EXPECT_NE(r.err.find("--request-id req-9"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // The binary retries: three create calls reach the fake before it gives up.
  EXPECT_EQ(h.log().Count(createMethod), 3u);
}

}  // namespace
}  // namespace kovra::e2e
