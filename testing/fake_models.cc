/*
 * Serves every models-endpoint service from one FakeModels per platform, with each generated RPC
 * method forwarding to Reply under its full method name. Reply checks the parent where a service
 * needs one and then serves the method's next scripted answer, keeping the last one to repeat.
 * When a method has no script, PlainAnswer builds a reply from the request, and Remember keeps,
 * forgets or returns created resources by name key. Answer, AnswerJson and Fail fill the
 * per-method queues through Queue, all under one mutex. The installer creates the FakeModels,
 * registers it for Models() and hands each service a raw pointer to it.
 */
#include "testing/fake_models.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <stdexcept>

#include "google/rpc/status.pb.h"
#include "kovra/models/v1/analytics_service.grpc.pb.h"
#include "kovra/models/v1/credential_binding_service.grpc.pb.h"
#include "kovra/models/v1/credential_slot_mapping_service.grpc.pb.h"
#include "kovra/models/v1/endpoint_service.grpc.pb.h"
#include "kovra/models/v1/gateway_policy_service.grpc.pb.h"
#include "kovra/models/v1/guardrail_service.grpc.pb.h"
#include "kovra/models/v1/model_service.grpc.pb.h"
#include "kovra/models/v1/provider_service.grpc.pb.h"
#include "proto/registry/descriptors.h"
#include "testing/fake_resource_support.h"

namespace kovra::fake {
namespace {

namespace pb = google::protobuf;
namespace mv1 = kovra::models::v1;

// Maps each platform to its FakeModels for Models(); the shared_ptr holds the object that the
// services only point to, and registry_mu guards the map.
std::mutex registry_mu;
std::map<const Platform*, std::shared_ptr<FakeModels>>& Registry() {
  static std::map<const Platform*, std::shared_ptr<FakeModels>> registry;
  return registry;
}

// The collection under which a service's creates name their resources.
std::string Collection(const std::string& service) {
  // Only services whose creates name resources are listed; any other service gives an empty
  // collection.
  static const std::map<std::string, std::string> collections = {
      {"GatewayPolicyService", "gatewayPolicies"},
      {"GuardrailService", "guardrails"},
      {"CredentialBindingService", "credentialBindings"},
      {"ProviderService", "providers"},
      {"ModelService", "models"},
      {"EndpointService", "endpoints"},
      {"CredentialSlotMappingService", "credentialSlotMappings"},
  };
  auto it = collections.find(service);
  return it == collections.end() ? "" : it->second;
}

std::string StringField(const pb::Message& m, const std::string& name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  // A missing, non-string or repeated field reads as empty, so callers treat it like an unset one.
  if (!f || f->type() != pb::FieldDescriptor::TYPE_STRING || f->is_repeated()) return "";
  return m.GetReflection()->GetString(m, f);
}

void SetStringField(pb::Message* m, const std::string& name, const std::string& value) {
  const auto* f = m->GetDescriptor()->FindFieldByName(name);
  // Does nothing when the message has no such singular string field.
  if (f && f->type() == pb::FieldDescriptor::TYPE_STRING && !f->is_repeated()) {
    m->GetReflection()->SetString(m, f, value);
  }
}

// The request's field that holds a message of the response's type, or null.
const pb::FieldDescriptor* ResourceField(const pb::Message& request, const pb::Message& response) {
  // Returns the first singular field whose message type is the response's type, such as a Provider
  // field when the response is a Provider.
  const auto* d = request.GetDescriptor();
  for (int i = 0; i < d->field_count(); i++) {
    const auto* f = d->field(i);
    if (f->message_type() == response.GetDescriptor() && !f->is_repeated()) return f;
  }
  return nullptr;
}

// The id a create asks for ("" when it leaves the id to the service).
std::string CreateId(const pb::Message& request) {
  std::string id;
  const auto* d = request.GetDescriptor();
  // The last field whose name ends in _id, other than request_id, wins, and the size check skips a
  // field named just _id; a request with provider_id p1 gives p1.
  for (int i = 0; i < d->field_count(); i++) {
    const std::string& n = d->field(i)->name();
    if (n.size() > 3 && n.compare(n.size() - 3, 3, "_id") == 0 && n != "request_id") id = StringField(request, n);
  }
  return id;
}

// Whether a service's resources belong to a project or an organization, so
// that its creates and lists need a parent. The catalog's parent is the
// tenant, which may be left out.
bool NeedsParent(const std::string& service) {
  return service == "GatewayPolicyService" || service == "GuardrailService" || service == "CredentialBindingService";
}

// The answer of a method without a script.
void PlainAnswer(const std::string& service, const std::string& verb, const pb::Message& request,
                 pb::Message* response) {
  // A create or update copies the resource field from the request; when the request has no field
  // of the response's type, the response stays empty.
  if (verb.rfind("Create", 0) == 0 || verb.rfind("Update", 0) == 0) {
    if (const auto* f = ResourceField(request, *response)) {
      response->CopyFrom(request.GetReflection()->GetMessage(request, f));
    }
    // A create whose resource has no name is named parent/collection/id; when FullName gives an
    // empty parent there is no prefix, so ProviderService with provider_id p1 gives providers/p1,
    // and without an id, providers/generated.
    if (verb.rfind("Create", 0) == 0 && StringField(*response, "name").empty()) {
      std::string id = CreateId(request);
      if (id.empty()) id = "generated";
      std::string parent = FullName(StringField(request, "parent"));
      SetStringField(response, "name", (parent.empty() ? "" : parent + "/") + Collection(service) + "/" + id);
    }
    return;
  }
  // Gets, validations and cache evictions echo the requested name; deletes, lists and queries keep
  // the response as it came in.
  if (verb.rfind("Get", 0) == 0 || verb.rfind("Validate", 0) == 0 || verb == "EvictCredentialCache") {
    SetStringField(response, "name", StringField(request, "name"));
  }
}

}  // namespace

FakeModels& Models(Platform& p) {
  // at throws std::out_of_range for a platform the installer never registered.
  std::lock_guard lock(registry_mu);
  return *Registry().at(&p);
}

void FakeModels::Answer(const std::string& method, const pb::Message& reply) {
  Entry e;
  // Stored as bytes so that Reply can parse it into whichever response object the call supplies.
  e.bytes = reply.SerializeAsString();
  Queue(method, std::move(e));
}

void FakeModels::AnswerJson(const std::string& method, const std::string& json) {
  // Turns /kovra.models.v1.ProviderService/GetProvider into
  // kovra.models.v1.ProviderService.GetProvider, the method's full name in the descriptor pool.
  std::string full = method.substr(1);
  full[full.find('/')] = '.';
  const auto* m = kovra::proto::generatedPool()->FindMethodByName(full);
  // An unknown method, or JSON that does not fit the method's output type, throws when the answer
  // is scripted rather than when the call is made.
  if (!m) throw std::invalid_argument("no method " + method);
  std::unique_ptr<pb::Message> reply(pb::MessageFactory::generated_factory()->GetPrototype(m->output_type())->New());
  if (!pb::util::JsonStringToMessage(json, reply.get()).ok()) {
    throw std::invalid_argument("answer of " + method + " does not parse: " + json);
  }
  Answer(method, *reply);
}

void FakeModels::Fail(const std::string& method, const Scripted& failure) {
  Entry e;
  e.failure = true;
  e.status = failure;
  Queue(method, std::move(e));
}

void FakeModels::Queue(const std::string& method, Entry e) {
  std::lock_guard lock(mu_);
  auto& queue = answers_[method];
  // A queue that holds only its repeating last answer, already served, is replaced by the new
  // answer; otherwise the answer waits behind the queued ones. For example, Answer A, one call,
  // then Answer B leaves just B.
  if (queue.size() == 1 && queue.front().served) queue.clear();
  queue.push_back(std::move(e));
}

grpc::Status FakeModels::Remember(const std::string& verb, const pb::Message& request, pb::Message* response) {
  // The type is read before locking; Get compares it so that bytes kept for another type under the
  // same key are not parsed into this response.
  const std::string type = response->GetDescriptor()->full_name();
  std::lock_guard lock(mu_);
  if (verb.rfind("Create", 0) == 0) {
    std::string name = StringField(*response, "name");
    // A create that produced no name keeps nothing.
    if (name.empty()) return grpc::Status::OK;
    std::string key = ResourceKey(name);
    std::string request_id = StringField(request, "request_id");
    // A create without an id of its own gets a new one on the platform.
    if (auto it = resources_.find(key); it != resources_.end() && !CreateId(request).empty()) {
      // An empty request id never matches, so a repeat without one is refused; a repeat with the
      // same id gets the kept bytes, not the new request's resource.
      if (request_id.empty() || created_by_[key] != request_id)
        return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, name + " already exists");
      response->ParseFromString(it->second.second);
      return grpc::Status::OK;
    }
    // Overwrites any earlier entry under the key together with its request id.
    resources_[key] = {type, response->SerializeAsString()};
    created_by_[key] = request_id;
  } else if (verb.rfind("Delete", 0) == 0) {
    // Deleting a name that is not kept is not an error.
    resources_.erase(ResourceKey(StringField(request, "name")));
    created_by_.erase(ResourceKey(StringField(request, "name")));
  } else if (verb.rfind("Get", 0) == 0) {
    auto it = resources_.find(ResourceKey(StringField(request, "name")));
    // Updates are not kept, so a get after an unscripted update still gives what the create
    // answered.
    if (it != resources_.end() && it->second.first == type) response->ParseFromString(it->second.second);
  }
  return grpc::Status::OK;
}

grpc::Status FakeModels::Reply(const std::string& method, const pb::Message& request, pb::Message* response) {
  // "/kovra.models.v1.Service/Verb"
  auto dot = method.rfind('.');
  // For /kovra.models.v1.ProviderService/GetProvider the last dot comes before ProviderService and
  // the last slash before GetProvider, since the verb holds no dot.
  auto slash = method.rfind('/');
  std::string service = method.substr(dot + 1, slash - dot - 1);
  std::string verb = method.substr(slash + 1);
  // The parent is checked before the script is touched, so a refused call consumes no scripted
  // answer.
  if (NeedsParent(service) && (verb.rfind("Create", 0) == 0 || verb.rfind("List", 0) == 0)) {
    std::string parent;
    if (auto st = ParentName(StringField(request, "parent"), &parent); !st.ok()) return st;
  }
  Entry e;
  bool scripted = false;
  {
    std::lock_guard lock(mu_);
    auto it = answers_.find(method);
    if (it != answers_.end() && !it->second.empty()) {
      scripted = true;
      // The front entry is marked served before it is copied and is removed only while others
      // follow it, so the last answer repeats and Queue can tell that it has answered.
      it->second.front().served = true;
      e = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
    }
  }
  // Only unscripted calls reach Remember, so scripted creates, deletes and gets leave the kept
  // resources alone.
  if (!scripted) {
    PlainAnswer(service, verb, request, response);
    return Remember(verb, request, response);
  }
  // A failure answer returns its scripted status and leaves the response untouched.
  if (e.failure) return ScriptedStatus(e.status);
  response->ParseFromString(e.bytes);
  return grpc::Status::OK;
}

namespace {

// The stringized service and method build the same full name that tests pass to Answer and Fail.
#define KOVRA_FAKE_MODELS_METHOD(Svc, Method, Request, Response)                                \
  grpc::Status Method(grpc::ServerContext*, const mv1::Request* req, Response* resp) override { \
    return models_->Reply("/kovra.models.v1." #Svc "/" #Method, *req, resp);                    \
  }

// The five methods of a resource; Delete answers google.protobuf.Empty.
#define KOVRA_FAKE_MODELS_CRUD(Svc, Resource, Plural)                                             \
  KOVRA_FAKE_MODELS_METHOD(Svc, Create##Resource, Create##Resource##Request, mv1::Resource)       \
  KOVRA_FAKE_MODELS_METHOD(Svc, Get##Resource, Get##Resource##Request, mv1::Resource)             \
  KOVRA_FAKE_MODELS_METHOD(Svc, List##Plural, List##Plural##Request, mv1::List##Plural##Response) \
  KOVRA_FAKE_MODELS_METHOD(Svc, Update##Resource, Update##Resource##Request, mv1::Resource)       \
  KOVRA_FAKE_MODELS_METHOD(Svc, Delete##Resource, Delete##Resource##Request, pb::Empty)

// Each generated service class holds a FakeModels pointer that it does not own; the registry's
// shared_ptr keeps the object.
#define KOVRA_FAKE_MODELS_CRUD_SERVICE(Svc, Resource, Plural)   \
  class Fake##Svc final : public mv1::Svc::Service {            \
   public:                                                      \
    explicit Fake##Svc(FakeModels* models) : models_(models) {} \
    KOVRA_FAKE_MODELS_CRUD(Svc, Resource, Plural)               \
                                                                \
   private:                                                     \
    FakeModels* models_;                                        \
  };

KOVRA_FAKE_MODELS_CRUD_SERVICE(GatewayPolicyService, GatewayPolicy, GatewayPolicies)
KOVRA_FAKE_MODELS_CRUD_SERVICE(GuardrailService, Guardrail, Guardrails)
KOVRA_FAKE_MODELS_CRUD_SERVICE(ProviderService, Provider, Providers)
KOVRA_FAKE_MODELS_CRUD_SERVICE(ModelService, Model, Models)
KOVRA_FAKE_MODELS_CRUD_SERVICE(EndpointService, Endpoint, Endpoints)
KOVRA_FAKE_MODELS_CRUD_SERVICE(CredentialSlotMappingService, CredentialSlotMapping, CredentialSlotMappings)

class FakeCredentialBindingService final : public mv1::CredentialBindingService::Service {
 public:
  explicit FakeCredentialBindingService(FakeModels* models) : models_(models) {}
  // Besides CRUD, this service has validation and cache eviction, whose unscripted answers echo
  // the requested name.
  KOVRA_FAKE_MODELS_CRUD(CredentialBindingService, CredentialBinding, CredentialBindings)
  KOVRA_FAKE_MODELS_METHOD(CredentialBindingService, ValidateCredentialBinding, ValidateCredentialBindingRequest,
                           mv1::CredentialBinding)
  KOVRA_FAKE_MODELS_METHOD(CredentialBindingService, EvictCredentialCache, EvictCredentialCacheRequest,
                           mv1::EvictCredentialCacheResponse)

 private:
  FakeModels* models_;
};

class FakeAnalyticsService final : public mv1::AnalyticsService::Service {
 public:
  explicit FakeAnalyticsService(FakeModels* models) : models_(models) {}
  // Analytics queries get no parent check; without a script they answer an unchanged response.
  KOVRA_FAKE_MODELS_METHOD(AnalyticsService, QuerySpend, QuerySpendRequest, mv1::QuerySpendResponse)
  KOVRA_FAKE_MODELS_METHOD(AnalyticsService, QueryLatency, QueryLatencyRequest, mv1::QueryLatencyResponse)
  KOVRA_FAKE_MODELS_METHOD(AnalyticsService, QueryCacheHits, QueryCacheHitsRequest, mv1::QueryCacheHitsResponse)
  KOVRA_FAKE_MODELS_METHOD(AnalyticsService, QueryErrorRates, QueryErrorRatesRequest, mv1::QueryErrorRatesResponse)

 private:
  FakeModels* models_;
};

const Installer install("models", [](Platform& p) {
  // One FakeModels serves all eight services; it is registered before the services are added, so
  // Models(p) finds it.
  auto models = std::make_shared<FakeModels>();
  {
    std::lock_guard lock(registry_mu);
    Registry()[&p] = models;
  }
  FakeModels* m = models.get();
  p.AddService("models", std::make_unique<FakeGatewayPolicyService>(m));
  p.AddService("models", std::make_unique<FakeGuardrailService>(m));
  p.AddService("models", std::make_unique<FakeCredentialBindingService>(m));
  p.AddService("models", std::make_unique<FakeAnalyticsService>(m));
  p.AddService("models", std::make_unique<FakeProviderService>(m));
  p.AddService("models", std::make_unique<FakeModelService>(m));
  p.AddService("models", std::make_unique<FakeEndpointService>(m));
  p.AddService("models", std::make_unique<FakeCredentialSlotMappingService>(m));
});

}  // namespace

}  // namespace kovra::fake
