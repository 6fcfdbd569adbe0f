/*
 * Gives each unary call its per-attempt time limit from the request's type, turns gRPC statuses
 * into error values, and prepares the gRPC context of each attempt. Unary runs prepareAttempt once
 * per attempt, and prepareCall runs it once per stream. Either way the deadline is the earlier of
 * the Context's and the limit's, and the credential's metadata is added. CancelLink ties a live
 * call to the command's Context: the Context's done callback holds only a weak pointer to shared
 * state, and the state's mutex keeps TryCancel and the destructor's clearing of the call from
 * overlapping.
 */
#include "cli/internal/client/call.h"

#include <array>
#include <chrono>

#include "google/longrunning/operations.pb.h"
#include "kovra/events/v1/webhook_service.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "kovra/workloads/v1/agent_service.pb.h"
#include "kovra/workloads/v1/revision_service.pb.h"
#include "kovra/workloads/v1/rollout_service.pb.h"
#include "kovra/workloads/v1/service_service.pb.h"
#include "kovra/workloads/v1/session_service.pb.h"

namespace kovra::client {
namespace {

namespace sv1 = kovra::sandbox::v1;
namespace wv1 = kovra::workloads::v1;
namespace ev1 = kovra::events::v1;

// The requests of the methods that wait on the platform's work.
const std::array<const std::type_info*, 15> slowRequests = {
    &typeid(sv1::CreateSandboxRequest),  &typeid(sv1::ForkSandboxRequest),
    &typeid(sv1::DeleteSandboxRequest),  &typeid(google::longrunning::ListOperationsRequest),
    &typeid(wv1::CreateServiceRequest),  &typeid(wv1::DeleteServiceRequest),
    &typeid(wv1::CreateAgentRequest),    &typeid(wv1::DeleteAgentRequest),
    &typeid(wv1::CreateRevisionRequest), &typeid(wv1::CreateRolloutRequest),
    &typeid(wv1::CreateSessionRequest),  &typeid(wv1::DeleteSessionRequest),
    &typeid(ev1::CreateWebhookRequest),  &typeid(ev1::DeleteWebhookRequest),
    &typeid(ev1::TestWebhookRequest),
};

}  // namespace

// Compares type_info objects rather than their addresses. For example,
// typeid(wv1::CreateRolloutRequest) gives 120 s, and any type not in the list gives nullopt.
std::optional<Duration> CallTimeouts(const std::type_info& request) {
  for (const std::type_info* t : slowRequests)
    if (*t == request) return std::chrono::seconds(120);
  return std::nullopt;
}

error statusError(const grpc::Status& s) {
  if (s.ok()) return nullptr;
  return make<StatusError>(static_cast<int>(s.error_code()), s.error_message(), s.error_details());
}

APIErrorPtr FromStatus(const grpc::Status& s) {
  return FromStatus(static_cast<int>(s.error_code()), s.error_message(), s.error_details());
}

CancelLink::CancelLink(const ContextPtr& ctx, grpc::ClientContext* call)
    : ctx_(ctx), state_(std::make_shared<State>()) {
  state_->call = call;
  std::weak_ptr<State> weak = state_;
  // The callback keeps a weak pointer, so a callback that fires after the link and its state are
  // gone finds nothing to cancel.
  id_ = ctx_->onDone([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->call) s->call->TryCancel();
    }
  });
}

CancelLink::~CancelLink() {
  // Unregisters first so the Context stops scheduling the callback; a callback already past lock()
  // still holds the state.
  if (id_) ctx_->removeCallback(id_);
  // A callback already running holds the state; it finishes before the call
  // is forgotten.
  std::lock_guard<std::mutex> lock(state_->mu);
  // Clearing under the lock means TryCancel is never reached after the link's scope ends, while
  // Unary's attempt context still exists.
  state_->call = nullptr;
}

error prepareAttempt(const Client& c, const ContextPtr& ctx, grpc::ClientContext& call, std::optional<Duration> limit) {
  if (error ended = ctx->err()) return ended;
  std::optional<std::chrono::steady_clock::time_point> deadline = ctx->deadline();
  if (limit) {
    auto byLimit =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*limit);
    // For example, a Context deadline in 60 s and a limit of 120 s keep 60 s; with no Context
    // deadline, the deadline becomes now + 120 s.
    if (!deadline || byLimit < *deadline) deadline = byLimit;
  }
  if (deadline) {
    // gRPC takes a system_clock deadline, so the remaining steady_clock time is added to
    // system_clock's now.
    auto left = *deadline - std::chrono::steady_clock::now();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  std::map<std::string, std::string> md;
  // Metadata is asked for on every attempt, so a token source can renew the token between retries.
  if (error err = c.credential().GetRequestMetadata(ctx, md)) return err;
  for (const auto& [k, v] : md) call.AddMetadata(k, v);
  return nullptr;
}

error prepareCall(const Client& c, const ContextPtr& ctx, grpc::ClientContext& call, std::optional<Duration> limit) {
  // Marked even when the preparation below fails, so Close still tears this channel down in order.
  c.streamOpened();
  return prepareAttempt(c, ctx, call, limit);
}

}  // namespace kovra::client
