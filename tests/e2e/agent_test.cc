// agent commands through the real binary against the fake platform, and agent
// invoke against a fake agent address: the requests and headers sent, what is
// printed as the answer arrives, and the refusals.
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include "google/rpc/error_details.pb.h"
#include "kovra/workloads/v1/agent_service.pb.h"
#include "kovra/workloads/v1/invocation_service.pb.h"
#include "testing/fake_agent_endpoint.h"
#include "testing/fake_workloads.h"
#include "tests/e2e/harness_support.h"
#include "tests/e2e/terminal_session.h"

namespace kovra::e2e {
namespace {

namespace wv1 = kovra::workloads::v1;
using Answer = fake::FakeAgentEndpoint::Answer;

const std::string agents = "/kovra.workloads.v1.AgentService/";
const std::string invocations = "/kovra.workloads.v1.InvocationService/";
const std::string project = "organizations/acme/projects/p1";
const std::string a1 = project + "/agents/a1";
const std::string inv1 = a1 + "/sessions/s-1/invocations/i1";

class Agents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_ORGANIZATION"] = "acme";
    opts.env["KOVRA_PROJECT"] = "p1";
  }
  fake::FakeWorkloads& store() { return fake::Workloads(h.fake()); }
  RunResult run(std::vector<std::string> args) { return h.Run(args, opts); }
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
  // An agent whose address is the fake endpoint (with a trailing slash, which
  // the client trims), or the uri given.
  void seedAgent(const std::string& uri) {
    wv1::Agent a;
    a.set_name(a1);
    a.set_state(wv1::AGENT_STATE_ACTIVE);
    a.set_uri(uri);
    store().Put(a);
  }
  void seedAgent() { seedAgent(endpoint.url() + "/a1/"); }
  // An answer with the session and invocation headers.
  static Answer answer(std::vector<std::string> chunks, int status = 200) {
    Answer a;
    a.status = status;
    a.headers = {{"Kovra-Session-Id", "s-1"}, {"Kovra-Invocation", inv1}};
    a.chunks = std::move(chunks);
    return a;
  }
  fake::FakeAgentEndpoint::Request onlyRequest() {
    auto seen = endpoint.Requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? fake::FakeAgentEndpoint::Request{} : seen.back();
  }

  Harness h;
  fake::FakeAgentEndpoint endpoint;
  RunOptions opts;
};

TEST_F(Agents, CreateGetListUpdateAndDelete) {
  auto r = run(
      {"agent", "create", "a1", "--description", "d", "--session-limit", "3", "--label", "k=v", "--request-id", "rq1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto create = last<wv1::CreateAgentRequest>(agents + "CreateAgent");
  EXPECT_EQ(create.parent(), project);
  EXPECT_EQ(create.agent_id(), "a1");
  EXPECT_EQ(create.request_id(), "rq1");
  EXPECT_EQ(create.agent().session_limit(), 3);
  EXPECT_EQ(create.agent().labels().at("k"), "v");
  EXPECT_FALSE(create.agent().has_initial_revision());
  EXPECT_EQ(r.out.rfind("name           " + a1 + "\nstate          ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nsession limit  3\n"), std::string::npos) << r.out;

  // A command after -- makes a first revision; any number of words after it.
  r = run({"agent", "create", "a2", "--", "python", "agent.py", "--port", "8080"});
  ASSERT_EQ(r.status, 0) << r.err;
  create = last<wv1::CreateAgentRequest>(agents + "CreateAgent");
  ASSERT_TRUE(create.agent().has_initial_revision());
  EXPECT_EQ(create.agent().initial_revision().processes(0).argv_size(), 4);

  r = run({"-o", "json", "agent", "get", "a1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["sessionLimit"], 3);
  EXPECT_EQ(last<wv1::GetAgentRequest>(agents + "GetAgent").name(), a1);

  r = run({"agent", "list", "--page-size", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("ID  STATE", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("More on the next page: --page-token "), std::string::npos) << r.err;
  EXPECT_EQ(last<wv1::ListAgentsRequest>(agents + "ListAgents").parent(), project);
  // A service that gives the same page again ends --all instead of looping.
  store().StickPageToken("page-1");
  r = run({"agent", "list", "--all", "--page-size", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the service gave the page token \"page-1\""), std::string::npos) << r.err;
  store().StickPageToken("");

  // The mask follows a fixed order, and a session limit of 0 is still written.
  struct {
    std::vector<std::string> flags;
    std::vector<std::string> mask;
  } updates[] = {
      {{"--session-limit", "0"}, {"session_limit"}},
      {{"--session-limit", "5", "--description", "new"}, {"description", "session_limit"}},
      {{"--clear-labels"}, {"labels"}},
  };
  for (const auto& u : updates) {
    std::vector<std::string> args = {"agent", "update", "a1"};
    args.insert(args.end(), u.flags.begin(), u.flags.end());
    r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto update = last<wv1::UpdateAgentRequest>(agents + "UpdateAgent");
    EXPECT_EQ(update.agent().name(), a1);
    EXPECT_EQ(std::vector<std::string>(update.update_mask().paths().begin(), update.update_mask().paths().end()),
              u.mask);
  }
  EXPECT_EQ(store().Find<wv1::Agent>(a1)->session_limit(), 5);

  r = run({"agent", "delete", "a1", "--etag", store().Find<wv1::Agent>(a1)->etag()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  " + a1 + "\n");
  r = run({"-o", "json", "agent", "delete", "a2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"" + project + "/agents/a2\"\n}\n");
}

TEST_F(Agents, GenerateSignedURISendsTheTTLOnlyWhenGiven) {
  seedAgent();
  auto r = run({"agent", "generate-signed-uri", "a1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = last<wv1::GenerateAgentSignedUriRequest>(agents + "GenerateAgentSignedUri");
  EXPECT_EQ(req.name(), a1);
  EXPECT_FALSE(req.has_ttl());
  EXPECT_EQ(r.out.rfind("uri      ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nexpires  "), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;

  r = run({"agent", "generate-signed-uri", "a1", "--ttl", "90s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last<wv1::GenerateAgentSignedUriRequest>(agents + "GenerateAgentSignedUri").ttl().seconds(), 90);
}

TEST_F(Agents, UsageErrorsSendNothing) {
  seedAgent();
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"agent", "create", "a", "b"}, "\"kovra agent create\" takes at most 1 argument(s) before --, got 2"},
      {{"agent", "get"}, "\"kovra agent get\" takes 1 argument(s), got 0"},
      {{"agent", "list", "x"}, "\"kovra agent list\" takes no argument, got \"x\""},
      {{"agent", "update", "a1"},
       "\"kovra agent update\" writes at least one of --description, --label, --clear-labels and --session-limit"},
      {{"agent", "update", "a1", "--label", "a=b", "--clear-labels"}, "--label and --clear-labels exclude each other"},
      {{"agent", "create", "a9", "--label", "nokey"}, "--label takes key=value, not \"nokey\""},
      {{"agent", "create", "a9", "--wait", "-90s"}, "--wait takes a duration of 0 or more, not -1m30s"},
      {{"agent", "delete", "a1", "--wait", "-1s"}, "--wait takes a duration of 0 or more, not -1s"},
      {{"agent", "generate-signed-uri", "a1", "--ttl", "-1s"}, "--ttl takes a positive duration, not -1s"},
      {{"agent", "invoke", "a1", "--timeout", "-1s"}, "--timeout takes a positive duration, not -1s"},
      {{"agent", "invoke", "a1", "--data", "x", "--data-file", "f"}, "--data and --data-file exclude each other"},
      {{"agent", "invoke", "a1", "--data-file", "/nonexistent/body"},
       "--data-file: open /nonexistent/body: no such file or directory"},
      // Values that go into header lines cannot end a line or start another.
      {{"agent", "invoke", "a1", "--traceparent", "00-a\r\nX-Evil: 1"},
       "--traceparent takes a value without control characters (CR, LF, NUL and the like), not "
       "\"00-a\\r\\nX-Evil: 1\""},
      {{"agent", "invoke", "a1", "--session", "s\n1"},
       "--session takes a value without control characters (CR, LF, NUL and the like), not \"s\\n1\""},
      {{"agent", "invoke", "a1", "--content-type", "text/plain\rX: y"},
       "--content-type takes a value without control characters (CR, LF, NUL and the like), not \"text/plain\\rX: "
       "y\""},
      {{"agent", "invoke", "a1", "--request-id", "r\x01"},
       "--request-id takes a value without control characters (CR, LF, NUL and the like), not \"r\\x01\""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
  EXPECT_TRUE(h.log().Calls().empty());
  EXPECT_TRUE(endpoint.Requests().empty());
}

TEST_F(Agents, ServiceErrors) {
  auto r = run({"agent", "get", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos);
  EXPECT_NE(r.err.find("NOT_FOUND"), std::string::npos) << r.err;
  r = run({"-o", "json", "agent", "invoke", "nope", "--data", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["code"], "NOT_FOUND") << r.err;
  EXPECT_TRUE(endpoint.Requests().empty());

  // A create whose outcome is unknown names its request id; an update does not.
  h.fake().Script(agents + "CreateAgent", fake::Scripted::Fail(14, "down", 3));
  r = run({"agent", "create", "a1", "--request-id", "r1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: The call got no answer: down. The service may have accepted it. Repeat the command "
                        "with --request-id r1, which answers from the first result instead of starting another.\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(h.log().Count(agents + "CreateAgent"), 3u);
  seedAgent();
  h.fake().Script(agents + "UpdateAgent", fake::Scripted::Fail(14, "down", 3));
  r = run({"agent", "update", "a1", "--description", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: down\n", 0), 0u) << r.err;
}

TEST_F(Agents, InvokeSendsTheBodyWithItsTypeAndHeaders) {
  seedAgent();
  // The body and its content type.
  struct {
    std::vector<std::string> flags;
    std::optional<std::string> in;
    std::string body;
    std::optional<std::string> type;
  } cases[] = {
      {{"--data", R"({"q": 1})"}, {}, R"({"q": 1})", "application/json"},
      {{"--data", "42"}, {}, "42", "application/json"},
      {{"--data", "hello"}, {}, "hello", "text/plain; charset=utf-8"},
      {{"--data-file", "-"}, "xyz", "xyz", "application/octet-stream"},
      {{"--data-file", "-"}, " [1, 2] ", " [1, 2] ", "application/json"},
      {{"--data-file", "-"}, "", "", std::nullopt},
      {{"--content-type", "text/csv"}, {}, "", "text/csv"},
      {{"--data", "a,b", "--content-type", "text/csv"}, {}, "a,b", "text/csv"},
      {{"--data", ""}, {}, "", std::nullopt},
      {{}, {}, "", std::nullopt},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = {"agent", "invoke", "a1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunOptions o = opts;
    o.stdin_text = c.in;
    auto r = h.Run(args, o);
    ASSERT_EQ(r.status, 0) << r.err;
    auto reqs = endpoint.Requests();
    ASSERT_EQ(reqs.size(), ++seen);
    EXPECT_EQ(reqs.back().body, c.body);
    EXPECT_EQ(reqs.back().Has("Content-Type"), c.type.has_value()) << c.body;
    if (c.type) {
      EXPECT_EQ(reqs.back().Header("Content-Type"), *c.type);
    }
  }
  // The request's line and headers: nothing but what the call names.
  auto first = endpoint.Requests().front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/a1/invocations");
  EXPECT_EQ(first.Header("Authorization"), "Bearer ab_e2ekey");
  EXPECT_EQ(first.Header("Kovra-Request-Id").size(), 36u);
  for (const char* absent : {"Accept", "Expect", "Kovra-Session-Id", "Kovra-Timeout", "traceparent"})
    EXPECT_FALSE(first.Has(absent)) << absent;

  // The session (a full name sends its id), the time limit rounded up to
  // whole seconds, the trace and the request id.
  struct {
    std::vector<std::string> flags;
    std::string session, timeout;
  } headers[] = {
      {{"--session", a1 + "/sessions/s-9", "--timeout", "2500ms"}, "s-9", "3"},
      {{"--session", "s-8", "--timeout", "30s"}, "s-8", "30"},
      {{"--timeout", "1ns"}, "", "1"},
      {{"--timeout", "0"}, "", ""},
  };
  for (const auto& c : headers) {
    std::vector<std::string> args = {"agent",
                                     "invoke",
                                     "a1",
                                     "--request-id",
                                     "rq-7",
                                     "--traceparent",
                                     "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto req = endpoint.Requests().back();
    EXPECT_EQ(req.Header("Kovra-Session-Id"), c.session);
    EXPECT_EQ(req.Has("Kovra-Session-Id"), !c.session.empty());
    EXPECT_EQ(req.Header("Kovra-Timeout"), c.timeout);
    EXPECT_EQ(req.Has("Kovra-Timeout"), !c.timeout.empty());
    EXPECT_EQ(req.Header("Kovra-Request-Id"), "rq-7");
    EXPECT_EQ(req.Header("traceparent"), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  }
}

TEST_F(Agents, InvokeWritesTheAnswerAndItsSession) {
  seedAgent();
  endpoint.Queue(answer({"hello ", "world"}));
  auto r = run({"agent", "invoke", "a1", "--data", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello world");
  EXPECT_EQ(r.err, "Session: s-1\nInvocation: " + inv1 + "\n");

  // Another status: the answer first, then the error.
  endpoint.Queue(answer({"no such route"}, 404));
  r = run({"agent", "invoke", "a1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "no such route");
  EXPECT_EQ(r.err, "Session: s-1\nInvocation: " + inv1 + "\nError: the agent answered HTTP 404\n");
  // An answer without the headers: empty lines, and a body framed by its
  // length.
  Answer bare;
  bare.chunks = {"ok"};
  bare.contentLength = 2;
  endpoint.Queue(bare);
  r = run({"agent", "invoke", "a1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok");
  EXPECT_EQ(r.err, "Session: \nInvocation: \n");
}

TEST_F(Agents, InvokeEscapesTheControlCharactersOfItsSessionLinesNotOfTheAnswer) {
  seedAgent();
  Answer a;
  a.headers = {{"Kovra-Session-Id", "s-1\x1b]0;owned\x07"}, {"Kovra-Invocation", inv1 + "\x1b[2J\x1b[H"}};
  a.chunks = {"\x1b[1mbold\x1b[0m\r\n"};
  endpoint.Queue(a);
  auto r = run({"agent", "invoke", "a1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\x1b[1mbold\x1b[0m\r\n");
  EXPECT_EQ(r.err, "Session: s-1\\x1b]0;owned\\x07\nInvocation: " + inv1 + "\\x1b[2J\\x1b[H\n");
}

TEST_F(Agents, InvokeInJSONWritesOneRecord) {
  seedAgent();
  endpoint.Queue(answer({"o", "k"}));
  auto r = run({"-o", "json", "agent", "invoke", "a1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"sessionId\": \"s-1\",\n  \"invocation\": \"" + inv1 +
                       "\",\n  \"status\": 200,\n  \"body\": \"ok\"\n}\n");
  EXPECT_EQ(r.err, "");

  endpoint.Queue(answer({}));
  r = run({"-o", "json", "agent", "invoke", "a1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["body"], "");
  EXPECT_FALSE(j.contains("bodyBase64"));

  endpoint.Queue(answer({std::string("\xff\x00\x01", 3)}));
  r = run({"-o", "json", "agent", "invoke", "a1"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["bodyBase64"], "/wAB");
  EXPECT_FALSE(j.contains("body"));

  endpoint.Queue(answer({"gone"}, 404));
  r = run({"-o", "json", "agent", "invoke", "a1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out)["status"], 404);
  EXPECT_EQ(r.err, "{\n  \"error\": {\n    \"message\": \"the agent answered HTTP 404\"\n  }\n}\n");
}

TEST_F(Agents, InvokeInJSONRefusesAnAnswerOverItsLimit) {
  seedAgent();
  // The answer declares more than JSON mode holds; it is refused without
  // being read.
  Answer big = answer({std::string(1024, 'x')});
  big.contentLength = (uint64_t{256} << 20) + 1;
  big.cutShort = true;
  endpoint.Queue(big);
  auto r = run({"-o", "json", "agent", "invoke", "a1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["message"],
            "The agent's answer is longer than 256 MiB, more than --output json holds: invoke it in text mode to "
            "stream the answer to stdout.");
}

TEST_F(Agents, InvokeStreamsTheFirstChunkBeforeTheAnswerEnds) {
  seedAgent();
  Answer gated = answer({"part1", "part2"});
  gated.gateBefore = 1;
  gated.gateTimeout = std::chrono::minutes(2);
  endpoint.Queue(gated);
  auto env = h.Environment();
  for (const auto& [k, v] : opts.env) env[k] = v;
  TerminalSession s(Harness::Binary(), {"agent", "invoke", "a1"}, env);
  // The endpoint holds "part2" back until released: "part1" must be out by
  // then.
  bool early = s.WaitFor("part1");
  endpoint.Release();
  EXPECT_TRUE(early) << s.output();
  EXPECT_EQ(s.Wait(), 0) << s.output();
  EXPECT_NE(s.output().find("part1part2"), std::string::npos) << s.output();
  EXPECT_FALSE(endpoint.GateTimedOut());
}

TEST_F(Agents, InvokeRetriesAPlatformErrorWithTheSameRequestAndTheLearntSession) {
  seedAgent();
  endpoint.Queue(
      Answer::PlatformError(503, "UNAVAILABLE", "warming up", "s-7",
                            R"([{"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": "0.010s"}])"));
  endpoint.Queue(answer({"done"}));
  auto r = run({"agent", "invoke", "a1", "--data", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "done");
  auto reqs = endpoint.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].Has("Kovra-Session-Id"));
  EXPECT_EQ(reqs[1].Header("Kovra-Session-Id"), "s-7");
  EXPECT_EQ(reqs[1].Header("Kovra-Request-Id"), reqs[0].Header("Kovra-Request-Id"));
  EXPECT_EQ(reqs[1].body, "x");

  // Another platform error is the command's error, not retried.
  endpoint.Queue(Answer::PlatformError(
      404, "NOT_FOUND", "no such session", "",
      R"([{"@type": "type.googleapis.com/google.rpc.ErrorInfo", "reason": "SESSION_NOT_FOUND", "domain": "w"}])"));
  r = run({"agent", "invoke", "a1", "--session", "s-0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: no such session\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("SESSION_NOT_FOUND"), std::string::npos) << r.err;
  EXPECT_EQ(endpoint.Requests().size(), 3u);
}

TEST_F(Agents, AnAnswerCutShortEndsWithThePlatformsAccount) {
  seedAgent();
  wv1::Invocation inv;
  inv.set_name(inv1);
  inv.mutable_error()->set_code(13);
  inv.mutable_error()->set_message("agent crashed");
  google::rpc::ErrorInfo info;
  info.set_reason("AGENT_CRASH");
  info.set_domain("workloads.test");
  inv.mutable_error()->add_details()->PackFrom(info);
  store().Put(inv);
  Answer cut = answer({"partial"});
  cut.cutShort = true;
  endpoint.Queue(cut);
  auto r = run({"agent", "invoke", "a1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "partial");
  EXPECT_EQ(r.err.rfind("Session: s-1\nInvocation: " + inv1 + "\nError: agent crashed\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("AGENT_CRASH"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("INTERNAL"), std::string::npos) << r.err;
  EXPECT_EQ(last<wv1::GetInvocationRequest>(invocations + "GetInvocation").name(), inv1);

  // In JSON mode nothing reaches stdout.
  cut.contentLength = 100;
  cut.cutShort = false;
  endpoint.Queue(cut);
  r = run({"-o", "json", "agent", "invoke", "a1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["message"], "agent crashed");

  // No recorded error: the cause, and where to look.
  inv.clear_error();
  store().Put(inv);
  endpoint.Queue(cut);
  r = run({"agent", "invoke", "a1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "partial");
  EXPECT_NE(r.err.find("Error: the answer of " + inv1 + " ended early: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; kovra invocation get " + inv1 + " says how it ended\n"), std::string::npos) << r.err;

  // No invocation name: no lookup.
  size_t lookups = h.log().Count(invocations + "GetInvocation");
  Answer nameless = cut;
  nameless.headers.clear();
  endpoint.Queue(nameless);
  r = run({"agent", "invoke", "a1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: the answer ended early: "), std::string::npos) << r.err;
  EXPECT_EQ(h.log().Count(invocations + "GetInvocation"), lookups);
}

TEST_F(Agents, InvokeGoesOnlyToSafeAddressesAndFollowsNoRedirect) {
  // An agent still without an address.
  seedAgent("");
  auto r = run({"agent", "invoke", "a1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the agent " + a1 + " has no address yet\n");

  // Plain http off this computer would carry the credential in the clear.
  seedAgent("http://agents.example.com/a1");
  r = run({"agent", "invoke", "a1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: The agent's address is plain http on agents.example.com, which would send your credential "
            "unencrypted: an agent is invoked only at an https address.\n");
  seedAgent("file:///etc/passwd");
  r = run({"agent", "invoke", "a1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: cannot invoke file:///etc/passwd/invocations: ", 0), 0u) << r.err;
  EXPECT_TRUE(endpoint.Requests().empty());

  // A redirect is the agent's answer, not an address to follow.
  seedAgent();
  Answer moved = answer({});
  moved.status = 307;
  moved.headers.emplace_back("Location", endpoint.url() + "/elsewhere/invocations");
  endpoint.Queue(moved);
  r = run({"agent", "invoke", "a1", "--data", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: the agent answered HTTP 307\n"), std::string::npos) << r.err;
  EXPECT_EQ(endpoint.Requests().size(), 1u);
}

}  // namespace
}  // namespace kovra::e2e
