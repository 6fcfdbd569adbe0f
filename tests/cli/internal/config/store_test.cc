/*
 * Checks Store, which saves and loads the config File and the Credentials as YAML under a
 * directory, together with the encode and decode functions the YAML text comes from. The tests pin
 * the exact text: block style with four-space indents, {} for an empty map, double quotes where a
 * YAML reader would take a value as another type, escapes for characters outside YAML's printable
 * set, and expiry times in UTC. They also check file modes, tolerance of missing, empty and
 * foreign files, the messages for bad files and directories, symbolic links written through, and
 * how DefaultDir picks its directory.
 */
#include "cli/internal/config/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/internal/base/text.h"
#include "cli/internal/config/error.h"
#include "tests/cli/internal/config/temp_dir.h"

namespace kovra::config {
namespace {

using kovra::testing::fileExists;
using kovra::testing::fileMode;
using kovra::testing::readFile;
using kovra::testing::TempDir;
using kovra::testing::writeFile;

TEST(Store, WritesBlockYamlWithFourSpacesMode0600InA0700Directory) {
  TempDir tmp;
  Store store{tmp / "a/b"};
  File f;
  f.Profiles["default"].Project = "p1";
  // Save creates the missing directories a and a/b, each with mode 0700, and the file with mode
  // 0600.
  ASSERT_EQ(store.Save(f), nullptr);
  EXPECT_EQ(readFile(store.ConfigPath()), "profiles:\n    default:\n        project: p1\n");
  EXPECT_EQ(fileMode(store.ConfigPath()), 0600u);
  EXPECT_EQ(fileMode(tmp / "a"), 0700u);
  EXPECT_EQ(fileMode(store.Dir), 0700u);

  f = File{};
  f.CurrentProfile = "dev";
  // Indexing "default" creates an empty profile, which is written as "default: {}".
  f.Profiles["default"];
  Profile& dev = f.Profiles["dev"];
  dev.Project = "p2";
  dev.Organization = "organizations/o";
  dev.Environment = "nonprod";
  dev.APIDomain = "example.test:8443";
  dev.Issuer = "https://i";
  dev.Endpoints["sandbox"] = "http://127.0.0.1:1";
  dev.Endpoints["identity"] = "http://127.0.0.1:2/api";
  ASSERT_EQ(store.Save(f), nullptr);
  // Profiles are sorted by name and fields keep a fixed order. Endpoints are sorted by key, so
  // identity comes before sandbox whatever order they were set in.
  EXPECT_EQ(readFile(store.ConfigPath()),
            "currentProfile: dev\n"
            "profiles:\n"
            "    default: {}\n"
            "    dev:\n"
            "        project: p2\n"
            "        organization: organizations/o\n"
            "        environment: nonprod\n"
            "        apiDomain: example.test:8443\n"
            "        issuer: https://i\n"
            "        endpoints:\n"
            "            identity: http://127.0.0.1:2/api\n"
            "            sandbox: http://127.0.0.1:1\n");
  File back;
  ASSERT_EQ(store.Load(back), nullptr);
  EXPECT_EQ(back.CurrentProfile, "dev");
  EXPECT_EQ(back.Profiles, f.Profiles);

  ASSERT_EQ(store.Save(File{}), nullptr);
  // A File with nothing in it is written as an empty map, not as an empty file.
  EXPECT_EQ(readFile(store.ConfigPath()), "{}\n");
  // Nothing but the file itself is left in the directory.
  int entries = 0;
  // A leftover temporary file from any of the saves would raise the count above 1.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(store.Dir)) entries++;
  EXPECT_EQ(entries, 1);
}

TEST(Store, ValuesThatWouldReadBackAsSomethingElseAreQuoted) {
  const char* values[] = {"~",   "null", "NULL", "@x", "-a", "a: b", "a #b", " x",  "x ",    "'q'", "\"",
                          "yes", "123",  "%x",   "!x", "&x", "*x",   "[",    "{",   "|",     ">",   "?x",
                          ": ",  "a\tb", "é",    "\n", "-",  "#x",   "0x1f", "1e3", "false", "a\\b"};
  TempDir tmp;
  Store store{tmp.path()};
  File f;
  int i = 0;
  for (const char* v : values) f.Profiles["p" + std::to_string(i++)].Project = v;
  // "null" is also used as the current profile's name, so a top-level value must survive the round
  // trip as text too.
  f.CurrentProfile = "null";
  ASSERT_EQ(store.Save(f), nullptr);
  File back;
  ASSERT_EQ(store.Load(back), nullptr) << readFile(store.ConfigPath());
  EXPECT_EQ(back.CurrentProfile, "null");
  i = 0;
  for (const char* v : values) EXPECT_EQ(back.Profiles["p" + std::to_string(i++)].Project, v);

  // Any YAML reader gets the same text back: what would read as a null, a
  // boolean or a number is written in double quotes, other text plainly.
  struct Case {
    const char* value;
    bool quoted;
  } cases[] = {{"true", true},
               {"Off", true},
               {"y", true},
               {"01", true},
               {"1_000", true},
               {"0o17", true},
               {"0x1F", true},
               {"-1.5e3", true},
               {"1e3", true},
               {".5", true},
               {"3.", true},
               {"1:20", true},
               {".inf", true},
               {".NaN", true},
               {"<<", true},
               {"2001-12-14", true},
               {"2001-12-14t21:59:43.10-05:00", true},
               {"2001-12-14 21:59:43.10 -5", true},
               {"2026-12-14T23:17:54.987054288Z", true},
               {"2026-12-14T23:17:54z", true},
               {"09", true},
               {"-007", true},
               {"+12", true},
               {"0b101", true},
               {"1_000.5", true},
               {"1E+5", true},
               {"+.INF", true},
               {"-.Inf", true},
               {".nAn", true},
               {"yEs", true},
               {"NO", true},
               {"oN", true},
               {"TrUe", true},
               {"N", true},
               {"Null", true},
               {"nULL", true},
               {"=", true},
               {"yes please", false},
               {"2026-12-14T", false},
               {"1.2.3", false},
               {"0x", false},
               {"nan", false},
               {"~x", false},
               {"2001-12-14x", false},
               {"p1", false},
               {"127.0.0.1:8443", false},
               {"123abc", false},
               {".", false},
               {"nonprod", false},
               {"organizations/o1", false},
               {"http://127.0.0.1:80", false}};
  for (const auto& c : cases) {
    File one;
    one.Profiles[c.value].Project = c.value;
    // Quoting applies alike to a profile name used as a key and to a value.
    std::string want = c.quoted ? std::string("\"") + c.value + "\"" : std::string(c.value);
    std::string text = EncodeFile(one);
    EXPECT_EQ(text, "profiles:\n    " + want + ":\n        project: " + want + "\n");
    File back;
    ASSERT_TRUE(DecodeFile(text, back)) << text;
    EXPECT_EQ(back.Profiles, one.Profiles) << text;
  }
}

// Whether every character of the text is in YAML's printable set, which
// other readers hold a whole file to.
bool yamlPrintable(std::string_view text) {
  // A zero length from decodeRune is taken as a byte sequence that does not decode, and fails the
  // check. "é", for example, is two bytes with a code point of 0xE9, which is in range.
  for (size_t i = 0; i < text.size();) {
    uint32_t r;
    int len = decodeRune(text, i, r);
    if (len == 0) return false;
    i += static_cast<size_t>(len);
    bool printable = r == '\t' || r == '\n' || r == '\r' || (r >= 0x20 && r <= 0x7E) || r == 0x85 ||
                     (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || r >= 0x10000;
    if (!printable) return false;
  }
  return true;
}

// Control characters, DEL, NEL, the Unicode line and paragraph separators
// and every other character outside YAML's printable set are written as
// escapes: some readers end a line at them or fold or refuse them (the whole
// file with them), plain or even inside quotes. Noncharacters in the set
// stay as they are where the text is written plain, and are escaped where
// it is quoted (the YAML library would put U+FFFD in their place).
TEST(Store, CharactersSomeReadersBreakOnAreEscaped) {
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"a\x1f b~", "\"a\\x1f b~\""},
      {"a\u0080b", "\"a\\x80b\""},
      {"a\u0084b", "\"a\\x84b\""},
      {"\u00e9\u0086", "\"\u00e9\\x86\""},
      {"a\u009fb", "\"a\\x9fb\""},
      {"a\u00a0b", "a\u00a0b"},
      {"a\ud7ffb", "a\ud7ffb"},
      {"a\ue000b", "a\ue000b"},
      {"a\ufffdb", "a\ufffdb"},
      {"a\ufffeb", "\"a\\ufffeb\""},
      {"a\uffffb", "\"a\\U0000ffffb\""},
      {"a\U00010000b", "a\U00010000b"},
      {"a\U0010ffffb", "a\U0010ffffb"},
      {"a\ufdd0b", "a\ufdd0b"},
      {"- \ufdef", "\"- \\ufdef\""},
      {"a: \U0001fffe", "\"a: \\U0001fffe\""},
      {"\u00e9\u0084\U0010ffff", "\"\\xe9\\x84\\U0010ffff\""},
      {"\u00ff\"\\\b\f\U0001f600\ufffe", "\"\\u00ff\\\"\\\\\\b\\f\\U0001f600\\ufffe\""},
      {"a\x7f"
       "b",
       "\"a\\x7fb\""},
      {"a\u2028b", "\"a\\u2028b\""},
      {"a\u2029b\u00e9", "\"a\\u2029b\\xe9\""},
      {"a\u0085b", "\"a\\x85b\""},
      {"caf\u00e9", "caf\u00e9"},
      {"a\rb", "\"a\\rb\""},
      {"a\r", "\"a\\r\""},
      {"a\r\nb\u00e9", "\"a\\r\\nb\\xe9\""},
      {"a\tb\x1b[0m", "\"a\\tb\\x1b[0m\""},
  };
  // Each value is written as the project, as an endpoint key and as that endpoint's value, so
  // escaping is checked in both key and value positions.
  for (const auto& c : cases) {
    File one;
    one.Profiles["p"].Project = c.value;
    one.Profiles["p"].Endpoints[c.value] = c.value;
    std::string text = EncodeFile(one);
    EXPECT_EQ(text, "profiles:\n    p:\n        project: " + c.written + "\n        endpoints:\n            " +
                        c.written + ": " + c.written + "\n");
    EXPECT_TRUE(yamlPrintable(text)) << text;
    File back;
    ASSERT_TRUE(DecodeFile(text, back));
    EXPECT_EQ(back.Profiles, one.Profiles);

    Credentials credentials;
    // Credentials are written with the same escaping, checked here through the sign-in's email.
    credentials.Profiles["p"].SignIn = StoredSignIn{.RefreshToken = "r", .Email = c.value};
    text = EncodeCredentials(credentials);
    EXPECT_NE(text.find("\n            email: " + c.written + "\n"), std::string::npos) << text;
    EXPECT_TRUE(yamlPrintable(text)) << text;
    Credentials backCredentials;
    ASSERT_TRUE(DecodeCredentials(text, backCredentials));
    EXPECT_EQ(backCredentials.Profiles, credentials.Profiles);
  }

  // A key too long for an implicit one is written as an explicit key; a
  // value that long stays where it is.
  File longKey;
  // The 1100 'k' characters plus one escaped character make the key too long for the implicit
  // form. It is written as "? key", and its map follows on the ":" line.
  const std::string name = std::string(1100, 'k') + "\ufffe";
  longKey.Profiles[name].Project = name;
  std::string text = EncodeFile(longKey);
  const std::string quotedName = "\"" + std::string(1100, 'k') + "\\ufffe\"";
  EXPECT_EQ(text, "profiles:\n    ? " + quotedName + "\n    :   project: " + quotedName + "\n");
  File back;
  ASSERT_TRUE(DecodeFile(text, back));
  EXPECT_EQ(back.Profiles, longKey.Profiles);

  // Bytes that are not UTF-8 have no escape: they are written as U+FFFD,
  // alone or among characters that are escaped, so the file is UTF-8.
  EXPECT_EQ(EncodeFile(File{{}, {{"p", Profile{.Project = "a\xff"}}}}),
            "profiles:\n    p:\n        project: \"a\\ufffd\"\n");
  EXPECT_EQ(EncodeFile(File{{}, {{"p", Profile{.Project = "a\xff\x01"}}}}),
            "profiles:\n    p:\n        project: \"a\\ufffd\\x01\"\n");
}

// Escapes written by hand read as the characters YAML means, the named ones
// among them, and are written back as UTF-8 that any reader takes.
TEST(Store, HandWrittenEscapesReadAsTheirCharacters) {
  struct Case {
    std::string written;
    std::string value;
    std::string rewritten;
  } cases[] = {
      {"\"a\\Nb\"", "a\u0085b", "\"a\\x85b\""},
      {"\"a\\_b\"", "a\u00a0b", "a\u00a0b"},
      {"\"a\\Lb\"", "a\u2028b", "\"a\\u2028b\""},
      {"\"a\\Pb\"", "a\u2029b", "\"a\\u2029b\""},
      {"\"\\u00e9\\N\\_\"", "\u00e9\u0085\u00a0", "\"\\xe9\\x85\\xa0\""},
      {"\"\\x85\\xa0\\u0085\"", "\u0085\u00a0\u0085", "\"\\x85\\xa0\\x85\""},
      {"\"\\N\\N\"", "\u0085\u0085", "\"\\x85\\x85\""},
      {"\"a\\tb\\x41\"", "a\tbA", "\"a\\tbA\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    File file;
    // The same escaped text is used as a value and as an endpoint key, and the decoded key must be
    // found under its characters.
    ASSERT_TRUE(DecodeFile("profiles:\n    p:\n        project: " + c.written + "\n        endpoints:\n            " +
                               c.written + ": x\n",
                           file));
    EXPECT_EQ(file.Profiles["p"].Project, c.value);
    EXPECT_EQ(file.Profiles["p"].Endpoints.count(c.value), 1u);
    // Rewriting uses the writer's own spelling of each escape: \N, for example, comes back as
    // \x85.
    std::string text = EncodeFile(file);
    EXPECT_EQ(text, "profiles:\n    p:\n        project: " + c.rewritten + "\n        endpoints:\n            " +
                        c.rewritten + ": x\n");
    EXPECT_TRUE(yamlPrintable(text)) << text;

    Credentials credentials;
    ASSERT_TRUE(DecodeCredentials("profiles:\n    p:\n        signIn:\n            refreshToken: r\n"
                                  "            email: " +
                                      c.written + "\n",
                                  credentials));
    ASSERT_TRUE(credentials.Profiles["p"].SignIn.has_value());
    EXPECT_EQ(credentials.Profiles["p"].SignIn->Email, c.value);
    EXPECT_TRUE(yamlPrintable(EncodeCredentials(credentials)));
  }
}

// Expiry times beyond the years the clock holds are clamped to its ends
// instead of overflowing.
TEST(Store, ExpiryTimesOutsideTheClocksRangeAreClamped) {
  struct Case {
    const char* text;
    TimePoint want;
  } cases[] = {
      {"1500-01-01T00:00:00Z", TimePoint::min()},
      {"9999-12-31T23:59:59.999999999Z", TimePoint::max()},
      {"2262-04-12T00:00:00Z", TimePoint::max()},
      {"2030-01-01T00:00:00Z", unixTime(1893456000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Credentials back;
    // Two-space indents are read as well, not only the four-space form that is written.
    ASSERT_TRUE(DecodeCredentials(std::string("profiles:\n  p:\n    signIn:\n      refreshToken: rt\n"
                                              "      accessTokenExpireTime: ") +
                                      c.text + "\n",
                                  back));
    // For example, 2030-01-01 is 21915 days after 1970 (60 years plus 15 leap days), which is
    // 1893456000 seconds. The 2262 and 9999 dates already lie past the clock's end and clamp to
    // max.
    EXPECT_EQ(back.Profiles["p"].SignIn->AccessTokenExpireTime, c.want);
  }
}

TEST(Store, ReadsMissingEmptyAndForeignFiles) {
  TempDir tmp;
  Store store{tmp.path()};
  File f;
  f.CurrentProfile = "x";
  // A missing file is no error. It resets f, so the "x" set before is gone.
  ASSERT_EQ(store.Load(f), nullptr);  // no file
  EXPECT_TRUE(f.CurrentProfile.empty());
  EXPECT_TRUE(f.Profiles.empty());

  // Empty text, an empty map, a null and a file of only a comment all read as no profiles.
  for (const char* text : {"", "{}\n", "~\n", "# nothing\n"}) {
    writeFile(store.ConfigPath(), text);
    ASSERT_EQ(store.Load(f), nullptr) << text;
    EXPECT_TRUE(f.Profiles.empty()) << text;
  }

  // Unknown top-level keys and unknown profile fields are ignored, the number 42 is read as the
  // text "42", and a profile with no body still counts as one.
  writeFile(store.ConfigPath(), "other: 1\nprofiles:\n  dev:\n    project: 42\n    extra: [1]\n  empty:\n");
  ASSERT_EQ(store.Load(f), nullptr);
  EXPECT_EQ(f.Profiles["dev"].Project, "42");
  EXPECT_EQ(f.ProfileNames(), (std::vector<std::string>{"dev", "empty"}));

  // Wrong shapes all give the same non-usage message: unclosed flow, a list where a map is
  // expected, a bare scalar, a profile that is a scalar, a list for project, and a scalar for
  // endpoints.
  for (const char* text : {"profiles: [", "profiles: [a]\n", "- a\n", "hello\n", "profiles:\n  dev: x\n",
                           "profiles:\n  dev:\n    project: [1]\n", "profiles:\n  dev:\n    endpoints: x\n"}) {
    writeFile(store.ConfigPath(), text);
    error err = store.Load(f);
    ASSERT_NE(err, nullptr) << text;
    EXPECT_EQ(err->message(), store.ConfigPath() + " is not a valid configuration file: fix or remove it.");
    auto* e = find<Error>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->Usage);
  }

  // A malformed credentials file gives the same message with its own path.
  writeFile(store.CredentialsPath(), "profiles:\n  a:\n    signIn: [\n");
  Credentials c;
  EXPECT_EQ(store.LoadCredentials(c)->message(),
            store.CredentialsPath() + " is not a valid configuration file: fix or remove it.");
}

TEST(Store, UnreadableFileAndUncreatableDirectory) {
  TempDir tmp;
  // A directory at config.yaml makes reading fail with "is a directory".
  std::filesystem::create_directory(tmp / "config.yaml");
  Store store{tmp.path()};
  File f;
  error err = store.Load(f);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), "Cannot read " + store.ConfigPath() + ": read " + store.ConfigPath() + ": is a directory.");
  // Writing over a directory fails, and no temporary file is left behind.
  err = store.Save(f);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message().rfind("Cannot write " + store.ConfigPath() + ": rename ", 0), 0u) << err->message();
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) entries++;
  EXPECT_EQ(entries, 1);

  writeFile(tmp / "file", "");
  Store under{tmp / "file/sub"};
  err = under.Save(f);
  ASSERT_NE(err, nullptr);
  // The mkdir error names the first component that is not a directory, tmp/file, not the whole
  // Dir.
  EXPECT_EQ(err->message(), "Cannot create " + under.Dir + ": mkdir " + (tmp / "file") + ": not a directory.");
}

TEST(Store, CredentialsRoundTripWithExpiryInUtc) {
  TempDir tmp;
  Store store{tmp.path()};
  Credentials c;
  c.Profiles["key"].APIKey = "ab_secret";
  StoredSignIn s;
  s.Issuer = "https://i";
  s.TokenEndpoint = "https://i/token";
  s.RefreshToken = "r1";
  s.AccessToken = "a1";
  // 1767323045 seconds is 2026-01-02T03:04:05Z. The extra 250ms is written as ".25", with trailing
  // zeros dropped.
  s.AccessTokenExpireTime = TimePoint(std::chrono::seconds(1767323045) + std::chrono::milliseconds(250));
  s.Subject = "u1";
  s.Email = "u\r1@example.com";
  s.Organization = "organizations/o";
  c.Profiles["si"].SignIn = s;
  StoredSignIn bare;
  // A bare sign-in writes its empty issuer, tokenEndpoint and refreshToken as "" and leaves out
  // the other fields, while a profile with nothing is written {}.
  c.Profiles["bare"].SignIn = bare;
  c.Profiles["none"];
  ASSERT_EQ(store.SaveCredentials(c), nullptr);
  EXPECT_EQ(fileMode(store.CredentialsPath()), 0600u);
  EXPECT_EQ(readFile(store.CredentialsPath()),
            "profiles:\n"
            "    bare:\n"
            "        signIn:\n"
            "            issuer: \"\"\n"
            "            tokenEndpoint: \"\"\n"
            "            refreshToken: \"\"\n"
            "    key:\n"
            "        apiKey: ab_secret\n"
            "    none: {}\n"
            "    si:\n"
            "        signIn:\n"
            "            issuer: https://i\n"
            "            tokenEndpoint: https://i/token\n"
            "            refreshToken: r1\n"
            "            accessToken: a1\n"
            "            accessTokenExpireTime: \"2026-01-02T03:04:05.25Z\"\n"
            "            subject: u1\n"
            "            email: \"u\\r1@example.com\"\n"
            "            organization: organizations/o\n");
  Credentials back;
  ASSERT_EQ(store.LoadCredentials(back), nullptr);
  EXPECT_EQ(back.Profiles, c.Profiles);

  // Files written before the time was quoted read the same.
  for (const char* expiry : {"2026-01-02T05:04:05+02:00", "\"2026-01-02T05:04:05+02:00\"", "'2026-01-02T03:04:05Z'"}) {
    writeFile(store.CredentialsPath(),
              std::string("profiles:\n  x:\n    signIn:\n      refreshToken: r\n      accessTokenExpireTime: ") +
                  expiry + "\n");
    ASSERT_EQ(store.LoadCredentials(back), nullptr) << expiry;
    EXPECT_EQ(back.Profiles["x"].SignIn->AccessTokenExpireTime, TimePoint(std::chrono::seconds(1767323045))) << expiry;
  }
  // An expiry that does not parse fails the whole load.
  writeFile(store.CredentialsPath(), "profiles:\n  x:\n    signIn:\n      accessTokenExpireTime: soon\n");
  EXPECT_NE(store.LoadCredentials(back), nullptr);
}

// Settings files that are symbolic links (a checkout of dotfiles) are
// written through: the file the link leads to gets the new text, beside
// itself, and the link stays a link.
TEST(Store, LinkedFilesAreWrittenThrough) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "dotfiles/kovra");
  std::filesystem::create_directories(tmp / "config");
  Store store{tmp / "config"};
  writeFile(tmp / "dotfiles/kovra/config.yaml", "currentProfile: old\n");
  writeFile(tmp / "dotfiles/kovra/credentials.yaml", "{}\n");
  // The target starts at 0644. After a save it must be 0600, even though it was written through
  // links.
  chmod((tmp / "dotfiles/kovra/credentials.yaml").c_str(), 0644);
  // A relative link, taken from the link's own directory, and a chain of an
  // absolute link to a relative one.
  std::filesystem::create_symlink("../dotfiles/kovra/config.yaml", store.ConfigPath());
  std::filesystem::create_symlink("kovra/credentials.yaml", tmp / "dotfiles/creds");
  std::filesystem::create_symlink(tmp / "dotfiles/creds", store.CredentialsPath());

  File f;
  f.CurrentProfile = "new";
  ASSERT_EQ(store.Save(f), nullptr);
  Credentials c;
  c.Profiles["new"].APIKey = "ab_key";
  ASSERT_EQ(store.SaveCredentials(c), nullptr);

  EXPECT_TRUE(std::filesystem::is_symlink(store.ConfigPath()));
  EXPECT_TRUE(std::filesystem::is_symlink(store.CredentialsPath()));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "dotfiles/creds"));
  EXPECT_EQ(readFile(tmp / "dotfiles/kovra/config.yaml"), "currentProfile: new\n");
  EXPECT_EQ(readFile(tmp / "dotfiles/kovra/credentials.yaml"), "profiles:\n    new:\n        apiKey: ab_key\n");
  EXPECT_EQ(fileMode(tmp / "dotfiles/kovra/credentials.yaml"), 0600u);
  File back;
  ASSERT_EQ(store.Load(back), nullptr);
  EXPECT_EQ(back.CurrentProfile, "new");
  // No temporary file is left in either directory.
  auto count = [](const std::string& dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) n++;
    return n;
  };
  // Each directory holds only what it held before the saves: the two links in the config directory
  // and the two target files in dotfiles/kovra.
  EXPECT_EQ(count(store.Dir), 2);
  EXPECT_EQ(count(tmp / "dotfiles/kovra"), 2);

  // A link to a file not made yet makes that file; a loop of links is an
  // error that leaves both links.
  std::filesystem::remove(store.ConfigPath());
  // The dangling relative link resolves from the link's directory, so the save creates
  // tmp/config/later.yaml.
  std::filesystem::create_symlink("later.yaml", store.ConfigPath());
  ASSERT_EQ(store.Save(f), nullptr);
  EXPECT_TRUE(std::filesystem::is_symlink(store.ConfigPath()));
  EXPECT_EQ(readFile(tmp / "config/later.yaml"), "currentProfile: new\n");
  std::filesystem::remove(store.ConfigPath());
  std::filesystem::create_symlink("loop", store.ConfigPath());
  // config.yaml leads to loop and loop leads back to config.yaml, so opening fails with a
  // too-many-links error and neither link is replaced.
  std::filesystem::create_symlink("config.yaml", tmp / "config/loop");
  error err = store.Save(f);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), "Cannot write " + store.ConfigPath() + ": open " + store.ConfigPath() +
                                ": too many levels of symbolic links.");
  EXPECT_TRUE(std::filesystem::is_symlink(store.ConfigPath()));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "config/loop"));
}

TEST(DefaultDir, VariableThenUserDirectory) {
  std::map<std::string, std::string> vars;
  // count is checked before vars[n], so a lookup never inserts a name into vars.
  auto getenv = [&](const std::string& n) { return vars.count(n) ? vars[n] : std::string(); };
  auto userDir = [](std::string& d) {
    d = "/home/u/.config";
    return error();
  };
  std::string dir;
  ASSERT_EQ(DefaultDir(getenv, userDir, dir), nullptr);
  EXPECT_EQ(dir, "/home/u/.config/kovra");
  vars["KOVRA_CONFIG_DIR"] = "  /d  ";
  // A trimmed KOVRA_CONFIG_DIR is used as given, with no "kovra" appended. Without the variable,
  // the user directory gets "/kovra".
  ASSERT_EQ(DefaultDir(getenv, userDir, dir), nullptr);
  EXPECT_EQ(dir, "/d");
  vars.clear();
  error err = DefaultDir(
      getenv, [](std::string&) { return newError("no home"); }, dir);
  ASSERT_NE(err, nullptr);
  // The user-directory error's own message appears in parentheses, followed by how to set the
  // directory instead.
  EXPECT_EQ(err->message(), "Cannot find the user configuration directory (no home): set KOVRA_CONFIG_DIR.");
}

}  // namespace
}  // namespace kovra::config
