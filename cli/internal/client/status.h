// Failed calls as APIError records: a gRPC status with its standard error
// details (ErrorInfo, RetryInfo, Help, QuotaFailure, BadRequest,
// ResourceInfo) turned into the record the output layer renders, and any
// other failure mapped to a status first.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/internal/base/errors.h"
#include "cli/internal/client/errors.h"

namespace google::rpc {
class Status;
}  // namespace google::rpc

namespace kovra::client {

// A failure that carries a gRPC status: its code, message and the encoded
// google.rpc.Status of its details (the grpc-status-details-bin trailer),
// possibly empty.
class StatusError final : public Failure {
 public:
  StatusError(int code, std::string message, std::string details = "")
      : Code(code), Message(std::move(message)), Details(std::move(details)) {}
  std::string message() const override { return Message; }

  int Code;
  std::string Message;
  std::string Details;
};

using APIErrorPtr = std::shared_ptr<const APIError>;

// A status with its encoded details to an APIError. Undecodable details, and
// detail types the client does not read, are skipped.
APIErrorPtr FromStatus(int code, std::string message, std::string_view details);

// The same from a google.rpc.Status message (an operation's error).
APIErrorPtr FromStatus(const google::rpc::Status& status);

// Any failure to an APIError: an APIError in the chain as it is; a
// cancelled or expired context as CANCELLED or DEADLINE_EXCEEDED; a status
// in the chain with its code and details (the whole error's text as message
// when the status sits deeper); anything else UNKNOWN. Null gives null.
APIErrorPtr FromError(const error& err);

// The codes after which a mutation may still have been carried out:
// CANCELLED, UNKNOWN, DEADLINE_EXCEEDED, INTERNAL and UNAVAILABLE.
bool OutcomeUnknown(int code);

// The error reasons after which the first help link is the page where the
// user approves an integration.
bool IsApprovalReason(std::string_view reason);

}  // namespace kovra::client
