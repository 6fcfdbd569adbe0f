// The fake VolumeService.
#include "testing/fake_volume_service.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/time_util.h>

#include "testing/fake.h"

namespace kovra::fake {

namespace sv1 = kovra::sandbox::v1;

namespace {

// Builds the NOT_FOUND answer through ResourceError, tagging it with the reason RESOURCE_NOT_FOUND
// and the resource type "Volume" along with the requested name.
grpc::Status NotFound(const std::string& name) {
  return ResourceError(grpc::StatusCode::NOT_FOUND, "volume " + name + " not found", "RESOURCE_NOT_FOUND", "Volume",
                       name);
}

// The ALREADY_EXISTS answer that CreateVolume gives when the composed name is already stored.
grpc::Status Exists(const std::string& name) {
  return ResourceError(grpc::StatusCode::ALREADY_EXISTS, "volume " + name + " already exists", "RESOURCE_EXISTS",
                       "Volume", name);
}

// The ABORTED answer, with reason ETAG_MISMATCH, for a non-empty etag that differs from the stored
// one.
grpc::Status Changed(const std::string& name) {
  return ResourceError(grpc::StatusCode::ABORTED, "the volume changed meanwhile", "ETAG_MISMATCH", "Volume", name);
}

// Cuts the name at "/volumes/", so "projects/p1/volumes/vol-3" gives "projects/p1". A name without
// that word has find return npos, and substr then keeps the whole name.
std::string ProjectOf(const std::string& name) { return name.substr(0, name.find("/volumes/")); }

// Registers under "volumes" a factory that, when given a Platform, adds a FakeVolumeService to its
// "sandbox" endpoint.
const Installer install("volumes",
                        [](Platform& p) { p.AddService("sandbox", std::make_unique<FakeVolumeService>(p)); });

}  // namespace

// The operations come from the platform's "sandbox" endpoint, so volume operations are looked up
// and planned there.
FakeVolumeService::FakeVolumeService(Platform& platform) : ops_(platform.operations("sandbox")) {}

grpc::Status FakeVolumeService::CreateVolume(grpc::ServerContext*, const sv1::CreateVolumeRequest* req,
                                             google::longrunning::Operation* op) {
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  const auto& in = req->volume();
  // Validation runs before the lock, so a refused request consumes neither an id nor an etag.
  if (in.kind() == sv1::VOLUME_KIND_UNSPECIFIED || in.size_bytes() <= 0)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "volume.kind and volume.size_bytes are required");
  Volume v = in;
  {
    // The lock covers only the two counters; the store is read and written after it is released.
    std::lock_guard lock(mu_);
    // A missing volume_id takes the counter, giving "vol-1", "vol-2" and so on; a given id leaves
    // the counter untouched.
    std::string id = req->volume_id().empty() ? "vol-" + std::to_string(next_id_++) : req->volume_id();
    v.set_name(parent + "/volumes/" + id);
    // next_etag_ starts at 2, so the first created volume gets etag "e2".
    v.set_etag("e" + std::to_string(next_etag_++));
  }
  // The uid is built from the last name segment, so ".../volumes/vol-1" gets "uid-vol-1".
  v.set_uid("uid-" + v.name().substr(v.name().rfind('/') + 1));
  v.set_state(sv1::VOLUME_STATE_READY);
  *v.mutable_create_time() = google::protobuf::util::TimeUtil::GetCurrentTime();
  // If the operations have already seen this request id, the existence check and the store write
  // are skipped, so a retried create answers an operation instead of ALREADY_EXISTS.
  if (!ops_.Seen("CreateVolume", req->request_id())) {
    if (store_.Find(v.name())) return Exists(v.name());
    store_.Put(v);
  }
  *op = ops_.Make("CreateVolume", "create", parent, v.name(), v, req->request_id());
  return grpc::Status::OK;
}

// Answers a copy of the stored volume; nothing is stamped on a read.
grpc::Status FakeVolumeService::GetVolume(grpc::ServerContext*, const sv1::GetVolumeRequest* req, Volume* out) {
  auto v = store_.Find(req->name());
  if (!v) return NotFound(req->name());
  *out = *v;
  return grpc::Status::OK;
}

grpc::Status FakeVolumeService::ListVolumes(grpc::ServerContext*, const sv1::ListVolumesRequest* req,
                                            sv1::ListVolumesResponse* out) {
  // The page token is checked before the parent, so a bad token is reported even when the parent
  // is also bad.
  size_t offset = 0;
  if (!PageOffset(req->page_token(), offset))
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid page token");
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  // Only names directly prefixed by the normalised parent and "/volumes/" are listed.
  auto items = store_.Under(ResourceKey(parent) + "/volumes/");
  Page(
      items, offset, req->page_size(), [&] { return out->add_volumes(); }, out->mutable_next_page_token());
  return grpc::Status::OK;
}

grpc::Status FakeVolumeService::UpdateVolume(grpc::ServerContext*, const sv1::UpdateVolumeRequest* req, Volume* out) {
  const auto& in = req->volume();
  // Any mask path other than "labels" refuses the whole request; an empty mask passes and still
  // replaces the labels below.
  for (const auto& path : req->update_mask().paths())
    if (path != "labels") return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "only labels can be updated");
  auto st = store_.Change(in.name(), [&](Volume& v) {
    // An empty etag skips the concurrency check.
    if (!in.etag().empty() && in.etag() != v.etag()) return Changed(in.name());
    *v.mutable_labels() = in.labels();
    std::lock_guard lock(mu_);
    v.set_etag("e" + std::to_string(next_etag_++));
    *out = v;
    return grpc::Status::OK;
  });
  // The callback's own status, such as ETAG_MISMATCH, is passed through unchanged.
  return st ? *st : NotFound(in.name());
}

grpc::Status FakeVolumeService::DeleteVolume(grpc::ServerContext*, const sv1::DeleteVolumeRequest* req,
                                             google::longrunning::Operation* op) {
  // A repeated request id skips the lookup and the erase, so retrying a delete after the volume is
  // gone still answers an operation.
  if (!ops_.Seen("DeleteVolume", req->request_id())) {
    auto v = store_.Find(req->name());
    if (!v) return NotFound(req->name());
    if (!req->etag().empty() && req->etag() != v->etag()) return Changed(req->name());
    store_.Erase(req->name());
  }
  *op = ops_.Make("DeleteVolume", "delete", ProjectOf(req->name()), req->name(), google::protobuf::Empty(),
                  req->request_id());
  return grpc::Status::OK;
}

}  // namespace kovra::fake
