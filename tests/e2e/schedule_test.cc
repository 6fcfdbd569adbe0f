// schedule commands through the real binary against the fake platform: the
// schedule and mask each command sends, the views, and the refusals.
#include <gtest/gtest.h>

#include <google/protobuf/util/time_util.h>
#include <nlohmann/json.hpp>

#include "kovra/workloads/v1/schedule_service.pb.h"
#include "testing/fake_resource_support.h"
#include "testing/fake_workloads.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace wv1 = kovra::workloads::v1;
using google::protobuf::util::TimeUtil;

// Runs the kovra binary's schedule subcommands (create, get, list, update, pause, resume and
// delete) against the fake platform's workloads store. Each test checks the ScheduleService
// requests recorded in the call log and the text or JSON the binary prints. The fixture owns its
// Harness h and RunOptions opts and sets the API key, organization and project in SetUp, so short
// ids resolve under project. Tests that read an existing schedule call seed() first to put s1 in
// store(). last() and lastPaths() then return the newest request for a method, so each check must
// come after the run it inspects.
const std::string schedules = "/kovra.workloads.v1.ScheduleService/";
const std::string project = "organizations/acme/projects/p1";
// This is the full name the binary builds from the short id s1 under the environment's project.
const std::string s1 = project + "/schedules/s1";

class Schedules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when no built binary is available.
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    // These three variables apply to every run in this file, and no test here unsets them.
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
  // The update the last command sent: its schedule and its mask's paths.
  std::vector<std::string> lastPaths(wv1::Schedule* sent = nullptr) {
    // Accepts sent as null when only the paths matter.
    auto req = last<wv1::UpdateScheduleRequest>(schedules + "UpdateSchedule");
    if (sent) *sent = req.schedule();
    return {req.update_mask().paths().begin(), req.update_mask().paths().end()};
  }
  void seed() {
    // The seeded schedule is active, has one run argument, one label and etag e1, and leaves time
    // zone and overlap unset. The get view in GetListAndDelete mirrors these values, including the
    // blank time zone row.
    wv1::Schedule s;
    s.set_name(s1);
    s.set_state(wv1::SCHEDULE_STATE_ACTIVE);
    s.set_job("j1");
    s.set_cron("@daily");
    s.mutable_run()->mutable_overrides()->add_args("--full");
    s.mutable_labels()->insert({"team", "data"});
    *s.mutable_create_time() = TimeUtil::SecondsToTimestamp(1767261600);
    s.set_etag("e1");
    store().Put(s);
  }
  Harness h;
  RunOptions opts;
};

TEST_F(Schedules, UsageErrorsComeBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is compared exactly after "Error: ", unlike the prefix check in the
  // sandbox-policy tests. An empty --job counts as missing. --clear-labels exists only on update,
  // so create rejects it as an unknown flag.
  std::vector<Case> cases = {
      {{"schedule", "create", "--job", "j1"}, "\"kovra schedule create\" takes --job and --cron"},
      {{"schedule", "create", "--cron", "@daily", "--job", ""}, "\"kovra schedule create\" takes --job and --cron"},
      {{"schedule", "create", "a", "b", "--job", "j1", "--cron", "@daily"},
       "\"kovra schedule create\" takes 0 to 1 argument(s), got 2"},
      {{"schedule", "create", "--job", "j1", "--cron", "@daily", "--overlap", "unspecified"},
       "--overlap takes allow, skip, not \"unspecified\""},
      {{"schedule", "create", "--job", "j1", "--cron", "@daily", "--wait", "-1s"},
       "--wait takes a duration of 0 or more, not -1s"},
      {{"schedule", "create", "--job", "j1", "--cron", "@daily", "--clear-labels"}, "unknown flag: --clear-labels"},
      {{"schedule", "update", "s1", "--etag", "e1", "--request-id", "r"},
       "\"kovra schedule update\" writes at least one field: --description, --label, --job, --cron, --time-zone, "
       "--overlap, --paused, --run-env, --run-arg or --run-label"},
      {{"schedule", "update", "s1", "--label", "a=b", "--clear-labels"},
       "--label and --clear-labels exclude each other"},
      {{"schedule", "update", "s1", "--run-label", "x"}, "--run-label takes key=value, not \"x\""},
      {{"schedule", "update", "s1", "--run-env", "x"}, "--run-env takes KEY=VALUE, not \"x\""},
      {{"schedule", "update", "s1", "--overlap", ""}, "--overlap takes allow, skip, not \"\""},
      {{"schedule", "list", "x"}, "\"kovra schedule list\" takes no argument, got \"x\""},
      {{"schedule", "pause"}, "\"kovra schedule pause\" takes 1 argument(s), got 0"},
      {{"schedule", "delete", "s1", "--wait", "-1s"}, "--wait takes a duration of 0 or more, not -1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = run(c.args);
    // Usage refusals exit with status 2.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
  }
  // No case reached the fake.
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Schedules, CreateSendsTheFlagsAsTyped) {
  // The --run-arg=--full form lets a value that starts with -- through. "b c" stays one argument.
  // Uppercase ALLOW is accepted for --overlap.
  auto r = run({"schedule",  "create",      "nightly",         "--job",        "j1",          "--cron",
                "0 2 * * *", "--time-zone", "Europe/Istanbul", "--overlap",    "ALLOW",       "--run-arg=--full",
                "--run-arg", "b c",         "--run-env",       "A=1",          "--run-label", "k=v",
                "--label",   "team=data",   "--paused",        "--request-id", "c1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = last<wv1::CreateScheduleRequest>(schedules + "CreateSchedule");
  EXPECT_EQ(req.parent(), project);
  EXPECT_EQ(req.schedule_id(), "nightly");
  EXPECT_EQ(req.request_id(), "c1");
  const auto& s = req.schedule();
  EXPECT_EQ(s.job(), "j1");
  EXPECT_EQ(s.cron(), "0 2 * * *");
  EXPECT_EQ(s.time_zone(), "Europe/Istanbul");
  EXPECT_EQ(s.overlap(), wv1::SCHEDULE_OVERLAP_ALLOW);
  EXPECT_TRUE(s.paused());
  // Run arguments keep the order typed and are not split on spaces.
  EXPECT_EQ(std::vector<std::string>(s.run().overrides().args().begin(), s.run().overrides().args().end()),
            (std::vector<std::string>{"--full", "b c"}));
  EXPECT_EQ(s.run().overrides().env().at("A"), "1");
  EXPECT_EQ(s.run().labels().at("k"), "v");
  EXPECT_EQ(s.labels().at("team"), "data");
  // The output is compared only up to the line before the labels row. find gives the index of the
  // newline that starts "\nlabels ", and the +1 keeps that newline. If the row were missing,
  // npos+1 wraps to 0, so the substring is empty and the check fails.
  EXPECT_EQ(r.out.substr(0, r.out.find("\nlabels ") + 1), "name        " + project +
                                                              "/schedules/nightly\n"
                                                              "state       PAUSED\n"
                                                              "job         j1\n"
                                                              "cron        0 2 * * *\n"
                                                              "time zone   Europe/Istanbul\n"
                                                              "overlap     allow\n"
                                                              "run env     A=1\n"
                                                              "run args    --full b c\n"
                                                              "run labels  k=v\n")
      << r.out;

  // Flags not given still go out empty; a pending operation is printed.
  store().PlanOperations("CreateSchedule", fake::PendingPlan());
  // --wait 0 returns at once, so a pending operation is printed with a follow-up hint that names
  // --api workloads.
  r = run({"schedule", "create", "--job", "j1", "--cron", "@hourly", "--wait", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  req = last<wv1::CreateScheduleRequest>(schedules + "CreateSchedule");
  EXPECT_EQ(req.schedule_id(), "");
  // With no run flags, the run message is absent rather than present and empty.
  EXPECT_FALSE(req.schedule().has_run());
  EXPECT_EQ(req.schedule().overlap(), wv1::SCHEDULE_OVERLAP_UNSPECIFIED);
  EXPECT_NE(r.out.find("--api workloads"), std::string::npos) << r.out;

  // Status 14 is gRPC UNAVAILABLE. A failed create points back to its request id, which the pause
  // and update failures below do not.
  h.fake().Script(schedules + "CreateSchedule", fake::Scripted::Fail(14, "down", 3));
  r = run({"schedule", "create", "--job", "j1", "--cron", "@hourly", "--request-id", "c9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Repeat the command with --request-id c9"), std::string::npos) << r.err;
}

TEST_F(Schedules, GetListAndDelete) {
  seed();
  auto r = run({"schedule", "get", "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Unset fields still get rows: the blank time zone row ends in two spaces, and overlap prints as
  // unspecified.
  EXPECT_EQ(r.out, "name       " + s1 +
                       "\n"
                       "state      ACTIVE\n"
                       "job        j1\n"
                       "cron       @daily\n"
                       "time zone  \n"
                       "overlap    unspecified\n"
                       "run args   --full\n"
                       "labels     team=data\n"
                       "created    2026-01-01T10:00:00Z\n"
                       "etag       e1\n");

  // The job is quoted, with its embedded quote escaped as \", and placed before the user's filter,
  // joined with AND. So j"1 becomes job = "j\"1" AND state = PAUSED.
  r = run({"schedule", "list", "--job", "j\"1", "--filter", "state = PAUSED"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last<wv1::ListSchedulesRequest>(schedules + "ListSchedules").filter(),
            "job = \"j\\\"1\" AND state = PAUSED");
  EXPECT_EQ(last<wv1::ListSchedulesRequest>(schedules + "ListSchedules").parent(), project);
  EXPECT_EQ(r.out,
            "ID  STATE   JOB  CRON    TIME ZONE  NEXT FIRE\n"
            "s1  ACTIVE  j1   @daily             \n");
  // Each part of the filter works alone, and with neither flag the filter is empty.
  for (auto [args, filter] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--job", "j1"}, "job = \"j1\""}, {{"--filter", "state = ACTIVE"}, "state = ACTIVE"}, {{}, ""}}) {
    args.insert(args.begin(), {"schedule", "list"});
    r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last<wv1::ListSchedulesRequest>(schedules + "ListSchedules").filter(), filter);
  }
  // -o is accepted before the subcommand.
  r = run({"-o", "json", "schedule", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["schedules"][0]["name"], s1);

  r = run({"schedule", "delete", "s1", "--etag", "e1", "--request-id", "d1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  " + s1 + "\n");
  auto del = last<wv1::DeleteScheduleRequest>(schedules + "DeleteSchedule");
  EXPECT_EQ(del.etag(), "e1");
  EXPECT_EQ(del.request_id(), "d1");
  // After the delete, get fails with status 1, so the store no longer holds s1.
  r = run({"schedule", "get", "s1"});
  EXPECT_EQ(r.status, 1);
}

// The paths follow a fixed order whatever the order of the flags.
TEST_F(Schedules, UpdateSendsThePathsOfTheFlagsGiven) {
  seed();
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> paths;
  };
  // Each case lists flags in an arbitrary order and the mask in its fixed order. An empty
  // --description still counts as given. --run-env and --run-arg both map to run.overrides, while
  // --run-label maps to run.labels.
  std::vector<Case> cases = {
      {{"--time-zone", "UTC", "--description", "x"}, {"description", "time_zone"}},
      {{"--run-label", "a=b"}, {"run.labels"}},
      {{"--run-env", "A=1"}, {"run.overrides"}},
      {{"--paused=false", "--cron", "@hourly"}, {"cron", "paused"}},
      {{"--clear-labels"}, {"labels"}},
      {{"--run-arg", "x", "--overlap", "skip", "--label", "a=b", "--job", "j2", "--description", ""},
       {"description", "job", "labels", "overlap", "run.overrides"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"schedule", "update", "s1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The first flag identifies the case in failure output.
    SCOPED_TRACE(c.flags[0]);
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    wv1::Schedule sent;
    EXPECT_EQ(lastPaths(&sent), c.paths);
    EXPECT_EQ(sent.name(), s1);
  }
  // The last update replaced the run's arguments and labels and set the job.
  auto stored = store().Find<wv1::Schedule>(s1);
  EXPECT_EQ(stored->job(), "j2");
  EXPECT_EQ(stored->overlap(), wv1::SCHEDULE_OVERLAP_SKIP);
  ASSERT_EQ(stored->run().overrides().args_size(), 1);
  EXPECT_EQ(stored->run().overrides().args(0), "x");
  EXPECT_EQ(stored->run().overrides().env_size(), 0);
  EXPECT_EQ(stored->labels().size(), 1u);
  EXPECT_EQ(stored->labels().at("a"), "b");

  // A label-only run update leaves the overrides empty in the message.
  auto r = run({"schedule", "update", "s1", "--run-label", "c=d"});
  ASSERT_EQ(r.status, 0) << r.err;
  wv1::Schedule sent;
  lastPaths(&sent);
  // A size of 0 shows that overrides went out with nothing set.
  EXPECT_EQ(sent.run().overrides().ByteSizeLong(), 0u);

  // Four spellings of the same overlap value are each accepted, and each one sends ALLOW.
  for (const char* word : {"ALLOW", "allow", "schedule-overlap-allow", "SCHEDULE_OVERLAP_ALLOW"}) {
    r = run({"schedule", "update", "s1", "--overlap", word});
    ASSERT_EQ(r.status, 0) << word << r.err;
    lastPaths(&sent);
    EXPECT_EQ(sent.overlap(), wv1::SCHEDULE_OVERLAP_ALLOW) << word;
  }

  // A failed update is the service's error alone.
  r = run({"schedule", "update", "s1", "--cron", "@daily", "--etag", "stale"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ETAG_MISMATCH"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Repeat the command"), std::string::npos) << r.err;
}

TEST_F(Schedules, ClearLabelsCountsByItsValue) {
  seed();
  // =false neither counts as a written field nor clears labels, so the seeded team label survives.
  auto r = run({"schedule", "update", "s1", "--clear-labels=false", "--description", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastPaths(), (std::vector<std::string>{"description"}));
  EXPECT_EQ(store().Find<wv1::Schedule>(s1)->labels().at("team"), "data");

  // With =false, --clear-labels does not conflict with --label.
  r = run({"schedule", "update", "s1", "--clear-labels=false", "--label", "a=b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastPaths(), (std::vector<std::string>{"labels"}));

  // =true alone is enough to write, and it empties the labels.
  r = run({"schedule", "update", "s1", "--clear-labels=true"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastPaths(), (std::vector<std::string>{"labels"}));
  EXPECT_TRUE(store().Find<wv1::Schedule>(s1)->labels().empty());
}

TEST_F(Schedules, PauseAndResumeSendOnlyPaused) {
  seed();
  auto r = run({"schedule", "pause", "s1", "--etag", "e1", "--request-id", "p1"});
  ASSERT_EQ(r.status, 0) << r.err;
  wv1::Schedule sent;
  // Pause sends only the paused path, together with the etag and request id given. Every other
  // schedule field is left empty.
  EXPECT_EQ(lastPaths(&sent), std::vector<std::string>{"paused"});
  EXPECT_TRUE(sent.paused());
  EXPECT_EQ(sent.etag(), "e1");
  EXPECT_EQ(sent.job(), "");
  EXPECT_EQ(last<wv1::UpdateScheduleRequest>(schedules + "UpdateSchedule").request_id(), "p1");
  EXPECT_NE(r.out.find("\nstate      PAUSED\n"), std::string::npos) << r.out;

  // resume accepts the full resource name as well as the short id.
  r = run({"-o", "json", "schedule", "resume", s1});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastPaths(&sent), std::vector<std::string>{"paused"});
  EXPECT_FALSE(sent.paused());
  // No --request-id was passed, so the binary generated one.
  EXPECT_FALSE(last<wv1::UpdateScheduleRequest>(schedules + "UpdateSchedule").request_id().empty());
  // In JSON the state is printed as its full enum name.
  EXPECT_EQ(nlohmann::json::parse(r.out)["state"], "SCHEDULE_STATE_ACTIVE");

  // Pause fails with UNAVAILABLE. Unlike the create failure above, it shows no hint to repeat with
  // a request id.
  h.fake().Script(schedules + "UpdateSchedule", fake::Scripted::Fail(14, "down", 3));
  r = run({"schedule", "pause", "s1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: down\n")) << r.err;
  EXPECT_EQ(r.err.find("Repeat the command"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kovra::e2e
