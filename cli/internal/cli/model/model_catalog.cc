// The catalog group of model: providers, models, endpoints and credential
// slot mappings.
#include "cli/internal/cli/model/model_catalog.h"

#include <functional>
#include <map>

#include "cli/internal/cli/model/model.h"
#include "cli/internal/cli/model/model_output.h"
#include "cli/internal/cli/model/model_shared.h"
#include <grpcpp/channel.h>

#include "cli/internal/client/call.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "kovra/models/v1/credential_slot_mapping_service.grpc.pb.h"
#include "kovra/models/v1/endpoint_service.grpc.pb.h"
#include "kovra/models/v1/model_service.grpc.pb.h"
#include "kovra/models/v1/provider_service.grpc.pb.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/args.h"

namespace kovra::cli {

namespace mv1 = kovra::models::v1;
using ProviderStub = mv1::ProviderService::Stub;
using ModelStub = mv1::ModelService::Stub;
using EndpointStub = mv1::EndpointService::Stub;
using SlotStub = mv1::CredentialSlotMappingService::Stub;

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
  const char* flag;
  const char* path;
  std::function<error(Message&)> set;
};

// Sets the fields whose flags were given, in the table's order, and collects
// their paths.
template <class Message>
error applyGiven(const std::set<std::string>& given, const std::vector<fieldFlag<Message>>& fields, Message& m,
                 std::vector<std::string>& paths) {
  for (const auto& f : fields) {
    if (!given.count(f.flag)) continue;
    if (error err = f.set(m)) return err;
    paths.push_back(f.path);
  }
  return nullptr;
}

template <class Set>
error enumInto(const char* flag, const std::string& word, const char* prefix,
               const google::protobuf::EnumDescriptor* type, Set set) {
  int v = 0;
  if (error err = enumFlag(flag, word, prefix, type, v)) return err;
  set(v);
  return nullptr;
}

template <class Map>
error labelsInto(const std::vector<std::string>& values, Map* out) {
  if (values.empty()) return nullptr;
  std::map<std::string, std::string> labels;
  if (error err = parseLabels("label", values, labels)) return err;
  out->insert(labels.begin(), labels.end());
  return nullptr;
}

template <class Field>
void listInto(Field* field, const std::vector<std::string>& values) {
  field->Clear();
  for (const auto& v : splitCSV(values)) field->Add(std::string(v));
}

error nothingToUpdate(const std::string& path, const char* what) {
  return usageError(quote(path) + " writes at least one mutable " + what + " field");
}

// Opens the models client for a command whose checks are done.
error open(App& app, std::unique_ptr<client::Client>& c) { return modelsClient(app, c); }

template <class Request, class Response, class Stub, class Write>
error listCatalog(App& app, const catalogListOptions& o,
                  grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*), Write write) {
  std::unique_ptr<client::Client> c;
  if (error err = open(app, c)) return err;
  clientCloser closer{c};
  Response all;
  std::function<error(const std::string&, Response&)> fetch = [&](const std::string& token, Response& page) {
    Request req;
    req.set_parent(o.parent);
    req.set_page_size(o.list.pageSize);
    req.set_page_token(token);
    req.set_filter(o.list.filter);
    req.set_order_by(o.list.orderBy);
    return client::call(*c, app.ctx, method, req, &page);
  };
  if (error err = pageThrough(o.list.pageToken, o.list.all, fetch, all)) return err;
  return write(app, all);
}

template <class Request, class Response, class Stub, class Write>
error getCatalog(App& app, const std::string& collection, const std::string& arg,
                 grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*), Write write) {
  Request req;
  if (error err = catalogResourceName(collection, arg, *req.mutable_name())) return err;
  std::unique_ptr<client::Client> c;
  if (error err = open(app, c)) return err;
  clientCloser closer{c};
  Response answer;
  if (error err = client::call(*c, app.ctx, method, req, &answer)) return err;
  return write(app, answer);
}

template <class Request, class Stub>
error deleteCatalog(App& app, const std::string& collection, const std::string& arg, const std::string& requestID,
                    grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, google::protobuf::Empty*)) {
  Request req;
  if (error err = catalogResourceName(collection, arg, *req.mutable_name())) return err;
  std::unique_ptr<client::Client> c;
  if (error err = open(app, c)) return err;
  clientCloser closer{c};
  req.set_request_id(client::RequestID(requestID));
  google::protobuf::Empty answer;
  if (error err = client::call(*c, app.ctx, method, req, &answer)) return err;
  return writeModelDeleted(app, req.name());
}

// Sends an update of the fields given and prints the answer.
template <class Request, class Resource, class Stub, class Write>
error updateCatalog(App& app, Resource& resource, const std::vector<std::string>& paths,
                    const std::string& requestID, Resource* (Request::*target)(),
                    grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Resource*), Write write) {
  std::unique_ptr<client::Client> c;
  if (error err = open(app, c)) return err;
  clientCloser closer{c};
  Request req;
  *(req.*target)() = resource;
  for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
  req.set_request_id(client::RequestID(requestID));
  Resource answer;
  if (error err = client::call(*c, app.ctx, method, req, &answer)) return err;
  return write(app, answer);
}

// The mutable fields, in the order of their flags.

std::vector<fieldFlag<mv1::Provider>> providerFields(const catalogProviderFlags& f) {
  using P = mv1::Provider;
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
       [&](P& p) { return listInto(p.mutable_default_regions(), f.defaultRegions), error(); }},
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

std::vector<fieldFlag<mv1::Model>> modelFields(const catalogModelFlags& f) {
  using M = mv1::Model;
  return {
      {"model", "model", [&](M& m) { return m.set_model(f.model), error(); }},
      {"display-name", "display_name", [&](M& m) { return m.set_display_name(f.displayName), error(); }},
      {"wire-format", "supported_wire_formats",
       [&](M& m) { return listInto(m.mutable_supported_wire_formats(), f.supportedWireFormats), error(); }},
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

std::vector<fieldFlag<mv1::Endpoint>> endpointFields(const catalogEndpointFlags& f) {
  using E = mv1::Endpoint;
  return {
      {"provider", "provider", [&](E& e) { return catalogResourceName("providers", f.provider, *e.mutable_provider()); }},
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
      {"wire-format", "wire_formats", [&](E& e) { return listInto(e.mutable_wire_formats(), f.wireFormats), error(); }},
      {"supports-zdr", "supports_zdr", [&](E& e) { return e.set_supports_zdr(f.supportsZDR), error(); }},
      {"logs-prompts", "logs_prompts", [&](E& e) { return e.set_logs_prompts(f.logsPrompts), error(); }},
      {"uses-training-data", "uses_training_data",
       [&](E& e) { return e.set_uses_training_data(f.usesTrainingData), error(); }},
      {"certification", "certifications",
       [&](E& e) { return listInto(e.mutable_certifications(), f.certifications), error(); }},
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
  for (const char* flag : flags) {
    for (const auto& f : fields) {
      if (std::string(f.flag) != flag) continue;
      if (error err = f.set(m)) return err;
    }
  }
  return nullptr;
}

}  // namespace

error modelCatalogList(App& app, const std::string& collection, const catalogListOptions& o) {
  if (collection == "providers")
    return listCatalog(app, o, &ProviderStub::ListProviders, writeCatalogProviderList);
  if (collection == "models") return listCatalog(app, o, &ModelStub::ListModels, writeCatalogModelList);
  if (collection == "endpoints") return listCatalog(app, o, &EndpointStub::ListEndpoints, writeCatalogEndpointList);
  return listCatalog(app, o, &SlotStub::ListCredentialSlotMappings, writeCatalogCredentialSlotList);
}

error modelCatalogGet(App& app, const std::string& collection, const std::string& arg) {
  if (collection == "providers")
    return getCatalog(app, collection, arg, &ProviderStub::GetProvider, writeCatalogProvider);
  if (collection == "models") return getCatalog(app, collection, arg, &ModelStub::GetModel, writeCatalogModel);
  if (collection == "endpoints")
    return getCatalog(app, collection, arg, &EndpointStub::GetEndpoint, writeCatalogEndpoint);
  return getCatalog(app, collection, arg, &SlotStub::GetCredentialSlotMapping, writeCatalogCredentialSlot);
}

error modelCatalogDelete(App& app, const std::string& collection, const std::string& arg,
                         const std::string& requestID) {
  if (collection == "providers") return deleteCatalog(app, collection, arg, requestID, &ProviderStub::DeleteProvider);
  if (collection == "models") return deleteCatalog(app, collection, arg, requestID, &ModelStub::DeleteModel);
  if (collection == "endpoints") return deleteCatalog(app, collection, arg, requestID, &EndpointStub::DeleteEndpoint);
  return deleteCatalog(app, collection, arg, requestID, &SlotStub::DeleteCredentialSlotMapping);
}

error modelCatalogProviderCreate(App& app, const catalogProviderFlags& f) {
  if (trimSpace(f.provider).empty()) return usageError("--provider is required");
  if (trimSpace(f.displayName).empty()) return usageError("--display-name is required");
  if (trimSpace(f.providerFamily).empty()) return usageError("--provider-family is required");
  mv1::Provider p;
  auto fields = providerFields(f);
  if (error err = setNamed(fields, {"provider-family"}, p)) return err;
  if (error err = labelsInto(f.labels, p.mutable_labels())) return err;
  if (error err = setNamed(fields,
                           {"provider", "display-name", "default-credential-slot", "supports-byok", "default-region",
                            "source-snapshot-id", "external-id"},
                           p))
    return err;
  if (!f.state.empty()) {
    if (error err = setNamed(fields, {"state"}, p)) return err;
  }
  if (!f.sourceKind.empty()) {
    if (error err = setNamed(fields, {"source-kind"}, p)) return err;
  }
  std::unique_ptr<client::Client> c;
  if (error err = open(app, c)) return err;
  clientCloser closer{c};
  mv1::CreateProviderRequest req;
  req.set_parent(f.parent);
  *req.mutable_provider() = p;
  req.set_provider_id(trimSpace(f.id).empty() ? f.provider : f.id);
  req.set_request_id(client::RequestID(f.requestID));
  mv1::Provider answer;
  if (error err = client::call(*c, app.ctx, &ProviderStub::CreateProvider, req, &answer)) return err;
  return writeCatalogProvider(app, answer);
}

error modelCatalogProviderUpdate(App& app, const std::string& path, const std::string& arg,
                                 const catalogProviderFlags& f) {
  mv1::Provider p;
  if (error err = catalogResourceName("providers", arg, *p.mutable_name())) return err;
  std::vector<std::string> paths;
  if (error err = applyGiven(f.given, providerFields(f), p, paths)) return err;
  if (paths.empty()) return nothingToUpdate(path, "provider");
  return updateCatalog(app, p, paths, f.requestID, &mv1::UpdateProviderRequest::mutable_provider,
                       &ProviderStub::UpdateProvider, writeCatalogProvider);
}

error modelCatalogModelCreate(App& app, const catalogModelFlags& f) {
  if (trimSpace(f.model).empty()) return usageError("--model is required");
  if (trimSpace(f.displayName).empty()) return usageError("--display-name is required");
  mv1::Model m;
  auto fields = modelFields(f);
  if (error err = labelsInto(f.labels, m.mutable_labels())) return err;
  if (error err = setNamed(fields,
                           {"model", "display-name", "wire-format", "description", "supports-tools", "supports-vision",
                            "supports-streaming", "supports-audio", "supports-reasoning", "supports-embeddings",
                            "source-snapshot-id", "external-id"},
                           m))
    return err;
  if (f.given.count("context-length")) m.set_context_length(f.contextLength);
  if (f.given.count("max-output-tokens")) m.set_max_output_tokens(f.maxOutputTokens);
  if (!f.sourceKind.empty()) {
    if (error err = setNamed(fields, {"source-kind"}, m)) return err;
  }
  std::unique_ptr<client::Client> c;
  if (error err = open(app, c)) return err;
  clientCloser closer{c};
  mv1::CreateModelRequest req;
  req.set_parent(f.parent);
  *req.mutable_model() = m;
  req.set_model_id(trimSpace(f.id).empty() ? f.model : f.id);
  req.set_request_id(client::RequestID(f.requestID));
  mv1::Model answer;
  if (error err = client::call(*c, app.ctx, &ModelStub::CreateModel, req, &answer)) return err;
  return writeCatalogModel(app, answer);
}

error modelCatalogModelUpdate(App& app, const std::string& path, const std::string& arg, const catalogModelFlags& f) {
  mv1::Model m;
  if (error err = catalogResourceName("models", arg, *m.mutable_name())) return err;
  std::vector<std::string> paths;
  if (error err = applyGiven(f.given, modelFields(f), m, paths)) return err;
  if (paths.empty()) return nothingToUpdate(path, "model");
  return updateCatalog(app, m, paths, f.requestID, &mv1::UpdateModelRequest::mutable_model, &ModelStub::UpdateModel,
                       writeCatalogModel);
}

error modelCatalogEndpointCreate(App& app, const catalogEndpointFlags& f) {
  if (trimSpace(f.id).empty()) return usageError("--id is required");
  if (trimSpace(f.provider).empty()) return usageError("--provider is required");
  if (trimSpace(f.model).empty()) return usageError("--model is required");
  if (trimSpace(f.region).empty()) return usageError("--region is required");
  if (trimSpace(f.providerModel).empty()) return usageError("--provider-model is required");
  mv1::Endpoint e;
  auto fields = endpointFields(f);
  if (error err = setNamed(fields, {"provider", "model"}, e)) return err;
  if (error err = labelsInto(f.labels, e.mutable_labels())) return err;
  if (error err = setNamed(fields,
                           {"region", "provider-model", "base-url", "credential-slot", "wire-format", "supports-zdr",
                            "logs-prompts", "uses-training-data", "certification", "supports-tools", "supports-vision",
                            "supports-audio", "supports-reasoning", "supports-cache-control", "supports-realtime",
                            "priority", "pricing-snapshot-id", "source-snapshot-id", "external-id"},
                           e))
    return err;
  if (!f.state.empty()) {
    if (error err = setNamed(fields, {"state"}, e)) return err;
  }
  if (!f.healthStatus.empty()) {
    if (error err = setNamed(fields, {"health-status"}, e)) return err;
  }
  if (!f.sourceKind.empty()) {
    if (error err = setNamed(fields, {"source-kind"}, e)) return err;
  }
  for (const char* flag : {"max-input-tokens", "max-output-tokens", "input-price-micros", "output-price-micros"}) {
    if (f.given.count(flag)) {
      if (error err = setNamed(fields, {flag}, e)) return err;
    }
  }
  std::unique_ptr<client::Client> c;
  if (error err = open(app, c)) return err;
  clientCloser closer{c};
  mv1::CreateEndpointRequest req;
  req.set_parent(trimSpace(f.parent).empty() ? e.provider() : f.parent);
  *req.mutable_endpoint() = e;
  req.set_endpoint_id(f.id);
  req.set_request_id(client::RequestID(f.requestID));
  mv1::Endpoint answer;
  if (error err = client::call(*c, app.ctx, &EndpointStub::CreateEndpoint, req, &answer)) return err;
  return writeCatalogEndpoint(app, answer);
}

error modelCatalogEndpointUpdate(App& app, const std::string& path, const std::string& arg,
                                 const catalogEndpointFlags& f) {
  mv1::Endpoint e;
  if (error err = catalogResourceName("endpoints", arg, *e.mutable_name())) return err;
  std::vector<std::string> paths;
  if (error err = applyGiven(f.given, endpointFields(f), e, paths)) return err;
  if (paths.empty()) return nothingToUpdate(path, "endpoint");
  return updateCatalog(app, e, paths, f.requestID, &mv1::UpdateEndpointRequest::mutable_endpoint,
                       &EndpointStub::UpdateEndpoint, writeCatalogEndpoint);
}

error modelCatalogCredentialSlotCreate(App& app, const catalogCredentialSlotFlags& f) {
  if (trimSpace(f.slot).empty()) return usageError("--slot is required");
  if (trimSpace(f.targetRef).empty()) return usageError("--target-ref is required");
  if (trimSpace(f.targetKind).empty()) return usageError("--target-kind is required");
  mv1::CredentialSlotMapping s;
  auto fields = slotFields(f);
  if (error err = setNamed(fields, {"target-kind"}, s)) return err;
  if (error err = labelsInto(f.labels, s.mutable_labels())) return err;
  s.set_slot(f.slot);
  if (error err = setNamed(fields, {"target-ref", "description", "disabled"}, s)) return err;
  std::unique_ptr<client::Client> c;
  if (error err = open(app, c)) return err;
  clientCloser closer{c};
  mv1::CreateCredentialSlotMappingRequest req;
  req.set_parent(f.parent);
  req.set_credential_slot_mapping_id(f.id);
  req.set_request_id(client::RequestID(f.requestID));
  *req.mutable_credential_slot_mapping() = s;
  mv1::CredentialSlotMapping answer;
  if (error err = client::call(*c, app.ctx, &SlotStub::CreateCredentialSlotMapping, req, &answer)) return err;
  return writeCatalogCredentialSlot(app, answer);
}

error modelCatalogCredentialSlotUpdate(App& app, const std::string& path, const std::string& arg,
                                       const catalogCredentialSlotFlags& f) {
  mv1::CredentialSlotMapping s;
  if (error err = catalogResourceName("credentialSlotMappings", arg, *s.mutable_name())) return err;
  std::vector<std::string> paths;
  if (error err = applyGiven(f.given, slotFields(f), s, paths)) return err;
  if (paths.empty()) return nothingToUpdate(path, "credential slot");
  return updateCatalog(app, s, paths, f.requestID,
                       &mv1::UpdateCredentialSlotMappingRequest::mutable_credential_slot_mapping,
                       &SlotStub::UpdateCredentialSlotMapping, writeCatalogCredentialSlot);
}

// The command tree.

namespace {

const char* const labelHelp = "label as key=value (repeat for multiple)";
const char* const sourceKindHelp = "catalog source kind: local-manual or shared-catalog";

void addCatalogProviderFlags(command::Command& cmd, catalogProviderFlags& f, bool create) {
  auto& fs = cmd.flags();
  if (create) {
    fs.String(&f.parent, "parent", 0, "", "optional tenant parent (tenants/<tenant>)");
    fs.String(&f.id, "id", 0, "", "optional provider id segment (defaults to --provider)");
    fs.StringArray(&f.labels, "label", 0, labelHelp);
  }
  fs.String(&f.provider, "provider", 0, "", "stable provider key, such as openai or anthropic");
  fs.String(&f.displayName, "display-name", 0, "", "human-readable display name");
  fs.String(&f.state, "state", 0, "", "lifecycle state: active or disabled");
  fs.String(&f.providerFamily, "provider-family", 0, "",
            "protocol family: openai, openai-compatible, azure-openai, anthropic, bedrock or vertex");
  fs.String(&f.defaultCredentialSlot, "default-credential-slot", 0, "", "default credential slot referenced by endpoints");
  fs.Bool(&f.supportsByok, "supports-byok", 0, false, "whether callers may bind BYOK credentials for this provider");
  fs.StringArray(&f.defaultRegions, "default-region", 0, "default region (repeat or comma-separated)");
  fs.String(&f.sourceKind, "source-kind", 0, "", sourceKindHelp);
  fs.String(&f.sourceSnapshotID, "source-snapshot-id", 0, "", "shared catalog snapshot id");
  fs.String(&f.externalID, "external-id", 0, "", "upstream catalog external id");
  addMutationFlags(cmd, &f.requestID, nullptr);
}

void addCatalogModelFlags(command::Command& cmd, catalogModelFlags& f, bool create) {
  auto& fs = cmd.flags();
  if (create) {
    fs.String(&f.parent, "parent", 0, "", "optional tenant parent (tenants/<tenant>)");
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
  fs.Int32(&f.priority, "priority", 0, 0, "relative routing priority (higher is preferred)");
  fs.Int64(&f.inputPriceMicros, "input-price-micros", 0, 0, "input token price in micro-USD per million tokens");
  fs.Int64(&f.outputPriceMicros, "output-price-micros", 0, 0, "output token price in micro-USD per million tokens");
  fs.String(&f.pricingSnapshotID, "pricing-snapshot-id", 0, "", "pricing snapshot identifier");
  fs.String(&f.sourceKind, "source-kind", 0, "", sourceKindHelp);
  fs.String(&f.sourceSnapshotID, "source-snapshot-id", 0, "", "shared catalog snapshot id");
  fs.String(&f.externalID, "external-id", 0, "", "upstream catalog external id");
  addMutationFlags(cmd, &f.requestID, nullptr);
}

void addCatalogCredentialSlotFlags(command::Command& cmd, catalogCredentialSlotFlags& f, bool create) {
  auto& fs = cmd.flags();
  if (create) {
    fs.String(&f.parent, "parent", 0, "", "optional tenant parent (tenants/<tenant>)");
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

// The texts and functions of one resource's subgroup.
template <class Flags>
struct catalogGroup {
  const char* use;
  const char* summary;
  const char* collection;
  const char* argument;  // <provider>, <model>, ...
  const char* singular;  // "catalog provider"
  const char* listSummary;
  const char* parentHelp;
  std::function<void(command::Command&, Flags&, bool)> addFlags;
  std::function<error(App&, const Flags&)> create;
  std::function<error(App&, const std::string&, const std::string&, const Flags&)> update;
};

template <class Flags>
std::unique_ptr<command::Command> buildCatalogGroup(App& app, const catalogGroup<Flags>& d) {
  auto group = std::make_unique<command::Command>(d.use, d.summary);
  std::string collection = d.collection;
  std::string arg = d.argument;
  std::string singular = d.singular;

  auto list = std::make_unique<command::Command>("list", d.listSummary);
  list->args = noArguments();
  auto lo = std::make_shared<catalogListOptions>();
  list->flags().String(&lo->parent, "parent", 0, "", d.parentHelp);
  addListFlags(*list, lo->list, true);
  list->run = [&app, lo, collection](command::Command&, const std::vector<std::string>&) -> error {
    return modelCatalogList(app, collection, *lo);
  };
  group->add(std::move(list));

  auto get = std::make_unique<command::Command>("get " + arg, "Read a " + singular);
  get->args = exactArgs(1);
  get->run = [&app, collection](command::Command&, const std::vector<std::string>& args) -> error {
    return modelCatalogGet(app, collection, args[0]);
  };
  group->add(std::move(get));

  auto create = std::make_unique<command::Command>("create", "Create a " + singular);
  create->args = noArguments();
  auto cf = std::make_shared<Flags>();
  d.addFlags(*create, *cf, true);
  create->run = [&app, cf, fn = d.create](command::Command& self, const std::vector<std::string>&) -> error {
    Flags f = *cf;
    f.given = givenFlags(self);
    return fn(app, f);
  };
  group->add(std::move(create));

  auto update = std::make_unique<command::Command>("update " + arg, "Update mutable fields of a " + singular);
  update->args = exactArgs(1);
  auto uf = std::make_shared<Flags>();
  d.addFlags(*update, *uf, false);
  update->run = [&app, uf, fn = d.update](command::Command& self, const std::vector<std::string>& args) -> error {
    Flags f = *uf;
    f.given = givenFlags(self);
    return fn(app, self.commandPath(), args[0], f);
  };
  group->add(std::move(update));

  auto del = std::make_unique<command::Command>("delete " + arg, "Delete a " + singular);
  del->args = exactArgs(1);
  auto requestID = std::make_shared<std::string>();
  addMutationFlags(*del, requestID.get(), nullptr);
  del->run = [&app, requestID, collection](command::Command&, const std::vector<std::string>& args) -> error {
    return modelCatalogDelete(app, collection, args[0], *requestID);
  };
  group->add(std::move(del));
  return group;
}

}  // namespace

std::unique_ptr<command::Command> modelCatalogCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "catalog", "Create, read, list, update and delete catalog providers, models, endpoints and credential slots");
  group->add(buildCatalogGroup<catalogProviderFlags>(
      app, {"provider", "Manage catalog providers", "providers", "<provider>", "catalog provider",
            "List catalog providers", "optional tenant parent (tenants/<tenant>)", addCatalogProviderFlags,
            modelCatalogProviderCreate, modelCatalogProviderUpdate}));
  group->add(buildCatalogGroup<catalogModelFlags>(
      app, {"model", "Manage catalog models", "models", "<model>", "catalog model", "List catalog models",
            "optional tenant parent (tenants/<tenant>)", addCatalogModelFlags, modelCatalogModelCreate,
            modelCatalogModelUpdate}));
  group->add(buildCatalogGroup<catalogEndpointFlags>(
      app, {"endpoint", "Manage catalog endpoints", "endpoints", "<endpoint>", "catalog endpoint",
            "List catalog endpoints", "optional parent (providers/<provider> or tenants/<tenant>)",
            addCatalogEndpointFlags, modelCatalogEndpointCreate, modelCatalogEndpointUpdate}));
  group->add(buildCatalogGroup<catalogCredentialSlotFlags>(
      app, {"credential-slot", "Manage platform credential slot mappings", "credentialSlotMappings", "<mapping>", "credential slot mapping", "List credential slot mappings",
            "optional tenant parent (tenants/<tenant>)", addCatalogCredentialSlotFlags,
            modelCatalogCredentialSlotCreate, modelCatalogCredentialSlotUpdate}));
  return group;
}

}  // namespace kovra::cli
