/*
 * Tests for the flag parsers and for the helpers that add shared flag sets to a command. The
 * parsers turn values into maps, sizes, ports, integrations, volume mounts, enum numbers and child
 * names. Each writes through an out parameter and returns null or a usage error naming the flag
 * and quoting the value. The usageText helper fails the test when an error is not a usage error.
 */
#include "cli/internal/cli/frame/parsers.h"

#include <gtest/gtest.h>

#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/command/command.h"
#include "cli/internal/config/error.h"
#include "kovra/sandbox/v1/resources.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"

namespace kovra::cli {
namespace {

namespace sv1 = kovra::sandbox::v1;

// The usage error's text, or "" when there was none; a plain failure fails
// the test.
std::string usageText(const error& err) {
  if (!err) return "";
  // A failure not marked Usage fails the expectation, yet its message is still returned so the
  // comparison shows it.
  auto* e = find<config::Error>(err);
  EXPECT_TRUE(e && e->Usage) << err->message();
  return err->message();
}

// Values split at the first '=', so "c=x=y" keeps "x=y"; a repeated key takes its last value and
// an empty value is allowed. The empty list leaves out empty, so earlier contents are replaced.
TEST(ParseLabels, KeyValuePairs) {
  std::map<std::string, std::string> out;
  ASSERT_EQ(parseLabels("label", {"a=1", "b=", "a=2", "c=x=y"}, out), nullptr);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}, {"c", "x=y"}}));
  ASSERT_EQ(parseLabels("label", {}, out), nullptr);
  EXPECT_TRUE(out.empty());

  struct Case {
    const char* flag;
    const char* value;
    const char* want;
  } bad[] = {
      {"label", "=x", "--label takes key=value, not \"=x\""},
      {"run-label", "team", "--run-label takes key=value, not \"team\""},
      {"label", "a\"b", "--label takes key=value, not \"a\\\"b\""},
  };
  // The good "ok=1" comes first, so each error is for the second value; an empty key is refused,
  // and the quoted value escapes its inner quote.
  for (const auto& c : bad) EXPECT_EQ(usageText(parseLabels(c.flag, {"ok=1", c.value}, out)), c.want);
}

TEST(EnvFlags, KeyValuePairs) {
  std::map<std::string, std::string> out;
  // The same split as labels, with KEY=VALUE wording; no '=' or an empty name is refused.
  ASSERT_EQ(envFlags("env", {"A=B=C", "EMPTY="}, out), nullptr);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"A", "B=C"}, {"EMPTY", ""}}));
  EXPECT_EQ(usageText(envFlags("run-env", {"PATH"}, out)), "--run-env takes KEY=VALUE, not \"PATH\"");
  EXPECT_EQ(usageText(envFlags("env", {"=1"}, out)), "--env takes KEY=VALUE, not \"=1\"");
}

// A size is digits with an optional '+' and an optional case-sensitive B, KiB, MiB or GiB; ""
// gives 0 but "0" is refused. The ceiling is 2^62, reached as 4294967296GiB (2^32 × 2^30) or as a
// bare number.
TEST(ParseSize, UnitsAndBounds) {
  struct Case {
    const char* value;
    int64_t want;
  } good[] = {
      {"", 0},
      {"512", 512},
      {"10B", 10},
      {"4GiB", 4294967296},
      {"3MiB", 3 << 20},
      {"2KiB", 2048},
      {"+7", 7},
      {"4294967296GiB", int64_t{1} << 62},
      {"4611686018427387904", int64_t{1} << 62},
  };
  for (const auto& c : good) {
    int64_t out = -1;
    EXPECT_EQ(parseSize("memory", c.value, out), nullptr) << c.value;
    EXPECT_EQ(out, c.want) << c.value;
  }
  // Refused with one fixed message: fractions, minus, lower-case units, spaces, a unit alone, hex,
  // anything past 2^62 and TiB.
  for (const char* value : {"1.5GiB", "0", "-1", "4gib", "4 GiB", " 4", "4GiB ", "B", "GiB", "0x10", "4294967297GiB",
                            "4611686018427387905", "99999999999999999999", "4TiB"}) {
    int64_t out = 0;
    EXPECT_EQ(usageText(parseSize("memory", value, out)),
              "--memory takes a positive size in bytes, or with KiB, MiB or GiB, not " + quote(value));
  }
}

// A positive whole count with GiB or TiB is required: 20GiB is 20 × 2^30 = 21474836480, and
// 4194304TiB (2^22 × 2^40) is the 2^62 ceiling, so one more TiB is refused.
TEST(ParseGiB, WholeGiBOrTiB) {
  int64_t out = 0;
  ASSERT_EQ(parseGiB("disk", "20GiB", out), nullptr);
  EXPECT_EQ(out, 21474836480);
  ASSERT_EQ(parseGiB("disk", "1TiB", out), nullptr);
  EXPECT_EQ(out, 1099511627776);
  ASSERT_EQ(parseGiB("disk", "4194304TiB", out), nullptr);
  EXPECT_EQ(out, int64_t{1} << 62);
  for (const char* value : {"20", "", "0GiB", "20gib", "1.5TiB", "4194305TiB", "20MiB", "-1GiB"}) {
    EXPECT_EQ(usageText(parseGiB("disk", value, out)),
              "--disk takes a whole number of GiB, such as 20GiB, or of TiB, such as 1TiB; not " + quote(value));
  }
}

// After the number come up to two case-insensitive words, one access and one protocol, in either
// order; a missing word leaves that field UNSPECIFIED.
TEST(ParsePort, NumberAccessAndProtocol) {
  struct Case {
    const char* value;
    int port;
    sv1::PortAccess access;
    sv1::PortProtocol protocol;
  } good[] = {
      {"8080", 8080, sv1::PORT_ACCESS_UNSPECIFIED, sv1::PORT_PROTOCOL_UNSPECIFIED},
      {"8080:public", 8080, sv1::PORT_ACCESS_PUBLIC, sv1::PORT_PROTOCOL_UNSPECIFIED},
      {"8080:http", 8080, sv1::PORT_ACCESS_UNSPECIFIED, sv1::PORT_PROTOCOL_HTTP},
      {"8080:public:http", 8080, sv1::PORT_ACCESS_PUBLIC, sv1::PORT_PROTOCOL_HTTP},
      {"8080:TCP:private", 8080, sv1::PORT_ACCESS_PRIVATE, sv1::PORT_PROTOCOL_TCP},
      {"80:PUBLIC", 80, sv1::PORT_ACCESS_PUBLIC, sv1::PORT_PROTOCOL_UNSPECIFIED},
      {"1", 1, sv1::PORT_ACCESS_UNSPECIFIED, sv1::PORT_PROTOCOL_UNSPECIFIED},
      {"65535", 65535, sv1::PORT_ACCESS_UNSPECIFIED, sv1::PORT_PROTOCOL_UNSPECIFIED},
  };
  for (const auto& c : good) {
    sv1::Port p;
    ASSERT_EQ(parsePort(c.value, p), nullptr) << c.value;
    EXPECT_EQ(p.port(), c.port);
    EXPECT_EQ(p.access(), c.access) << c.value;
    EXPECT_EQ(p.protocol(), c.protocol) << c.value;
  }
  // Refused: 0 and 65536, two words of one kind, an empty or unknown word, "unspecified",
  // non-digits and a third word.
  for (const char* value : {"0", "65536", "80:public:private", "80:http:tcp", "80:", "80:a:b:c", "", "http",
                            "80:unspecified", "8o", "80:public:http:tcp"}) {
    sv1::Port p;
    EXPECT_EQ(usageText(parsePort(value, p)),
              "--port takes a port number from 1 to 65535, optionally with :private or :public and :http or :tcp, "
              "not " +
                  quote(value));
  }
}

// Each value is a provider, optionally "=integration" and scopes; whitespace around it is trimmed,
// runs of spaces between scopes count as one, and "jira=" gives an empty integration. acts_as is
// the given value for every entry.
TEST(ParseIntegrationsOf, ProviderIntegrationAndScopes) {
  std::vector<sv1::SandboxIntegration> out;
  ASSERT_EQ(parseIntegrationsOf("workload-integration", {"github=ci repo:read  pr:write", "  slack ", "jira="},
                                sv1::INTEGRATION_ACTS_AS_WORKLOAD, out),
            nullptr);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].provider(), "github");
  EXPECT_EQ(out[0].integration(), "ci");
  ASSERT_EQ(out[0].scopes_size(), 2);
  EXPECT_EQ(out[0].scopes(0), "repo:read");
  EXPECT_EQ(out[0].scopes(1), "pr:write");
  EXPECT_EQ(out[0].acts_as(), sv1::INTEGRATION_ACTS_AS_WORKLOAD);
  EXPECT_EQ(out[1].provider(), "slack");
  EXPECT_EQ(out[1].integration(), "");
  EXPECT_EQ(out[1].scopes_size(), 0);
  EXPECT_EQ(out[2].provider(), "jira");

  // out[0] is now the new entry, with 0 read as UNSPECIFIED, so earlier contents are not kept in
  // front.
  ASSERT_EQ(parseIntegrationsOf("integration", {"github"}, 0, out), nullptr);
  EXPECT_EQ(out[0].acts_as(), sv1::INTEGRATION_ACTS_AS_UNSPECIFIED);

  // A whitespace-only value is empty once trimmed; a leading '=' means no provider and gets a
  // different message.
  EXPECT_EQ(usageText(parseIntegrationsOf("integration", {"github", "   "}, 0, out)),
            "--integration takes a provider, not an empty value");
  EXPECT_EQ(usageText(parseIntegrationsOf("integration", {""}, 0, out)),
            "--integration takes a provider, not an empty value");
  EXPECT_EQ(usageText(parseIntegrationsOf("integration", {"=ci repo"}, 0, out)),
            "--integration takes a provider first, not \"=ci repo\"");
}

// The split is at the first ':'; only a trailing ":ro" sets read-only, so ":rw" stays in the path,
// which must start with '/'.
TEST(SplitVolumeMount, VolumePathAndReadOnly) {
  struct Case {
    const char* value;
    const char* volume;
    const char* path;
    bool readOnly;
  } good[] = {
      {"vol:/data", "vol", "/data", false},
      {"vol:/data:ro", "vol", "/data", true},
      {"vol:/data:rw", "vol", "/data:rw", false},
      {"v:/", "v", "/", false},
  };
  for (const auto& c : good) {
    std::string volume, path;
    bool ro = false;
    ASSERT_EQ(splitVolumeMount(c.value, volume, path, ro), nullptr) << c.value;
    EXPECT_EQ(volume, c.volume);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(ro, c.readOnly) << c.value;
  }
  for (const char* value : {"vol:data", ":/data", "vol", "", "vol:"}) {
    std::string volume, path;
    bool ro = false;
    EXPECT_EQ(usageText(splitVolumeMount(value, volume, path, ro)),
              "--volume takes volume:/path or volume:/path:ro, not " + quote(value));
  }
}

// Words match the value names ignoring case, with '-' and '_' alike and the type prefix optional;
// a space or a dropped separator is refused, and so is UNSPECIFIED. On failure n keeps 7, and the
// message lists the accepted words.
TEST(EnumFlag, WordsInAnyFormButNeverUnspecified) {
  for (const char* value :
       {"allow_list", "ALLOW-LIST", "EGRESS_MODE_ALLOW_LIST", "allow-list", "Egress-Mode-Allow-List"}) {
    int n = 0;
    ASSERT_EQ(enumFlag("egress-mode", value, "EGRESS_MODE_", sv1::EgressMode_descriptor(), n), nullptr) << value;
    EXPECT_EQ(n, sv1::EGRESS_MODE_ALLOW_LIST);
  }
  for (const char* value : {"unspecified", "EGRESS_MODE_UNSPECIFIED", "", "allow list", "allowlist"}) {
    int n = 7;
    EXPECT_EQ(usageText(enumFlag("egress-mode", value, "EGRESS_MODE_", sv1::EgressMode_descriptor(), n)),
              "--egress-mode takes allow-all, allow-list, deny-all, not " + quote(value));
    EXPECT_EQ(n, 7);
  }
}

TEST(EnumWord, CutsThePrefixAndLowers) {
  // The prefix is dropped when present and the rest is lower-cased with '-' for '_'; without the
  // prefix the whole name is converted.
  EXPECT_EQ(enumWord("PORT_ACCESS_PUBLIC", "PORT_ACCESS_"), "public");
  EXPECT_EQ(enumWord("EGRESS_MODE_ALLOW_LIST", "EGRESS_MODE_"), "allow-list");
  EXPECT_EQ(enumWord("OTHER_VALUE", "PORT_ACCESS_"), "other-value");
}

// The views name enum values from the schema without building descriptors;
// the names agree with the descriptors', and a number the schema does not
// name is written in decimal.
TEST(EnumSuffix, ByTypeAgreesWithTheDescriptor) {
  // Covers a negative number and every number up to 12, named or not, so both lookups must agree
  // on unnamed numbers too.
  for (int n = -1; n <= 12; n++) {
    EXPECT_EQ(enumSuffix<sv1::SandboxState>(n, "SANDBOX_STATE_"),
              enumSuffix(sv1::SandboxState_descriptor(), n, "SANDBOX_STATE_"))
        << n;
    EXPECT_EQ(enumSuffix<sv1::PortAccess>(n, "PORT_ACCESS_"),
              enumSuffix(sv1::PortAccess_descriptor(), n, "PORT_ACCESS_"))
        << n;
  }
  EXPECT_EQ(enumSuffix<sv1::PortAccess>(sv1::PORT_ACCESS_PUBLIC, "PORT_ACCESS_"), "PUBLIC");
  // A name lacking the prefix is returned whole, and 99 has no name so it comes out as decimal.
  EXPECT_EQ(enumSuffix<sv1::PortAccess>(sv1::PORT_ACCESS_PUBLIC, "OTHER_"), "PORT_ACCESS_PUBLIC");
  EXPECT_EQ(enumSuffix<sv1::PortAccess>(99, "PORT_ACCESS_"), "99");
}

TEST(ChildName, FullNamesBareIdsAndEmpty) {
  std::string out;
  // A bare id is appended as parent/collection/id; a value that is already a path is returned as
  // given, even though it does not start with the parent.
  ASSERT_EQ(childName("projects/p/agents/a", "sessions", "s1", out), nullptr);
  EXPECT_EQ(out, "projects/p/agents/a/sessions/s1");
  ASSERT_EQ(childName("projects/p/agents/a", "sessions", "agents/a/sessions/s", out), nullptr);
  EXPECT_EQ(out, "agents/a/sessions/s");
  EXPECT_EQ(usageText(childName("projects/p", "sessions", "", out)), "an empty id names nothing");
}

// The etag help carries the resource word, wait defaults to five minutes in the options, and
// addMutationFlags with nullptr last adds request-id but no wait.
TEST(FlagSets, NamesDefaultsAndHelp) {
  command::Command cmd("delete <sandbox>");
  conditionalOptions cond;
  addConditionalFlags(cmd, cond, "volume");
  listOptions list;
  command::Command lister("list");
  addListFlags(lister, list, false);
  std::string requestID;
  command::Command plain("update");
  addMutationFlags(plain, &requestID, nullptr);

  EXPECT_EQ(cmd.flag("etag")->usage, "the etag the volume must still have");
  EXPECT_EQ(cmd.flag("request-id")->usage, "makes the command safe to repeat (default: a new UUID)");
  EXPECT_EQ(cmd.flag("wait")->usage, "how long to wait for the operation; 0 prints it without waiting");
  EXPECT_EQ(cond.wait, std::chrono::minutes(5));
  EXPECT_EQ(plain.flag("wait"), nullptr);
  EXPECT_NE(plain.flag("request-id"), nullptr);

  // order-by is added only when addListFlags' last argument is true.
  EXPECT_EQ(lister.flag("order-by"), nullptr);
  EXPECT_EQ(lister.flag("filter")->usage, "a filter, for example 'state = RUNNING AND labels.team = \"docs\"'");
  EXPECT_EQ(lister.flag("page-size")->usage, "at most this many on a page, 1 to 200 (default 50)");
  EXPECT_EQ(lister.flag("page-token")->usage, "the next page token a previous list printed");
  EXPECT_EQ(lister.flag("all")->usage, "every page, not only the first");
  command::Command ordered("list");
  addListFlags(ordered, list, true);
  EXPECT_EQ(ordered.flag("order-by")->usage,
            "create_time or name, each optionally with desc (default create_time desc)");
}

}  // namespace
}  // namespace kovra::cli
