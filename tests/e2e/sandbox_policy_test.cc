// sandbox-policy get and update through the real binary against the fake
// platform: the policy's name, the field mask in its fixed order, the
// refusals made before any connection, the view and the service's errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "google/rpc/error_details.pb.h"
#include "kovra/sandbox/v1/sandbox_policy_service.pb.h"
#include "tests/e2e/harness_support.h"
#include "tests/e2e/sandbox_fixture.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;

// Drives the kovra binary's sandbox-policy get and update subcommands against the fake platform,
// checking both the printed view and the requests the fake records. Each test runs the binary
// through the fixture's harness h and then reads h.log(), the fake's call log, filtering by the
// full method paths below and parsing the recorded protobuf bodies. A plain run resolves to
// organization acme and project p1, which is where projectPolicy comes from. Cases that need
// another scope copy opts and unset KOVRA_ORGANIZATION or KOVRA_PROJECT. Refusal tests end by
// checking that the log is still empty, which shows no connection was made.
constexpr const char* getMethod = "/kovra.sandbox.v1.SandboxPolicyService/GetSandboxPolicy";
// Calls and onlySent match on these exact /package.Service/Method strings, so if an RPC is
// renamed, the lookups find nothing and the count checks fail.
constexpr const char* updateMethod = "/kovra.sandbox.v1.SandboxPolicyService/UpdateSandboxPolicy";
// This is the name sent when neither --organization nor --project is passed. Tests compare it with
// the request's name field and with the name row of the printed view.
const std::string projectPolicy = "organizations/acme/projects/p1/sandboxPolicy";

// Adds sandbox-policy shorthands to sandboxFixture, which supplies the harness h and the default
// RunOptions opts used by every test here.
class SandboxPolicy : public sandboxFixture {
 protected:
  // Prepends the subcommand word so each case lists only what follows it. args is taken by value,
  // so the insert changes this copy and leaves the caller's vector alone.
  RunResult policy(std::vector<std::string> args, const RunOptions& o) {
    args.insert(args.begin(), "sandbox-policy");
    return h.Run(args, o);
  }
  // Uses the fixture's default options. Tests that change the environment copy opts and call the
  // two-argument overload instead.
  RunResult policy(std::vector<std::string> args) { return policy(std::move(args), opts); }

  // The one update the fake received.
  sv1::UpdateSandboxPolicyRequest sentUpdate() { return onlySent<sv1::UpdateSandboxPolicyRequest>(updateMethod); }

  // Copies the FieldMask's repeated paths into a vector, so one EXPECT_EQ can compare the whole
  // ordered list and print it on a mismatch.
  static std::vector<std::string> paths(const sv1::UpdateSandboxPolicyRequest& req) {
    return {req.update_mask().paths().begin(), req.update_mask().paths().end()};
  }
};

TEST_F(SandboxPolicy, NamesThePolicyOfTheProjectOrTheOrganization) {
  // unset lists the environment variables removed for that run, and name is the policy name
  // expected both in the request and on the view's name row. From the cases, " organizations/acme
  // " is trimmed and its prefix accepted. Unsetting only KOVRA_ORGANIZATION gives
  // projects/p1/sandboxPolicy. Unsetting only KOVRA_PROJECT falls back to the project id default.
  struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string name;
  } cases[] = {
      {{}, {}, {}, projectPolicy},
      {{"--organization", "acme"}, {}, {}, "organizations/acme/sandboxPolicy"},
      {{"--organization", " organizations/acme "}, {}, {}, "organizations/acme/sandboxPolicy"},
      {{"--organization", "other"}, {}, {"KOVRA_ORGANIZATION", "KOVRA_PROJECT"}, "organizations/other/sandboxPolicy"},
      {{}, {}, {"KOVRA_ORGANIZATION"}, "projects/p1/sandboxPolicy"},
      {{}, {}, {"KOVRA_PROJECT"}, "organizations/acme/projects/default/sandboxPolicy"},
      {{"--project", "p2"}, {}, {}, "organizations/acme/projects/p2/sandboxPolicy"},
  };
  for (const auto& c : cases) {
    // Clearing the log before each case means Calls(getMethod) sees only this case's request, so
    // the size-1 check holds for each case on its own.
    h.log().Clear();
    // A copy is used so that one case's unset list does not carry over into the next.
    RunOptions o = opts;
    o.unset = c.unset;
    std::vector<std::string> args = {"get"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = policy(args, o);
    // The case's expected name is printed with stderr so a failure shows which case it was.
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    auto calls = h.log().Calls(getMethod);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    sv1::GetSandboxPolicyRequest req;
    ASSERT_TRUE(calls[0].ParseRequest(&req));
    EXPECT_EQ(req.name(), c.name);
    // An empty policy has no lifecycle rows; its etag row ends in blanks.
    EXPECT_EQ(r.out, "name       " + c.name + "\nlifecycle  no defaults or limits\netag       \n");
  }

  // In the JSON view an empty policy prints only its name, because unset members are left out.
  auto r = policy({"get", "--organization", "acme", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"organizations/acme/sandboxPolicy\"\n}\n");
}

TEST_F(SandboxPolicy, NoProjectAndNoOrganizationIsAFailure) {
  RunOptions o = opts;
  o.unset = {"KOVRA_ORGANIZATION", "KOVRA_PROJECT"};
  for (const char* command : {"get", "update"}) {
    std::vector<std::string> args = {command};
    // Update needs at least one writing flag. Without one, its exit-2 "writes at least one of"
    // refusal would come first. --clear-public-ports gets it past that check to the missing-scope
    // failure.
    if (std::string(command) == "update") args.push_back("--clear-public-ports");
    auto r = policy(args, o);
    // This exits 1, not the 2 used for the flag refusals in the next test, even though no call is
    // made.
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err,
              "Error: A sandbox policy belongs to a project or an organization, and no project is set: pass --project "
              "(or set KOVRA_PROJECT), or --organization.\n");
    EXPECT_EQ(r.out, "");
  }
  // Neither get nor update reached the fake.
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(SandboxPolicy, RefusalsComeBeforeAnyConnection) {
  // This is the whole refusal for an update that writes nothing. Each case checks only a prefix of
  // stderr, so this string must match the start of the output exactly.
  const std::string nothing =
      "Error: \"kovra sandbox-policy update\" writes at least one of --default-timeout, --clear-default-timeout, "
      "--default-idle-timeout, --clear-default-idle-timeout, --default-stopped-retention, "
      "--clear-default-stopped-retention, --max-timeout, --clear-max-timeout, --max-idle-timeout, "
      "--clear-max-idle-timeout, --max-stopped-retention, --clear-max-stopped-retention, --default-egress, "
      "--default-egress-allow, --clear-default-egress, --allowed-egress-mode, --clear-allowed-egress-modes, "
      "--public-ports and --clear-public-ports\n";
  // Each case pairs arguments with the start of the expected stderr. In "allow-all,,deny-all" the
  // empty item between the commas is refused and quoted as "". Durations must be positive, so 0s
  // and -1s are both rejected. An action flag without its duration is refused rather than ignored.
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"get", "--organization", "acme", "--project", "p1"},
       "Error: --organization and --project name two policies; pass one\n"},
      {{"get", "--organization", "organizations/acme/x"},
       "Error: --organization takes an organization id or organizations/<id>, not \"organizations/acme/x\"\n"},
      {{"get", "--organization", "organizations/"},
       "Error: --organization takes an organization id or organizations/<id>, not \"organizations/\"\n"},
      {{"get", "--organization", "  "}, "Error: --organization takes an organization id or organizations/<id>\n"},
      {{"update"}, nothing},
      // An etag and a request id write nothing.
      {{"update", "--etag", "e1", "--request-id", "r1"}, nothing},
      {{"update", "--default-timeout-action", "delete"},
       "Error: --default-timeout-action goes with --default-timeout: write the duration too\n"},
      {{"update", "--default-timeout", "1h", "--default-timeout-action", "pause"},
       "Error: --default-timeout-action takes delete, stop, not \"pause\"\n"},
      {{"update", "--max-timeout", "0s"}, "Error: --max-timeout takes a positive duration, not 0s\n"},
      {{"update", "--max-idle-timeout", "-1s"}, "Error: --max-idle-timeout takes a positive duration, not -1s\n"},
      {{"update", "--max-timeout", "1h", "--clear-max-timeout"},
       "Error: --max-timeout and --clear-max-timeout exclude each other\n"},
      {{"update", "--default-stopped-retention", "1h", "--clear-default-stopped-retention"},
       "Error: --default-stopped-retention and --clear-default-stopped-retention exclude each other\n"},
      {{"update", "--default-egress-allow", "a.example.test", "--clear-default-egress"},
       "Error: --default-egress and --default-egress-allow exclude --clear-default-egress\n"},
      {{"update", "--default-egress", "open"},
       "Error: --default-egress takes allow-all, allow-list, deny-all, not \"open\"\n"},
      {{"update", "--allowed-egress-mode", "allow-all", "--clear-allowed-egress-modes"},
       "Error: --allowed-egress-mode and --clear-allowed-egress-modes exclude each other\n"},
      {{"update", "--allowed-egress-mode", "allow-all,,deny-all"},
       "Error: --allowed-egress-mode takes allow-all, allow-list, deny-all, not \"\"\n"},
      {{"update", "--public-ports", "denied", "--clear-public-ports"},
       "Error: --public-ports and --clear-public-ports exclude each other\n"},
      {{"update", "--public-ports", "maybe"}, "Error: --public-ports takes allowed, denied, not \"maybe\"\n"},
      // The flags are judged before the two policies are.
      {{"update", "--organization", "acme", "--project", "p1"}, nothing},
      {{"update", "--max-timeout", "1h", "--organization", "acme", "--project", "p1"},
       "Error: --organization and --project name two policies; pass one\n"},
      {{"get", "extra"}, "Error: \"kovra sandbox-policy get\" takes no argument, got \"extra\"\n"},
  };
  for (const auto& c : cases) {
    auto r = policy(c.args);
    // Every refusal here is a usage error with exit status 2.
    EXPECT_EQ(r.status, 2) << c.err;
    // starts_with allows the binary to print more after the message.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Checked once after all cases: no refusal opened a connection.
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(SandboxPolicy, UpdateSendsTheGivenFieldsInTheFixedOrder) {
  // The flags are given in roughly reverse schema order to show that the mask below comes out
  // sorted: lifecycle_limits, then network_defaults, then network_limits.
  auto r = policy({"update", "--clear-public-ports", "--max-idle-timeout", "2h", "--default-egress", "deny-all"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sentUpdate();
  EXPECT_EQ(paths(req), (std::vector<std::string>{"lifecycle_limits.max_idle_timeout", "network_defaults.egress",
                                                  "network_limits.public_ports"}));
  const auto& p = req.sandbox_policy();
  EXPECT_EQ(p.name(), projectPolicy);
  // Sections that no flag touched stay unset in the message, not present but empty.
  EXPECT_FALSE(p.has_lifecycle_defaults());
  EXPECT_EQ(p.lifecycle_limits().max_idle_timeout().seconds(), 7200);
  EXPECT_FALSE(p.lifecycle_limits().has_max_timeout());
  EXPECT_EQ(p.network_defaults().egress().mode(), sv1::EGRESS_MODE_DENY_ALL);
  EXPECT_TRUE(p.has_network_limits());
  // A cleared setting is sent as the field's unspecified value. The mask path
  // network_limits.public_ports is what tells the service to clear it.
  EXPECT_EQ(p.network_limits().public_ports(), sv1::PUBLIC_PORTS_UNSPECIFIED);
  // No --etag was passed, so the etag is empty.
  EXPECT_EQ(p.etag(), "");
  // No --request-id was passed, so the binary generated one. Only its length of 36 is checked, not
  // its value.
  EXPECT_EQ(req.request_id().size(), 36u) << req.request_id();
  // 7200 seconds prints as 2h0m0s. The label column is padded to the widest row name plus two
  // spaces. The updated and etag rows come from the update's response, since nothing in the
  // request carries them.
  EXPECT_EQ(r.out, "name              " + projectPolicy +
                       "\n"
                       "max-idle-timeout  2h0m0s\n"
                       "default-egress    deny-all\n"
                       "updated           2026-01-01T10:00:00Z\n"
                       "etag              p1\n");
}

TEST_F(SandboxPolicy, UpdateWithEveryKindOfSetting) {
  auto r = policy({"update",
                   "--public-ports",
                   "denied",
                   "--allowed-egress-mode",
                   "allow-list, deny-all",
                   "--allowed-egress-mode",
                   "allow-all",
                   "--default-egress-allow",
                   "a.example.test",
                   "--default-egress-allow",
                   "10.0.0.0/8",
                   "--clear-max-timeout",
                   "--max-stopped-retention",
                   "168h",
                   "--default-idle-timeout",
                   "15m",
                   "--default-idle-timeout-action",
                   "delete",
                   "--default-timeout",
                   "8h",
                   "--clear-default-stopped-retention",
                   "--request-id",
                   "req-7",
                   "--organization",
                   "acme"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sentUpdate();
  // The order is defaults before limits and lifecycle before network, whatever order the flags
  // came in. The two cleared settings, default stopped retention and max timeout, are listed among
  // the set ones.
  EXPECT_EQ(paths(req),
            (std::vector<std::string>{"lifecycle_defaults.timeout", "lifecycle_defaults.idle_timeout",
                                      "lifecycle_defaults.stopped_retention", "lifecycle_limits.max_timeout",
                                      "lifecycle_limits.max_stopped_retention", "network_defaults.egress",
                                      "network_limits.allowed_egress_modes", "network_limits.public_ports"}));
  EXPECT_EQ(req.request_id(), "req-7");
  const auto& p = req.sandbox_policy();
  EXPECT_EQ(p.name(), "organizations/acme/sandboxPolicy");
  const auto& d = p.lifecycle_defaults();
  EXPECT_EQ(d.timeout().duration().seconds(), 8 * 3600);
  // --default-timeout came without --default-timeout-action, yet STOP is sent. In contrast, the
  // idle timeout below carries the delete that was asked for.
  EXPECT_EQ(d.timeout().action(), sv1::LIFECYCLE_ACTION_STOP);
  EXPECT_EQ(d.idle_timeout().duration().seconds(), 15 * 60);
  EXPECT_EQ(d.idle_timeout().action(), sv1::LIFECYCLE_ACTION_DELETE);
  // Cleared fields appear in the mask but are absent from the message.
  EXPECT_FALSE(d.has_stopped_retention());
  EXPECT_FALSE(p.lifecycle_limits().has_max_timeout());
  EXPECT_EQ(p.lifecycle_limits().max_stopped_retention().seconds(), 168 * 3600);
  // Only --default-egress-allow was given, and the mode sent is allow-list.
  EXPECT_EQ(p.network_defaults().egress().mode(), sv1::EGRESS_MODE_ALLOW_LIST);
  EXPECT_EQ(std::vector<std::string>(p.network_defaults().egress().allow().begin(),
                                     p.network_defaults().egress().allow().end()),
            (std::vector<std::string>{"a.example.test", "10.0.0.0/8"}));
  // "allow-list, deny-all" is split on commas with the space dropped, and the repeated flag
  // appends allow-all. That gives three modes in the order typed.
  ASSERT_EQ(p.network_limits().allowed_egress_modes_size(), 3);
  EXPECT_EQ(p.network_limits().allowed_egress_modes(0), sv1::EGRESS_MODE_ALLOW_LIST);
  EXPECT_EQ(p.network_limits().allowed_egress_modes(1), sv1::EGRESS_MODE_DENY_ALL);
  EXPECT_EQ(p.network_limits().allowed_egress_modes(2), sv1::EGRESS_MODE_ALLOW_ALL);
  EXPECT_EQ(p.network_limits().public_ports(), sv1::PUBLIC_PORTS_DENIED);

  // Cleared settings get no row. The name column widens to fit max-stopped-retention (21
  // characters) plus two spaces. Lists are joined with ", ".
  EXPECT_EQ(r.out,
            "name                   organizations/acme/sandboxPolicy\n"
            "default-timeout        8h0m0s, then stop\n"
            "default-idle-timeout   15m0s, then delete\n"
            "max-stopped-retention  168h0m0s\n"
            "default-egress         allow-list a.example.test, 10.0.0.0/8\n"
            "allowed-egress-modes   allow-list, deny-all, allow-all\n"
            "public-ports           denied\n"
            "updated                2026-01-01T10:00:00Z\n"
            "etag                   p1\n");

  // The stored policy in JSON: members in the schema's order.
  r = policy({"get", "--organization", "acme", "-o", "json"});
  // A follow-up get reads the stored policy back. Durations print as seconds strings (8h is
  // 28800s, 15m is 900s, 168h is 604800s), and enums print by their full names.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({
  "name": "organizations/acme/sandboxPolicy",
  "lifecycleDefaults": {
    "timeout": {
      "duration": "28800s",
      "action": "LIFECYCLE_ACTION_STOP"
    },
    "idleTimeout": {
      "duration": "900s",
      "action": "LIFECYCLE_ACTION_DELETE"
    }
  },
  "lifecycleLimits": {
    "maxStoppedRetention": "604800s"
  },
  "networkDefaults": {
    "egress": {
      "mode": "EGRESS_MODE_ALLOW_LIST",
      "allow": [
        "a.example.test",
        "10.0.0.0/8"
      ]
    }
  },
  "networkLimits": {
    "allowedEgressModes": [
      "EGRESS_MODE_ALLOW_LIST",
      "EGRESS_MODE_DENY_ALL",
      "EGRESS_MODE_ALLOW_ALL"
    ],
    "publicPorts": "PUBLIC_PORTS_DENIED"
  },
  "updateTime": "2026-01-01T10:00:00Z",
  "etag": "p1"
}
)");
}

TEST_F(SandboxPolicy, ClearedSettingsAreNamedAndLeftUnset) {
  auto r = policy({"update", "--clear-max-timeout", "--clear-default-egress", "--clear-allowed-egress-modes",
                   "--clear-default-idle-timeout"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sentUpdate();
  // Only clears are passed, yet the mask names all four fields in the same fixed order used for
  // updates.
  EXPECT_EQ(paths(req), (std::vector<std::string>{"lifecycle_defaults.idle_timeout", "lifecycle_limits.max_timeout",
                                                  "network_defaults.egress", "network_limits.allowed_egress_modes"}));
  const auto& p = req.sandbox_policy();
  // Each touched section is present while its cleared leaf is unset. A cleared repeated field goes
  // out with no items.
  EXPECT_TRUE(p.has_lifecycle_defaults());
  EXPECT_FALSE(p.lifecycle_defaults().has_idle_timeout());
  EXPECT_TRUE(p.has_lifecycle_limits());
  EXPECT_FALSE(p.lifecycle_limits().has_max_timeout());
  EXPECT_TRUE(p.has_network_defaults());
  EXPECT_FALSE(p.network_defaults().has_egress());
  EXPECT_TRUE(p.has_network_limits());
  EXPECT_EQ(p.network_limits().allowed_egress_modes_size(), 0);
}

TEST_F(SandboxPolicy, ServiceErrorsAreReturnedUnchanged) {
  google::rpc::ErrorInfo info;
  info.set_reason("ABOVE_ORGANIZATION_LIMIT");
  info.set_domain("sandbox.test");
  // Status 9 is gRPC FAILED_PRECONDITION. The ErrorInfo is attached to the failure so its reason
  // can be checked on stderr.
  h.fake().Script(updateMethod, fake::Scripted::Fail(9, "The default is above the organization's limit.").With(info));
  auto r = policy({"update", "--default-timeout", "48h", "--request-id", "req-3"});
  EXPECT_EQ(r.status, 1);
  // The service's message is the first line of the error, word for word.
  EXPECT_TRUE(r.err.starts_with("Error: The default is above the organization's limit.\n")) << r.err;
  // The ErrorInfo reason also appears somewhere in stderr.
  EXPECT_NE(r.err.find("ABOVE_ORGANIZATION_LIMIT"), std::string::npos) << r.err;
  // An update carries a request id but no hint to repeat with it.
  EXPECT_EQ(r.err.find("req-3"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // Status 7 is gRPC PERMISSION_DENIED. With -o json the failure is written to stderr as JSON.
  h.fake().Script(getMethod, fake::Scripted::Fail(7, "You may not read this policy.").With(info));
  r = policy({"get", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Called with a null callback and exceptions off, parse returns a discarded value on bad input
  // instead of throwing. The next assertion uses that to check that stderr is valid JSON.
  auto envelope = nlohmann::json::parse(r.err, nullptr, false);
  ASSERT_FALSE(envelope.is_discarded()) << r.err;
  // The status is given by its gRPC code name as a quoted string, not as the number 7.
  EXPECT_NE(r.err.find("\"PERMISSION_DENIED\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("You may not read this policy."), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kovra::e2e
