// The fake observability and events services as a plain gRPC client sees
// them: tail scripts, the relay that breaks connections, secrets once per
// request id.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "google/rpc/error_details.pb.h"
#include "testing/fake.h"
#include "testing/fake_events.h"
#include "testing/fake_log_entries.h"
#include "testing/tcp_proxy.h"

namespace kovra::fake {
namespace {

namespace ov1 = kovra::observability::v1;
namespace ev1 = kovra::events::v1;
using std::chrono::milliseconds;
using Step = FakeLogEntries::Step;

class FakeEventsTest : public ::testing::Test {
 protected:
  // Each test starts its own fake platform, so scripts and recorded tails never carry over between
  // tests.
  void SetUp() override { fake_.Start(); }

  // A two-minute deadline turns a hung fake into a failed call rather than a test that never ends.
  static void Bound(grpc::ClientContext* ctx) {
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(2));
  }

  // Reads a whole tail: the answers' tokens and the final status.
  static grpc::Status ReadTail(ov1::LogEntryService::Stub* stub, const std::string& token,
                               std::vector<std::string>* tokens, grpc::ClientContext* ctx) {
    // Appends each answer's resume token to tokens, which the caller may share across calls, and
    // returns the stream's final status. The caller supplies the context because a ClientContext
    // serves one call only and a test may need to cancel it from another thread.
    ov1::TailLogEntriesRequest req;
    req.set_parent("organizations/acme/projects/etl");
    req.set_resume_token(token);
    auto reader = stub->TailLogEntries(ctx, req);
    ov1::TailLogEntriesResponse answer;
    while (reader->Read(&answer)) tokens->push_back(answer.resume_token());
    return reader->Finish();
  }

  Platform fake_;
};

TEST_F(FakeEventsTest, TailsFollowTheirScriptsInCallOrder) {
  auto* logs = fake_.service<FakeLogEntries>();
  ASSERT_NE(logs, nullptr);
  google::rpc::RetryInfo retry;
  retry.mutable_retry_delay()->set_seconds(3);
  // Scripts are used one per tail in call order: the first sends one entry with token r1, pauses
  // and ends OK; the second sends an empty batch with an empty token and then fails with code 14,
  // UNAVAILABLE, carrying a RetryInfo detail.
  logs->ScriptTail({Step::Send({LogEntryAt("e1", 1, "one")}, "r1"), Step::Sleep(milliseconds(20)), Step::End()});
  logs->ScriptTail({Step::Send({}, ""), Step::Fail(Scripted::Fail(14, "backend down").With(retry))});
  auto stub = ov1::LogEntryService::NewStub(
      grpc::CreateChannel(fake_.address("observability"), grpc::InsecureChannelCredentials()));

  std::vector<std::string> tokens;
  grpc::ClientContext c1;
  Bound(&c1);
  EXPECT_TRUE(ReadTail(stub.get(), "", &tokens, &c1).ok());
  grpc::ClientContext c2;
  Bound(&c2);
  grpc::Status failed = ReadTail(stub.get(), "r1", &tokens, &c2);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.error_message(), "backend down");
  EXPECT_FALSE(failed.error_details().empty());
  // tokens collects both calls: r1 from the first tail and the empty token from the second tail's
  // empty batch.
  EXPECT_EQ(tokens, (std::vector<std::string>{"r1", ""}));

  auto tails = logs->Tails();
  ASSERT_EQ(tails.size(), 2u);
  EXPECT_EQ(tails[0].request.resume_token(), "");
  EXPECT_EQ(tails[1].request.resume_token(), "r1");
  // Tails() records each tail's request in arrival order; the first ended by its script, not by
  // cancellation.
  EXPECT_FALSE(tails[0].cancelled);
}

// With no script left, the fake answers once with tail-start and then holds the stream open. The
// helper thread waits until the fake has seen the tail, then 100 ms more, so the cancel arrives
// while the stream is held.
TEST_F(FakeEventsTest, UnscriptedTailHangsUntilCancelled) {
  auto* logs = fake_.service<FakeLogEntries>();
  auto stub = ov1::LogEntryService::NewStub(
      grpc::CreateChannel(fake_.address("observability"), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  Bound(&ctx);
  std::thread cancel([&] {
    ASSERT_TRUE(logs->WaitForTails(1, std::chrono::minutes(2)));
    std::this_thread::sleep_for(milliseconds(100));
    ctx.TryCancel();
  });
  std::vector<std::string> tokens;
  grpc::Status s = ReadTail(stub.get(), "", &tokens, &ctx);
  cancel.join();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(tokens, (std::vector<std::string>{"tail-start"}));
  // The server learns of the cancel asynchronously, so this polls up to 12000 times at 10 ms, two
  // minutes in all, for the fake to mark the tail ended before checking that it was cancelled.
  for (int i = 0; i < 12000 && !logs->Tails()[0].ended; i++) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(logs->Tails()[0].cancelled);
}

TEST_F(FakeEventsTest, DroppedRelayBreaksTheTailAndTakesTheNextConnection) {
  auto* logs = fake_.service<FakeLogEntries>();
  // The client reaches the fake only through the proxy; Drop breaks the proxy's open connections
  // and returns how many, so the held tail fails with UNAVAILABLE.
  TcpProxy proxy(fake_.port("observability"));
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(proxy.port()), grpc::InsecureChannelCredentials());
  auto stub = ov1::LogEntryService::NewStub(channel);
  grpc::ClientContext ctx;
  Bound(&ctx);
  std::thread drop([&] {
    ASSERT_TRUE(logs->WaitForTails(1, std::chrono::minutes(2)));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_GE(proxy.Drop(), 1);
  });
  std::vector<std::string> tokens;
  grpc::Status s = ReadTail(stub.get(), "", &tokens, &ctx);
  drop.join();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();

  logs->ScriptTail({Step::Send({}, "again"), Step::End()});
  // The channel may learn of the drop only when the next call fails on the
  // broken connection (UNAVAILABLE, before the call reaches the fake); like
  // any client, the test calls again then.
  grpc::Status second;
  // Up to five attempts, stopping at the first result that is not UNAVAILABLE; tokens is cleared
  // each time so only the last attempt's tokens are checked.
  for (int attempt = 0; attempt < 5; attempt++) {
    grpc::ClientContext again;
    Bound(&again);
    tokens.clear();
    second = ReadTail(stub.get(), "", &tokens, &again);
    if (second.error_code() != grpc::StatusCode::UNAVAILABLE) break;
  }
  EXPECT_TRUE(second.ok()) << second.error_code() << " " << second.error_message();
  EXPECT_EQ(tokens, (std::vector<std::string>{"again"}));
  // Two accepted connections: the one that was dropped and the single new one the channel opened
  // afterwards.
  EXPECT_EQ(proxy.accepted(), 2);
}

// A repeat with the same request id returns the same webhook, with the same uid, but an empty
// secret, so the secret is shown only once; a rotation behaves the same way under its own request
// id.
TEST_F(FakeEventsTest, SigningSecretIsAnsweredOncePerRequestId) {
  auto channel = grpc::CreateChannel(fake_.address("events"), grpc::InsecureChannelCredentials());
  auto stub = ev1::WebhookService::NewStub(channel);
  ev1::CreateWebhookRequest req;
  req.set_parent("organizations/acme/projects/etl");
  req.set_webhook_id("ci");
  req.mutable_webhook()->set_uri("https://ci.example.com/hooks/kovra");
  req.mutable_webhook()->add_event_types("workloads.run.*");
  req.set_request_id("req-1");
  ev1::Webhook first, repeat;
  grpc::ClientContext c1, c2;
  Bound(&c1);
  Bound(&c2);
  ASSERT_TRUE(stub->CreateWebhook(&c1, req, &first).ok());
  ASSERT_TRUE(stub->CreateWebhook(&c2, req, &repeat).ok());
  // The returned name carries a tenants/t1 prefix that the request's parent lacks, while the
  // rotation below is addressed without it.
  EXPECT_EQ(first.name(), "tenants/t1/organizations/acme/projects/etl/webhooks/ci");
  // rfind with start position 0 can only match at the start, so comparing with 0 tests that the
  // secret begins with whsec_.
  EXPECT_EQ(first.signing_secret().rfind("whsec_", 0), 0u);
  EXPECT_EQ(repeat.signing_secret(), "");
  EXPECT_EQ(repeat.uid(), first.uid());

  ev1::RotateWebhookSecretRequest rot;
  rot.set_name("organizations/acme/projects/etl/webhooks/ci");
  rot.set_request_id("req-2");
  ev1::Webhook rotated, again;
  grpc::ClientContext c3, c4;
  Bound(&c3);
  Bound(&c4);
  ASSERT_TRUE(stub->RotateWebhookSecret(&c3, rot, &rotated).ok());
  ASSERT_TRUE(stub->RotateWebhookSecret(&c4, rot, &again).ok());
  EXPECT_NE(rotated.signing_secret(), "");
  EXPECT_NE(rotated.signing_secret(), first.signing_secret());
  EXPECT_EQ(again.signing_secret(), "");
  // One secret comes from the create and one from the rotation; the repeated calls add none.
  EXPECT_EQ(fake_.service<FakeWebhooks>()->Secrets().size(), 2u);
}

}  // namespace
}  // namespace kovra::fake
