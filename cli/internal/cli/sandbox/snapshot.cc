// The snapshot group: create, get, list, update and delete, and the views.
#include "cli/internal/cli/sandbox/snapshot.h"

#include <map>
#include <string>
#include <vector>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/sandbox/labelled_resource.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "kovra/sandbox/v1/snapshot_service.grpc.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

namespace {

using Stub = sv1::SnapshotService::Stub;
using snapshotResource =
    labelledResource<Stub, sv1::Snapshot, sv1::GetSnapshotRequest, sv1::ListSnapshotsRequest,
                     sv1::ListSnapshotsResponse, sv1::UpdateSnapshotRequest, sv1::DeleteSnapshotRequest>;

// Passes the SNAPSHOT_STATE_ prefix to enumSuffix; both the rows view and the table's STATE column
// show the state through it.
std::string stateText(sv1::SnapshotState state) { return enumSuffix<sv1::SnapshotState>(state, "SNAPSHOT_STATE_"); }

}  // namespace

// Checks the flags, opens the client, resolves the sandbox, sends one CreateSnapshot request and
// hands the returned operation to finishResourceOperation. Usage errors for --sandbox, --wait and
// the labels come before any connection is opened.
error snapshotCreate(App& app, const snapshotCreateOptions& o) {
  if (o.sandbox.empty()) return usageError("--sandbox names the sandbox to take the snapshot of");
  // A negative --wait is refused; 0 passes.
  if (o.wait < Duration::zero()) return usageError("--wait takes a duration of 0 or more, not " + durationText(o.wait));
  std::map<std::string, std::string> labels;
  if (error err = parseLabels("label", o.labels, labels)) return err;
  std::unique_ptr<client::Client> c;
  std::string sandbox;
  // clientAndName resolves o.sandbox, an id or a name, in the "sandboxes" collection and opens the
  // client; on error nothing has been sent.
  if (error err = clientAndName(app, o.sandbox, "sandboxes", c, sandbox)) return err;
  clientCloser closer{c};
  // The same request id goes into the request, into the error of a failed call and to
  // finishResourceOperation.
  std::string requestID = client::RequestID(o.requestID);
  sv1::CreateSnapshotRequest req;
  req.set_parent(c->Project);
  req.mutable_snapshot()->set_source_sandbox(sandbox);
  req.mutable_snapshot()->mutable_labels()->insert(labels.begin(), labels.end());
  req.set_snapshot_id(o.id);
  req.set_request_id(requestID);
  google::longrunning::Operation op;
  if (error err = client::call(*c, app.ctx, &Stub::CreateSnapshot, req, &op))
    return client::MutationError(err, requestID);
  // snapshot is declared before the lambda that captures it by reference and is also passed to
  // finishResourceOperation, so writeSnapshot shows whatever it holds when the lambda runs.
  sv1::Snapshot snapshot;
  return finishResourceOperation(
      app, app.ctx, *c, op, o.wait, requestID, [&] { return writeSnapshot(app, snapshot); }, "snapshot", snapshot);
}

namespace {

// Bundles the stub methods, the request types and the views for get, list, update and delete;
// mutable_snapshot is how the shared update code reaches the snapshot inside
// UpdateSnapshotRequest.
const snapshotResource resource{"snapshot",
                                "snapshots",
                                &Stub::GetSnapshot,
                                &Stub::ListSnapshots,
                                &Stub::UpdateSnapshot,
                                &Stub::DeleteSnapshot,
                                &sv1::UpdateSnapshotRequest::mutable_snapshot,
                                writeSnapshot,
                                writeSnapshotList};

// The options sit in a shared_ptr that the run lambda captures, so the flags bound to its fields
// stay valid after this function returns.
std::unique_ptr<command::Command> createCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("create [snapshot-id] --sandbox <sandbox>",
                                                "Take a snapshot of a sandbox's volume and wait until it is ready");
  cmd->description =
      "Take a snapshot of the volume a sandbox mounts and wait until it is ready. A\n"
      "sandbox that mounts no volume has nothing to snapshot, and one that mounts several\n"
      "is refused for now. Without an id the service generates one. The command is safe\n"
      "to repeat with the same --request-id. With --wait 0 it prints the operation at\n"
      "once; kovra operation wait waits for it. Deleting the sandbox also deletes its\n"
      "snapshots for now.";
  cmd->args = rangeArgs(0, 1);
  auto o = std::make_shared<snapshotCreateOptions>();
  auto& f = cmd->flags();
  f.String(&o->sandbox, "sandbox", 0, "", "the sandbox to take the snapshot of, by its id or its name (required)");
  f.StringArray(&o->labels, "label", 0, "a label as key=value; repeat for more");
  addMutationFlags(*cmd, &o->requestID, &o->wait);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    // With no argument the id stays empty.
    o->id = args.empty() ? "" : args[0];
    return snapshotCreate(app, *o);
  };
  return cmd;
}

}  // namespace

// JSON mode writes the whole message and skips checkTimes; otherwise checkTimes runs first, so a
// failure there writes no row.
error writeSnapshot(App& app, const sv1::Snapshot& s) {
  if (app.json()) return writeMessage(app, s);
  if (error err = checkTimes(s)) return err;
  std::vector<row> rows;
  rows.push_back({"name", s.name()});
  rows.push_back({"state", stateText(s.state())});
  rows.push_back({"sandbox", s.source_sandbox()});
  rows.push_back({"size", sizeText(s.size_bytes())});
  if (!s.labels().empty()) rows.push_back({"labels", labelsText(s.labels())});
  if (s.has_create_time()) rows.push_back({"created", timeText(s.create_time())});
  rows.push_back({"etag", s.etag()});
  return writeRows(appStdout(app), rows);
}

error writeSnapshotList(App& app, const sv1::ListSnapshotsResponse& resp) {
  if (app.json()) return writeMessage(app, resp);
  if (error err = checkTimes(resp)) return err;
  std::vector<std::vector<std::string>> items;
  // lastSegment cuts the snapshot and sandbox names to their last segment; a snapshot without a
  // create time passes nullptr to timeText.
  for (const auto& s : resp.snapshots())
    items.push_back({lastSegment(s.name()), stateText(s.state()), sizeText(s.size_bytes()),
                     timeText(s.has_create_time() ? &s.create_time() : nullptr), lastSegment(s.source_sandbox())});
  if (error err = writeTable(appStdout(app), {"ID", "STATE", "SIZE", "CREATED", "SANDBOX"}, items)) return err;
  return nextPageHint(app, resp.next_page_token());
}

// create is built in this file because it takes --sandbox and --wait and runs an operation; the
// other four commands come from the shared resource table.
std::unique_ptr<command::Command> snapshotCommand(App& app) {
  auto group = std::make_unique<command::Command>("snapshot", "Take, read, update and delete snapshots of sandboxes");
  group->add(createCommand(app));
  group->add(resource.getCommand(app));
  group->add(resource.listCommand(app));
  group->add(resource.updateCommand(app));
  group->add(resource.deleteCommand(app));
  return group;
}

}  // namespace kovra::cli
