// The catalog group of model: providers, models, endpoints and credential
// slot mappings.
#include "cli/internal/cli/model/model_catalog.h"

#include <functional>
#include <initializer_list>
#include <type_traits>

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
#include "kovra/models/v1/credential_slot_mapping_service.grpc.pb.h"
#include "kovra/models/v1/endpoint_service.grpc.pb.h"
#include "kovra/models/v1/model_service.grpc.pb.h"
#include "kovra/models/v1/provider_service.grpc.pb.h"

namespace kovra::cli {

namespace mv1 = kovra::models::v1;
using ProviderStub = mv1::ProviderService::Stub;
using ModelStub = mv1::ModelService::Stub;
using EndpointStub = mv1::EndpointService::Stub;
using SlotStub = mv1::CredentialSlotMappingService::Stub;

// Turns an id or a resource name into the name that is sent. The value is trimmed; if it contains
// any '/', it is kept as a full name as it stands, and a bare id gets the collection in front.
// With collection "models", " gpt-4o " becomes "models/gpt-4o" and "tenants/t/models/x" stays
// unchanged. A blank value is a usage error that names the collection.
error catalogResourceName(const std::string& collection, const std::string& value, std::string& out) {
  std::string trimmed(trimSpace(value));
  if (trimmed.empty()) return usageError("a " + collection + " id or resource name is required");
  out = trimmed.find('/') != std::string::npos ? trimmed : collection + "/" + trimmed;
  return nullptr;
}

namespace {

// One mutable field of an update: the flag that sets it, its mask path, and
// how it is set from the flags.
template <class Message>
struct fieldFlag {
  // The flag's name without dashes, as it appears in the given set and in setNamed's lists; it has
  // to equal the name the add*Flags functions register, or the field can never be set.
  const char* flag;
  // The update-mask path sent for the field; it can differ from the flag, as default-region maps
  // to default_regions.
  const char* path;
  // Copies the flag's value into the message. It can fail only where the value is parsed (enum
  // words and resource names); plain fields always give no error.
  std::function<error(Message&)> set;
};

// Sets the fields whose flags were given, in the table's order, and collects
// their paths.
template <class Message>
error applyGiven(const std::set<std::string>& given, const std::vector<fieldFlag<Message>>& fields, Message& m,
                 std::vector<std::string>& paths) {
  // Walks the table rather than the typed order, so mask paths come out in table order: a provider
  // update with --state disabled --display-name X gives display_name, then state. Flags not in the
  // given set are neither set nor masked. The first failing setter ends the walk with the paths
  // incomplete, and the caller returns that error without sending anything.
  for (const auto& f : fields) {
    if (!given.count(f.flag)) continue;
    if (error err = f.set(m)) return err;
    paths.push_back(f.path);
  }
  return nullptr;
}

// Parses a word into an enum value with enumFlag and calls set only on success, so on an error the
// message keeps its previous value. set receives the plain int, and each caller casts it to the
// field's enum type.
template <class Set>
error enumInto(const char* flag, const std::string& word, const char* prefix,
               const google::protobuf::EnumDescriptor* type, Set set) {
  int v = 0;
  if (error err = enumFlag(flag, word, prefix, type, v)) return err;
  set(v);
  return nullptr;
}

// A list's parent: --parent as typed.
auto parentOf(const catalogListOptions& o) {
  // Captures o by reference, so the returned function must run while the options are alive. The
  // client argument is ignored, and --parent is sent as typed: untrimmed, and empty when not
  // given.
  return [&o](const client::Client&, std::string& parent) -> error {
    parent = o.parent;
    return nullptr;
  };
}

// Reads one resource. The argument is resolved under collection first, so a blank argument fails
// before any call; the request then goes through callPrepared with sendAsIs, and the answer goes
// to write. Request and Response are deduced from the stub method.
template <class Request, class Response, class Stub>
error getCatalog(App& app, const std::string& collection, const std::string& arg,
                 grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                 error (*write)(App&, const Response&)) {
  Request req;
  if (error err = catalogResourceName(collection, arg, *req.mutable_name())) return err;
  return callPrepared(app, req, sendAsIs, method, write);
}

// Deletes one resource. The name is resolved as in getCatalog and the request id is filled from
// --request-id through client::RequestID. The writer is built from the request itself, because the
// answer is an Empty.
template <class Request, class Stub>
error deleteCatalog(App& app, const std::string& collection, const catalogDeleteOptions& o,
                    grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, google::protobuf::Empty*)) {
  Request req;
  if (error err = catalogResourceName(collection, o.name, *req.mutable_name())) return err;
  req.set_request_id(client::RequestID(o.requestID));
  return callPrepared(app, req, sendAsIs, method, writeDeletedOf(req));
}

// Sends an update of the fields given and prints the answer.
template <class Request, class Resource, class Stub>
error updateCatalog(App& app, Resource& resource, const std::vector<std::string>& paths, const std::string& requestID,
                    Resource* (Request::*target)(),
                    grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Resource*),
                    error (*write)(App&, const Resource&)) {
  // Get, create and delete go through callPrepared, but an update opens its own models client. It
  // gives sendUpdate the resource, the mask paths and the accessor of the request's resource
  // field, so one body serves all four resource kinds.
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  return sendUpdate(app, *c, resource, paths, requestID, target, method, write);
}

// The mutable fields, in the order of their flags.

std::vector<fieldFlag<mv1::Provider>> providerFields(const catalogProviderFlags& f) {
  using P = mv1::Provider;
  // The provider's table. Each setter reads f by reference, so the vector must not outlive the
  // flags it was built from; every caller here uses it within the same call. It has no entry for
  // labels, name, parent or id, so an update never sends those.
  return {
      {"provider", "provider", [&](P& p) { return p.set_provider(f.provider), error(); }},
      {"display-name", "display_name", [&](P& p) { return p.set_display_name(f.displayName), error(); }},
      {"state", "state",
       [&](P& p) {
         return enumInto("state", f.state, "PROVIDER_STATE_", mv1::ProviderState_descriptor(),
                         [&](int v) { p.set_state(static_cast<mv1::ProviderState>(v)); });
       }},
      {"provider-family", "provider_family",
       [&](P& p) {
         return enumInto("provider-family", f.providerFamily, "PROVIDER_FAMILY_", mv1::ProviderFamily_descriptor(),
                         [&](int v) { p.set_provider_family(static_cast<mv1::ProviderFamily>(v)); });
       }},
      {"default-credential-slot", "default_credential_slot",
       [&](P& p) { return p.set_default_credential_slot(f.defaultCredentialSlot), error(); }},
      {"supports-byok", "supports_byok", [&](P& p) { return p.set_supports_byok(f.supportsByok), error(); }},
      {"default-region", "default_regions",
       [&](P& p) { return setList(p.mutable_default_regions(), f.defaultRegions), error(); }},
      {"source-kind", "source_kind",
       [&](P& p) {
         return enumInto("source-kind", f.sourceKind, "CATALOG_SOURCE_KIND_", mv1::CatalogSourceKind_descriptor(),
                         [&](int v) { p.set_source_kind(static_cast<mv1::CatalogSourceKind>(v)); });
       }},
      {"source-snapshot-id", "source_snapshot_id",
       [&](P& p) { return p.set_source_snapshot_id(f.sourceSnapshotID), error(); }},
      {"external-id", "external_id", [&](P& p) { return p.set_external_id(f.externalID), error(); }},
  };
}

// The model's table. It includes context-length and max-output-tokens for update, but a create
// sets those two directly, and only when they were typed.
std::vector<fieldFlag<mv1::Model>> modelFields(const catalogModelFlags& f) {
  using M = mv1::Model;
  return {
      {"model", "model", [&](M& m) { return m.set_model(f.model), error(); }},
      {"display-name", "display_name", [&](M& m) { return m.set_display_name(f.displayName), error(); }},
      {"wire-format", "supported_wire_formats",
       [&](M& m) { return setList(m.mutable_supported_wire_formats(), f.supportedWireFormats), error(); }},
      {"description", "description", [&](M& m) { return m.set_description(f.description), error(); }},
      {"context-length", "context_length", [&](M& m) { return m.set_context_length(f.contextLength), error(); }},
      {"max-output-tokens", "max_output_tokens",
       [&](M& m) { return m.set_max_output_tokens(f.maxOutputTokens), error(); }},
      {"supports-tools", "supports_tools", [&](M& m) { return m.set_supports_tools(f.supportsTools), error(); }},
      {"supports-vision", "supports_vision", [&](M& m) { return m.set_supports_vision(f.supportsVision), error(); }},
      {"supports-streaming", "supports_streaming",
       [&](M& m) { return m.set_supports_streaming(f.supportsStreaming), error(); }},
      {"supports-audio", "supports_audio", [&](M& m) { return m.set_supports_audio(f.supportsAudio), error(); }},
      {"supports-reasoning", "supports_reasoning",
       [&](M& m) { return m.set_supports_reasoning(f.supportsReasoning), error(); }},
      {"supports-embeddings", "supports_embeddings",
       [&](M& m) { return m.set_supports_embeddings(f.supportsEmbeddings), error(); }},
      {"source-kind", "source_kind",
       [&](M& m) {
         return enumInto("source-kind", f.sourceKind, "CATALOG_SOURCE_KIND_", mv1::CatalogSourceKind_descriptor(),
                         [&](int v) { m.set_source_kind(static_cast<mv1::CatalogSourceKind>(v)); });
       }},
      {"source-snapshot-id", "source_snapshot_id",
       [&](M& m) { return m.set_source_snapshot_id(f.sourceSnapshotID), error(); }},
      {"external-id", "external_id", [&](M& m) { return m.set_external_id(f.externalID), error(); }},
  };
}

// The endpoint's table. The provider and model setters resolve their values with
// catalogResourceName, so --provider openai sets providers/openai, and an update given a blank
// --provider or --model fails with a usage error.
std::vector<fieldFlag<mv1::Endpoint>> endpointFields(const catalogEndpointFlags& f) {
  using E = mv1::Endpoint;
  return {
      {"provider", "provider",
       [&](E& e) { return catalogResourceName("providers", f.provider, *e.mutable_provider()); }},
      {"model", "model", [&](E& e) { return catalogResourceName("models", f.model, *e.mutable_model()); }},
      {"region", "region", [&](E& e) { return e.set_region(f.region), error(); }},
      {"state", "state",
       [&](E& e) {
         return enumInto("state", f.state, "ENDPOINT_STATE_", mv1::EndpointState_descriptor(),
                         [&](int v) { e.set_state(static_cast<mv1::EndpointState>(v)); });
       }},
      {"health-status", "health_status",
       [&](E& e) {
         return enumInto("health-status", f.healthStatus, "ENDPOINT_HEALTH_STATUS_",
                         mv1::EndpointHealthStatus_descriptor(),
                         [&](int v) { e.set_health_status(static_cast<mv1::EndpointHealthStatus>(v)); });
       }},
      {"provider-model", "provider_model", [&](E& e) { return e.set_provider_model(f.providerModel), error(); }},
      {"base-url", "base_url", [&](E& e) { return e.set_base_url(f.baseURL), error(); }},
      {"credential-slot", "credential_slot", [&](E& e) { return e.set_credential_slot(f.credentialSlot), error(); }},
      {"wire-format", "wire_formats", [&](E& e) { return setList(e.mutable_wire_formats(), f.wireFormats), error(); }},
      {"supports-zdr", "supports_zdr", [&](E& e) { return e.set_supports_zdr(f.supportsZDR), error(); }},
      {"logs-prompts", "logs_prompts", [&](E& e) { return e.set_logs_prompts(f.logsPrompts), error(); }},
      {"uses-training-data", "uses_training_data",
       [&](E& e) { return e.set_uses_training_data(f.usesTrainingData), error(); }},
      {"certification", "certifications",
       [&](E& e) { return setList(e.mutable_certifications(), f.certifications), error(); }},
      {"max-input-tokens", "max_input_tokens", [&](E& e) { return e.set_max_input_tokens(f.maxInputTokens), error(); }},
      {"max-output-tokens", "max_output_tokens",
       [&](E& e) { return e.set_max_output_tokens(f.maxOutputTokens), error(); }},
      {"supports-tools", "supports_tools", [&](E& e) { return e.set_supports_tools(f.supportsTools), error(); }},
      {"supports-vision", "supports_vision", [&](E& e) { return e.set_supports_vision(f.supportsVision), error(); }},
      {"supports-audio", "supports_audio", [&](E& e) { return e.set_supports_audio(f.supportsAudio), error(); }},
      {"supports-reasoning", "supports_reasoning",
       [&](E& e) { return e.set_supports_reasoning(f.supportsReasoning), error(); }},
      {"supports-cache-control", "supports_cache_control",
       [&](E& e) { return e.set_supports_cache_control(f.supportsCacheCtrl), error(); }},
      {"supports-realtime", "supports_realtime",
       [&](E& e) { return e.set_supports_realtime(f.supportsRealtime), error(); }},
      {"priority", "priority", [&](E& e) { return e.set_priority(f.priority), error(); }},
      {"input-price-micros", "input_price_micros_per_mtoken",
       [&](E& e) { return e.set_input_price_micros_per_mtoken(f.inputPriceMicros), error(); }},
      {"output-price-micros", "output_price_micros_per_mtoken",
       [&](E& e) { return e.set_output_price_micros_per_mtoken(f.outputPriceMicros), error(); }},
      {"pricing-snapshot-id", "pricing_snapshot_id",
       [&](E& e) { return e.set_pricing_snapshot_id(f.pricingSnapshotID), error(); }},
      {"source-kind", "source_kind",
       [&](E& e) {
         return enumInto("source-kind", f.sourceKind, "CATALOG_SOURCE_KIND_", mv1::CatalogSourceKind_descriptor(),
                         [&](int v) { e.set_source_kind(static_cast<mv1::CatalogSourceKind>(v)); });
       }},
      {"source-snapshot-id", "source_snapshot_id",
       [&](E& e) { return e.set_source_snapshot_id(f.sourceSnapshotID), error(); }},
      {"external-id", "external_id", [&](E& e) { return e.set_external_id(f.externalID), error(); }},
  };
}

// The slot mapping's table. The slot itself has no entry, so only a create sets it and an update
// cannot change it.
std::vector<fieldFlag<mv1::CredentialSlotMapping>> slotFields(const catalogCredentialSlotFlags& f) {
  using S = mv1::CredentialSlotMapping;
  return {
      {"target-ref", "target_ref", [&](S& s) { return s.set_target_ref(f.targetRef), error(); }},
      {"target-kind", "target_kind",
       [&](S& s) {
         return enumInto("target-kind", f.targetKind, "CREDENTIAL_SLOT_TARGET_KIND_",
                         mv1::CredentialSlotTargetKind_descriptor(),
                         [&](int v) { s.set_target_kind(static_cast<mv1::CredentialSlotTargetKind>(v)); });
       }},
      {"description", "description", [&](S& s) { return s.set_description(f.description), error(); }},
      {"disabled", "disabled", [&](S& s) { return s.set_disabled(f.disabled), error(); }},
  };
}

// Sets the fields of the flags named, in that order, the way an update does;
// a create uses it for the fields it sends.
template <class Message>
error setNamed(const std::vector<fieldFlag<Message>>& fields, std::initializer_list<const char*> flags, Message& m) {
  // Runs the setters of the named flags in the list's order, whatever the table's order, and stops
  // at the first error. Unlike applyGiven, it ignores the given set and collects no paths: each
  // named field takes the flag's current value, whether default or typed. A name that matches no
  // table entry sets nothing.
  for (const char* flag : flags) {
    for (const auto& f : fields) {
      if (std::string(f.flag) != flag) continue;
      if (error err = f.set(m)) return err;
    }
  }
  return nullptr;
}

}  // namespace

// Lists providers under --parent; o.list holds the paging and output flags that addListFlags
// registered.
error modelCatalogProviderList(App& app, const catalogListOptions& o) {
  return listUnder(app, parentOf(o), o.list, &ProviderStub::ListProviders, writeCatalogProviderList);
}

error modelCatalogProviderGet(App& app, const catalogGetOptions& o) {
  return getCatalog(app, "providers", o.name, &ProviderStub::GetProvider, writeCatalogProvider);
}

error modelCatalogProviderDelete(App& app, const catalogDeleteOptions& o) {
  return deleteCatalog(app, "providers", o, &ProviderStub::DeleteProvider);
}

// Creates a provider. The three required flags are checked after trimming, before any parsing, so
// a missing one is reported first, while the values themselves are sent untrimmed.
error modelCatalogProviderCreate(App& app, const catalogProviderFlags& f) {
  if (trimSpace(f.provider).empty()) return usageError("--provider is required");
  if (trimSpace(f.displayName).empty()) return usageError("--display-name is required");
  if (trimSpace(f.providerFamily).empty()) return usageError("--provider-family is required");
  mv1::Provider p;
  auto fields = providerFields(f);
  // The family is parsed before the labels and the other fields. Each step returns at its first
  // error, so when both the family and a label are bad, the family's error is the one shown.
  if (error err = setNamed(fields, {"provider-family"}, p)) return err;
  if (error err = setLabels(f.labels, p.mutable_labels())) return err;
  // These fields are set whether or not they were typed, so booleans are sent as false and lists
  // as empty unless given.
  if (error err = setNamed(fields,
                           {"provider", "display-name", "default-credential-slot", "supports-byok", "default-region",
                            "source-snapshot-id", "external-id"},
                           p))
    return err;
  // State and source kind are parsed only when non-empty, so an omitted flag leaves the enum at
  // the message's default and enumFlag never sees an empty word.
  if (!f.state.empty()) {
    if (error err = setNamed(fields, {"state"}, p)) return err;
  }
  if (!f.sourceKind.empty()) {
    if (error err = setNamed(fields, {"source-kind"}, p)) return err;
  }
  mv1::CreateProviderRequest req;
  req.set_parent(f.parent);
  *req.mutable_provider() = p;
  // The id is --id unless it is blank after trimming; otherwise it is --provider as typed. So
  // --provider openai without --id asks for provider id openai.
  req.set_provider_id(trimSpace(f.id).empty() ? f.provider : f.id);
  req.set_request_id(client::RequestID(f.requestID));
  return callPrepared(app, req, sendAsIs, &ProviderStub::CreateProvider, writeCatalogProvider);
}

// The name is resolved before any flag is applied, so a blank argument fails first. Only typed
// flags are then set and masked; if none was typed, the command is refused before a client is
// opened.
error modelCatalogProviderUpdate(App& app, const catalogUpdateOptions<catalogProviderFlags>& o) {
  mv1::Provider p;
  if (error err = catalogResourceName("providers", o.name, *p.mutable_name())) return err;
  std::vector<std::string> paths;
  if (error err = applyGiven(o.flags.given, providerFields(o.flags), p, paths)) return err;
  // Two steps make this check reliable: the update only ever holds fields whose flags were typed,
  // and paths stays empty exactly when none of those flags was given.
  if (paths.empty()) return nothingToUpdate(o.commandPath, "provider");
  return updateCatalog(app, p, paths, o.flags.requestID, &mv1::UpdateProviderRequest::mutable_provider,
                       &ProviderStub::UpdateProvider, writeCatalogProvider);
}

error modelCatalogModelList(App& app, const catalogListOptions& o) {
  return listUnder(app, parentOf(o), o.list, &ModelStub::ListModels, writeCatalogModelList);
}

error modelCatalogModelGet(App& app, const catalogGetOptions& o) {
  return getCatalog(app, "models", o.name, &ModelStub::GetModel, writeCatalogModel);
}

error modelCatalogModelDelete(App& app, const catalogDeleteOptions& o) {
  return deleteCatalog(app, "models", o, &ModelStub::DeleteModel);
}

// Only --model and --display-name are required. Here labels are applied before the fields, so a
// bad label is reported before a bad source kind.
error modelCatalogModelCreate(App& app, const catalogModelFlags& f) {
  if (trimSpace(f.model).empty()) return usageError("--model is required");
  if (trimSpace(f.displayName).empty()) return usageError("--display-name is required");
  mv1::Model m;
  auto fields = modelFields(f);
  if (error err = setLabels(f.labels, m.mutable_labels())) return err;
  if (error err = setNamed(fields,
                           {"model", "display-name", "wire-format", "description", "supports-tools", "supports-vision",
                            "supports-streaming", "supports-audio", "supports-reasoning", "supports-embeddings",
                            "source-snapshot-id", "external-id"},
                           m))
    return err;
  // These two are set only when typed, checked against the given set directly instead of through
  // setNamed, so an omitted flag's 0 default is never sent.
  if (f.given.count("context-length")) m.set_context_length(f.contextLength);
  if (f.given.count("max-output-tokens")) m.set_max_output_tokens(f.maxOutputTokens);
  if (!f.sourceKind.empty()) {
    if (error err = setNamed(fields, {"source-kind"}, m)) return err;
  }
  mv1::CreateModelRequest req;
  req.set_parent(f.parent);
  *req.mutable_model() = m;
  // As with providers, the id falls back to --model as typed when --id is blank.
  req.set_model_id(trimSpace(f.id).empty() ? f.model : f.id);
  req.set_request_id(client::RequestID(f.requestID));
  return callPrepared(app, req, sendAsIs, &ModelStub::CreateModel, writeCatalogModel);
}

// Follows the same steps as the provider update; the label passed to nothingToUpdate is the only
// difference in its error.
error modelCatalogModelUpdate(App& app, const catalogUpdateOptions<catalogModelFlags>& o) {
  mv1::Model m;
  if (error err = catalogResourceName("models", o.name, *m.mutable_name())) return err;
  std::vector<std::string> paths;
  if (error err = applyGiven(o.flags.given, modelFields(o.flags), m, paths)) return err;
  if (paths.empty()) return nothingToUpdate(o.commandPath, "model");
  return updateCatalog(app, m, paths, o.flags.requestID, &mv1::UpdateModelRequest::mutable_model,
                       &ModelStub::UpdateModel, writeCatalogModel);
}

error modelCatalogEndpointList(App& app, const catalogListOptions& o) {
  return listUnder(app, parentOf(o), o.list, &EndpointStub::ListEndpoints, writeCatalogEndpointList);
}

error modelCatalogEndpointGet(App& app, const catalogGetOptions& o) {
  return getCatalog(app, "endpoints", o.name, &EndpointStub::GetEndpoint, writeCatalogEndpoint);
}

error modelCatalogEndpointDelete(App& app, const catalogDeleteOptions& o) {
  return deleteCatalog(app, "endpoints", o, &EndpointStub::DeleteEndpoint);
}

// Five flags are required, --id among them: unlike provider and model create, the endpoint id has
// no fallback.
error modelCatalogEndpointCreate(App& app, const catalogEndpointFlags& f) {
  if (trimSpace(f.id).empty()) return usageError("--id is required");
  if (trimSpace(f.provider).empty()) return usageError("--provider is required");
  if (trimSpace(f.model).empty()) return usageError("--model is required");
  if (trimSpace(f.region).empty()) return usageError("--region is required");
  if (trimSpace(f.providerModel).empty()) return usageError("--provider-model is required");
  mv1::Endpoint e;
  auto fields = endpointFields(f);
  // Provider and model are resolved first because the parent below can fall back to the provider's
  // resolved name.
  if (error err = setNamed(fields, {"provider", "model"}, e)) return err;
  if (error err = setLabels(f.labels, e.mutable_labels())) return err;
  if (error err = setNamed(fields,
                           {"region", "provider-model", "base-url", "credential-slot", "wire-format", "supports-zdr",
                            "logs-prompts", "uses-training-data", "certification", "supports-tools", "supports-vision",
                            "supports-audio", "supports-reasoning", "supports-cache-control", "supports-realtime",
                            "priority", "pricing-snapshot-id", "source-snapshot-id", "external-id"},
                           e))
    return err;
  // State, health status and source kind are parsed only when non-empty, the same way as for
  // providers.
  if (!f.state.empty()) {
    if (error err = setNamed(fields, {"state"}, e)) return err;
  }
  if (!f.healthStatus.empty()) {
    if (error err = setNamed(fields, {"health-status"}, e)) return err;
  }
  if (!f.sourceKind.empty()) {
    if (error err = setNamed(fields, {"source-kind"}, e)) return err;
  }
  // Token limits and prices go through the table only when typed, so an omitted one is never set
  // from its 0 default; priority, in the list above, is always sent.
  for (const char* flag : {"max-input-tokens", "max-output-tokens", "input-price-micros", "output-price-micros"}) {
    if (f.given.count(flag)) {
      if (error err = setNamed(fields, {flag}, e)) return err;
    }
  }
  mv1::CreateEndpointRequest req;
  // A blank --parent falls back to the resolved provider, so --provider openai with no --parent
  // creates the endpoint under providers/openai.
  req.set_parent(trimSpace(f.parent).empty() ? e.provider() : f.parent);
  *req.mutable_endpoint() = e;
  // Sent as typed; only the required check above trimmed it.
  req.set_endpoint_id(f.id);
  req.set_request_id(client::RequestID(f.requestID));
  return callPrepared(app, req, sendAsIs, &EndpointStub::CreateEndpoint, writeCatalogEndpoint);
}

// Endpoint names are resolved under "endpoints"; a provider or model given here is resolved again
// by its own table setter.
error modelCatalogEndpointUpdate(App& app, const catalogUpdateOptions<catalogEndpointFlags>& o) {
  mv1::Endpoint e;
  if (error err = catalogResourceName("endpoints", o.name, *e.mutable_name())) return err;
  std::vector<std::string> paths;
  if (error err = applyGiven(o.flags.given, endpointFields(o.flags), e, paths)) return err;
  if (paths.empty()) return nothingToUpdate(o.commandPath, "endpoint");
  return updateCatalog(app, e, paths, o.flags.requestID, &mv1::UpdateEndpointRequest::mutable_endpoint,
                       &EndpointStub::UpdateEndpoint, writeCatalogEndpoint);
}

error modelCatalogCredentialSlotList(App& app, const catalogListOptions& o) {
  return listUnder(app, parentOf(o), o.list, &SlotStub::ListCredentialSlotMappings, writeCatalogCredentialSlotList);
}

error modelCatalogCredentialSlotGet(App& app, const catalogGetOptions& o) {
  return getCatalog(app, "credentialSlotMappings", o.name, &SlotStub::GetCredentialSlotMapping,
                    writeCatalogCredentialSlot);
}

error modelCatalogCredentialSlotDelete(App& app, const catalogDeleteOptions& o) {
  return deleteCatalog(app, "credentialSlotMappings", o, &SlotStub::DeleteCredentialSlotMapping);
}

// The slot, target ref and target kind are required. Target kind is parsed first, so its error
// comes before a label error.
error modelCatalogCredentialSlotCreate(App& app, const catalogCredentialSlotFlags& f) {
  if (trimSpace(f.slot).empty()) return usageError("--slot is required");
  if (trimSpace(f.targetRef).empty()) return usageError("--target-ref is required");
  if (trimSpace(f.targetKind).empty()) return usageError("--target-kind is required");
  mv1::CredentialSlotMapping s;
  auto fields = slotFields(f);
  if (error err = setNamed(fields, {"target-kind"}, s)) return err;
  if (error err = setLabels(f.labels, s.mutable_labels())) return err;
  // Set directly, because the table has no slot entry.
  s.set_slot(f.slot);
  if (error err = setNamed(fields, {"target-ref", "description", "disabled"}, s)) return err;
  mv1::CreateCredentialSlotMappingRequest req;
  req.set_parent(f.parent);
  // The mapping id is --id as typed, and it is sent empty when the flag is not given.
  req.set_credential_slot_mapping_id(f.id);
  req.set_request_id(client::RequestID(f.requestID));
  *req.mutable_credential_slot_mapping() = s;
  return callPrepared(app, req, sendAsIs, &SlotStub::CreateCredentialSlotMapping, writeCatalogCredentialSlot);
}

// Uses the "credentialSlotMappings" collection for bare ids, so abc becomes
// credentialSlotMappings/abc.
error modelCatalogCredentialSlotUpdate(App& app, const catalogUpdateOptions<catalogCredentialSlotFlags>& o) {
  mv1::CredentialSlotMapping s;
  if (error err = catalogResourceName("credentialSlotMappings", o.name, *s.mutable_name())) return err;
  std::vector<std::string> paths;
  if (error err = applyGiven(o.flags.given, slotFields(o.flags), s, paths)) return err;
  if (paths.empty()) return nothingToUpdate(o.commandPath, "credential slot");
  return updateCatalog(app, s, paths, o.flags.requestID,
                       &mv1::UpdateCredentialSlotMappingRequest::mutable_credential_slot_mapping,
                       &SlotStub::UpdateCredentialSlotMapping, writeCatalogCredentialSlot);
}

// The command tree.

namespace {

// Help texts shared by the flag sets of several resources.
const char* const labelHelp = "label as key=value (repeat for multiple)";
const char* const sourceKindHelp = "catalog source kind: local-manual or shared-catalog";
const char* const tenantParentHelp = "optional tenant parent (tenants/<tenant>)";

}  // namespace

// Registers the provider's flags. Only a create (create true) gets --parent, --id and --label; an
// update takes the resource argument instead, and the table has no labels entry to send. Each flag
// name has to equal the table's flag string, or applyGiven and setNamed never find it.
void addCatalogProviderFlags(command::Command& cmd, catalogProviderFlags& f, bool create) {
  auto& fs = cmd.flags();
  if (create) {
    fs.String(&f.parent, "parent", 0, "", tenantParentHelp);
    fs.String(&f.id, "id", 0, "", "optional provider id segment (defaults to --provider)");
    fs.StringArray(&f.labels, "label", 0, labelHelp);
  }
  fs.String(&f.provider, "provider", 0, "", "stable provider key, such as openai or anthropic");
  fs.String(&f.displayName, "display-name", 0, "", "human-readable display name");
  fs.String(&f.state, "state", 0, "", "lifecycle state: active or disabled");
  fs.String(&f.providerFamily, "provider-family", 0, "",
            "protocol family: openai, openai-compatible, azure-openai, anthropic, bedrock or vertex");
  fs.String(&f.defaultCredentialSlot, "default-credential-slot", 0, "",
            "default credential slot referenced by endpoints");
  // Defaults to false. In an update it is sent only when typed, so --supports-byok=false clears
  // the value and leaving the flag out keeps the stored one.
  fs.Bool(&f.supportsByok, "supports-byok", 0, false, "whether callers may bind BYOK credentials for this provider");
  // A list flag whose values end up in a repeated field through setList, with the whole list
  // replaced.
  fs.StringArray(&f.defaultRegions, "default-region", 0, "default region (repeat or comma-separated)");
  fs.String(&f.sourceKind, "source-kind", 0, "", sourceKindHelp);
  fs.String(&f.sourceSnapshotID, "source-snapshot-id", 0, "", "shared catalog snapshot id");
  fs.String(&f.externalID, "external-id", 0, "", "upstream catalog external id");
  // --request-id is added for create and update alike and is read by the run functions through
  // f.requestID.
  addMutationFlags(cmd, &f.requestID, nullptr);
}

// Follows the provider's split: --parent, --id and --label only for create. The two Int64 flags
// default to 0, which a create sends only when the flag was typed.
void addCatalogModelFlags(command::Command& cmd, catalogModelFlags& f, bool create) {
  auto& fs = cmd.flags();
  if (create) {
    fs.String(&f.parent, "parent", 0, "", tenantParentHelp);
    fs.String(&f.id, "id", 0, "", "optional model id segment (defaults to --model)");
    fs.StringArray(&f.labels, "label", 0, labelHelp);
  }
  fs.String(&f.model, "model", 0, "", "logical model key used in inference requests");
  fs.String(&f.displayName, "display-name", 0, "", "human-readable display name");
  fs.StringArray(&f.supportedWireFormats, "wire-format", 0, "supported wire format (repeat or comma-separated)");
  fs.String(&f.description, "description", 0, "", "short summary of the model");
  fs.Int64(&f.contextLength, "context-length", 0, 0, "maximum context window length in tokens");
  fs.Int64(&f.maxOutputTokens, "max-output-tokens", 0, 0, "maximum output length in tokens");
  fs.Bool(&f.supportsTools, "supports-tools", 0, false, "whether the model supports tool calling");
  fs.Bool(&f.supportsVision, "supports-vision", 0, false, "whether the model supports image inputs");
  fs.Bool(&f.supportsStreaming, "supports-streaming", 0, false, "whether the model supports streaming responses");
  fs.Bool(&f.supportsAudio, "supports-audio", 0, false, "whether the model supports audio");
  fs.Bool(&f.supportsReasoning, "supports-reasoning", 0, false, "whether the model supports reasoning traces");
  fs.Bool(&f.supportsEmbeddings, "supports-embeddings", 0, false, "whether the model supports embeddings");
  fs.String(&f.sourceKind, "source-kind", 0, "", sourceKindHelp);
  fs.String(&f.sourceSnapshotID, "source-snapshot-id", 0, "", "shared catalog snapshot id");
  fs.String(&f.externalID, "external-id", 0, "", "upstream catalog external id");
  addMutationFlags(cmd, &f.requestID, nullptr);
}

// Registers the endpoint's flags. The create's --parent help names providers as well as tenants,
// because a create without it falls back to the provider.
void addCatalogEndpointFlags(command::Command& cmd, catalogEndpointFlags& f, bool create) {
  auto& fs = cmd.flags();
  if (create) {
    fs.String(&f.parent, "parent", 0, "", "optional parent (providers/<provider> or tenants/<tenant>)");
    fs.String(&f.id, "id", 0, "", "endpoint identifier segment");
    fs.StringArray(&f.labels, "label", 0, labelHelp);
  }
  fs.String(&f.provider, "provider", 0, "", "provider id or providers/<provider>");
  fs.String(&f.model, "model", 0, "", "model id or models/<model>");
  fs.String(&f.region, "region", 0, "", "deployment region identifier");
  fs.String(&f.state, "state", 0, "", "lifecycle state: active or disabled");
  fs.String(&f.healthStatus, "health-status", 0, "", "health status: healthy, degraded, disabled or unknown");
  fs.String(&f.providerModel, "provider-model", 0, "", "upstream model identifier expected by the provider");
  fs.String(&f.baseURL, "base-url", 0, "", "upstream base URL for this endpoint");
  fs.String(&f.credentialSlot, "credential-slot", 0, "", "credential slot name used when calling this endpoint");
  fs.StringArray(&f.wireFormats, "wire-format", 0, "supported wire format (repeat or comma-separated)");
  fs.Bool(&f.supportsZDR, "supports-zdr", 0, false, "whether the endpoint enforces zero data retention");
  fs.Bool(&f.logsPrompts, "logs-prompts", 0, false, "whether the provider logs prompts");
  fs.Bool(&f.usesTrainingData, "uses-training-data", 0, false, "whether the provider trains on request data");
  fs.StringArray(&f.certifications, "certification", 0, "compliance certification (repeat or comma-separated)");
  fs.Int64(&f.maxInputTokens, "max-input-tokens", 0, 0, "maximum input tokens accepted");
  fs.Int64(&f.maxOutputTokens, "max-output-tokens", 0, 0, "maximum output tokens produced");
  fs.Bool(&f.supportsTools, "supports-tools", 0, false, "whether the endpoint supports tool calling");
  fs.Bool(&f.supportsVision, "supports-vision", 0, false, "whether the endpoint supports image inputs");
  fs.Bool(&f.supportsAudio, "supports-audio", 0, false, "whether the endpoint supports audio");
  fs.Bool(&f.supportsReasoning, "supports-reasoning", 0, false, "whether the endpoint supports reasoning traces");
  fs.Bool(&f.supportsCacheCtrl, "supports-cache-control", 0, false,
          "whether the endpoint supports prompt cache control");
  fs.Bool(&f.supportsRealtime, "supports-realtime", 0, false, "whether the endpoint supports realtime sessions");
  // Priority is sent on every create, 0 when not typed, unlike the token limits and prices.
  fs.Int32(&f.priority, "priority", 0, 0, "relative routing priority (higher is preferred)");
  // The unit is micro-USD per million tokens, so --input-price-micros 2500000 means 2.5 USD per
  // million input tokens.
  fs.Int64(&f.inputPriceMicros, "input-price-micros", 0, 0, "input token price in micro-USD per million tokens");
  fs.Int64(&f.outputPriceMicros, "output-price-micros", 0, 0, "output token price in micro-USD per million tokens");
  fs.String(&f.pricingSnapshotID, "pricing-snapshot-id", 0, "", "pricing snapshot identifier");
  fs.String(&f.sourceKind, "source-kind", 0, "", sourceKindHelp);
  fs.String(&f.sourceSnapshotID, "source-snapshot-id", 0, "", "shared catalog snapshot id");
  fs.String(&f.externalID, "external-id", 0, "", "upstream catalog external id");
  addMutationFlags(cmd, &f.requestID, nullptr);
}

// --slot is registered only for create, matching the table, which has no slot entry for an update.
void addCatalogCredentialSlotFlags(command::Command& cmd, catalogCredentialSlotFlags& f, bool create) {
  auto& fs = cmd.flags();
  if (create) {
    fs.String(&f.parent, "parent", 0, "", tenantParentHelp);
    fs.String(&f.id, "id", 0, "", "optional mapping id segment (defaults to --slot)");
    fs.String(&f.slot, "slot", 0, "", "logical credential slot identifier");
    fs.StringArray(&f.labels, "label", 0, labelHelp);
  }
  fs.String(&f.targetRef, "target-ref", 0, "", "secret backend reference or ambient credential descriptor");
  fs.String(&f.targetKind, "target-kind", 0, "", "target kind: secret-ref or ambient-ref");
  fs.String(&f.description, "description", 0, "", "human-readable description");
  fs.Bool(&f.disabled, "disabled", 0, false, "whether the mapping is disabled");
  addMutationFlags(cmd, &f.requestID, nullptr);
}

namespace {

// The list command of a resource: its --parent, then the list flags.
std::unique_ptr<command::Command> catalogListCommand(App& app, const char* summary, const char* parentHelp,
                                                     error (*run)(App&, const catalogListOptions&)) {
  // Shared by the four resource lists, which differ only in summary, --parent help and run
  // function.
  recordCommand<catalogListOptions> c(app, "list", summary, run);
  c.cmd->flags().String(&c.bound->parent, "parent", 0, "", parentHelp);
  addListFlags(*c.cmd, c.bound->list, true);
  return std::move(c.cmd);
}

// The create (Options is the resource's flags) or update command of a
// resource.
template <class Options, class Flags>
std::unique_ptr<command::Command> catalogFlagsCommand(App& app, const std::string& use, const std::string& summary,
                                                      error (*run)(App&, const Options&),
                                                      void (*addFlags)(command::Command&, Flags&, bool)) {
  // The options type picks the flag set. A create's record is the flags struct itself, so addFlags
  // runs with create true; an update's record wraps the flags in .flags, so it runs with create
  // false and gets no --parent, --id or --label.
  recordCommand<Options> c(app, use, summary, run);
  if constexpr (std::is_same_v<Options, Flags>) {
    addFlags(*c.cmd, *c.bound, true);
  } else {
    addFlags(*c.cmd, c.bound->flags, false);
  }
  return std::move(c.cmd);
}

// The delete command of a resource: --request-id alone.
std::unique_ptr<command::Command> catalogDeleteCommand(App& app, const std::string& use, const std::string& summary,
                                                       error (*run)(App&, const catalogDeleteOptions&)) {
  // A delete sends no fields, so --request-id is its only flag.
  recordCommand<catalogDeleteOptions> c(app, use, summary, run);
  addMutationFlags(*c.cmd, &c.bound->requestID, nullptr);
  return std::move(c.cmd);
}

}  // namespace

// The provider commands are listed in group order: list, get, create, update, delete.
std::unique_ptr<command::Command> modelCatalogProviderListCommand(App& app) {
  return catalogListCommand(app, "List catalog providers", tenantParentHelp, modelCatalogProviderList);
}

std::unique_ptr<command::Command> modelCatalogProviderGetCommand(App& app) {
  // get has no flags, so the bare recordCommand is enough and only its command is kept.
  return std::move(
      recordCommand<catalogGetOptions>(app, "get <provider>", "Read a catalog provider", modelCatalogProviderGet).cmd);
}

std::unique_ptr<command::Command> modelCatalogProviderCreateCommand(App& app) {
  return catalogFlagsCommand(app, "create", "Create a catalog provider", modelCatalogProviderCreate,
                             addCatalogProviderFlags);
}

std::unique_ptr<command::Command> modelCatalogProviderUpdateCommand(App& app) {
  return catalogFlagsCommand(app, "update <provider>", "Update mutable fields of a catalog provider",
                             modelCatalogProviderUpdate, addCatalogProviderFlags);
}

std::unique_ptr<command::Command> modelCatalogProviderDeleteCommand(App& app) {
  return catalogDeleteCommand(app, "delete <provider>", "Delete a catalog provider", modelCatalogProviderDelete);
}

// The same five-command layout is repeated for models, endpoints and credential slots below.
std::unique_ptr<command::Command> modelCatalogProviderCommand(App& app) {
  return commandGroup(
      app, "provider", "Manage catalog providers",
      {modelCatalogProviderListCommand, modelCatalogProviderGetCommand, modelCatalogProviderCreateCommand,
       modelCatalogProviderUpdateCommand, modelCatalogProviderDeleteCommand});
}

std::unique_ptr<command::Command> modelCatalogModelListCommand(App& app) {
  return catalogListCommand(app, "List catalog models", tenantParentHelp, modelCatalogModelList);
}

std::unique_ptr<command::Command> modelCatalogModelGetCommand(App& app) {
  return std::move(
      recordCommand<catalogGetOptions>(app, "get <model>", "Read a catalog model", modelCatalogModelGet).cmd);
}

std::unique_ptr<command::Command> modelCatalogModelCreateCommand(App& app) {
  return catalogFlagsCommand(app, "create", "Create a catalog model", modelCatalogModelCreate, addCatalogModelFlags);
}

std::unique_ptr<command::Command> modelCatalogModelUpdateCommand(App& app) {
  return catalogFlagsCommand(app, "update <model>", "Update mutable fields of a catalog model", modelCatalogModelUpdate,
                             addCatalogModelFlags);
}

std::unique_ptr<command::Command> modelCatalogModelDeleteCommand(App& app) {
  return catalogDeleteCommand(app, "delete <model>", "Delete a catalog model", modelCatalogModelDelete);
}

// This catalog "model" group sits under catalog and is separate from the top-level model command.
std::unique_ptr<command::Command> modelCatalogModelCommand(App& app) {
  return commandGroup(app, "model", "Manage catalog models",
                      {modelCatalogModelListCommand, modelCatalogModelGetCommand, modelCatalogModelCreateCommand,
                       modelCatalogModelUpdateCommand, modelCatalogModelDeleteCommand});
}

std::unique_ptr<command::Command> modelCatalogEndpointListCommand(App& app) {
  // Endpoint lists can take a provider as parent as well as a tenant.
  return catalogListCommand(app, "List catalog endpoints", "optional parent (providers/<provider> or tenants/<tenant>)",
                            modelCatalogEndpointList);
}

std::unique_ptr<command::Command> modelCatalogEndpointGetCommand(App& app) {
  return std::move(
      recordCommand<catalogGetOptions>(app, "get <endpoint>", "Read a catalog endpoint", modelCatalogEndpointGet).cmd);
}

std::unique_ptr<command::Command> modelCatalogEndpointCreateCommand(App& app) {
  return catalogFlagsCommand(app, "create", "Create a catalog endpoint", modelCatalogEndpointCreate,
                             addCatalogEndpointFlags);
}

std::unique_ptr<command::Command> modelCatalogEndpointUpdateCommand(App& app) {
  return catalogFlagsCommand(app, "update <endpoint>", "Update mutable fields of a catalog endpoint",
                             modelCatalogEndpointUpdate, addCatalogEndpointFlags);
}

std::unique_ptr<command::Command> modelCatalogEndpointDeleteCommand(App& app) {
  return catalogDeleteCommand(app, "delete <endpoint>", "Delete a catalog endpoint", modelCatalogEndpointDelete);
}

std::unique_ptr<command::Command> modelCatalogEndpointCommand(App& app) {
  return commandGroup(
      app, "endpoint", "Manage catalog endpoints",
      {modelCatalogEndpointListCommand, modelCatalogEndpointGetCommand, modelCatalogEndpointCreateCommand,
       modelCatalogEndpointUpdateCommand, modelCatalogEndpointDeleteCommand});
}

std::unique_ptr<command::Command> modelCatalogCredentialSlotListCommand(App& app) {
  return catalogListCommand(app, "List credential slot mappings", tenantParentHelp, modelCatalogCredentialSlotList);
}

std::unique_ptr<command::Command> modelCatalogCredentialSlotGetCommand(App& app) {
  return std::move(recordCommand<catalogGetOptions>(app, "get <mapping>", "Read a credential slot mapping",
                                                    modelCatalogCredentialSlotGet)
                       .cmd);
}

std::unique_ptr<command::Command> modelCatalogCredentialSlotCreateCommand(App& app) {
  return catalogFlagsCommand(app, "create", "Create a credential slot mapping", modelCatalogCredentialSlotCreate,
                             addCatalogCredentialSlotFlags);
}

std::unique_ptr<command::Command> modelCatalogCredentialSlotUpdateCommand(App& app) {
  return catalogFlagsCommand(app, "update <mapping>", "Update mutable fields of a credential slot mapping",
                             modelCatalogCredentialSlotUpdate, addCatalogCredentialSlotFlags);
}

std::unique_ptr<command::Command> modelCatalogCredentialSlotDeleteCommand(App& app) {
  return catalogDeleteCommand(app, "delete <mapping>", "Delete a credential slot mapping",
                              modelCatalogCredentialSlotDelete);
}

std::unique_ptr<command::Command> modelCatalogCredentialSlotCommand(App& app) {
  // Under the name credential-slot, which is separate from the model credentials group.
  return commandGroup(app, "credential-slot", "Manage platform credential slot mappings",
                      {modelCatalogCredentialSlotListCommand, modelCatalogCredentialSlotGetCommand,
                       modelCatalogCredentialSlotCreateCommand, modelCatalogCredentialSlotUpdateCommand,
                       modelCatalogCredentialSlotDeleteCommand});
}

// The catalog group holding the four resource groups; modelCommand adds it under model.
std::unique_ptr<command::Command> modelCatalogCommand(App& app) {
  return commandGroup(app, "catalog",
                      "Create, read, list, update and delete catalog providers, models, endpoints and credential slots",
                      {modelCatalogProviderCommand, modelCatalogModelCommand, modelCatalogEndpointCommand,
                       modelCatalogCredentialSlotCommand});
}

}  // namespace kovra::cli
