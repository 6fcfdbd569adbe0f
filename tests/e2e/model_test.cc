// The model group through the real binary against the fake platform: the
// gateway's HTTP model list and generations, spend analytics, gateway
// policies and guardrails; the requests on the wire, the views, the usage
// errors and the service's errors.
#include <gtest/gtest.h>

#include <locale.h>
#include <clocale>
#include <regex>

#include "google/rpc/error_details.pb.h"
#include "kovra/models/v1/analytics_service.pb.h"
#include "kovra/models/v1/gateway_policy_service.pb.h"
#include "kovra/models/v1/guardrail_service.pb.h"
#include "testing/fake_gateway.h"
#include "testing/fake_models.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace mv1 = kovra::models::v1;

// Lowercase version-4 UUID, the form the binary gives to request ids it makes up itself.
const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// gRPC service prefixes: adding a method name gives the key used by the log and the fake.
const std::string policies = "/kovra.models.v1.GatewayPolicyService/";
const std::string guardrails = "/kovra.models.v1.GuardrailService/";
const std::string analytics = "/kovra.models.v1.AnalyticsService/";

// Same setup as the catalog fixture. The log here holds both gRPC and HTTP gateway calls.
class Model : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a built binary, SetUp skips the whole test.
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_PROJECT"] = "p";
  }

  fake::FakeModels& models() { return fake::Models(h.fake()); }

  template <class Request>
  Request sent(const std::string& method, size_t index = 0) {
    auto calls = h.log().Calls(method);
    Request req;
    EXPECT_GT(calls.size(), index) << method;
    if (calls.size() > index) {
      EXPECT_TRUE(calls[index].ParseRequest(&req));
    }
    return req;
  }

  // Counts only the log entries whose protocol is "grpc", so gateway HTTP calls in the same log do
  // not count.
  size_t grpcCalls() {
    size_t n = 0;
    for (const auto& c : h.log().Calls())
      if (c.protocol == "grpc") n++;
    return n;
  }

  RunResult run(std::vector<std::string> args) { return h.Run(args, opts); }

  Harness h;
  RunOptions opts;
};

TEST_F(Model, GroupPrintsItsHelp) {
  // The group run with no subcommand exits 0 and prints its help.
  auto r = run({"model"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("List customer-visible models, manage gateway policies, guardrails and BYOK credential\n"
                       "bindings, inspect inference generations and query aggregated spend analytics\n"
                       "through the Kovra Model Gateway (models.<api domain> or KOVRA_MODELS_ENDPOINT)."),
            std::string::npos)
      << r.out;
  // Each subcommand must appear indented by two spaces and followed by a space, which keeps a name
  // from matching inside a longer word.
  for (const char* sub : {"catalog", "credentials", "generations", "guardrails", "list", "policies", "spend"})
    EXPECT_NE(r.out.find(std::string("  ") + sub + " "), std::string::npos) << sub;
}

TEST_F(Model, ListPrintsTheGatewaysModels) {
  // The gateway answers over HTTP in its own snake_case JSON. The second model has a created time
  // of 0.
  fake::Gateway(h.fake()).SetModels(
      R"({"object":"list","data":[{"id":"m-a","object":"model","created":1767225600,"owned_by":"acme"},)"
      R"({"id":"m-bb","object":"model","created":0,"owned_by":"x"}]})");
  auto r = run({"model", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // created 0 prints blank, and other times print as UTC RFC3339. Columns are padded to the widest
  // cell plus two.
  EXPECT_EQ(r.out,
            "ID    OWNED BY  CREATED\n"
            "m-a   acme      2026-01-01T00:00:00Z\n"
            "m-bb  x         \n");
  auto calls = h.log().Calls("/v1/models");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].query.empty());
  // The gateway gets the API key as a bearer token and the project as a header, and the plain list
  // sends no query string.
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer ab_e2ekey");
  EXPECT_EQ(calls[0].Header("x-kovra-project"), "projects/p");

  r = run({"-o", "json", "model", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // JSON mode prints the gateway's fields with their own snake_case names.
  EXPECT_NE(r.out.find("\"owned_by\": \"acme\""), std::string::npos) << r.out;

  fake::Gateway(h.fake()).SetModels(R"({"object":"list","data":[]})");
  r = run({"model", "list"});
  // An empty data array prints "No models.".
  EXPECT_EQ(r.out, "No models.\n");
}

TEST_F(Model, ListRetriesAnUnavailableGateway) {
  fake::HttpScript busy;
  // The gateway answers 503 twice and then falls back to its normal answer.
  busy.status = 503;
  busy.times = 2;
  h.fake().http().Script("GET", "/v1/models", busy);
  auto r = run({"model", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Two failures plus one success make three requests, and the run still exits 0.
  EXPECT_EQ(h.log().Count("/v1/models"), 3u);
}

TEST_F(Model, GenerationsListSendsItsQuery) {
  // The organization from the settings is used only to qualify the project in the query.
  opts.env["KOVRA_ORGANIZATION"] = "settings-org";
  // g1 has a cost and a fractional create time. g2 has no cost and "x" as its create time.
  fake::Gateway(h.fake()).SetGenerations(
      R"({"object":"list","data":[)"
      R"({"id":"g1","request_id":"r1","model":"m-a","status":"succeeded","customer_effective_cost_micros":250000,"create_time":"2026-01-01T00:00:00.5Z"},)"
      R"({"id":"g2","request_id":"r2","status":"failed","create_time":"x"}]})");
  // The start time carries a +02:00 offset and a .9 fraction. --end-time is blank and must be left
  // out.
  auto r = run({"model", "generations", "list", "--organization", "org-1", "--start-time",
                "2026-01-01T10:00:00.9+02:00", "--end-time", "  ", "--limit", "5", "--include-body"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A cost of 250000 micros divided by a million prints as $0.250000, and a missing cost prints
  // "-". Create times print as received: the .5 fraction stays and "x" is not parsed.
  EXPECT_EQ(r.out,
            "ID  MODEL  STATUS     COST       CREATED\n"
            "g1  m-a    succeeded  $0.250000  2026-01-01T00:00:00.5Z\n"
            "g2         failed     -          x\n");
  auto calls = h.log().Calls("/v1/generations");
  ASSERT_EQ(calls.size(), 1u);
  // The flag's organization id is expanded to organizations/org-1.
  EXPECT_EQ(calls[0].Query("organization"), "organizations/org-1");
  // The project is qualified by the settings' organization, not by --organization.
  EXPECT_EQ(calls[0].Query("project"), "organizations/settings-org/projects/p");
  // 10:00 at +02:00 becomes 08:00 UTC, and the .9 fraction is dropped.
  EXPECT_EQ(calls[0].Query("start_time"), "2026-01-01T08:00:00Z");
  EXPECT_FALSE(calls[0].HasHeader("end_time"));
  EXPECT_EQ(calls[0].Query("end_time"), "");
  // Limit and include_body go into the query as text.
  EXPECT_EQ(calls[0].Query("limit"), "5");
  EXPECT_EQ(calls[0].Query("include_body"), "true");

  // Without --organization none is sent, even with one in the settings.
  r = run({"model", "generations", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  calls = h.log().Calls("/v1/generations");
  ASSERT_EQ(calls.size(), 2u);
  // The second call's query must hold neither key.
  for (const auto& [key, value] : calls[1].query) {
    EXPECT_NE(key, "organization");
    EXPECT_NE(key, "limit");
  }
}

// Every argument error exits with 2 and prints nothing. After all the cases, neither the gRPC
// services nor the generations endpoint has seen a call.
TEST_F(Model, UsageErrorsComeBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // --end-time with a leading space fails, so timestamps are not trimmed. --disabled does not take
  // the next word: "false" becomes a positional argument, and create takes none.
  const std::vector<Case> cases = {
      {{"model", "generations", "list", "--start-time", "2026-12-07"},
       "Error: --start-time must be an RFC3339 timestamp (such as 2026-12-07T00:00:00Z): "},
      {{"model", "generations", "list", "--end-time", " 2026-12-07T00:00:00Z"},
       "Error: --end-time must be an RFC3339 timestamp (such as 2026-12-07T00:00:00Z): "},
      {{"model", "generations", "list", "--limit", "-1"}, "Error: --limit must be positive\n"},
      {{"model", "generations", "list", "--organization", "a/b"},
       "Error: --organization takes an organization id or organizations/<id>, not \"a/b\"\n"},
      {{"model", "spend", "--granularity", "weekly"}, "Error: --granularity takes day, hour, window, not \"weekly\"\n"},
      {{"model", "spend", "--group-by", "model, galaxy"},
       "Error: --group-by takes billing-account, model, project, provider, not \"galaxy\"\n"},
      {{"model", "spend", "--metric", "cost"},
       "Error: --metric takes spend, latency, cache-hits or error-rates, not \"cost\"\n"},
      {{"model", "policies", "create", "--display-name", " "}, "Error: --display-name is required\n"},
      {{"model", "policies", "create", "--display-name", "P", "--max-tokens", "-1"},
       "Error: --max-tokens must be 0 or more\n"},
      {{"model", "policies", "create", "--display-name", "P", "--byok-policy", "maybe"},
       "Error: --byok-policy takes platform-only, prefer-byok, require-byok, not \"maybe\"\n"},
      {{"model", "policies", "update", "p1", "--etag", "e1"},
       "Error: \"kovra model policies update\" writes at least one mutable policy field\n"},
      {{"model", "policies", "update", "p1", "--byok-policy", ""},
       "Error: --byok-policy takes platform-only, prefer-byok, require-byok, not \"\"\n"},
      {{"model", "policies", "list", "--organization", " "},
       "Error: --organization takes an organization id or organizations/<id>\n"},
      {{"model", "guardrails", "create", "--display-name", "G", "--regex-rule", "k="},
       "Error: --regex-rule takes id=pattern or id=pattern=replacement, got \"k=\"\n"},
      {{"model", "guardrails", "create", "--display-name", "G", "--regex-rule", "=x"},
       "Error: --regex-rule takes id=pattern or id=pattern=replacement, got \"=x\"\n"},
      {{"model", "guardrails", "create", "--display-name", "G", "--webhook-endpoint", "https://x", "--webhook-timeout",
        "0s"},
       "Error: --webhook-timeout must be a positive duration, got \"0s\"\n"},
      {{"model", "guardrails", "create", "--display-name", "G", "--webhook-secret-ref", "s"},
       "Error: --webhook-endpoint is required for webhook guardrails\n"},
      {{"model", "guardrails", "create", "--display-name", "G"},
       "Error: specify one detector (--pii-entity, --regex-rule, --webhook-endpoint or --moderation-model)\n"},
      {{"model", "guardrails", "create", "--display-name", "G", "--pii-entity", "email", "--regex-rule", "a=b"},
       "Error: specify only one guardrail detector family (pii, regex, webhook or moderation)\n"},
      {{"model", "guardrails", "create", "--display-name", "G", "--enabled", "--disabled", "--pii-entity", "email"},
       "Error: use only one of --enabled or --disabled\n"},
      {{"model", "guardrails", "create", "--display-name", "G", "--pii-entity", "email,passport"},
       "Error: --pii-entity takes api-secret, credit-card, email, ip-address, phone-number, us-ssn, not "
       "\"passport\"\n"},
      {{"model", "guardrails", "update", "g1", "--moderation-threshold", "1.5"},
       "Error: --moderation-threshold must be between 0.0 and 1.0\n"},
      {{"model", "guardrails", "update", "g1"},
       "Error: \"kovra model guardrails update\" writes at least one mutable guardrail field\n"},
      {{"model", "guardrails", "create", "--display-name", "G", "--disabled", "false"},
       "Error: \"kovra model guardrails create\" takes no argument, got \"false\"\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // Only c.args[2] is read unchecked, so every case needs at least three arguments.
    EXPECT_EQ(r.status, 2) << c.args[2] << " " << r.err;
    // A prefix comparison: a message may go on after the pinned text.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(grpcCalls(), 0u);
  EXPECT_EQ(h.log().Count("/v1/generations"), 0u);
}

TEST_F(Model, GenerationsGetNamesOneRecord) {
  // The id holds a space, and the body includes a reservation, workload, findings and body status.
  fake::Gateway(h.fake()).PutGeneration(
      "a b",
      R"({"object":"generation","id":"a b","request_id":"r1","model":"m-a","status":"succeeded","served_from_cache":true,)"
      R"("organization":"","customer_effective_cost_micros":250000,"reservation":{"name":"res1","actual_cost_micros":1500000},)"
      R"("workload":{"principal":"agents/a1"},"guardrail_findings":[{"category":"pii","action":"redact","count":2}],)"
      R"("body":{"status":"stored","mode":"full"},"create_time":"2026-01-01T00:00:00Z"})");
  // The leading space is trimmed and the "generations/" prefix is stripped, leaving the id "a b".
  auto r = run({"model", "generations", "get", " generations/a b", "--include-body"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Costs show dollars and micros: 250000 gives $0.250000, and 1500000 gives $1.500000. The
  // workload prints empty parentheses because only the principal is set, and findings print as
  // category:action(count).
  EXPECT_EQ(r.out,
            "id                  a b\n"
            "request-id          r1\n"
            "model               m-a\n"
            "status              succeeded\n"
            "billing-mode        \n"
            "served-from-cache   true\n"
            "organization        \n"
            "cost                $0.250000 (250000 micro-USD)\n"
            "reservation         res1\n"
            "settled-cost        $1.500000 (1500000 micro-USD)\n"
            "workload            agents/a1 ()\n"
            "guardrail-findings  pii:redact(2)\n"
            "body-status         stored\n"
            "body-mode           full\n"
            "created             2026-01-01T00:00:00Z\n");
  // The space in the id is percent-encoded in the request path.
  auto calls = h.log().Calls("/v1/generations/a%20b");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Query("include_body"), "true");

  // An id of nothing is refused without a request.
  r = run({"model", "generations", "get", "generations/"});
  // Status 1, not the usage status 2, even though no request is made.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("generation id is required"), std::string::npos) << r.err;
}

TEST_F(Model, GatewayErrorsComeFromTheirBodies) {
  // A plain-text 404, so no JSON error body can be parsed.
  fake::HttpScript missing;
  missing.status = 404;
  missing.body = "not here";
  missing.content_type = "text/plain";
  h.fake().http().Script("GET", "/v1/generations/abc", missing);
  auto r = run({"model", "generations", "get", "abc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The body text becomes the message, and both reason and code fall back to the name of the HTTP
  // status.
  EXPECT_EQ(r.err, "Error: not here\n  reason:  NOT_FOUND\n  code:    NOT_FOUND\n");

  fake::HttpScript denied;
  denied.status = 403;
  denied.body = R"({"error":{"message":"no access","code":"forbidden"}})";
  // The reason comes from a response header, while the message and code are in the JSON body.
  denied.headers = {{"X-Kovra-Error-Reason", "PERMISSION_MISSING"}};
  h.fake().http().Script("GET", "/v1/generations", denied);
  r = run({"-o", "json", "model", "generations", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // In JSON mode the error goes to stderr as a JSON object, and stdout stays empty.
  EXPECT_NE(r.err.find("\"message\": \"no access\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("PERMISSION_MISSING"), std::string::npos) << r.err;
  // The API key must not appear in the reported error.
  EXPECT_EQ(r.err.find("ab_e2ekey"), std::string::npos);
}

// Builds a row whose bucket start has a 0.9 second fraction. The tables print whole seconds, so
// the fraction must be dropped. Other metric fields are left at zero.
mv1::AnalyticsRow row(const std::string& model, int64_t requests) {
  mv1::AnalyticsRow r;
  r.mutable_bucket_start_time()->set_seconds(1767225600);
  r.mutable_bucket_start_time()->set_nanos(900000000);
  r.set_model(model);
  r.set_provider("openai");
  r.set_requests(requests);
  return r;
}

TEST_F(Model, SpendSendsTheQueryAndPrintsTheTable) {
  mv1::QuerySpendResponse answer;
  auto* r1 = answer.add_rows();
  *r1 = row("m-a", 2);
  r1->set_input_tokens(10);
  r1->set_output_tokens(20);
  r1->set_actual_cost_micros(1500000);
  auto* r2 = answer.add_rows();
  *r2 = row("m-long", 1);
  // A negative cost, to check the sign in the printed dollars.
  r2->set_actual_cost_micros(-250000);
  answer.mutable_projection_update_time()->set_seconds(1767229200);
  answer.set_next_page_token("n2");
  models().Answer(analytics + "QuerySpend", answer);
  // The group's --organization org-1 must override the global global-org. The start time has
  // nanosecond precision, granularity is given in upper case, and group-by is given twice, once as
  // a comma list.
  auto r = run({"--organization",
                "global-org",
                "model",
                "spend",
                "--organization",
                "org-1",
                "--start-time",
                "2026-01-01T00:00:00.123456789Z",
                "--granularity",
                "DAY",
                "--group-by",
                "model,provider",
                "--group-by",
                "model",
                "--billing-account",
                "b1",
                "--page-size",
                "7",
                "--page-token",
                "t1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A cost of -250000 micros prints as $-0.250000. The projection time is printed after the table.
  EXPECT_EQ(r.out,
            "BUCKET                MODEL   PROVIDER  REQUESTS  INPUT TOKENS  OUTPUT TOKENS  COST (USD)\n"
            "2026-01-01T00:00:00Z  m-a     openai    2         10            20             $1.500000\n"
            "2026-01-01T00:00:00Z  m-long  openai    1         0             0              $-0.250000\n"
            "Projection updated: 2026-01-01T01:00:00Z\n");
  // The hint for spend offers only the token, with no --all alternative.
  EXPECT_EQ(r.err, "More on the next page: --page-token n2\n");
  auto q = sent<mv1::QuerySpendRequest>(analytics + "QuerySpend").query();
  EXPECT_EQ(q.organization(), "organizations/org-1");
  // The project stays projects/p, not qualified by the organization, unlike the gateway's
  // generations query.
  EXPECT_EQ(q.project(), "projects/p");
  EXPECT_EQ(q.billing_account(), "b1");
  EXPECT_EQ(q.start_time().seconds(), 1767225600);
  // The request keeps all nine fractional digits, even though printed times drop them.
  EXPECT_EQ(q.start_time().nanos(), 123456789);
  EXPECT_FALSE(q.has_end_time());
  EXPECT_EQ(q.granularity(), mv1::ANALYTICS_GRANULARITY_DAY);
  // "model,provider" and "model" give three entries, and the duplicate model is kept in order.
  ASSERT_EQ(q.group_by_size(), 3);
  EXPECT_EQ(q.group_by(0), mv1::ANALYTICS_GROUP_BY_MODEL);
  EXPECT_EQ(q.group_by(1), mv1::ANALYTICS_GROUP_BY_PROVIDER);
  EXPECT_EQ(q.group_by(2), mv1::ANALYTICS_GROUP_BY_MODEL);
  EXPECT_EQ(q.page_size(), 7);
  EXPECT_EQ(q.page_token(), "t1");

  // JSON mode prints the response alone, int64 as strings.
  r = run({"-o", "json", "model", "spend", "--all-projects"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The next-page token is inside the JSON, so no hint goes to stderr.
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\"requests\": \"2\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"nextPageToken\": \"n2\""), std::string::npos) << r.out;
  auto all = sent<mv1::QuerySpendRequest>(analytics + "QuerySpend", 1).query();
  // --all-projects clears both the project and the organization.
  EXPECT_EQ(all.project(), "");
  EXPECT_EQ(all.organization(), "");
}

TEST_F(Model, SpendMetricsPickTheirCallAndTable) {
  mv1::QueryLatencyResponse latency;
  auto* l = latency.add_rows();
  *l = row("m-a", 3);
  l->set_latency_p50_ms(20.25);
  l->set_latency_p95_ms(12.345);
  l->set_latency_p99_ms(100);
  models().Answer(analytics + "QueryLatency", latency);
  // " LATENCY " is trimmed and lower-cased to pick the latency call and table.
  auto r = run({"model", "spend", "--metric", " LATENCY "});
  ASSERT_EQ(r.status, 0) << r.err;
  // Latencies print with one decimal: 20.25 gives 20.2, 12.345 gives 12.3, and 100 gives 100.0.
  EXPECT_EQ(r.out,
            "BUCKET                MODEL  PROVIDER  REQUESTS  P50 MS  P95 MS  P99 MS\n"
            "2026-01-01T00:00:00Z  m-a    openai    3         20.2    12.3    100.0\n");

  mv1::QueryCacheHitsResponse hits;
  auto* c = hits.add_rows();
  *c = row("m-a", 4);
  c->set_cache_hits(3);
  models().Answer(analytics + "QueryCacheHits", hits);
  r = run({"model", "spend", "--metric", "cache-hits"});
  // Cache hits add their own column after requests.
  EXPECT_EQ(r.out,
            "BUCKET                MODEL  PROVIDER  REQUESTS  CACHE HITS\n"
            "2026-01-01T00:00:00Z  m-a    openai    4         3\n");

  mv1::QueryErrorRatesResponse errors;
  auto* e = errors.add_rows();
  *e = row("m-a", 5);
  e->set_status("error");
  e->set_error_code("rate_limited");
  errors.set_next_page_token("t9");
  models().Answer(analytics + "QueryErrorRates", errors);
  r = run({"model", "spend", "--metric", "error-rates"});
  // The error-rate table drops the provider and shows status and error code before requests.
  EXPECT_EQ(r.out,
            "BUCKET                MODEL  STATUS  ERROR CODE    REQUESTS\n"
            "2026-01-01T00:00:00Z  m-a    error   rate_limited  5\n");

  // No rows: only the line, whatever else the answer holds.
  mv1::QuerySpendResponse empty;
  empty.set_next_page_token("t2");
  empty.mutable_projection_update_time()->set_seconds(1);
  models().Answer(analytics + "QuerySpend", empty);
  // An empty --metric falls back to spend, so this run is answered by QuerySpend.
  r = run({"model", "spend", "--metric", ""});
  EXPECT_EQ(r.out, "No analytics rows.\n");
  // Empty rows leave stderr empty despite the token.
  EXPECT_EQ(r.err, "");
}

TEST_F(Model, SpendNumbersIgnoreTheUsersLocale) {
  // newlocale only probes whether de_DE.UTF-8 is installed, and the handle is freed at once.
  locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
  if (german == nullptr) GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed";
  freelocale(german);
  mv1::QueryLatencyResponse latency;
  auto* l = latency.add_rows();
  *l = row("m-a", 1234567);
  l->set_latency_p50_ms(1234.5);
  models().Answer(analytics + "QueryLatency", latency);
  // opts keeps this setting for the next run unless it is reset, so the second run overwrites it.
  opts.env["LC_ALL"] = "C";
  auto plain = run({"model", "spend", "--metric", "latency"});
  opts.env["LC_ALL"] = "de_DE.UTF-8";
  auto german_run = run({"model", "spend", "--metric", "latency"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Identical output under C and de_DE shows that numbers such as 1234567 requests and 1234.5 ms
  // are formatted without locale grouping or a decimal comma.
  EXPECT_EQ(german_run.out, plain.out);
}

TEST_F(Model, ServiceErrorsAreReportedAsTheyCame) {
  google::rpc::ErrorInfo info;
  info.set_reason("BUDGET_EXCEEDED");
  info.set_domain("models.kovra.test");
  // The query fails with a status code, a message and an ErrorInfo detail.
  models().Fail(analytics + "QuerySpend", fake::Scripted::Fail(9, "over budget").With(info));
  auto r = run({"model", "spend", "--organization", "org-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The message leads stderr, and the ErrorInfo reason follows later.
  EXPECT_EQ(r.err.rfind("Error: over budget\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("BUDGET_EXCEEDED"), std::string::npos) << r.err;

  // Mutations report the plain error too: no hint to repeat them.
  models().Fail(policies + "CreateGatewayPolicy", fake::Scripted::Fail(4, "too slow"));
  r = run({"model", "policies", "create", "--display-name", "P"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: too slow\n", 0), 0u) << r.err;
  // A failed mutation gets no hint to retry with --request-id.
  EXPECT_EQ(r.err.find("--request-id"), std::string::npos) << r.err;

  r = run({"-o", "json", "model", "policies", "create", "--display-name", "P"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // In JSON mode the error goes to stderr as a JSON object.
  EXPECT_NE(r.err.find("\"message\": \"too slow\""), std::string::npos) << r.err;
}

TEST_F(Model, PolicyCreateBuildsThePolicy) {
  // The scripted answer differs from what is sent, so the view can be checked to come from the
  // answer: one allowed model against three sent.
  mv1::GatewayPolicy answer;
  answer.set_name("projects/p/gatewayPolicies/p1");
  answer.set_display_name("P");
  answer.add_allowed_models("gpt-a");
  answer.set_max_cost_micros_per_request(0);
  answer.set_max_tokens_per_request(500);
  (*answer.mutable_labels())["b"] = "2";
  (*answer.mutable_labels())["a"] = "1";
  answer.set_etag("e1");
  models().Answer(policies + "CreateGatewayPolicy", answer);
  auto r =
      run({"model", "policies", "create", "--display-name", "P", "--allow-model", "gpt-a, gpt-b", "--allow-model",
           "gpt-c", "--deny-model", ",", "--max-cost-micros", "0", "--body-storage", "REDACTED", "--label", "a=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "name                  projects/p/gatewayPolicies/p1\n"
            "display-name          P\n"
            "byok-policy           unspecified\n"
            "body-storage          unspecified\n"
            "require-zdr           false\n"
            "fallback-to-platform  false\n"
            "response-cache        false\n"
            "allowed-models        gpt-a\n"
            "max-tokens            500\n"
            "labels                a=1,b=2\n"
            "etag                  e1\n");
  auto req = sent<mv1::CreateGatewayPolicyRequest>(policies + "CreateGatewayPolicy");
  EXPECT_EQ(req.parent(), "projects/p");
  // Without --id the policy id is empty.
  EXPECT_EQ(req.gateway_policy_id(), "");
  EXPECT_TRUE(std::regex_match(req.request_id(), uuid)) << req.request_id();
  ASSERT_EQ(req.gateway_policy().allowed_models_size(), 3);
  EXPECT_EQ(req.gateway_policy().allowed_models(1), "gpt-b");
  EXPECT_EQ(req.gateway_policy().denied_models_size(), 0);
  EXPECT_EQ(req.gateway_policy().body_storage(), mv1::BODY_STORAGE_MODE_REDACTED);
  // A BYOK policy not given stays unspecified.
  EXPECT_EQ(req.gateway_policy().byok_policy(), mv1::BYOK_POLICY_UNSPECIFIED);
  EXPECT_EQ(req.gateway_policy().labels().at("a"), "1");
}

TEST_F(Model, PolicyNamesUnderTheGroupsOrganization) {
  // The group's --organization qualifies a bare policy id.
  auto r = run({"model", "policies", "get", "p1", "--organization", "org-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sent<mv1::GetGatewayPolicyRequest>(policies + "GetGatewayPolicy").name(),
            "organizations/org-1/gatewayPolicies/p1");
  // The group's flag takes the place of the global one wherever it stands.
  r = run({"--organization", "org-2", "model", "policies", "get", "p2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sent<mv1::GetGatewayPolicyRequest>(policies + "GetGatewayPolicy", 1).name(),
            "organizations/org-2/gatewayPolicies/p2");
  // A full name is kept even though the settings hold project p.
  r = run({"model", "policies", "get", "organizations/o/gatewayPolicies/p3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sent<mv1::GetGatewayPolicyRequest>(policies + "GetGatewayPolicy", 2).name(),
            "organizations/o/gatewayPolicies/p3");
}

TEST_F(Model, PolicyListGathersEveryPage) {
  // Three pages with tokens t2 and t3. The second page carries an update time and the third only a
  // name.
  for (const char* page : {R"({"gatewayPolicies":[{"name":"organizations/org-1/gatewayPolicies/a","displayName":"A",)"
                           R"("requireZdr":true,"byokPolicy":"BYOK_POLICY_PREFER_BYOK"}],"nextPageToken":"t2"})",
                           R"({"gatewayPolicies":[{"name":"organizations/org-1/gatewayPolicies/b","displayName":"B",)"
                           R"("updateTime":"2026-01-01T00:00:00Z"}],"nextPageToken":"t3"})",
                           R"({"gatewayPolicies":[{"name":"organizations/org-1/gatewayPolicies/c"}]})"})
    models().AnswerJson(policies + "ListGatewayPolicies", page);
  // --page-size 1 and --filter f must go out again on every page.
  auto r = run({"model", "policies", "list", "--organization", "org-1", "--all", "--page-size", "1", "--filter", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "NAME                                   DISPLAY NAME  ZDR    BYOK         UPDATED\n"
            "organizations/org-1/gatewayPolicies/a  A             true   prefer-byok  \n"
            "organizations/org-1/gatewayPolicies/b  B             false  unspecified  2026-01-01T00:00:00Z\n"
            "organizations/org-1/gatewayPolicies/c                false  unspecified  \n");
  std::vector<std::string> tokens;
  for (size_t i = 0; i < 3; i++) {
    auto req = sent<mv1::ListGatewayPoliciesRequest>(policies + "ListGatewayPolicies", i);
    EXPECT_EQ(req.parent(), "organizations/org-1");
    EXPECT_EQ(req.page_size(), 1);
    EXPECT_EQ(req.filter(), "f");
    tokens.push_back(req.page_token());
  }
  // The first request has an empty token, and each later one carries the token just received.
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "t2", "t3"}));
}

TEST_F(Model, PolicyListPagesAndRepeatedTokens) {
  // Only one answer is scripted, and the later calls in this test get it again.
  models().AnswerJson(policies + "ListGatewayPolicies",
                      R"({"gatewayPolicies":[{"name":"projects/p/gatewayPolicies/a"}],"nextPageToken":"t2"})");
  auto r = run({"model", "policies", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without --all the token is offered on stderr.
  EXPECT_EQ(r.err, "More on the next page: --page-token t2 (or --all for every page)\n");

  // A service that answers the same token again would be read for ever.
  r = run({"model", "policies", "list", "--all"});
  // The first run made one call. The --all run gets t2, sends t2 and gets t2 back, then stops with
  // status 1 and names the token: three calls in all.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("t2"), std::string::npos) << r.err;
  EXPECT_EQ(h.log().Count(policies + "ListGatewayPolicies"), 3u);

  // A page with only a token prints "No gateway policies." and no hint.
  models().AnswerJson(policies + "ListGatewayPolicies", R"({"nextPageToken":"t5"})");
  r = run({"model", "policies", "list"});
  EXPECT_EQ(r.out, "No gateway policies.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Model, PolicyUpdateSendsTheGivenFieldsInOrder) {
  // --display-name "" is explicit, so an empty value still enters the mask. --require-zdr=false
  // does too.
  auto r = run({"model", "policies", "update", "p1", "--deny-model", "m1", "--display-name", "", "--require-zdr=false",
                "--etag", "e1", "--request-id", "rid-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sent<mv1::UpdateGatewayPolicyRequest>(policies + "UpdateGatewayPolicy");
  EXPECT_EQ(req.gateway_policy().name(), "projects/p/gatewayPolicies/p1");
  EXPECT_EQ(req.gateway_policy().etag(), "e1");
  EXPECT_EQ(req.request_id(), "rid-1");
  std::vector<std::string> mask(req.update_mask().paths().begin(), req.update_mask().paths().end());
  // The flags came as deny-model, display-name, require-zdr, but the mask follows the binary's own
  // order.
  EXPECT_EQ(mask, (std::vector<std::string>{"display_name", "denied_models", "require_zdr"}));
}

TEST_F(Model, PolicyDeletePrintsTheDeletedName) {
  auto r = run({"model", "policies", "delete", "p1", "--etag", "e1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  projects/p/gatewayPolicies/p1\n");
  auto req = sent<mv1::DeleteGatewayPolicyRequest>(policies + "DeleteGatewayPolicy");
  EXPECT_EQ(req.name(), "projects/p/gatewayPolicies/p1");
  EXPECT_EQ(req.etag(), "e1");
  EXPECT_TRUE(std::regex_match(req.request_id(), uuid));
  // --organization accepts the full organizations/o1 form as well as a bare id.
  r = run({"-o", "json", "model", "guardrails", "delete", "g1", "--organization", "organizations/o1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"deleted\": \"organizations/o1/guardrails/g1\"\n}\n");
}

TEST_F(Model, GuardrailCreateSetsOneDetector) {
  // A rule splits at its first '=' into id and pattern, and at a second '=' into pattern and
  // replacement. "k=a=b=c" gives id k, pattern a and replacement "b=c". --disabled is given alone.
  auto r = run({"model", "guardrails", "create", "--display-name", "G", "--regex-rule", "card=\\d{16}", "--regex-rule",
                "k=a=b=c", "--disabled", "--stage", "input", "--id", "g1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sent<mv1::CreateGuardrailRequest>(guardrails + "CreateGuardrail");
  EXPECT_EQ(req.parent(), "projects/p");
  EXPECT_EQ(req.guardrail_id(), "g1");
  ASSERT_TRUE(req.guardrail().has_regex_rules());
  ASSERT_EQ(req.guardrail().regex_rules().rules_size(), 2);
  EXPECT_EQ(req.guardrail().regex_rules().rules(0).pattern(), "\\d{16}");
  EXPECT_EQ(req.guardrail().regex_rules().rules(1).id(), "k");
  EXPECT_EQ(req.guardrail().regex_rules().rules(1).pattern(), "a");
  EXPECT_EQ(req.guardrail().regex_rules().rules(1).replacement(), "b=c");
  EXPECT_TRUE(req.guardrail().has_enabled());
  // --disabled sends the enabled field present and false.
  EXPECT_FALSE(req.guardrail().enabled());
  // The view's detector line counts the regex rules.
  EXPECT_EQ(r.out,
            "name          projects/p/guardrails/g1\n"
            "display-name  G\n"
            "stage         input\n"
            "action        unspecified\n"
            "enabled       false\n"
            "failure-mode  unspecified\n"
            "detector      regex (2 rules)\n");

  struct Case {
    std::vector<std::string> flags;
    bool has;
    bool enabled;
  };
  // --enabled=false is present and false, --disabled=false is present and true, and neither flag
  // leaves the field absent, which reads as false.
  for (const Case& c :
       std::vector<Case>{{{"--enabled=false"}, true, false}, {{"--disabled=false"}, true, true}, {{}, false, false}}) {
    // Clearing the log makes index 0 refer to this iteration's create.
    h.log().Clear();
    std::vector<std::string> args = {"model", "guardrails",         "create",    "--display-name",
                                     "G",     "--webhook-endpoint", "https://x", "--webhook-timeout",
                                     "1500ms"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto g = sent<mv1::CreateGuardrailRequest>(guardrails + "CreateGuardrail").guardrail();
    EXPECT_EQ(g.has_enabled(), c.has);
    EXPECT_EQ(g.enabled(), c.enabled);
    // A timeout of 1500ms is sent as one second plus 500000000 nanoseconds.
    EXPECT_EQ(g.webhook().timeout().seconds(), 1);
    EXPECT_EQ(g.webhook().timeout().nanos(), 500000000);
  }
  // r is the last iteration, with no flag: an absent enabled field prints as true in the view.
  EXPECT_NE(r.out.find("enabled       true\n"), std::string::npos) << r.out;

  // A replacement with no entity picks the pii detector for every entity, shown as "all".
  r = run({"model", "guardrails", "create", "--display-name", "G", "--pii-replacement", "[{entity}]"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("detector      pii (all)\n"), std::string::npos) << r.out;
  // Entity names are case-folded, and underscores become dashes: us_ssn prints as us-ssn.
  r = run({"model", "guardrails", "create", "--display-name", "G", "--pii-entity", "EMAIL,us_ssn"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("detector      pii (email, us-ssn)\n"), std::string::npos) << r.out;
}

TEST_F(Model, GuardrailUpdateReplacesTheWholeDetector) {
  auto r = run({"model", "guardrails", "update", "g1", "--label", "t=a", "--moderation-threshold", "0.5", "--enabled"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sent<mv1::UpdateGuardrailRequest>(guardrails + "UpdateGuardrail");
  std::vector<std::string> mask(req.update_mask().paths().begin(), req.update_mask().paths().end());
  // Only the threshold is given, yet the whole openai_moderation message goes in the mask. Its
  // model is empty, so any model set before is replaced.
  EXPECT_EQ(mask, (std::vector<std::string>{"enabled", "openai_moderation", "labels"}));
  ASSERT_TRUE(req.guardrail().has_openai_moderation());
  EXPECT_EQ(req.guardrail().openai_moderation().score_threshold(), 0.5);
  EXPECT_EQ(req.guardrail().openai_moderation().model(), "");
  EXPECT_EQ(req.guardrail().name(), "projects/p/guardrails/g1");
}

TEST_F(Model, GuardrailListSummarisesDetectors) {
  // Four guardrails, one for each kind of detector and one with none. Only g/m sets enabled, to
  // false.
  models().AnswerJson(
      guardrails + "ListGuardrails",
      R"({"guardrails":[)"
      R"({"name":"g/r","stage":"GUARDRAIL_STAGE_INPUT","action":"GUARDRAIL_ACTION_BLOCK","regexRules":{"rules":[{"id":"a","pattern":"b"},{"id":"c","pattern":"d"},{"id":"e","pattern":"f"}]}},)"
      R"({"name":"g/m","enabled":false,"openaiModeration":{}},)"
      R"({"name":"g/w","webhook":{"endpoint":"https://x"}},)"
      R"({"name":"g/n"}],"nextPageToken":"z"})");
  auto r = run({"model", "guardrails", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The regex detector shows its rule count, the moderation detector with an empty model shows a
  // default model name, the webhook detector shows its endpoint, and none shows "-". An absent
  // enabled prints true.
  EXPECT_EQ(r.out,
            "NAME  STAGE        ACTION       ENABLED  DETECTOR                                    UPDATED\n"
            "g/r   input        block        true     regex (3 rules)                             \n"
            "g/m   unspecified  unspecified  false    openai-moderation (omni-moderation-latest)  \n"
            "g/w   unspecified  unspecified  true     webhook (https://x)                         \n"
            "g/n   unspecified  unspecified  true     -                                           \n");
  // A single page with a token and no --all ends with the hint on stderr.
  EXPECT_EQ(r.err, "More on the next page: --page-token z (or --all for every page)\n");
}

}  // namespace
}  // namespace kovra::e2e
