// The credentials group of model.
#include "cli/internal/cli/model/model_credentials.h"

#include <map>

#include "cli/internal/cli/model/model.h"
#include "cli/internal/cli/model/model_output.h"
#include "cli/internal/cli/model/model_shared.h"
#include <grpcpp/channel.h>

#include "cli/internal/client/call.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "kovra/models/v1/credential_binding_service.grpc.pb.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/args.h"

namespace kovra::cli {

namespace mv1 = kovra::models::v1;
using Stub = mv1::CredentialBindingService::Stub;

namespace {

const char* const collection = "credentialBindings";

error providerOf(const std::string& word, mv1::CredentialProvider& out) {
  int v = 0;
  if (error err = enumFlag("provider", word, "CREDENTIAL_PROVIDER_", mv1::CredentialProvider_descriptor(), v))
    return err;
  out = static_cast<mv1::CredentialProvider>(v);
  return nullptr;
}

error stateOf(const std::string& word, mv1::CredentialBindingState& out) {
  int v = 0;
  if (error err =
          enumFlag("state", word, "CREDENTIAL_BINDING_STATE_", mv1::CredentialBindingState_descriptor(), v))
    return err;
  out = static_cast<mv1::CredentialBindingState>(v);
  return nullptr;
}

error labelsOf(const std::vector<std::string>& values, mv1::CredentialBinding& b) {
  std::map<std::string, std::string> labels;
  if (error err = parseLabels("label", values, labels)) return err;
  b.mutable_labels()->clear();
  b.mutable_labels()->insert(labels.begin(), labels.end());
  return nullptr;
}

void routingOf(const modelCredentialFlags& f, mv1::RoutingConstraints& out) {
  for (auto& m : splitCSV(f.onlyModels)) out.add_only_models(m);
  for (auto& r : splitCSV(f.onlyRegions)) out.add_only_regions(r);
}

// Opens the client and names the binding; on failure the client is closed.
error open(App& app, const std::string& binding, std::unique_ptr<client::Client>& c, std::string& name) {
  if (error err = modelsClient(app, c)) return err;
  return nameUnder(app, c, collection, binding, name);
}

}  // namespace

error modelCredentialsList(App& app, const listOptions& o) {
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  std::string parent = projectParent(*c);
  mv1::ListCredentialBindingsResponse all;
  std::function<error(const std::string&, mv1::ListCredentialBindingsResponse&)> fetch =
      [&](const std::string& token, mv1::ListCredentialBindingsResponse& page) {
        mv1::ListCredentialBindingsRequest req;
        req.set_parent(parent);
        req.set_page_size(o.pageSize);
        req.set_page_token(token);
        req.set_filter(o.filter);
        req.set_order_by(o.orderBy);
        return client::call(*c, app.ctx, &Stub::ListCredentialBindings, req, &page);
      };
  if (error err = pageThrough(o.pageToken, o.all, fetch, all)) return err;
  return writeCredentialBindingList(app, all);
}

error modelCredentialsGet(App& app, const std::string& binding) {
  std::unique_ptr<client::Client> c;
  mv1::GetCredentialBindingRequest req;
  if (error err = open(app, binding, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  mv1::CredentialBinding answer;
  if (error err = client::call(*c, app.ctx, &Stub::GetCredentialBinding, req, &answer)) return err;
  return writeCredentialBinding(app, answer);
}

error modelCredentialsCreate(App& app, const modelCredentialFlags& f) {
  if (trimSpace(f.id).empty()) return usageError("--id is required");
  if (trimSpace(f.displayName).empty()) return usageError("--display-name is required");
  if (trimSpace(f.provider).empty()) return usageError("--provider is required");
  if (trimSpace(f.secretRef).empty()) return usageError("--secret-ref is required");
  mv1::CredentialBinding b;
  mv1::CredentialProvider provider{};
  if (error err = providerOf(f.provider, provider)) return err;
  if (error err = labelsOf(f.labels, b)) return err;
  b.set_display_name(f.displayName);
  b.set_provider(provider);
  b.set_secret_ref(f.secretRef);
  b.set_always_use(f.alwaysUse);
  b.set_priority(f.priority);
  b.set_fallback_to_platform(f.fallbackToPlatform);
  mv1::RoutingConstraints routing;
  routingOf(f, routing);
  if (routing.only_models_size() > 0 || routing.only_regions_size() > 0) *b.mutable_routing_constraints() = routing;
  if (!f.state.empty()) {
    mv1::CredentialBindingState state{};
    if (error err = stateOf(f.state, state)) return err;
    b.set_state(state);
  }
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  mv1::CreateCredentialBindingRequest req;
  req.set_parent(projectParent(*c));
  *req.mutable_credential_binding() = b;
  req.set_credential_binding_id(f.id);
  req.set_request_id(client::RequestID(f.requestID));
  mv1::CredentialBinding answer;
  if (error err = client::call(*c, app.ctx, &Stub::CreateCredentialBinding, req, &answer)) return err;
  return writeCredentialBinding(app, answer);
}

error modelCredentialsUpdate(App& app, const std::string& path, const std::string& binding,
                             const modelCredentialFlags& f) {
  mv1::CredentialBinding b;
  b.set_etag(f.etag);
  std::vector<std::string> paths;
  auto given = [&](const char* flag) { return f.given.count(flag) > 0; };
  if (given("display-name")) {
    b.set_display_name(f.displayName);
    paths.push_back("display_name");
  }
  if (given("always-use")) {
    b.set_always_use(f.alwaysUse);
    paths.push_back("always_use");
  }
  if (given("priority")) {
    b.set_priority(f.priority);
    paths.push_back("priority");
  }
  if (given("fallback-to-platform")) {
    b.set_fallback_to_platform(f.fallbackToPlatform);
    paths.push_back("fallback_to_platform");
  }
  if (given("only-model") || given("only-region")) {
    routingOf(f, *b.mutable_routing_constraints());
    paths.push_back("routing_constraints");
  }
  if (given("state")) {
    mv1::CredentialBindingState state{};
    if (error err = stateOf(f.state, state)) return err;
    b.set_state(state);
    paths.push_back("state");
  }
  if (given("label")) {
    if (error err = labelsOf(f.labels, b)) return err;
    paths.push_back("labels");
  }
  if (paths.empty()) return usageError(quote(path) + " writes at least one mutable credential binding field");
  std::unique_ptr<client::Client> c;
  if (error err = open(app, binding, c, *b.mutable_name())) return err;
  clientCloser closer{c};
  mv1::UpdateCredentialBindingRequest req;
  *req.mutable_credential_binding() = b;
  for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
  req.set_request_id(client::RequestID(f.requestID));
  mv1::CredentialBinding answer;
  if (error err = client::call(*c, app.ctx, &Stub::UpdateCredentialBinding, req, &answer)) return err;
  return writeCredentialBinding(app, answer);
}

error modelCredentialsValidate(App& app, const std::string& binding, const std::string& requestID) {
  std::unique_ptr<client::Client> c;
  mv1::ValidateCredentialBindingRequest req;
  if (error err = open(app, binding, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  req.set_request_id(client::RequestID(requestID));
  mv1::CredentialBinding answer;
  if (error err = client::call(*c, app.ctx, &Stub::ValidateCredentialBinding, req, &answer)) return err;
  return writeCredentialBinding(app, answer);
}

error modelCredentialsEvictCache(App& app, const std::string& binding, const std::string& requestID) {
  std::unique_ptr<client::Client> c;
  mv1::EvictCredentialCacheRequest req;
  if (error err = open(app, binding, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  req.set_request_id(client::RequestID(requestID));
  mv1::EvictCredentialCacheResponse answer;
  if (error err = client::call(*c, app.ctx, &Stub::EvictCredentialCache, req, &answer)) return err;
  return writeCredentialEviction(app, answer);
}

error modelCredentialsDelete(App& app, const std::string& binding, const std::string& etag,
                             const std::string& requestID) {
  std::unique_ptr<client::Client> c;
  mv1::DeleteCredentialBindingRequest req;
  if (error err = open(app, binding, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  req.set_etag(etag);
  req.set_request_id(client::RequestID(requestID));
  google::protobuf::Empty answer;
  if (error err = client::call(*c, app.ctx, &Stub::DeleteCredentialBinding, req, &answer)) return err;
  return writeModelDeleted(app, req.name());
}

namespace {

void addModelCredentialFlags(command::Command& cmd, modelCredentialFlags& f, bool create) {
  auto& fs = cmd.flags();
  if (create) {
    fs.String(&f.id, "id", 0, "", "identifier segment for the credential binding (required)");
    fs.String(&f.provider, "provider", 0, "",
              "upstream provider: openai, azure-openai, anthropic, bedrock or vertex (required)");
    fs.String(&f.secretRef, "secret-ref", 0, "", "secret reference pointing to provider credential material (required)");
  }
  fs.String(&f.displayName, "display-name", 0, "", "human-readable name for the credential binding");
  fs.Bool(&f.alwaysUse, "always-use", 0, false, "prefer this binding for matching inference requests");
  fs.Int32(&f.priority, "priority", 0, 0, "relative selection priority among matching bindings");
  fs.Bool(&f.fallbackToPlatform, "fallback-to-platform", 0, false,
          "allow fallback to platform credentials when this binding fails");
  fs.StringArray(&f.onlyModels, "only-model", 0, "limit binding to logical model keys (repeat or comma-separated)");
  fs.StringArray(&f.onlyRegions, "only-region", 0, "limit binding to regions (repeat or comma-separated)");
  fs.String(&f.state, "state", 0, "", "lifecycle state: enabled or disabled");
  fs.StringArray(&f.labels, "label", 0, "label as key=value (repeat for multiple)");
  if (!create) fs.String(&f.etag, "etag", 0, "", "etag the credential binding must still have");
  addMutationFlags(cmd, &f.requestID, nullptr);
}

// A command of one binding argument that takes --request-id alone.
std::unique_ptr<command::Command> requestIDCommand(
    App& app, const char* use, const char* summary,
    error (*run)(App&, const std::string&, const std::string&)) {
  auto cmd = std::make_unique<command::Command>(use, summary);
  cmd->args = exactArgs(1);
  auto requestID = std::make_shared<std::string>();
  addMutationFlags(*cmd, requestID.get(), nullptr);
  cmd->run = [&app, requestID, run](command::Command&, const std::vector<std::string>& args) -> error {
    return run(app, args[0], *requestID);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<command::Command> modelCredentialsCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "credentials", "Create, read, list, update, validate, evict cache and delete credential bindings");

  auto list = std::make_unique<command::Command>("list", "List credential bindings in the project");
  list->args = noArguments();
  auto lo = std::make_shared<listOptions>();
  addListFlags(*list, *lo, true);
  list->run = [&app, lo](command::Command&, const std::vector<std::string>&) -> error {
    return modelCredentialsList(app, *lo);
  };
  group->add(std::move(list));

  auto get = std::make_unique<command::Command>("get <binding>", "Read a credential binding");
  get->args = exactArgs(1);
  get->run = [&app](command::Command&, const std::vector<std::string>& args) -> error {
    return modelCredentialsGet(app, args[0]);
  };
  group->add(std::move(get));

  auto create = std::make_unique<command::Command>("create", "Create a customer BYOK credential binding");
  create->args = noArguments();
  auto cf = std::make_shared<modelCredentialFlags>();
  addModelCredentialFlags(*create, *cf, true);
  create->run = [&app, cf](command::Command& self, const std::vector<std::string>&) -> error {
    modelCredentialFlags f = *cf;
    f.given = givenFlags(self);
    return modelCredentialsCreate(app, f);
  };
  group->add(std::move(create));

  auto update = std::make_unique<command::Command>("update <binding>", "Update mutable fields of a credential binding");
  update->args = exactArgs(1);
  auto uf = std::make_shared<modelCredentialFlags>();
  addModelCredentialFlags(*update, *uf, false);
  update->run = [&app, uf](command::Command& self, const std::vector<std::string>& args) -> error {
    modelCredentialFlags f = *uf;
    f.given = givenFlags(self);
    return modelCredentialsUpdate(app, self.commandPath(), args[0], f);
  };
  group->add(std::move(update));

  group->add(requestIDCommand(app, "validate <binding>", "Validate a credential binding against its upstream provider",
                              modelCredentialsValidate));
  group->add(requestIDCommand(app, "evict-cache <binding>",
                              "Evict cached credential material for a credential binding", modelCredentialsEvictCache));

  auto del = std::make_unique<command::Command>("delete <binding>", "Delete a credential binding");
  del->args = exactArgs(1);
  auto etag = std::make_shared<std::string>();
  auto requestID = std::make_shared<std::string>();
  del->flags().String(etag.get(), "etag", 0, "", "etag the credential binding must still have");
  addMutationFlags(*del, requestID.get(), nullptr);
  del->run = [&app, etag, requestID](command::Command&, const std::vector<std::string>& args) -> error {
    return modelCredentialsDelete(app, args[0], *etag, *requestID);
  };
  group->add(std::move(del));
  return group;
}

}  // namespace kovra::cli
