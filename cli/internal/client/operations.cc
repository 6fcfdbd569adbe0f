/*
 * Classifies mutation failures and waits on long-running operations through repeated WaitOperation
 * calls. Wait measures against one deadline taken from c.now(), and each turn asks the service to
 * wait at most waitTurn. op is replaced with each answer until it is done, and the operation's own
 * failure then comes from OperationError.
 */
#include "cli/internal/client/operations.h"

#include <algorithm>

#include "cli/internal/client/call.h"
#include "cli/internal/client/client.h"
#include "google/longrunning/operations.grpc.pb.h"

namespace kovra::client {

error MutationError(const error& failure, const std::string& requestID) {
  if (!failure) return nullptr;
  // Only an APIError whose code OutcomeUnknown rejects passes through; any other failure,
  // including a non-API one, becomes a ResumeError with requestID and no operation name.
  if (auto* a = find<APIError>(failure); a && !OutcomeUnknown(a->Code)) return failure;
  return make<ResumeError>("", requestID, failure, "");
}

APIErrorPtr OperationError(const google::longrunning::Operation* op) {
  if (!op || !op->has_error()) return nullptr;
  google::rpc::Status copy = op->error();
  return FromStatus(copy);
}

error Wait(const Client& c, const ContextPtr& ctx, google::longrunning::Operation& op, Duration wait,
           const std::string& requestID) {
  const auto deadline = c.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  for (;;) {
    if (op.done()) return OperationError(&op);
    auto left = std::chrono::duration_cast<Duration>(deadline - c.now());
    if (left <= Duration(0)) {
      return make<ResumeError>(op.name(), requestID, make<OperationTimeoutError>(op.name(), wait, c.API), c.API);
    }
    Duration turn = std::min(left, waitTurn);

    google::longrunning::WaitOperationRequest req;
    req.set_name(op.name());
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(turn);
    req.mutable_timeout()->set_seconds(seconds.count());
    // The turn is split into whole seconds plus the remainder for nanos.
    req.mutable_timeout()->set_nanos(static_cast<int32_t>((turn - seconds).count()));

    google::longrunning::Operation next;
    // The call's deadline is the turn plus waitAllowance, so the service's own wait can end before
    // the call times out.
    auto turnCtx = Context::withTimeout(ctx, turn + waitAllowance);
    error err = call(c, turnCtx, &google::longrunning::Operations::Stub::WaitOperation, req, &next);
    turnCtx->cancel();
    if (err) {
      auto* a = find<APIError>(err);
      // With a request id, every failed turn becomes a ResumeError naming the operation, never a
      // bare service error.
      if (requestID.empty() && a && !OutcomeUnknown(a->Code)) return err;
      return make<ResumeError>(op.name(), requestID, err, c.API);
    }
    op = std::move(next);
  }
}

}  // namespace kovra::client
