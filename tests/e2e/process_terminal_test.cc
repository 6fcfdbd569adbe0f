// process attach and sandbox shell on a real pseudo-terminal: raw mode while
// attached and the terminal's settings back on every way out, the window
// size first and after a change, Ctrl-C as a byte, "~." detaching, and the
// shell's process deleted after its exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <google/protobuf/util/time_util.h>

#include <functional>
#include <thread>

#include "kovra/sandbox/v1/process_service.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "testing/fake_process_service.h"
#include "testing/fake_sandbox_service.h"
#include "tests/e2e/harness_support.h"
#include "tests/e2e/terminal_session.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;
using fake::FakeProcessService;
using std::chrono::milliseconds;

// With KOVRA_ORGANIZATION acme and KOVRA_PROJECT p1 set, the bare id "sb" resolves to this name.
const std::string sandbox = "organizations/acme/projects/p1/sandboxes/sb";
const std::string p1 = sandbox + "/processes/p1";

// Calls f every 20 ms until it returns true, or returns false once the time-out (two minutes by
// default) has passed. f is always called at least once.
bool eventually(const std::function<bool()>& f, milliseconds timeout = std::chrono::minutes(2)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// Each test runs the binary through TerminalSession on a pseudo-terminal 100 columns wide and 30
// rows high, against a fake process service seeded per test.
class ProcessTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    procs = h.fake().service<FakeProcessService>();
    sv1::Sandbox s;
    s.set_name(sandbox);
    h.fake().service<fake::FakeSandboxService>()->Put(s);
    env = h.Environment();
    env["KOVRA_API_KEY"] = "ab_e2ekey";
    env["KOVRA_ORGANIZATION"] = "acme";
    env["KOVRA_PROJECT"] = "p1";
  }

  std::unique_ptr<TerminalSession> start(const std::vector<std::string>& args) {
    // 100 and 30 are the columns and rows; the tests expect them in the first resize and in the
    // shell's start request.
    return std::make_unique<TerminalSession>(Harness::Binary(), args, env, 100, 30);
  }

  // Puts process p1 as a TERMINAL whose output and replies to input follow b.
  void seedTerminal(FakeProcessService::Behaviour b) {
    sv1::Process p;
    p.set_name(p1);
    p.set_kind(sv1::PROCESS_KIND_TERMINAL);
    procs->Put(p, b);
  }

  // The actions the fake received on the last attach.
  std::vector<sv1::AttachProcessRequest> actions() {
    // Only the last attach counts, so messages from earlier attaches in the same test are left
    // out.
    auto all = procs->Attaches();
    return all.empty() ? std::vector<sv1::AttachProcessRequest>{} : all.back().messages;
  }

  bool sawResize(int columns, int rows) {
    for (const auto& m : actions())
      if (m.has_resize() && m.resize().columns() == columns && m.resize().rows() == rows) return true;
    return false;
  }

  Harness h;
  FakeProcessService* procs = nullptr;
  std::map<std::string, std::string> env;
};

TEST_F(ProcessTerminal, AttachSendsSizeKeysAndResizesThenDetaches) {
  // The process prints "$ " and echoes back what it gets.
  seedTerminal({.output = {{sv1::PROCESS_OUTPUT_STREAM_STDOUT, "$ "}}, .echo_input = true});
  auto t = start({"process", "attach", "sb", "p1", "--cursor", "c0"});
  ASSERT_TRUE(t->WaitFor("$ ")) << t->output();
  ASSERT_TRUE(eventually([&] { return !actions().empty(); }));
  // The window's size goes first.
  ASSERT_TRUE(actions()[0].has_resize());
  EXPECT_EQ(actions()[0].resize().columns(), 100);
  EXPECT_EQ(actions()[0].resize().rows(), 30);

  // "\x03" is Ctrl-C; on a raw terminal it reaches the process as a byte instead of signalling
  // kovra.
  t->Type("ab\x03");
  ASSERT_TRUE(eventually([&] { return procs->Input(p1) == "ab\x03"; })) << procs->Input(p1);
  t->Resize(120, 40);
  EXPECT_TRUE(eventually([&] { return sawResize(120, 40); }));
  // The detach cancels the stream right after the last send, and a service
  // may drop what it had not read by then: the input before the escape is
  // seen through first, and "~." starts a line left by the previous read.
  t->Type("\r~~x\r");
  // A doubled tilde after a carriage return arrives as a single one, so the typed "\r~~x\r" is
  // seen as "\r~x\r".
  ASSERT_TRUE(eventually([&] { return procs->Input(p1) == "ab\x03\r~x\r"; })) << procs->Input(p1);
  t->Type("~.");
  EXPECT_EQ(t->Wait(), 0) << t->output();
  // "~." itself is never sent to the process.
  EXPECT_EQ(procs->Input(p1), "ab\x03\r~x\r");
  EXPECT_NE(t->output().find("\r\nDetached from " + p1 +
                             "; it keeps running. kovra process attach sb p1 attaches "
                             "again.\r\n"),
            std::string::npos)
      << t->output();
  EXPECT_TRUE(SameSettings(t->initial(), t->Settings()));
  // A detach sends no signal and leaves the process without an exit.
  EXPECT_FALSE(procs->Find(p1)->has_exit());
  for (const auto& m : actions()) EXPECT_FALSE(m.has_signal());
}

TEST_F(ProcessTerminal, TheTerminalComesBackOnEveryWayOut) {
  struct Case {
    std::string name;
    std::function<void(TerminalSession&)> act;
    int status;  // -1: ended by a signal
  } cases[] = {
      {"the process's exit", [](TerminalSession& t) { t.Type("bye\r"); }, 5},
      {"a stream error", [](TerminalSession&) {}, 1},
      {"SIGTERM", [](TerminalSession& t) { t.Signal(SIGTERM); }, -1},
      {"SIGINT", [](TerminalSession& t) { t.Signal(SIGINT); }, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Typing "bye\r" makes the process exit with code 5, which the first case expects as kovra's
    // own status.
    seedTerminal({.output = {{sv1::PROCESS_OUTPUT_STREAM_STDOUT, "$ "}},
                  .echo_input = true,
                  .exit_on_input = "bye\r",
                  .exit_on_input_code = 5});
    // The stream error: the stream breaks off after the prompt, with a
    // status that is not retried.
    if (c.status == 1) procs->BreakStreams("AttachProcess", {.after = 1, .code = 13});
    auto t = start({"process", "attach", "sb", "p1", "--cursor", "c0"});
    ASSERT_TRUE(t->WaitFor("$ ")) << t->output();
    // The broken stream may end before these checks could run, so only the other cases check raw
    // mode.
    if (c.status != 1) {
      ASSERT_TRUE(eventually([&] { return !actions().empty(); }));
      // Raw now: the terminal echoes nothing and takes no signal keys.
      EXPECT_FALSE(t->Settings().c_lflag & (ECHO | ICANON | ISIG));
    }
    c.act(*t);
    int status = t->Wait();
    EXPECT_EQ(status, c.status) << t->output();
    if (c.status == -1) {
      EXPECT_TRUE(t->signal() == SIGTERM || t->signal() == SIGINT) << t->signal();
    }
    // The settings are compared even after a signal ended kovra.
    EXPECT_TRUE(SameSettings(t->initial(), t->Settings()));
  }
}

TEST_F(ProcessTerminal, ShellStartsATerminalAndDeletesItAfterItsExit) {
  FakeProcessService::Behaviour b{.output = {{sv1::PROCESS_OUTPUT_STREAM_STDOUT, "$ "}},
                                  .echo_input = true,
                                  .exit_on_input = "exit\r",
                                  .exit_on_input_code = 3};
  const std::string del = "/kovra.sandbox.v1.ProcessService/DeleteProcess";
  // The process the shell starts gets b, so "exit\r" ends it with code 3, which becomes the
  // command's status.
  procs->NextBehaviour(b);
  // --id names the process sh1, and the words after -- become its argv.
  auto t = start({"sandbox", "shell", "sb", "--id", "sh1", "--env", "A=1", "--", "bash", "-l"});
  ASSERT_TRUE(t->WaitFor("$ ")) << t->output();
  t->Type("exit\r");
  EXPECT_EQ(t->Wait(), 3) << t->output();
  EXPECT_TRUE(SameSettings(t->initial(), t->Settings()));
  auto starts = h.log().Calls("/kovra.sandbox.v1.ProcessService/StartProcess");
  ASSERT_EQ(starts.size(), 1u);
  sv1::StartProcessRequest req;
  ASSERT_TRUE(starts[0].ParseRequest(&req));
  EXPECT_EQ(req.parent(), sandbox);
  EXPECT_EQ(req.process().kind(), sv1::PROCESS_KIND_TERMINAL);
  EXPECT_EQ(std::vector<std::string>(req.process().argv().begin(), req.process().argv().end()),
            (std::vector<std::string>{"bash", "-l"}));
  // The start request carries the terminal's size.
  EXPECT_EQ(req.process().terminal().columns(), 100);
  EXPECT_EQ(req.process().terminal().rows(), 30);
  // The shell's attach starts from cursor "c0".
  EXPECT_EQ(procs->Attaches().back().first.cursor(), "c0");
  ASSERT_EQ(h.log().Count(del), 1u);
  sv1::DeleteProcessRequest d;
  ASSERT_TRUE(h.log().Calls(del)[0].ParseRequest(&d));
  EXPECT_EQ(d.name(), sandbox + "/processes/sh1");
  // The delete carries a request id of its own, distinct from the start's.
  EXPECT_NE(d.request_id(), req.request_id());
  EXPECT_FALSE(procs->Find(sandbox + "/processes/sh1"));

  // With --keep the process stays after its exit.
  procs->NextBehaviour(b);
  t = start({"sandbox", "shell", "sb", "--id", "sh2", "--keep"});
  ASSERT_TRUE(t->WaitFor("$ ")) << t->output();
  t->Type("exit\r");
  EXPECT_EQ(t->Wait(), 3) << t->output();
  // --keep adds no DeleteProcess call; the count stays at the one from sh1.
  EXPECT_EQ(h.log().Count(del), 1u);

  // A detach leaves it running.
  procs->NextBehaviour(b);
  t = start({"sandbox", "shell", "sb", "--id", "sh3"});
  ASSERT_TRUE(t->WaitFor("$ ")) << t->output();
  t->Type("~.");
  EXPECT_EQ(t->Wait(), 0) << t->output();
  EXPECT_NE(t->output().find("kovra process attach sb sh3 attaches again."), std::string::npos) << t->output();
  // There is still only one delete after the detach, so a detached shell's process is not removed.
  EXPECT_EQ(h.log().Count(del), 1u);
  EXPECT_TRUE(SameSettings(t->initial(), t->Settings()));
}

// A bare word after the sandbox, -- with no sandbox, and no sandbox at all are each refused with
// status 2 and the same message, and no process is started.
TEST_F(ProcessTerminal, ShellRefusesWordsOutsideItsShape) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"sandbox", "shell", "sb", "bash"}, {"sandbox", "shell", "--", "bash"}, {"sandbox", "shell"}}) {
    RunOptions o;
    o.env = {{"KOVRA_API_KEY", "ab_e2ekey"}, {"KOVRA_PROJECT", "p1"}};
    auto r = h.Run(args, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "Error: \"kovra sandbox shell\" takes the sandbox, then a program and its arguments after -- if any\n");
  }
  EXPECT_EQ(h.log().Count("/kovra.sandbox.v1.ProcessService/StartProcess"), 0u);
}

}  // namespace
}  // namespace kovra::e2e
