// The fake models API as a plain gRPC client sees it: scripted answers in
// sequence with the last one repeating, failures with details, plain answers
// built from the request, and the request log.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "kovra/models/v1/guardrail_service.grpc.pb.h"
#include "kovra/models/v1/provider_service.grpc.pb.h"
#include "testing/fake.h"
#include "testing/fake_models.h"

namespace kovra::fake {
namespace {

namespace mv1 = kovra::models::v1;

// Full gRPC method paths, which key both the scripted answers and the call log.
constexpr char kGetProvider[] = "/kovra.models.v1.ProviderService/GetProvider";
constexpr char kListProviders[] = "/kovra.models.v1.ProviderService/ListProviders";

class FakeModelsTest : public ::testing::Test {
 protected:
  // One channel per test, shared by every stub the test makes.
  void SetUp() override {
    fake_.Start();
    channel_ = grpc::CreateChannel(fake_.address("models"), grpc::InsecureChannelCredentials());
  }
  static void Bound(grpc::ClientContext* ctx) {
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(2));
  }
  Platform fake_;
  std::shared_ptr<grpc::Channel> channel_;
};

// AnswerJson queues an answer given in JSON form and Fail a failure with code 5, NOT_FOUND; the
// first call takes the answer, and since the last script repeats, both later calls get the
// failure.
TEST_F(FakeModelsTest, ScriptedAnswersComeInOrderAndTheLastRepeats) {
  Models(fake_).AnswerJson(kListProviders, R"({"providers":[{"name":"providers/a"}],"nextPageToken":"t2"})");
  google::rpc::ErrorInfo info;
  info.set_reason("PROVIDER_NOT_FOUND");
  Models(fake_).Fail(kListProviders, Scripted::Fail(5, "gone").With(info));
  auto stub = mv1::ProviderService::NewStub(channel_);
  mv1::ListProvidersRequest req;
  req.set_page_token("t1");
  mv1::ListProvidersResponse resp;
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    ASSERT_TRUE(stub->ListProviders(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.providers(0).name(), "providers/a");
    EXPECT_EQ(resp.next_page_token(), "t2");
  }
  for (int i = 0; i < 2; i++) {
    grpc::ClientContext ctx;
    Bound(&ctx);
    grpc::Status st = stub->ListProviders(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "gone");
    google::rpc::Status details;
    // error_details carries a serialized google.rpc.Status whose details hold the ErrorInfo packed
    // as Any; UnpackTo returns false if the Any holds another type.
    ASSERT_TRUE(details.ParseFromString(st.error_details()));
    ASSERT_EQ(details.details_size(), 1);
    EXPECT_TRUE(details.details(0).UnpackTo(&info));
    EXPECT_EQ(info.reason(), "PROVIDER_NOT_FOUND");
  }
  // All three calls are logged, failures included, each with its request.
  auto calls = fake_.log().Calls(kListProviders);
  ASSERT_EQ(calls.size(), 3u);
  mv1::ListProvidersRequest sent;
  ASSERT_TRUE(calls[0].ParseRequest(&sent));
  EXPECT_EQ(sent.page_token(), "t1");
}

// Without a script, GetProvider echoes the requested name, and CreateGuardrail builds the name
// from the parent, the guardrails collection and the id, and copies the given fields.
TEST_F(FakeModelsTest, UnscriptedCallsAnswerFromTheRequest) {
  auto stub = mv1::ProviderService::NewStub(channel_);
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    mv1::GetProviderRequest req;
    req.set_name("providers/p1");
    mv1::Provider out;
    ASSERT_TRUE(stub->GetProvider(&ctx, req, &out).ok());
    EXPECT_EQ(out.name(), "providers/p1");
    EXPECT_EQ(fake_.log().Count(kGetProvider), 1u);
  }
  auto guardrails = mv1::GuardrailService::NewStub(channel_);
  grpc::ClientContext ctx;
  Bound(&ctx);
  mv1::CreateGuardrailRequest req;
  req.set_parent("projects/p");
  req.set_guardrail_id("g1");
  req.mutable_guardrail()->set_display_name("G");
  // enabled has explicit presence, so setting it to false still marks it as set and sends it.
  req.mutable_guardrail()->set_enabled(false);
  mv1::Guardrail out;
  ASSERT_TRUE(guardrails->CreateGuardrail(&ctx, req, &out).ok());
  EXPECT_EQ(out.name(), "projects/p/guardrails/g1");
  EXPECT_EQ(out.display_name(), "G");
  EXPECT_TRUE(out.has_enabled());
  // The log keeps the wire form, where presence shows.
  mv1::CreateGuardrailRequest sent;
  ASSERT_TRUE(fake_.log().Calls("/kovra.models.v1.GuardrailService/CreateGuardrail")[0].ParseRequest(&sent));
  EXPECT_TRUE(sent.guardrail().has_enabled());
  EXPECT_FALSE(sent.guardrail().enabled());
}

}  // namespace
}  // namespace kovra::fake
