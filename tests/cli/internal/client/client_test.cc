/*
 * Tests the API client: turning endpoint URLs into gRPC channel targets, refusing credentials sent
 * over plaintext to non-loopback hosts, choosing the API family from the endpoints set, closing
 * clients, bearer metadata, per-method timeouts, and the retry loop of unary calls. The Fixture
 * points a client at testing::Server, an in-process fake Operations service. That service records
 * each call's authorization header and remaining deadline, and answers first from scripted
 * failures, then from scripted answers. The Fixture also replaces the retry policy's random jitter
 * with zero and its sleep with a recorder, so backoff delays are exact and cost no time.
 */
#include "cli/internal/client/client.h"

#include <gtest/gtest.h>

#include "cli/internal/client/call.h"
#include "cli/internal/client/target.h"
#include "fake_operations.h"
#include "google/longrunning/operations.grpc.pb.h"
#include "google/rpc/error_details.pb.h"
#include "kovra/events/v1/webhook_service.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "kovra/workloads/v1/revision_service.pb.h"

namespace kovra::client {
namespace {

using testing::Server;

// Target keeps only host and port, dropping user info, path and query. A missing port defaults to
// 443 for https and 80 for http. Plaintext is set only for http. The scheme is matched without
// regard to case, and IPv6 brackets are kept.
TEST(Target, ChannelTargetOfEndpoints) {
  struct Case {
    const char* endpoint;
    const char* target;
    bool plaintext;
  } cases[] = {
      {"https://api.example.com", "api.example.com:443", false},
      {"http://localhost:8080/", "localhost:8080", true},
      {"https://[::1]", "[::1]:443", false},
      {"https://api.example.com:8443/v1/x?y=1", "api.example.com:8443", false},
      {"HTTP://127.0.0.1", "127.0.0.1:80", true},
      {"https://user:pw@api.example.com", "api.example.com:443", false},
      {"http://[::1]:9000", "[::1]:9000", true},
      {"http://h:65535", "h:65535", true},
      {"https://h:1", "h:1", false},
  };
  for (const auto& c : cases) {
    ChannelTarget t;
    ASSERT_EQ(Target(c.endpoint, t), nullptr) << c.endpoint;
    EXPECT_EQ(t.target, c.target) << c.endpoint;
    EXPECT_EQ(t.plaintext, c.plaintext) << c.endpoint;
  }
}

// Refused inputs include those with no scheme, other schemes, a missing host, port 0 and ports
// above 65535. This covers 4294967377, which is 2^32 + 81, so a parse that wrapped at 32 bits
// would wrongly accept it as port 81.
TEST(Target, RefusesWhatIsNoHttpURL) {
  for (const char* endpoint : {"", "localhost:8080", "127.0.0.1:8080", "grpc://api.example.com", "https://",
                               "https:///x", "api.example.com", "http://127.0.0.1:65536", "http://127.0.0.1:0",
                               "https://h:4294967377"}) {
    ChannelTarget t;
    error err = Target(endpoint, t);
    ASSERT_NE(err, nullptr) << endpoint;
    EXPECT_EQ(err->message(), "the endpoint " + quote(endpoint) + " is not an http or https URL");
  }
}

// An API key over plain http to a remote host is refused before any channel is made, so c stays
// null. The message must not echo the key.
TEST(New, RefusesACredentialOverPlaintextToAnotherHost) {
  std::unique_ptr<Client> c;
  Options o;
  o.APIKey = "ab_secretkey";
  o.WorkloadsEndpoint = "http://api.example.com:8080";
  error err = New(o, c);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(),
            "The workloads endpoint is plain http on api.example.com, which would send your credential unencrypted: "
            "set endpoints.workloads (or KOVRA_WORKLOADS_ENDPOINT) to an https address.");
  EXPECT_EQ(err->message().find("secretkey"), std::string::npos);
  EXPECT_EQ(c, nullptr);

  // A token source counts as a credential too; loopback and TLS are fine,
  // and so is plaintext without any credential.
  o.APIKey.clear();
  o.TokenSource = [](const ContextPtr&, std::string& t) {
    t = "tok";
    return error();
  };
  // The token source alone makes the same remote plaintext endpoint fail.
  EXPECT_NE(New(o, c), nullptr);
  // Loopback addresses, in all three forms, and any https endpoint are accepted even with the
  // token source set.
  for (const char* ok : {"http://127.0.0.1:1", "http://localhost:1", "http://[::1]:1", "https://api.example.com"}) {
    o.WorkloadsEndpoint = ok;
    EXPECT_EQ(New(o, c), nullptr) << ok;
  }
  o.TokenSource = nullptr;
  o.WorkloadsEndpoint = "http://api.example.com";
  // With no credential at all, plaintext to a remote host is allowed.
  EXPECT_EQ(New(o, c), nullptr);
}

TEST(New, PicksTheFirstFamilyAndFillsItsStubs) {
  std::unique_ptr<Client> c;
  Options o;
  // An empty Options fails on the empty endpoint, quoted as "".
  error err = New(o, c);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), "the endpoint \"\" is not an http or https URL");

  o.WorkloadsEndpoint = "http://127.0.0.1:1";
  o.ModelsEndpoint = "http://127.0.0.1:2";
  o.IdentityEndpoint = "http://127.0.0.1:3";
  o.Project = "p1";
  o.Organization = "organizations/acme";
  // With the workloads, models and identity endpoints all set, workloads is chosen over models.
  // The client then keeps the identity endpoint but leaves ModelsEndpoint empty.
  ASSERT_EQ(New(o, c), nullptr);
  EXPECT_EQ(c->API, "workloads");
  EXPECT_EQ(c->Project, "organizations/acme/projects/p1");
  EXPECT_FALSE(c->DefaultProject);
  EXPECT_EQ(c->IdentityEndpoint, "http://127.0.0.1:3");
  EXPECT_EQ(c->ModelsEndpoint, "");
  EXPECT_NE(c->channel(), nullptr);

  Options s;
  s.SandboxEndpoint = "https://sandbox.example.com";
  s.ModelsEndpoint = "http://127.0.0.1:2";
  // A blank project of spaces counts as none, so the project becomes "default" and DefaultProject
  // is set.
  s.Project = "  ";
  s.Organization = "organizations/acme";
  ASSERT_EQ(New(s, c), nullptr);
  EXPECT_EQ(c->API, "sandbox");
  EXPECT_TRUE(c->DefaultProject);
  EXPECT_EQ(c->Project, "organizations/acme/projects/default");
  EXPECT_NE(c->channel(), nullptr);
  // Close can be called twice; both calls return no error, and the channel is gone afterwards.
  // Close on a null pointer also succeeds.
  EXPECT_EQ(c->Close(), nullptr);
  EXPECT_EQ(c->Close(), nullptr);
  EXPECT_EQ(c->channel(), nullptr);
  std::unique_ptr<Client> none;
  EXPECT_EQ(Close(none), nullptr);

  Options m;
  m.ModelsEndpoint = "https://models.example.com/";
  ASSERT_EQ(New(m, c), nullptr);
  EXPECT_EQ(c->API, "models");
  // The models endpoint is kept exactly as given, trailing slash included.
  EXPECT_EQ(c->ModelsEndpoint, "https://models.example.com/");
}

// Once the program leaves channels at exit, closing a client of one-shot
// calls keeps its channel for the rest of the process; a client that opened
// a stream is torn down as before, and so is every client while it is off
// (as in every in-process run).
TEST(Close, LeavesOnlyTheChannelOfOneShotCallsAtExit) {
  struct Case {
    bool leaving;
    bool stream;
    bool kept;
  } cases[] = {{false, false, false}, {false, true, false}, {true, false, true}, {true, true, false}};
  for (const auto& k : cases) {
    leaveChannelsAtExit(k.leaving);
    std::unique_ptr<Client> c;
    Options o;
    o.SandboxEndpoint = "http://127.0.0.1:1";
    ASSERT_EQ(New(o, c), nullptr);
    // A weak_ptr does not keep the channel alive, so expired() after Close shows whether the
    // channel object was destroyed.
    std::weak_ptr<grpc::Channel> channel = c->channel();
    grpc::ClientContext call;
    if (k.stream) {
      ASSERT_EQ(prepareCall(*c, Context::background(), call, std::nullopt), nullptr);
    } else {
      // What the unary wrapper prepares marks no stream.
      ASSERT_EQ(prepareAttempt(*c, Context::background(), call, std::nullopt), nullptr);
    }
    EXPECT_EQ(c->Close(), nullptr);
    EXPECT_EQ(c->channel(), nullptr);
    EXPECT_EQ(!channel.expired(), k.kept) << k.leaving << k.stream;
  }
  // Resets the process-wide switch so later tests see the default behaviour.
  leaveChannelsAtExit(false);
}

TEST(Bearer, MetadataOfACall) {
  std::map<std::string, std::string> md;
  bearer key{"k1", nullptr};
  EXPECT_EQ(key.GetRequestMetadata(Context::background(), md), nullptr);
  EXPECT_EQ(md.size(), 1u);
  EXPECT_EQ(md["authorization"], "Bearer k1");

  // With neither a key nor a source, no authorization entry is left. That includes the one written
  // by the previous call, since md ends up empty.
  EXPECT_EQ(bearer{}.GetRequestMetadata(Context::background(), md), nullptr);
  EXPECT_TRUE(md.empty());

  bearer fromSource{"", [](const ContextPtr&, std::string& t) {
                      t = "tok";
                      return error();
                    }};
  EXPECT_EQ(fromSource.GetRequestMetadata(Context::background(), md), nullptr);
  EXPECT_EQ(md["authorization"], "Bearer tok");

  // A plain error from the token source turns into UNAUTHENTICATED with the same message. A
  // StatusError keeps its own code instead, as the next case shows.
  bearer failing{"", [](const ContextPtr&, std::string&) { return newError("Your sign-in has ended."); }};
  auto a = FromError(failing.GetRequestMetadata(Context::background(), md));
  EXPECT_EQ(a->Code, codes::UNAUTHENTICATED);
  EXPECT_EQ(a->Message, "Your sign-in has ended.");

  bearer withStatus{"", [](const ContextPtr&, std::string&) { return make<StatusError>(codes::UNAVAILABLE, "down"); }};
  EXPECT_EQ(FromError(withStatus.GetRequestMetadata(Context::background(), md))->Code, codes::UNAVAILABLE);
}

// The request's type picks the per-attempt limit: 120 s for the slow methods
// of every API, none for the others.
TEST(CallTimeouts, SlowMethodsByTheirRequests) {
  namespace sv1 = kovra::sandbox::v1;
  namespace lro = google::longrunning;
  // The limit is looked up by the request's type id, so any request type not listed as slow gets
  // std::nullopt.
  EXPECT_EQ(CallTimeouts(typeid(sv1::CreateSandboxRequest)), std::chrono::seconds(120));
  EXPECT_EQ(CallTimeouts(typeid(sv1::ForkSandboxRequest)), std::chrono::seconds(120));
  EXPECT_EQ(CallTimeouts(typeid(lro::ListOperationsRequest)), std::chrono::seconds(120));
  EXPECT_EQ(CallTimeouts(typeid(kovra::workloads::v1::CreateRevisionRequest)), std::chrono::seconds(120));
  EXPECT_EQ(CallTimeouts(typeid(kovra::events::v1::TestWebhookRequest)), std::chrono::seconds(120));
  EXPECT_EQ(CallTimeouts(typeid(lro::GetOperationRequest)), std::nullopt);
  EXPECT_EQ(CallTimeouts(typeid(sv1::GetSandboxRequest)), std::nullopt);
  EXPECT_EQ(CallTimeouts(typeid(kovra::workloads::v1::GetRevisionRequest)), std::nullopt);
}

// A client of the in-process server with recorded, instant back-off waits.
struct Fixture {
  Server server;
  std::unique_ptr<Client> client;
  std::vector<Duration> sleeps;

  // The key defaults to "ab_k1"; pass "" for a client with no key.
  explicit Fixture(std::string key = "ab_k1", TokenSource source = nullptr) {
    Options o;
    o.APIKey = std::move(key);
    o.TokenSource = std::move(source);
    o.SandboxEndpoint = server.url();
    o.Project = "p1";
    RetryPolicy p = DefaultRetryPolicy();
    // Zero jitter makes each backoff exactly its base delay, which is what lets the tests compare
    // the sleeps exactly.
    p.Random = [] { return 0.0; };
    p.Sleep = [this](const ContextPtr& ctx, Duration d) {
      sleeps.push_back(d);
      // Returning the context's error lets a cancelled or expired context stop the retry loop at
      // the pause.
      return ctx->err();
    };
    o.RetryPolicy = p;
    EXPECT_EQ(New(o, client), nullptr);
  }

  error get(const ContextPtr& ctx, google::longrunning::Operation& out) {
    google::longrunning::GetOperationRequest req;
    req.set_name("projects/p1/operations/op1");
    return call(*client, ctx, &google::longrunning::Operations::Stub::GetOperation, req, &out);
  }
  error list(const ContextPtr& ctx) {
    google::longrunning::ListOperationsRequest req;
    google::longrunning::ListOperationsResponse resp;
    return call(*client, ctx, &google::longrunning::Operations::Stub::ListOperations, req, &resp);
  }
};

// Two UNAVAILABLE failures and then an answer make three attempts. Each attempt carries the bearer
// header and no deadline, since GetOperation is not a slow method. Between them the backoff
// doubles: 250 ms, then 500 ms.
TEST(Unary, SendsTheCredentialAndRetriesUnavailable) {
  Fixture f;
  google::longrunning::Operation answer;
  answer.set_name("projects/p1/operations/op1");
  answer.set_done(true);
  f.server.service.answers.push_back(answer);
  f.server.service.failures = {grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy"),
                               grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy")};
  google::longrunning::Operation out;
  ASSERT_EQ(f.get(Context::background(), out), nullptr);
  EXPECT_EQ(out.name(), "projects/p1/operations/op1");
  auto seen = f.server.service.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.authorization, "Bearer ab_k1");
    EXPECT_EQ(s.secondsLeft, -1);  // no limit of its own
  }
  EXPECT_EQ(f.sleeps, (std::vector<Duration>{std::chrono::milliseconds(250), std::chrono::milliseconds(500)}));
}

// Four failures are queued, but only three attempts are made. The returned APIError takes its
// reason from the ErrorInfo packed in the serialized google.rpc.Status details.
TEST(Unary, GivesUpAfterThreeAttemptsWithTheRichError) {
  Fixture f;
  google::rpc::Status details;
  details.set_code(14);
  details.set_message("still busy");
  google::rpc::ErrorInfo info;
  info.set_reason("BACKEND_DOWN");
  details.add_details()->PackFrom(info);
  for (int i = 0; i < 4; i++)
    f.server.service.failures.push_back(
        grpc::Status(grpc::StatusCode::UNAVAILABLE, "still busy", details.SerializeAsString()));
  google::longrunning::Operation out;
  error err = f.get(Context::background(), out);
  auto* a = find<APIError>(err);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, codes::UNAVAILABLE);
  EXPECT_EQ(a->Reason, "BACKEND_DOWN");
  EXPECT_EQ(f.server.service.seen().size(), 3u);
}

// ListOperations gets the 120 s limit afresh on each attempt, so both the failed try and the retry
// see between 100 and 121 seconds left on the server.
TEST(Unary, SlowMethodsGetTheirLimitPerAttempt) {
  Fixture f;
  f.server.service.failures = {grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy")};
  ASSERT_EQ(f.list(Context::background()), nullptr);
  auto seen = f.server.service.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_GT(s.secondsLeft, 100);
    EXPECT_LE(s.secondsLeft, 121);
  }
  // A caller's earlier deadline wins.
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(20));
  ASSERT_EQ(f.list(ctx), nullptr);
  // A caller's 20 s deadline is earlier than the 120 s limit, so the server sees at most about 21
  // seconds left.
  EXPECT_LE(f.server.service.seen().back().secondsLeft, 21);
}

TEST(Unary, NoCredentialNoMetadata) {
  Fixture f("");
  google::longrunning::Operation out;
  ASSERT_EQ(f.get(Context::background(), out), nullptr);
  // With no key and no token source, the request carries no authorization header at all.
  EXPECT_FALSE(f.server.service.seen().at(0).hasAuthorization);
}

// A failing token source ends the call with UNAUTHENTICATED after one call to the source, and no
// request is sent.
TEST(Unary, TokenFailureIsNotRetriedAndNothingIsSent) {
  int calls = 0;
  Fixture f("", [&](const ContextPtr&, std::string&) {
    calls++;
    return newError("Your sign-in has ended: run kovra auth login.");
  });
  google::longrunning::Operation out;
  auto a = FromError(f.get(Context::background(), out));
  EXPECT_EQ(a->Code, codes::UNAUTHENTICATED);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(f.server.service.seen().empty());
}

TEST(Unary, ACancelledContextEndsTheCall) {
  Fixture f;
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  google::longrunning::Operation out;
  // An already-cancelled context ends the call as CANCELLED with "context canceled" before any
  // attempt.
  auto a = FromError(f.get(ctx, out));
  EXPECT_EQ(a->Code, codes::CANCELLED);
  EXPECT_EQ(a->Message, "context canceled");
  EXPECT_TRUE(f.server.service.seen().empty());
}

TEST(Unary, ConnectionRefusedIsUnavailableAndRetried) {
  Options o;
  {
    Server gone;
    o.SandboxEndpoint = gone.url();
  }
  RetryPolicy p = DefaultRetryPolicy();
  int sleeps = 0;
  p.Sleep = [&](const ContextPtr&, Duration) {
    sleeps++;
    return error();
  };
  o.RetryPolicy = p;
  std::unique_ptr<Client> c;
  ASSERT_EQ(New(o, c), nullptr);
  google::longrunning::GetOperationRequest req;
  google::longrunning::Operation out;
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(20));
  error err = call(*c, ctx, &google::longrunning::Operations::Stub::GetOperation, req, &out);
  ASSERT_NE(find<APIError>(err), nullptr);
  EXPECT_EQ(find<APIError>(err)->Code, codes::UNAVAILABLE);
  // The refused connection maps to UNAVAILABLE and is retried; two pauses mean three attempts. The
  // 20 s timeout bounds the test if connecting hangs.
  EXPECT_EQ(sleeps, 2);
}

// Attempts 0 and 1 may retry UNAVAILABLE and attempt 2 may not. Other codes are never retried, and
// a cancelled context stops retries. Only the two retries that were allowed record a sleep.
// PauseStream goes through the same Sleep hook, with a pause of 8 s here.
TEST(RetryStream, RetriesOnlyUnavailableWithinTheBudget) {
  Fixture f;
  APIError down(codes::UNAVAILABLE, "down", "UNAVAILABLE");
  EXPECT_TRUE(f.client->RetryStream(Context::background(), 0, down));
  EXPECT_TRUE(f.client->RetryStream(Context::background(), 1, down));
  EXPECT_FALSE(f.client->RetryStream(Context::background(), 2, down));
  EXPECT_FALSE(f.client->RetryStream(Context::background(), 0, APIError(codes::INTERNAL, "x", "INTERNAL")));
  EXPECT_EQ(f.sleeps.size(), 2u);
  auto ended = Context::withCancel(Context::background());
  ended->cancel();
  EXPECT_FALSE(f.client->RetryStream(ended, 0, down));
  EXPECT_EQ(f.client->PauseStream(Context::background()), nullptr);
  EXPECT_EQ(f.sleeps.back(), std::chrono::seconds(8));
}

}  // namespace
}  // namespace kovra::client
