/*
 * Tests the workload command helpers: picking exactly one workload flag, turning a short name into
 * a full resource name under the project, splitting create arguments at "--" into names and a
 * process command, deriving update mask paths, and waiting on long-running operations. The parsed
 * helper builds a Command whose run hook only records what splitDash returns, so flags can be
 * registered and parsed without a server. The Waits fixture connects a client to
 * testing::WorkloadsServer and sends the app's stdout to a StringWriter. Its op helper builds
 * operations with packed OperationMetadata, and each case picks the done flag and the target.
 */
#include "cli/internal/cli/workloads/workloads.h"

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/client/errors.h"
#include "cli/internal/client/status.h"
#include "cli/internal/command/command.h"
#include "kovra/workloads/v1/job_service.pb.h"
#include "kovra/workloads/v1/operation_metadata.pb.h"
#include "kovra/workloads/v1/revision_service.pb.h"
#include "kovra/workloads/v1/service_service.pb.h"
#include "kovra/workloads/v1/worker_service.pb.h"
#include "tests/cli/internal/cli/workloads/workloads_server.h"

namespace kovra::cli {
namespace {

namespace wv1 = kovra::workloads::v1;
namespace lro = google::longrunning;

// Each case gives the selectors in the order service, agent, job, worker. Setting none is a usage
// error, and so is setting more than one. With several set, the message names every set flag in
// that order, joined by "and".
TEST(WorkloadSelectors, OneAndOnlyOne) {
  struct {
    workloadFlags w;
    std::string error, flag, collection;
  } cases[] = {
      {{}, "name the workload with --service, --agent, --job or --worker", "", ""},
      {{"", "", "", "w1"}, "", "worker", "workers"},
      {{"s1", "", "j1", ""}, "--service and --job exclude each other", "", ""},
      {{"s1", "a1", "j1", "w1"}, "--service and --agent and --job and --worker exclude each other", "", ""},
  };
  for (const auto& c : cases) {
    // The value out-parameter is filled but never checked here.
    std::string flag, collection, value;
    error err = c.w.named(flag, collection, value);
    if (c.error.empty()) {
      ASSERT_EQ(err, nullptr);
      EXPECT_EQ(flag, c.flag);
      EXPECT_EQ(collection, c.collection);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->message(), c.error);
      EXPECT_TRUE(holdsUsageError(err));
    }
  }
}

// A bare job name is placed under the server app's organization and project. A value that is
// already a full resource path, even one in another project (p2), comes back unchanged.
TEST(WorkloadNames, ConnectNamesTheWorkloadUnderTheProject) {
  testing::WorkloadsServer server;
  workloadFlags w;
  w.job = "j1";
  std::unique_ptr<client::Client> c;
  std::string name;
  ASSERT_EQ(w.connect(server.app, c, name), nullptr);
  EXPECT_EQ(name, "organizations/acme/projects/p1/jobs/j1");
  w.job = "organizations/acme/projects/p2/jobs/j9";
  ASSERT_EQ(w.connect(server.app, c, name), nullptr);
  EXPECT_EQ(name, w.job);
}

// A command with the create or update flags, parsed from words.
struct parsed {
  // The same command name "create" serves both the create and the update flag tests.
  std::unique_ptr<command::Command> cmd = std::make_unique<command::Command>("create");
  std::vector<std::string> before, after;
  StringWriter out;
  parsed() {
    cmd->out = &out;
    // The hook captures this, so a parsed must stay where it was built; moving it would leave the
    // hook pointing at the old object.
    cmd->run = [this](command::Command& c, const std::vector<std::string>& args) -> error {
      splitDash(c, args, before, after);
      return nullptr;
    };
  }
};

// Three shapes: a command after "--" yields a first revision; no dash and no revision flags yield
// none; a revision flag alone still yields one.
TEST(WorkloadCreate, SplitsAtTheDashAndBuildsAFirstRevisionOnlyWhenAsked) {
  {
    parsed p;
    workloadCreateOptions o;
    addWorkloadCreateFlags(*p.cmd, o);
    // "--port" and "9" come after the dash, so the command parses them as plain words and not as
    // its own flags.
    ASSERT_EQ(p.cmd->execute({"svc1", "--description", "web", "--", "python", "--port", "9"}), nullptr);
    EXPECT_EQ(p.before, std::vector<std::string>{"svc1"});
    EXPECT_EQ(p.after, (std::vector<std::string>{"python", "--port", "9"}));
    App app;
    std::optional<wv1::Revision> first;
    ASSERT_EQ(o.initialRevision(app, *p.cmd, p.after, first), nullptr);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->processes(0).argv_size(), 3);
    // --description describes the workload, not the revision, so the first revision's description
    // stays empty.
    EXPECT_EQ(first->description(), "");
  }
  {
    parsed p;
    workloadCreateOptions o;
    addWorkloadCreateFlags(*p.cmd, o);
    ASSERT_EQ(p.cmd->execute({"svc1", "--description", "web", "--label", "a=b"}), nullptr);
    EXPECT_EQ(p.before, std::vector<std::string>{"svc1"});
    EXPECT_TRUE(p.after.empty());
    App app;
    std::optional<wv1::Revision> first;
    ASSERT_EQ(o.initialRevision(app, *p.cmd, p.after, first), nullptr);
    EXPECT_FALSE(first.has_value());
  }
  {
    parsed p;
    workloadCreateOptions o;
    addWorkloadCreateFlags(*p.cmd, o);
    // With only --revision-description set, initialRevision still builds a revision even though no
    // process command follows a dash.
    ASSERT_EQ(p.cmd->execute({"--revision-description", "first"}), nullptr);
    App app;
    std::optional<wv1::Revision> first;
    ASSERT_EQ(o.initialRevision(app, *p.cmd, p.after, first), nullptr);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->description(), "first");
  }
}

// commonPaths lists description before labels whatever the flag order, as the fourth case shows.
// An etag alone yields no paths. An empty --description still counts as a change.
TEST(WorkloadUpdate, CommonPaths) {
  struct {
    std::vector<std::string> words;
    std::string error;
    std::string paths;
    bool labels;
  } cases[] = {
      {{"--etag", "e1"}, "", "", false},
      {{"--description", ""}, "", "description", false},
      {{"--clear-labels"}, "", "labels", true},
      {{"--label", "b=2", "--description", "d"}, "", "description,labels", true},
      {{"--label", "a=b", "--clear-labels"}, "--label and --clear-labels exclude each other", "", false},
      {{"--label", "x"}, "--label takes key=value, not \"x\"", "", false},
  };
  for (const auto& c : cases) {
    parsed p;
    workloadUpdateOptions o;
    addWorkloadUpdateFlags(*p.cmd, o);
    // Parsing succeeds in every case; conflicting label flags and a label without "=" are reported
    // only by commonPaths.
    ASSERT_EQ(p.cmd->execute(c.words), nullptr);
    std::string description;
    std::optional<std::map<std::string, std::string>> labels;
    std::vector<std::string> paths;
    error err = o.commonPaths(*p.cmd, description, labels, paths);
    if (!c.error.empty()) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->message(), c.error);
      continue;
    }
    ASSERT_EQ(err, nullptr);
    std::string joined;
    // Joins the paths with commas, so they compare against the expected string in order.
    for (const auto& s : paths) joined += (joined.empty() ? "" : ",") + s;
    EXPECT_EQ(joined, c.paths);
    EXPECT_EQ(labels.has_value(), c.labels);
  }
}

// A negative wait is refused as a usage error, and the message prints the duration as "-1s". Zero
// is accepted; the tests below use it to mean "do not wait".
TEST(WorkloadWait, ANegativeWaitIsAUsageError) {
  error err = checkWait(-std::chrono::seconds(1));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), "--wait takes a duration of 0 or more, not -1s");
  EXPECT_TRUE(holdsUsageError(err));
  EXPECT_EQ(checkWait(Duration(0)), nullptr);
}

class Waits : public ::testing::Test {
 protected:
  void SetUp() override {
    c = server.client();
    ASSERT_NE(c, nullptr);
    // Everything waitWorkload and waitDeleted print lands in out.text, where the tests read it.
    server.app.env.Stdout = &out;
  }
  // Every operation shares the name op1 and the verb "create". Only done and the target differ.
  lro::Operation op(bool done, const std::string& target) {
    lro::Operation o;
    o.set_name("organizations/acme/projects/p1/operations/op1");
    wv1::OperationMetadata m;
    m.set_verb("create");
    m.set_target(target);
    o.mutable_metadata()->PackFrom(m);
    o.set_done(done);
    return o;
  }
  testing::WorkloadsServer server;
  std::unique_ptr<client::Client> c;
  StringWriter out;
};

// With a zero wait on an unfinished operation, waitWorkload prints a hint carrying the wait
// command with "--api workloads" and sets printed. It makes no call to the operations service.
TEST_F(Waits, PendingIsPrintedWhenNotWaitingAndADoneOperationIsUnpacked) {
  bool printed = false;
  wv1::Service svc;
  ASSERT_EQ(waitWorkload(server.app, server.app.ctx, *c, op(false, "organizations/acme/projects/p1/services/s1"),
                         Duration(0), "rid", "", "Service", &svc, printed),
            nullptr);
  EXPECT_TRUE(printed);
  EXPECT_NE(out.text.find("wait with  kovra operation wait organizations/acme/projects/p1/operations/op1 --api "
                          "workloads\n"),
            std::string::npos)
      << out.text;
  EXPECT_TRUE(server.operations.seen().empty());

  // A done operation is unpacked straight into svc and clears printed, again without polling.
  auto done = op(true, "organizations/acme/projects/p1/services/s1");
  wv1::Service answer;
  answer.set_name("organizations/acme/projects/p1/services/s1");
  done.mutable_response()->PackFrom(answer);
  ASSERT_EQ(waitWorkload(server.app, server.app.ctx, *c, done, Duration(0), "rid", "", "Service", &svc, printed),
            nullptr);
  EXPECT_FALSE(printed);
  EXPECT_EQ(svc.name(), answer.name());

  // Not done and waited for: the operation's answer comes from the service.
  server.operations.answers.push_back(done);
  ASSERT_EQ(waitWorkload(server.app, server.app.ctx, *c, op(false, ""), std::chrono::seconds(30), "rid", "", "Service",
                         &svc, printed),
            nullptr);
  EXPECT_EQ(svc.name(), answer.name());
  // Exactly one recorded call shows that the first scripted answer, already done, ended the wait.
  EXPECT_EQ(server.operations.seen().size(), 1u);
}

// An empty response means the workload was deleted. It becomes a NOT_FOUND APIError with a reason,
// a domain and a resource whose type is the domain followed by the kind. The named resource is the
// operation's target when set. In the first case the fallback "w-fallback" is ignored. In the
// second, the empty target falls back to w2.
TEST_F(Waits, AnEmptyResponseIsNotFoundAndAnotherTypeIsRefused) {
  struct {
    std::string target, fallback;
    std::string named;
  } cases[] = {
      {"organizations/acme/projects/p1/workers/w1", "w-fallback", "organizations/acme/projects/p1/workers/w1"},
      {"", "organizations/acme/projects/p1/workers/w2", "organizations/acme/projects/p1/workers/w2"},
  };
  for (const auto& cs : cases) {
    auto done = op(true, cs.target);
    done.mutable_response()->PackFrom(google::protobuf::Empty());
    bool printed = false;
    wv1::Worker w;
    error err = waitWorkload(server.app, server.app.ctx, *c, done, Duration(0), "", cs.fallback, "Worker", &w, printed);
    auto a = client::FromError(err);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Code, client::codes::NOT_FOUND);
    EXPECT_EQ(a->Reason, "RESOURCE_NOT_FOUND");
    EXPECT_EQ(a->Domain, "workloads.kovra.dev");
    EXPECT_EQ(a->Message, "The operation organizations/acme/projects/p1/operations/op1 completed, but " + cs.named +
                              " no longer exists: it was deleted.");
    EXPECT_EQ(a->Resource->Type, "workloads.kovra.dev/Worker");
    EXPECT_EQ(a->Resource->Name, cs.named);
  }

  // A response of the wrong message type (a Job where a Worker is wanted) gives a plain error, not
  // a usage error. It names the packed type URL and the expected full type name.
  auto done = op(true, "organizations/acme/projects/p1/workers/w1");
  wv1::Job job;
  done.mutable_response()->PackFrom(job);
  bool printed = false;
  wv1::Worker w;
  error err = waitWorkload(server.app, server.app.ctx, *c, done, Duration(0), "", "", "Worker", &w, printed);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(),
            "the operation organizations/acme/projects/p1/operations/op1 answered "
            "type.googleapis.com/kovra.workloads.v1.Job, not a kovra.workloads.v1.Worker");
  EXPECT_FALSE(holdsUsageError(err));
}

// waitDeleted reports the operation's target when it has one, else the given name. In the second
// call the target j2 wins over the given "j1".
TEST_F(Waits, DeletedNamesTheTargetElseTheGivenName) {
  auto done = op(true, "");
  done.mutable_response()->PackFrom(google::protobuf::Empty());
  ASSERT_EQ(
      waitDeleted(server.app, server.app.ctx, *c, done, Duration(0), "", "organizations/acme/projects/p1/jobs/j1"),
      nullptr);
  EXPECT_EQ(out.text, "deleted  organizations/acme/projects/p1/jobs/j1\n");
  out.text.clear();
  // Switching the app's output to json turns the text line into an indented object holding only
  // the name.
  server.app.output = "json";
  ASSERT_EQ(waitDeleted(server.app, server.app.ctx, *c, op(true, "organizations/acme/projects/p1/jobs/j2"), Duration(0),
                        "", "j1"),
            nullptr);
  EXPECT_EQ(out.text, "{\n  \"name\": \"organizations/acme/projects/p1/jobs/j2\"\n}\n");
}

}  // namespace
}  // namespace kovra::cli
