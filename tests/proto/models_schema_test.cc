// The models API's schema as the program's generated pool holds it: every
// service registered, presence fields in proto JSON, and JSON names.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "cli/internal/cli/frame/proto_json.h"
#include "kovra/models/v1/endpoint.pb.h"
#include "kovra/models/v1/gateway_policy.pb.h"
#include "kovra/models/v1/guardrail.pb.h"
#include "proto/registry/descriptors.h"

namespace {

namespace mv1 = kovra::models::v1;

// Checks the models API schema as generatedPool holds it and as printProtoJSON writes it. The
// first test finds thirteen kovra.models.v1 services, one message and one enum by full name; the
// second prints small messages in the one-line layout and compares the exact text.
TEST(ModelsSchema, EveryServiceAndTypeIsRegistered) {
  const auto* pool = kovra::proto::generatedPool();
  for (const char* service :
       {"GatewayPolicyService", "GuardrailService", "CredentialBindingService", "AnalyticsService", "ProviderService",
        "ModelService", "EndpointService", "CredentialSlotMappingService", "AdminService", "CatalogOverrideService",
        "EffectiveCatalogService", "PresentationService", "RouteGroupService"})
    EXPECT_NE(pool->FindServiceByName(std::string("kovra.models.v1.") + service), nullptr) << service;
  EXPECT_NE(pool->FindMessageTypeByName("kovra.models.v1.RouteGroup"), nullptr);
  EXPECT_NE(pool->FindEnumTypeByName("kovra.models.v1.ErrorReason"), nullptr);
}

// Fields with presence print even at their zero value, so enabled false and a zero price both
// appear in the output.
TEST(ModelsSchema, PresenceFieldsPrintAtZero) {
  std::string out;
  mv1::Guardrail g;
  g.set_enabled(false);
  ASSERT_EQ(kovra::cli::printProtoJSON(g, true, out), nullptr);
  EXPECT_EQ(out, R"({"enabled":false})");

  mv1::Endpoint e;
  e.set_input_price_micros_per_mtoken(0);
  e.set_cache_write_5min_price_micros_per_mtoken(7);
  e.set_avg_throughput_tps(1.5);
  // out is reused from the call above, so each call must replace its content rather than append;
  // 64-bit prices come out quoted and the double bare.
  ASSERT_EQ(kovra::cli::printProtoJSON(e, true, out), nullptr);
  // Members follow the schema's declaration order, not the order in which the setters ran.
  EXPECT_EQ(out,
            R"({"avgThroughputTps":1.5,"inputPriceMicrosPerMtoken":"0","cacheWrite5minPriceMicrosPerMtoken":"7"})");

  mv1::GatewayPolicy p;
  (*p.mutable_labels())["b"] = "2";
  (*p.mutable_labels())["a"] = "1";
  ASSERT_EQ(kovra::cli::printProtoJSON(p, true, out), nullptr);
  // Map keys come out sorted even though b was inserted first.
  EXPECT_EQ(out, R"({"labels":{"a":"1","b":"2"}})");
}

}  // namespace
