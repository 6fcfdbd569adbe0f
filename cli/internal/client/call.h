// Making calls through a client: one generic wrapper for unary calls (a
// fresh gRPC context per attempt with its deadline, the authorization
// metadata and cancellation through the command's Context, retries of
// UNAVAILABLE, failures as APIError), and the same set-up for streams.
// Include it, with the generated gRPC header of the services called, only
// in sources that make calls.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "cli/internal/base/context.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/status.h"

namespace kovra::client {

// The per-attempt limit of the unary call that takes a request of this type:
// 120 s for the fifteen slow methods (creating, forking and deleting
// sandboxes, services, agents and sessions, creating revisions and rollouts,
// creating, deleting and testing webhooks, listing operations), none for the
// others. The request's type names its method; telling them apart by type
// needs none of the schema's descriptors, which a one-shot call never builds.
std::optional<Duration> CallTimeouts(const std::type_info& request);

// A failed gRPC status as an error value (a StatusError with its details);
// null for OK.
error statusError(const grpc::Status& s);

// A gRPC status with its details to an APIError.
APIErrorPtr FromStatus(const grpc::Status& s);

// Cancels a gRPC call when the command's Context ends, for as long as it
// lives.
class CancelLink {
 public:
  CancelLink(const ContextPtr& ctx, grpc::ClientContext* call);
  ~CancelLink();
  CancelLink(const CancelLink&) = delete;
  CancelLink& operator=(const CancelLink&) = delete;

 private:
  struct State {
    std::mutex mu;
    grpc::ClientContext* call;
  };
  ContextPtr ctx_;
  std::shared_ptr<State> state_;
  int id_ = 0;
};

// Prepares the gRPC context of one attempt: the deadline is the earlier of
// ctx's and now + limit (when given), and the authorization metadata of the
// client's credential is added. Fails when ctx has ended or the credential
// cannot give a token.
error prepareAttempt(const Client& c, const ContextPtr& ctx, grpc::ClientContext& call,
                                   std::optional<Duration> limit);

// prepareAttempt for a stream, which also marks the client as one whose
// channel carried a stream (Client::streamOpened).
error prepareCall(const Client& c, const ContextPtr& ctx, grpc::ClientContext& call,
                                std::optional<Duration> limit);

// Runs a unary call with retries: call(grpc::ClientContext*) makes one
// attempt and gives its status. limit is the per-attempt limit, if any.
// Every failure comes back as an APIError.
template <class F>
error Unary(const Client& c, const ContextPtr& ctx, std::optional<Duration> limit, F&& call) {
  return c.retryPolicy().run(ctx, [&](int) -> error {
    grpc::ClientContext attempt;
    if (error err = prepareAttempt(c, ctx, attempt, limit)) return err;
    grpc::Status status;
    {
      CancelLink link(ctx, &attempt);
      status = call(&attempt);
    }
    if (status.ok()) return nullptr;
    // A call cut short by the command's own context reports that context.
    if (status.error_code() == grpc::StatusCode::CANCELLED ||
        status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
      if (error ended = ctx->err()) return ended;
    return statusError(status);
  });
}

// A stub of service Stub on the client's channel. Stubs are cheap: they hold
// the channel and the method names.
template <class Stub>
Stub stubOf(const Client& c) {
  return Stub(c.channel());
}

// Makes the unary call method (a member of a generated stub, such as
// &SandboxService::Stub::GetSandbox) with req through Unary, writing the
// answer to resp. The per-attempt limit follows from the request's type,
// never from a method name written beside the call.
template <class Stub, class Req, class Resp>
error call(const Client& c, const ContextPtr& ctx,
           grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req, Resp* resp) {
  Stub stub = stubOf<Stub>(c);
  return Unary(c, ctx, CallTimeouts(typeid(Req)),
               [&](grpc::ClientContext* cc) { return (stub.*method)(cc, req, resp); });
}

}  // namespace kovra::client
