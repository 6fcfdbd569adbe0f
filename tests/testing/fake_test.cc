// The fake platform as a plain gRPC and HTTP client sees it.
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "google/longrunning/operations.grpc.pb.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "testing/fake.h"

namespace kovra::fake {
namespace {

using google::longrunning::Operation;
using google::longrunning::Operations;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The method path used both to script answers and to query the log.
constexpr char kGet[] = "/google.longrunning.Operations/GetOperation";

class FakeTest : public ::testing::Test {
 protected:
  // The platform is built but not started, so tests can script methods or add services before
  // Start.
  void SetUp() override {
    Options o;
    o.install_registered = false;
    fake_ = std::make_unique<Platform>(o);
  }
  void Start() { fake_->Start(); }

  // Each endpoint has its own address, so a stub only reaches that endpoint's services and
  // operations.
  std::unique_ptr<Operations::Stub> Stub(const std::string& endpoint) {
    return Operations::NewStub(grpc::CreateChannel(fake_->address(endpoint), grpc::InsecureChannelCredentials()));
  }

  // A context that never outlives a broken test.
  static void Bound(grpc::ClientContext* ctx, milliseconds d = std::chrono::minutes(2)) {
    ctx->set_deadline(std::chrono::system_clock::now() + d);
  }

  grpc::Status Get(Operations::Stub* stub, const std::string& name, Operation* out) {
    grpc::ClientContext ctx;
    Bound(&ctx);
    google::longrunning::GetOperationRequest req;
    req.set_name(name);
    return stub->GetOperation(&ctx, req, out);
  }

  std::unique_ptr<Platform> fake_;
};

TEST_F(FakeTest, ScriptedErrorArrivesWithEveryDetail) {
  google::rpc::ErrorInfo info;
  info.set_reason("INTEGRATION_CONSENT_REQUIRED");
  info.set_domain("workloads.kovra.test");
  (*info.mutable_metadata())["integration"] = "github";
  (*info.mutable_metadata())["scope"] = "repo";
  google::rpc::RetryInfo retry;
  retry.mutable_retry_delay()->set_seconds(2);
  retry.mutable_retry_delay()->set_nanos(500000000);
  google::rpc::Help help;
  auto* l1 = help.add_links();
  l1->set_description("approve");
  l1->set_url("https://console.kovra.test/approve?x=1&y=<2>");
  help.add_links()->set_url("https://docs.kovra.test/");
  google::rpc::QuotaFailure quota;
  auto* v = quota.add_violations();
  v->set_subject("projects/p");
  v->set_description("too many sandboxes");
  google::rpc::BadRequest bad;
  auto* fv = bad.add_field_violations();
  fv->set_field("sandbox.image");
  fv->set_description("must not be empty");
  fv->set_reason("REQUIRED");
  google::rpc::ResourceInfo res;
  res.set_resource_type("kovra.sandbox.v1.Sandbox");
  res.set_resource_name("projects/p/sandboxes/s1");
  res.set_owner("me");
  // Six detail types are scripted. They must come back in this order, as the index loop below
  // checks.
  std::vector<const google::protobuf::Message*> want = {&info, &retry, &help, &quota, &bad, &res};

  // The message has a non-ASCII character, and the help link has '&' and angle brackets. Both must
  // survive the trip unchanged.
  Scripted s = Scripted::Fail(grpc::StatusCode::PERMISSION_DENIED, "consent needed: é");
  for (const auto* m : want) s.With(*m);
  fake_->Script(kGet, s);
  Start();

  auto stub = Stub("sandbox");
  Operation op;
  // No such operation exists, but the script answers before the service is reached.
  grpc::Status st = Get(stub.get(), "operations/x", &op);
  ASSERT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "consent needed: é");
  // The C++ client fills error_details from the grpc-status-details-bin trailer.
  google::rpc::Status rich;
  ASSERT_TRUE(rich.ParseFromString(st.error_details()));
  EXPECT_EQ(rich.code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(rich.message(), "consent needed: é");
  ASSERT_EQ(rich.details_size(), static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); i++) {
    std::unique_ptr<google::protobuf::Message> got(want[i]->New());
    ASSERT_TRUE(rich.details(i).UnpackTo(got.get())) << i;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, *want[i])) << got->DebugString();
  }

  // A script with no detail sends no details, and the script was used up.
  fake_->Script(kGet, Scripted::Fail(grpc::StatusCode::NOT_FOUND, "gone"));
  st = Get(stub.get(), "operations/x", &op);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(st.error_details().empty());
  st = Get(stub.get(), "operations/x", &op);
  EXPECT_EQ(st.error_message(), "operation operations/x not found");  // the service's own answer
}

TEST_F(FakeTest, FailTwiceThenSucceedLogsEveryAttempt) {
  // With a count of 2, the first two calls fail and the third passes through to the service.
  fake_->Script(kGet, Scripted::Fail(grpc::StatusCode::UNAVAILABLE, "try again", 2));
  Start();
  // Add returns the name it gave the operation.
  std::string name = fake_->operations("sandbox").Add(Operation());
  auto stub = Stub("sandbox");

  std::vector<grpc::StatusCode> codes;
  for (int i = 0; i < 3; i++) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    ctx.AddMetadata("authorization", "Bearer tok-" + std::to_string(i));
    google::longrunning::GetOperationRequest req;
    req.set_name(name);
    Operation op;
    codes.push_back(stub->GetOperation(&ctx, req, &op).error_code());
  }
  EXPECT_EQ(codes, (std::vector<grpc::StatusCode>{grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE,
                                                  grpc::StatusCode::OK}));

  auto calls = fake_->log().Calls(kGet);
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_EQ(calls[i].protocol, "grpc");
    EXPECT_EQ(calls[i].endpoint, "sandbox");
    // The logged request is the message rendered as JSON.
    EXPECT_EQ(calls[i].request, R"({"name":")" + name + R"("})");
    EXPECT_EQ(calls[i].Header("authorization"), "Bearer tok-" + std::to_string(i));
    ASSERT_TRUE(calls[i].deadline_ms.has_value());
    // deadline_ms is the time left as the server saw it. With a 120 s deadline it must fall
    // between 100000 and 121000, which leaves slack for a slow run.
    EXPECT_GT(*calls[i].deadline_ms, 100000);
    EXPECT_LE(*calls[i].deadline_ms, 121000);
    google::longrunning::GetOperationRequest parsed;
    ASSERT_TRUE(calls[i].ParseRequest(&parsed));
    EXPECT_EQ(parsed.name(), name);
  }

  // A call without a deadline is logged without one, and without authorization.
  grpc::ClientContext ctx;
  google::longrunning::GetOperationRequest req;
  req.set_name(name);
  Operation op;
  ASSERT_TRUE(stub->GetOperation(&ctx, req, &op).ok());
  // With no argument, Calls returns every logged call, and back() is the latest.
  auto last = fake_->log().Calls().back();
  EXPECT_FALSE(last.deadline_ms.has_value());
  EXPECT_FALSE(last.HasHeader("authorization"));
  // Three calls above plus this one make 4.
  EXPECT_EQ(fake_->log().Count(kGet), 4u);
}

TEST_F(FakeTest, DelayedAnswerAndDeadline) {
  // Scripts for one method are used in the order added. The first call is delayed 300 ms and then
  // answered by the service. The second fails after 5000 ms.
  fake_->Script(kGet, Scripted::Delay(milliseconds(300)));
  fake_->Script(kGet, Scripted::Fail(grpc::StatusCode::INTERNAL, "late", 1).After(milliseconds(5000)));
  Start();
  std::string name = fake_->operations("sandbox").Add(Operation());
  auto stub = Stub("sandbox");

  auto t0 = Clock::now();
  Operation op;
  ASSERT_TRUE(Get(stub.get(), name, &op).ok());
  EXPECT_GE(Clock::now() - t0, milliseconds(300));
  EXPECT_EQ(op.name(), name);

  // The caller's deadline cuts a long scripted delay short.
  t0 = Clock::now();
  grpc::ClientContext ctx;
  Bound(&ctx, milliseconds(200));
  google::longrunning::GetOperationRequest req;
  req.set_name(name);
  // The 200 ms deadline ends the call long before the 5000 ms scripted delay would.
  EXPECT_EQ(stub->GetOperation(&ctx, req, &op).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_LT(Clock::now() - t0, milliseconds(3000));
}

TEST_F(FakeTest, OperationsFinishAsScripted) {
  Start();
  auto& ops = fake_->operations("sandbox");
  google::protobuf::StringValue answer;
  answer.set_value("made");
  // This operation finishes 300 ms after being added, with a response. The next one fails on its
  // second read, and the third has no completion and stays pending.
  Completion by_time;
  by_time.after_time = milliseconds(300);
  by_time.response.emplace().PackFrom(answer);
  std::string timed = ops.Add(Operation(), by_time);
  Completion by_calls;
  by_calls.after_calls = 2;
  by_calls.error.emplace().set_code(grpc::StatusCode::FAILED_PRECONDITION);
  std::string counted = ops.Add(Operation(), by_calls);
  std::string never = ops.Add(Operation());
  auto stub = Stub("sandbox");

  auto wait = [&](const std::string& name, milliseconds timeout, Operation* out) {
    grpc::ClientContext ctx;
    Bound(&ctx);
    google::longrunning::WaitOperationRequest req;
    req.set_name(name);
    // The millisecond timeout is split into seconds and nanos. For example, 5000 ms gives 5 s and
    // 0 ns, and 300 ms gives 0 s and 300000000 ns.
    req.mutable_timeout()->set_nanos(static_cast<int32_t>(timeout.count() % 1000) * 1000000);
    req.mutable_timeout()->set_seconds(timeout.count() / 1000);
    return stub->WaitOperation(&ctx, req, out);
  };

  // Finishes by time: the wait returns when it does, well before its timeout.
  auto t0 = Clock::now();
  Operation op;
  ASSERT_TRUE(wait(timed, milliseconds(5000), &op).ok());
  EXPECT_TRUE(op.done());
  google::protobuf::StringValue got;
  ASSERT_TRUE(op.response().UnpackTo(&got));
  EXPECT_EQ(got.value(), "made");
  // The 250 ms lower bound leaves slack under the 300 ms finish time.
  EXPECT_GE(Clock::now() - t0, milliseconds(250));
  EXPECT_LT(Clock::now() - t0, milliseconds(3000));

  // Finishes on its second read, with an error.
  ASSERT_TRUE(Get(stub.get(), counted, &op).ok());
  EXPECT_FALSE(op.done());
  // The second read uses a projects/p form of the name with the same last segment. It still finds
  // the operation and counts toward after_calls.
  ASSERT_TRUE(Get(stub.get(), "projects/p/operations/" + counted.substr(counted.rfind('/') + 1), &op).ok());
  EXPECT_TRUE(op.done());
  EXPECT_EQ(op.error().code(), grpc::StatusCode::FAILED_PRECONDITION);

  // Never finishes: the wait ends at its timeout with the pending operation.
  t0 = Clock::now();
  // At the timeout the wait still succeeds, returning the operation as it stands.
  ASSERT_TRUE(wait(never, milliseconds(300), &op).ok());
  EXPECT_FALSE(op.done());
  EXPECT_GE(Clock::now() - t0, milliseconds(300));
  EXPECT_LT(Clock::now() - t0, milliseconds(3000));

  // An unknown name, and an operation of another endpoint, are not found.
  EXPECT_EQ(wait("operations/nope", milliseconds(100), &op).error_code(), grpc::StatusCode::NOT_FOUND);
  std::string elsewhere = fake_->operations("workloads").Add(Operation());
  // Operations belong to one endpoint. Only the workloads stub finds this one.
  EXPECT_EQ(Get(stub.get(), elsewhere, &op).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(Get(Stub("workloads").get(), elsewhere, &op).ok());
}

TEST_F(FakeTest, ListOperationsPages) {
  Start();
  // Five pending operations go under project p. With page size 2, they come back as pages of 2, 2
  // and 1, newest first.
  for (int i = 0; i < 5; i++) {
    Operation op;
    op.set_name("projects/p/operations/o" + std::to_string(i));
    fake_->operations("sandbox").Add(op);
  }
  // Another project's operation is not listed.
  Operation elsewhere;
  elsewhere.set_name("projects/q/operations/o9");
  fake_->operations("sandbox").Add(elsewhere);
  auto stub = Stub("sandbox");
  std::vector<std::string> names;
  std::vector<int> sizes;
  std::string token;
  for (int page = 0; page < 10; page++) {
    grpc::ClientContext ctx;
    Bound(&ctx);
    google::longrunning::ListOperationsRequest req;
    req.set_name("projects/p");
    req.set_filter("done=false");
    req.set_page_size(2);
    req.set_page_token(token);
    google::longrunning::ListOperationsResponse resp;
    ASSERT_TRUE(stub->ListOperations(&ctx, req, &resp).ok());
    sizes.push_back(resp.operations_size());
    for (const auto& op : resp.operations()) names.push_back(op.name());
    token = resp.next_page_token();
    if (token.empty()) break;
  }
  EXPECT_EQ(sizes, (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(names, (std::vector<std::string>{"projects/p/operations/o4", "projects/p/operations/o3",
                                             "projects/p/operations/o2", "projects/p/operations/o1",
                                             "projects/p/operations/o0"}));
  auto logged = fake_->log().Calls("/google.longrunning.Operations/ListOperations");
  ASSERT_EQ(logged.size(), 3u);
  // The filter is kept in the logged request JSON.
  EXPECT_NE(logged[0].request.find(R"("filter":"done=false")"), std::string::npos) << logged[0].request;

  grpc::ClientContext ctx;
  Bound(&ctx);
  google::longrunning::ListOperationsRequest req;
  req.set_page_token("bogus");
  google::longrunning::ListOperationsResponse resp;
  // A page token the fake never issued is rejected.
  EXPECT_EQ(stub->ListOperations(&ctx, req, &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

// A service added by another area: it sees the caller's metadata and
// deadline, and its methods are scripted like any other.
class EchoOperations final : public Operations::Service {
 public:
  // The name echoes the request name and the caller's authorization, joined by '|'. done is true
  // only when the deadline falls within 60 s, so a 30 s deadline sets it and the helper's two
  // minutes do not.
  grpc::Status GetOperation(grpc::ServerContext* ctx, const google::longrunning::GetOperationRequest* req,
                            Operation* resp) override {
    auto it = ctx->client_metadata().find("authorization");
    resp->set_name(req->name() + "|" +
                   (it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size())));
    resp->set_done(ctx->deadline() < std::chrono::system_clock::now() + std::chrono::seconds(60));
    return grpc::Status::OK;
  }
};

TEST_F(FakeTest, AddedServiceIsRelayedAndScripted) {
  // The endpoint's own Operations service yields to one a test adds: the
  // platform adds its default only when the endpoint has none.
  fake_->AddService("models", std::make_unique<EchoOperations>());
  Start();
  ASSERT_NE(fake_->service<EchoOperations>(), nullptr);
  auto stub = Stub("models");
  grpc::ClientContext ctx;
  Bound(&ctx, milliseconds(30000));
  ctx.AddMetadata("authorization", "Bearer abc");
  google::longrunning::GetOperationRequest req;
  req.set_name("n");
  Operation op;
  ASSERT_TRUE(stub->GetOperation(&ctx, req, &op).ok());
  EXPECT_EQ(op.name(), "n|Bearer abc");
  EXPECT_TRUE(op.done());  // the 30 s deadline reached the service

  // Scripts apply to an added service's methods just as they do to the built-in ones, and the log
  // records the endpoint.
  fake_->Script(kGet, Scripted::Fail(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down"));
  EXPECT_EQ(Get(stub.get(), "n", &op).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(fake_->log().Calls(kGet).back().endpoint, "models");
}

// A bidirectional stream written the way generated code writes one, over
// StringValue messages: it answers each message with its upper-case form, then
// fails with a status that carries a detail.
class ShoutService final : public grpc::Service {
 public:
  static constexpr char kMethod[] = "/kovra.test.Shout/Chat";
  // The handler upper-cases and writes back each message until the client half-closes. It then
  // sets a trailer and ends with ABORTED, carrying a serialized google.rpc.Status as the details.
  ShoutService() {
    AddMethod(new grpc::internal::RpcServiceMethod(
        kMethod, grpc::internal::RpcMethod::BIDI_STREAMING,
        new grpc::internal::BidiStreamingHandler<ShoutService, google::protobuf::StringValue,
                                                 google::protobuf::StringValue>(
            [](ShoutService*, grpc::ServerContext* ctx,
               grpc::ServerReaderWriter<google::protobuf::StringValue, google::protobuf::StringValue>* stream) {
              google::protobuf::StringValue in;
              while (stream->Read(&in)) {
                for (auto& c : *in.mutable_value()) c = static_cast<char>(std::toupper(c));
                stream->Write(in);
              }
              ctx->AddTrailingMetadata("shout-count", "done");
              google::rpc::Status rich;
              rich.set_code(grpc::StatusCode::ABORTED);
              google::rpc::ErrorInfo info;
              info.set_reason("HOARSE");
              rich.add_details()->PackFrom(info);
              return grpc::Status(grpc::StatusCode::ABORTED, "hoarse", rich.SerializeAsString());
            },
            this)));
  }
};

TEST_F(FakeTest, StreamsAreRelayedBothWays) {
  fake_->AddService("sandbox", std::make_unique<ShoutService>());
  Start();
  auto channel = grpc::CreateChannel(fake_->address("sandbox"), grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  Bound(&ctx);
  // There is no generated stub, so the call is made from the method path through gRPC's internal
  // factory.
  std::unique_ptr<grpc::ClientReaderWriter<google::protobuf::StringValue, google::protobuf::StringValue>> stream(
      grpc::internal::ClientReaderWriterFactory<google::protobuf::StringValue, google::protobuf::StringValue>::Create(
          channel.get(), grpc::internal::RpcMethod(ShoutService::kMethod, grpc::internal::RpcMethod::BIDI_STREAMING),
          &ctx));
  std::vector<std::string> heard;
  // Write and read alternate, so each message gets its own answer before the next is sent.
  for (const char* word : {"hello", "again"}) {
    google::protobuf::StringValue m;
    m.set_value(word);
    ASSERT_TRUE(stream->Write(m));
    ASSERT_TRUE(stream->Read(&m));
    heard.push_back(m.value());
  }
  stream->WritesDone();
  google::protobuf::StringValue extra;
  // After WritesDone the handler ends the stream, so no further message arrives.
  EXPECT_FALSE(stream->Read(&extra));
  grpc::Status st = stream->Finish();
  EXPECT_EQ(heard, (std::vector<std::string>{"HELLO", "AGAIN"}));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
  google::rpc::Status rich;
  ASSERT_TRUE(rich.ParseFromString(st.error_details()));
  ASSERT_EQ(rich.details_size(), 1);
  // The handler's trailing metadata passes through the fake to the client.
  auto trailer = ctx.GetServerTrailingMetadata().find("shout-count");
  ASSERT_NE(trailer, ctx.GetServerTrailingMetadata().end());
  EXPECT_EQ(std::string(trailer->second.data(), trailer->second.size()), "done");

  auto calls = fake_->log().Calls(ShoutService::kMethod);
  ASSERT_EQ(calls.size(), 1u);
  google::protobuf::StringValue first;
  // The logged request is the stream's first message. stream_messages holds one entry for this
  // two-message stream.
  ASSERT_TRUE(calls[0].ParseRequest(&first));
  EXPECT_EQ(first.value(), "hello");
  EXPECT_EQ(calls[0].stream_messages.size(), 1u);
}

TEST_F(FakeTest, HttpHandlersScriptsAndLog) {
  // The path is a regex, and captures.at(1) is its first group, "token" here. Form decodes the
  // body's pairs, turning '+' into a space.
  fake_->http().Handle("POST", "/oauth/([a-z]+)", [](const HttpRequest& req, HttpResponse& resp) {
    resp.body = R"({"grant":")" + req.captures.at(1) + R"(","client":")" + req.Query("client") + R"(","form":")" +
                (req.Form().empty() ? "" : req.Form()[0].second) + R"("})";
  });
  // The first POST to this path gets a 503 "busy" with Retry-After. After that the handler
  // answers.
  fake_->http().Script("POST", "/oauth/token",
                       HttpScript{503, "busy", {{"Retry-After", "1"}}, "text/plain", 1, milliseconds(0)});
  Start();

  httplib::Client client("127.0.0.1", fake_->http().port());
  client.set_read_timeout(5, 0);
  client.set_connection_timeout(5, 0);
  // The scripted answer takes this first call. Its query carries an escaped slash, which the log
  // decodes.
  auto r1 = client.Post("/oauth/token?client=kovra-cli&x=a%2Fb", {{"Authorization", "Bearer t"}},
                        "scope=openid+profile&b=2", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 503);
  EXPECT_EQ(r1->body, "busy");
  EXPECT_EQ(r1->get_header_value("Retry-After"), "1");
  auto r2 = client.Post("/oauth/token?client=kovra-cli", "scope=openid+profile", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  // Only the second call reaches the handler. The form's first value comes back decoded.
  EXPECT_EQ(r2->body, R"({"grant":"token","client":"kovra-cli","form":"openid profile"})");
  auto r3 = client.Get("/nowhere");
  ASSERT_TRUE(r3);
  // A path with no handler gets 404, but it is still logged, as the Count below shows.
  EXPECT_EQ(r3->status, 404);

  // HTTP calls are logged by path without the query, so both POSTs appear here, scripted and
  // handled alike.
  auto calls = fake_->log().Calls("/oauth/token");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].protocol, "http");
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].Query("x"), "a/b");
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer t");
  EXPECT_EQ(calls[0].Header("content-type"), "application/x-www-form-urlencoded");
  // The body is logged as sent, not form-decoded.
  EXPECT_EQ(calls[0].request, "scope=openid+profile&b=2");
  EXPECT_EQ(fake_->log().Count("/nowhere"), 1u);
}

}  // namespace
}  // namespace kovra::fake
