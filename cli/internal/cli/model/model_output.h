// The model gateway's views: the gateway's model list and generation records,
// the analytics tables, gateway policies, guardrails, credential bindings and
// the catalog's providers, models, endpoints and credential slot mappings. In
// JSON mode each prints its record as JSON or its message as proto JSON.
#pragma once

#include <string>

#include "cli/internal/base/errors.h"

namespace google::protobuf {
class Message;
class Timestamp;
}  // namespace google::protobuf

namespace kovra::client {
struct ModelListResponse;
struct Generation;
struct GenerationListResponse;
}  // namespace kovra::client

namespace kovra::models::v1 {
class AnalyticsRow;
class GatewayPolicy;
class ListGatewayPoliciesResponse;
class Guardrail;
class ListGuardrailsResponse;
class CredentialBinding;
class ListCredentialBindingsResponse;
class EvictCredentialCacheResponse;
class Provider;
class ListProvidersResponse;
class Model;
class ListModelsResponse;
class Endpoint;
class ListEndpointsResponse;
class CredentialSlotMapping;
class ListCredentialSlotMappingsResponse;
}  // namespace kovra::models::v1

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace kovra::cli {

struct App;

// An amount of micro-USD in dollars: "$" and six decimals, never in the
// user's locale.
std::string dollarsText(int64_t micros);

error writeModelList(App& app, const client::ModelListResponse& r);
error writeGenerationList(App& app, const client::GenerationListResponse& r);
error writeGeneration(App& app, const client::Generation& g);

// An analytics answer: the table of the metric (spend, latency, cache-hits
// or error-rates; any other word gets the spend table), the projection line
// and the next-page line; the whole response as proto JSON in JSON mode.
error writeAnalytics(App& app, const google::protobuf::Message& response,
                     const google::protobuf::RepeatedPtrField<models::v1::AnalyticsRow>& rows,
                     const std::string& nextPageToken, const google::protobuf::Timestamp* projectionTime,
                     const std::string& metric);

error writeGatewayPolicy(App& app, const models::v1::GatewayPolicy& p);
error writeGatewayPolicyList(App& app, const models::v1::ListGatewayPoliciesResponse& r);
std::string guardrailDetectorSummary(const models::v1::Guardrail& g);
error writeGuardrail(App& app, const models::v1::Guardrail& g);
error writeGuardrailList(App& app, const models::v1::ListGuardrailsResponse& r);

error writeCredentialBinding(App& app, const models::v1::CredentialBinding& b);
error writeCredentialBindingList(App& app, const models::v1::ListCredentialBindingsResponse& r);
error writeCredentialEviction(App& app, const models::v1::EvictCredentialCacheResponse& r);

error writeCatalogProvider(App& app, const models::v1::Provider& p);
error writeCatalogProviderList(App& app, const models::v1::ListProvidersResponse& r);
error writeCatalogModel(App& app, const models::v1::Model& m);
error writeCatalogModelList(App& app, const models::v1::ListModelsResponse& r);
error writeCatalogEndpoint(App& app, const models::v1::Endpoint& e);
error writeCatalogEndpointList(App& app, const models::v1::ListEndpointsResponse& r);
error writeCatalogCredentialSlot(App& app, const models::v1::CredentialSlotMapping& m);
error writeCatalogCredentialSlotList(App& app, const models::v1::ListCredentialSlotMappingsResponse& r);

}  // namespace kovra::cli
