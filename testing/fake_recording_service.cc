// The fake RecordingService.
#include "testing/fake_recording_service.h"

#include <google/protobuf/empty.pb.h>

#include <algorithm>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "testing/fake.h"
#include "testing/fake_resource_support.h"
#include "testing/fake_sandbox_service.h"

namespace kovra::fake {

namespace sv1 = kovra::sandbox::v1;

namespace {

// Builds a NOT_FOUND status whose serialized google.rpc.Status carries an ErrorInfo with reason
// RESOURCE_NOT_FOUND and a ResourceInfo of type "<kDomain>/Recording". The result matches what
// ResourceError(NOT_FOUND, message, "RESOURCE_NOT_FOUND", "Recording", name) would give.
grpc::Status NotFound(const std::string& name) {
  google::rpc::Status st;
  st.set_code(grpc::StatusCode::NOT_FOUND);
  st.set_message("recording " + name + " not found");
  google::rpc::ErrorInfo info;
  info.set_reason("RESOURCE_NOT_FOUND");
  info.set_domain(FakeSandboxService::kDomain);
  st.add_details()->PackFrom(info);
  google::rpc::ResourceInfo r;
  r.set_resource_type(std::string(FakeSandboxService::kDomain) + "/Recording");
  r.set_resource_name(name);
  st.add_details()->PackFrom(r);
  return grpc::Status(grpc::StatusCode::NOT_FOUND, st.message(), st.SerializeAsString());
}

}  // namespace

// Only a reference to the platform is kept, so the platform must outlive this service.
FakeRecordingService::FakeRecordingService(Platform& platform) : platform_(platform) {}

// Seeds at the front, keeping recordings_ newest first as CreateRecording does. A name already
// present is not checked, so a duplicate key hides the older copy from Find.
void FakeRecordingService::Put(Recording recording) {
  std::lock_guard<std::mutex> lock(mu_);
  recordings_.insert(recordings_.begin(), std::move(recording));
}

// Compares keys, not raw names, so "demo/recordings/x" finds "projects/demo/recordings/x". Returns
// a copy, taken under the lock. Callers such as GetRecording must not hold mu_, since the mutex is
// not recursive.
std::optional<FakeRecordingService::Recording> FakeRecordingService::Find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& r : recordings_)
    if (ResourceKey(r.name()) == ResourceKey(name)) return r;
  return std::nullopt;
}

void FakeRecordingService::SetFrames(const std::string& name, std::map<std::string, FramePage> pages) {
  std::lock_guard<std::mutex> lock(mu_);
  pages_[ResourceKey(name)] = std::move(pages);
}

void FakeRecordingService::SetFrameSource(const std::string& name, FrameSource source) {
  std::lock_guard<std::mutex> lock(mu_);
  sources_[ResourceKey(name)] = std::move(source);
}

grpc::Status FakeRecordingService::CreateRecording(grpc::ServerContext*, const sv1::CreateRecordingRequest* req,
                                                   Recording* out) {
  if (req->recording().sandbox().empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "recording.sandbox is required");
  std::string parent;
  // The parent is checked before the lock is taken, so a call with an empty parent touches no
  // state.
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  std::lock_guard<std::mutex> lock(mu_);
  // Replay runs before the sandbox check, so a repeated request id returns the stored recording
  // without looking at the sandbox. If that recording was deleted, the loop finds nothing and a
  // new one is created.
  if (!req->request_id().empty()) {
    if (auto it = by_request_id_.find(req->request_id()); it != by_request_id_.end()) {
      for (const auto& r : recordings_)
        if (r.name() == it->second) {
          *out = r;
          return grpc::Status::OK;
        }
    }
  }
  if (auto st = SandboxAvailable(platform_, req->recording().sandbox(), false); !st.ok()) return st;
  // next_id_ advances even when the create then fails with ALREADY_EXISTS. For example, parent
  // "demo" with no recording_id makes "projects/demo/recordings/rec-1".
  std::string id = req->recording_id().empty() ? "rec-" + std::to_string(next_id_++) : req->recording_id();
  Recording r;
  r.set_name(parent + "/recordings/" + id);
  // Duplicate ids are detected by key, so an id taken under either name form is refused.
  for (const auto& existing : recordings_)
    if (ResourceKey(existing.name()) == ResourceKey(r.name()))
      return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, r.name() + " exists");
  r.set_uid("uid-" + id);
  r.set_sandbox(req->recording().sandbox());
  r.set_state(sv1::RECORDING_STATE_RECORDING);
  r.mutable_create_time()->set_seconds(kNow);
  recordings_.insert(recordings_.begin(), r);
  // The request id is bound only after a successful create, so a failed create can be retried with
  // the same id.
  if (!req->request_id().empty()) by_request_id_[req->request_id()] = r.name();
  *out = r;
  return grpc::Status::OK;
}

grpc::Status FakeRecordingService::GetRecording(grpc::ServerContext*, const sv1::GetRecordingRequest* req,
                                                Recording* out) {
  // GetRecording takes no lock itself; Find takes mu_.
  auto r = Find(req->name());
  if (!r) return NotFound(req->name());
  *out = *r;
  return grpc::Status::OK;
}

grpc::Status FakeRecordingService::ListRecordings(grpc::ServerContext*, const sv1::ListRecordingsRequest* req,
                                                  sv1::ListRecordingsResponse* out) {
  // The filter is only logged; pages are offsets written as tokens "p<n>".
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  std::lock_guard<std::mutex> lock(mu_);
  // Offsets come from "p<n>" tokens. With 120 recordings and page_size 0, the page holds 50,
  // tokens run "p50", then "p100", and the page from "p100" holds 20 with no next token.
  size_t start = 0;
  if (!req->page_token().empty()) {
    if (req->page_token()[0] != 'p') return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad page token");
    start = std::stoul(req->page_token().substr(1));
  }
  size_t size = req->page_size() > 0 ? static_cast<size_t>(req->page_size()) : 50;
  size_t end = std::min(recordings_.size(), start + size);
  for (size_t i = start; i < end; ++i) *out->add_recordings() = recordings_[i];
  if (end < recordings_.size()) out->set_next_page_token("p" + std::to_string(end));
  return grpc::Status::OK;
}

grpc::Status FakeRecordingService::StopRecording(grpc::ServerContext*, const sv1::StopRecordingRequest* req,
                                                 Recording* out) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& r : recordings_) {
    if (ResourceKey(r.name()) != ResourceKey(req->name())) continue;
    // Only a recording still in the RECORDING state changes. A second stop returns it unchanged
    // with OK.
    if (r.state() == sv1::RECORDING_STATE_RECORDING) {
      r.set_state(sv1::RECORDING_STATE_SUCCEEDED);
      r.mutable_end_time()->set_seconds(kNow + 60);
      // The expiry is 30 days of seconds after the end time.
      r.mutable_expire_time()->set_seconds(kNow + 60 + 30 * 86400);
    }
    *out = r;
    return grpc::Status::OK;
  }
  return NotFound(req->name());
}

grpc::Status FakeRecordingService::DeleteRecording(grpc::ServerContext*, const sv1::DeleteRecordingRequest* req,
                                                   google::protobuf::Empty*) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(recordings_.begin(), recordings_.end(),
                         [&](const Recording& r) { return ResourceKey(r.name()) == ResourceKey(req->name()); });
  if (it == recordings_.end()) return NotFound(req->name());
  // Only the first recording with the key is removed. Request-id bindings, frame pages and frame
  // sources for it stay.
  recordings_.erase(it);
  return grpc::Status::OK;
}

grpc::Status FakeRecordingService::ReadRecordingFrames(grpc::ServerContext*, const sv1::ReadRecordingFramesRequest* req,
                                                       sv1::ReadRecordingFramesResponse* out) {
  FrameSource source;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A source takes precedence over scripted pages for the same key.
    if (auto s = sources_.find(ResourceKey(req->name())); s != sources_.end()) {
      // The source is copied under the lock and called after the lock is released, so it runs
      // without holding mu_.
      source = s->second;
    } else if (auto p = pages_.find(ResourceKey(req->name())); p != pages_.end()) {
      auto page = p->second.find(req->page_token());
      if (page == p->second.end()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown page token");
      // repeat is decremented in the stored map, so each call uses up one. With repeat 2, two
      // reads return no frames and the same token, and the third returns the frames.
      if (page->second.repeat > 0) {
        --page->second.repeat;
        out->set_next_page_token(req->page_token());
        return grpc::Status::OK;
      }
      for (const auto& f : page->second.frames) *out->add_frames() = f;
      out->set_next_page_token(page->second.next_token);
      return grpc::Status::OK;
    } else {
      // A recording with neither pages nor a source reads as empty and ended (no next token). Only
      // a name matching no recording is NOT_FOUND.
      bool known = false;
      for (const auto& r : recordings_) known = known || ResourceKey(r.name()) == ResourceKey(req->name());
      if (!known) return NotFound(req->name());
      return grpc::Status::OK;  // no frames, and ended
    }
  }
  return source(req->page_token(), out);
}

namespace {

// A static Installer is constructed with a factory that adds a FakeRecordingService under
// "sandbox" on the platform it is given.
const Installer install("recording_service",
                        [](Platform& p) { p.AddService("sandbox", std::make_unique<FakeRecordingService>(p)); });

}  // namespace

}  // namespace kovra::fake
