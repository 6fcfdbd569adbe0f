/*
 * Tests the secret and image-login flag families. addSecretFlags binds repeatable --secret and
 * --secret-file flags onto a secretFlags, and references() turns them into SecretReference
 * messages. mergeSecrets, checkUnsetSecrets and checkUnsetEnv combine current references or
 * variables with updates and unset lists. secretNameParts, secretRows and envRows render them.
 * imageLogin reads a registry username from a flag and the password from the App's stdin.
 */
#include "cli/internal/cli/flags/secret_reference.h"

#include <google/protobuf/map.h>
#include <gtest/gtest.h>

#include "cli/internal/cli/flags/image_login.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/config/error.h"
#include "kovra/sandbox/v1/resources.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "tests/cli/internal/cli/flags/flag_families.h"

namespace kovra::cli {
namespace {

namespace sv1 = kovra::sandbox::v1;

// Builds a reference to secret that targets a file path when file is set and an environment
// variable otherwise.
sv1::SecretReference ref(const std::string& target, const std::string& secret, bool file = false,
                         const std::string& version = "") {
  sv1::SecretReference r;
  r.set_secret(secret);
  if (file)
    r.set_path(target);
  else
    r.set_env(target);
  r.set_version(version);
  return r;
}

// Flattens references into one string such as "env A=s|v;" or "file p=s|v;", so a whole list, and
// its order, checks in one expectation.
std::string describe(const std::vector<sv1::SecretReference>& refs) {
  std::string s;
  for (const auto& r : refs)
    s += (r.has_path() ? "file " + r.path() : "env " + r.env()) + "=" + r.secret() + "|" + r.version() + ";";
  return s;
}

// Parses words on a fresh command, passing filesAllowed both to the flag declaration and to
// references(), as a command would.
error references(const std::vector<std::string>& words, bool filesAllowed, std::vector<sv1::SecretReference>& out) {
  testing::flagCommand t;
  secretFlags f;
  addSecretFlags(*t.cmd, f, filesAllowed, "");
  EXPECT_EQ(t.parse(words), nullptr);
  return f.references(filesAllowed, out);
}

// "db@12" becomes "db/versions/12" and "cert@latest" becomes "cert/versions/latest". A full name
// without @ stays as written, and new references carry an empty version.
TEST(SecretReferences, AcceptedValues) {
  std::vector<sv1::SecretReference> refs;
  ASSERT_EQ(references({"--secret-file", "tls/c.pem=cert@latest", "--secret", "API_KEY=db@12", "--secret",
                        "A=projects/p/secrets/x", "--secret-file", "A=y"},
                       true, refs),
            nullptr);
  // Every --secret first, then every --secret-file; a variable and a file of
  // one name do not clash.
  EXPECT_EQ(describe(refs),
            "env API_KEY=db/versions/12|;env A=projects/p/secrets/x|;file tls/c.pem=cert/versions/latest|;file A=y|;");
}

TEST(SecretReferences, RefusedValues) {
  struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"--secret", "API_KEY=db@03"}, "--secret takes NAME=secret or NAME=secret@version, not \"API_KEY=db@03\""},
      {{"--secret", "API_KEY=@3"}, "--secret takes NAME=secret or NAME=secret@version, not \"API_KEY=@3\""},
      {{"--secret", "API_KEY=db/versions/2@3"},
       "--secret takes NAME=secret or NAME=secret@version, not \"API_KEY=db/versions/2@3\""},
      {{"--secret", "API_KEY="}, "--secret takes NAME=secret or NAME=secret@version, not \"API_KEY=\""},
      {{"--secret", "=db"}, "--secret takes NAME=secret or NAME=secret@version, not \"=db\""},
      {{"--secret-file", "k=db@0"}, "--secret-file takes path=secret or path=secret@version, not \"k=db@0\""},
      {{"--secret", "A=x", "--secret", "A=y"}, "--secret names A twice"},
      {{"--secret-file", "f=x", "--secret-file", "f=y"}, "--secret-file names f twice"},
  };
  // A version must be latest or a positive number with no leading zero or sign. An empty name or
  // secret is refused, and so is a secret that already has /versions/ plus an @. A name repeated
  // within one flag is refused.
  for (const auto& c : cases) {
    std::vector<sv1::SecretReference> refs;
    error err = references(c.words, true, refs);
    ASSERT_NE(err, nullptr) << c.message;
    EXPECT_EQ(err->message(), c.message);
    EXPECT_TRUE(find<config::Error>(err)->Usage);
  }
  // secretVersionWord is case-sensitive, so Latest is refused.
  for (std::string word : {"latest", "3", "12"}) EXPECT_TRUE(secretVersionWord(word)) << word;
  for (std::string word : {"0", "03", "+3", "-1", "1.0", "", "Latest"}) EXPECT_FALSE(secretVersionWord(word)) << word;
}

// On a command that takes no files, --secret-file still parses but is hidden from help, and
// references() refuses it with a message that points to the sandbox commands.
TEST(SecretReferences, FilesOnAProcessCommand) {
  testing::flagCommand t;
  secretFlags f;
  addSecretFlags(*t.cmd, f, false, "");
  EXPECT_TRUE(t.cmd->flag("secret-file")->hidden);
  EXPECT_EQ(t.cmd->helpText().find("secret-file"), std::string::npos);
  ASSERT_EQ(t.parse({"--secret-file", "a=b"}), nullptr);
  std::vector<sv1::SecretReference> refs;
  error err = f.references(false, refs);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(),
            "--secret-file writes a file under /run/secrets, which a process does not take: a process takes secrets "
            "as environment variables (--secret), and a file is the sandbox's (kovra sandbox create or update "
            "--secret-file)");
}

TEST(SecretReferences, MergeAndUnsetChecks) {
  google::protobuf::RepeatedPtrField<sv1::SecretReference> current;
  *current.Add() = ref("A", "a", false, "projects/p/secrets/a/versions/7");
  *current.Add() = ref("f", "cert", true);
  // The unset removes the file f, and the update with the same variable name replaces A.
  EXPECT_EQ(describe(mergeSecrets(current, {ref("A", "a2")}, {"f"})), "env A=a2|;");

  // A kept reference loses its resolved version, so B's v2 is gone, and the replaced reference
  // moves after the kept ones.
  google::protobuf::RepeatedPtrField<sv1::SecretReference> two;
  *two.Add() = ref("A", "a", false, "v1");
  *two.Add() = ref("B", "b", false, "v2");
  // Kept references lose their resolved version; a replaced one moves last.
  EXPECT_EQ(describe(mergeSecrets(two, {ref("A", "a2")}, {})), "env B=b|;env A=a2|;");

  // An unset entry must be a bare name or path without "=". A target named both in an update and
  // in an unset is refused, and unsetting a target that nothing updates passes.
  EXPECT_EQ(checkUnsetSecrets({}, {"A=x"})->message(),
            "--unset-secret takes a secret's variable NAME or file path, not \"A=x\"");
  EXPECT_EQ(checkUnsetSecrets({ref("k", "s", true)}, {"k"})->message(), "--secret-file and --unset-secret both name k");
  EXPECT_EQ(checkUnsetSecrets({ref("k", "s")}, {"j"}), nullptr);

  // The same rules hold for plain variables: a key both set and unset is refused, and so is an
  // empty key.
  google::protobuf::Map<std::string, std::string> env;
  env["A"] = "1";
  EXPECT_EQ(checkUnsetEnv(env, {"A"})->message(), "--env and --unset-env both name A");
  EXPECT_EQ(checkUnsetEnv(env, {""})->message(), "--unset-env takes a variable's KEY, not \"\"");
  EXPECT_EQ(checkUnsetEnv(env, {"B"}), nullptr);
}

TEST(SecretReferences, Texts) {
  using parts = std::pair<std::string, std::string>;
  // Only the short id after any "secrets/" parent is kept, with the text after /versions/ as the
  // version, or empty when there is none.
  EXPECT_EQ(secretNameParts("db"), parts("db", ""));
  EXPECT_EQ(secretNameParts("db/versions/3"), parts("db", "3"));
  EXPECT_EQ(secretNameParts("projects/p/secrets/db/versions/latest"), parts("db", "latest"));
  EXPECT_EQ(secretNameParts("organizations/o/projects/p/secrets/db"), parts("db", ""));

  google::protobuf::RepeatedPtrField<sv1::SecretReference> refs;
  *refs.Add() = ref("API_KEY", "projects/p/secrets/db", false, "projects/p/secrets/db/versions/7");
  *refs.Add() = ref("gcp/key.json", "gcp-sa/versions/3", true, "projects/p/secrets/gcp-sa/versions/3");
  *refs.Add() = ref("T", "t", false, "7");
  // Variable rows are keyed by the prefix plus "secret" and file rows by the prefix plus "secret
  // file". A full resolved version shows as "(version 7)", a version inside the secret name shows
  // after @, and the bare "7" of T is not shown.
  auto rows = secretRows("run ", refs);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].key, "run secret");
  EXPECT_EQ(rows[0].value, "API_KEY=db (version 7)");
  EXPECT_EQ(rows[1].key, "run secret file");
  EXPECT_EQ(rows[1].value, "gcp/key.json=gcp-sa@3");
  EXPECT_EQ(rows[2].value, "T=t");

  google::protobuf::Map<std::string, std::string> env;
  env["b"] = "2";
  env["B"] = "x=y";
  env["a"] = "";
  // Rows sort by key in byte order, so "B" comes before "a" and "b". A value keeps any later "=",
  // an empty value shows as "a=", and every row is keyed "env".
  auto envs = envRows(env);
  ASSERT_EQ(envs.size(), 3u);
  EXPECT_EQ(envs[0].value, "B=x=y");
  EXPECT_EQ(envs[1].value, "a=");
  EXPECT_EQ(envs[2].value, "b=2");
  EXPECT_EQ(envs[2].key, "env");
}

struct loginResult {
  error err;
  bool set = false;
  sv1::ImageCredential credential;
};

// Parses the login flags on a fresh command, then gives credential() an App whose stdin reads
// stdinText and whose terminal check returns terminal.
loginResult login(const std::vector<std::string>& words, const std::string& stdinText, bool terminal = false) {
  testing::flagCommand t;
  imageLogin l;
  addImageLoginFlags(*t.cmd, l);
  EXPECT_EQ(t.parse(words), nullptr);
  App app;
  StringReader in(stdinText);
  app.env.Stdin = &in;
  app.env.StdinIsTerminal = [terminal] { return terminal; };
  loginResult r;
  r.err = l.credential(app, *t.cmd, r.credential, r.set);
  return r;
}

TEST(ImageLogin, ReadsThePasswordFromStdin) {
  const std::vector<std::string> both = {"--image-username", "u", "--image-password-stdin"};
  // With neither flag, stdin is left unread and set stays false.
  auto none = login({}, "ignored");
  EXPECT_EQ(none.err, nullptr);
  EXPECT_FALSE(none.set);

  // Trailing \n and \r\n line ends are stripped, while the trailing space stays part of the
  // password.
  auto r = login(both, "abc \n\n\r\n");
  ASSERT_EQ(r.err, nullptr);
  ASSERT_TRUE(r.set);
  EXPECT_EQ(r.credential.username(), "u");
  EXPECT_EQ(r.credential.password(), "abc ");

  // A password of exactly 16384 bytes followed by a line end fits.
  std::string longest(16384, 'p');
  auto fits = login(both, longest + "\r\n");
  ASSERT_EQ(fits.err, nullptr);
  EXPECT_EQ(fits.credential.password(), longest);
}

TEST(ImageLogin, Refusals) {
  const std::vector<std::string> both = {"--image-username", "u", "--image-password-stdin"};
  std::string longest(16384, 'p');
  struct {
    std::vector<std::string> words;
    std::string stdinText;
    bool terminal;
    std::string message;
    bool usage;
  } cases[] = {
      {{"--image-password-stdin"}, "pw", false, "--image-username and --image-password-stdin go together", true},
      {{"--image-username", "u"}, "pw", false, "--image-username and --image-password-stdin go together", true},
      {both, "pw", true,
       "Pipe the registry password on stdin, so it is not shown: ... --image-password-stdin < password.txt.", false},
      {both, "\r\n\n", false, "No registry password on stdin.", false},
      {both, longest + "p", false, "The registry password on stdin is longer than 16 KiB.", false},
      // More input after a line end at the cap is not cut off silently.
      {both, longest + "\nmore", false, "The registry password on stdin is longer than 16 KiB.", false},
      {both, longest + "\r\nmore\n", false, "The registry password on stdin is longer than 16 KiB.", false},
  };
  // Either flag without the other is a usage error. A terminal stdin, stdin with nothing but line
  // ends, and input past 16384 bytes, even after a line end, are non-usage errors. No case sets a
  // credential.
  for (const auto& c : cases) {
    auto r = login(c.words, c.stdinText, c.terminal);
    ASSERT_NE(r.err, nullptr) << c.message;
    EXPECT_EQ(r.err->message(), c.message);
    EXPECT_EQ(find<config::Error>(r.err)->Usage, c.usage) << c.message;
    EXPECT_FALSE(r.set);
  }
}

}  // namespace
}  // namespace kovra::cli
