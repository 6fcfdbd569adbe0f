// The operation view that every family prints an operation through when it
// does not wait, and the client of the API an operation belongs to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/client/client.h"
#include "cli/internal/command/command.h"

namespace google::longrunning {
class Operation;
class ListOperationsResponse;
}  // namespace google::longrunning

namespace kovra::cli {

// A point in time as a protobuf Timestamp holds it.
struct operationTime {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// What an operation's metadata says; empty, and the API "sandbox", when it
// has none or of a type the client does not know.
struct operationInfo {
  std::string verb;
  std::string target;
  std::optional<operationTime> createTime;
  std::optional<operationTime> endTime;
  std::string api = "sandbox";  // "sandbox" or "workloads", by the metadata's type
};

operationInfo operationMetadata(const google::longrunning::Operation* op);

// Prints an operation: proto JSON, or the rows name, done, verb, target,
// created, ended, error and, while not done, "wait with".
error writeOperation(App& app, const google::longrunning::Operation& op);

// Prints a page (or all pages) of operations: proto JSON, or the table
// ID, DONE, VERB, TARGET, CREATED and the next-page note.
error writeOperationList(App& app, const google::longrunning::ListOperationsResponse& resp);

// Adds --api ("sandbox" by default) to a command.
void addAPIFlag(command::Command& cmd, std::string* api);

// The client of the API --api names: exactly "sandbox" or "workloads".
error operationClient(App& app, const std::string& api, std::unique_ptr<client::Client>& out);

// operationClient, then the name of the operation argument under the
// project's operations.
error operationClientAndName(App& app, const std::string& api, const std::string& arg,
                             std::unique_ptr<client::Client>& c, std::string& name);

}  // namespace kovra::cli
