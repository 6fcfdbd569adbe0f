/*
 * Tests the configuration value checks: organization and endpoint normalization, issuer and
 * API-domain validation, profile names, API-key masking and recognition of internal platform
 * endpoints. Most tests run a table of inputs through one function, compare the normalized output
 * on success and, on refusal, ask isUsage whether the error is marked as a usage error. Refused
 * organizations and profile names are expected to be usage errors, while bad endpoints, issuers
 * and domains are not. For each function the exact message of one refused input is pinned.
 */
#include "cli/internal/config/values.h"

#include <gtest/gtest.h>

#include "cli/internal/base/text.h"
#include "cli/internal/config/environments.h"
#include "cli/internal/config/error.h"

namespace kovra::config {
namespace {

// Looks for an Error anywhere in err's chain and returns its Usage flag; with no Error in the
// chain the answer is false.
bool isUsage(const error& err) {
  auto* e = find<Error>(err);
  return e != nullptr && e->Usage;
}

TEST(NormalizeOrganization, AcceptsIdsAndRefusesOtherNamesAsUsage) {
  struct Case {
    const char* in;
    const char* want;  // null: refused
  } cases[] = {
      {"acme", "organizations/acme"},
      {"  acme \t", "organizations/acme"},
      {"organizations/acme", "organizations/acme"},
      {"", ""},
      {"   ", ""},
      {"organizations/", nullptr},
      {"tenants/t/organizations/acme", nullptr},
      {"a/b", nullptr},
  };
  for (const auto& c : cases) {
    // Starts as "x" so the blank-input cases prove the function overwrites out with an empty
    // string rather than leaving it as it was.
    std::string out = "x";
    error err = NormalizeOrganization(c.in, out);
    if (c.want) {
      EXPECT_EQ(err, nullptr) << c.in;
      EXPECT_EQ(out, c.want) << c.in;
    } else {
      ASSERT_NE(err, nullptr) << c.in;
      EXPECT_TRUE(isUsage(err));
    }
  }
  std::string out;
  // The input is trimmed before it is quoted: " a/b " shows up as "a/b".
  EXPECT_EQ(NormalizeOrganization(" a/b ", out)->message(),
            "The organization \"a/b\" is not an organization id or organizations/<id>.");
}

TEST(NormalizeEndpoint, DropsTrailingSlashesAndRefusesPathsExceptForIdentity) {
  struct Case {
    const char* api;
    const char* in;
    const char* want;  // null: refused
  } cases[] = {
      {"sandbox", "http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
      {"sandbox", "https://sandbox.example.com", "https://sandbox.example.com"},
      {"sandbox", "HTTPS://h:443/", "HTTPS://h:443"},
      {"identity", "https://h/api/", "https://h/api"},
      {"sandbox", "http://h/x", nullptr},
      {"sandbox", "http://h?a=1", nullptr},
      {"identity", "http://h/api?a=1", nullptr},
      {"sandbox", "http://h#f", nullptr},
      {"sandbox", "http://u:p@h", nullptr},
      {"sandbox", "ftp://h", nullptr},
      {"sandbox", "h:8080", nullptr},
      {"sandbox", "http://h:port", nullptr},
      {"sandbox", "http://h:65536", nullptr},
      {"sandbox", "http://h:0", nullptr},
      {"sandbox", "http://[::1]:99999", nullptr},
      {"sandbox", "http://h:065535", "http://h:065535"},
      {"sandbox", "", nullptr},
  };
  // Only the identity API may keep a path. For every API, a query, fragment, user info, a scheme
  // other than http or https, a missing scheme, or a port that is not a number in 1..65535 is
  // refused. The scheme keeps its case, and a leading-zero port such as 065535 passes unchanged.
  for (const auto& c : cases) {
    std::string out;
    error err = NormalizeEndpoint(c.api, c.in, out);
    if (c.want) {
      EXPECT_EQ(err, nullptr) << c.in;
      EXPECT_EQ(out, c.want) << c.in;
    } else {
      ASSERT_NE(err, nullptr) << c.in;
      EXPECT_FALSE(isUsage(err)) << c.in;
    }
  }
  std::string out;
  EXPECT_EQ(NormalizeEndpoint("sandbox", "http://h/x", out)->message(),
            "The sandbox endpoint \"http://h/x\" must be an http or https URL without a path or a query.");
  EXPECT_EQ(NormalizeEndpoint("identity", "http://h/?q", out)->message(),
            "The identity endpoint \"http://h/?q\" must be an http or https URL without a query.");
  EXPECT_EQ(NormalizeEndpoint("models", "localhost:8080", out)->message(),
            "The models endpoint \"localhost:8080\" is not a URL: give one such as https://models.example.com or "
            "http://localhost:8080.");
  // A broken escape means the text is no address at all.
  EXPECT_EQ(NormalizeEndpoint("identity", "https://h/a%zz", out)->message(),
            "The identity endpoint \"https://h/a%zz\" is not a URL: give one such as https://identity.example.com or "
            "http://localhost:8080.");
  // A well-formed escape passes, even when it encodes a slash.
  EXPECT_EQ(NormalizeEndpoint("identity", "https://h/a%2F", out), nullptr);
}

TEST(NormalizeIssuer, KeepsPathDropsTrailingSlashes) {
  std::string out;
  ASSERT_EQ(NormalizeIssuer("http://127.0.0.1:7000/", out), nullptr);
  EXPECT_EQ(out, "http://127.0.0.1:7000");
  ASSERT_EQ(NormalizeIssuer("https://h/tenant//", out), nullptr);
  EXPECT_EQ(out, "https://h/tenant");
  // Unlike endpoints, an issuer keeps its path; a query, fragment, user info, non-http scheme,
  // bare host or empty text is still refused.
  for (const char* bad : {"https://h/?x=1", "https://h#a", "https://u@h", "ftp://h", "h", ""}) {
    error err = NormalizeIssuer(bad, out);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_FALSE(isUsage(err));
  }
  // The message offers NonprodIssuer as the example to follow.
  EXPECT_EQ(NormalizeIssuer("h", out)->message(),
            std::string("The issuer \"h\" is not an http or https URL without a query: give one such as ") +
                NonprodIssuer + ".");
}

TEST(ValidateAPIDomain, DomainWithOptionalPort) {
  EXPECT_EQ(ValidateAPIDomain("example.test:8443"), nullptr);
  EXPECT_EQ(ValidateAPIDomain("a-b.c"), nullptr);
  EXPECT_EQ(ValidateAPIDomain("example.test:65535"), nullptr);
  // A port must be digits in 1..65535 after the colon; a scheme, path, space, empty text or
  // trailing colon is refused.
  for (const char* bad : {"https://example.com", "example.com/x", "a:b", "", "a b", "example.test:65536",
                          "example.test:0", "example.test:"}) {
    error err = ValidateAPIDomain(bad);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_FALSE(isUsage(err));
  }
  EXPECT_EQ(ValidateAPIDomain("https://x")->message(),
            "The API domain \"https://x\" is not a domain: give one such as example.com, without a scheme or a "
            "path.");
}

TEST(ValidateProfileName, LengthAndCharactersAsUsage) {
  EXPECT_EQ(ValidateProfileName("dev.1_a-b"), nullptr);
  // 63 characters is the longest accepted name; 64 is refused in the loop below.
  EXPECT_EQ(ValidateProfileName(std::string(63, 'a')), nullptr);
  for (const std::string& bad : {std::string(64, 'a'), std::string("a/b"), std::string("a b"), std::string("")}) {
    error err = ValidateProfileName(bad);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_TRUE(isUsage(err));
  }
  EXPECT_EQ(ValidateProfileName("a/b")->message(),
            "The profile name \"a/b\" is not valid: use 1 to 63 letters, digits, dots, hyphens or underscores.");
}

TEST(MaskAPIKey, PrefixAndLastFourOnlyForLongKeys) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "****"},
      {"k1", "****"},
      {"ab_123456789012", "ab_****9012"},  // prefix and 12 more
      {"ab_12345678901", "ab_****"},       // prefix and 11 more
      {"ab_", "ab_****"},
      {"123456789012", "****9012"},
      {"12345678901", "****"},
      {"  xy_abcdefghijklmn \n", "xy_****klmn"},
      {"Ab_123456789012", "****9012"},
  };
  // Input is trimmed first. A lowercase prefix ending in "_" stays visible, and the last four
  // characters are shown only when at least 12 characters follow the prefix: 12 after "ab_" gives
  // "ab_****9012", while 11 gives "ab_****". With no prefix the whole key must reach 12
  // characters. "Ab_" is not taken as a prefix, so that key is masked as a plain 15-character key.
  for (const auto& c : cases) EXPECT_EQ(MaskAPIKey(c.in), c.want) << c.in;
}

TEST(IsInternalPlatformEndpoint, HttpsHostsOfThePlatformNetwork) {
  std::string gateway = std::string("https://") + InternalGatewayHost;
  std::string internal = std::string("https://models.") + InternalDomain;
  // Matching ignores case and surrounding blanks and allows a port, but needs https. It also needs
  // a host that ends in the platform domain, not one that merely starts with it.
  EXPECT_TRUE(IsInternalPlatformEndpoint(gateway + ":8443"));
  EXPECT_TRUE(IsInternalPlatformEndpoint(" https://MODELS." + upper(InternalDomain) + " "));
  EXPECT_TRUE(IsInternalPlatformEndpoint(internal));
  EXPECT_FALSE(IsInternalPlatformEndpoint(std::string("http://models.") + InternalDomain));
  EXPECT_FALSE(IsInternalPlatformEndpoint(std::string("https://") + InternalDomain + ".evil.com"));
  EXPECT_FALSE(IsInternalPlatformEndpoint("https://models.example.com"));
  EXPECT_FALSE(IsInternalPlatformEndpoint("not a url"));
}

}  // namespace
}  // namespace kovra::config
