// The process commands through the real binary against the fake platform:
// the requests on the wire, the views, the output streams and their
// reconnection, the exit statuses, and the refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/util/time_util.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "kovra/sandbox/v1/process_service.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "testing/fake_process_service.h"
#include "testing/fake_sandbox_service.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;
using fake::FakeProcessService;
using google::protobuf::util::TimeUtil;

// Every ProcessService call is logged under this prefix followed by the method name. sent(),
// processCalls() and the log counts in the tests all match on it.
const std::string method = "/kovra.sandbox.v1.ProcessService/";
const std::string sandbox = "organizations/acme/projects/p1/sandboxes/sb";
const std::string p1 = sandbox + "/processes/p1";
// Matches the lowercase version-4 UUID form, with its fixed 4 and its 8, 9, a or b variant digit.
// The binary is expected to generate an id of this form when the user gives no --request-id.
const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Builds the exit of a process that ended on its own with the given code. The run tests expect
// codes 0 to 255 to become the binary's exit status unchanged.
sv1::ProcessExit codeExit(int code) {
  sv1::ProcessExit e;
  e.set_reason(sv1::PROCESS_EXIT_REASON_EXITED);
  e.set_code(code);
  return e;
}

// Takes the signal as a plain int so a case can pass a number outside the Signal enum, such as 42,
// and check how the binary names it.
sv1::ProcessExit reasonExit(sv1::ProcessExitReason reason, int signal = 0) {
  sv1::ProcessExit e;
  e.set_reason(reason);
  e.set_signal(static_cast<sv1::Signal>(signal));
  return e;
}

// Returns the raw 32-byte digest rather than hex, so two digests can be compared directly with ==.
std::string sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// A fixed seed gives the same bytes on every run, so a failure repeats. Every byte value from 0 to
// 255 can occur, so the output and input paths must carry binary data.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping, rather than failing, lets the suite pass in builds where no binary was produced.
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    // With the organization and project set, the binary can expand the short sandbox id sb into
    // the full name held in `sandbox`.
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_ORGANIZATION"] = "acme";
    opts.env["KOVRA_PROJECT"] = "p1";
    procs = h.fake().service<FakeProcessService>();
    ASSERT_NE(procs, nullptr);
    // Putting the sandbox into the fake makes sb exist, so commands on sb reach the process
    // service. A sandbox never put here, like nosuch, is answered with not found.
    sv1::Sandbox s;
    s.set_name(sandbox);
    h.fake().service<fake::FakeSandboxService>()->Put(s);
  }

  RunResult run(const std::vector<std::string>& args, std::optional<std::string> stdin_text = std::nullopt) {
    // Works on a copy of the fixture's options, so stdin given to one run never carries over into
    // the next run.
    RunOptions o = opts;
    o.stdin_text = std::move(stdin_text);
    return h.Run(args, o);
  }

  template <class Request>
  std::vector<Request> sent(const std::string& name) {
    // Collects the requests of every logged call to one method, in call order. If a request fails
    // to parse, the test fails, but a message is still appended, so the indexes stay aligned with
    // the calls.
    std::vector<Request> out;
    for (const auto& call : h.log().Calls(method + name)) {
      Request req;
      EXPECT_TRUE(call.ParseRequest(&req));
      out.push_back(req);
    }
    return out;
  }

  // Seeds p1 (or another id) as a running program.
  void seed(const std::string& id = "p1", FakeProcessService::Behaviour b = {}) {
    // The fixed create time gives the list and get views a known value in their created column.
    sv1::Process p;
    p.set_name(sandbox + "/processes/" + id);
    p.add_argv("sleep");
    p.add_argv("9");
    *p.mutable_create_time() = TimeUtil::SecondsToTimestamp(1772366400);
    // The default Behaviour sets no exit, so the seeded process counts as running. Putting an id
    // that already exists replaces it, which is how the signal test reseeds p1.
    procs->Put(p, b);
  }

  size_t processCalls() {
    // Counts calls to every ProcessService method. The refusal tests use it to show that a command
    // was rejected before it reached the service.
    size_t n = 0;
    for (const auto& c : h.log().Calls())
      if (c.method.rfind(method, 0) == 0) n++;
    return n;
  }

  Harness h;
  RunOptions opts;
  // Set in SetUp. It stays null when the test is skipped before the lookup.
  FakeProcessService* procs = nullptr;
};

TEST_F(Process, RunSendsTheProgramAndWritesItsOutputThenExitsWithItsCode) {
  FakeProcessService::Behaviour b;
  // The fake is given stderr before stdout. Each stream is expected on the matching stream of the
  // binary, byte for byte.
  b.output = {{sv1::PROCESS_OUTPUT_STREAM_STDERR, "warn\n"}, {sv1::PROCESS_OUTPUT_STREAM_STDOUT, "hi\n"}};
  b.exit = codeExit(3);
  procs->NextBehaviour(b);
  // The --env pairs are given out of order (B before A). The request is expected to carry both in
  // its env map whatever the order on the command line.
  auto r = run({"process", "run", "sb", "--env", "B=2", "--env", "A=1", "--label", "team=docs", "--", "echo", "hi"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.err, "warn\n");  // no message for a plain exit code
  auto reqs = sent<sv1::RunProcessRequest>("RunProcess");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].parent(), sandbox);
  EXPECT_EQ(std::vector<std::string>(reqs[0].process().argv().begin(), reqs[0].process().argv().end()),
            (std::vector<std::string>{"echo", "hi"}));
  // A program written after -- is sent with the kind left unspecified, unlike --code-file, --sh or
  // --terminal.
  EXPECT_EQ(reqs[0].process().kind(), sv1::PROCESS_KIND_UNSPECIFIED);
  EXPECT_EQ(reqs[0].process().env().at("A"), "1");
  EXPECT_EQ(reqs[0].process().labels().at("team"), "docs");
  EXPECT_TRUE(reqs[0].has_wait());
  // When --wait is not given, the request carries a wait of 300 s, which is the largest value
  // --wait accepts.
  EXPECT_EQ(reqs[0].wait().seconds(), 300);
  EXPECT_TRUE(std::regex_match(reqs[0].request_id(), uuid)) << reqs[0].request_id();
  EXPECT_FALSE(reqs[0].process().has_timeout());
  // The call's deadline is the wait plus 30 s.
  auto calls = h.log().Calls(method + "RunProcess");
  ASSERT_TRUE(calls[0].deadline_ms);
  // The expected deadline is 300 s + 30 s = 330000 ms. The window from 310000 to 331000 leaves
  // room for the time that passes before the deadline is logged.
  EXPECT_GT(*calls[0].deadline_ms, 310000);
  EXPECT_LE(*calls[0].deadline_ms, 331000);
}

TEST_F(Process, RunSendsCodeShellAndTimeoutAndWaitZero) {
  TempDir dir;
  std::string job = dir.path() + "/job.py";
  {
    std::ofstream f(job);
    f << "print(1)\n";
  }
  // Each run takes one queued behaviour, so three are queued for the three runs below.
  procs->NextBehaviour({.exit = codeExit(0)});
  procs->NextBehaviour({.exit = codeExit(0)});
  procs->NextBehaviour({.exit = codeExit(0)});
  // The .py extension picks Python. --wait 0 is sent as an explicit zero wait, not as an unset
  // field.
  ASSERT_EQ(run({"process", "run", "sb", "--code-file", job, "--wait", "0", "--request-id", "r1"}).status, 0);
  // --timeout 10m is sent as 600 s. --id becomes the request's process_id.
  ASSERT_EQ(run({"process", "run", "sb", "--shell", "echo \"a\"", "--timeout", "10m", "--id", "mine"}).status, 0);
  // --sh sends code in the shell language. A 0s timeout is expected to send no timeout at all (see
  // reqs[2] below), while a negative one is refused.
  ASSERT_EQ(run({"process", "run", "sb", "--sh", "ls", "--timeout", "0s"}).status, 0);
  auto reqs = sent<sv1::RunProcessRequest>("RunProcess");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].process().kind(), sv1::PROCESS_KIND_CODE);
  EXPECT_EQ(reqs[0].process().code().language(), sv1::PROCESS_CODE_LANGUAGE_PYTHON);
  EXPECT_EQ(reqs[0].process().code().source(), "print(1)\n");
  EXPECT_TRUE(reqs[0].has_wait());
  EXPECT_EQ(reqs[0].wait().seconds(), 0);
  EXPECT_EQ(reqs[0].request_id(), "r1");
  EXPECT_EQ(reqs[1].process().shell_command(), "echo \"a\"");
  EXPECT_EQ(reqs[1].process().timeout().seconds(), 600);
  EXPECT_EQ(reqs[1].process_id(), "mine");
  EXPECT_EQ(reqs[2].process().code().language(), sv1::PROCESS_CODE_LANGUAGE_SHELL);
  EXPECT_FALSE(reqs[2].process().has_timeout());
}

TEST_F(Process, RunExitStatusesFollowHowTheProcessEnded) {
  // For signals the binary names, the status is 128 plus the signal's number: TERM (15) gives 143
  // and KILL (9) gives 137. An unspecified or unknown signal gives 1, a lost process gives 1, a
  // timeout gives 124, and a code outside 0 to 255 gives 1.
  struct Case {
    sv1::ProcessExit exit;
    int status;
    std::string err;
  } cases[] = {
      {reasonExit(sv1::PROCESS_EXIT_REASON_SIGNALED, sv1::SIGNAL_TERM), 143, "was ended by TERM"},
      {reasonExit(sv1::PROCESS_EXIT_REASON_SIGNALED, sv1::SIGNAL_KILL), 137, "was ended by KILL"},
      {reasonExit(sv1::PROCESS_EXIT_REASON_SIGNALED, sv1::SIGNAL_STOP), 147, "was ended by STOP"},
      {reasonExit(sv1::PROCESS_EXIT_REASON_SIGNALED, sv1::SIGNAL_CONT), 146, "was ended by CONT"},
      {reasonExit(sv1::PROCESS_EXIT_REASON_SIGNALED, sv1::SIGNAL_UNSPECIFIED), 1, "was ended by UNSPECIFIED"},
      {reasonExit(sv1::PROCESS_EXIT_REASON_SIGNALED, 42), 1, "was ended by 42"},
      {reasonExit(sv1::PROCESS_EXIT_REASON_TIMED_OUT), 124, "reached its timeout and was ended"},
      {reasonExit(sv1::PROCESS_EXIT_REASON_LOST), 1, "was lost with its sandbox's node"},
      {reasonExit(sv1::PROCESS_EXIT_REASON_SANDBOX_STOPPED), 1, "ended when its sandbox stopped"},
      {codeExit(255), 255, ""},
      {codeExit(256), 1, "exited with code 256, which no exit status holds"},
      {codeExit(-1), 1, "exited with code -1, which no exit status holds"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case uses its own process id, so the expected message can name that exact process.
    std::string id = "x" + std::to_string(n++);
    procs->NextBehaviour({.exit = c.exit});
    auto r = run({"process", "run", "sb", "--id", id, "--", "true"});
    EXPECT_EQ(r.status, c.status) << c.exit.ShortDebugString();
    // Only an exit code that fits an exit status leaves stderr empty. Every other outcome adds one
    // "Error: The process …" line.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err, "Error: The process " + sandbox + "/processes/" + id + " " + c.err + "\n");
    }
  }
}

TEST_F(Process, RunOfAFailedOrUnfinishedProcessExitsOne) {
  // A failed process with no state message is reported as "it could not be started", even though
  // an exit code 0 is set.
  procs->NextBehaviour({.exit = codeExit(0), .failed = true});
  auto r = run({"process", "run", "sb", "--id", "f1", "--", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: The process " + sandbox + "/processes/f1 failed: it could not be started\n");

  procs->NextBehaviour({.failed = true, .state_message = "no such program"});
  r = run({"process", "run", "sb", "--id", "f2", "--", "nope"});
  EXPECT_EQ(r.err, "Error: The process " + sandbox + "/processes/f2 failed: no such program\n");

  // KeepsRunning together with --wait 0 returns while the process still runs. The command exits 1
  // and prints the wait and logs commands that would continue.
  procs->NextBehaviour(FakeProcessService::Behaviour::KeepsRunning());
  r = run({"process", "run", "sb", "--id", "slow", "--wait", "0", "--", "sleep", "99"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: The process " + sandbox +
                       "/processes/slow still runs: kovra process wait sb slow keeps waiting, and kovra process logs "
                       "sb slow --follow writes its output\n");
}

TEST_F(Process, RunContinuesATruncatedOutputInTheOrderWritten) {
  // Together the chunks come to 100 KiB + 70 KiB + 5 bytes. The test expects the run's answer to
  // carry only the first 65536 bytes, with one stream reading the rest from cursor c65536.
  std::string out1 = randomBytes(100 << 10, 1), err1 = randomBytes(70 << 10, 2), out2 = "tail\n";
  FakeProcessService::Behaviour b;
  b.output = {{sv1::PROCESS_OUTPUT_STREAM_STDOUT, out1},
              {sv1::PROCESS_OUTPUT_STREAM_STDERR, err1},
              {sv1::PROCESS_OUTPUT_STREAM_STDOUT, out2}};
  b.exit = codeExit(0);
  b.kept_ended = 1 << 20;
  procs->NextBehaviour(b);
  auto r = run({"process", "run", "sb", "--", "gen"});
  EXPECT_EQ(r.status, 0);
  // The two streams are compared separately, so the order across them is not checked. Within
  // stdout, out1 must still come before out2.
  EXPECT_TRUE(r.out == out1 + out2) << r.out.size();
  EXPECT_TRUE(r.err == err1) << r.err.size();
  auto streams = sent<sv1::StreamProcessOutputRequest>("StreamProcessOutput");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].has_follow());
  // follow is sent explicitly set to false, not left unset, so the continuation reads what is kept
  // and then ends.
  EXPECT_FALSE(streams[0].follow());
  EXPECT_EQ(streams[0].cursor(), "c65536");

  // In JSON the answer is printed as it is, not continued.
  procs->NextBehaviour(b);
  r = run({"process", "run", "sb", "-o", "json", "--", "gen"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"truncated\": true"), std::string::npos);
  // The count is still 1, so the JSON run made no stream call of its own.
  EXPECT_EQ(h.log().Count(method + "StreamProcessOutput"), 1u);

  // A process that still runs is not read further.
  b.exit.reset();
  procs->NextBehaviour(b);
  r = run({"process", "run", "sb", "--id", "live", "--wait", "0", "--", "gen"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.size(), 64u << 10);
  EXPECT_EQ(h.log().Count(method + "StreamProcessOutput"), 1u);
}

TEST_F(Process, RunAndStartRefuseBadCommandLinesBeforeAnyCall) {
  TempDir dir;
  // Every case must fail as a usage error with status 2. The check at the end of the test shows
  // that none of them reached the service.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run", "sb", "--"}, "\"kovra process run\" takes a program after --"},
      {{"run", "sb", "x", "--", "y"},
       "\"kovra process run\" takes the sandbox, then the program and its arguments after --"},
      {{"run"}, "\"kovra process run\" takes the sandbox, then the program and its arguments after --"},
      {{"run", "sb"}, "write the program after --, or exactly one of --shell, --python, --sh and --code-file"},
      {{"run", "sb", "--shell", "x", "--", "y"},
       "write the program after --, or exactly one of --shell, --python, --sh and --code-file"},
      {{"run", "sb", "--code-file", "Makefile"},
       "--language takes python or shell for Makefile, whose extension does not say"},
      {{"run", "sb", "--code-file", "a/b.x/c.PY"},
       "--language takes python or shell for a/b.x/c.PY, whose extension does not say"},
      {{"run", "sb", "--language", "python", "--", "x"}, "--language goes with --code-file"},
      {{"run", "sb", "--code-file", "x.txt", "--language", "ruby"}, "--language takes python, shell, not \"ruby\""},
      {{"run", "sb", "--timeout", "-1s", "--", "x"}, "--timeout takes a positive duration, not -1s"},
      {{"run", "sb", "--wait", "5m1s", "--", "x"}, "--wait takes a duration from 0 to 5m0s, not 5m1s"},
      {{"run", "sb", "--wait", "-1s", "--", "x"}, "--wait takes a duration from 0 to 5m0s, not -1s"},
      {{"run", "sb", "--env", "NOEQUALS", "--", "x"}, "--env takes KEY=VALUE, not \"NOEQUALS\""},
      {{"run", "sb", "--label", "=v", "--", "x"}, "--label takes key=value, not \"=v\""},
      {{"start", "sb", "--terminal", "--columns", "120"}, "--columns and --rows each take 1 to 1000, not 120 and 0"},
      {{"start", "sb", "--columns", "120", "--rows", "40", "--", "x"}, "--columns and --rows go with --terminal"},
      {{"start", "sb", "--terminal", "--python", "1"}, "--terminal runs a program or the login shell, not code"},
      {{"start", "sb", "--input", "half", "--", "x"}, "--input takes closed, open, not \"half\""},
  };
  // Each case lists only the words after "process", so that word is put in front here.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"process"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
  // A secret file is a sandbox's, never a process's.
  auto r = run({"process", "run", "sb", "--secret-file", "a=b", "--", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("Error: --secret-file writes a file under /run/secrets")) << r.err;
  // An unreadable code file is no usage error.
  r = run({"process", "run", "sb", "--code-file", dir.path() + "/gone.py"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Cannot read --code-file: ")) << r.err;
  // This count covers every refusal above, including the unreadable code file. That run exits 1
  // rather than 2 but still makes no process call.
  EXPECT_EQ(processCalls(), 0u);
}

TEST_F(Process, RunReportsServiceErrorsWithTheRequestIdWhenTheOutcomeIsUnknown) {
  // nosuch was never put into the fake, so the error shows the full sandbox name and the reason
  // and code details, each on its own indented line.
  auto r = run({"process", "run", "nosuch", "--", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: sandbox organizations/acme/projects/p1/sandboxes/nosuch not found\n"
                        "  reason:    RESOURCE_NOT_FOUND\n  code:      NOT_FOUND\n"))
      << r.err;
  // With -o json, the error details are written to stderr as JSON.
  r = run({"process", "run", "nosuch", "-o", "json", "--", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"code\": \"NOT_FOUND\""), std::string::npos) << r.err;

  // Scripts RunProcess to fail with code 13. The message must then quote --request-id rq-7, the
  // flag to give again so that the same request is sent.
  h.fake().Script(method + "RunProcess", fake::Scripted::Fail(13, "lost", 1));
  r = run({"process", "run", "sb", "--request-id", "rq-7", "--", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--request-id rq-7"), std::string::npos) << r.err;
}

TEST_F(Process, StartSendsATerminalAndPrintsTheProcess) {
  procs->NextBehaviour(FakeProcessService::Behaviour::KeepsRunning());
  // --terminal with no program runs the login shell. Input is expected to be open by default.
  auto r = run({"process", "start", "sb", "--terminal", "--id", "t1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("name     " + sandbox +
                                "/processes/t1\nstate    RUNNING\ncommand  login shell\n"
                                "input    open\n"))
      << r.out;
  // The input value is given in upper case and is still accepted.
  r = run({"process", "start", "sb", "--terminal", "--columns", "120", "--rows", "40", "--input", "CLOSED", "--shell",
           "top"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = sent<sv1::StartProcessRequest>("StartProcess");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].process().kind(), sv1::PROCESS_KIND_TERMINAL);
  EXPECT_EQ(reqs[0].process().argv_size(), 0);
  // Without --columns and --rows, no terminal size is sent.
  EXPECT_FALSE(reqs[0].process().has_terminal());
  EXPECT_TRUE(std::regex_match(reqs[0].request_id(), uuid));
  EXPECT_EQ(reqs[1].process().terminal().columns(), 120);
  EXPECT_EQ(reqs[1].process().terminal().rows(), 40);
  EXPECT_EQ(reqs[1].process().input(), sv1::PROCESS_INPUT_CLOSED);
  EXPECT_EQ(reqs[1].process().shell_command(), "top");
}

TEST_F(Process, GetShowsEveryRowAndTheJSON) {
  sv1::Process p;
  p.set_name(p1);
  p.set_kind(sv1::PROCESS_KIND_TERMINAL);
  p.set_shell_command("echo \"hi\"");
  p.add_env_keys("A");
  p.add_env_keys("B");
  p.set_working_directory("/w");
  p.set_user("root");
  *p.mutable_terminal() = [] {
    sv1::ProcessTerminal t;
    t.set_columns(80);
    t.set_rows(24);
    return t;
  }();
  // 5400 s is shown as 1h30m0s.
  p.mutable_timeout()->set_seconds(5400);
  (*p.mutable_labels())["b"] = "2";
  (*p.mutable_labels())["a"] = "1";
  auto* s = p.add_secrets();
  s->set_secret("db");
  s->set_env("PASS");
  *p.mutable_create_time() = TimeUtil::SecondsToTimestamp(1772366400);
  p.set_state(sv1::PROCESS_STATE_EXITED);
  *p.mutable_exit() = codeExit(0);
  p.set_etag("e9");
  procs->Put(p);
  // The five bytes written become the "output 5 bytes" row. The JSON below shows the same count as
  // outputBytes.
  procs->WriteOutput(p1, sv1::PROCESS_OUTPUT_STREAM_STDOUT, "12345");
  auto r = run({"process", "get", "sb", "p1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The shell command is shown as sh -lc with the command in double quotes and its own quotes
  // escaped.
  EXPECT_EQ(r.out, "name      " + p1 +
                       "\n"
                       "state     EXITED\n"
                       "exit      code 0\n"
                       "command   sh -lc \"echo \\\"hi\\\"\"\n"
                       "terminal  80x24\n"
                       "input     open\n"
                       "workdir   /w\n"
                       "user      root\n"
                       "env       A,B\n"
                       "secret    PASS=db\n"
                       "timeout   1h30m0s\n"
                       "labels    a=1,b=2\n"
                       "created   2026-03-01T12:00:00Z\n"
                       "output    5 bytes\n"
                       "etag      e9\n");
  // The full process name is accepted in place of the short id.
  r = run({"process", "get", "sb", p1, "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"labels\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  }"), std::string::npos) << r.out;
  // The exit code 0 does not appear in the JSON exit; only the reason does.
  EXPECT_NE(r.out.find("\"exit\": {\n    \"reason\": \"PROCESS_EXIT_REASON_EXITED\"\n  }"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"outputBytes\": \"5\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"envKeys\": [\n    \"A\",\n    \"B\"\n  ]"), std::string::npos) << r.out;

  // An empty id is refused with status 1, not as a usage error, and it names nothing.
  r = run({"process", "get", "sb", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: An empty process id names nothing.\n");
  r = run({"process", "get", "sb", "p9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: process " + sandbox + "/processes/p9 not found\n  reason:    RESOURCE_NOT_FOUND\n"))
      << r.err;
  // A missing id is a usage error (status 2) that counts the arguments given.
  r = run({"process", "get", "sb"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: \"kovra process get\" takes 2 argument(s), got 1\n");
}

TEST_F(Process, ListPagesNewestFirst) {
  seed("p1");
  FakeProcessService::Behaviour ended;
  ended.exit = reasonExit(sv1::PROCESS_EXIT_REASON_SIGNALED, sv1::SIGNAL_TERM);
  seed("p2", ended);
  // p3 has no argv and no create time. It is shown as "python code" with an empty created column.
  sv1::Process code;
  code.set_name(sandbox + "/processes/p3");
  code.mutable_code()->set_language(sv1::PROCESS_CODE_LANGUAGE_PYTHON);
  procs->Put(code);
  auto r = run({"process", "list", "sb", "--page-size", "2", "--filter", "state = RUNNING"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = sent<sv1::ListProcessesRequest>("ListProcesses");
  EXPECT_EQ(reqs[0].parent(), sandbox);
  EXPECT_EQ(reqs[0].filter(), "state = RUNNING");
  // p2 has a signal exit and is filtered out. The rows are p3 then p1, and the EXIT column stays
  // empty.
  EXPECT_EQ(r.out,
            "ID  STATE    EXIT  CREATED               COMMAND\n"
            "p3  RUNNING                              python code\n"
            "p1  RUNNING        2026-03-01T12:00:00Z  sleep 9\n");
  EXPECT_EQ(r.err, "");

  r = run({"process", "list", "sb", "--page-size", "1"});
  // When there are more pages, the hint goes to stderr and names both --page-token and --all.
  EXPECT_EQ(r.err, "More on the next page: --page-token page-1 (or --all for every page)\n");
  r = run({"process", "list", "sb", "--page-size", "1", "--all"});
  // --all follows every page into one table, and the EXIT column widens to fit "signal TERM".
  EXPECT_EQ(r.out,
            "ID  STATE    EXIT         CREATED               COMMAND\n"
            "p3  RUNNING                                     python code\n"
            "p2  EXITED   signal TERM  2026-03-01T12:00:00Z  sleep 9\n"
            "p1  RUNNING               2026-03-01T12:00:00Z  sleep 9\n");
  EXPECT_EQ(r.err, "");
  // In JSON, the next page token is part of the body, and nothing is written to stderr.
  r = run({"process", "list", "sb", "--page-size", "1", "-o", "json"});
  EXPECT_NE(r.out.find("\"nextPageToken\": \"page-1\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(Process, WaitSendsItsWaitAndShowsTheProcess) {
  // The exit comes 300 ms in, well inside the 10 s wait, so the view already shows EXITED.
  seed("p1", {.exit = codeExit(0), .exit_after = std::chrono::milliseconds(300)});
  auto r = run({"process", "wait", "sb", "p1", "--wait", "10s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("name     " + p1 + "\nstate    EXITED\nexit     code 0\n")) << r.out;
  auto reqs = sent<sv1::WaitProcessRequest>("WaitProcess");
  EXPECT_EQ(reqs[0].wait().seconds(), 10);
  // A process that still runs is shown as it is, and the command succeeds.
  seed("p2");
  r = run({"process", "wait", "sb", "p2", "--wait", "0", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"process\": {\n")) << r.out;
  // has_wait is true for --wait 0, so the zero is sent rather than omitted.
  EXPECT_TRUE(sent<sv1::WaitProcessRequest>("WaitProcess")[1].has_wait());
  // 6m is refused before any call, and the message writes it back as 6m0s. The count of 2 shows
  // that no third WaitProcess call was made.
  r = run({"process", "wait", "sb", "p1", "--wait", "6m"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: --wait takes a duration from 0 to 5m0s, not 6m0s\n");
  EXPECT_EQ(h.log().Count(method + "WaitProcess"), 2u);
}

TEST_F(Process, SignalNormalisesTheWordAndSendsScopeAndEscalation) {
  for (const std::string word : {"SIGTERM", "sigterm", "Term"}) {
    // p1 is put again before each run, so every signal goes to a process that is still running.
    seed("p1");
    auto r = run({"process", "signal", "sb", "p1", "--signal", word});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("exit     signal TERM\n"), std::string::npos) << r.out;
  }
  seed("p1");
  // No --signal is given, so SIGNAL_UNSPECIFIED is sent (reqs[3] below) along with the scope,
  // escalation, etag and request id.
  auto r = run({"process", "signal", "sb", "p1", "--scope", "process", "--escalate-after", "10s", "--etag", "e1",
                "--request-id", "s-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = sent<sv1::SignalProcessRequest>("SignalProcess");
  // Three requests come from the loop and one from the run above.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].signal(), sv1::SIGNAL_TERM);
  EXPECT_EQ(reqs[3].signal(), sv1::SIGNAL_UNSPECIFIED);
  EXPECT_EQ(reqs[3].scope(), sv1::SIGNAL_SCOPE_PROCESS);
  EXPECT_EQ(reqs[3].escalate_after().seconds(), 10);
  EXPECT_EQ(reqs[3].etag(), "e1");
  EXPECT_EQ(reqs[3].request_id(), "s-1");
  EXPECT_FALSE(reqs[0].has_escalate_after());

  // The accepted signal words, in lowercase and sorted, as the refusal message lists them.
  const std::string words = "cont, hup, int, kill, quit, stop, term, usr1, usr2";
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"--signal", "15"}, "--signal takes " + words + ", not \"15\""},
      {{"--signal", "signal_term"}, "--signal takes " + words + ", not \"nal_term\""},
      {{"--scope", "all"}, "--scope takes group, process, not \"all\""},
      {{"--escalate-after", "-1s"}, "--escalate-after takes a positive duration, not -1s"},
  };
  // Each of these is refused with status 2. The final count staying at 4 shows that none of them
  // reached the service.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"process", "signal", "sb", "p1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
  EXPECT_EQ(h.log().Count(method + "SignalProcess"), 4u);
}

TEST_F(Process, ReadOutputWritesThePageAndTheCursorToGoOn) {
  seed("p1");
  // The output is xxo, then e, then o, covering cursors 0 to 5. The test expects only the last
  // three bytes to be kept, so a read from c0 starts at byte 2: two bytes give "o" on stdout and
  // "e" on stderr, and the read continues at c4.
  procs->SetKept(p1, 3, 3);
  procs->WriteOutput(p1, sv1::PROCESS_OUTPUT_STREAM_STDOUT, "xxo");
  procs->WriteOutput(p1, sv1::PROCESS_OUTPUT_STREAM_STDERR, "e");
  procs->WriteOutput(p1, sv1::PROCESS_OUTPUT_STREAM_STDOUT, "o");
  auto r = run({"process", "read-output", "sb", "p1", "--cursor", "c0", "--max-bytes", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "o");
  EXPECT_EQ(r.err,
            "e"
            "kovra: output before this cursor is no longer kept: a sandbox keeps the last 16 MiB of each process, and "
            "the last 64 KiB once it stopped\n"
            "Continue with --cursor c4\n");
  auto reqs = sent<sv1::ReadProcessOutputRequest>("ReadProcessOutput");
  EXPECT_EQ(reqs[0].cursor(), "c0");
  EXPECT_EQ(reqs[0].max_bytes(), 2);
  // From c4 only the final byte is left, so nextCursor is c5.
  r = run({"process", "read-output", "sb", "p1", "--cursor", "c4", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"data\": \"bw==\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"nextCursor\": \"c5\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  // A negative --max-bytes is a usage error (status 2).
  r = run({"process", "read-output", "sb", "p1", "--max-bytes", "-1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: --max-bytes takes a positive number of bytes, not -1\n");
}

TEST_F(Process, WriteInputSendsBlocksOfOneMebibyteAtGrowingOffsets) {
  seed("p1", {});
  sv1::Process open;
  open.set_name(sandbox + "/processes/in");
  open.set_input(sv1::PROCESS_INPUT_OPEN);
  procs->Put(open);
  // (5 << 20) / 2 = 2621440 bytes. That is sent as blocks of 1048576 bytes at offset 0 and at
  // 1048576, then 524288 bytes at 2097152.
  std::string data = randomBytes((5 << 20) / 2, 7);
  auto r = run({"process", "write-input", "sb", "in", "--offset", "0"}, data);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "next offset  2621440\n");
  auto reqs = sent<sv1::WriteProcessInputRequest>("WriteProcessInput");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].offset(), 0);
  EXPECT_EQ(reqs[1].offset(), 1 << 20);
  EXPECT_EQ(reqs[2].offset(), 2 << 20);
  EXPECT_EQ(reqs[2].data().size(), (1u << 19));
  // The fake holds exactly the bytes sent, in order.
  EXPECT_TRUE(procs->Input(open.name()) == data);

  // Repeated after a lost answer, nothing is taken twice.
  TempDir dir;
  std::string file = dir.path() + "/in.txt";
  {
    std::ofstream f(file);
    f << "abc";
  }
  // The offset 2621439 is one byte behind what the fake already holds. So "a" is already taken,
  // only "bc" is added, and the next offset is 2621439 + 3 = 2621442.
  r = run({"process", "write-input", "sb", "in", file, "--offset", "2621439", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"nextOffset\": \"2621442\"\n}\n");
  EXPECT_TRUE(procs->Input(open.name()) == data + "bc");

  // Empty input still sends one request.
  r = run({"process", "write-input", "sb", "in", "-", "--offset", "2621442"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  reqs = sent<sv1::WriteProcessInputRequest>("WriteProcessInput");
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[4].data(), "");

  // An offset beyond what was written is refused with INPUT_OFFSET_GAP. The error quotes 2621442,
  // the offset the process holds.
  r = run({"process", "write-input", "sb", "in", "--offset", "9999999"}, "x");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  reason:  INPUT_OFFSET_GAP\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  offset:  2621442\n"), std::string::npos) << r.err;

  r = run({"process", "write-input", "sb", "in"}, "x");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Error: \"kovra process write-input\" takes --offset: the number of input bytes written to the process "
            "before\n");
  r = run({"process", "write-input", "sb", "in", "--offset", "-1"}, "x");
  EXPECT_EQ(r.err, "Error: --offset takes 0 or more bytes, not -1\n");
  r = run({"process", "write-input", "sb", "in", "a", "b", "--offset", "0"}, "x");
  EXPECT_EQ(r.err, "Error: \"kovra process write-input\" takes 2 to 3 argument(s), got 4\n");
  r = run({"process", "write-input", "sb", "in", dir.path() + "/gone", "--offset", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: cannot read " + dir.path() + "/gone: ")) << r.err;
  // Six calls: three blocks, the file, the empty input and the gap. The usage errors and the
  // unreadable file sent nothing.
  EXPECT_EQ(h.log().Count(method + "WriteProcessInput"), 6u);
}

TEST_F(Process, CloseInputResizeAndDelete) {
  sv1::Process t;
  t.set_name(p1);
  t.set_kind(sv1::PROCESS_KIND_TERMINAL);
  // A terminal process with no exit set, which the delete below sees as still running.
  procs->Put(t);
  auto r = run({"process", "resize", "sb", "p1", "--columns", "132", "--rows", "43", "--etag", "e1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("terminal  132x43\n"), std::string::npos) << r.out;
  auto resize = sent<sv1::ResizeProcessTerminalRequest>("ResizeProcessTerminal");
  EXPECT_EQ(resize[0].terminal().columns(), 132);
  EXPECT_EQ(resize[0].etag(), "e1");
  EXPECT_TRUE(std::regex_match(resize[0].request_id(), uuid));
  // resize needs both --columns and --rows. A value over 1000 is refused, and the message quotes
  // both values.
  r = run({"process", "resize", "sb", "p1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: \"kovra process resize\" takes --columns and --rows\n");
  r = run({"process", "resize", "sb", "p1", "--columns", "1001", "--rows", "2"});
  EXPECT_EQ(r.err, "Error: --columns and --rows each take 1 to 1000, not 1001 and 2\n");

  r = run({"process", "close-input", "sb", "p1", "--request-id", "c-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(procs->InputClosed(p1));
  EXPECT_EQ(sent<sv1::CloseProcessInputRequest>("CloseProcessInput")[0].request_id(), "c-1");

  // Deleting a running process fails with PROCESS_RUNNING, but the call is still made and logged.
  r = run({"process", "delete", "sb", "p1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: the process " + p1 +
                                " still runs: signal it first\n"
                                "  reason:  PROCESS_RUNNING\n  code:    FAILED_PRECONDITION\n"))
      << r.err;
  // After the process ends, the same delete succeeds.
  procs->End(p1, codeExit(0));
  r = run({"process", "delete", "sb", "p1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  " + p1 + "\n");
  seed("p2", {.exit = codeExit(0)});
  r = run({"process", "delete", "sb", "p2", "-o", "json"});
  EXPECT_EQ(r.out, "{\n  \"name\": \"" + sandbox + "/processes/p2\"\n}\n");
  auto del = sent<sv1::DeleteProcessRequest>("DeleteProcess");
  // Three delete calls, including the refused one. The two runs without --request-id get different
  // generated ids.
  ASSERT_EQ(del.size(), 3u);
  EXPECT_NE(del[1].request_id(), del[2].request_id());
}

TEST_F(Process, LogsPicksABrokenStreamUpAtItsLastCursor) {
  seed("p1");
  procs->WriteOutput(p1, sv1::PROCESS_OUTPUT_STREAM_STDOUT, "one\n");
  procs->WriteOutput(p1, sv1::PROCESS_OUTPUT_STREAM_STDERR, "two\n");
  procs->End(p1, codeExit(4));
  // The first stream is broken after one event. The reconnect resumes at c4, which is the four
  // bytes of "one\n".
  procs->BreakStreams("StreamProcessOutput", {.after = 1});
  auto r = run({"process", "logs", "sb", "p1", "-f"});
  // The status comes from the exit code, 4, delivered after the reconnect.
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "one\n");
  EXPECT_EQ(r.err, "two\n");
  auto reqs = sent<sv1::StreamProcessOutputRequest>("StreamProcessOutput");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].cursor(), "");
  EXPECT_EQ(reqs[1].cursor(), "c4");
  // -f sends follow set to true. The JSON run below, which has no -f, sends follow set to false.
  EXPECT_TRUE(reqs[0].has_follow() && reqs[0].follow());

  // JSON: one line per event, the exit included.
  r = run({"process", "logs", "sb", "p1", "--cursor", "c4", "-o", "json"});
  EXPECT_EQ(r.status, 4);
  // "two\n" ends at c8, and the exit event carries the same cursor c8.
  EXPECT_EQ(r.out,
            "{\"chunk\":{\"stream\":\"PROCESS_OUTPUT_STREAM_STDERR\",\"data\":\"dHdvCg==\"},\"cursor\":\"c8\"}\n"
            "{\"exit\":{\"code\":4,\"reason\":\"PROCESS_EXIT_REASON_EXITED\"},\"cursor\":\"c8\"}\n");
  EXPECT_FALSE(sent<sv1::StreamProcessOutputRequest>("StreamProcessOutput")[2].follow());
}

TEST_F(Process, LogsGivesUpAfterThreeUnavailableStreamsWithoutEvents) {
  seed("p1");
  procs->WriteOutput(p1, sv1::PROCESS_OUTPUT_STREAM_STDOUT, "a");
  procs->WriteOutput(p1, sv1::PROCESS_OUTPUT_STREAM_STDOUT, "b");
  // Two empty failures, one after an event (the count starts again), then
  // two more empty ones are retried and the third ends it.
  for (int after : {0, 0, 1, 0, 0}) procs->BreakStreams("StreamProcessOutput", {.after = after});
  // Five calls in all: the fifth is the third empty failure in a row, so it ends the command with
  // status 1 after only "a" was written.
  auto r = run({"process", "logs", "sb", "p1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a");
  EXPECT_TRUE(r.err.starts_with("Error: the stream broke off\n")) << r.err;
  EXPECT_EQ(h.log().Count(method + "StreamProcessOutput"), 5u);

  // Ended for its duration ten times, it goes on at once every time.
  for (int i = 0; i < 10; i++)
    procs->BreakStreams("StreamProcessOutput", {.after = 0, .code = 10, .reason = "STREAM_DURATION", .retry_ms = 5000});
  // Ten duration endings plus one stream that runs through gives 11 calls, and 5 + 11 = 16.
  r = run({"process", "logs", "sb", "p1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ab");
  EXPECT_EQ(h.log().Count(method + "StreamProcessOutput"), 16u);
}

TEST_F(Process, LogsOfTenMebibytesBrokenAtRandomLosesAndRepeatsNothing) {
  seed("p1");
  // The fake is set to keep 64 MiB, well above the 10 MiB written, so every resumed stream can
  // still read from its cursor.
  procs->SetKept(p1, 64 << 20, 64 << 20);
  std::string data = randomBytes(10 << 20, 11);
  procs->WriteOutput(p1, sv1::PROCESS_OUTPUT_STREAM_STDOUT, data);
  procs->End(p1, codeExit(0));
  std::mt19937 gen(5);
  // Every third break ends a stream for its duration after 0 to 11 events. The others deliver at
  // least one event (after + 1) before failing, so the count of empty failures never reaches three
  // and the retries go on.
  for (int i = 0; i < 12; i++) {
    int after = static_cast<int>(gen() % 12);
    if (i % 3 == 0) {
      procs->BreakStreams("StreamProcessOutput", {.after = after, .code = 10, .reason = "STREAM_DURATION"});
    } else {
      procs->BreakStreams("StreamProcessOutput", {.after = after + 1, .code = 14, .retry_ms = 1});
    }
  }
  auto r = run({"process", "logs", "sb", "p1", "--follow"});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 400);
  EXPECT_EQ(r.out.size(), data.size());
  EXPECT_TRUE(sha256(r.out) == sha256(data));
  // Twelve broken streams plus the one that runs to the end.
  EXPECT_EQ(h.log().Count(method + "StreamProcessOutput"), 13u);
}

// The peak resident memory of a running process so far, in KiB (0 once it
// is gone).
long peakKiB(pid_t pid) {
  // A missing status file (the process is gone) or a missing VmHWM line gives 0. std::stol skips
  // the spaces after "VmHWM:" and stops at " kB".
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A big output read slower than the network carries it arrives whole and in
// order, while the stream holds no more than a fixed window of it: the memory
// of kovra stays flat instead of growing with the output.
TEST_F(Process, LogsOfABigOutputThroughASlowReaderArriveWholeInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // The check needs the binary's real memory use.
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine make the peak meaningless";
#endif
  const std::string big = sandbox + "/processes/big";
  constexpr size_t total = size_t{96} << 20;
  // The fake's generated output repeats after a prime number of bytes, so a
  // chunk lost or written twice breaks the period.
  constexpr size_t period = 65521;
  // 96 MiB of generated output for the process big.
  procs->PutGenerated(big, total);

  auto vars = h.Environment();
  // The options' variables override the harness's environment, so the key, organization and
  // project apply.
  for (const auto& [k, v] : opts.env) vars[k] = v;
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  std::vector<std::string> words = {Harness::Binary(), "process", "logs", "sb", "big"};
  std::vector<char*> argv, envp;
  // argv and envp point into words and env, so those vectors must stay alive until posix_spawn
  // returns.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child. The dup2 onto descriptor 1 gives the child a
  // copy without the flag.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // stdin and stderr are /dev/null, so the child neither reads test input nor blocks on a stderr
  // pipe that nobody reads.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);

  // Reads at about 48 MiB/s, well below what loopback carries, and takes the
  // peak memory after every mebibyte.
  const double rate = 48.0 * (1 << 20);
  std::string first, buf(1 << 16, '\0');
  size_t got = 0, firstBad = std::string::npos;
  long peak = 0;
  auto start = std::chrono::steady_clock::now();
  for (ssize_t n; (n = ::read(out[0], buf.data(), buf.size())) > 0;) {
    for (ssize_t i = 0; i < n; i++, got++) {
      // The first `period` bytes are kept. Every later byte must match first[got % period]; for
      // example, byte 65521 is compared with byte 0.
      if (got < period) {
        first.push_back(buf[i]);
      } else if (firstBad == std::string::npos && buf[i] != first[got % period]) {
        firstBad = got;
      }
    }
    // Samples the peak only when this read crossed a mebibyte boundary. For example, got = 1048676
    // after a 65536-byte read leaves a remainder of 100, which is less than n.
    if (got % (1 << 20) < static_cast<size_t>(n)) peak = std::max(peak, peakKiB(pid));
    // Sleeps until the time at which `got` bytes should have been read at `rate`. This paces the
    // reading from the start time, so delays do not add up.
    auto due = start + std::chrono::duration<double>(static_cast<double>(got) / rate);
    std::this_thread::sleep_until(due);
  }
  ::close(out[0]);
  int status = -1;
  // Reaps the child, and its status must show a normal exit with code 0.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, total);
  EXPECT_EQ(firstBad, std::string::npos) << "the output breaks its pattern at byte " << firstBad;
  // About 13 MiB; with a window that grows with the measured bandwidth it
  // was 40 to 60 MiB for this output, and more for a longer one.
  EXPECT_GT(peak, 0);
  // The peak must stay below 32 MiB, which is a third of the 96 MiB output.
  EXPECT_LT(peak, 32 * 1024) << "peak " << peak << " KiB";
}

TEST_F(Process, AttachSendsPipedInputThenClosesIt) {
  sv1::Process p;
  p.set_name(p1);
  p.set_input(sv1::PROCESS_INPUT_OPEN);
  // The fake echoes the input it gets and lets the process exit once input is closed.
  procs->Put(p, {.echo_input = true, .exit_on_close_input = true});
  auto r = run({"process", "attach", "sb", "p1", "--cursor", "c0"}, "hi");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hi");
  auto attaches = procs->Attaches();
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].first.name(), p1);
  EXPECT_EQ(attaches[0].first.cursor(), "c0");
  EXPECT_FALSE(attaches[0].first.has_input());
  // Two messages were sent: the piped "hi", then a close of input once stdin reached its end. The
  // first request carried no input of its own.
  ASSERT_EQ(attaches[0].messages.size(), 2u);
  EXPECT_EQ(attaches[0].messages[0].input(), "hi");
  EXPECT_TRUE(attaches[0].messages[1].has_close_input());
  // One GetProcess call was made before attaching.
  EXPECT_EQ(h.log().Count(method + "GetProcess"), 1u);
}

TEST_F(Process, AttachOnlyWatchesAClosedInputAndEndsWithTheExit) {
  struct Case {
    sv1::ProcessInput input;
    sv1::ProcessKind kind;
    std::vector<std::string> flags;
  } cases[] = {
      {sv1::PROCESS_INPUT_CLOSED, sv1::PROCESS_KIND_TERMINAL, {}},
      {sv1::PROCESS_INPUT_UNSPECIFIED, sv1::PROCESS_KIND_COMMAND, {}},
      {sv1::PROCESS_INPUT_OPEN, sv1::PROCESS_KIND_UNSPECIFIED, {"--no-stdin"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "w" + std::to_string(n++);
    sv1::Process p;
    p.set_name(sandbox + "/processes/" + id);
    p.set_input(c.input);
    p.set_kind(c.kind);
    // "old" was written before the attach and is read from cursor c0. The exit by INT comes 500 ms
    // later.
    procs->Put(p, {.output = {{sv1::PROCESS_OUTPUT_STREAM_STDERR, "old"}},
                   .exit = reasonExit(sv1::PROCESS_EXIT_REASON_SIGNALED, sv1::SIGNAL_INT),
                   .exit_after = std::chrono::milliseconds(500)});
    std::vector<std::string> args = {"process", "attach", "sb", id, "--cursor", "c0"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args, "ignored");
    // INT gives 130, which is 128 plus INT's number 2.
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.err, "oldError: The process " + sandbox + "/processes/" + id + " was ended by INT\n");
    // The piped "ignored" was never forwarded: the attach sent no messages.
    EXPECT_TRUE(procs->Attaches().back().messages.empty());
  }
}

TEST_F(Process, AttachReconnectsFromTheLastCursorAndReportsAStreamThatEndedEarly) {
  sv1::Process p;
  p.set_name(p1);
  procs->Put(p);
  procs->WriteOutput(p1, sv1::PROCESS_OUTPUT_STREAM_STDOUT, "a");
  procs->WriteOutput(p1, sv1::PROCESS_OUTPUT_STREAM_STDOUT, "b");
  // The first stream fails after one event and reconnects at c1. The second ends for its duration
  // before any event, so it again resumes at c1.
  procs->BreakStreams("AttachProcess", {.after = 1, .code = 14, .retry_ms = 1});
  procs->BreakStreams("AttachProcess", {.after = 0, .code = 10, .reason = "STREAM_DURATION"});
  // The third stream delivers "b" and then ends with code 0 while the process still runs. This is
  // reported as an early end, with the cursor c2 to attach again.
  procs->BreakStreams("AttachProcess", {.after = 1, .code = 0});
  auto r = run({"process", "attach", "sb", "p1", "--cursor", "c0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ab");
  EXPECT_TRUE(r.err.starts_with("Error: the attach to " + p1 +
                                " ended before the process did; attach again with "
                                "--cursor c2\n"))
      << r.err;
  auto attaches = procs->Attaches();
  ASSERT_EQ(attaches.size(), 3u);
  EXPECT_EQ(attaches[1].first.cursor(), "c1");
  EXPECT_EQ(attaches[2].first.cursor(), "c1");
  // Attaching to an unknown process reports not found with status 1.
  r = run({"process", "attach", "sb", "p9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: process " + sandbox + "/processes/p9 not found\n")) << r.err;
}

}  // namespace
}  // namespace kovra::e2e
