// snapshot create, get, list, update and delete through the real binary
// against the fake platform: the requests on the wire, the views, the waits
// and the failures.
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/time_util.h>

#include <regex>

#include "kovra/sandbox/v1/snapshot_service.pb.h"
#include "kovra/sandbox/v1/volume_service.pb.h"
#include "testing/fake_sandbox_service.h"
#include "testing/fake_snapshot_service.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;
using google::protobuf::util::TimeUtil;

const std::string project = "organizations/acme/projects/p1";
const std::string methods = "/kovra.sandbox.v1.SnapshotService/";
// Matches a lower-case version 4 UUID: the 4 and the [89ab] sit at the version and variant
// positions. Request ids the binary makes up itself must match it.
const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A READY snapshot of sb1. 1 << 30 is 1073741824 bytes, which the text view prints as 1GiB. The
// etag e1 is the one the update and delete tests send back.
sv1::Snapshot snapshot(const std::string& id) {
  sv1::Snapshot s;
  s.set_name(project + "/snapshots/" + id);
  s.set_source_sandbox(project + "/sandboxes/sb1");
  s.set_size_bytes(int64_t{1} << 30);
  s.set_state(sv1::SNAPSHOT_STATE_READY);
  *s.mutable_create_time() = TimeUtil::SecondsToTimestamp(1767261600);  // 2026-01-01T10:00:00Z
  s.set_etag("e1");
  return s;
}

class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_ORGANIZATION"] = "acme";
    opts.env["KOVRA_PROJECT"] = "p1";
    // The snapshot fake that tests plan operations on and put snapshots into. ASSERT_NE ends SetUp
    // early, and so the test, when the harness has none.
    service = h.fake().service<fake::FakeSnapshotService>();
    ASSERT_NE(service, nullptr);
    // The sandboxes the snapshots are taken of.
    for (const std::string& name :
         {project + "/sandboxes/sb1", std::string("organizations/x/projects/y/sandboxes/z")}) {
      sv1::Sandbox s;
      s.set_name(name);
      h.fake().service<fake::FakeSandboxService>()->Put(s);
    }
  }

  // The one request of a method the fake received.
  template <class Request>
  Request sent(const std::string& method) {
    // Fails when the method was called other than once. Tests that run a command twice therefore
    // clear the log first or read the calls by index. The first call is parsed, and a default
    // request comes back when there was none.
    auto calls = h.log().Calls(methods + method);
    EXPECT_EQ(calls.size(), 1u) << method;
    Request req;
    if (!calls.empty()) {
      EXPECT_TRUE(calls[0].ParseRequest(&req));
    }
    return req;
  }

  RunResult run(std::vector<std::string> args) { return h.Run(args, opts); }

  Harness h;
  RunOptions opts;
  fake::FakeSnapshotService* service = nullptr;
};

TEST_F(Snapshots, CreateDoneAtOncePrintsTheSnapshot) {
  // AnsweringPlan makes the create's operation done at once with this snapshot, so the text view
  // is printed and no WaitOperation call is made, as checked below.
  sv1::Snapshot answer = snapshot("s1");
  (*answer.mutable_labels())["team"] = "ml";
  service->PlanOperations("CreateSnapshot", fake::AnsweringPlan(answer));
  auto r = run({"snapshot", "create", "s1", "--sandbox", "sb1", "--label", "team=ml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Row order is name, state, sandbox, size, labels, created and etag. The bare sb1 given is
  // printed as its full name.
  EXPECT_EQ(r.out,
            "name     organizations/acme/projects/p1/snapshots/s1\n"
            "state    READY\n"
            "sandbox  organizations/acme/projects/p1/sandboxes/sb1\n"
            "size     1GiB\n"
            "labels   team=ml\n"
            "created  2026-01-01T10:00:00Z\n"
            "etag     e1\n");
  auto req = sent<sv1::CreateSnapshotRequest>("CreateSnapshot");
  EXPECT_EQ(req.parent(), project);
  EXPECT_EQ(req.snapshot_id(), "s1");
  EXPECT_EQ(req.snapshot().source_sandbox(), project + "/sandboxes/sb1");
  EXPECT_EQ(req.snapshot().labels().at("team"), "ml");
  // No --request-id was given, so the binary made one up, and it must have the UUID form.
  EXPECT_TRUE(std::regex_match(req.request_id(), uuid)) << req.request_id();
  EXPECT_EQ(h.log().Count("/google.longrunning.Operations/WaitOperation"), 0u);

  // JSON mode prints the snapshot as proto JSON; a full sandbox name is kept.
  r = run({"-o", "json", "snapshot", "create", "--sandbox", "organizations/x/projects/y/sandboxes/z"});
  // Though no id was sent, as the second request below shows, the output names snap-1. starts_with
  // keeps the check to the first two lines of the JSON.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"name\": \"" + project + "/snapshots/snap-1\",\n")) << r.out;
  // Two creates have run by now, so the second request is read by index instead of through sent.
  auto calls = h.log().Calls(methods + "CreateSnapshot");
  ASSERT_EQ(calls.size(), 2u);
  sv1::CreateSnapshotRequest second;
  ASSERT_TRUE(calls[1].ParseRequest(&second));
  EXPECT_EQ(second.snapshot_id(), "");
  EXPECT_EQ(second.snapshot().source_sandbox(), "organizations/x/projects/y/sandboxes/z");
  EXPECT_TRUE(second.snapshot().labels().empty());
}

TEST_F(Snapshots, CreateThatEndsPendingOrOddly) {
  // Not done and --wait 0: the operation view.
  service->PlanOperations("CreateSnapshot", fake::PendingPlan());
  // Operation names count up across this test: op-1 here, op-2 for s2, op-3 for s3, and the
  // no-result create gets op-4 even though it names s5.
  auto r = run({"snapshot", "create", "s1", "--sandbox", "sb1", "--wait", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("name       " + project + "/operations/op-1\ndone       false\nverb       create\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("wait with  kovra operation wait " + project + "/operations/op-1\n")) << r.out;

  // Deleted while waiting: a not-found service error naming the target.
  service->PlanOperations("CreateSnapshot", fake::AnsweringPlan(google::protobuf::Empty()));
  // An Empty answer reads as a snapshot deleted while the operation ran. The error names both the
  // operation and the snapshot, then the reason, code, domain and resource rows.
  r = run({"snapshot", "create", "s2", "--sandbox", "sb1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: The operation " + project + "/operations/op-2 completed, but the snapshot " +
                                project +
                                "/snapshots/s2 no longer exists: it was deleted.\n"
                                "  reason:    RESOURCE_NOT_FOUND\n"
                                "  code:      NOT_FOUND\n"
                                "  domain:    sandbox.kovra.dev\n"
                                "  resource:  sandbox.kovra.dev/Snapshot " +
                                project + "/snapshots/s2\n"))
      << r.err;

  // Another type of response.
  service->PlanOperations("CreateSnapshot", fake::AnsweringPlan(sv1::Volume()));
  // A Volume answer is refused by its type URL and is not read as a snapshot.
  r = run({"snapshot", "create", "s3", "--sandbox", "sb1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the operation " + project +
                       "/operations/op-3 answered type.googleapis.com/kovra.sandbox.v1.Volume, not a snapshot\n");

  // No response at all.
  fake::OperationPlan none;
  // With no result the type name is empty, which leaves "answered , not a snapshot" in the
  // message.
  none.no_result = true;
  service->PlanOperations("CreateSnapshot", none);
  r = run({"snapshot", "create", "s5", "--sandbox", "sb1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the operation " + project + "/operations/op-4 answered , not a snapshot\n");

  // A pending operation that ends on the first read is waited for.
  service->PlanOperations("CreateSnapshot", fake::PendingPlan(1));
  // --wait 30s leaves time for the read that finds the operation done, and the snapshot is then
  // printed as for a create done at once.
  r = run({"snapshot", "create", "s4", "--sandbox", "sb1", "--wait", "30s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("name     " + project + "/snapshots/s4\nstate    READY\n")) << r.out;
}

TEST_F(Snapshots, UsageErrorsMakeNoCall) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"create", "s1"}, "Error: --sandbox names the sandbox to take the snapshot of\n"},
      {{"create", "--sandbox", "sb1", "--wait", "-5m"}, "Error: --wait takes a duration of 0 or more, not -5m0s\n"},
      {{"create", "--sandbox", "sb1", "--label", "=x"}, "Error: --label takes key=value, not \"=x\"\n"},
      {{"create", "a", "b", "--sandbox", "sb1"}, "Error: \"kovra snapshot create\" takes 0 to 1 argument(s), got 2\n"},
      {{"update", "s1"}, "Error: \"kovra snapshot update\" writes --label or --clear-labels\n"},
      {{"update", "s1", "--clear-labels=false"}, "Error: \"kovra snapshot update\" writes --label or --clear-labels\n"},
      {{"update", "s1", "--label", "a=1", "--clear-labels"}, "Error: --label and --clear-labels exclude each other\n"},
      {{"update", "s1", "--label", "nokey"}, "Error: --label takes key=value, not \"nokey\"\n"},
      {{"delete", "s1", "--wait=-1s"}, "Error: --wait takes a duration of 0 or more, not -1s\n"},
      {{"get"}, "Error: \"kovra snapshot get\" takes 1 argument(s), got 0\n"},
      {{"list", "x"}, "Error: \"kovra snapshot list\" takes no argument, got \"x\"\n"},
  };
  // Each case gets "snapshot" put in front. starts_with allows more text after the error line, and
  // out must stay empty. The -5m case is echoed as -5m0s, so the duration is printed after parsing
  // rather than copied. --clear-labels=false counts as not given.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"snapshot"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // None of the eleven cases logged a call.
  EXPECT_EQ(h.log().Calls().size(), 0u);

  // An empty id is no usage error, and makes no call either.
  auto r = run({"snapshot", "get", ""});
  // The empty id is refused with status 1 rather than the usage status 2, still before any call.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: An empty id names nothing.\n");
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Snapshots, UpdateReplacesTheLabels) {
  service->Put(snapshot("s1"));
  // a=1 then a=2 under one key: the later value wins, so one label goes out. The mask holds only
  // labels, and the etag is sent as given.
  auto r = run({"snapshot", "update", "s1", "--label", "a=1", "--label", "a=2", "--etag", "e1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sent<sv1::UpdateSnapshotRequest>("UpdateSnapshot");
  EXPECT_EQ(req.snapshot().name(), project + "/snapshots/s1");
  ASSERT_EQ(req.snapshot().labels().size(), 1u);
  EXPECT_EQ(req.snapshot().labels().at("a"), "2");
  EXPECT_EQ(req.snapshot().etag(), "e1");
  ASSERT_EQ(req.update_mask().paths_size(), 1);
  EXPECT_EQ(req.update_mask().paths(0), "labels");
  // No --request-id was given, so one with the UUID form is made up.
  EXPECT_TRUE(std::regex_match(req.request_id(), uuid));
  EXPECT_NE(r.out.find("\nlabels   a=2\n"), std::string::npos) << r.out;

  // --clear-labels sends the mask with no labels.
  h.log().Clear();
  // Clearing the log lets sent see only the next update.
  r = run({"snapshot", "update", "s1", "--clear-labels", "--request-id", "r-7"});
  ASSERT_EQ(r.status, 0) << r.err;
  req = sent<sv1::UpdateSnapshotRequest>("UpdateSnapshot");
  EXPECT_TRUE(req.snapshot().labels().empty());
  EXPECT_EQ(req.update_mask().paths(0), "labels");
  EXPECT_EQ(req.request_id(), "r-7");
  // With no labels left, the printed snapshot has no labels row.
  EXPECT_EQ(r.out.find("labels"), std::string::npos) << r.out;

  // A failed update is the service's error, with no hint to repeat.
  r = run({"snapshot", "update", "s1", "--clear-labels", "--etag", "stale", "--request-id", "r-8"});
  // The stale etag is refused with ABORTED. Unlike a failed delete, the error carries no
  // --request-id hint, so r-8 is nowhere in it.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: the snapshot changed meanwhile\n  reason:    ETAG_MISMATCH\n  code:      ABORTED\n"))
      << r.err;
  EXPECT_EQ(r.err.find("r-8"), std::string::npos) << r.err;
}

TEST_F(Snapshots, DeleteForms) {
  // Four snapshots, so each delete form has its own target.
  for (const char* id : {"s1", "s2", "s3", "s4"}) service->Put(snapshot(id));
  auto r = run({"snapshot", "delete", "s1", "--etag", "e1", "--request-id", "d-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  " + project + "/snapshots/s1\n");
  auto req = sent<sv1::DeleteSnapshotRequest>("DeleteSnapshot");
  EXPECT_EQ(req.name(), project + "/snapshots/s1");
  EXPECT_EQ(req.etag(), "e1");
  EXPECT_EQ(req.request_id(), "d-1");

  // In JSON mode a delete prints an object holding only the name.
  r = run({"-o", "json", "snapshot", "delete", "s2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"" + project + "/snapshots/s2\"\n}\n");

  // Without a target in the metadata, the name that was sent.
  service->PlanOperations("DeleteSnapshot", fake::NoTargetPlan());
  r = run({"snapshot", "delete", project + "/snapshots/s3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  " + project + "/snapshots/s3\n");

  // The deletes of s1, s2 and s3 made op-1 to op-3, so this pending one is op-4, shown with the
  // verb delete.
  service->PlanOperations("DeleteSnapshot", fake::PendingPlan());
  r = run({"snapshot", "delete", "s4", "--wait", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("name       " + project + "/operations/op-4\ndone       false\nverb       delete\n"))
      << r.out;

  // A delete whose outcome is unknown names the request id to repeat with.
  h.fake().Script(methods + "DeleteSnapshot", fake::Scripted::Fail(13, "internal failure"));
  // An internal failure leaves the outcome unknown, so the error carries d-9 and the same delete
  // can be repeated.
  r = run({"snapshot", "delete", "s4", "--request-id", "d-9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--request-id d-9"), std::string::npos) << r.err;

  // A missing snapshot.
  r = run({"snapshot", "delete", "gone"});
  // "gone" was never stored, so the delete ends in a not-found error naming the full name.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: snapshot " + project + "/snapshots/gone not found\n")) << r.err;
}

TEST_F(Snapshots, GetAndList) {
  // A snapshot with only a name, sandbox and state. Its size prints as 0B, the created and labels
  // rows are left out, and the etag row stays even though it is empty.
  sv1::Snapshot empty;
  empty.set_name(project + "/snapshots/s0");
  empty.set_source_sandbox(project + "/sandboxes/sb0");
  empty.set_state(sv1::SNAPSHOT_STATE_CREATING);
  service->Put(empty);
  service->Put(snapshot("s1"));
  service->Put(snapshot("s3"));

  // Zero bytes, no time, no labels, an empty etag.
  auto r = run({"snapshot", "get", "s0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name     " + project + "/snapshots/s0\nstate    CREATING\nsandbox  " + project +
                       "/sandboxes/sb0\nsize     0B\netag     \n");
  EXPECT_EQ(sent<sv1::GetSnapshotRequest>("GetSnapshot").name(), project + "/snapshots/s0");

  // Page size 2 over s0, s1 and s3 gives the first two. The next-page token goes to err as a hint,
  // and filter and order_by are sent exactly as typed. s0's CREATED cell is blank, and SANDBOX
  // shows the bare id.
  r = run({"snapshot", "list", "--page-size", "2", "--filter", "state = READY", "--order-by", "name"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  STATE     SIZE  CREATED               SANDBOX\n"
            "s0  CREATING  0B                          sb0\n"
            "s1  READY     1GiB  2026-01-01T10:00:00Z  sb1\n");
  EXPECT_EQ(r.err, "More on the next page: --page-token page-2 (or --all for every page)\n");
  auto req = sent<sv1::ListSnapshotsRequest>("ListSnapshots");
  EXPECT_EQ(req.parent(), project);
  EXPECT_EQ(req.page_size(), 2);
  EXPECT_EQ(req.filter(), "state = READY");
  EXPECT_EQ(req.order_by(), "name");

  h.log().Clear();
  // --all with page size 1 over three snapshots takes three ListSnapshots calls and prints no
  // next-page hint.
  r = run({"snapshot", "list", "--page-size", "1", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(h.log().Count(methods + "ListSnapshots"), 3u);
  EXPECT_NE(r.out.find("\ns3  READY"), std::string::npos) << r.out;

  // Starting from page-2 with page size 2, s3 comes first. JSON mode prints no hint either.
  r = run({"-o", "json", "snapshot", "list", "--page-size", "2", "--page-token", "page-2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("{\n  \"snapshots\": [\n    {\n      \"name\": \"" + project + "/snapshots/s3\""))
      << r.out;

  // A failing page prints nothing.
  h.fake().Script(methods + "ListSnapshots", fake::Scripted::Fail(7, "no access to the project"));
  // With the page failing, nothing reaches out, and the error is the service's message.
  r = run({"snapshot", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: no access to the project\n")) << r.err;
}

}  // namespace
}  // namespace kovra::e2e
