// The fake SnapshotService.
#include "testing/fake_snapshot_service.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/time_util.h>

#include "testing/fake.h"

namespace kovra::fake {

namespace sv1 = kovra::sandbox::v1;

namespace {

// Each error helper hands ResourceError a gRPC code, a message, a reason string, the type
// "Snapshot" and the name, so all snapshot errors share one shape.
grpc::Status NotFound(const std::string& name) {
  return ResourceError(grpc::StatusCode::NOT_FOUND, "snapshot " + name + " not found", "RESOURCE_NOT_FOUND", "Snapshot",
                       name);
}

grpc::Status Exists(const std::string& name) {
  return ResourceError(grpc::StatusCode::ALREADY_EXISTS, "snapshot " + name + " already exists", "RESOURCE_EXISTS",
                       "Snapshot", name);
}

// Used by update and delete when the caller sent a non-empty etag that differs from the stored
// one.
grpc::Status Changed(const std::string& name) {
  return ResourceError(grpc::StatusCode::ABORTED, "the snapshot changed meanwhile", "ETAG_MISMATCH", "Snapshot", name);
}

// Cuts the name at "/snapshots/": "projects/p/snapshots/s" gives "projects/p". A name without that
// part comes back whole, since find returns npos.
std::string ProjectOf(const std::string& name) { return name.substr(0, name.find("/snapshots/")); }

// Hands the Installer a callback that adds this fake to a Platform under the "sandbox" endpoint.
const Installer install("snapshots",
                        [](Platform& p) { p.AddService("sandbox", std::make_unique<FakeSnapshotService>(p)); });

}  // namespace

// ops_ is bound to the "sandbox" operations, so the operations this fake answers belong to that
// endpoint.
FakeSnapshotService::FakeSnapshotService(Platform& platform)
    : platform_(platform), ops_(platform.operations("sandbox")) {}

grpc::Status FakeSnapshotService::CreateSnapshot(grpc::ServerContext*, const sv1::CreateSnapshotRequest* req,
                                                 google::longrunning::Operation* op) {
  std::string parent;
  // The output of ParentName, not req->parent() itself, is what the new name is built on.
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  if (req->snapshot().source_sandbox().empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "snapshot.source_sandbox is required");
  Snapshot s = req->snapshot();
  {
    std::lock_guard lock(mu_);
    // The id and the etag are drawn together under mu_. With no snapshot_id the counter gives
    // "snap-1", "snap-2" and so on, and the etag counter starts at 2, so the first etag is "e2".
    // Both counters advance even when the request turns out to be repeated or fails below.
    std::string id = req->snapshot_id().empty() ? "snap-" + std::to_string(next_id_++) : req->snapshot_id();
    s.set_name(parent + "/snapshots/" + id);
    s.set_etag("e" + std::to_string(next_etag_++));
  }
  // The uid is the last name segment with "uid-" in front: ".../snapshots/snap-1" gives
  // "uid-snap-1".
  s.set_uid("uid-" + s.name().substr(s.name().rfind('/') + 1));
  s.set_state(sv1::SNAPSHOT_STATE_READY);
  // Every snapshot made here is READY at once and reports 1 << 30 = 1073741824 bytes.
  s.set_size_bytes(int64_t{1} << 30);
  *s.mutable_create_time() = google::protobuf::util::TimeUtil::GetCurrentTime();
  // A request id that ops_ has already seen skips both the sandbox check and the store, so a
  // retried create builds a new operation without adding the snapshot again.
  if (!ops_.Seen("CreateSnapshot", req->request_id())) {
    // A snapshot is taken of a sandbox that exists.
    if (auto st = SandboxAvailable(platform_, req->snapshot().source_sandbox(), false); !st.ok()) return st;
    // A name already taken, as a repeated snapshot_id can cause, is ALREADY_EXISTS rather than an
    // overwrite.
    if (store_.Find(s.name())) return Exists(s.name());
    store_.Put(s);
  }
  *op = ops_.Make("CreateSnapshot", "create", parent, s.name(), s, req->request_id());
  return grpc::Status::OK;
}

grpc::Status FakeSnapshotService::GetSnapshot(grpc::ServerContext*, const sv1::GetSnapshotRequest* req, Snapshot* out) {
  auto s = store_.Find(req->name());
  if (!s) return NotFound(req->name());
  *out = *s;
  return grpc::Status::OK;
}

grpc::Status FakeSnapshotService::ListSnapshots(grpc::ServerContext*, const sv1::ListSnapshotsRequest* req,
                                                sv1::ListSnapshotsResponse* out) {
  size_t offset = 0;
  // The token is checked before the parent, so a bad token is INVALID_ARGUMENT whatever the parent
  // is.
  if (!PageOffset(req->page_token(), offset))
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid page token");
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  // Only snapshots whose keys start with the parent's key plus "/snapshots/" are listed. Page then
  // cuts them by offset and page_size and fills the next token.
  auto items = store_.Under(ResourceKey(parent) + "/snapshots/");
  Page(
      items, offset, req->page_size(), [&] { return out->add_snapshots(); }, out->mutable_next_page_token());
  return grpc::Status::OK;
}

grpc::Status FakeSnapshotService::UpdateSnapshot(grpc::ServerContext*, const sv1::UpdateSnapshotRequest* req,
                                                 Snapshot* out) {
  const auto& in = req->snapshot();
  // Any mask path other than "labels" is rejected. An empty mask passes and still replaces the
  // labels.
  for (const auto& path : req->update_mask().paths())
    if (path != "labels") return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "only labels can be updated");
  // Change runs the callback on the stored snapshot and yields no status when the name is absent,
  // which becomes NOT_FOUND below.
  auto st = store_.Change(in.name(), [&](Snapshot& s) {
    if (!in.etag().empty() && in.etag() != s.etag()) return Changed(in.name());
    *s.mutable_labels() = in.labels();
    // A fresh etag is drawn only after the etag check has passed, and out receives the changed
    // snapshot carrying it.
    std::lock_guard lock(mu_);
    s.set_etag("e" + std::to_string(next_etag_++));
    *out = s;
    return grpc::Status::OK;
  });
  return st ? *st : NotFound(in.name());
}

grpc::Status FakeSnapshotService::DeleteSnapshot(grpc::ServerContext*, const sv1::DeleteSnapshotRequest* req,
                                                 google::longrunning::Operation* op) {
  // For an unseen request id, the snapshot must exist and match any non-empty etag before it is
  // erased. A repeated id skips this, so a retry after the erase still gets an operation.
  if (!ops_.Seen("DeleteSnapshot", req->request_id())) {
    auto s = store_.Find(req->name());
    if (!s) return NotFound(req->name());
    if (!req->etag().empty() && req->etag() != s->etag()) return Changed(req->name());
    store_.Erase(req->name());
  }
  *op = ops_.Make("DeleteSnapshot", "delete", ProjectOf(req->name()), req->name(), google::protobuf::Empty(),
                  req->request_id());
  return grpc::Status::OK;
}

}  // namespace kovra::fake
