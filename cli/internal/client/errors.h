// The records that carry a failed service call and an unfinished mutation to
// the run function: APIError (a failed call with its error details),
// ResumeError (an outcome the user can resume from) and OperationTimeoutError
// (a wait that ran out of time). Each is found behind any wrapping with
// find<T>() of base/errors.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"

namespace kovra::client {

// The gRPC status codes the client names.
namespace codes {
inline constexpr int OK = 0;
inline constexpr int CANCELLED = 1;
inline constexpr int UNKNOWN = 2;
inline constexpr int INVALID_ARGUMENT = 3;
inline constexpr int DEADLINE_EXCEEDED = 4;
inline constexpr int NOT_FOUND = 5;
inline constexpr int ALREADY_EXISTS = 6;
inline constexpr int PERMISSION_DENIED = 7;
inline constexpr int RESOURCE_EXHAUSTED = 8;
inline constexpr int FAILED_PRECONDITION = 9;
inline constexpr int ABORTED = 10;
inline constexpr int OUT_OF_RANGE = 11;
inline constexpr int UNIMPLEMENTED = 12;
inline constexpr int INTERNAL = 13;
inline constexpr int UNAVAILABLE = 14;
inline constexpr int DATA_LOSS = 15;
inline constexpr int UNAUTHENTICATED = 16;
}  // namespace codes

// The canonical name of a status code; any code outside 0..16 is "UNKNOWN".
std::string CodeName(int code);

// The code whose canonical name is exactly name (case counts), else UNKNOWN.
int CodeOf(std::string_view name);

struct FieldViolation {
  std::string Field;
  std::string Description;
  std::string Reason;
};

struct QuotaViolation {
  std::string Subject;
  std::string Description;
};

struct ErrorResource {
  std::string Type;
  std::string Name;
};

struct HelpLink {
  std::string Description;
  std::string URL;
};

// A failed call to a platform service (gRPC or one of the client's HTTP
// calls), with the standard error details it carried.
class APIError final : public Failure {
 public:
  APIError() = default;
  APIError(int code, std::string message, std::string reason)
      : Code(code), Message(std::move(message)), Reason(std::move(reason)) {}

  // Message when set, else the code's name, ": " and the reason.
  std::string message() const override;

  int Code = codes::UNKNOWN;
  std::string Message;
  std::string Reason;
  std::string Domain;
  std::map<std::string, std::string> Metadata;
  std::optional<double> RetryDelay;  // seconds
  std::vector<FieldViolation> FieldViolations;
  std::vector<QuotaViolation> QuotaViolations;
  std::optional<ErrorResource> Resource;
  std::vector<HelpLink> Links;
  std::string ApproveURI;
  std::string SessionID;
};

// The command that keeps waiting for an operation: "kovra operation wait
// <name>", with " --api <api>" unless the API is empty or "sandbox".
std::string waitCommand(const std::string& operationName, const std::string& api);

// A wait for an operation that ran out of time.
class OperationTimeoutError final : public Failure {
 public:
  OperationTimeoutError(std::string operation, Duration wait, std::string api)
      : Operation(std::move(operation)), Wait(wait), API(std::move(api)) {}

  std::string message() const override;

  std::string Operation;  // the operation's name
  Duration Wait{0};       // the whole duration waited for
  std::string API;
};

// A mutation whose outcome is unknown, or a wait that ended without an
// answer. Its text tells how to resume without repeating the work.
class ResumeError final : public Failure {
 public:
  ResumeError(std::string operation, std::string requestID, error err, std::string api)
      : Operation(std::move(operation)), RequestID(std::move(requestID)), Err(std::move(err)), API(std::move(api)) {}

  std::string message() const override;
  error unwrap() const override { return Err; }

  std::string Operation;  // empty when no operation is known
  std::string RequestID;  // empty when the command had none
  error Err;
  std::string API;
};

}  // namespace kovra::client
