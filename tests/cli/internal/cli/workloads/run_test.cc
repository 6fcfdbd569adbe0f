/*
 * Drives followRunOutput against a real gRPC server on a loopback port, whose RunService plays
 * back a queue of ReadRunOutput answers, and calls the run text helpers directly. The fixture
 * sends the app's variable lookups to a local map that points at that server. It captures stdout
 * and stderr in string writers and swaps the sleep hook for one that only records each pause. Each
 * follow test loads runs.answers, calls follow, then compares the written text, the cursors the
 * server saw in order, and the recorded pauses.
 */
#include "cli/internal/cli/workloads/run.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/exit_status.h"
#include "cli/internal/cli/workloads/job.h"
#include "kovra/workloads/v1/run_service.grpc.pb.h"
#include "tests/cli/internal/config/temp_dir.h"

namespace kovra::cli {
namespace {

namespace wv1 = kovra::workloads::v1;
namespace sv1 = kovra::sandbox::v1;

// A RunService that answers ReadRunOutput from a script, one answer per
// call, and records the cursors asked with.
class ScriptedRuns final : public wv1::RunService::Service {
 public:
  std::deque<wv1::ReadRunOutputResponse> answers;
  std::vector<std::string> cursors;

  grpc::Status ReadRunOutput(grpc::ServerContext*, const wv1::ReadRunOutputRequest* req,
                             wv1::ReadRunOutputResponse* out) override {
    std::lock_guard lock(mu_);
    cursors.push_back(req->cursor());
    // Once the script runs out, the read fails with FAILED_PRECONDITION, so a follow that asks for
    // more than was scripted ends with an error instead of waiting.
    if (answers.empty()) return {grpc::StatusCode::FAILED_PRECONDITION, "no more answers"};
    *out = answers.front();
    answers.pop_front();
    return grpc::Status::OK;
  }

 private:
  std::mutex mu_;
};

// One page of output: with non-empty data it holds a single chunk on the given stream (1 lands in
// stdout and 2 in stderr in the tests below); with empty data it holds no chunk at all. Both cases
// carry the cursor to read from next.
wv1::ReadRunOutputResponse answer(const std::string& data, const std::string& next, int stream = 1) {
  wv1::ReadRunOutputResponse a;
  if (!data.empty()) {
    auto* c = a.add_chunks();
    c->set_stream(static_cast<sv1::ProcessOutputStream>(stream));
    c->set_data(data);
  }
  a.set_next_cursor(next);
  return a;
}

wv1::ReadRunOutputResponse ended(int code, const std::string& next) {
  auto a = answer("", next);
  a.mutable_exit()->set_code(code);
  return a;
}

class FollowRunOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system pick a free port; BuildAndStart writes the chosen one into port,
    // which the endpoint variable then uses.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&runs);
    server = b.BuildAndStart();
    vars["KOVRA_CONFIG_DIR"] = dir.path();
    vars["KOVRA_WORKLOADS_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(port);
    vars["KOVRA_API_KEY"] = "ab_unit";
    vars["KOVRA_PROJECT"] = "p1";
    app.env.Getenv = [this](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    app.env.UserConfigDir = [](std::string&) { return newError("no user directory in tests"); };
    app.env.Stdout = &out;
    app.env.Stderr = &err;
    // The pauses are counted, not waited.
    app.env.Sleep = [this](const ContextPtr&, Duration d) -> error {
      pauses.push_back({runs.cursors.size(), d});
      return nullptr;
    };
    // If clientFor fails, the test stops here with c still null, which is why TearDown checks c
    // before closing it.
    ASSERT_EQ(clientFor(app, "workloads", c), nullptr);
  }
  void TearDown() override {
    if (c) (void)c->Close();
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }
  // Every call reads through the same client and server, so runs.cursors keeps growing across
  // calls within one test.
  error follow(bool follow) { return followRunOutput(app, app.ctx, *c, "jobs/j1/runs/r1", 0, follow); }

  // Declared before server, so the server is destroyed first and never calls into a destroyed
  // service.
  ScriptedRuns runs;
  std::unique_ptr<grpc::Server> server;
  kovra::testing::TempDir dir;
  std::map<std::string, std::string> vars;
  App app;
  StringWriter out, err;
  std::unique_ptr<client::Client> c;
  // After how many reads each pause came, and how long it was.
  std::vector<std::pair<size_t, Duration>> pauses;
};

// Reads follow each other at once only while output keeps coming; a read
// that brought nothing new, or chunks under an unmoved cursor, costs a
// second.
TEST_F(FollowRunOutput, PausesASecondOnlyAfterAReadThatBroughtNothingNew) {
  // Trace: reads 1 and 2 bring output under new cursors, so no pause follows them. Read 3 moves
  // the cursor to c3 with no data, and read 4 brings data but leaves c3, so each is followed by a
  // one-second pause, as is the empty read 5. Read 6 brings stream 2 output and cursor c4, and
  // read 7 ends with code 0.
  runs.answers = {answer("a", "c1"), answer("b", "c2"),    answer("", "c3"), answer("again", "c3"),
                  answer("", "c3"),  answer("c", "c4", 2), ended(0, "c4")};
  ASSERT_EQ(follow(true), nullptr);
  EXPECT_EQ(out.text, "abagain");
  EXPECT_EQ(err.text, "c");
  EXPECT_EQ(runs.cursors, (std::vector<std::string>{"", "c1", "c2", "c3", "c3", "c3", "c4"}));
  std::vector<std::pair<size_t, Duration>> want = {
      {3, std::chrono::seconds(1)}, {4, std::chrono::seconds(1)}, {5, std::chrono::seconds(1)}};
  EXPECT_EQ(pauses, want);
}

TEST_F(FollowRunOutput, EndsWithTheEntrypointsStatusOnlyWhenFollowing) {
  runs.answers = {ended(3, "c1")};
  error e = follow(true);
  auto* exit = find<exitError>(e);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 3);
  EXPECT_EQ(exit->err, nullptr);

  // One read without follow, whatever it holds.
  runs.answers = {answer("x", "c1"), ended(3, "c2")};
  // Without follow, one read is made and the scripted exit is never reached, so no error comes
  // back. The cursor count is 2 because it also holds the read of the first call.
  EXPECT_EQ(follow(false), nullptr);
  EXPECT_EQ(runs.cursors.size(), 2u);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(FollowRunOutput, AnEndedPauseEndsTheFollow) {
  // A failing sleep hook is hit after the first empty read, and its error comes back from follow
  // with its message unchanged.
  app.env.Sleep = [](const ContextPtr&, Duration) -> error { return newError("context canceled"); };
  runs.answers = {answer("", "c1")};
  error e = follow(true);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), "context canceled");
}

TEST(RunTexts, AttemptsTriggersAndOutcomes) {
  wv1::RunAttempt a;
  a.set_attempt(1);
  a.set_state(wv1::RUN_ATTEMPT_STATE_STARTING);
  EXPECT_EQ(attemptText(a), "starting, ");
  a.set_state(wv1::RUN_ATTEMPT_STATE_FAILED);
  a.mutable_exit()->set_code(3);
  a.set_sandbox("projects/p1/sandboxes/s1");
  EXPECT_EQ(attemptText(a), "failed, code 3, projects/p1/sandboxes/s1");
  a.set_state(static_cast<wv1::RunAttemptState>(42));
  a.clear_exit();
  EXPECT_EQ(attemptText(a), "42, projects/p1/sandboxes/s1");

  EXPECT_EQ(triggerText(nullptr), "api");
  wv1::RunTrigger t;
  t.set_kind(wv1::RUN_TRIGGER_KIND_SCHEDULE);
  t.set_schedule("projects/p1/schedules/nightly");
  // The half second in nanos does not show in the expected text, which is given to whole seconds
  // with a Z suffix.
  t.mutable_scheduled_time()->set_seconds(1767261600);
  t.mutable_scheduled_time()->set_nanos(500000000);
  EXPECT_EQ(triggerText(&t), "schedule projects/p1/schedules/nightly at 2026-01-01T10:00:00Z");

  wv1::Run run;
  run.set_name("projects/p1/jobs/j1/runs/r1");
  run.set_state(wv1::RUN_STATE_SUCCEEDED);
  EXPECT_EQ(runOutcome(run), nullptr);
  run.set_state(wv1::RUN_STATE_FAILED);
  // A failed run becomes an exitError with code 1 that wraps a message naming the run and its
  // state, with UNSPECIFIED in parentheses because only the name and state are set.
  error e = runOutcome(run);
  auto* exit = find<exitError>(e);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 1);
  EXPECT_EQ(exit->err->message(), "The run projects/p1/jobs/j1/runs/r1 ended FAILED (UNSPECIFIED)");
}

}  // namespace
}  // namespace kovra::cli
