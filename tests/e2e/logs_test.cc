// The logs command through the real binary against the fake observability
// service: the filters built from the flags, the list's pages and notes,
// the line format, and following: tails that end, fail or break off and are
// picked up again from their resume token, interrupts at any moment, and a
// standard output that goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "google/rpc/error_details.pb.h"
#include "kovra/observability/v1/log_entry_service.pb.h"
#include "testing/fake_log_entries.h"
#include "testing/tcp_proxy.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace ov1 = kovra::observability::v1;
using fake::FakeLogEntries;
using fake::LogEntryAt;
using Step = FakeLogEntries::Step;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Full gRPC method path of the list call, used to pick its requests out of the harness log by
// method.
constexpr const char* listMethod = "/kovra.observability.v1.LogEntryService/ListLogEntries";
constexpr const char* tailMethod = "/kovra.observability.v1.LogEntryService/TailLogEntries";
const std::string project = "organizations/acme/projects/etl";
// What the program writes to standard error when a list finds nothing.
// FlagsBuildTheFilterInItsOrder expects it on every case because no entries are put into the fake
// there.
const char* const noneNote = "No log entries match in the last hour, or from --since to --until.\n";

// kovra running in the background with its output on pipes, for the tests
// that signal it or stop reading its output while it follows.
class Running {
 public:
  // The environment is exactly the given map, since nothing is inherited from the test process.
  // Standard input comes from /dev/null and standard output and error go to two pipes that the
  // test reads.
  Running(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment) {
    // An ignored signal stays ignored across exec, and no spawn attributes reset it. So the child
    // also ignores SIGPIPE, and once the reader is gone a write fails with EPIPE instead of
    // killing it. OutputThatGoesAwayEndsTheFollowWithoutReconnecting relies on this.
    signal(SIGPIPE, SIG_IGN);
    int out[2], err[2];
    // With close-on-exec the read ends never reach the child, so closing out_ leaves the pipe with
    // no reader at all. dup2 clears the flag on descriptors 1 and 2 only.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string binary = Harness::Binary();
    std::vector<std::string> words = {binary};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must live until posix_spawn returns.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    for (const auto& [k, v] : environment) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write ends so that read() returns 0 once the child and its descendants
    // exit. Without this, Pump would never see the end of the pipe and Wait would run to its
    // deadline.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start kovra");
  }
  // pid_ is set to -1 once Wait has reaped the child, so only a child still running, or one never
  // waited for, is killed and reaped here.
  ~Running() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads standard output until it holds `lines` lines; false after timeout.
  bool WaitForLines(size_t lines, milliseconds timeout = std::chrono::minutes(2)) {
    auto end = Clock::now() + timeout;
    // Counts newlines over everything read so far, so lines already collected count toward the
    // target. For example, WaitForLines(4) after WaitForLines(3) needs only one more line.
    while (std::count(out.begin(), out.end(), '\n') < static_cast<long>(lines)) {
      // Pump returns false at end of file as well as at the deadline. A program that exits early
      // therefore ends the wait at once instead of timing out.
      if (Clock::now() >= end || !Pump(out_, out, end)) return false;
    }
    return true;
  }

  // Stops reading standard output: the program's next write fails.
  void CloseOutput() {
    // After this there is no reader, so the child's next write to standard output gets EPIPE.
    // Later Wait calls skip standard output because out_ is negative.
    close(out_);
    out_ = -1;
  }

  void Signal(int sig) { kill(pid_, sig); }

  // Waits for the exit, reading what is left; -1 after the timeout.
  int Wait(milliseconds timeout = std::chrono::minutes(2)) {
    auto end = Clock::now() + timeout;
    // Pump returns true on a poll timeout, so this loop keeps going until end of file or the
    // deadline, not merely until the pipe is momentarily empty.
    while (out_ >= 0 && Pump(out_, out, end)) {
    }
    while (err_ >= 0 && Pump(err_, err, end)) {
    }
    int status = 0;
    while (Clock::now() < end) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Clearing pid_ stops the destructor from killing a process id that is no longer ours.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return -1;
  }

  std::string out, err;

 private:
  // Reads once from fd into into; false at its end or the deadline.
  bool Pump(int& fd, std::string& into, Clock::time_point end) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or poll error counts as "nothing yet" and returns true. Only a read of 0 or
    // less marks the end.
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) return true;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      // fd is taken by reference, so closing it here also sets the member to -1. Later Pump and
      // destructor calls then skip it.
      close(fd);
      fd = -1;
      return false;
    }
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

class Logs : public ::testing::Test {
 protected:
  // The organization and project variables give the parent "organizations/acme/projects/etl" that
  // the tests expect in every request. fake points into the harness h and is valid as long as h
  // is.
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_ORGANIZATION"] = "acme";
    opts.env["KOVRA_PROJECT"] = "etl";
    fake = h.fake().service<FakeLogEntries>();
  }

  RunResult logs(std::vector<std::string> args, RunOptions o = {}) {
    // emplace never overwrites, so a variable the caller already put in o.env wins over the
    // fixture's value.
    for (const auto& [k, v] : opts.env) o.env.emplace(k, v);
    args.insert(args.begin(), "logs");
    return h.Run(args, o);
  }

  // Starts from the harness environment and lays the fixture variables over it. A non-empty
  // endpoint replaces the observability endpoint, for example to route the program through a
  // proxy.
  std::unique_ptr<Running> start(std::vector<std::string> args, const std::string& endpoint = "") {
    auto env = h.Environment();
    for (const auto& [k, v] : opts.env) env[k] = v;
    if (!endpoint.empty()) env["KOVRA_OBSERVABILITY_ENDPOINT"] = endpoint;
    args.insert(args.begin(), "logs");
    return std::make_unique<Running>(args, env);
  }

  // Parses the logged list requests in the order they were logged. A request that fails to parse
  // is recorded as a test failure and still appended, as an empty request.
  std::vector<ov1::ListLogEntriesRequest> lists() {
    std::vector<ov1::ListLogEntriesRequest> out;
    for (const auto& c : h.log().Calls(listMethod)) {
      ov1::ListLogEntriesRequest r;
      EXPECT_TRUE(c.ParseRequest(&r));
      out.push_back(r);
    }
    return out;
  }

  // n entries e1..en, one second apart, newest first.
  static std::vector<ov1::LogEntry> entries(int n) {
    std::vector<ov1::LogEntry> out;
    for (int i = n; i >= 1; i--) out.push_back(LogEntryAt("e" + std::to_string(i), i, "line " + std::to_string(i)));
    return out;
  }

  static std::string line(int i) {
    char t[64];
    std::snprintf(t, sizeof t, "2026-12-09T10:%02d:%02d.000Z", i / 60, i % 60);
    return std::string(t) + " INFO     services/web@sbx-1 line " + std::to_string(i) + "\n";
  }

  Harness h;
  RunOptions opts;
  FakeLogEntries* fake = nullptr;
};

// The order of the errors shows up where one command has several faults. With --follow --until 1h
// --stream x the stream value is rejected first. With --since nope, the --follow/--until clash is
// reported before the time is parsed. With --limit 0 and a bad --since, the time error wins.
TEST_F(Logs, UsageErrorsComeFirstInTheirOrderAndCallNothing) {
  const std::string timeText =
      " takes a duration back from now (30m, 2h, 7d) or an RFC 3339 time (2026-12-09T10:00:00Z), not ";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"a"}, "\"kovra logs\" takes no argument, got \"a\""},
      {{"--service", "a", "--job", "b"}, "--service and --job each name the workload; give one"},
      {{"--service", "a", "--worker", "b", "--owner", "c"},
       "--service and --worker and --owner each name the workload; give one"},
      {{"--owner", "web", "--revision", "r1"},
       "--revision takes a revision's name (services/web/revisions/r1), or its id with --service, --worker, --agent "
       "or --job"},
      {{"--service", "web", "--session", "s1"},
       "--session takes a session's name (agents/support/sessions/s1), or its id with --agent"},
      {{"--agent", "a", "--run", "r1"}, "--run takes a run's name (jobs/nightly/runs/r1), or its id with --job"},
      {{"--process", "p1"},
       "--process takes a process's name (sandboxes/sbx-1/processes/p1), or its id with --sandbox"},
      {{"--stream", "stdout,stderr"}, "--stream takes platform, stderr, stdout, not \"stdout,stderr\""},
      {{"--stream", ""}, "--stream takes platform, stderr, stdout, not \"\""},
      {{"--severity", "unspecified"}, "--severity takes critical, debug, error, info, warning, not \"unspecified\""},
      {{"--follow", "--until", "1h"}, "--until ends a list; --follow has no end"},
      {{"--follow", "--until", "1h", "--stream", "x"}, "--stream takes platform, stderr, stdout, not \"x\""},
      {{"--follow", "--until", "1h", "--since", "nope"}, "--until ends a list; --follow has no end"},
      {{"--since", "1d12h"}, "--since" + timeText + "\"1d12h\""},
      {{"--since", "0s"}, "--since" + timeText + "\"0s\""},
      {{"--since", "-5m"}, "--since" + timeText + "\"-5m\""},
      {{"--since", "30"}, "--since" + timeText + "\"30\""},
      {{"--since", "1.5d"}, "--since" + timeText + "\"1.5d\""},
      {{"--since", "2026-12-09"}, "--since" + timeText + "\"2026-12-09\""},
      {{"--since", "106752d"}, "--since" + timeText + "\"106752d\""},
      {{"--until", "99999999999999999d"}, "--until" + timeText + "\"99999999999999999d\""},
      {{"--limit", "0", "--since", "1.5d"}, "--since" + timeText + "\"1.5d\""},
      {{"--limit", "0"}, "--limit takes a number of entries, 1 or more (0 only with --follow)"},
      {{"--limit", "-1", "--follow"}, "--limit takes a number of entries, 1 or more (0 only with --follow)"},
  };
  for (const auto& c : cases) {
    // Without a credential or an endpoint: these come before the settings.
    RunOptions o;
    // Each case runs with the observability endpoint unset and none of the fixture's variables, so
    // a usage error must be found before any setting is read.
    o.unset = {"KOVRA_OBSERVABILITY_ENDPOINT"};
    auto args = c.args;
    args.insert(args.begin(), "logs");
    auto r = h.Run(args, o);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Checked once after all cases: none of the runs made any call.
  EXPECT_TRUE(h.log().Calls().empty());
}

// The filter keeps a fixed order however the flags are given: workload, the
// revision/session/run/process name, streams, severity, then since and then until. Case four gives
// --until before --since and still gets since first. Times are turned to UTC with trailing zero
// fractions dropped: 10:00:00+02:00 becomes 08:00:00Z, and .500 becomes .5.
TEST_F(Logs, FlagsBuildTheFilterInItsOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string filter;
  } cases[] = {
      {{}, ""},
      {{"--service", "", "--text", "x"}, ""},
      {{"--service", "web", "--revision", "r1", "--stream", "stdout", "--stream", "stderr", "--since",
        "2026-12-09T08:00:00.500+00:00"},
       "owner = \"services/web\" AND revision = \"services/web/revisions/r1\" AND stream = STDOUT AND stream = STDERR "
       "AND time >= \"2026-12-09T08:00:00.5Z\""},
      {{"--sandbox", "x\"y\\z", "--severity", "Warning", "--until", "2026-12-09T10:00:00+02:00", "--since",
        "2026-12-09T07:00:00.123456789Z"},
       "sandbox = \"x\\\"y\\\\z\" AND severity >= WARNING AND time >= \"2026-12-09T07:00:00.123456789Z\" AND time <= "
       "\"2026-12-09T08:00:00Z\""},
      {{"--agent", "support", "--session", "s1", "--severity", "log-severity-error"},
       "owner = \"agents/support\" AND session = \"agents/support/sessions/s1\" AND severity >= ERROR"},
      {{"--owner", "projects/p/agents/a", "--session", "s1"},
       "owner = \"projects/p/agents/a\" AND session = \"projects/p/agents/a/sessions/s1\""},
      {{"--service", "web", "--session", "agents/x/sessions/s1"},
       "owner = \"services/web\" AND session = \"agents/x/sessions/s1\""},
      {{"--job", "nightly", "--run", "r1", "--stream", "platform"},
       "owner = \"jobs/nightly\" AND run = \"jobs/nightly/runs/r1\" AND stream = PLATFORM"},
      {{"--sandbox", "sbx-1", "--process", "p1"}, "sandbox = \"sbx-1\" AND process = \"sandboxes/sbx-1/processes/p1\""},
      {{"--worker", "queue", "--stream", "stdout", "--stream", "stdout"},
       "owner = \"workers/queue\" AND stream = STDOUT AND stream = STDOUT"},
  };
  for (const auto& c : cases) {
    // Clearing the log between cases leaves lists() with only this run's request.
    h.log().Clear();
    auto r = logs(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto sent = lists();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].filter(), c.filter);
    EXPECT_EQ(sent[0].parent(), project);
    EXPECT_EQ(sent[0].order_by(), "time desc");
    // With no --limit the page asks for 100. This matches the 100 entries that
    // MoreThanTheLimitEndsWithTheNoteInTextOnly shows by default.
    EXPECT_EQ(sent[0].page_size(), 100);
    EXPECT_EQ(sent[0].page_token(), "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, noneNote);
  }
  h.log().Clear();
  // --text goes into the request's own text field with its quotes unescaped, and the filter stays
  // empty.
  auto r = logs({"--text", "A \"b\""});
  ASSERT_EQ(lists().size(), 1u);
  EXPECT_EQ(lists()[0].text(), "A \"b\"");
  EXPECT_EQ(lists()[0].filter(), "");
}

TEST_F(Logs, RelativeBoundsCountBackFromNow) {
  auto r = logs({"--since", "7d", "--until", "90m"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto sent = lists();
  ASSERT_EQ(sent.size(), 1u);
  std::smatch m;
  std::string filter = sent[0].filter();
  // The captures stop before the Z, so parse reads only up to the seconds; any fraction is left
  // unparsed.
  ASSERT_TRUE(std::regex_match(filter, m, std::regex("time >= \"([0-9T:.-]+)Z\" AND time <= \"([0-9T:.-]+)Z\"")))
      << filter;
  auto parse = [](const std::string& s) {
    std::tm tm{};
    strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    // timegm reads the fields as UTC, which matches the Z that the regex requires.
    return static_cast<int64_t>(timegm(&tm));
  };
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Both bounds must be within 30 s of now minus the duration: 7 × 86400 s for 7d and 90 × 60 s
  // for 90m.
  EXPECT_NEAR(static_cast<double>(parse(m[1])), static_cast<double>(now - 7 * 86400), 30);
  EXPECT_NEAR(static_cast<double>(parse(m[2])), static_cast<double>(now - 90 * 60), 30);
}

// A limit of 2500 over 3000 entries asks for what is still needed, capped per page: 1000, then
// 1000, then 500. The newest 2500 are e3000 down to e501, printed oldest first, so the first line
// is e501 and the last e3000. Standard error stays empty although more entries match, because JSON
// output gets no note.
TEST_F(Logs, PagesAskForWhatIsStillNeededAndPrintOldestFirst) {
  fake->Put(entries(3000));
  auto r = logs({"-o", "json", "--limit", "2500"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<int> sizes;
  for (const auto& req : lists()) sizes.push_back(req.page_size());
  EXPECT_EQ(sizes, (std::vector<int>{1000, 1000, 500}));
  std::vector<std::string> lines;
  std::stringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2500u);
  EXPECT_EQ(lines.front().rfind("{\"name\":\"tenants/t1/organizations/acme/projects/etl/logEntries/e501\",", 0), 0u)
      << lines.front();
  EXPECT_NE(lines.back().find("/logEntries/e3000\""), std::string::npos);
}

TEST_F(Logs, MoreThanTheLimitEndsWithTheNoteInTextOnly) {
  fake->Put(entries(250));
  auto r = logs({});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  // The default limit keeps the newest 100 of 250 entries, 151 to 250, printed oldest first.
  for (int i = 151; i <= 250; i++) want += line(i);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "The newest 100 entries are shown, and more match: raise --limit or narrow --since.\n");

  // Exactly the limit on a last page: no note.
  fake->Put(entries(100));
  r = logs({});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 100);
}

// The queued first page carries an entry and a next-page token, and the scripted failure uses code
// 7 (PERMISSION_DENIED). The exit is 1 and standard output stays empty, so no entry is printed
// before the listing is complete.
TEST_F(Logs, FailedPageCallsPrintNothing) {
  fake->Put(entries(150));
  fake->QueuePage([] {
    ov1::ListLogEntriesResponse p;
    *p.add_log_entries() = LogEntryAt("x", 1, "x");
    p.set_next_page_token("page-1");
    return p;
  }());
  h.fake().Script(listMethod, fake::Scripted::Fail(7, "not allowed to read logs", 1));
  auto r = logs({"--limit", "150"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: not allowed to read logs"), std::string::npos) << r.err;
}

// Each queued page points to "same". The second answer repeats the token just sent, which stops
// the listing after two calls with an error naming the token. The limit of 1000 keeps the limit
// from ending it first.
TEST_F(Logs, RepeatedPageTokenEndsTheListingWithAnError) {
  for (int i = 0; i < 3; i++) {
    ov1::ListLogEntriesResponse p;
    *p.add_log_entries() = LogEntryAt("x" + std::to_string(i), i, "x");
    p.set_next_page_token("same");
    fake->QueuePage(p);
  }
  auto r = logs({"--limit", "1000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("same"), std::string::npos) << r.err;
  EXPECT_EQ(lists().size(), 2u);
}

TEST_F(Logs, LinesShowTimeSeverityAndSource) {
  const std::string p = "tenants/t1/organizations/acme/projects/etl/";
  // Inserting at the front keeps the list newest first like the service's answer. Because the
  // program prints oldest first, the expected lines follow the order of the add calls.
  std::vector<ov1::LogEntry> list;  // newest first
  auto add = [&](std::function<void(ov1::LogEntry&)> f) {
    ov1::LogEntry e;
    e.set_name(p + "logEntries/n" + std::to_string(list.size()));
    f(e);
    list.insert(list.begin(), e);
  };
  add([&](ov1::LogEntry& e) {
    // 1796810400 s is 2026-12-09T10:00:00Z, and 250000000 ns prints as .250.
    e.mutable_time()->set_seconds(1796810400);
    e.mutable_time()->set_nanos(250000000);
    e.set_severity(ov1::LOG_SEVERITY_ERROR);
    e.set_owner(p + "services/web");
    e.set_sandbox(p + "sandboxes/sbx-1");
    e.set_text("boom");
  });
  add([&](ov1::LogEntry&) {});
  add([&](ov1::LogEntry& e) {
    // This entry has no time, so its receive time is printed. 999999999 ns prints as .999, cut and
    // not rounded up to the next second.
    e.mutable_receive_time()->set_seconds(1796810401);
    e.mutable_receive_time()->set_nanos(999999999);
    // A severity value outside the named ones is printed as its number, 9.
    e.set_severity(static_cast<ov1::LogSeverity>(9));
    e.set_run(p + "jobs/nightly/runs/r1");
    // Attempt 1 prints the bare run name; the next entry's attempt 3 appends "#3".
    e.set_attempt(1);
    e.set_text("a\tb");
  });
  add([&](ov1::LogEntry& e) {
    e.set_severity(ov1::LOG_SEVERITY_CRITICAL);
    e.set_run(p + "jobs/nightly/runs/r1");
    e.set_attempt(3);
  });
  add([&](ov1::LogEntry& e) {
    e.set_session(p + "agents/a/sessions/s1");
    e.set_run(p + "jobs/nightly/runs/r1");
    e.set_owner(p + "agents/a");
    // The payload is printed as compact JSON with sorted keys. <, >, & and U+2028 are escaped, and
    // 1e21 and 1e-7 are written in exponent form.
    auto& f = *e.mutable_json_payload()->mutable_fields();
    f["b"].set_number_value(1);
    f["a"].set_string_value("<x>&\xe2\x80\xa8");
    f["c"].mutable_list_value()->add_values()->set_number_value(1e21);
    f["c"].mutable_list_value()->add_values()->set_number_value(1e-7);
    f["c"].mutable_list_value()->add_values()->set_null_value(google::protobuf::NULL_VALUE);
  });
  add([&](ov1::LogEntry& e) {
    // A sandbox name outside the tenant prefix is shown from "sandboxes/" on. This entry's NaN
    // payload prints as empty text.
    e.set_sandbox("projects/etl/sandboxes/sbx-2");
    e.mutable_json_payload()->mutable_fields()->operator[]("n").set_number_value(std::nan(""));
  });
  add([&](ov1::LogEntry& e) { e.set_owner("workers/q"); });
  fake->Put(list);
  auto r = logs({});
  ASSERT_EQ(r.status, 0) << r.err;
  // Missing fields print "-". The tenant and project prefix is cut from every shown name. Session
  // is shown in preference to run and owner, and owner@sandbox is shown when both are set.
  EXPECT_EQ(
      r.out,
      "2026-12-09T10:00:00.250Z ERROR    services/web@sbx-1 boom\n"
      "- -        - \n"
      "2026-12-09T10:00:01.999Z 9        jobs/nightly/runs/r1 a\tb\n"
      "- CRITICAL jobs/nightly/runs/r1#3 \n"
      "- -        agents/a/sessions/s1 {\"a\":\"\\u003cx\\u003e\\u0026\\u2028\",\"b\":1,\"c\":[1e+21,1e-7,null]}\n"
      "- -        sandboxes/sbx-2 \n"
      "- -        workers/q \n");
}

// Splits a millisecond delay into seconds and nanoseconds: 1500 ms gives 1 s and 500000000 ns.
google::rpc::RetryInfo retryAfter(milliseconds d) {
  google::rpc::RetryInfo r;
  r.mutable_retry_delay()->set_seconds(d.count() / 1000);
  r.mutable_retry_delay()->set_nanos(static_cast<int32_t>(d.count() % 1000 * 1000000));
  return r;
}

// Code 14 is gRPC UNAVAILABLE. The RetryInfo detail tells the program how long to wait before
// opening the tail again.
fake::Scripted unavailable(milliseconds retry) {
  return fake::Scripted::Fail(14, "tail store restarting").With(retryAfter(retry));
}

TEST_F(Logs, FollowReopensAtOnceFromTheLastTokenAndStopsOnInterrupt) {
  // The first tail answers once with no entry (token r1), then with e1 (token r2), then ends. The
  // program opens the next tail with the newest token, r2.
  fake->ScriptTail({Step::Send({}, "r1"), Step::Send({LogEntryAt("e1", 1, "line 1")}, "r2"), Step::End()});
  fake->ScriptTail({Step::Hang()});
  auto k = start({"-f", "--limit", "0", "--job", "nightly"});
  ASSERT_TRUE(k->WaitForLines(1)) << k->err;
  ASSERT_TRUE(fake->WaitForTails(2, std::chrono::minutes(2)));
  k->Signal(SIGINT);
  EXPECT_EQ(k->Wait(), 0);
  EXPECT_EQ(k->out, line(1));
  EXPECT_EQ(k->err, "");
  // With --limit 0 there is no history, so no list call is made at all.
  EXPECT_EQ(h.log().Count(listMethod), 0u);
  // The fake sees the cancel of the hanging tail a moment after the program
  // has gone.
  auto tails = fake->Tails();
  for (int i = 0; i < 200 && tails.size() == 2 && !tails[1].ended; i++) {
    std::this_thread::sleep_for(milliseconds(10));
    tails = fake->Tails();
  }
  ASSERT_EQ(tails.size(), 2u);
  EXPECT_EQ(tails[0].request.parent(), project);
  EXPECT_EQ(tails[0].request.filter(), "owner = \"jobs/nightly\"");
  EXPECT_EQ(tails[0].request.resume_token(), "");
  EXPECT_EQ(tails[1].request.resume_token(), "r2");
  ASSERT_TRUE(tails[0].ended);
  // The tail that ended had delivered an entry, so the next one opens at once. That is well under
  // the pause of about eight seconds seen in QuietEndPausesAndRetryDelaysAreCapped.
  EXPECT_LT(tails[1].began - *tails[0].ended, milliseconds(5000));
  EXPECT_TRUE(tails[1].cancelled);
}

TEST_F(Logs, HistoryFollowsTheFirstAnswerAndIsNotRepeated) {
  fake->Put(entries(3));
  fake->ScriptTail({Step::Send({LogEntryAt("t1", 10, "line 10")}, "r1"), Step::End()});
  fake->ScriptTail({Step::Send({LogEntryAt("e3", 3, "line 3"), LogEntryAt("t2", 11, "line 11")}, "r2"), Step::Hang()});
  // --limit 5 with --follow asks for five entries of history, bounded by --since. The tail filter
  // in the last check carries the workload only, without the time bound.
  auto k = start({"--follow", "--limit", "5", "--service", "web", "--since", "2026-12-09T09:00:00Z"});
  ASSERT_TRUE(k->WaitForLines(5)) << k->out << k->err;
  k->Signal(SIGTERM);
  EXPECT_EQ(k->Wait(), 0);
  EXPECT_EQ(k->out, line(10) + line(1) + line(2) + line(3) + line(11));
  EXPECT_EQ(k->err, "");
  auto sent = lists();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].filter(), "owner = \"services/web\" AND time >= \"2026-12-09T09:00:00Z\"");
  EXPECT_EQ(sent[0].page_size(), 5);
  EXPECT_EQ(fake->Tails()[0].request.filter(), "owner = \"services/web\"");
}

TEST_F(Logs, BrokenTailsArePickedUpAgainWithEveryEntryOnceInOrder) {
  // The proxy stands between the program and the fake so that the open connection can be broken
  // from the test.
  fake::TcpProxy proxy(h.fake().port("observability"));
  // The five scripted tails cover each way a tail can end: a retryable failure after an entry, a
  // normal end, a connection broken while hanging, a failure after an empty answer, and a last
  // tail that stays open.
  fake->ScriptTail({Step::Send({LogEntryAt("e1", 1, "line 1")}, "r1"), Step::Fail(unavailable(milliseconds(100)))});
  fake->ScriptTail({Step::Send({LogEntryAt("e2", 2, "line 2")}, "r2"), Step::End()});
  fake->ScriptTail({Step::Send({LogEntryAt("e3", 3, "line 3")}, "r3"), Step::Hang()});
  fake->ScriptTail({Step::Send({}, ""), Step::Fail(unavailable(milliseconds(100)))});
  fake->ScriptTail({Step::Send({LogEntryAt("e4", 4, "line 4")}, "r4"), Step::Hang()});
  auto k = start({"-f", "--limit", "0"}, proxy.url());
  ASSERT_TRUE(k->WaitForLines(3)) << k->out << k->err;
  // Waiting for three lines first means the third tail is open and hanging when its connection is
  // broken.
  ASSERT_GE(proxy.Drop(), 1);
  ASSERT_TRUE(k->WaitForLines(4)) << k->out << k->err;
  k->Signal(SIGINT);
  EXPECT_EQ(k->Wait(), 0);
  EXPECT_EQ(k->out, line(1) + line(2) + line(3) + line(4));
  EXPECT_EQ(k->err, "");
  std::vector<std::string> tokens;
  for (const auto& t : fake->Tails()) tokens.push_back(t.request.resume_token());
  // The fourth tail answered nothing new: the token stays r3.
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "r1", "r2", "r3", "r3"}));
}

TEST_F(Logs, ThirdFailureInARowWithoutAnswerEndsWithTheServiceError) {
  // This tail fails before any answer, so it counts as one failure in a row and is retried after
  // its 50 ms delay.
  fake->ScriptTail({Step::Fail(unavailable(milliseconds(50)))});
  fake->ScriptTail({Step::Send({LogEntryAt("e1", 1, "line 1")}, "r1"), Step::Fail(unavailable(milliseconds(50)))});
  for (int i = 0; i < 3; i++) fake->ScriptTail({Step::Fail(unavailable(milliseconds(50)))});
  auto k = start({"-f", "--limit", "0"});
  // The fifth scripted tail is never opened: the run ends after the fourth, with exit 1.
  EXPECT_EQ(k->Wait(), 1);
  EXPECT_EQ(k->out, line(1));
  EXPECT_EQ(k->err.rfind("Error: tail store restarting\n", 0), 0u) << k->err;
  // The answered second tail reset the count: it and two more failed, then
  // the end.
  EXPECT_EQ(fake->Tails().size(), 4u);
}

TEST_F(Logs, OtherFailuresEndAtOnce) {
  // Code 3 is gRPC INVALID_ARGUMENT. Unlike UNAVAILABLE it is not retried, so one tail is opened
  // and the run exits 1.
  fake->ScriptTail({Step::Fail(fake::Scripted::Fail(3, "bad filter"))});
  auto k = start({"-f", "--limit", "0"});
  EXPECT_EQ(k->Wait(), 1);
  EXPECT_EQ(k->err.rfind("Error: bad filter\n", 0), 0u) << k->err;
  EXPECT_EQ(fake->Tails().size(), 1u);
}

// A tail that ends without any answer is followed by a pause of at least 7.8 s. The 20 s retry
// delay asked for by the second tail is cut to the same range, under 15 s.
TEST_F(Logs, QuietEndPausesAndRetryDelaysAreCapped) {
  fake->ScriptTail({Step::End()});
  fake->ScriptTail({Step::Fail(unavailable(milliseconds(20000)))});
  fake->ScriptTail({Step::Hang()});
  auto k = start({"-f", "--limit", "0"});
  ASSERT_TRUE(fake->WaitForTails(3, std::chrono::minutes(2)));
  k->Signal(SIGINT);
  EXPECT_EQ(k->Wait(), 0);
  auto tails = fake->Tails();
  ASSERT_EQ(tails.size(), 3u);
  auto gap1 = tails[1].began - *tails[0].ended;
  auto gap2 = tails[2].began - *tails[1].ended;
  EXPECT_GE(gap1, milliseconds(7800));
  EXPECT_LT(gap1, milliseconds(15000));
  EXPECT_GE(gap2, milliseconds(7800));
  EXPECT_LT(gap2, milliseconds(15000));
}

TEST_F(Logs, TailsEndedAfterOnlyEmptyAnswersWaitThePauseOnesWithEntriesDoNot) {
  // A service that ends every tail after one empty answer.
  fake->ScriptTail({Step::Send({LogEntryAt("e1", 1, "line 1")}, "r1"), Step::End()});
  // Fifty scripted empty tails keep the fake from running out of steps before the test stops the
  // program.
  for (int i = 0; i < 50; i++) fake->ScriptTail({Step::Send({}, "q" + std::to_string(i)), Step::End()});
  auto k = start({"-f", "--limit", "0"});
  ASSERT_TRUE(k->WaitForLines(1)) << k->err;
  ASSERT_TRUE(fake->WaitForTails(2, milliseconds(5000)));
  // The tail with an entry is opened again at once; the empty one that
  // follows is not opened again within the next second and a half.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(fake->Tails().size(), 2u);
  // The third tail comes only after the pause, so this wait allows 12 s.
  ASSERT_TRUE(fake->WaitForTails(3, milliseconds(12000)));
  k->Signal(SIGINT);
  EXPECT_EQ(k->Wait(), 0);
  EXPECT_EQ(k->out, line(1));
  EXPECT_EQ(k->err, "");
  auto tails = fake->Tails();
  ASSERT_EQ(tails.size(), 3u);
  ASSERT_TRUE(tails[0].ended && tails[1].ended);
  EXPECT_LT(tails[1].began - *tails[0].ended, milliseconds(1000));
  EXPECT_GE(tails[2].began - *tails[1].ended, milliseconds(7800));
  // The empty answer's token is still the one picked up from.
  EXPECT_EQ(tails[1].request.resume_token(), "r1");
  // The empty answer's token q0 replaces r1 even though it brought no entry.
  EXPECT_EQ(tails[2].request.resume_token(), "q0");
}

TEST_F(Logs, InterruptDuringAnyWaitEndsWithSuccessAndNothingMore) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int sig;
  } cases[] = {
      {"an open tail", {Step::Send({}, "r1"), Step::Hang()}, SIGINT},
      {"a back-off", {Step::Fail(unavailable(milliseconds(7000)))}, SIGINT},
      {"a pause", {Step::End()}, SIGINT},
      {"a back-off", {Step::Fail(unavailable(milliseconds(7000)))}, SIGTERM},
      {"a pause", {Step::End()}, SIGTERM},
  };
  for (const auto& c : cases) {
    // Each case gets its own harness and fake, so exactly one tail is scripted and counted per
    // case.
    Harness fresh;
    auto* f = fresh.fake().service<FakeLogEntries>();
    f->ScriptTail(c.steps);
    auto env = fresh.Environment();
    for (const auto& [k, v] : opts.env) env[k] = v;
    // --limit 3 also lists history first. The fake has no entries, yet standard error must stay
    // empty, so the none-match note is not written while following.
    Running k({"logs", "-f", "--limit", "3"}, env);
    ASSERT_TRUE(f->WaitForTails(1, std::chrono::minutes(2))) << c.what;
    // The half second lets the program reach the open tail, the back-off or the pause before the
    // signal arrives.
    std::this_thread::sleep_for(milliseconds(500));
    auto sent = Clock::now();
    k.Signal(c.sig);
    EXPECT_EQ(k.Wait(), 0) << c.what;
    // The 7 s back-off and the pause are both cut short by the signal: the exit comes within 5 s,
    // and no second tail is opened.
    EXPECT_LT(Clock::now() - sent, milliseconds(5000)) << c.what;
    EXPECT_EQ(k.out, "") << c.what;
    EXPECT_EQ(k.err, "") << c.what;
    EXPECT_EQ(f->Tails().size(), 1u) << c.what;
  }
}

TEST_F(Logs, OutputThatGoesAwayEndsTheFollowWithoutReconnecting) {
  // The sleeps keep later entries coming after the test closes its end. The next write then fails
  // while the tail is still open.
  fake->ScriptTail({Step::Send({LogEntryAt("e1", 1, "line 1")}, "r1"), Step::Sleep(milliseconds(500)),
                    Step::Send({LogEntryAt("e2", 2, "line 2")}, "r2"), Step::Sleep(milliseconds(500)),
                    Step::Send({LogEntryAt("e3", 3, "line 3")}, "r3"), Step::Hang()});
  auto k = start({"-f", "--limit", "0"});
  ASSERT_TRUE(k->WaitForLines(1));
  k->CloseOutput();
  EXPECT_EQ(k->Wait(), 1);
  EXPECT_EQ(k->err.rfind("Error: ", 0), 0u) << k->err;
  // A failed write ends the follow with exit 1 instead of reopening the tail.
  EXPECT_EQ(fake->Tails().size(), 1u);
}

TEST_F(Logs, FollowInJsonWritesOneLinePerEntry) {
  fake->ScriptTail({Step::Send({LogEntryAt("e1", 1, "line 1")}, "r1"), Step::Hang()});
  auto k = start({"-o", "json", "-f", "--limit", "0"});
  ASSERT_TRUE(k->WaitForLines(1));
  k->Signal(SIGINT);
  EXPECT_EQ(k->Wait(), 0);
  // JSON keeps full names and enum names. A time with no fraction is written without one.
  EXPECT_EQ(k->out,
            "{\"name\":\"tenants/t1/organizations/acme/projects/etl/logEntries/e1\",\"time\":\"2026-12-09T10:00:01Z\","
            "\"severity\":\"LOG_SEVERITY_INFO\",\"stream\":\"LOG_STREAM_STDOUT\",\"text\":\"line 1\",\"sandbox\":"
            "\"tenants/t1/organizations/acme/projects/etl/sandboxes/sbx-1\",\"owner\":"
            "\"tenants/t1/organizations/acme/projects/etl/services/web\"}\n");
}

}  // namespace
}  // namespace kovra::e2e
