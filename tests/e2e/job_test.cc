// job and run commands through the real binary against the fake platform:
// the requests they send, what they print, the exit status of a run, and the
// reading and following of a run attempt's output.
#include <gtest/gtest.h>

#include <google/protobuf/util/time_util.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "kovra/workloads/v1/job_service.pb.h"
#include "kovra/workloads/v1/run_service.pb.h"
#include "kovra/workloads/v1/schedule_service.pb.h"
#include "testing/fake_resource_support.h"
#include "testing/fake_workloads.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace wv1 = kovra::workloads::v1;
namespace sv1 = kovra::sandbox::v1;
using google::protobuf::util::TimeUtil;

const std::string jobs = "/kovra.workloads.v1.JobService/";
const std::string runs = "/kovra.workloads.v1.RunService/";
const std::string project = "organizations/acme/projects/p1";
const std::string j1 = project + "/jobs/j1";

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a built binary named by KOVRA_BINARY every test here is skipped rather than failed;
    // the three variables give each run a key, an organization and a project, so short ids such as
    // j1 resolve under the project constant.
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_ORGANIZATION"] = "acme";
    opts.env["KOVRA_PROJECT"] = "p1";
  }
  // Every seeded object lives in the fake workload store behind the harness's fake platform, which
  // the binary's calls reach.
  fake::FakeWorkloads& store() { return fake::Workloads(h.fake()); }
  // Each call starts the binary afresh with the same options, so the environment set in SetUp
  // holds for every command in a test.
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
  template <class Request>
  std::vector<Request> all(const std::string& method) {
    std::vector<Request> out;
    for (const auto& call : h.log().Calls(method)) {
      Request req;
      EXPECT_TRUE(call.ParseRequest(&req));
      out.push_back(req);
    }
    return out;
  }
  // An active j1 whose latest revision is r1; commands that create runs need the job in the store
  // first.
  void seedJob() {
    wv1::Job j;
    j.set_name(j1);
    j.set_state(wv1::JOB_STATE_ACTIVE);
    j.set_latest_revision(j1 + "/revisions/r1");
    store().Put(j);
  }
  // A run of j1 with fixed fields, so that its rows can be compared whole.
  wv1::Run seedRun(const std::string& id, wv1::RunState state) {
    wv1::Run r;
    r.set_name(j1 + "/runs/" + id);
    r.set_state(state);
    r.set_revision(j1 + "/revisions/r1");
    *r.mutable_create_time() = TimeUtil::SecondsToTimestamp(1767261600);
    r.set_etag("e1");
    store().Put(r);
    return r;
  }
  Harness h;
  RunOptions opts;
};

// Refusals before any call, in text and in JSON.
TEST_F(Jobs, UsageErrorsComeBeforeAnyCall) {
  // Each case pairs the arguments with the exact message that must follow "Error: " on stderr.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"job", "create", "a", "b"}, "\"kovra job create\" takes at most 1 argument(s) before --, got 2"},
      {{"job", "run"}, "\"kovra job run\" takes the job before --, got 0 argument(s)"},
      {{"job", "run", "j1", "a", "b"}, "\"kovra job run\" takes the job before --, got 3 argument(s)"},
      {{"job", "run", "j1", "j2", "--", "x"}, "\"kovra job run\" takes the job before --, got 2 argument(s)"},
      {{"job", "run", "j1", "--env", "A"}, "--env takes KEY=VALUE, not \"A\""},
      {{"job", "run", "j1", "--label", "x"}, "--label takes key=value, not \"x\""},
      {{"job", "run", "j1", "--no-wait", "--wait", "-90s"}, "--wait takes a duration of 0 or more, not -1m30s"},
      {{"job", "update", "j1", "--etag", "e"},
       "\"kovra job update\" writes at least one of --description, --label and --clear-labels"},
      {{"job", "update", "j1", "--label", "a=b", "--clear-labels"}, "--label and --clear-labels exclude each other"},
      {{"job", "delete", "j1", "--wait", "-1s"}, "--wait takes a duration of 0 or more, not -1s"},
      {{"job", "list", "x"}, "\"kovra job list\" takes no argument, got \"x\""},
      {{"run", "get", "r1"}, "name the run's job with --job, or write the run's full name"},
      {{"run", "logs", "jobs/j1/r1"}, "name the run's job with --job, or write the run's full name"},
      {{"run", "list", "x", "--job", "j1"}, "\"kovra run list\" takes 0 argument(s), got 1"},
      {{"run", "list"}, "name the job with --job"},
      {{"run", "logs", "r1", "--job", "j1", "--attempt", "-1"}, "--attempt takes an attempt's number, 1 or more"},
      {{"run", "cancel", "", "--job", "j1"}, "an empty id names nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = run(c.args);
    // Status 2 marks a usage error, as against 1 for a call that failed; stdout stays empty.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  // With -o json the same refusal comes as a JSON object on stderr, its text under error.message.
  auto r = run({"-o", "json", "job", "run", "a", "b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["message"],
            "\"kovra job run\" takes the job before --, got 2 argument(s)");
  // The log spans the whole test, so zero calls proves that no case above reached the platform.
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Jobs, CreateGetListUpdateAndDelete) {
  // Everything after -- becomes the initial revision's process argv, so "--full" is argv(1) rather
  // than a flag of the command.
  auto r = run({"job", "create", "j1", "--description", "nightly etl", "--label", "team=data", "--request-id", "c1",
                "--", "./batch.sh", "--full"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto create = last<wv1::CreateJobRequest>(jobs + "CreateJob");
  EXPECT_EQ(create.parent(), project);
  EXPECT_EQ(create.job_id(), "j1");
  EXPECT_EQ(create.request_id(), "c1");
  EXPECT_EQ(create.job().description(), "nightly etl");
  EXPECT_EQ(create.job().labels().at("team"), "data");
  ASSERT_TRUE(create.job().has_initial_revision());
  ASSERT_EQ(create.job().initial_revision().processes_size(), 1);
  EXPECT_EQ(create.job().initial_revision().processes(0).argv(1), "--full");
  // The revision name is made by the fake, so the expected text is built from the stored job; the
  // traffic row shows only its last path segment at 100%.
  std::string rev = store().Find<wv1::Job>(j1)->latest_revision();
  // Only the part before the "created" row is compared whole; the etag row is checked apart since
  // its value is not fixed.
  EXPECT_EQ(r.out.substr(0, r.out.find("created")), "name             " + j1 +
                                                        "\n"
                                                        "state            ACTIVE\n"
                                                        "description      nightly etl\n"
                                                        "traffic          " +
                                                        rev.substr(rev.rfind('/') + 1) +
                                                        " 100%\n"
                                                        "latest revision  " +
                                                        rev +
                                                        "\n"
                                                        "labels           team=data\n")
      << r.out;
  EXPECT_NE(r.out.find("\netag             e"), std::string::npos) << r.out;

  // With no id and nothing after --, the request has an empty job_id and no initial revision; the
  // name the service chose is read back from the JSON output for the delete below.
  r = run({"-o", "json", "job", "create", "--wait", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  create = last<wv1::CreateJobRequest>(jobs + "CreateJob");
  EXPECT_EQ(create.job_id(), "");
  EXPECT_FALSE(create.job().has_initial_revision());
  std::string second = nlohmann::json::parse(r.out)["name"];

  // With page size 1 and two jobs the text output has one row, and the hint for the next page goes
  // to stderr so stdout stays a table.
  r = run({"job", "list", "--page-size", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("ID  STATE   TRAFFIC")) << r.out;
  EXPECT_EQ(r.err, "More on the next page: --page-token page-1 (or --all for every page)\n");
  r = run({"job", "list", "--all", "--page-size", "1", "--filter", "state = ACTIVE"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The earlier single-page list made one call, so --all followed the token for two more: 1 + 2 =
  // 3. Its output is the header and two rows, 3 newlines, with no page hint.
  EXPECT_EQ(h.log().Count(jobs + "ListJobs"), 3u);
  EXPECT_EQ(last<wv1::ListJobsRequest>(jobs + "ListJobs").filter(), "state = ACTIVE");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  EXPECT_EQ(r.err, "");

  r = run({"-o", "json", "job", "get", j1});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["labels"]["team"], "data");

  // --description "" still counts as a field to write, so the mask holds both paths in this order;
  // a wrong etag fails with ETAG_MISMATCH and, unlike an unknown outcome, gets no advice to
  // repeat.
  r = run({"job", "update", "j1", "--clear-labels", "--description", "", "--etag", "bad"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ETAG_MISMATCH"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Repeat the command"), std::string::npos) << r.err;
  auto update = last<wv1::UpdateJobRequest>(jobs + "UpdateJob");
  EXPECT_EQ(update.job().name(), j1);
  EXPECT_EQ(update.job().etag(), "bad");
  EXPECT_EQ(std::vector<std::string>(update.update_mask().paths().begin(), update.update_mask().paths().end()),
            (std::vector<std::string>{"description", "labels"}));
  // Clearing the labels leaves no labels row in the printed job.
  r = run({"job", "update", "j1", "--clear-labels"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("labels"), std::string::npos) << r.out;

  // A job a schedule names is refused; without it, the delete prints its name.
  wv1::Schedule s;
  s.set_name(project + "/schedules/nightly");
  // The schedule names the job by its short id, and that is enough for the delete of j1 to be
  // refused with JOB_IN_USE.
  s.set_job("j1");
  store().Put(s);
  r = run({"job", "delete", "j1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("JOB_IN_USE"), std::string::npos) << r.err;
  r = run({"-o", "json", "job", "delete", second, "--request-id", "d1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // In JSON a delete prints only an object holding the deleted name.
  EXPECT_EQ(r.out, "{\n  \"name\": \"" + second + "\"\n}\n");
  auto del = last<wv1::DeleteJobRequest>(jobs + "DeleteJob");
  EXPECT_EQ(del.request_id(), "d1");
}

TEST_F(Jobs, RunSendsItsOverridesAndWaitsForTheEnd) {
  seedJob();
  // A repeated --env keeps the last value (A=2), and a value is split at its first '=' only, so B
  // keeps "x=y"; the args after -- are sent as override args.
  auto r = run({"job", "run", "j1", "--env", "A=1", "--env", "A=2", "--env", "B=x=y", "--label", "k=v", "--run-id",
                "r1", "--request-id", "q1", "--", "--date", "2026-01-01"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = last<wv1::CreateRunRequest>(runs + "CreateRun");
  EXPECT_EQ(req.parent(), j1);
  EXPECT_EQ(req.run_id(), "r1");
  EXPECT_EQ(req.request_id(), "q1");
  EXPECT_EQ(req.run().labels().at("k"), "v");
  EXPECT_EQ(req.run().overrides().env().at("A"), "2");
  EXPECT_EQ(req.run().overrides().env().at("B"), "x=y");
  EXPECT_EQ(std::vector<std::string>(req.run().overrides().args().begin(), req.run().overrides().args().end()),
            (std::vector<std::string>{"--date", "2026-01-01"}));
  // The waited run prints with trigger api and its attempt's sandbox, whose name the fake makes,
  // hence the prefix match.
  EXPECT_TRUE(r.out.starts_with("name       " + j1 +
                                "/runs/r1\n"
                                "state      SUCCEEDED\n"
                                "revision   " +
                                j1 +
                                "/revisions/r1\n"
                                "trigger    api\n"
                                "env        A=2,B=x=y\n"
                                "args       --date 2026-01-01\n"
                                "labels     k=v\n"
                                "attempt 1  succeeded, code 0, " +
                                project + "/sandboxes/sbx-"))
      << r.out;
  // Waiting ends with the run from the create itself; no GetRun is made to print it.
  EXPECT_EQ(h.log().Count(runs + "GetRun"), 0u);

  // No overrides given: the overrides are still sent, empty.
  r = run({"job", "run", "j1"});
  ASSERT_EQ(r.status, 0) << r.err;
  req = last<wv1::CreateRunRequest>(runs + "CreateRun");
  EXPECT_TRUE(req.run().has_overrides());
  // has_overrides with a size of 0 means an empty overrides message is present, not left unset.
  EXPECT_EQ(req.run().overrides().ByteSizeLong(), 0u);
  EXPECT_EQ(req.run_id(), "");
  // Without --request-id a request id is still sent, chosen by the command.
  EXPECT_FALSE(req.request_id().empty());
}

TEST_F(Jobs, RunThatDidNotSucceedExitsOneAfterPrintingIt) {
  seedJob();
  wv1::Run failed;
  failed.set_state(wv1::RUN_STATE_FAILED);
  failed.set_state_reason(wv1::RUN_STATE_REASON_ATTEMPTS_EXHAUSTED);
  for (int i = 1; i <= 2; i++) {
    auto* a = failed.add_attempts();
    a->set_attempt(i);
    a->set_state(wv1::RUN_ATTEMPT_STATE_FAILED);
    a->mutable_exit()->set_code(3);
    a->set_sandbox(project + "/sandboxes/s" + std::to_string(i));
  }
  // The planned run has no name; the created run's name comes from --run-id, while state, reason
  // and attempts come from this plan.
  store().PlanRun(failed);
  auto r = run({"job", "run", "j1", "--run-id", "r9"});
  // A run that ends other than SUCCEEDED is printed in full first, then the command exits 1 with
  // the end state and reason on stderr.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nreason     ATTEMPTS_EXHAUSTED\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nattempt 1  failed, code 3, " + project +
                       "/sandboxes/s1\n"
                       "attempt 2  failed, code 3, " +
                       project + "/sandboxes/s2\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "Error: The run " + j1 + "/runs/r9 ended FAILED (ATTEMPTS_EXHAUSTED)\n");

  // Cancelled in JSON: the run as proto JSON, then the error envelope.
  wv1::Run cancelled;
  cancelled.set_state(wv1::RUN_STATE_CANCELLED);
  cancelled.set_state_reason(wv1::RUN_STATE_REASON_CANCEL_REQUESTED);
  store().PlanRun(cancelled);
  // In JSON the run goes to stdout as proto JSON, with its enum names in full, and the error
  // envelope to stderr.
  r = run({"-o", "json", "job", "run", "j1", "--run-id", "r10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out)["state"], "RUN_STATE_CANCELLED");
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["message"],
            "The run " + j1 + "/runs/r10 ended CANCELLED (CANCEL_REQUESTED)");
}

TEST_F(Jobs, RunWithoutWaitingPrintsTheRunAsItIs) {
  seedJob();
  // --no-wait and --wait=0 must behave the same, so both run through the same checks.
  for (const char* wait : {"--no-wait", "--wait=0"}) {
    SCOPED_TRACE(wait);
    // Clearing the log makes Count and last see only this pass's calls.
    h.log().Clear();
    wv1::Run pending;
    pending.set_state(wv1::RUN_STATE_PENDING);
    pending.set_state_reason(wv1::RUN_STATE_REASON_WAITING_FOR_CAPACITY);
    pending.add_attempts()->set_attempt(1);
    store().PlanRun(pending);
    // The create's operation is kept unfinished, so the printed run can only come from a GetRun on
    // the new run.
    store().PlanOperations("CreateRun", fake::PendingPlan());
    auto r = run({"job", "run", "j1", wait});
    ASSERT_EQ(r.status, 0) << r.err;
    auto get = last<wv1::GetRunRequest>(runs + "GetRun");
    // rfind with position 0 tests a prefix: with no --run-id the id is generated and begins with
    // "run-".
    EXPECT_EQ(get.name().rfind(j1 + "/runs/run-", 0), 0u) << get.name();
    EXPECT_NE(r.out.find("state      PENDING\nreason     WAITING_FOR_CAPACITY\n"), std::string::npos) << r.out;
    // An attempt with no state prints as unspecified, followed by its sandbox.
    EXPECT_NE(r.out.find("\nattempt 1  unspecified, " + project + "/sandboxes/sbx-"), std::string::npos) << r.out;
    EXPECT_EQ(h.log().Count("/google.longrunning.Operations/WaitOperation"), 0u);
  }
}

TEST_F(Jobs, RunWithoutAKnownEndTellsHowToGoOn) {
  seedJob();
  // Three failures with status 14 (UNAVAILABLE) make all three CreateRun calls fail; the outcome
  // is then unknown, so the advice names the request id to repeat with.
  h.fake().Script(runs + "CreateRun", fake::Scripted::Fail(14, "down", 3));
  auto r = run({"job", "run", "j1", "--request-id", "q7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Repeat the command with --request-id q7"), std::string::npos) << r.err;
  EXPECT_EQ(h.log().Count(runs + "CreateRun"), 3u);

  // A run that outlives the wait: how to keep waiting, or to repeat.
  store().PlanOperations("CreateRun", fake::PendingPlan());
  r = run({"job", "run", "j1", "--wait", "1s", "--request-id", "q8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("did not finish within 1s"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--api workloads"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--request-id q8"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Jobs, RunGetListCancelAndDelete) {
  seedJob();
  seedRun("r1", wv1::RUN_STATE_SUCCEEDED);
  wv1::Run r2 = seedRun("r2", wv1::RUN_STATE_RUNNING);
  // r2 is changed after seedRun stored it, so the second Put replaces the stored run with these
  // extra fields.
  r2.mutable_trigger()->set_kind(wv1::RUN_TRIGGER_KIND_SCHEDULE);
  r2.mutable_trigger()->set_schedule(project + "/schedules/nightly");
  *r2.mutable_trigger()->mutable_scheduled_time() = TimeUtil::SecondsToTimestamp(1767261600);
  auto* a = r2.add_attempts();
  a->set_attempt(1);
  a->set_state(wv1::RUN_ATTEMPT_STATE_FAILED);
  a->mutable_exit()->set_reason(sv1::PROCESS_EXIT_REASON_SIGNALED);
  a->mutable_exit()->set_signal(sv1::SIGNAL_KILL);
  a->set_sandbox(project + "/sandboxes/s1");
  // Attempt 2 has no sandbox, so its row ends in "starting, " with nothing after the comma.
  r2.add_attempts()->set_attempt(2);
  r2.mutable_attempts(1)->set_state(wv1::RUN_ATTEMPT_STATE_STARTING);
  r2.mutable_creator()->set_subject("ann");
  r2.mutable_creator()->set_actor("bot");
  store().Put(r2);

  auto r = run({"run", "get", "r2", "--job", "j1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A signalled attempt shows its signal in place of a code; the creator prints as subject with
  // the actor in brackets.
  EXPECT_EQ(r.out, "name       " + j1 +
                       "/runs/r2\n"
                       "state      RUNNING\n"
                       "revision   " +
                       j1 +
                       "/revisions/r1\n"
                       "trigger    schedule " +
                       project +
                       "/schedules/nightly at 2026-01-01T10:00:00Z\n"
                       "attempt 1  failed, signal KILL, " +
                       project +
                       "/sandboxes/s1\n"
                       "attempt 2  starting, \n"
                       "creator    ann (by bot)\n"
                       "created    2026-01-01T10:00:00Z\n"
                       "etag       e1\n");
  // A full name needs no --job, and is kept with one.
  for (std::vector<std::string> args : {std::vector<std::string>{"run", "get", j1 + "/runs/r1"},
                                        std::vector<std::string>{"run", "get", j1 + "/runs/r1", "--job", "other"}}) {
    // A full run name wins over --job: with "--job other" the GetRun still names j1's run.
    r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last<wv1::GetRunRequest>(runs + "GetRun").name(), j1 + "/runs/r1");
  }

  r = run({"run", "list", "--job", "j1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The TRIGGER column shows api for a run with no trigger and the schedule's last segment for r2;
  // ATTEMPTS counts attempt entries, 0 for r1.
  EXPECT_EQ(r.out,
            "ID  STATE      ATTEMPTS  TRIGGER  CREATED\n"
            "r1  SUCCEEDED  0         api      2026-01-01T10:00:00Z\n"
            "r2  RUNNING    2         nightly  2026-01-01T10:00:00Z\n");
  EXPECT_EQ(last<wv1::ListRunsRequest>(runs + "ListRuns").parent(), j1);

  // A running run cannot be deleted; cancelled, it can.
  r = run({"run", "delete", "r2", "--job", "j1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: the run " + j1 + "/runs/r2 has not ended\n")) << r.err;
  EXPECT_NE(r.err.find("RUN_NOT_ENDED"), std::string::npos) << r.err;
  // The cancel sends the etag and request id as given; the printed run then shows CANCELLED with
  // reason CANCEL_REQUESTED, and the delete that follows succeeds.
  r = run({"run", "cancel", "r2", "--job", "j1", "--etag", "e1", "--request-id", "k1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto cancel = last<wv1::CancelRunRequest>(runs + "CancelRun");
  EXPECT_EQ(cancel.name(), j1 + "/runs/r2");
  EXPECT_EQ(cancel.etag(), "e1");
  EXPECT_EQ(cancel.request_id(), "k1");
  EXPECT_NE(r.out.find("state      CANCELLED\nreason     CANCEL_REQUESTED\n"), std::string::npos) << r.out;
  r = run({"run", "delete", "r2", "--job", "j1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  " + j1 + "/runs/r2\n");
  // No --request-id was given, yet the delete sends one of its own.
  EXPECT_FALSE(last<wv1::DeleteRunRequest>(runs + "DeleteRun").request_id().empty());
  r = run({"-o", "json", "run", "delete", j1 + "/runs/r1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"" + j1 + "/runs/r1\"\n}\n");
  // A cancel that fails is the service's error alone.
  h.fake().Script(runs + "CancelRun", fake::Scripted::Fail(14, "down", 3));
  r = run({"run", "cancel", "r1", "--job", "j1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: down\n")) << r.err;
}

// Output pieces of one stream each.
wv1::ReadRunOutputResponse piece(std::vector<std::pair<int, std::string>> chunks, const std::string& next) {
  // Each pair is a stream number and its bytes; 1 is stdout and 2 is stderr, as the outputs below
  // show. next is the cursor the answer hands back.
  wv1::ReadRunOutputResponse a;
  for (auto& [stream, data] : chunks) {
    auto* c = a.add_chunks();
    c->set_stream(static_cast<sv1::ProcessOutputStream>(stream));
    c->set_data(data);
  }
  a.set_next_cursor(next);
  return a;
}

// Without --follow the command reads once and ends: stdout data to stdout, stderr data to stderr.
TEST_F(Jobs, LogsReadsOnceWithoutFollow) {
  seedJob();
  seedRun("r1", wv1::RUN_STATE_RUNNING);
  auto& out = store().RunOutputs();
  out.Append(j1 + "/runs/r1", 1, sv1::PROCESS_OUTPUT_STREAM_STDOUT, "out 1\n");
  out.Append(j1 + "/runs/r1", 1, sv1::PROCESS_OUTPUT_STREAM_STDERR, "err 1\n");
  auto r = run({"run", "logs", "r1", "--job", "j1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "out 1\n");
  EXPECT_EQ(r.err, "err 1\n");
  auto reads = all<wv1::ReadRunOutputRequest>(runs + "ReadRunOutput");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].name(), j1 + "/runs/r1");
  // A run logs without --attempt, cursor or size sends all three as their defaults: 0, empty and
  // 0.
  EXPECT_EQ(reads[0].attempt(), 0);
  EXPECT_EQ(reads[0].cursor(), "");
  EXPECT_EQ(reads[0].max_bytes(), 0);

  // An ended attempt's status is the command's only with --follow.
  sv1::ProcessExit exit;
  exit.set_code(3);
  // The attempt now ends with code 3. Without -f the command still exits 0; with -f the same
  // output is printed and the exit status is 3.
  out.End(j1 + "/runs/r1", 1, exit);
  r = run({"run", "logs", j1 + "/runs/r1", "--attempt", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last<wv1::ReadRunOutputRequest>(runs + "ReadRunOutput").attempt(), 1);
  r = run({"run", "logs", "r1", "--job", "j1", "-f"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out 1\n");
  EXPECT_EQ(r.err, "err 1\n");

  // A failed read is the service's error.
  h.fake().Script(runs + "ReadRunOutput", fake::Scripted::Fail(5, "no such attempt"));
  r = run({"run", "logs", "r1", "--job", "j1", "-f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: no such attempt\n")) << r.err;
}

TEST_F(Jobs, LogsNotesCutOutputOnceAndOnlyInText) {
  seedJob();
  seedRun("r1", wv1::RUN_STATE_FAILED);
  // Both the first and the second answer are marked truncated, yet the note appears once, before
  // the output; the last answer brings no data and repeats the cursor c2.
  auto first = piece({{1, "tail of it\n"}}, "c1");
  first.set_truncated(true);
  auto second = piece({{2, "more\n"}}, "c2");
  second.set_truncated(true);
  auto last = piece({}, "c2");
  last.mutable_exit()->set_reason(sv1::PROCESS_EXIT_REASON_TIMED_OUT);
  store().ScriptRunOutput(j1 + "/runs/r1", {first, second, last});
  // A time-out ends the followed command with 124; the stderr chunk "more\n" comes after the note,
  // on stderr.
  auto r = run({"run", "logs", "r1", "--job", "j1", "--follow"});
  EXPECT_EQ(r.status, 124);
  EXPECT_EQ(r.out, "tail of it\n");
  EXPECT_EQ(r.err,
            "kovra: output before this is no longer kept: an ended attempt keeps its last 1 MiB\n"
            "more\n"
            "Error: The process " +
                j1 + "/runs/r1 reached its timeout and was ended\n");

  // In JSON each answer is printed as one proto JSON line, empty fields left out, and no note
  // about cut output is written.
  store().ScriptRunOutput(j1 + "/runs/r1", {first, last});
  r = run({"-o", "json", "run", "logs", "r1", "--job", "j1", "-f"});
  EXPECT_EQ(r.status, 124);
  EXPECT_EQ(r.out,
            "{\"chunks\":[{\"stream\":\"PROCESS_OUTPUT_STREAM_STDOUT\",\"data\":\"dGFpbCBvZiBpdAo=\"}],"
            "\"nextCursor\":\"c1\",\"truncated\":true}\n"
            "{\"nextCursor\":\"c2\",\"exit\":{\"reason\":\"PROCESS_EXIT_REASON_TIMED_OUT\"}}\n");
  EXPECT_EQ(r.err.find("kovra: output before"), std::string::npos) << r.err;
}

// How an attempt ended becomes the status of a followed run logs: a code
// unchanged (one no status holds is 1), a signal 128 plus its number, a
// time-out 124, a lost or stopped sandbox 1.
TEST_F(Jobs, LogsFollowExitsWithTheEntrypointsStatus) {
  seedJob();
  seedRun("r1", wv1::RUN_STATE_FAILED);
  std::string name = j1 + "/runs/r1";
  struct Case {
    sv1::ProcessExitReason reason;
    int code;
    sv1::Signal signal;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {sv1::PROCESS_EXIT_REASON_EXITED, 0, sv1::SIGNAL_UNSPECIFIED, 0, ""},
      {sv1::PROCESS_EXIT_REASON_EXITED, 5, sv1::SIGNAL_UNSPECIFIED, 5, ""},
      {sv1::PROCESS_EXIT_REASON_EXITED, 300, sv1::SIGNAL_UNSPECIFIED, 1,
       "The process " + name + " exited with code 300, which no exit status holds"},
      {sv1::PROCESS_EXIT_REASON_SIGNALED, 0, sv1::SIGNAL_TERM, 143, "The process " + name + " was ended by TERM"},
      {sv1::PROCESS_EXIT_REASON_LOST, 0, sv1::SIGNAL_UNSPECIFIED, 1,
       "The process " + name + " was lost with its sandbox's node"},
      {sv1::PROCESS_EXIT_REASON_SANDBOX_STOPPED, 0, sv1::SIGNAL_UNSPECIFIED, 1,
       "The process " + name + " ended when its sandbox stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case scripts one answer that ends the attempt, so one read gives the output and the
    // exit together.
    auto a = piece({{1, "done\n"}}, "c1");
    a.mutable_exit()->set_reason(c.reason);
    a.mutable_exit()->set_code(c.code);
    a.mutable_exit()->set_signal(c.signal);
    store().ScriptRunOutput(name, {a});
    auto r = run({"run", "logs", "r1", "--job", "j1", "--follow"});
    // TERM is signal 15, so 128 + 15 = 143. Code 300 lies outside 0 to 255, so the status is 1
    // with a message. A clean exit 0 or 5 prints no error.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.err, c.error.empty() ? "" : "Error: " + c.error + "\n");
  }
}

// An answer without a cursor keeps the last one: the output is not read
// again from the start.
TEST_F(Jobs, LogsFollowKeepsTheLastCursor) {
  seedJob();
  seedRun("r1", wv1::RUN_STATE_RUNNING);
  auto done = piece({{1, "c"}}, "c3");
  auto* exit = done.mutable_exit();
  exit->set_reason(sv1::PROCESS_EXIT_REASON_SIGNALED);
  exit->set_signal(sv1::SIGNAL_KILL);
  // The second answer has an empty cursor; the third read must still ask from c1, so the cursors
  // run "", "c1", "c1".
  store().ScriptRunOutput(j1 + "/runs/r1", {piece({{1, "a"}}, "c1"), piece({{1, "b"}}, ""), done});
  auto r = run({"run", "logs", "r1", "--job", "j1", "-f"});
  // KILL is signal 9, so the status is 128 + 9 = 137.
  EXPECT_EQ(r.status, 137);
  EXPECT_EQ(r.out, "abc");
  EXPECT_EQ(r.err, "Error: The process " + j1 + "/runs/r1 was ended by KILL\n");
  std::vector<std::string> cursors;
  for (const auto& req : all<wv1::ReadRunOutputRequest>(runs + "ReadRunOutput")) cursors.push_back(req.cursor());
  EXPECT_EQ(cursors, (std::vector<std::string>{"", "c1", "c1"}));
}

// A followed attempt that writes in many pieces over time, with one read
// that finds the service unavailable in the middle: every byte is written
// once, in order, to its own stream, and the command ends with the
// entrypoint's status.
TEST_F(Jobs, LogsFollowWritesGrowingOutputOnceThroughAFailedRead) {
  seedJob();
  seedRun("r1", wv1::RUN_STATE_RUNNING);
  std::string name = j1 + "/runs/r1";
  auto& out = store().RunOutputs();
  // With pieces of 5 bytes each read returns at most 5 bytes, so the 84 bytes below take many
  // reads.
  out.SetPieceSize(5);
  std::string wantOut, wantErr;
  // Each of the 6 lines is 7 bytes on each stream: 6 × 7 × 2 = 84 bytes in all.
  for (int i = 0; i < 6; i++) {
    std::string o = "line " + std::to_string(i) + "\n", e = "warn " + std::to_string(i) + "\n";
    out.Append(name, 1, sv1::PROCESS_OUTPUT_STREAM_STDOUT, o);
    out.Append(name, 1, sv1::PROCESS_OUTPUT_STREAM_STDERR, e);
    wantOut += o;
    wantErr += e;
  }
  // The fourth read finds the service unavailable (the client retries it).
  h.fake().Script(runs + "ReadRunOutput", fake::Scripted::Delay(std::chrono::milliseconds(1), 3));
  h.fake().Script(runs + "ReadRunOutput", fake::Scripted::Fail(14, "connection reset"));
  // More output comes once the command has found nothing new twice (so it
  // has paused), then the attempt ends.
  std::string end = "o" + std::to_string(wantOut.size() + wantErr.size());
  // The writer adds output only after two reads have asked at the end cursor, so the command must
  // have paused; the two-minute deadline keeps it from waiting forever if that never happens.
  std::thread writer([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      int atEnd = 0;
      // A bool adds as 0 or 1, so this counts the reads made at the end cursor.
      for (const auto& req : all<wv1::ReadRunOutputRequest>(runs + "ReadRunOutput")) atEnd += req.cursor() == end;
      if (atEnd >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out.Append(name, 1, sv1::PROCESS_OUTPUT_STREAM_STDOUT, "late\n");
    sv1::ProcessExit exit;
    exit.set_code(3);
    // Ending with code 3 makes 3 the followed command's exit status.
    out.End(name, 1, exit);
  });
  auto started = std::chrono::steady_clock::now();
  auto r = run({"run", "logs", "r1", "--job", "j1", "--follow"});
  auto took = std::chrono::steady_clock::now() - started;
  // The thread is joined before any assertion that could return, so it never outlives the captured
  // locals.
  writer.join();
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, wantOut + "late\n");
  EXPECT_EQ(r.err, wantErr);
  // Each read asks from where the last answer ended; the failed read is
  // asked again from the same place.
  auto reads = all<wv1::ReadRunOutputRequest>(runs + "ReadRunOutput");
  // 84 bytes in pieces of 5 (17 reads), the failed read asked again, at
  // least one read that found nothing new, and the one that gets the rest
  // (on a loaded machine the late output can come in the second read at
  // the end already).
  ASSERT_GE(reads.size(), 20u);
  // The first read starts with no cursor.
  EXPECT_EQ(reads[0].cursor(), "");
  EXPECT_EQ(reads[3].cursor(), reads[4].cursor());
  int pauses = 0;
  for (size_t i = 1; i < reads.size(); i++) {
    // An empty cursor counts as offset 0; every other cursor's number follows its first character.
    long prev = reads[i - 1].cursor().empty() ? 0 : std::stol(reads[i - 1].cursor().substr(1));
    long now = std::stol(reads[i].cursor().substr(1));
    EXPECT_GE(now, prev) << i;
    // reads[4] repeats reads[3] after the failure, so it is not counted as a read that found
    // nothing new.
    if (now == prev && i != 4) pauses++;
  }
  // The reads that found nothing new were followed by a pause of a second.
  EXPECT_GE(pauses, 1);
  // Each read that found nothing new adds at least a second, so the whole command takes at least
  // pauses × 1000 ms.
  EXPECT_GE(took, std::chrono::milliseconds(1000) * pauses);
}

}  // namespace
}  // namespace kovra::e2e
