// session and invocation commands through the real binary against the fake
// platform: how sessions and invocations are named, the requests sent, what
// is printed, and the retained answer streamed again with its cursor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kovra/workloads/v1/agent_service.pb.h"
#include "kovra/workloads/v1/invocation_service.pb.h"
#include "kovra/workloads/v1/session_service.pb.h"
#include "testing/fake_resource_support.h"
#include "testing/fake_workloads.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace wv1 = kovra::workloads::v1;

// Method paths are this prefix plus the method name, the form under which the harness log records
// each call, e.g. sessions + "CreateSession".
const std::string sessions = "/kovra.workloads.v1.SessionService/";
const std::string invocations = "/kovra.workloads.v1.InvocationService/";
// The agent every session and invocation here lives under. The bare id "a1" given with --agent
// must resolve to this name from the organization and project set in SetUp.
const std::string a1 = "organizations/acme/projects/p1/agents/a1";

class Sessions : public ::testing::Test {
 protected:
  // Skips rather than fails when no built binary is named. The stored agent a1 gives the sessions
  // a parent in the store.
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_ORGANIZATION"] = "acme";
    opts.env["KOVRA_PROJECT"] = "p1";
    wv1::Agent agent;
    agent.set_name(a1);
    store().Put(agent);
  }
  fake::FakeWorkloads& store() { return fake::Workloads(h.fake()); }
  RunResult run(std::vector<std::string> args) { return h.Run(args, opts); }
  // Parses the latest call of a method, so after several runs each check sees the request of the
  // command just run. With no call it records a failure and returns a default request, so the
  // checks after it fail on empty fields instead of crashing.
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
  void seedSession(const std::string& id) {
    wv1::Session s;
    s.set_name(a1 + "/sessions/" + id);
    s.set_state(wv1::SESSION_STATE_ACTIVE);
    store().Put(s);
  }
  // Puts a RUNNING invocation under the given session of a1 straight into the store, so no call
  // enters the log. RUNNING is the state that get and list print back.
  void seedInvocation(const std::string& session, const std::string& id) {
    wv1::Invocation inv;
    inv.set_name(a1 + "/sessions/" + session + "/invocations/" + id);
    inv.set_state(wv1::INVOCATION_STATE_RUNNING);
    store().Put(inv);
  }
  Harness h;
  RunOptions opts;
};

TEST_F(Sessions, CreateGetListStopAndDelete) {
  // Without a positional id, session_id goes out empty and the service picks the name. The output
  // is only checked to start with the name row under a1/sessions/.
  auto r = run({"session", "create", "--agent", "a1", "--label", "k=v", "--request-id", "rq1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto create = last<wv1::CreateSessionRequest>(sessions + "CreateSession");
  EXPECT_EQ(create.parent(), a1);
  EXPECT_EQ(create.session_id(), "");
  EXPECT_EQ(create.request_id(), "rq1");
  EXPECT_EQ(create.session().labels().at("k"), "v");
  // rfind(text, 0) == 0 is a starts-with test: it can only match at position 0.
  EXPECT_EQ(r.out.rfind("name     " + a1 + "/sessions/", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nlabels   k=v\n"), std::string::npos) << r.out;

  // A positional id becomes session_id, and --agent takes the agent's full name as well as its
  // bare id.
  r = run({"session", "create", "s1", "--agent", a1});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last<wv1::CreateSessionRequest>(sessions + "CreateSession").session_id(), "s1");

  // A bare id goes under --agent; a full name needs none.
  r = run({"session", "get", "s1", "--agent", "a1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last<wv1::GetSessionRequest>(sessions + "GetSession").name(), a1 + "/sessions/s1");
  r = run({"-o", "json", "session", "get", a1 + "/sessions/s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["name"], a1 + "/sessions/s1");

  // --all asks for every page. The table must start with its header row and then the s1 row.
  r = run({"session", "list", "--agent", "a1", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last<wv1::ListSessionsRequest>(sessions + "ListSessions").parent(), a1);
  EXPECT_EQ(r.out.rfind("ID         STATE   SUBJECT  REVISION  LAST INVOCATION\ns1         ACTIVE", 0), 0u) << r.out;

  r = run({"session", "stop", "s1", "--agent", "a1", "--request-id", "st1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto stop = last<wv1::StopSessionRequest>(sessions + "StopSession");
  EXPECT_EQ(stop.name(), a1 + "/sessions/s1");
  EXPECT_EQ(stop.request_id(), "st1");
  // After the stop, the printed session shows STOPPED.
  EXPECT_NE(r.out.find("\nstate    STOPPED\n"), std::string::npos) << r.out;

  // Waiting 0 on an operation not done prints the operation.
  store().PlanOperations("StopSession", fake::PendingPlan());
  // PendingPlan leaves the stop's operation not done, so with --wait 0 the operation view is
  // printed, including a hint that carries --api workloads.
  r = run({"session", "stop", "s1", "--agent", "a1", "--wait", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("done       false\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" --api workloads\n"), std::string::npos) << r.out;

  // Delete takes the full name with no --agent and prints a single "deleted" line.
  r = run({"session", "delete", a1 + "/sessions/s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  " + a1 + "/sessions/s1\n");
  EXPECT_EQ(last<wv1::DeleteSessionRequest>(sessions + "DeleteSession").name(), a1 + "/sessions/s1");
}

// Each case must exit 2 with exactly one error line. The check after the loop proves that none of
// them reached the service.
TEST_F(Sessions, UsageAndServiceErrors) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"session", "create", "a", "b", "--agent", "a1"}, "\"kovra session create\" takes 0 to 1 argument(s), got 2"},
      {{"session", "list"}, "name the workload with --service, --agent, --job or --worker"},
      {{"session", "list", "x", "--agent", "a1"}, "\"kovra session list\" takes no argument, got \"x\""},
      {{"session", "get", "s1"}, "name the workload with --service, --agent, --job or --worker"},
      {{"session", "create", "--agent", "a1", "--label", "=v"}, "--label takes key=value, not \"=v\""},
      {{"session", "stop", "s1", "--agent", "a1", "--wait", "-1s"}, "--wait takes a duration of 0 or more, not -1s"},
      {{"session", "delete", "s1", "--agent", "a1", "--wait", "-1s"}, "--wait takes a duration of 0 or more, not -1s"},
      {{"invocation", "get", "i1"}, "name the workload with --service, --agent, --job or --worker"},
      {{"invocation", "get", "i1", "--agent", "a1", "--session", ""}, "an empty id names nothing"},
      {{"invocation", "cancel", "", "--agent", "a1"}, "an empty id names nothing"},
      {{"invocation", "list"}, "name the workload with --service, --agent, --job or --worker"},
      {{"invocation", "stream-output", "i1", "i2", "--agent", "a1"},
       "\"kovra invocation stream-output\" takes 1 argument(s), got 2"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
  EXPECT_TRUE(h.log().Calls().empty());

  // A failed create may have been carried out; a failed cancel is the
  // service's error alone.
  h.fake().Script(sessions + "CreateSession", fake::Scripted::Fail(14, "down", 3));
  // With CreateSession scripted to fail, the error repeats the given --request-id c1, so the same
  // command can be run again.
  auto r = run({"session", "create", "--agent", "a1", "--request-id", "c1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Repeat the command with --request-id c1"), std::string::npos) << r.err;
  // A cancel failing the same way prints the service's message first, with no repeat hint.
  h.fake().Script(invocations + "CancelInvocation", fake::Scripted::Fail(14, "down", 3));
  r = run({"invocation", "cancel", "i1", "--agent", "a1", "--session", "s1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: down\n", 0), 0u) << r.err;
  // An id the store lacks ends with status 1 and NOT_FOUND in the error.
  r = run({"session", "get", "nope", "--agent", "a1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("NOT_FOUND"), std::string::npos) << r.err;
}

TEST_F(Sessions, InvocationsAreNamedUnderTheirSession) {
  // Two invocations in different sessions, so the "-" parent and a named session give different
  // lists.
  seedInvocation("s1", "i1");
  seedInvocation("s2", "i2");
  // A bare id goes under the session "-" (every session) unless --session
  // names one; a full name without --agent goes as it is.
  auto r = run({"invocation", "get", "i1", "--agent", "a1"});
  // The status of this run is not checked, only the name it sent.
  EXPECT_EQ(last<wv1::GetInvocationRequest>(invocations + "GetInvocation").name(), a1 + "/sessions/-/invocations/i1");
  r = run({"invocation", "get", "i1", "--agent", "a1", "--session", "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last<wv1::GetInvocationRequest>(invocations + "GetInvocation").name(), a1 + "/sessions/s1/invocations/i1");
  EXPECT_EQ(r.out.rfind("name             " + a1 + "/sessions/s1/invocations/i1\nstate            RUNNING\n", 0), 0u)
      << r.out;
  r = run({"invocation", "get", a1 + "/sessions/s1/invocations/i1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last<wv1::GetInvocationRequest>(invocations + "GetInvocation").name(), a1 + "/sessions/s1/invocations/i1");

  // With no --session, the list parent is the "-" session.
  r = run({"invocation", "list", "--agent", "a1"});
  EXPECT_EQ(last<wv1::ListInvocationsRequest>(invocations + "ListInvocations").parent(), a1 + "/sessions/-");
  r = run({"invocation", "list", "--agent", "a1", "--session", "s2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last<wv1::ListInvocationsRequest>(invocations + "ListInvocations").parent(), a1 + "/sessions/s2");
  // Only i2 lives under s2, so the first row is s2 and i2. HTTP shows 0 for an invocation seeded
  // with no HTTP status.
  EXPECT_EQ(r.out.rfind("SESSION  ID  STATE    HTTP  CREATED\ns2       i2  RUNNING  0     ", 0), 0u) << r.out;

  r = run({"invocation", "cancel", "i1", "--agent", "a1", "--session", "s1", "--request-id", "x1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto cancel = last<wv1::CancelInvocationRequest>(invocations + "CancelInvocation");
  EXPECT_EQ(cancel.name(), a1 + "/sessions/s1/invocations/i1");
  EXPECT_EQ(cancel.request_id(), "x1");
}

// Builds one stream message. An empty cursor means that message carries none.
wv1::StreamInvocationOutputResponse piece(const std::string& data, const std::string& cursor) {
  wv1::StreamInvocationOutputResponse m;
  m.set_data(data);
  m.set_cursor(cursor);
  return m;
}

TEST_F(Sessions, StreamOutputWritesTheAnswerAndTheLastCursor) {
  const std::string i1 = a1 + "/sessions/s1/invocations/i1";
  seedInvocation("s1", "i1");
  // Three messages: "ab" without a cursor, "cd" with c2, and an empty one. Out is the data joined,
  // "abcd", and err names c2, the last non-empty cursor, so the empty third message does not erase
  // it.
  store().ScriptInvocationOutput(i1, {.messages = {piece("ab", ""), piece("cd", "c2"), piece("", "")}});
  auto r = run({"invocation", "stream-output", "i1", "--agent", "a1", "--session", "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "abcd");
  EXPECT_EQ(r.err, "Cursor: c2\n");
  auto req = last<wv1::StreamInvocationOutputRequest>(invocations + "StreamInvocationOutput");
  EXPECT_EQ(req.name(), i1);
  // The first open sends no cursor, so the answer streams from its start.
  EXPECT_EQ(req.cursor(), "");

  // The raw bytes in JSON mode too; a given cursor is sent, and written back
  // when no message carries one.
  store().ScriptInvocationOutput(i1, {.messages = {piece("ef", "")}});
  // The --cursor given is sent on the request, and since "ef" carries no cursor, c2 is what err
  // reports.
  r = run({"-o", "json", "invocation", "stream-output", i1, "--cursor", "c2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ef");
  EXPECT_EQ(r.err, "Cursor: c2\n");
  EXPECT_EQ(last<wv1::StreamInvocationOutputRequest>(invocations + "StreamInvocationOutput").cursor(), "c2");
  // With neither a --cursor nor a cursor in the answer, nothing is written to err.
  r = run({"invocation", "stream-output", i1});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // A stream that breaks: the cursor to resume from, then the error; the
  // stream is not opened again.
  size_t opened = h.log().Count(invocations + "StreamInvocationOutput");
  store().ScriptInvocationOutput(
      i1, {.messages = {piece("gh", "c3")}, .end = grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection lost")});
  r = run({"invocation", "stream-output", i1});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "gh");
  // c3 is written before the error line, so a caller has the point to resume from.
  EXPECT_EQ(r.err.rfind("Cursor: c3\nError: connection lost\n", 0), 0u) << r.err;
  EXPECT_EQ(h.log().Count(invocations + "StreamInvocationOutput"), opened + 1);
}

}  // namespace
}  // namespace kovra::e2e
