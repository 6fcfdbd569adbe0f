// The credentials group of model.
#include "cli/internal/cli/model/model_credentials.h"

#include <grpcpp/channel.h>
#include "cli/internal/cli/model/model.h"
#include "cli/internal/cli/model/model_output.h"
#include "cli/internal/cli/model/model_shared.h"

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "kovra/models/v1/credential_binding_service.grpc.pb.h"

namespace kovra::cli {

namespace mv1 = kovra::models::v1;
using Stub = mv1::CredentialBindingService::Stub;

namespace {

// Collection segment handed to callNamed and updateNamed with each binding argument. The empty
// string before it in those calls sits where the policies and guardrails commands pass their
// --organization, since bindings have no such flag.
const char* const collection = "credentialBindings";

// Turns the --provider word into a CredentialProvider through setEnum, matched against the enum's
// descriptor with the CREDENTIAL_PROVIDER_ prefix. A word setEnum cannot match comes back as its
// error, labelled with the provider flag.
error providerOf(const std::string& word, mv1::CredentialProvider& out) {
  return setEnum("provider", word, "CREDENTIAL_PROVIDER_", mv1::CredentialProvider_descriptor(), out);
}

// Same conversion for --state against CredentialBindingState with the CREDENTIAL_BINDING_STATE_
// prefix. Create and update both go through it, so the two accept the same words.
error stateOf(const std::string& word, mv1::CredentialBindingState& out) {
  return setEnum("state", word, "CREDENTIAL_BINDING_STATE_", mv1::CredentialBindingState_descriptor(), out);
}

// Each repeated --only-model and --only-region value goes through splitCSV, which fits the flags'
// help of repeat or comma-separated values. Entries are appended rather than replaced, so callers
// pass a fresh message.
void routingOf(const modelCredentialFlags& f, mv1::RoutingConstraints& out) {
  for (auto& m : splitCSV(f.onlyModels)) out.add_only_models(m);
  for (auto& r : splitCSV(f.onlyRegions)) out.add_only_regions(r);
}

}  // namespace

// Always lists under the client's project: the parent lambda reads projectParent and never fails.
// listUnder does the paging from o.list and prints through writeCredentialBindingList.
error modelCredentialsList(App& app, const modelCredentialsListOptions& o) {
  auto project = [](const client::Client& c, std::string& parent) -> error {
    parent = projectParent(c);
    return nullptr;
  };
  return listUnder(app, project, o.list, &Stub::ListCredentialBindings, writeCredentialBindingList);
}

error modelCredentialsGet(App& app, const modelCredentialsGetOptions& o) {
  mv1::GetCredentialBindingRequest req;
  return callNamed(app, "", collection, o.name, req, &Stub::GetCredentialBinding, writeCredentialBinding);
}

// The required flags are checked after trimSpace, so a value of only spaces counts as missing.
// They are checked in the order id, display-name, provider, secret-ref, and before any parsing, so
// a missing flag is reported ahead of a bad provider word or label.
error modelCredentialsCreate(App& app, const modelCredentialFlags& f) {
  if (trimSpace(f.id).empty()) return usageError("--id is required");
  if (trimSpace(f.displayName).empty()) return usageError("--display-name is required");
  if (trimSpace(f.provider).empty()) return usageError("--provider is required");
  if (trimSpace(f.secretRef).empty()) return usageError("--secret-ref is required");
  mv1::CredentialBinding b;
  mv1::CredentialProvider provider{};
  if (error err = providerOf(f.provider, provider)) return err;
  if (error err = setLabels(f.labels, b.mutable_labels())) return err;
  b.set_display_name(f.displayName);
  b.set_provider(provider);
  b.set_secret_ref(f.secretRef);
  // always-use, priority and fallback-to-platform are sent whether given or not, so omitting them
  // creates the binding with false, 0 and false.
  b.set_always_use(f.alwaysUse);
  b.set_priority(f.priority);
  b.set_fallback_to_platform(f.fallbackToPlatform);
  mv1::RoutingConstraints routing;
  routingOf(f, routing);
  // routing_constraints is attached only when at least one model or region was given. With neither
  // flag, the field stays unset instead of holding an empty message.
  if (routing.only_models_size() > 0 || routing.only_regions_size() > 0) *b.mutable_routing_constraints() = routing;
  // An empty --state leaves state at the enum's zero value. Any other word must pass stateOf, or
  // the create stops here before any call.
  if (!f.state.empty()) {
    mv1::CredentialBindingState state{};
    if (error err = stateOf(f.state, state)) return err;
    b.set_state(state);
  }
  mv1::CreateCredentialBindingRequest req;
  *req.mutable_credential_binding() = b;
  req.set_credential_binding_id(f.id);
  req.set_request_id(client::RequestID(f.requestID));
  // The parent needs the client's project, which exists only once callPrepared has made the
  // client, so it is filled in this preparation step. The lambda holds req by reference and writes
  // into the same request that is passed to callPrepared.
  auto underProject = [&req](std::unique_ptr<client::Client>& c) -> error {
    req.set_parent(projectParent(*c));
    return nullptr;
  };
  return callPrepared(app, req, underProject, &Stub::CreateCredentialBinding, writeCredentialBinding);
}

// Builds a sparse binding holding only the fields whose flags the command line gave, plus one
// field-mask path per field. For example, "update b --priority 5 --label env=prod" sets priority
// and labels and sends the paths priority and labels. The etag is always set, empty when --etag
// was not given.
error modelCredentialsUpdate(App& app, const modelCredentialsUpdateOptions& o) {
  const modelCredentialFlags& f = o.flags;
  mv1::CredentialBinding b;
  b.set_etag(f.etag);
  std::vector<std::string> paths;
  // given checks flag names such as "display-name", while paths holds field names such as
  // "display_name"; the two spellings must stay paired.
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
  // Either routing flag sends the whole routing_constraints path. With only --only-model given,
  // the message carries an empty only_regions list under that same path.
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
    if (error err = setLabels(f.labels, b.mutable_labels())) return err;
    paths.push_back("labels");
  }
  // An update with no given field is refused here, naming o.commandPath, before any client call.
  if (paths.empty()) return nothingToUpdate(o.commandPath, "credential binding");
  return updateNamed(app, "", collection, o.name, b, paths, f.requestID,
                     &mv1::UpdateCredentialBindingRequest::mutable_credential_binding, &Stub::UpdateCredentialBinding,
                     writeCredentialBinding);
}

error modelCredentialsValidate(App& app, const modelCredentialsRequestOptions& o) {
  mv1::ValidateCredentialBindingRequest req;
  req.set_request_id(client::RequestID(o.requestID));
  return callNamed(app, "", collection, o.name, req, &Stub::ValidateCredentialBinding, writeCredentialBinding);
}

error modelCredentialsEvictCache(App& app, const modelCredentialsRequestOptions& o) {
  mv1::EvictCredentialCacheRequest req;
  req.set_request_id(client::RequestID(o.requestID));
  return callNamed(app, "", collection, o.name, req, &Stub::EvictCredentialCache, writeCredentialEviction);
}

// The etag goes out as given, empty when --etag was omitted. writeDeletedOf builds the printer
// from this same request.
error modelCredentialsDelete(App& app, const modelCredentialsDeleteOptions& o) {
  mv1::DeleteCredentialBindingRequest req;
  req.set_etag(o.etag);
  req.set_request_id(client::RequestID(o.requestID));
  return callNamed(app, "", collection, o.name, req, &Stub::DeleteCredentialBinding, writeDeletedOf(req));
}

// Only create registers --id, --provider and --secret-ref, so an update cannot change the provider
// or secret reference. Only update registers --etag.
void addModelCredentialFlags(command::Command& cmd, modelCredentialFlags& f, bool create) {
  auto& fs = cmd.flags();
  if (create) {
    fs.String(&f.id, "id", 0, "", "identifier segment for the credential binding (required)");
    fs.String(&f.provider, "provider", 0, "",
              "upstream provider: openai, azure-openai, anthropic, bedrock or vertex (required)");
    fs.String(&f.secretRef, "secret-ref", 0, "",
              "secret reference pointing to provider credential material (required)");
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

std::unique_ptr<command::Command> modelCredentialsListCommand(App& app) {
  recordCommand<modelCredentialsListOptions> c(app, "list", "List credential bindings in the project",
                                               modelCredentialsList);
  addListFlags(*c.cmd, c.bound->list, true);
  return std::move(c.cmd);
}

std::unique_ptr<command::Command> modelCredentialsGetCommand(App& app) {
  return std::move(
      recordCommand<modelCredentialsGetOptions>(app, "get <binding>", "Read a credential binding", modelCredentialsGet)
          .cmd);
}

std::unique_ptr<command::Command> modelCredentialsCreateCommand(App& app) {
  recordCommand<modelCredentialFlags> c(app, "create", "Create a customer BYOK credential binding",
                                        modelCredentialsCreate);
  addModelCredentialFlags(*c.cmd, *c.bound, true);
  return std::move(c.cmd);
}

std::unique_ptr<command::Command> modelCredentialsUpdateCommand(App& app) {
  recordCommand<modelCredentialsUpdateOptions> c(
      app, "update <binding>", "Update mutable fields of a credential binding", modelCredentialsUpdate);
  addModelCredentialFlags(*c.cmd, c.bound->flags, false);
  return std::move(c.cmd);
}

namespace {

// A command of one binding argument that takes --request-id alone.
std::unique_ptr<command::Command> requestIDCommand(App& app, const char* use, const char* summary,
                                                   error (*run)(App&, const modelCredentialsRequestOptions&)) {
  recordCommand<modelCredentialsRequestOptions> c(app, use, summary, run);
  addMutationFlags(*c.cmd, &c.bound->requestID, nullptr);
  return std::move(c.cmd);
}

}  // namespace

std::unique_ptr<command::Command> modelCredentialsValidateCommand(App& app) {
  return requestIDCommand(app, "validate <binding>", "Validate a credential binding against its upstream provider",
                          modelCredentialsValidate);
}

std::unique_ptr<command::Command> modelCredentialsEvictCacheCommand(App& app) {
  return requestIDCommand(app, "evict-cache <binding>", "Evict cached credential material for a credential binding",
                          modelCredentialsEvictCache);
}

std::unique_ptr<command::Command> modelCredentialsDeleteCommand(App& app) {
  recordCommand<modelCredentialsDeleteOptions> c(app, "delete <binding>", "Delete a credential binding",
                                                 modelCredentialsDelete);
  c.cmd->flags().String(&c.bound->etag, "etag", 0, "", "etag the credential binding must still have");
  addMutationFlags(*c.cmd, &c.bound->requestID, nullptr);
  return std::move(c.cmd);
}

std::unique_ptr<command::Command> modelCredentialsCommand(App& app) {
  return commandGroup(app, "credentials",
                      "Create, read, list, update, validate, evict cache and delete credential bindings",
                      {modelCredentialsListCommand, modelCredentialsGetCommand, modelCredentialsCreateCommand,
                       modelCredentialsUpdateCommand, modelCredentialsValidateCommand,
                       modelCredentialsEvictCacheCommand, modelCredentialsDeleteCommand});
}

}  // namespace kovra::cli
