// The fake TemplateService.
#include "testing/fake_template_service.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/time_util.h>

#include "testing/fake.h"

namespace kovra::fake {

namespace sv1 = kovra::sandbox::v1;

namespace {

// The type is passed in because templates and versions share these helpers. The message carries
// only the name, e.g. "projects/p/templates/t not found".
grpc::Status NotFound(const std::string& type, const std::string& name) {
  return ResourceError(grpc::StatusCode::NOT_FOUND, name + " not found", "RESOURCE_NOT_FOUND", type, name);
}

grpc::Status Changed(const std::string& type, const std::string& name) {
  return ResourceError(grpc::StatusCode::ABORTED, name + " changed meanwhile", "ETAG_MISMATCH", type, name);
}

// rfind from position 0 can match only at the start, so this is a prefix test: "templates/base" is
// built-in, "projects/p/templates/t" is not.
bool BuiltInName(const std::string& name) { return name.rfind("templates/", 0) == 0; }

// Shared by both list methods. A token that PageOffset cannot read is INVALID_ARGUMENT. Otherwise
// Page takes items from the offset up to page_size through add and sets the next token.
template <class Response, class Item, class Add>
grpc::Status ListPage(const std::vector<Item>& items, const std::string& token, int32_t page_size, Add add,
                      Response* out) {
  size_t offset = 0;
  if (!PageOffset(token, offset)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid page token");
  Page(items, offset, page_size, add, out->mutable_next_page_token());
  return grpc::Status::OK;
}

const Installer install("templates",
                        [](Platform& p) { p.AddService("sandbox", std::make_unique<FakeTemplateService>(p)); });

}  // namespace

// Only the "sandbox" operations are kept from the platform, since no method here reads other
// platform state.
FakeTemplateService::FakeTemplateService(Platform& platform) : ops_(platform.operations("sandbox")) {}

// One counter serves templates and versions alike, so both kinds draw their etags from a single
// "e<n>" sequence.
std::string FakeTemplateService::NextEtag() {
  std::lock_guard lock(mu_);
  return "e" + std::to_string(next_etag_++);
}

// Seeding routes by name. Built-in names go to builtIns_, which creates, updates and deletes never
// touch.
void FakeTemplateService::Put(Template t) {
  if (BuiltInName(t.name()))
    builtIns_.Put(std::move(t));
  else
    templates_.Put(std::move(t));
}

// Uses the same prefix test as Put, so a lookup searches only the store the name belongs to.
std::optional<sv1::Template> FakeTemplateService::Find(const std::string& name) const {
  return BuiltInName(name) ? builtIns_.Find(name) : templates_.Find(name);
}

grpc::Status FakeTemplateService::CreateTemplate(grpc::ServerContext*, const sv1::CreateTemplateRequest* req,
                                                 Template* out) {
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  Template t = req->template_();
  {
    std::lock_guard lock(mu_);
    // A repeated create answers what it made, as it is now.
    if (auto it = created_by_.find(req->request_id()); !req->request_id().empty() && it != created_by_.end()) {
      if (auto made = templates_.Find(it->second)) {
        *out = *made;
        return grpc::Status::OK;
      }
    }
    // next_id_ is shared with CreateTemplateVersion, so automatic ids interleave: "tpl-N" is
    // followed by "vN+1" if a version is created next.
    std::string id = req->template_id().empty() ? "tpl-" + std::to_string(next_id_++) : req->template_id();
    t.set_name(parent + "/templates/" + id);
  }
  // The name check runs after mu_ is released. A taken name, such as a repeated template_id sent
  // without a request id, is ALREADY_EXISTS.
  if (templates_.Find(t.name()))
    return ResourceError(grpc::StatusCode::ALREADY_EXISTS, t.name() + " already exists", "RESOURCE_EXISTS", "Template",
                         t.name());
  // The uid is the last segment with "uid-" in front: ".../templates/tpl-1" gives "uid-tpl-1".
  t.set_uid("uid-" + t.name().substr(t.name().rfind('/') + 1));
  *t.mutable_create_time() = google::protobuf::util::TimeUtil::GetCurrentTime();
  *t.mutable_update_time() = t.create_time();
  t.set_etag(NextEtag());
  templates_.Put(t);
  // Only creates that carry a request id are remembered for replay.
  if (!req->request_id().empty()) {
    std::lock_guard lock(mu_);
    created_by_[req->request_id()] = t.name();
  }
  *out = t;
  return grpc::Status::OK;
}

grpc::Status FakeTemplateService::GetTemplate(grpc::ServerContext*, const sv1::GetTemplateRequest* req, Template* out) {
  auto t = Find(req->name());
  if (!t) return NotFound("Template", req->name());
  *out = *t;
  return grpc::Status::OK;
}

grpc::Status FakeTemplateService::ListTemplates(grpc::ServerContext*, const sv1::ListTemplatesRequest* req,
                                                sv1::ListTemplatesResponse* out) {
  // An empty parent asks for the built-in templates alone.
  auto items =
      req->parent().empty() ? builtIns_.Under("") : templates_.Under(ResourceKey(req->parent()) + "/templates/");
  // Under("") spans the whole built-in store. User templates are limited to keys under the
  // parent's key plus "/templates/".
  return ListPage(
      items, req->page_token(), req->page_size(), [&] { return out->add_templates(); }, out);
}

grpc::Status FakeTemplateService::UpdateTemplate(grpc::ServerContext*, const sv1::UpdateTemplateRequest* req,
                                                 Template* out) {
  const auto& in = req->template_();
  // Built-in names are refused before any lookup, so they get PERMISSION_DENIED, never NOT_FOUND.
  if (BuiltInName(in.name()))
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "a built-in template cannot be changed");
  // The etag is drawn before Change runs, so an update that fails still uses up a number of the
  // shared sequence.
  std::string etag = NextEtag();
  auto st = templates_.Change(in.name(), [&](Template& t) {
    if (!in.etag().empty() && in.etag() != t.etag()) return Changed("Template", in.name());
    // Allowed paths are display_name, description and labels. Any other path returns
    // INVALID_ARGUMENT from inside the callback. An empty mask changes only update_time and the
    // etag.
    for (const auto& path : req->update_mask().paths()) {
      if (path == "display_name")
        t.set_display_name(in.display_name());
      else if (path == "description")
        t.set_description(in.description());
      else if (path == "labels")
        *t.mutable_labels() = in.labels();
      else
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "cannot update " + path);
    }
    *t.mutable_update_time() = google::protobuf::util::TimeUtil::GetCurrentTime();
    t.set_etag(etag);
    *out = t;
    return grpc::Status::OK;
  });
  // Change yields no status when no stored template has the name.
  return st ? *st : NotFound("Template", in.name());
}

grpc::Status FakeTemplateService::DeleteTemplate(grpc::ServerContext*, const sv1::DeleteTemplateRequest* req,
                                                 google::protobuf::Empty*) {
  // Only user templates are searched, so a built-in name is NOT_FOUND here.
  auto t = templates_.Find(req->name());
  if (!t) return NotFound("Template", req->name());
  if (!req->etag().empty() && req->etag() != t->etag()) return Changed("Template", req->name());
  templates_.Erase(req->name());
  // Versions go with their template: each one whose key starts with the template's key plus
  // "/versions/" is erased by name.
  for (const auto& v : versions_.Under(ResourceKey(req->name()) + "/versions/")) versions_.Erase(v.name());
  return grpc::Status::OK;
}

grpc::Status FakeTemplateService::CreateTemplateVersion(grpc::ServerContext*,
                                                        const sv1::CreateTemplateVersionRequest* req,
                                                        google::longrunning::Operation* op) {
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  // Versions can hang only under stored user templates. A built-in parent is NOT_FOUND.
  if (!templates_.Find(parent)) return NotFound("Template", req->parent());
  if (req->template_version().image().empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "template_version.image is required");
  TemplateVersion v = req->template_version();
  // The image credential is dropped before anything else, so neither the store nor the operation
  // carries it.
  v.clear_image_credential();
  {
    std::lock_guard lock(mu_);
    // With no template_version_id and next_id_ at 3, the name ends in "/versions/v3".
    std::string id = req->template_version_id().empty() ? "v" + std::to_string(next_id_++) : req->template_version_id();
    v.set_name(parent + "/versions/" + id);
  }
  v.set_uid("uid-" + v.name().substr(v.name().rfind('/') + 1));
  v.set_state(sv1::TEMPLATE_VERSION_STATE_READY);
  // Fixed sizes: 512 << 20 = 536870912 bytes of image and 2 << 30 = 2147483648 bytes of disk.
  v.set_size_bytes(int64_t{512} << 20);
  v.set_disk_bytes(int64_t{2} << 30);
  v.set_creator("user@example.test");
  *v.mutable_create_time() = google::protobuf::util::TimeUtil::GetCurrentTime();
  v.set_etag(NextEtag());
  // With a seen request id the version is not stored again. The operation then carries this newly
  // built copy, with its fresh etag, rather than the stored one.
  if (!ops_.Seen("CreateTemplateVersion", req->request_id())) {
    if (versions_.Find(v.name()))
      return ResourceError(grpc::StatusCode::ALREADY_EXISTS, v.name() + " already exists", "RESOURCE_EXISTS",
                           "TemplateVersion", v.name());
    versions_.Put(v);
  }
  // "projects/p/templates/t" gives "projects/p" as the operation's project.
  std::string project = parent.substr(0, parent.find("/templates/"));
  *op = ops_.Make("CreateTemplateVersion", "create", project, v.name(), v, req->request_id());
  return grpc::Status::OK;
}

grpc::Status FakeTemplateService::GetTemplateVersion(grpc::ServerContext*, const sv1::GetTemplateVersionRequest* req,
                                                     TemplateVersion* out) {
  auto v = versions_.Find(req->name());
  if (!v) return NotFound("TemplateVersion", req->name());
  *out = *v;
  return grpc::Status::OK;
}

grpc::Status FakeTemplateService::ListTemplateVersions(grpc::ServerContext*,
                                                       const sv1::ListTemplateVersionsRequest* req,
                                                       sv1::ListTemplateVersionsResponse* out) {
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  // The parent must be a stored user template, even when it has no versions.
  if (!templates_.Find(parent)) return NotFound("Template", req->parent());
  auto items = versions_.Under(ResourceKey(parent) + "/versions/");
  return ListPage(
      items, req->page_token(), req->page_size(), [&] { return out->add_template_versions(); }, out);
}

grpc::Status FakeTemplateService::UpdateTemplateVersion(grpc::ServerContext*,
                                                        const sv1::UpdateTemplateVersionRequest* req,
                                                        TemplateVersion* out) {
  const auto& in = req->template_version();
  // Only labels may be named. An empty mask still replaces the labels and the etag.
  for (const auto& path : req->update_mask().paths())
    if (path != "labels") return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "only labels can be updated");
  // Taken outside the callback, as in UpdateTemplate, so a missing version also uses up a number.
  std::string etag = NextEtag();
  auto st = versions_.Change(in.name(), [&](TemplateVersion& v) {
    if (!in.etag().empty() && in.etag() != v.etag()) return Changed("TemplateVersion", in.name());
    *v.mutable_labels() = in.labels();
    v.set_etag(etag);
    *out = v;
    return grpc::Status::OK;
  });
  return st ? *st : NotFound("TemplateVersion", in.name());
}

grpc::Status FakeTemplateService::DeleteTemplateVersion(grpc::ServerContext*,
                                                        const sv1::DeleteTemplateVersionRequest* req,
                                                        google::protobuf::Empty*) {
  auto v = versions_.Find(req->name());
  if (!v) return NotFound("TemplateVersion", req->name());
  // A non-empty etag must match. Deleting a version leaves its template untouched.
  if (!req->etag().empty() && req->etag() != v->etag()) return Changed("TemplateVersion", req->name());
  versions_.Erase(req->name());
  return grpc::Status::OK;
}

}  // namespace kovra::fake
