// The webhook and delivery commands through the real binary against the fake
// events service: requests and masks built from the flags, the signing
// secret shown once and only on standard output, deliveries and tests.
#include <gtest/gtest.h>

#include <regex>

#include "google/rpc/error_details.pb.h"
#include "kovra/events/v1/delivery_service.pb.h"
#include "kovra/events/v1/webhook_service.pb.h"
#include "testing/fake.h"
#include "testing/fake_events.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace ev1 = kovra::events::v1;

// Full method paths as the fake's call log records them; `last`, `Calls` and `Count` look requests
// up by these strings.
constexpr const char* createMethod = "/kovra.events.v1.WebhookService/CreateWebhook";
constexpr const char* updateMethod = "/kovra.events.v1.WebhookService/UpdateWebhook";
constexpr const char* deleteMethod = "/kovra.events.v1.WebhookService/DeleteWebhook";
constexpr const char* rotateMethod = "/kovra.events.v1.WebhookService/RotateWebhookSecret";
constexpr const char* testMethod = "/kovra.events.v1.WebhookService/TestWebhook";
constexpr const char* listMethod = "/kovra.events.v1.WebhookService/ListWebhooks";
constexpr const char* deliveriesMethod = "/kovra.events.v1.DeliveryService/ListDeliveries";
constexpr const char* deliveryMethod = "/kovra.events.v1.DeliveryService/GetDelivery";
// The parent the CLI builds from KOVRA_ORGANIZATION=acme and KOVRA_PROJECT=etl set in SetUp. Every
// request check, and the delete output, compare against this.
const std::string project = "organizations/acme/projects/etl";
// Names the fake writes into its answers start from fake::kEventsProject instead. So expected
// output uses canonical and ci, while expected requests use project. For example, the create view
// prints ci as its name, yet the rotate request names project + "/webhooks/ci".
const std::string canonical = std::string(fake::kEventsProject) + "/";
const std::string ci = canonical + "webhooks/ci";
// Lowercase version-4 UUID: the third group starts with 4, the fourth with 8, 9, a or b. A
// mutation sent without --request-id must carry a generated id of this shape.
const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// The exact stderr text after a command here reveals a secret (create, rotate-secret); the secret
// itself goes to stdout.
const char* const storeNote = "Store the signing secret now: it is not shown again, and the CLI does not keep it.\n";

// Each test owns its Harness h, so the fake's state and call log start fresh per test.
class Webhooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a built binary the suite is skipped, not failed. The variables below give every
    // run() a key, an organization and a project without flags.
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_ORGANIZATION"] = "acme";
    opts.env["KOVRA_PROJECT"] = "etl";
    // Pointers obtained from h.fake(). Tests seed webhooks and deliveries through them and read
    // back the signing secrets the fake issued.
    hooks = h.fake().service<fake::FakeWebhooks>();
    deliveries = h.fake().service<fake::FakeDeliveries>();
  }

  // Fixture variables are added with emplace, so a key the caller already put in o.env wins over
  // the default.
  RunResult run(std::vector<std::string> args, RunOptions o = {}) {
    for (const auto& [k, v] : opts.env) o.env.emplace(k, v);
    return h.Run(args, o);
  }

  // Parses the newest logged call of method. With none logged, it records a non-fatal failure and
  // returns a default request, so later field checks fail on empty values rather than crash.
  template <class Request>
  Request last(const std::string& method) {
    auto calls = h.log().Calls(method);
    Request req;
    EXPECT_FALSE(calls.empty()) << method;
    if (!calls.empty()) {
      EXPECT_TRUE(calls.back().ParseRequest(&req));
    }
    return req;
  }

  // The webhook ci, ACTIVE, made by the fake.
  void createCI() {
    // Clears the log after creating ci, so the calling test's lookups see only its own requests.
    // The fake answers this webhook with etag e1, which later tests send back.
    auto r = run(
        {"webhook", "create", "ci", "--uri", "https://ci.example.com/hooks/kovra", "--event-type", "workloads.run.*"});
    ASSERT_EQ(r.status, 0) << r.err;
    h.log().Clear();
  }

  // Builds a delivery under ci with two attempts and a fixed type and time. Status 0 with an empty
  // error stands for an unanswered attempt: the list leaves LAST STATUS blank and the get view
  // drops that row.
  static ev1::Delivery delivery(const std::string& id, ev1::DeliveryState state, int status, std::string error) {
    ev1::Delivery d;
    d.set_name(ci + "/deliveries/" + id);
    d.set_event(canonical + "events/evt-" + id);
    d.set_event_type("workloads.run.failed");
    d.set_state(state);
    d.set_attempt_count(2);
    d.set_last_http_status(status);
    d.set_last_error(std::move(error));
    d.mutable_create_time()->set_seconds(1796810400);
    return d;
  }

  Harness h;
  RunOptions opts;
  fake::FakeWebhooks* hooks = nullptr;
  fake::FakeDeliveries* deliveries = nullptr;
};

TEST_F(Webhooks, CreateShowsTheSecretOnceOnStandardOutputOnly) {
  auto r = run({"webhook", "create", "ci", "--uri", "https://ci.example.com/hooks/kovra", "--event-type", "workloads.*",
                "--event-type", "events.webhook.test", "--description", "CI", "--label", "team=ops", "--request-id",
                "req-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The fake lists issued secrets in order; one create gives exactly one, and stdout must show
  // secrets[0].
  auto secrets = hooks->Secrets();
  ASSERT_EQ(secrets.size(), 1u);
  // Row labels pad to the longest label plus two: "signing secret" is 14 characters, so values
  // start at column 16. Get views without that row pad to 13, set by "event types".
  EXPECT_EQ(r.out, "name            " + ci +
                       "\n"
                       "state           ACTIVE\n"
                       "uri             https://ci.example.com/hooks/kovra\n"
                       "event types     workloads.*, events.webhook.test\n"
                       "description     CI\n"
                       "labels          team=ops\n"
                       "signing secret  " +
                       secrets[0] +
                       "\n"
                       "creator         user@example.test\n"
                       "created         2026-12-09T10:00:00Z\n"
                       "updated         2026-12-09T10:00:00Z\n"
                       "uid             6f1c2a9e-4b7d-4c3a-9e21-000000000001\n"
                       "etag            e1\n");
  EXPECT_EQ(r.err, storeNote);
  auto req = last<ev1::CreateWebhookRequest>(createMethod);
  EXPECT_EQ(req.parent(), project);
  EXPECT_EQ(req.webhook_id(), "ci");
  EXPECT_EQ(req.request_id(), "req-1");
  EXPECT_EQ(req.webhook().event_types_size(), 2);
  EXPECT_EQ(req.webhook().event_types(0), "workloads.*");
  // Create carries a deadline between 100000 and 121000 ms; the first update in a later test is
  // checked to carry none.
  auto calls = h.log().Calls(createMethod);
  ASSERT_TRUE(calls.back().deadline_ms);
  EXPECT_GT(*calls.back().deadline_ms, 100000);
  EXPECT_LE(*calls.back().deadline_ms, 121000);

  // The same request id again: the webhook without its secret, and how to
  // get a new one.
  r = run({"-o", "json", "webhook", "create", "ci", "--uri", "https://ci.example.com/hooks/kovra", "--event-type",
           "workloads.*", "--request-id", "req-1"});
  // Replaying req-1 answers without the secret: no signingSecret member in the JSON, and stderr
  // points to rotate-secret.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("signingSecret"), std::string::npos);
  EXPECT_EQ(r.err,
            "This answers an earlier attempt of the request, without the signing secret: run kovra webhook "
            "rotate-secret ci for a new one.\n");

  // Rotation in JSON: the secret in its member on stdout, the note after.
  r = run({"-o", "json", "webhook", "rotate-secret", "ci", "--etag", "e1"});
  ASSERT_EQ(r.status, 0) << r.err;
  secrets = hooks->Secrets();
  ASSERT_EQ(secrets.size(), 2u);
  EXPECT_NE(r.out.find("\"signingSecret\": \"" + secrets[1] + "\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err, storeNote);
  // The rotate request uses the CLI-built name, passes --etag through and, lacking --request-id,
  // carries a generated UUID.
  auto rot = last<ev1::RotateWebhookSecretRequest>(rotateMethod);
  EXPECT_EQ(rot.name(), project + "/webhooks/ci");
  EXPECT_EQ(rot.etag(), "e1");
  EXPECT_TRUE(std::regex_match(rot.request_id(), uuid4));
  for (const auto& s : secrets) EXPECT_EQ(r.err.find(s), std::string::npos);
}

TEST_F(Webhooks, SecretNeverReachesStandardError) {
  createCI();
  // A rotation whose answer fails to print after the secret row was sent
  // must still keep the secret off stderr; so must every failure.
  h.fake().Script(rotateMethod, fake::Scripted::Fail(10, "the etag is e9"));
  auto r = run({"webhook", "rotate-secret", "ci", "--etag", "e9"});
  EXPECT_EQ(r.status, 1);
  for (const auto& s : hooks->Secrets()) {
    EXPECT_EQ(r.err.find(s), std::string::npos);
    EXPECT_EQ(r.out.find(s), std::string::npos);
  }
  r = run({"webhook", "get", "ci"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("signing secret"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(Webhooks, UsageErrorsCallNothing) {
  // Each case holds the message expected after "Error: " with exit 2. Note that --state rejects
  // "unspecified" although the full name DELIVERY_STATE_FAILED is accepted elsewhere. Also, a bare
  // delivery id needs --webhook, while a full name works alone.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"webhook", "create", "ci", "--uri", "https://h.example.com/x"},
       "\"kovra webhook create\" takes --uri and at least one --event-type"},
      {{"webhook", "create", "--event-type", "a"},
       "\"kovra webhook create\" takes --uri and at least one --event-type"},
      {{"webhook", "create", "a", "b"}, "\"kovra webhook create\" takes 0 to 1 argument(s), got 2"},
      {{"webhook", "create", "--uri", "u", "--event-type", "a", "--label", "x"}, "--label takes key=value, not \"x\""},
      {{"webhook", "update", "ci"},
       "\"kovra webhook update\" writes at least one field: --uri, --event-type, --description, --label, "
       "--clear-labels or --disabled"},
      {{"webhook", "update", "ci", "--label", "a=b", "--clear-labels"},
       "--label and --clear-labels exclude each other"},
      {{"webhook", "update", "ci", "--label", "=b"}, "--label takes key=value, not \"=b\""},
      {{"webhook", "get"}, "\"kovra webhook get\" takes 1 argument(s), got 0"},
      {{"webhook", "list", "x"}, "\"kovra webhook list\" takes no argument, got \"x\""},
      {{"webhook", "delivery", "list"}, "\"kovra webhook delivery list\" takes --webhook"},
      {{"webhook", "delivery", "list", "--webhook", "ci", "--state", "lost"},
       "--state takes failed, pending, succeeded, not \"lost\""},
      {{"webhook", "delivery", "list", "--webhook", "ci", "--state", "unspecified"},
       "--state takes failed, pending, succeeded, not \"unspecified\""},
      {{"webhook", "delivery", "get", "d1"},
       "name the delivery's webhook with --webhook, or write the delivery's full name"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    // These runs bypass run(): no key, organization or project, and the events endpoint variable
    // unset. Each error must therefore come from argument checks, and the empty log after the loop
    // shows no case reached the fake.
    o.unset = {"KOVRA_EVENTS_ENDPOINT"};
    auto r = h.Run(c.args, o);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
  EXPECT_TRUE(h.log().Calls().empty());
}

TEST_F(Webhooks, UpdateSendsTheMaskInItsOwnOrder) {
  createCI();
  // The mask follows the CLI's field order, not the flag order: uri before disabled before labels,
  // and event_types before disabled. An empty --description and --disabled=false still send their
  // paths.
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> mask;
  } cases[] = {
      {{"--label", "a=b", "--disabled=false", "--uri", "https://x.example.com/h", "--etag", "e1"},
       {"uri", "disabled", "labels"}},
      {{"--description", ""}, {"description"}},
      {{"--clear-labels"}, {"labels"}},
      {{"--event-type", "b", "--event-type", "a", "--disabled"}, {"event_types", "disabled"}},
  };
  for (const auto& c : cases) {
    auto args = c.flags;
    // Every case updates the same ci, so the fake's state accumulates across cases.
    args.insert(args.begin(), {"webhook", "update", "ci"});
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto req = last<ev1::UpdateWebhookRequest>(updateMethod);
    EXPECT_EQ(std::vector<std::string>(req.update_mask().paths().begin(), req.update_mask().paths().end()), c.mask);
    EXPECT_EQ(req.webhook().name(), project + "/webhooks/ci");
    EXPECT_TRUE(std::regex_match(req.request_id(), uuid4));
  }
  // The first case is the only one with --etag. Its etag reaches the webhook body, disabled is
  // false, the label arrives as a map entry, and no deadline is attached.
  auto first = h.log().Calls(updateMethod)[0];
  ev1::UpdateWebhookRequest req;
  ASSERT_TRUE(first.ParseRequest(&req));
  EXPECT_EQ(req.webhook().etag(), "e1");
  EXPECT_FALSE(req.webhook().disabled());
  EXPECT_EQ(req.webhook().labels().at("a"), "b");
  EXPECT_FALSE(first.deadline_ms);
  // The last case left ci disabled, shown with reason DISABLED_BY_CALLER, and its event types keep
  // the given order, b before a.
  auto r = run({"webhook", "get", "ci"});
  EXPECT_NE(r.out.find("\nstate        DISABLED (DISABLED_BY_CALLER)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nevent types  b, a\n"), std::string::npos) << r.out;
}

TEST_F(Webhooks, ListShowsStatesAndTypes) {
  ev1::Webhook w;
  w.set_name(canonical + "webhooks/failing");
  w.set_uri("https://f.example.com/h");
  w.add_event_types("a.*");
  w.add_event_types("b");
  w.set_state(ev1::WEBHOOK_STATE_DISABLED);
  w.set_state_reason(ev1::WEBHOOK_STATE_REASON_DELIVERY_FAILING);
  w.mutable_creator()->set_subject("svc@example.test");
  w.mutable_creator()->set_actor("alice@example.test");
  hooks->Put(w);
  // A state with no enum name and no uri: the table prints 7 and an empty URI cell.
  ev1::Webhook odd;
  odd.set_name(canonical + "webhooks/odd");
  odd.set_state(static_cast<ev1::WebhookState>(7));
  hooks->Put(odd);
  auto r = run({"webhook", "list", "--filter", "state = DISABLED", "--order-by", "name"});
  ASSERT_EQ(r.status, 0) << r.err;
  // odd appears although it is not DISABLED, so filter and order_by are only forwarded verbatim.
  // Columns pad to the widest cell plus two, and this table joins event types with a bare comma.
  EXPECT_EQ(r.out,
            "ID       STATE                        URI                      EVENT TYPES\n"
            "odd      7                                                     \n"
            "failing  DISABLED (DELIVERY_FAILING)  https://f.example.com/h  a.*,b\n");
  auto req = last<ev1::ListWebhooksRequest>(listMethod);
  EXPECT_EQ(req.filter(), "state = DISABLED");
  EXPECT_EQ(req.order_by(), "name");
  EXPECT_EQ(req.parent(), project);
  r = run({"webhook", "get", "failing"});
  EXPECT_NE(r.out.find("state        DISABLED (DELIVERY_FAILING)\n"), std::string::npos) << r.out;
  // With subject and actor different, the creator reads subject then "(by actor)"; empty uid and
  // etag still get their rows.
  EXPECT_NE(r.out.find("creator      svc@example.test (by alice@example.test)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("uid          \netag         \n"), std::string::npos) << r.out;

  // A second harness with an empty fake, its Environment() merged into the options. An empty list
  // prints only the header, and as JSON an empty object.
  Harness fresh;
  RunOptions o = opts;
  for (const auto& [k, v] : fresh.Environment()) o.env.emplace(k, v);
  r = fresh.Run({"webhook", "list"}, o);
  EXPECT_EQ(r.out, "ID  STATE  URI  EVENT TYPES\n");
  r = fresh.Run({"-o", "json", "webhook", "list"}, o);
  EXPECT_EQ(r.out, "{}\n");
}

TEST_F(Webhooks, TablesAndRowsEscapeTheControlCharactersOfTheAnswer) {
  // An address that would set the window title, clear the screen and print
  // a false row of its own.
  ev1::Webhook w;
  w.set_name(canonical + "webhooks/evil");
  w.set_uri("https://e.example.com/\x1b]0;owned\x07\x1b[2J\r\nfake     ACTIVE  https://x  \xc2\x9b");
  w.add_event_types("a\tb");
  w.set_state(ev1::WEBHOOK_STATE_ACTIVE);
  hooks->Put(w);
  // The expected text writes each control byte as a backslash escape, so the address stays on one
  // row.
  const std::string shown = "https://e.example.com/\\x1b]0;owned\\x07\\x1b[2J\\r\\nfake     ACTIVE  https://x  \\x9b";
  // The URI column is measured on the escaped text: the header pads "URI" with shown.size() - 1
  // spaces, a width of shown.size() + 2.
  auto r = run({"webhook", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A tab stays a tab, which the table lays out as a column.
  EXPECT_EQ(r.out, "ID    STATE   URI" + std::string(shown.size() - 1, ' ') + "EVENT TYPES\n" + "evil  ACTIVE  " +
                       shown + "  a  b\n");
  r = run({"webhook", "get", "evil"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("uri          " + shown + "\n"), std::string::npos) << r.out;
  // Neither stream may carry an ESC or CR byte from the answer.
  for (const auto& out : {r.out, r.err}) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find('\r'), std::string::npos);
  }
  // JSON escapes in its own way and keeps the text.
  r = run({"-o", "json", "webhook", "get", "evil"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("uri": "https://e.example.com/\u001b]0;owned\u0007\u001b[2J\r\nfake)"), std::string::npos)
      << r.out;
}

TEST_F(Webhooks, DeletePrintsTheFullName) {
  createCI();
  // Delete prints the CLI-built name, sends the etag and a generated request id, and carries a
  // deadline above 100000 ms.
  auto r = run({"webhook", "delete", "ci", "--etag", "e1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  " + project + "/webhooks/ci\n");
  auto req = last<ev1::DeleteWebhookRequest>(deleteMethod);
  EXPECT_EQ(req.etag(), "e1");
  EXPECT_TRUE(std::regex_match(req.request_id(), uuid4));
  auto call = h.log().Calls(deleteMethod).back();
  ASSERT_TRUE(call.deadline_ms);
  EXPECT_GT(*call.deadline_ms, 100000);
  createCI();
  // The JSON delete, without --etag, prints an object holding only name.
  r = run({"-o", "json", "webhook", "delete", "ci"});
  EXPECT_EQ(r.out, "{\n  \"name\": \"" + project + "/webhooks/ci\"\n}\n");
}

TEST_F(Webhooks, UncertainMutationTellsToRepeatWithTheRequestId) {
  // gRPC code 14 is UNAVAILABLE. The log shows three create calls, each with a deadline, before
  // the error. The error asks the user to repeat with the same --request-id and lists reason and
  // code beneath it.
  h.fake().Script(createMethod, fake::Scripted::Fail(14, "backend down", 3));
  auto r = run(
      {"webhook", "create", "ci", "--uri", "https://h.example.com/x", "--event-type", "a", "--request-id", "req-9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: The call got no answer: backend down. The service may have accepted it. Repeat the command with "
            "--request-id req-9, which answers from the first result instead of starting another.\n"
            "  reason:  UNAVAILABLE\n"
            "  code:    UNAVAILABLE\n");
  for (const auto& call : h.log().Calls(createMethod)) {
    ASSERT_TRUE(call.deadline_ms);
    EXPECT_GT(*call.deadline_ms, 100000);
  }
  EXPECT_EQ(h.log().Count(createMethod), 3u);

  // Scripted before createCI, which makes no update, so it meets the update below. rfind at
  // position 0 checks that stderr starts with the service's message.
  h.fake().Script(updateMethod, fake::Scripted::Fail(10, "the etag is e2", 1));
  createCI();
  r = run({"webhook", "update", "ci", "--uri", "https://x.example.com/h", "--etag", "e0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: the etag is e2\n", 0), 0u) << r.err;
}

TEST_F(Webhooks, TestPrintsTheDeliveryAndFailsWithItsOutcome) {
  createCI();
  // The fake's default test delivery succeeds, with labels padded to 14 by "last attempt".
  auto r = run({"webhook", "test", "ci"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "name          " + ci + "/deliveries/test-1\n" + "state         SUCCEEDED\n" + "event         " +
                       canonical + "events/evt-test1\n" +
                       "event type    events.webhook.test\n"
                       "attempts      1\n"
                       "last attempt  2026-12-09T10:00:00Z\n"
                       "last status   200\n"
                       "created       2026-12-09T10:00:00Z\n"
                       "ended         2026-12-09T10:00:00Z\n");
  auto req = last<ev1::TestWebhookRequest>(testMethod);
  EXPECT_TRUE(std::regex_match(req.request_id(), uuid4));

  // The outcome is the last error when set; otherwise "no attempt was answered" for status 0;
  // otherwise the receiver's HTTP status.
  struct Case {
    ev1::Delivery answer;
    std::string outcome;
  } cases[] = {
      {delivery("t1", ev1::DELIVERY_STATE_FAILED, 0, "connection refused"), "connection refused"},
      {delivery("t2", ev1::DELIVERY_STATE_FAILED, 0, ""), "no attempt was answered"},
      {delivery("t3", ev1::DELIVERY_STATE_FAILED, 500, ""), "the receiver answered 500"},
  };
  for (const auto& c : cases) {
    hooks->QueueTestDelivery(c.answer);
    r = run({"webhook", "test", "ci"});
    EXPECT_EQ(r.status, 1);
    // A failed test still prints the delivery on stdout before exiting 1.
    EXPECT_NE(r.out.find("  FAILED\nevent"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "Error: The test delivery to " + project + "/webhooks/ci failed: " + c.outcome + "\n");
  }
  hooks->QueueTestDelivery(delivery("t4", ev1::DELIVERY_STATE_FAILED, 0, "connection refused"));
  r = run({"-o", "json", "webhook", "test", "ci"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"state\": \"DELIVERY_STATE_FAILED\""), std::string::npos) << r.out;
  // In JSON mode the error goes to stderr as an object holding its message.
  EXPECT_EQ(r.err, "{\n  \"error\": {\n    \"message\": \"The test delivery to " + project +
                       "/webhooks/ci failed: connection refused\"\n  }\n}\n");
  // A PENDING delivery exits 0; only FAILED answers are shown to fail.
  hooks->QueueTestDelivery(delivery("t5", ev1::DELIVERY_STATE_PENDING, 0, ""));
  r = run({"webhook", "test", "ci"});
  EXPECT_EQ(r.status, 0);
}

TEST_F(Webhooks, DeliveriesListAndGet) {
  createCI();
  deliveries->Put({delivery("d2", ev1::DELIVERY_STATE_PENDING, 0, ""),
                   delivery("d1", ev1::DELIVERY_STATE_FAILED, 503, "upstream down")});
  // The full state name is sent in short form and the event type is quoted with its inner quote
  // escaped. The user's --filter comes last, and all parts are joined with AND.
  auto r = run({"webhook", "delivery", "list", "--webhook", "ci", "--state", "DELIVERY_STATE_FAILED", "--event-type",
                "workloads.run.\"failed", "--filter", "create_time > \"2026-01-01T00:00:00Z\""});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = last<ev1::ListDeliveriesRequest>(deliveriesMethod);
  EXPECT_EQ(req.parent(), project + "/webhooks/ci");
  EXPECT_EQ(req.filter(),
            "state = FAILED AND event_type = \"workloads.run.\\\"failed\" AND create_time > \"2026-01-01T00:00:00Z\"");
  EXPECT_EQ(r.out,
            "ID  STATE    EVENT TYPE            ATTEMPTS  LAST STATUS  CREATED\n"
            "d2  PENDING  workloads.run.failed  2                      2026-12-09T10:00:00Z\n"
            "d1  FAILED   workloads.run.failed  2         503          2026-12-09T10:00:00Z\n");

  r = run({"webhook", "delivery", "get", "d2", "--webhook", "ci"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last<ev1::GetDeliveryRequest>(deliveryMethod).name(), project + "/webhooks/ci/deliveries/d2");
  EXPECT_EQ(r.out.find("last status"), std::string::npos) << r.out;
  // A full delivery name is sent as written, without the organizations prefix added.
  r = run({"webhook", "delivery", "get", "projects/etl/webhooks/ci/deliveries/d1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last<ev1::GetDeliveryRequest>(deliveryMethod).name(), "projects/etl/webhooks/ci/deliveries/d1");
  EXPECT_NE(r.out.find("\nlast status  503\nlast error   upstream down\n"), std::string::npos) << r.out;

  // Clearing the log lets Count prove the empty id is refused before any call.
  h.log().Clear();
  r = run({"webhook", "delivery", "get", "", "--webhook", "ci"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: an empty id names nothing\n");
  EXPECT_EQ(h.log().Count(deliveryMethod), 0u);

  // An id the fake does not know is a service failure, exit 1.
  r = run({"webhook", "delivery", "get", "nope", "--webhook", "ci"});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kovra::e2e
