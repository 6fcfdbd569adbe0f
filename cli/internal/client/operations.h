// Long-running operations: waiting for one in turns under one deadline, an
// operation's own error, and the classification of a failed mutation into a
// service error or a ResumeError the user can repeat the command from.
#pragma once

#include <string>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/client/status.h"

namespace google::longrunning {
class Operation;
}  // namespace google::longrunning

namespace kovra::client {

class Client;

// The longest a single WaitOperation call asks the service to wait, and the
// allowance its call deadline adds for the answer to arrive.
inline constexpr Duration waitTurn = std::chrono::minutes(5);
inline constexpr Duration waitAllowance = std::chrono::seconds(30);

// The failure of a mutation that carried requestID: the failure itself when
// it is a service error with a definite code, else a ResumeError.
error MutationError(const error& failure, const std::string& requestID);

// The operation's error as an APIError, or null when it has none.
APIErrorPtr OperationError(const google::longrunning::Operation* op);

// Waits until op is done or wait runs out, in turns of at most five minutes.
// op holds the name on entry and the last operation received on return. The
// error is the operation's own failure, a service error of a failed turn
// (only without a request id and with a definite code), or a ResumeError.
error Wait(const Client& c, const ContextPtr& ctx, google::longrunning::Operation& op, Duration wait,
           const std::string& requestID);

}  // namespace kovra::client
