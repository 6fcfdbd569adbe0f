// The shared store of the fake workloads services (see fake_workloads.h).
#include "testing/fake_workloads.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/util/field_mask_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/time_util.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "kovra/workloads/v1/job_service.pb.h"
#include "kovra/workloads/v1/revision_service.pb.h"
#include "kovra/workloads/v1/rollout_service.pb.h"
#include "kovra/workloads/v1/schedule_service.pb.h"
#include "kovra/workloads/v1/session_service.pb.h"
#include "testing/fake.h"

namespace kovra::fake {

namespace wv1 = kovra::workloads::v1;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::FieldMaskUtil;
using google::protobuf::util::TimeUtil;

namespace {

// Looks a field up by name on the message's own type and gives null when that type lacks it, so
// the setters below do nothing for such fields.
const FieldDescriptor* Field(const Message& m, const char* name) { return m.GetDescriptor()->FindFieldByName(name); }

// Gives "" when the message type has no such field.
std::string Str(const Message& m, const char* name) {
  const FieldDescriptor* f = Field(m, name);
  return f ? m.GetReflection()->GetString(m, f) : "";
}

void SetStr(Message& m, const char* name, const std::string& v) {
  if (const FieldDescriptor* f = Field(m, name)) m.GetReflection()->SetString(&m, f, v);
}

void SetEnum(Message& m, const char* name, int v) {
  if (const FieldDescriptor* f = Field(m, name)) m.GetReflection()->SetEnumValue(&m, f, v);
}

// Writes the current time into a Timestamp field, replacing any value already there.
void SetNow(Message& m, const char* name) {
  if (const FieldDescriptor* f = Field(m, name))
    m.GetReflection()->MutableMessage(&m, f)->CopyFrom(TimeUtil::GetCurrentTime());
}

// Splits on every '/', keeping empty pieces: "a/b" gives {"a","b"}, "a//b" gives {"a","","b"} and
// "" gives {""}. With npos as the slash, substr takes the rest of the string.
std::vector<std::string> Segments(const std::string& key) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    out.push_back(key.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// "organizations/acme/projects/p1/services/s1" -> "organizations/acme/projects/p1"
std::string ProjectPath(const std::string& name) {
  // The loop skips matches not at a segment start, such as "xprojects/". The 9 is the length of
  // "projects/". A name with no match, or with nothing after the project id, such as
  // "organizations/acme/projects/p1", is returned whole.
  auto at = name.find("projects/");
  while (at != std::string::npos && at != 0 && name[at - 1] != '/') at = name.find("projects/", at + 1);
  if (at == std::string::npos) return name;
  auto end = name.find('/', at + 9);
  return end == std::string::npos ? name : name.substr(0, end);
}

// The resource type a collection word names.
std::string TypeOfCollection(const std::string& collection) {
  // Unknown words come back unchanged, so an error may name a plural collection word as its type.
  static const std::map<std::string, std::string> types = {{"services", "Service"},   {"agents", "Agent"},
                                                           {"jobs", "Job"},           {"workers", "Worker"},
                                                           {"sessions", "Session"},   {"runs", "Run"},
                                                           {"revisions", "Revision"}, {"rollouts", "Rollout"},
                                                           {"schedules", "Schedule"}, {"invocations", "Invocation"}};
  auto it = types.find(collection);
  return it == types.end() ? collection : it->second;
}

// Packs an ErrorInfo carrying the reason and kDomain, and a ResourceInfo only when a name is
// given, into a google.rpc.Status. That status is serialized into the gRPC status's binary details
// so that clients can unpack both.
grpc::Status Error(grpc::StatusCode code, const std::string& message, const std::string& reason,
                   const std::string& type = "", const std::string& name = "") {
  google::rpc::Status st;
  st.set_code(code);
  st.set_message(message);
  google::rpc::ErrorInfo info;
  info.set_reason(reason);
  info.set_domain(FakeWorkloads::kDomain);
  st.add_details()->PackFrom(info);
  if (!name.empty()) {
    google::rpc::ResourceInfo r;
    r.set_resource_type(std::string(FakeWorkloads::kDomain) + "/" + type);
    r.set_resource_name(name);
    st.add_details()->PackFrom(r);
  }
  return grpc::Status(code, message, st.SerializeAsString());
}

// Each path must resolve on the type, nested paths included. The first unknown path refuses the
// whole mask, before any lookup or lock.
grpc::Status CheckMask(const google::protobuf::Descriptor* type, const google::protobuf::FieldMask& mask) {
  for (const auto& path : mask.paths()) {
    if (!FieldMaskUtil::GetFieldDescriptors(type, path, nullptr))
      return Error(grpc::StatusCode::INVALID_ARGUMENT, "update_mask names an unknown field " + path, "FIELD_INVALID");
  }
  return grpc::Status::OK;
}

// With both replace options set, masked message fields and repeated fields are overwritten rather
// than merged or appended, so a masked traffic list replaces the stored list instead of growing
// it.
void MergeByMask(const Message& source, const google::protobuf::FieldMask& mask, Message* dest) {
  FieldMaskUtil::MergeOptions options;
  options.set_replace_message_fields(true);
  options.set_replace_repeated_fields(true);
  FieldMaskUtil::MergeMessageTo(source, mask, options, dest);
}

// Only succeeded, failed and cancelled count as ended; every other state counts as still going.
bool RunEnded(int state) {
  return state == wv1::RUN_STATE_SUCCEEDED || state == wv1::RUN_STATE_FAILED || state == wv1::RUN_STATE_CANCELLED;
}

}  // namespace

// Operations live on the platform's "workloads" endpoint, with their metadata typed by the given
// full message name.
FakeWorkloads::FakeWorkloads(Platform& platform)
    : ops_(platform.operations("workloads"), "kovra.workloads.v1.OperationMetadata") {}

grpc::Status FakeWorkloads::NotFound(const std::string& type, const std::string& name) const {
  return Error(grpc::StatusCode::NOT_FOUND, type + " " + name + " not found.", "RESOURCE_NOT_FOUND", type, name);
}

// The caller must hold mu_. An exact key wins. Otherwise a wildcard search runs only when the key
// contains "/-/", so a leading or trailing "-" is matched literally.
Message* FakeWorkloads::FindLocked(const std::string& name) const {
  std::string key = ResourceKey(name);
  auto it = items_.find(key);
  if (it != items_.end()) return it->second.get();
  // A "-" segment (the session of an invocation) matches any one segment.
  if (key.find("/-/") == std::string::npos) return nullptr;
  // Keys are compared segment by segment at equal length; since items_ is walked in key order, the
  // first matching key in sorted order is returned.
  auto pattern = Segments(key);
  for (const auto& [k, m] : items_) {
    auto segs = Segments(k);
    if (segs.size() != pattern.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; i++) match = pattern[i] == "-" || pattern[i] == segs[i];
    if (match) return m.get();
  }
  return nullptr;
}

// The caller must hold mu_. A created message gets a uid ending in next_id_ zero-padded to 12
// digits (7 gives "00000000-0000-4000-8000-000000000007") and a create time, and the counter
// advances. Every call refreshes update_time and the etag on types that have them.
void FakeWorkloads::StampLocked(Message& m, bool created) {
  if (created) {
    // The min keeps the padding count from going below zero once the id has more than 12 digits.
    SetStr(m, "uid",
           "00000000-0000-4000-8000-" + std::string(12 - std::min<size_t>(12, std::to_string(next_id_).size()), '0') +
               std::to_string(next_id_));
    next_id_++;
    SetNow(m, "create_time");
  }
  if (Field(m, "update_time")) SetNow(m, "update_time");
  if (Field(m, "etag")) SetStr(m, "etag", "e" + std::to_string(next_etag_++));
}

// Seeds a copy without stamping a uid or using either counter. A blank etag becomes "e1", and an
// unset create_time is filled. An entry under the same key is replaced.
void FakeWorkloads::Put(const Message& resource) {
  std::lock_guard lock(mu_);
  MessagePtr m(resource.New());
  m->CopyFrom(resource);
  if (Field(*m, "etag") && Str(*m, "etag").empty()) SetStr(*m, "etag", "e1");
  if (const FieldDescriptor* f = Field(*m, "create_time"); f && !m->GetReflection()->HasField(*m, f))
    SetNow(*m, "create_time");
  items_[ResourceKey(Str(*m, "name"))] = std::move(m);
}

// Also reports false when the stored message's type differs from out's, so asking for a Job at a
// Service's name counts as not found.
bool FakeWorkloads::FindInto(const std::string& name, Message* out) const {
  std::lock_guard lock(mu_);
  Message* m = FindLocked(name);
  if (!m || m->GetDescriptor() != out->GetDescriptor()) return false;
  out->CopyFrom(*m);
  return true;
}

void FakeWorkloads::PlanOperations(const std::string& method, OperationPlan plan) {
  ops_.Plan(method, std::move(plan));
}

// The answers are replayed in order by ReadRunOutput, and the last one is repeated on every later
// read.
void FakeWorkloads::ScriptRunOutput(const std::string& run, std::vector<wv1::ReadRunOutputResponse> answers) {
  std::lock_guard lock(mu_);
  run_output_[ResourceKey(run)] = {answers.begin(), answers.end()};
}

// Queued outcomes are consumed one per CreateRun, first in first out.
void FakeWorkloads::PlanRun(const wv1::Run& outcome) {
  std::lock_guard lock(mu_);
  run_plans_.push_back(outcome);
}

void FakeWorkloads::ScriptInvocationOutput(const std::string& invocation, StreamScript script) {
  std::lock_guard lock(mu_);
  invocation_output_[ResourceKey(invocation)] = std::move(script);
}

// Returns true only for a request id already recorded for this method with an equal request, and
// then only if the operations have seen it. First sight records the bytes and returns false. An
// empty id is never recorded. A different request under the same id sets refusal and returns
// false, so callers must check refusal after a false.
bool FakeWorkloads::Replay(const std::string& method, const std::string& request_id, const Message& req,
                           grpc::Status* refusal) {
  *refusal = grpc::Status::OK;
  if (request_id.empty()) return false;
  std::lock_guard lock(mu_);
  // The key joins the method and the id, for example "CreateJob r1", so one id may be reused
  // across methods.
  std::string key = method + " " + request_id;
  std::string bytes;
  // Partial serialization records the request even when required fields are unset.
  req.SerializePartialToString(&bytes);
  auto it = requests_.find(key);
  if (it == requests_.end()) {
    requests_[key] = bytes;
    return false;
  }
  MessagePtr first(req.New());
  first->ParsePartialFromString(it->second);
  // Equal bytes whose id the operations never saw return false, so the request is handled as new.
  if (google::protobuf::util::MessageDifferencer::Equals(*first, req)) return ops_.Seen(method, request_id);
  *refusal = Error(grpc::StatusCode::ALREADY_EXISTS, "the request id " + request_id + " was used for another request",
                   "REQUEST_ID_REUSED");
  return false;
}

// The name takes next_id_ before StampLocked advances it, so with next_id_ at 4 the revision is
// "rev-4" and its uid ends in 4. The image credential and changed_fields are dropped. The
// workload's latest_revision is updated only if the workload is already stored.
std::string FakeWorkloads::AddRevisionLocked(const std::string& workload, const Message& revision) {
  auto r = std::make_unique<wv1::Revision>();
  r->CopyFrom(revision);
  r->set_name(workload + "/revisions/rev-" + std::to_string(next_id_));
  r->mutable_source()->clear_image_credential();
  r->clear_changed_fields();
  r->set_state(wv1::REVISION_STATE_READY);
  StampLocked(*r, true);
  std::string name = r->name();
  items_[ResourceKey(name)] = std::move(r);
  if (Message* w = FindLocked(workload)) SetStr(*w, "latest_revision", name);
  return name;
}

// Works on any create request by reflection, relying on request field 2 being the resource and
// field 3 its id.
grpc::Status FakeWorkloads::Create(const std::string& method, const std::string& collection, const Message& req,
                                   google::longrunning::Operation* op) {
  const auto* d = req.GetDescriptor();
  std::string parent;
  if (auto st = ParentName(Str(req, "parent"), &parent); !st.ok()) return st;
  const Message& res = req.GetReflection()->GetMessage(req, d->FindFieldByNumber(2));
  std::string id = req.GetReflection()->GetString(req, d->FindFieldByNumber(3));
  std::string request_id = Str(req, "request_id");
  grpc::Status refusal;
  // A replay answers with the request's resource and an empty resource name, and touches nothing
  // stored.
  if (Replay(method, request_id, req, &refusal)) {
    *op = ops_.Make(method, "create", ProjectPath(parent), "", res, request_id);
    return grpc::Status::OK;
  }
  if (!refusal.ok()) return refusal;

  MessagePtr stored(res.New());
  stored->CopyFrom(res);
  {
    std::lock_guard lock(mu_);
    auto parent_segments = Segments(ResourceKey(parent));
    // Parents of one or two segments, such as "projects/p1", are not checked. A deeper parent such
    // as "projects/p1/services/s1" must be stored, and its type comes from the second-to-last
    // segment: "services" gives "Service".
    if (parent_segments.size() > 2 && !FindLocked(parent))
      return NotFound(TypeOfCollection(parent_segments[parent_segments.size() - 2]), parent);
    // The default id drops the collection's last letter and appends the counter, so "jobs" with
    // next_id_ at 3 gives "job-3". StampLocked advances the counter, so the uid carries the same
    // number.
    if (id.empty()) id = collection.substr(0, collection.size() - 1) + "-" + std::to_string(next_id_);
    std::string name = parent + "/" + collection + "/" + id;
    if (FindLocked(name))
      return Error(grpc::StatusCode::ALREADY_EXISTS, name + " already exists", "RESOURCE_EXISTS",
                   d->FindFieldByNumber(2)->message_type()->name(), name);
    SetStr(*stored, "name", name);
    StampLocked(*stored, true);
    std::string type = stored->GetDescriptor()->name();
    if (type == "Session")
      SetEnum(*stored, "state", wv1::SESSION_STATE_ACTIVE);
    else if (type == "Schedule")
      SetEnum(*stored, "state",
              static_cast<wv1::Schedule&>(*stored).paused() ? wv1::SCHEDULE_STATE_PAUSED : wv1::SCHEDULE_STATE_ACTIVE);
    else if (Field(*stored, "state"))
      SetEnum(*stored, "state", 1);  // ACTIVE for services, agents, jobs and workers
    // Agents get a uri only after GiveAgentsAddresses has set a base.
    if (type == "Agent" && !agent_base_.empty()) SetStr(*stored, "uri", agent_base_ + "/agents/" + id);
    // Workers are created with one instance that is already ready.
    if (type == "Worker") {
      stored->GetReflection()->SetInt32(stored.get(), Field(*stored, "instance_count"), 1);
      stored->GetReflection()->SetInt32(stored.get(), Field(*stored, "ready_instance_count"), 1);
    }
    if (const FieldDescriptor* f = Field(*stored, "initial_revision");
        f && stored->GetReflection()->HasField(*stored, f)) {
      Message* initial = stored->GetReflection()->MutableMessage(stored.get(), f);
      std::string rev = AddRevisionLocked(name, *initial);
      SetStr(*stored, "latest_revision", rev);
      auto* traffic = static_cast<wv1::TrafficTarget*>(
          stored->GetReflection()->AddMessage(stored.get(), Field(*stored, "traffic")));
      traffic->set_revision(rev);
      traffic->set_percent(100);
      stored->GetReflection()->ClearField(stored.get(), f);
    }
    // The answer is copied before the move, because moving into items_ leaves stored empty.
    MessagePtr answer(stored->New());
    answer->CopyFrom(*stored);
    items_[ResourceKey(name)] = std::move(stored);
    *op = ops_.Make(method, "create", ProjectPath(parent), name, *answer, request_id);
  }
  return grpc::Status::OK;
}

grpc::Status FakeWorkloads::Get(const Message& req, Message* out) {
  std::string name = Str(req, "name");
  if (!FindInto(name, out)) return NotFound(out->GetDescriptor()->name(), name);
  return grpc::Status::OK;
}

// Relies on the response's field 1 being the repeated items and field 2 the next page token.
grpc::Status FakeWorkloads::List(const std::string& collection, const Message& req, Message* out) {
  size_t offset = 0;
  if (!PageOffset(Str(req, "page_token"), offset))
    return Error(grpc::StatusCode::INVALID_ARGUMENT, "invalid page token", "PAGE_TOKEN_INVALID");
  std::string parent;
  if (auto st = ParentName(Str(req, "parent"), &parent); !st.ok()) return st;
  int32_t page_size = req.GetReflection()->GetInt32(req, Field(req, "page_size"));
  const FieldDescriptor* items_field = out->GetDescriptor()->FindFieldByNumber(1);
  // The pattern of the listed names: the parent's segments ("-" matching any
  // one), the collection and one id.
  auto pattern = Segments(ResourceKey(parent));
  pattern.push_back(collection);
  pattern.push_back("-");
  std::vector<const Message*> found;
  std::lock_guard lock(mu_);
  for (const auto& [key, m] : items_) {
    // Only stored messages of the listed element type count, so a name of another type at a
    // matching path is skipped.
    if (!m || m->GetDescriptor() != items_field->message_type()) continue;
    auto segs = Segments(key);
    if (segs.size() != pattern.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; i++) match = pattern[i] == "-" || pattern[i] == segs[i];
    if (match) found.push_back(m.get());
  }
  // Zero or a negative page size means 50.
  size_t size = page_size <= 0 ? 50 : static_cast<size_t>(page_size);
  for (size_t i = offset; i < found.size() && i < offset + size; i++)
    out->GetReflection()->AddMessage(out, items_field)->CopyFrom(*found[i]);
  // Items come in key order. A token "page-<offset>" is written only while more remain: with 120
  // items, a size of 50 and offset 100, none is set.
  if (offset + size < found.size())
    out->GetReflection()->SetString(out, out->GetDescriptor()->FindFieldByNumber(2),
                                    "page-" + std::to_string(offset + size));
  // A stuck token replaces every page's token, the last one included, so listing never ends while
  // it is set.
  if (!stuck_token_.empty())
    out->GetReflection()->SetString(out, out->GetDescriptor()->FindFieldByNumber(2), stuck_token_);
  return grpc::Status::OK;
}

void FakeWorkloads::GiveAgentsAddresses(const std::string& base) {
  std::lock_guard lock(mu_);
  agent_base_ = base;
}

void FakeWorkloads::StickPageToken(const std::string& token) {
  std::lock_guard lock(mu_);
  stuck_token_ = token;
}

// Relies on request field 1 being the resource and field 2 the mask. The mask is checked before
// the lookup, and a stored message of another type reads as not found.
grpc::Status FakeWorkloads::Update(const Message& req, Message* out) {
  const auto* d = req.GetDescriptor();
  const Message& in = req.GetReflection()->GetMessage(req, d->FindFieldByNumber(1));
  const auto& mask =
      static_cast<const google::protobuf::FieldMask&>(req.GetReflection()->GetMessage(req, d->FindFieldByNumber(2)));
  std::string name = Str(in, "name");
  std::string type = in.GetDescriptor()->name();
  if (auto st = CheckMask(in.GetDescriptor(), mask); !st.ok()) return st;
  std::lock_guard lock(mu_);
  Message* m = FindLocked(name);
  if (!m || m->GetDescriptor() != in.GetDescriptor()) return NotFound(type, name);
  if (!Str(in, "etag").empty() && Str(in, "etag") != Str(*m, "etag"))
    return Error(grpc::StatusCode::ABORTED, "the " + type + " changed meanwhile", "ETAG_MISMATCH", type, name);
  // An empty mask changes no field, but StampLocked still gives a new etag and update time.
  MergeByMask(in, mask, m);
  StampLocked(*m, false);
  // A Schedule's state is recomputed from paused after the merge, because the mask may have
  // changed paused.
  if (type == "Schedule")
    SetEnum(*m, "state",
            static_cast<wv1::Schedule*>(m)->paused() ? wv1::SCHEDULE_STATE_PAUSED : wv1::SCHEDULE_STATE_ACTIVE);
  out->CopyFrom(*m);
  return grpc::Status::OK;
}

grpc::Status FakeWorkloads::Delete(const std::string& method, const Message& req, google::longrunning::Operation* op) {
  std::string name = Str(req, "name"), request_id = Str(req, "request_id"), etag = Str(req, "etag");
  grpc::Status refusal;
  // A replay answers an operation without touching the store, so a retry after the resource is
  // gone still succeeds.
  if (Replay(method, request_id, req, &refusal)) {
    *op = ops_.Make(method, "delete", ProjectPath(name), name, google::protobuf::Empty(), request_id);
    return grpc::Status::OK;
  }
  if (!refusal.ok()) return refusal;
  std::lock_guard lock(mu_);
  // The type from the method: "DeleteService" -> "Service".
  std::string type = method.substr(6);
  Message* m = FindLocked(name);
  if (!m || m->GetDescriptor()->name() != type) return NotFound(type, name);
  if (!etag.empty() && etag != Str(*m, "etag"))
    return Error(grpc::StatusCode::ABORTED, "the " + type + " changed meanwhile", "ETAG_MISMATCH", type, name);
  std::string key = ResourceKey(name);
  // A job is refused while any Schedule names it, either by bare id or by a name that normalises
  // to the job's key.
  if (type == "Job") {
    std::string id = key.substr(key.rfind('/') + 1);
    for (const auto& [k, item] : items_) {
      auto* s = dynamic_cast<const wv1::Schedule*>(item.get());
      if (s && (s->job() == id || ResourceKey(s->job()) == key))
        return Error(grpc::StatusCode::FAILED_PRECONDITION, "the schedule " + s->name() + " names the job",
                     "JOB_IN_USE", type, name);
    }
  }
  // Removes the key and every key beneath it ("starts with key/"), so deleting a job also removes
  // its revisions and runs.
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->first == key || it->first.rfind(key + "/", 0) == 0)
      it = items_.erase(it);
    else
      ++it;
  }
  *op = ops_.Make(method, "delete", ProjectPath(name), name, google::protobuf::Empty(), request_id);
  return grpc::Status::OK;
}

// A replay still requires the resource to exist, but it skips the etag check and the state change;
// the operation carries the resource as it is now.
grpc::Status FakeWorkloads::SetState(const std::string& method, const std::string& verb, int state, const Message& req,
                                     google::longrunning::Operation* op) {
  std::string name = Str(req, "name"), request_id = Str(req, "request_id"), etag = Str(req, "etag");
  // The type is cut after the verb's length: a 4-letter verb ("Stop") cuts 4 and any other cuts 5
  // ("Start"); "StopWorker" and "StartWorker" both give "Worker".
  std::string type = method.substr(verb.size() == 4 ? 4 : 5);  // "StopWorker" / "StartWorker"
  grpc::Status refusal;
  bool replay = Replay(method, request_id, req, &refusal);
  if (!refusal.ok()) return refusal;
  std::lock_guard lock(mu_);
  Message* m = FindLocked(name);
  if (!m || m->GetDescriptor()->name() != type) return NotFound(type, name);
  if (!replay) {
    if (!etag.empty() && etag != Str(*m, "etag"))
      return Error(grpc::StatusCode::ABORTED, "the " + type + " changed meanwhile", "ETAG_MISMATCH", type, name);
    SetEnum(*m, "state", state);
    StampLocked(*m, false);
  }
  *op = ops_.Make(method, verb, ProjectPath(name), name, *m, request_id);
  return grpc::Status::OK;
}

grpc::Status FakeWorkloads::CreateRevision(const Message& message, google::longrunning::Operation* op) {
  const auto& req = static_cast<const wv1::CreateRevisionRequest&>(message);
  std::string parent;
  if (auto st = ParentName(req.parent(), &parent); !st.ok()) return st;
  grpc::Status refusal;
  // A repeated deploy derives from the revision its first attempt made, so a
  // replay is matched without the base revision.
  wv1::CreateRevisionRequest replayed = req;
  // The base revision is cleared only in the copy used for matching; the request itself keeps it.
  replayed.mutable_revision()->clear_base_revision();
  if (Replay("CreateRevision", req.request_id(), replayed, &refusal)) {
    *op = ops_.Make("CreateRevision", "create", ProjectPath(parent), "", req.revision(), req.request_id());
    return grpc::Status::OK;
  }
  if (!refusal.ok()) return refusal;
  if (req.has_update_mask())
    if (auto st = CheckMask(wv1::Revision::descriptor(), req.update_mask()); !st.ok()) return st;
  std::lock_guard lock(mu_);
  Message* workload = FindLocked(parent);
  // The error's type comes from the parent's second-to-last segment, and is "" when the parent has
  // fewer than two segments.
  if (!workload) {
    auto segs = Segments(ResourceKey(parent));
    return NotFound(TypeOfCollection(segs.size() >= 2 ? segs[segs.size() - 2] : ""), parent);
  }
  wv1::Revision rev;
  // With a mask, the revision starts from the named base or else the workload's latest revision,
  // and then only the masked fields are merged in. If there is no base at all, it starts empty.
  // The description is always taken from the request, and changed_fields records the mask.
  if (req.has_update_mask()) {
    std::string base =
        req.revision().base_revision().empty() ? Str(*workload, "latest_revision") : req.revision().base_revision();
    if (!base.empty()) {
      auto* found = dynamic_cast<wv1::Revision*>(FindLocked(base));
      if (!found) return NotFound("Revision", base);
      rev = *found;
      // The base is rewritten to the stored name, since FindLocked may have matched a "-" or
      // differently formed name.
      base = found->name();
    }
    MergeByMask(req.revision(), req.update_mask(), &rev);
    rev.set_base_revision(base);
    rev.set_description(req.revision().description());
    *rev.mutable_changed_fields() = req.update_mask();
  } else {
    rev = req.revision();
    rev.clear_changed_fields();
  }
  // As in Create, the default id takes the counter that StampLocked then advances, so the id and
  // uid share a number.
  std::string id = req.revision_id().empty() ? "rev-" + std::to_string(next_id_) : req.revision_id();
  rev.set_name(parent + "/revisions/" + id);
  if (FindLocked(rev.name()))
    return Error(grpc::StatusCode::ALREADY_EXISTS, rev.name() + " already exists", "RESOURCE_EXISTS", "Revision",
                 rev.name());
  rev.mutable_source()->clear_image_credential();
  // A source left empty after the credential is removed is cleared, so it reads as unset.
  if (rev.source().ByteSizeLong() == 0) rev.clear_source();
  rev.set_state(wv1::REVISION_STATE_READY);
  StampLocked(rev, true);
  items_[ResourceKey(rev.name())] = std::make_unique<wv1::Revision>(rev);
  // Only latest_revision moves; the workload's traffic is changed by rollouts.
  SetStr(*workload, "latest_revision", rev.name());
  *op = ops_.Make("CreateRevision", "create", ProjectPath(parent), rev.name(), rev, req.request_id());
  return grpc::Status::OK;
}

grpc::Status FakeWorkloads::CreateRollout(const Message& message, google::longrunning::Operation* op) {
  const auto& req = static_cast<const wv1::CreateRolloutRequest&>(message);
  std::string parent;
  if (auto st = ParentName(req.parent(), &parent); !st.ok()) return st;
  grpc::Status refusal;
  if (Replay("CreateRollout", req.request_id(), req, &refusal)) {
    *op = ops_.Make("CreateRollout", "create", ProjectPath(parent), "", req.rollout(), req.request_id());
    return grpc::Status::OK;
  }
  if (!refusal.ok()) return refusal;
  std::lock_guard lock(mu_);
  Message* workload = FindLocked(parent);
  if (!workload) return NotFound("Workload", parent);
  // Every traffic target must name a stored Revision before anything changes, so a bad target
  // leaves the workload untouched.
  for (const auto& t : req.rollout().traffic())
    if (!dynamic_cast<wv1::Revision*>(FindLocked(t.revision()))) return NotFound("Revision", t.revision());
  wv1::Rollout ro = req.rollout();
  std::string id = req.rollout_id().empty() ? "rollout-" + std::to_string(next_id_) : req.rollout_id();
  ro.set_name(parent + "/rollouts/" + id);
  const FieldDescriptor* traffic = Field(*workload, "traffic");
  auto* refl = workload->GetReflection();
  // The workload's current traffic is kept on the rollout as previous_traffic, then replaced by
  // the rollout's targets.
  for (int i = 0; i < refl->FieldSize(*workload, traffic); i++)
    ro.add_previous_traffic()->CopyFrom(refl->GetRepeatedMessage(*workload, traffic, i));
  refl->ClearField(workload, traffic);
  for (const auto& t : ro.traffic()) refl->AddMessage(workload, traffic)->CopyFrom(t);
  // A rollout made here finishes at once as succeeded, with an end time.
  ro.set_state(wv1::ROLLOUT_STATE_SUCCEEDED);
  StampLocked(ro, true);
  *ro.mutable_end_time() = TimeUtil::GetCurrentTime();
  items_[ResourceKey(ro.name())] = std::make_unique<wv1::Rollout>(ro);
  *op = ops_.Make("CreateRollout", "create", ProjectPath(parent), ro.name(), ro, req.request_id());
  return grpc::Status::OK;
}

grpc::Status FakeWorkloads::CancelRollout(const Message& req, Message* out) {
  std::string name = Str(req, "name");
  std::lock_guard lock(mu_);
  auto* ro = dynamic_cast<wv1::Rollout*>(FindLocked(name));
  if (!ro) return NotFound("Rollout", name);
  // Only a running rollout changes; any other is returned as it is, so cancelling a finished
  // rollout is not an error. Rollouts created here are already succeeded, so only seeded running
  // ones can be cancelled.
  if (ro->state() == wv1::ROLLOUT_STATE_RUNNING) {
    ro->set_state(wv1::ROLLOUT_STATE_CANCELLED);
    ro->set_state_reason(wv1::ROLLOUT_STATE_REASON_CANCEL_REQUESTED);
    *ro->mutable_end_time() = TimeUtil::GetCurrentTime();
  }
  out->CopyFrom(*ro);
  return grpc::Status::OK;
}

grpc::Status FakeWorkloads::CancelInvocation(const Message& req, Message* out) {
  std::string name = Str(req, "name");
  std::lock_guard lock(mu_);
  auto* inv = dynamic_cast<wv1::Invocation*>(FindLocked(name));
  if (!inv) return NotFound("Invocation", name);
  // As with rollouts, only a running invocation is cancelled; others are returned unchanged.
  if (inv->state() == wv1::INVOCATION_STATE_RUNNING) {
    inv->set_state(wv1::INVOCATION_STATE_CANCELLED);
    *inv->mutable_end_time() = TimeUtil::GetCurrentTime();
  }
  out->CopyFrom(*inv);
  return grpc::Status::OK;
}

grpc::Status FakeWorkloads::CreateRun(const Message& message, google::longrunning::Operation* op) {
  const auto& req = static_cast<const wv1::CreateRunRequest&>(message);
  std::string parent;
  if (auto st = ParentName(req.parent(), &parent); !st.ok()) return st;
  grpc::Status refusal;
  if (Replay("CreateRun", req.request_id(), req, &refusal)) {
    *op = ops_.Make("CreateRun", "create", ProjectPath(parent), "", req.run(), req.request_id());
    return grpc::Status::OK;
  }
  if (!refusal.ok()) return refusal;
  std::lock_guard lock(mu_);
  auto* job = dynamic_cast<wv1::Job*>(FindLocked(parent));
  if (!job) return NotFound("Job", parent);
  wv1::Run run = req.run();
  char id[32];
  // The default id zero-pads the counter to 12 digits: 12 gives "run-000000000012".
  std::snprintf(id, sizeof id, "run-%012d", next_id_);
  run.set_name(parent + "/runs/" + (req.run_id().empty() ? std::string(id) : req.run_id()));
  if (FindLocked(run.name()))
    return Error(grpc::StatusCode::ALREADY_EXISTS, run.name() + " already exists", "RESOURCE_EXISTS", "Run",
                 run.name());
  // The run records the job's latest revision at the time of creation.
  run.set_revision(job->latest_revision());
  run.mutable_trigger()->set_kind(wv1::RUN_TRIGGER_KIND_API);
  run.set_state(wv1::RUN_STATE_SUCCEEDED);
  StampLocked(run, true);
  *run.mutable_start_time() = run.create_time();
  *run.mutable_end_time() = TimeUtil::GetCurrentTime();
  // With no plan queued, the run succeeds with one exited attempt. Otherwise the front plan
  // supplies state, reason and attempts, and a plan whose state has not ended leaves the run with
  // no end time.
  if (run_plans_.empty()) {
    auto* attempt = run.add_attempts();
    attempt->set_attempt(1);
    attempt->set_state(wv1::RUN_ATTEMPT_STATE_SUCCEEDED);
    attempt->mutable_exit()->set_reason(kovra::sandbox::v1::PROCESS_EXIT_REASON_EXITED);
  } else {
    const wv1::Run& plan = run_plans_.front();
    run.set_state(plan.state());
    run.set_state_reason(plan.state_reason());
    *run.mutable_attempts() = plan.attempts();
    if (!RunEnded(plan.state())) run.clear_end_time();
    run_plans_.pop_front();
  }
  // Each attempt without a sandbox gets one under the project, taking a counter value each, for
  // example "projects/p1/sandboxes/sbx-9". Attempts start with the run, and only attempts with an
  // exit get an end time.
  for (auto& attempt : *run.mutable_attempts()) {
    if (attempt.sandbox().empty())
      attempt.set_sandbox(ProjectPath(parent) + "/sandboxes/sbx-" + std::to_string(next_id_++));
    *attempt.mutable_start_time() = run.start_time();
    if (attempt.has_exit()) *attempt.mutable_end_time() = run.end_time();
  }
  job->set_latest_run(run.name());
  items_[ResourceKey(run.name())] = std::make_unique<wv1::Run>(run);
  *op = ops_.Make("CreateRun", "create", ProjectPath(parent), run.name(), run, req.request_id());
  return grpc::Status::OK;
}

grpc::Status FakeWorkloads::CancelRun(const Message& req, Message* out) {
  std::string name = Str(req, "name"), etag = Str(req, "etag");
  std::lock_guard lock(mu_);
  auto* run = dynamic_cast<wv1::Run*>(FindLocked(name));
  if (!run) return NotFound("Run", name);
  if (!etag.empty() && etag != run->etag())
    return Error(grpc::StatusCode::ABORTED, "the run changed meanwhile", "ETAG_MISMATCH", "Run", name);
  // An ended run is returned unchanged. Otherwise it is cancelled and restamped, which gives it a
  // new etag.
  if (!RunEnded(run->state())) {
    run->set_state(wv1::RUN_STATE_CANCELLED);
    run->set_state_reason(wv1::RUN_STATE_REASON_CANCEL_REQUESTED);
    *run->mutable_end_time() = TimeUtil::GetCurrentTime();
    StampLocked(*run, false);
  }
  out->CopyFrom(*run);
  return grpc::Status::OK;
}

grpc::Status FakeWorkloads::DeleteRun(const Message& req) {
  std::string name = Str(req, "name"), etag = Str(req, "etag");
  std::lock_guard lock(mu_);
  auto* run = dynamic_cast<wv1::Run*>(FindLocked(name));
  if (!run) return NotFound("Run", name);
  if (!etag.empty() && etag != run->etag())
    return Error(grpc::StatusCode::ABORTED, "the run changed meanwhile", "ETAG_MISMATCH", "Run", name);
  // Only ended runs can be deleted. The erase covers the run's own key alone, and no operation is
  // made.
  if (!RunEnded(run->state()))
    return Error(grpc::StatusCode::FAILED_PRECONDITION, "the run " + name + " has not ended", "RUN_NOT_ENDED", "Run",
                 name);
  items_.erase(ResourceKey(name));
  return grpc::Status::OK;
}

grpc::Status FakeWorkloads::ReadRunOutput(const wv1::ReadRunOutputRequest& req, wv1::ReadRunOutputResponse* out) {
  std::lock_guard lock(mu_);
  if (!dynamic_cast<wv1::Run*>(FindLocked(req.name()))) return NotFound("Run", req.name());
  auto it = run_output_.find(ResourceKey(req.name()));
  // Scripted answers are served in order, and the last one stays queued so it repeats on every
  // later read.
  if (it != run_output_.end() && !it->second.empty()) {
    *out = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return grpc::Status::OK;
  }
  grpc::Status status;
  // With no script, the run feed may answer with its own status.
  if (run_feed_.Read(req, out, &status)) return status;
  // The fallback answer has no output: it echoes the cursor, or "c1" for a first read, and reports
  // that the process exited.
  out->set_next_cursor(req.cursor().empty() ? "c1" : req.cursor());
  out->mutable_exit()->set_reason(kovra::sandbox::v1::PROCESS_EXIT_REASON_EXITED);
  return grpc::Status::OK;
}

std::optional<FakeWorkloads::StreamScript> FakeWorkloads::InvocationOutput(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = invocation_output_.find(ResourceKey(name));
  // A scripted stream is returned as a copy, so its script stays available for later calls.
  if (it != invocation_output_.end()) return it->second;
  // An existing invocation without a script gets an empty script, and a missing one gets nullopt.
  if (dynamic_cast<wv1::Invocation*>(FindLocked(name))) return StreamScript{};
  return std::nullopt;
}

}  // namespace kovra::fake
