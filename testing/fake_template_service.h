// The fake TemplateService: built-in templates (named templates/<id> and
// listed under the empty parent), project templates and their versions in
// memory. Creating a version answers a long-running operation of the sandbox
// endpoint, done at once by default or as a test plans it.
//
// Tests reach it with `platform.service<FakeTemplateService>()`; an
// unreadable project is scripted on the platform (Platform::Script).
#pragma once

#include "kovra/sandbox/v1/template_service.grpc.pb.h"
#include "testing/fake_resource_support.h"

namespace kovra::fake {

class Platform;

class FakeTemplateService final : public kovra::sandbox::v1::TemplateService::Service {
 public:
  using Template = kovra::sandbox::v1::Template;
  using TemplateVersion = kovra::sandbox::v1::TemplateVersion;

  explicit FakeTemplateService(Platform& platform);

  // Seeds a template as it is: a built-in when its name is templates/<id>,
  // else a project template (a full name).
  void Put(Template t);
  void PutVersion(TemplateVersion v) { versions_.Put(std::move(v)); }
  std::optional<Template> Find(const std::string& name) const;
  std::optional<TemplateVersion> FindVersion(const std::string& name) const { return versions_.Find(name); }
  // Plans the operations of "CreateTemplateVersion".
  void PlanOperations(const std::string& method, OperationPlan plan) { ops_.Plan(method, std::move(plan)); }

  grpc::Status CreateTemplate(grpc::ServerContext*, const kovra::sandbox::v1::CreateTemplateRequest* req,
                              Template* out) override;
  grpc::Status GetTemplate(grpc::ServerContext*, const kovra::sandbox::v1::GetTemplateRequest* req,
                           Template* out) override;
  grpc::Status ListTemplates(grpc::ServerContext*, const kovra::sandbox::v1::ListTemplatesRequest* req,
                             kovra::sandbox::v1::ListTemplatesResponse* out) override;
  grpc::Status UpdateTemplate(grpc::ServerContext*, const kovra::sandbox::v1::UpdateTemplateRequest* req,
                              Template* out) override;
  grpc::Status DeleteTemplate(grpc::ServerContext*, const kovra::sandbox::v1::DeleteTemplateRequest* req,
                              google::protobuf::Empty* out) override;
  grpc::Status CreateTemplateVersion(grpc::ServerContext*, const kovra::sandbox::v1::CreateTemplateVersionRequest* req,
                                     google::longrunning::Operation* op) override;
  grpc::Status GetTemplateVersion(grpc::ServerContext*, const kovra::sandbox::v1::GetTemplateVersionRequest* req,
                                  TemplateVersion* out) override;
  grpc::Status ListTemplateVersions(grpc::ServerContext*, const kovra::sandbox::v1::ListTemplateVersionsRequest* req,
                                    kovra::sandbox::v1::ListTemplateVersionsResponse* out) override;
  grpc::Status UpdateTemplateVersion(grpc::ServerContext*, const kovra::sandbox::v1::UpdateTemplateVersionRequest* req,
                                     TemplateVersion* out) override;
  grpc::Status DeleteTemplateVersion(grpc::ServerContext*, const kovra::sandbox::v1::DeleteTemplateVersionRequest* req,
                                     google::protobuf::Empty* out) override;

 private:
  std::string NextEtag();

  ResourceStore<Template> builtIns_;
  ResourceStore<Template> templates_;
  ResourceStore<TemplateVersion> versions_;
  PlannedOperations ops_;
  std::mutex mu_;
  std::map<std::string, std::string> created_by_;  // a create's request id to the template it made
  int next_id_ = 1;
  int next_etag_ = 2;
};

}  // namespace kovra::fake
