// What every workload command shares: naming a workload (an id or a full
// name under the project, or one of the selector flags --service, --agent,
// --job, --worker), waiting for a workload's long-running operation and
// unpacking its resource, the split of a command line at `--`, and the flags
// of the four workload creates (with their first revision) and updates (with
// their update-mask paths).
//
// A create handler, sketched:
//   std::vector<std::string> before, after;
//   splitDash(cmd, args, before, after);
//   std::optional<wv1::Revision> first;
//   if (error err = o.initialRevision(app, cmd, after, first)) return err;
//   if (error err = checkWait(o.wait)) return err;
//   ... CreateService ... (a failure through client::MutationError)
//   wv1::Service svc; bool printed = false;
//   if (error err = waitWorkload(app, app.ctx, *c, op, o.wait, requestID, "", "Service", &svc, printed)) return err;
//   if (!printed) return writeService(app, svc);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/workloads/revision_builder.h"
#include "cli/internal/client/client.h"

namespace google::longrunning {
class Operation;
}  // namespace google::longrunning
namespace google::protobuf {
class Message;
}  // namespace google::protobuf
namespace kovra::workloads::v1 {
class Revision;
}  // namespace kovra::workloads::v1
namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The workloads API's error domain, as the client builds it for the errors it
// makes itself.
std::string workloadsErrorDomain();

// Opens the workloads client and names value under the project's collection
// (an id goes under the project; a value with "/" is kept). On failure no
// client is left open; otherwise the caller closes it. dial holds further
// channel settings (bulkDialOptions for a client that reads a stream).
error workloadClientAndName(App& app, const std::string& collection, const std::string& value,
                            std::unique_ptr<client::Client>& c, std::string& name,
                            const std::vector<client::ChannelArg>& dial = {});

// The selector flags --service, --agent, --job and --worker.
struct workloadFlags {
  std::string service;
  std::string agent;
  std::string job;
  std::string worker;

  // The one selector given: its flag name ("service"), collection
  // ("services") and value; a usage error for none or several.
  error named(std::string& flag, std::string& collection, std::string& value) const;
  // named, then workloadClientAndName: the client and the workload's full
  // name. No client on error.
  error connect(App& app, std::unique_ptr<client::Client>& c, std::string& name,
                const std::vector<client::ChannelArg>& dial = {}) const;
};

void addWorkloadFlags(command::Command& cmd, workloadFlags& w);

// Finishes a create or a state change. With a wait of 0 and an operation not
// done, prints the operation and sets printed. Otherwise waits (at most
// wait), and unpacks the response into out (when given). A response of
// google.protobuf.Empty is the NOT_FOUND error naming the metadata's target,
// else fallbackName; resourceType is the message name ("Service", "Run").
// A response of another type is "the operation %s answered %s, not a %s".
error waitWorkload(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                   Duration wait, const std::string& requestID, const std::string& fallbackName,
                   const std::string& resourceType, google::protobuf::Message* out, bool& printed);

// Finishes a delete: prints the operation when not waiting and not done;
// else waits and prints "deleted" with the target (else name), or
// {"name": ...} in JSON mode.
error waitDeleted(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                  Duration wait, const std::string& requestID, const std::string& name);

// A negative --wait is a usage error.
error checkWait(Duration wait);

// The arguments before `--` and the words after it.
void splitDash(const command::Command& cmd, const std::vector<std::string>& args, std::vector<std::string>& before,
               std::vector<std::string>& after);

// The values of a workload create command.
struct workloadCreateOptions {
  std::string description;
  std::vector<std::string> labels;
  std::string access;        // service create only
  int32_t sessionLimit = 0;  // agent create only
  revisionOptions revision;
  std::string requestID;
  Duration wait{0};

  // The first revision the create carries: none when the command line writes
  // none (writesRevision), else the built revision (its mask dropped).
  error initialRevision(App& app, command::Command& cmd, const std::vector<std::string>& after,
                        std::optional<workloads::v1::Revision>& out);
};

// --description, --label, the revision flags (with --revision-description),
// --request-id and --wait.
void addWorkloadCreateFlags(command::Command& cmd, workloadCreateOptions& o);

// The values of a workload update command.
struct workloadUpdateOptions {
  std::string description;
  std::vector<std::string> labels;
  bool clearLabels = false;
  std::string access;        // service update only
  int32_t sessionLimit = 0;  // agent update only
  std::string etag;
  std::string requestID;

  // The description and labels to send and the paths they write so far
  // ("description", "labels"); labels is none when not written.
  error commonPaths(command::Command& cmd, std::string& description,
                    std::optional<std::map<std::string, std::string>>& labels, std::vector<std::string>& paths) const;
};

// --description, --label, --clear-labels, --etag and --request-id.
void addWorkloadUpdateFlags(command::Command& cmd, workloadUpdateOptions& o);

}  // namespace kovra::cli
