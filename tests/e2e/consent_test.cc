// The consent commands through the real binary against the fake platform:
// the identity paths and queries that reach the wire, the table and rows,
// paging, the agent lookup, and how identity error answers are shown.
#include <gtest/gtest.h>

#include "kovra/workloads/v1/agent_service.pb.h"
#include "testing/fake_agents.h"
#include "testing/fake_gateway.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

// Drives the built kovra binary through the Harness against the fake platform, then checks what
// the consent commands print, which status they exit with, and what they send. Each test seeds the
// fake gateway with consent JSON built by consent(), or scripts raw HTTP answers with answer(). It
// runs one command with the fixture's RunOptions and reads the harness call log to see the paths,
// queries and headers that reached the wire. Settings are changed on opts before Run, so each run
// sees the environment as it stood at that call. The "-" principal in defaultConsents is where a
// list with no project lands.
constexpr const char* defaultConsents = "/api/v1/projects/default/workloadPrincipals/-/consents";
constexpr const char* getAgentMethod = "/kovra.workloads.v1.AgentService/GetAgent";

// Builds one consent as JSON text by plain concatenation, so no argument is escaped. integrations
// is pasted between the approvedAccess brackets as it is, so it must be empty or a comma-separated
// run of objects. For example, consent("c2","helper","ada","STATE_REVOKED_BY_USER","") yields an
// empty approvedAccess array and the workload projects/p1/agents/helper.
std::string consent(const std::string& id, const std::string& agent, const std::string& user, const std::string& state,
                    const std::string& integrations) {
  return R"({"name":"projects/p1/workloadPrincipals/wp1/consents/)" + id + R"(","workload":"projects/p1/agents/)" +
         agent + R"(","subject":"users/)" + user + R"(","state":")" + state + R"(","approvedAccess":[)" + integrations +
         "]}";
}

// Bundles a status, a body and optional headers into a fake::HttpScript, which the fake HTTP
// server returns for a scripted method and path; with no headers given, the script sends none.
fake::HttpScript answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  fake::HttpScript s;
  s.status = status;
  s.body = std::move(body);
  s.headers = std::move(headers);
  return s;
}

class Consent : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when no built binary is named, so the suite still runs without one.
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    // Every run carries this key unless a test unsets it; tests compare the bearer header against
    // it and search error output for it.
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
  }
  fake::FakeGateway& gateway() { return fake::Gateway(h.fake()); }
  Harness h;
  RunOptions opts;
};

TEST_F(Consent, ListWithoutProjectAsksForEveryPrincipalOfTheDefaultProject) {
  // The table shows agent and subject by their last path segment and the state lower-cased without
  // its STATE_ prefix. Each integration appears by its last segment, so
  // tenants/t/integrations/slack prints as slack.
  gateway().AddConsent("projects/default/workloadPrincipals/-",
                       consent("c1", "a1", "u1", "STATE_ACTIVE",
                               R"({"integration":"integrations/github","scopes":["repo"]},)"
                               R"({"integration":"tenants/t/integrations/slack"})"));
  gateway().AddConsent("projects/default/workloadPrincipals/-",
                       consent("c2", "helper", "ada", "STATE_REVOKED_BY_USER", ""));
  auto r = h.Run({"consent", "list"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "AGENT   SUBJECT  STATE            INTEGRATIONS\n"
            "a1      u1       active           github, slack\n"
            "helper  ada      revoked_by_user  \n");
  // A list that fits on one page prints no paging hint.
  EXPECT_EQ(r.err, "");
  auto calls = h.log().Calls(defaultConsents);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  // No page size was asked for, so no query parameters are sent at all.
  EXPECT_TRUE(calls[0].query.empty());
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer ab_e2ekey");
  EXPECT_EQ(calls[0].Header("accept"), "application/json");
}

TEST_F(Consent, ListPagesWithTheHintOrEveryPageWithAll) {
  const std::string parent = "projects/p1/workloadPrincipals/-";
  // Three consents under one parent let a page size of 1 leave later pages, reached with the
  // fake's tokens page-1 and page-2.
  for (const char* id : {"c1", "c2", "c3"}) gateway().AddConsent(parent, consent(id, id, "u", "ACTIVE", ""));
  opts.env["KOVRA_PROJECT"] = "p1";

  auto first = h.Run({"consent", "list", "--page-size", "1"}, opts);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "AGENT  SUBJECT  STATE   INTEGRATIONS\nc1     u        active  \n");
  // The hint goes to standard error, so standard output holds only the table.
  EXPECT_EQ(first.err, "More on the next page: --page-token page-1 (or --all for every page)\n");

  // Clearing the log makes the call counts below cover this run only.
  h.log().Clear();
  // --all starts from the given token and follows each next token to the last page, so c2 and c3
  // arrive from two calls and no hint is printed.
  auto all = h.Run({"consent", "list", "--page-size", "1", "--page-token", "page-1", "--all"}, opts);
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "AGENT  SUBJECT  STATE   INTEGRATIONS\nc2     u        active  \nc3     u        active  \n");
  EXPECT_EQ(all.err, "");
  auto calls = h.log().Calls("/api/v1/projects/p1/workloadPrincipals/-/consents");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Query("pageSize"), "1");
  EXPECT_EQ(calls[0].Query("pageToken"), "page-1");
  EXPECT_EQ(calls[1].Query("pageToken"), "page-2");

  h.log().Clear();
  // A page size of 0 sends no pageSize parameter, and JSON output begins with the consents array
  // and carries no hint.
  auto json = h.Run({"consent", "list", "--page-size", "0", "-o", "json"}, opts);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(h.log().Calls("/api/v1/projects/p1/workloadPrincipals/-/consents")[0].query.empty());
  EXPECT_EQ(json.out.rfind("{\n  \"consents\": [\n    {\n      \"name\": \"projects/p1/workloadPrincipals/", 0), 0u)
      << json.out;
  EXPECT_EQ(json.err, "") << "no hint in JSON mode";
}

TEST_F(Consent, ListUnderAnOrganizationUsesTheProjectPathAndSendsAnyPageSize) {
  opts.env["KOVRA_PROJECT"] = "p1";
  opts.env["KOVRA_ORGANIZATION"] = "o1";
  // 500 is sent as it is, not clamped.
  auto r = h.Run({"consent", "list", "--page-size", "500"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // Nothing is seeded under this parent, so only the header row prints.
  EXPECT_EQ(r.out, "AGENT  SUBJECT  STATE  INTEGRATIONS\n");
  // With an organization set, the project path is nested under organizations/o1.
  auto calls = h.log().Calls("/api/v1/organizations/o1/projects/p1/workloadPrincipals/-/consents");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Query("pageSize"), "500");
}

TEST_F(Consent, ListForAnAgentUsesItsWorkloadPrincipal) {
  // a1 has a workload principal and a2 has none; the fake agents service answers the GetAgent
  // lookups.
  kovra::workloads::v1::Agent agent;
  agent.set_name("projects/p1/agents/a1");
  agent.set_workload_principal("projects/p1/workloadPrincipals/wp1");
  h.fake().service<fake::FakeAgents>()->Put(agent);
  kovra::workloads::v1::Agent bare;
  bare.set_name("projects/p1/agents/a2");
  h.fake().service<fake::FakeAgents>()->Put(bare);
  gateway().AddConsent("projects/p1/workloadPrincipals/wp1", consent("c1", "a1", "u1", "ACTIVE", ""));
  opts.env["KOVRA_PROJECT"] = "p1";

  // The bare id a1 is expanded with the project to projects/p1/agents/a1 for the lookup, and
  // consents are then listed under that agent's principal wp1 instead of "-".
  auto r = h.Run({"consent", "list", "--agent", "a1"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "AGENT  SUBJECT  STATE   INTEGRATIONS\na1     u1       active  \n");
  auto lookups = h.log().Calls(getAgentMethod);
  ASSERT_EQ(lookups.size(), 1u);
  kovra::workloads::v1::GetAgentRequest req;
  ASSERT_TRUE(lookups[0].ParseRequest(&req));
  EXPECT_EQ(req.name(), "projects/p1/agents/a1");
  EXPECT_EQ(h.log().Count("/api/v1/projects/p1/workloadPrincipals/wp1/consents"), 1u);

  // A full agent name whose agent has no principal is refused with status 1.
  auto none = h.Run({"consent", "list", "--agent", "projects/p1/agents/a2"}, opts);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "Error: the agent projects/p1/agents/a2 has no workload principal, so nobody has consented to it\n");

  // An agent the fake does not know surfaces its not-found message.
  auto unknown = h.Run({"consent", "list", "--agent", "ghost"}, opts);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("Agent projects/p1/agents/ghost not found."), std::string::npos) << unknown.err;
}

TEST_F(Consent, GetRefusesABareWordBeforeReadingAnySetting) {
  // A bad profile name and a missing key would each fail if settings were read. Status 2 with the
  // name error, together with the empty call log, shows the name check runs first and nothing is
  // sent.
  opts.env["KOVRA_PROFILE"] = "not a profile!";
  opts.unset = {"KOVRA_API_KEY"};
  auto r = h.Run({"consent", "get", "c1"}, opts);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Error: \"c1\" is not a consent's name: write the full name kovra consent list --output json prints\n");
  EXPECT_TRUE(h.log().Calls().empty());
}

TEST_F(Consent, GetPrintsTheFixedRowsTheIntegrationsAndTheTimes) {
  // Stored under the unrelated parent "x"; get reaches the consent by its name, and the extra
  // member must appear in no output.
  gateway().AddConsent("x",
                       R"({"name":"users/u1/consents/c 1","state":"STATE_ACTIVE","revokeTime":"2026-01-02T03:04:05Z",
    "approvedAccess":[{"integration":"integrations/github","scopes":["repo","read:org"]},{"integration":"integrations/slack"}],
    "createTime":"2026-01-01T00:00:00Z","etag":"e1","extra":{"ignored":true}})");
  auto r = h.Run({"consent", "get", "users/u1/consents/c 1"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // Absent subject and agent print empty, and an integration without scopes shows (every scope).
  // revokeTime is set but gets no row in this text view.
  EXPECT_EQ(r.out,
            "name         users/u1/consents/c 1\n"
            "state        active\n"
            "subject      \n"
            "agent        \n"
            "integration  integrations/github repo read:org\n"
            "integration  integrations/slack (every scope)\n"
            "created      2026-01-01T00:00:00Z\n"
            "etag         e1\n");
  // The space in the name is percent-encoded as %20 in the request path.
  EXPECT_EQ(h.log().Count("/api/v1/users/u1/consents/c%201"), 1u);

  auto json = h.Run({"consent", "get", "users/u1/consents/c 1", "-o", "json"}, opts);
  ASSERT_EQ(json.status, 0) << json.err;
  // JSON keeps the raw enum and revokeTime and drops extra. It orders members name,
  // approvedAccess, state, createTime, revokeTime, etag, which differs from the stored order.
  EXPECT_EQ(json.out,
            "{\n"
            "  \"name\": \"users/u1/consents/c 1\",\n"
            "  \"approvedAccess\": [\n"
            "    {\n"
            "      \"integration\": \"integrations/github\",\n"
            "      \"scopes\": [\n"
            "        \"repo\",\n"
            "        \"read:org\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"integration\": \"integrations/slack\"\n"
            "    }\n"
            "  ],\n"
            "  \"state\": \"STATE_ACTIVE\",\n"
            "  \"createTime\": \"2026-01-01T00:00:00Z\",\n"
            "  \"revokeTime\": \"2026-01-02T03:04:05Z\",\n"
            "  \"etag\": \"e1\"\n"
            "}\n");
}

TEST_F(Consent, GetShowsTheRevocationWithItsReason) {
  gateway().AddConsent("x", R"({"name":"users/u1/consents/c2","state":"REVOKED","subject":"users/u1",
    "workload":"projects/p1/agents/a1","revokeTime":"2026-01-02T03:04:05Z","revokeReason":"user asked"})");
  auto r = h.Run({"consent", "get", "users/u1/consents/c2"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The unprefixed state REVOKED still prints as revoked, and the revoked row joins the time and
  // the reason with a space.
  EXPECT_EQ(r.out,
            "name     users/u1/consents/c2\n"
            "state    revoked\n"
            "subject  users/u1\n"
            "agent    projects/p1/agents/a1\n"
            "revoked  2026-01-02T03:04:05Z user asked\n");
}

struct ErrorCase {
  const char* name;
  int status;
  const char* body;
  const char* err;  // the whole standard error in text mode
};

TEST_F(Consent, IdentityErrorAnswersAreShownAsServiceErrors) {
  const std::string path = "/api/v1/users/u1/consents/c9";
  // An empty body falls back to the HTTP status, and a JSON status contributes its message. A
  // non-JSON body is shown without its surrounding whitespace. An error member that is plain text
  // leaves the whole raw body as the message.
  const ErrorCase cases[] = {
      {"a 404 with an empty body", 404, "", "Error: HTTP 404\n"},
      {"a status in JSON", 404, R"({"code":5,"message":"Consent c9 is gone."})", "Error: Consent c9 is gone.\n"},
      {"a body that is not JSON", 500, "  upstream <b>exploded</b>\n", "Error: upstream <b>exploded</b>\n"},
      {"an error member that is text", 401, R"({"error":"bad token"})", "Error: {\"error\":\"bad token\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing per case lets a count of one call per case show the request was not retried.
    h.log().Clear();
    h.fake().http().Script("GET", path, answer(c.status, c.body));
    auto r = h.Run({"consent", "get", "users/u1/consents/c9"}, opts);
    EXPECT_EQ(r.status, 1);
    // Compares standard error up to and including its first newline.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << r.err;
    EXPECT_EQ(h.log().Count(path), 1u) << "not retried";
  }
}

TEST_F(Consent, JsonErrorEnvelopeCarriesTheCodeAndReason) {
  const std::string path = "/api/v1/users/u1/consents/c9";
  // In JSON mode a bare 404 becomes an envelope with NOT_FOUND as both code and reason and the
  // HTTP status as its message.
  h.fake().http().Script("GET", path, answer(404, ""));
  auto r = h.Run({"consent", "get", "users/u1/consents/c9", "-o", "json"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"code\": \"NOT_FOUND\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"message\": \"HTTP 404\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"reason\": \"NOT_FOUND\""), std::string::npos) << r.err;

  // An error object whose status becomes the code, and whose ErrorInfo detail supplies reason and
  // domain; the unknown member in that detail does not stop parsing.
  h.fake().http().Script(
      "GET", path,
      answer(403, R"({"error":{"status":"PERMISSION_DENIED","message":"Not yours.","details":[)"
                  R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"CONSENT_NOT_YOURS",)"
                  R"("domain":"identity.test","unknownMember":1}]}})"));
  auto p = h.Run({"consent", "get", "users/u1/consents/c9", "-o", "json"}, opts);
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("\"code\": \"PERMISSION_DENIED\""), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("\"reason\": \"CONSENT_NOT_YOURS\""), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("\"domain\": \"identity.test\""), std::string::npos) << p.err;
}

TEST_F(Consent, TheKeyNeverGoesToAPlainHttpHostOffThisComputer) {
  // A plain-http endpoint on a host off this computer is refused before anything is sent; the
  // error names the host and never contains the key.
  opts.env["KOVRA_IDENTITY_ENDPOINT"] = "http://identity.example.com/api";
  auto r = h.Run({"consent", "get", "users/u1/consents/c1"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: The identity endpoint is plain http on identity.example.com, which would send your credential "
            "unencrypted: set endpoints.identity (or KOVRA_IDENTITY_ENDPOINT) to an https address.\n");
  EXPECT_EQ(r.err.find("ab_e2ekey"), std::string::npos);
}

TEST_F(Consent, ARedirectIsNotFollowed) {
  const std::string path = "/api/v1/users/u1/consents/c1";
  // The 302 points at a path on the same fake server, so following it would log a call to
  // /elsewhere.
  h.fake().http().Script("GET", path, answer(302, "", {{"Location", h.fake().http().url() + "/elsewhere"}}));
  auto r = h.Run({"consent", "get", "users/u1/consents/c1"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: HTTP 302");
  EXPECT_EQ(h.log().Count("/elsewhere"), 0u);
  // Only the first request reached the wire.
  EXPECT_EQ(h.log().Calls().size(), 1u);
}

}  // namespace
}  // namespace kovra::e2e
