// The event commands through the real binary against the fake events
// service: the list's filter and pages, the views, and data of a carried,
// an unknown or no type.
#include <gtest/gtest.h>

#include "kovra/events/v1/event_service.pb.h"
#include "kovra/events/v1/webhook_service.pb.h"
#include "testing/fake.h"
#include "testing/fake_events.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace ev1 = kovra::events::v1;

constexpr const char* listMethod = "/kovra.events.v1.EventService/ListEvents";
constexpr const char* getMethod = "/kovra.events.v1.EventService/GetEvent";
const std::string project = "organizations/acme/projects/etl";
const std::string canonical = std::string(fake::kEventsProject) + "/";
const std::string timeUsage =
    " takes a duration back from now (30m, 2h, 7d) or an RFC 3339 time (2026-12-09T10:00:00Z), not ";

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_ORGANIZATION"] = "acme";
    opts.env["KOVRA_PROJECT"] = "etl";
    fake = h.fake().service<fake::FakeEvents>();
  }

  RunResult run(std::vector<std::string> args, RunOptions o = {}) {
    for (const auto& [k, v] : opts.env) o.env.emplace(k, v);
    return h.Run(args, o);
  }

  std::vector<ev1::ListEventsRequest> lists() {
    std::vector<ev1::ListEventsRequest> out;
    for (const auto& c : h.log().Calls(listMethod)) {
      ev1::ListEventsRequest r;
      EXPECT_TRUE(c.ParseRequest(&r));
      out.push_back(r);
    }
    return out;
  }

  // evt-1 with WebhookTest data, evt-2 with data of an unknown type, evt-3
  // with none and no time; newest first.
  void seed() {
    ev1::Event e1;
    e1.set_name(canonical + "events/evt-1");
    e1.set_type("events.webhook.test");
    e1.set_source(canonical + "webhooks/ci");
    e1.set_subject(canonical + "webhooks/ci");
    e1.mutable_event_time()->set_seconds(1796810400);
    e1.mutable_event_time()->set_nanos(900000000);
    e1.set_trace_parent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    ev1::WebhookTest data;
    data.set_webhook("W");
    e1.mutable_data()->PackFrom(data);
    ev1::Event e2;
    e2.set_name(canonical + "events/evt-2");
    e2.set_type("future.thing.happened");
    e2.set_subject("projects/etl/jobs/nightly");
    e2.mutable_event_time()->set_seconds(1796810300);
    e2.mutable_data()->set_type_url("type.googleapis.com/kovra.future.v9.Thing");
    e2.mutable_data()->set_value("\x0a\x03xyz");
    ev1::Event e3;
    e3.set_name(canonical + "events/evt-3");
    e3.set_type("workloads.run.failed");
    e3.set_subject(canonical + "jobs/nightly/runs/r1");
    fake->Put({e1, e2, e3});
  }

  Harness h;
  RunOptions opts;
  fake::FakeEvents* fake = nullptr;
};

TEST_F(Events, ListSendsItsFilterClausesInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string filter;
    std::string orderBy;
  } cases[] = {
      {{}, "", ""},
      {{"--type", "workloads.run.failed", "--since", "2026-12-09T10:00:00Z", "--until", "2026-12-09T11:00:00Z"},
       "type = \"workloads.run.failed\" AND event_time >= \"2026-12-09T10:00:00Z\" AND event_time <= "
       "\"2026-12-09T11:00:00Z\"",
       ""},
      {{"--filter", "subject = \"a\" OR source = \"b\"", "--type", "a\"b\\c", "--since", "2026-12-09T10:00:00+02:00",
        "--order-by", "event_time"},
       "type = \"a\\\"b\\\\c\" AND event_time >= \"2026-12-09T08:00:00Z\" AND subject = \"a\" OR source = \"b\"",
       "event_time"},
  };
  for (const auto& c : cases) {
    h.log().Clear();
    auto args = c.args;
    args.insert(args.begin(), {"event", "list", "--page-size", "7", "--page-token", "tok"});
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << r.err;  // the fake refuses a token not its own
    auto sent = lists();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].filter(), c.filter);
    EXPECT_EQ(sent[0].order_by(), c.orderBy);
    EXPECT_EQ(sent[0].parent(), project);
    EXPECT_EQ(sent[0].page_size(), 7);
    EXPECT_EQ(sent[0].page_token(), "tok");
  }
}

TEST_F(Events, UsageErrorsCallNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"event", "list", "--since", "0s"}, "--since" + timeUsage + "\"0s\""},
      {{"event", "list", "--until", "-2h"}, "--until" + timeUsage + "\"-2h\""},
      {{"event", "list", "--since", "1.5d"}, "--since" + timeUsage + "\"1.5d\""},
      {{"event", "list", "--since", "106752d"}, "--since" + timeUsage + "\"106752d\""},
      {{"event", "list", "x"}, "\"kovra event list\" takes no argument, got \"x\""},
      {{"event", "get", "a", "b"}, "\"kovra event get\" takes 1 argument(s), got 2"},
      {{"event", "get"}, "\"kovra event get\" takes 1 argument(s), got 0"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
  EXPECT_TRUE(h.log().Calls().empty());
}

TEST_F(Events, ListPrintsOnePageWithItsNoteOrEveryPage) {
  seed();
  auto r = run({"event", "list", "--page-size", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID     TIME                  TYPE                   SUBJECT\n"
            "evt-1  2026-12-09T10:00:00Z  events.webhook.test    webhooks/ci\n"
            "evt-2  2026-12-09T09:58:20Z  future.thing.happened  projects/etl/jobs/nightly\n");
  EXPECT_EQ(r.err, "More on the next page: --page-token page-2 (or --all for every page)\n");

  r = run({"event", "list", "--page-size", "1", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID     TIME                  TYPE                   SUBJECT\n"
            "evt-1  2026-12-09T10:00:00Z  events.webhook.test    webhooks/ci\n"
            "evt-2  2026-12-09T09:58:20Z  future.thing.happened  projects/etl/jobs/nightly\n"
            "evt-3                        workloads.run.failed   jobs/nightly/runs/r1\n");
  EXPECT_EQ(r.err, "");
  std::vector<std::string> tokens;
  for (const auto& req : lists()) tokens.push_back(req.page_token());
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "", "page-1", "page-2"}));

  // JSON keeps the token in the answer and writes no note.
  r = run({"-o", "json", "event", "list", "--page-size", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\"nextPageToken\": \"page-1\""), std::string::npos) << r.out;
}

TEST_F(Events, EmptyListAndFailedPages) {
  auto r = run({"event", "list"});
  EXPECT_EQ(r.out, "ID  TIME  TYPE  SUBJECT\n");
  EXPECT_EQ(r.err, "");
  r = run({"-o", "json", "event", "list"});
  EXPECT_EQ(r.out, "{}\n");

  seed();
  // The second page fails: the first is not printed either.
  h.fake().Script(listMethod, fake::Scripted::Delay(std::chrono::milliseconds(1)));
  h.fake().Script(listMethod, fake::Scripted::Fail(7, "no access to events"));
  r = run({"event", "list", "--all", "--page-size", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: no access to events\n", 0), 0u) << r.err;
}

TEST_F(Events, GetShowsCarriedUnknownAndAbsentData) {
  seed();
  auto r = run({"event", "get", "evt-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name          " + canonical + "events/evt-1\n" +
                       "type          events.webhook.test\n"
                       "subject       " +
                       canonical + "webhooks/ci\n" + "source        " + canonical + "webhooks/ci\n" +
                       "time          2026-12-09T10:00:00Z\n"
                       "trace parent  00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\n"
                       "data          kovra.events.v1.WebhookTest\n"
                       "{\n"
                       "  \"webhook\": \"W\"\n"
                       "}\n");
  auto calls = h.log().Calls(getMethod);
  ASSERT_EQ(calls.size(), 1u);
  ev1::GetEventRequest req;
  ASSERT_TRUE(calls[0].ParseRequest(&req));
  EXPECT_EQ(req.name(), project + "/events/evt-1");

  r = run({"event", "get", "projects/etl/events/evt-2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name     " + canonical + "events/evt-2\n" +
                       "type     future.thing.happened\n"
                       "subject  projects/etl/jobs/nightly\n"
                       "source   \n"
                       "time     2026-12-09T09:58:20Z\n"
                       "data     kovra.future.v9.Thing (a type this CLI does not know)\n");
  ASSERT_TRUE(h.log().Calls(getMethod).back().ParseRequest(&req));
  EXPECT_EQ(req.name(), "projects/etl/events/evt-2");

  r = run({"-o", "json", "event", "get", "evt-2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"" + canonical +
                       "events/evt-2\",\n  \"type\": \"future.thing.happened\",\n  \"subject\": "
                       "\"projects/etl/jobs/nightly\",\n  \"eventTime\": \"2026-12-09T09:58:20Z\",\n  \"data\": {\n    "
                       "\"@type\": \"type.googleapis.com/kovra.future.v9.Thing\"\n  }\n}\n");

  r = run({"-o", "json", "event", "get", "evt-1"});
  EXPECT_NE(r.out.find("\"data\": {\n    \"@type\": \"type.googleapis.com/kovra.events.v1.WebhookTest\",\n    "
                       "\"webhook\": \"W\"\n  }"),
            std::string::npos)
      << r.out;

  r = run({"event", "get", "evt-3"});
  EXPECT_EQ(r.out, "name     " + canonical + "events/evt-3\n" + "type     workloads.run.failed\n" + "subject  " +
                       canonical + "jobs/nightly/runs/r1\n" + "source   \n");
}

TEST_F(Events, TimesTheViewsCannotWriteAreRefusedAsJSONRefusesThem) {
  // Year 10000 and a second far past it: no view can write them.
  for (int64_t seconds : {int64_t{253402300800}, int64_t{6917529027641081856}}) {
    SCOPED_TRACE(seconds);
    ev1::Event e;
    e.set_name(canonical + "events/far");
    e.set_type("t");
    e.mutable_event_time()->set_seconds(seconds);
    fake->Put({e});
    const std::string fault = " as JSON (kovra.events.v1.Event.event_time): a timestamp's seconds are out of range: " +
                              std::to_string(seconds);
    for (const auto& args :
         {std::vector<std::string>{"event", "list"}, std::vector<std::string>{"event", "get", "far"}}) {
      const std::string message =
          std::string("cannot write a kovra.events.v1.") + (args[1] == "list" ? "ListEventsResponse" : "Event") + fault;
      auto r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: " + message + "\n");
      std::vector<std::string> json = {"-o", "json"};
      json.insert(json.end(), args.begin(), args.end());
      r = run(json);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "{\n  \"error\": {\n    \"message\": \"" + message + "\"\n  }\n}\n");
    }
  }
  // The first and the last second of the range are written.
  ev1::Event first, last;
  first.set_name(canonical + "events/first");
  first.mutable_event_time()->set_seconds(-62135596800);
  last.set_name(canonical + "events/last");
  last.mutable_event_time()->set_seconds(253402300799);
  last.mutable_event_time()->set_nanos(999999999);
  fake->Put({first, last});
  auto r = run({"event", "get", "first"});
  EXPECT_NE(r.out.find("time     0001-01-01T00:00:00Z\n"), std::string::npos) << r.out << r.err;
  r = run({"event", "get", "last"});
  EXPECT_NE(r.out.find("time     9999-12-31T23:59:59Z\n"), std::string::npos) << r.out << r.err;
}

TEST_F(Events, GetFailures) {
  RunOptions o;
  o.unset = {"KOVRA_PROJECT", "KOVRA_ORGANIZATION"};
  auto r = h.Run({"event", "get", "evt-1"}, [&] {
    RunOptions x;
    x.env["KOVRA_API_KEY"] = "ab_e2ekey";
    return x;
  }());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: \"evt-1\" is a bare id and no project is set to find it in: pass --project (or set "
            "KOVRA_PROJECT), or write the full name, for example projects/{project}/events/evt-1.\n");
  r = run({"event", "get", "evt-9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Event " + project + "/events/evt-9 not found.\n", 0), 0u) << r.err;
}

}  // namespace
}  // namespace kovra::e2e
