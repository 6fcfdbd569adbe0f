/*
 * Checks parseFederation, which reads a whitespace-separated list of key=value words and bare
 * words into a SandboxFederation, and federationText, which renders one back. A value needs id=
 * and audience= and exactly one cloud, chosen by that cloud's keys or by the bare word generic.
 * The word primary may also be given. Every refusal is a usage error, and its message quotes the
 * whole input or the offending word.
 */
#include "cli/internal/cli/flags/federation.h"

#include <gtest/gtest.h>

#include "cli/internal/config/error.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"

namespace kovra::cli {
namespace {

namespace sv1 = kovra::sandbox::v1;

TEST(Federation, AcceptedValuesAndTheirText) {
  struct {
    std::string value;
    std::string text;
  } cases[] = {
      {"id=f1 audience=sts primary generic", "generic, audience sts, primary"},
      {"id=f2 audience=aud gcp-provider=p gcp-service-account=sa@x primary=true",
       "gcp p as sa@x, audience aud, primary"},
      {"  id=f audience=a\taws-role-session=s primary=false ", "aws  as s, audience a"},
      {"id=f audience=a azure-client-id=c azure-tenant-id=t azure-authority-host=h=1",
       "azure c in t at h=1, audience a"},
      {"primary id=f audience=a aws-role-arn=arn primary", "aws arn, audience a, primary"},
  };
  // Tabs and extra spaces separate words. A value keeps everything after its first "=", as in
  // "h=1". primary=false drops the primary mark, and a repeated bare primary is accepted. An aws
  // value with only a session name renders an empty role, which gives the double space.
  for (const auto& c : cases) {
    sv1::SandboxFederation f;
    error err = parseFederation(c.value, f);
    ASSERT_EQ(err, nullptr) << c.value << ": " << err->message();
    EXPECT_EQ(federationText(f), c.text) << c.value;
  }
  sv1::SandboxFederation f;
  ASSERT_EQ(parseFederation("id=f audience=a generic", f), nullptr);
  EXPECT_TRUE(f.has_generic());
  EXPECT_EQ(f.id(), "f");
  // Clearing the cloud after parsing leaves a federation with no cloud, which renders as "another
  // cloud". A token file adds its path.
  f.clear_cloud();
  f.set_token_file("/run/t");
  EXPECT_EQ(federationText(f), "another cloud, audience a, token /run/t");
}

TEST(Federation, RefusedValues) {
  struct {
    std::string value;
    std::string message;
  } cases[] = {
      {"id=f1 audience=sts",
       "--federation needs a cloud (aws-role-arn=, gcp-provider=, azure-client-id= or generic), in \"id=f1 "
       "audience=sts\""},
      {"id=f1 audience=sts aws-role-arn=a gcp-provider=b",
       "--federation takes one cloud, not aws and gcp, in \"id=f1 audience=sts aws-role-arn=a gcp-provider=b\""},
      {"id=a id=b audience=c generic", "--federation names id twice in \"id=a id=b audience=c generic\""},
      {"id=f audience=a generic generic", "--federation names generic twice in \"id=f audience=a generic generic\""},
      {"id=f audience=a generic primary=yes",
       "--federation takes id=, audience=, the keys of one cloud, generic and primary, not \"primary=yes\""},
      {"id=f audience=a generic=x",
       "--federation takes id=, audience=, the keys of one cloud, generic and primary, not \"generic=x\""},
      {"id=f audience=a aws-role-arn",
       "--federation takes id=, audience=, the keys of one cloud, generic and primary, not \"aws-role-arn\""},
      {"id audience=a generic", "--federation needs id= and audience=, in \"id audience=a generic\""},
      {"", "--federation needs id= and audience=, in \"\""},
  };
  // A second cloud is reported by naming both kinds, and a repeated key or word by its name.
  // primary takes only true or false, generic takes no value, and a cloud key must carry "=".
  for (const auto& c : cases) {
    sv1::SandboxFederation f;
    error err = parseFederation(c.value, f);
    ASSERT_NE(err, nullptr) << c.value;
    EXPECT_EQ(err->message(), c.message);
    EXPECT_TRUE(find<config::Error>(err)->Usage);
  }
}

}  // namespace
}  // namespace kovra::cli
