/*
 * Maps status codes to their names through one table and builds the user-facing texts of APIError,
 * OperationTimeoutError and ResumeError. The two operation texts share waitCommand for the command
 * that resumes a wait.
 */
#include "cli/internal/client/errors.h"

#include <array>

namespace kovra::client {
namespace {

// Each name's index is its gRPC code, so CodeName and CodeOf are inverses over 0..16.
constexpr std::array<const char*, 17> codeNames = {
    "OK",        "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS",  "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",    "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED",
};

}  // namespace

std::string CodeName(int code) {
  // For example, CodeName(20) and CodeName(-1) both give "UNKNOWN", as CodeName(2) does.
  if (code < 0 || code >= static_cast<int>(codeNames.size())) return "UNKNOWN";
  return codeNames[code];
}

int CodeOf(std::string_view name) {
  for (size_t i = 0; i < codeNames.size(); i++)
    if (name == codeNames[i]) return static_cast<int>(i);
  // Any name not in the table, including a lowercase "not_found", gives 2, as "UNKNOWN" itself
  // does.
  return codes::UNKNOWN;
}

std::string APIError::message() const {
  if (!Message.empty()) return Message;
  // Code 5 with Reason "X" gives "NOT_FOUND: X"; an empty reason leaves "NOT_FOUND: ".
  return CodeName(Code) + ": " + Reason;
}

std::string waitCommand(const std::string& operationName, const std::string& api) {
  std::string out = "kovra operation wait " + operationName;
  if (!api.empty() && api != "sandbox") out += " --api " + api;
  return out;
}

std::string OperationTimeoutError::message() const {
  return "The operation " + Operation + " did not finish within " + durationText(Wait) +
         "; keep waiting with: " + waitCommand(Operation, API);
}

std::string ResumeError::message() const {
  // The cause's final period is dropped because the sentences below end with their own.
  std::string cause = Err ? withoutFinalPeriod(Err->message()) : "";
  std::string out;
  // A timeout found anywhere behind Err replaces the cause with its own wait time.
  if (auto* timeout = find<OperationTimeoutError>(Err)) {
    out = "The operation " + Operation + " did not finish within " + durationText(timeout->Wait) + ".";
  } else if (!Operation.empty()) {
    out = "Waiting for the operation " + Operation + " failed: " + cause + ".";
  } else {
    out = "The call got no answer: " + cause + ". The service may have accepted it.";
  }
  // The hint depends on which of Operation and RequestID are known; with neither, the text ends
  // after the first sentence.
  if (!Operation.empty() && !RequestID.empty()) {
    out += " Keep waiting with: " + waitCommand(Operation, API) + ", or repeat the command with --request-id " +
           RequestID + ", which answers from the same operation instead of starting another.";
  } else if (!Operation.empty()) {
    out += " Keep waiting with: " + waitCommand(Operation, API) + ".";
  } else if (!RequestID.empty()) {
    out += " Repeat the command with --request-id " + RequestID +
           ", which answers from the first result instead of starting another.";
  }
  return out;
}

}  // namespace kovra::client
