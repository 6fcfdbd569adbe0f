/*
 * Tests the egress flag family. addEgressFlags binds a mode flag and a repeatable allow flag onto
 * an egressOptions, and the parsed command line fills it. policy() then turns those options into
 * an EgressPolicy or a usage error. egressText and sandboxEgressText render a policy back as text.
 */
#include "cli/internal/cli/flags/egress.h"

#include <gtest/gtest.h>

#include "cli/internal/config/error.h"
#include "kovra/sandbox/v1/resources.pb.h"
#include "tests/cli/internal/cli/flags/flag_families.h"

namespace kovra::cli {
namespace {

namespace sv1 = kovra::sandbox::v1;

TEST(Egress, PolicyOfTheFlags) {
  struct {
    std::vector<std::string> words;
    sv1::EgressMode mode;
    std::vector<std::string> allow;
  } cases[] = {
      {{"--egress-allow", "a", "--egress-allow", "b"}, sv1::EGRESS_MODE_ALLOW_LIST, {"a", "b"}},
      {{"--egress", "deny-all", "--egress-allow", "a"}, sv1::EGRESS_MODE_DENY_ALL, {"a"}},
      {{"--egress", "ALLOW_ALL"}, sv1::EGRESS_MODE_ALLOW_ALL, {}},
      {{"--egress", "egress-mode-allow-list"}, sv1::EGRESS_MODE_ALLOW_LIST, {}},
      // An entry is taken whole, never split at commas.
      {{"--egress-allow", "a.test,b.test"}, sv1::EGRESS_MODE_ALLOW_LIST, {"a.test,b.test"}},
  };
  // Allow entries alone give the allow-list mode. An explicit mode wins over that and keeps the
  // entries. Mode words match in any case and with or without the enum prefix.
  for (const auto& c : cases) {
    testing::flagCommand t;
    egressOptions o;
    addEgressFlags(*t.cmd, o, "egress", "egress-allow", "help");
    ASSERT_EQ(t.parse(c.words), nullptr);
    ASSERT_TRUE(o.given());
    sv1::EgressPolicy p;
    ASSERT_EQ(o.policy("egress", p), nullptr);
    EXPECT_EQ(p.mode(), c.mode);
    EXPECT_EQ(std::vector<std::string>(p.allow().begin(), p.allow().end()), c.allow);
  }
}

TEST(Egress, BadModeListsTheWords) {
  // The mode "block" is given with no entries. The error names the flag that was passed to
  // policy(), so the message says --default-egress.
  egressOptions o{"block", {}};
  sv1::EgressPolicy p;
  error err = o.policy("default-egress", p);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), "--default-egress takes allow-all, allow-list, deny-all, not \"block\"");
  EXPECT_TRUE(find<config::Error>(err)->Usage);
  // Options that nothing has set count as not given.
  EXPECT_FALSE(egressOptions{}.given());
}

TEST(Egress, Texts) {
  // A null policy and a policy with no mode set both read as allow-all.
  EXPECT_EQ(egressText(nullptr), "allow-all");
  sv1::EgressPolicy p;
  EXPECT_EQ(egressText(&p), "allow-all");
  p.set_mode(sv1::EGRESS_MODE_ALLOW_LIST);
  p.add_allow("api.example.com");
  p.add_allow("10.0.0.0/8");
  EXPECT_EQ(egressText(&p), "allow-list api.example.com, 10.0.0.0/8");
  // sandboxEgressText adds the generation pair only while the applied generation trails the
  // written one; egressText leaves it out in both cases.
  p.set_generation(3);
  p.set_applied_generation(2);
  EXPECT_EQ(sandboxEgressText(&p), "allow-list api.example.com, 10.0.0.0/8 (generation 3, applied 2)");
  EXPECT_EQ(egressText(&p), "allow-list api.example.com, 10.0.0.0/8");
  p.set_applied_generation(3);
  EXPECT_EQ(sandboxEgressText(&p), "allow-list api.example.com, 10.0.0.0/8");
}

}  // namespace
}  // namespace kovra::cli
