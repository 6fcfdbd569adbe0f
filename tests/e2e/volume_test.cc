// volume create, get, list, update and delete through the real binary
// against the fake platform.
#include <gtest/gtest.h>

#include <google/protobuf/util/time_util.h>

#include "google/rpc/error_details.pb.h"
#include "kovra/sandbox/v1/volume_service.pb.h"
#include "testing/fake_volume_service.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;
using google::protobuf::util::TimeUtil;

// Matches the KOVRA_ORGANIZATION and KOVRA_PROJECT values set in SetUp, so the tests expect it as
// the parent of every volume and operation name.
const std::string project = "organizations/acme/projects/p1";
// Prefixed to a method name both to look up logged calls and to script failures.
const std::string methods = "/kovra.sandbox.v1.VolumeService/";
constexpr int64_t t0 = 1767261600;  // 2026-01-01T10:00:00Z

// A READY block volume with etag e1, created at t0. Tests change its fields before storing it with
// Put.
sv1::Volume volume(const std::string& id) {
  sv1::Volume v;
  v.set_name(project + "/volumes/" + id);
  v.set_kind(sv1::VOLUME_KIND_BLOCK);
  // 10 << 30 = 10737418240 bytes, which get prints as 10GiB and JSON prints as the sizeBytes
  // string.
  v.set_size_bytes(int64_t{10} << 30);
  v.set_state(sv1::VOLUME_STATE_READY);
  *v.mutable_create_time() = TimeUtil::SecondsToTimestamp(t0);
  v.set_etag("e1");
  return v;
}

class Volumes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_ORGANIZATION"] = "acme";
    opts.env["KOVRA_PROJECT"] = "p1";
    service = h.fake().service<fake::FakeVolumeService>();
    ASSERT_NE(service, nullptr);
  }

  // The last request of a method the fake received.
  template <class Request>
  Request last(const std::string& method) {
    // Finds calls by the full method path. When there are none, the test fails, and the default
    // request is returned so that later checks compare empty fields instead of crashing.
    auto calls = h.log().Calls(methods + method);
    Request req;
    EXPECT_FALSE(calls.empty()) << method;
    if (!calls.empty()) {
      EXPECT_TRUE(calls.back().ParseRequest(&req));
    }
    return req;
  }

  // Every run uses the same opts, so each invocation gets the environment set in SetUp.
  RunResult run(std::vector<std::string> args) { return h.Run(args, opts); }

  Harness h;
  RunOptions opts;
  fake::FakeVolumeService* service = nullptr;
};

TEST_F(Volumes, CreateWithoutWaiting) {
  // The operation stays not done, so with --wait 0 the CLI prints the operation and a wait hint
  // instead of the volume.
  service->PlanOperations("CreateVolume", fake::PendingPlan());
  // 1TiB must arrive as 1 << 40 bytes, and the lowercase SHARED kind must map to
  // VOLUME_KIND_SHARED.
  auto r = run({"volume", "create", "v1", "--kind", "SHARED", "--size", "1TiB", "--wait", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each test has its own Harness, so the first operation here is op-1.
  std::string op = project + "/operations/op-1";
  EXPECT_TRUE(r.out.starts_with("name       " + op + "\ndone       false\nverb       create\ntarget     " + project +
                                "/volumes/v1\ncreated    "))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nwait with  kovra operation wait " + op + "\n")) << r.out;
  auto req = last<sv1::CreateVolumeRequest>("CreateVolume");
  EXPECT_EQ(req.parent(), project);
  EXPECT_EQ(req.volume_id(), "v1");
  EXPECT_EQ(req.volume().kind(), sv1::VOLUME_KIND_SHARED);
  EXPECT_EQ(req.volume().size_bytes(), int64_t{1} << 40);
  EXPECT_EQ(req.volume().region(), "");
  EXPECT_FALSE(req.request_id().empty());
}

TEST_F(Volumes, CreateWaitsAndPrintsTheVolume) {
  // The prefixed kind in any case; a size the help calls too large is sent.
  auto r = run({"volume", "create", "v2", "--kind", "vOlUmE_kInD_bLoCk", "--size", "300GiB", "--region", "eu",
                "--label", "b=2", "--label", "a=1", "--request-id", "req-v2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto stored = service->Find(project + "/volumes/v2");
  ASSERT_TRUE(stored);
  // The fake sets the creation time, so the expected text takes it from the stored volume. It
  // keeps the first 19 characters (up to the seconds) and adds Z, which drops any fractional
  // seconds.
  EXPECT_EQ(r.out, "name     " + project +
                       "/volumes/v2\n"
                       "state    READY\n"
                       "kind     block\n"
                       "size     300GiB\n"
                       "region   eu\n"
                       "labels   a=1,b=2\n"
                       "created  " +
                       TimeUtil::ToString(stored->create_time()).substr(0, 19) + "Z\n" + "etag     " + stored->etag() +
                       "\n");
  auto req = last<sv1::CreateVolumeRequest>("CreateVolume");
  EXPECT_EQ(req.volume().kind(), sv1::VOLUME_KIND_BLOCK);
  EXPECT_EQ(req.volume().size_bytes(), int64_t{300} << 30);
  EXPECT_EQ(req.volume().region(), "eu");
  EXPECT_EQ(req.request_id(), "req-v2");

  // A volume deleted while the create waited.
  service->PlanOperations("CreateVolume", fake::AnsweringPlan(google::protobuf::Empty()));
  // The operation ends with an Empty response, and the create fails with status 1. It is the
  // second operation in this harness, hence op-2.
  r = run({"volume", "create", "v3", "--kind", "block", "--size", "1GiB"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: The operation " + project + "/operations/op-2 completed, but the volume " +
                                project + "/volumes/v3 no longer exists: it was deleted.\n"))
      << r.err;
  EXPECT_NE(r.err.find("  resource:  sandbox.kovra.dev/Volume " + project + "/volumes/v3\n"), std::string::npos)
      << r.err;
}

TEST_F(Volumes, CreateRefusals) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--size", "1GiB"}, "Error: --kind names the kind of disk: block\n"},
      {{"--kind", "unspecified", "--size", "1GiB"}, "Error: --kind takes block, shared, not \"unspecified\"\n"},
      {{"--kind", "ssd", "--size", "1GiB"}, "Error: --kind takes block, shared, not \"ssd\"\n"},
      {{"--kind", "block"}, "Error: --size gives the volume's size, for example 10GiB\n"},
      {{"--kind", "block", "--size", "10gib"},
       "Error: --size takes a whole number of GiB, such as 20GiB, or of TiB, such as 1TiB; not \"10gib\"\n"},
      {{"--kind", "block", "--size", "10"},
       "Error: --size takes a whole number of GiB, such as 20GiB, or of TiB, such as 1TiB; not \"10\"\n"},
      {{"--kind", "block", "--size", "0GiB"},
       "Error: --size takes a whole number of GiB, such as 20GiB, or of TiB, such as 1TiB; not \"0GiB\"\n"},
      {{"--kind", "block", "--size", "1GiB", "--label", "x"}, "Error: --label takes key=value, not \"x\"\n"},
      {{"--kind", "block", "--size", "1GiB", "--wait", "-1m"},
       "Error: --wait takes a duration of 0 or more, not -1m0s\n"},
  };
  // Every case is a usage error with status 2, and the message is checked only as a prefix.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"volume", "create", "v1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  auto r = run({"volume", "update", "v1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("Error: \"kovra volume update\" writes --label or --clear-labels\n")) << r.err;
  // Calls with no method counts every logged RPC, so all refusals above happen before anything is
  // sent.
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Volumes, ViewsAndList) {
  sv1::Volume stored = volume("v1");
  stored.set_region("eu");
  *stored.mutable_checkpoint_time() = TimeUtil::SecondsToTimestamp(t0 + 60);
  stored.set_stored_bytes(int64_t{512} << 20);
  (*stored.mutable_labels())["team"] = "ml";
  service->Put(stored);
  sv1::Volume plain = volume("v2");
  // 1 << 40 bytes must print as 1024GiB, not 1TiB.
  plain.set_size_bytes(int64_t{1} << 40);
  plain.set_etag("");
  service->Put(plain);

  auto r = run({"volume", "get", "v1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name         " + project +
                       "/volumes/v1\n"
                       "state        READY\n"
                       "kind         block\n"
                       "size         10GiB\n"
                       "region       eu\n"
                       "stored       2026-01-01T10:01:00Z\n"
                       "stored size  512MiB\n"
                       "labels       team=ml\n"
                       "created      2026-01-01T10:00:00Z\n"
                       "etag         e1\n");

  // No checkpoint: neither stored row; 1TiB shows in GiB; the empty etag
  // keeps its row.
  r = run({"volume", "get", project + "/volumes/v2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name     " + project +
                       "/volumes/v2\nstate    READY\nkind     block\nsize     1024GiB\ncreated  "
                       "2026-01-01T10:00:00Z\netag     \n");

  r = run({"volume", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // v2 has no region, so its REGION column is blank and the columns stay aligned.
  EXPECT_EQ(r.out,
            "ID  STATE  KIND   SIZE     REGION  CREATED\n"
            "v1  READY  block  10GiB    eu      2026-01-01T10:00:00Z\n"
            "v2  READY  block  1024GiB          2026-01-01T10:00:00Z\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(last<sv1::ListVolumesRequest>("ListVolumes").parent(), project);

  // JSON: the region right after the size, as the schema orders them.
  r = run({"-o", "json", "volume", "get", "v1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // 10737418240 is 10 << 30, written as a JSON string.
  EXPECT_NE(r.out.find("\"sizeBytes\": \"10737418240\",\n  \"region\": \"eu\",\n  \"state\": \"VOLUME_STATE_READY\""),
            std::string::npos)
      << r.out;

  r = run({"volume", "get", "nope"});
  EXPECT_EQ(r.status, 1);
  // A missing volume exits with status 1, not the usage status 2.
  EXPECT_TRUE(r.err.starts_with("Error: volume " + project + "/volumes/nope not found\n")) << r.err;
}

TEST_F(Volumes, UpdateAndDelete) {
  service->Put(volume("v1"));
  // Clearing labels sends an empty label map with an update mask of one path.
  auto r = run({"-o", "json", "volume", "update", "v1", "--clear-labels"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = last<sv1::UpdateVolumeRequest>("UpdateVolume");
  EXPECT_EQ(req.volume().name(), project + "/volumes/v1");
  EXPECT_TRUE(req.volume().labels().empty());
  EXPECT_EQ(req.update_mask().paths_size(), 1);
  EXPECT_TRUE(r.out.starts_with("{\n  \"name\": \"" + project + "/volumes/v1\"")) << r.out;

  // A volume in use is refused with the service's error.
  google::rpc::ErrorInfo info;
  info.set_reason("VOLUME_IN_USE");
  info.set_domain("sandbox.test");
  (*info.mutable_metadata())["sandbox"] = project + "/sandboxes/sb1";
  // Code 9 is the gRPC FAILED_PRECONDITION. The ErrorInfo reason, domain and each metadata entry
  // print as extra indented rows.
  h.fake().Script(methods + "DeleteVolume", fake::Scripted::Fail(9, "The volume is mounted by a sandbox.").With(info));
  r = run({"volume", "delete", "v1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: The volume is mounted by a sandbox.\n  reason:   VOLUME_IN_USE\n  code:     "
            "FAILED_PRECONDITION\n  domain:   sandbox.test\n  sandbox:  " +
                project + "/sandboxes/sb1\n");

  // A stale etag is the service's to refuse; the current one deletes.
  r = run({"volume", "delete", "v1", "--etag", "e1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: the volume changed meanwhile\n")) << r.err;
  // Reads the current etag so the next delete matches it.
  std::string etag = service->Find(project + "/volumes/v1")->etag();
  r = run({"volume", "delete", "v1", "--etag", etag});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  " + project + "/volumes/v1\n");
  auto del = last<sv1::DeleteVolumeRequest>("DeleteVolume");
  EXPECT_EQ(del.etag(), etag);
  EXPECT_FALSE(del.request_id().empty());
  // Find returns an empty result once the volume is gone.
  EXPECT_FALSE(service->Find(project + "/volumes/v1"));
}

}  // namespace
}  // namespace kovra::e2e
