// The `snapshot` command group: take, read, list, relabel and delete the
// snapshots of sandboxes' volumes, and the snapshot views.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"

namespace kovra::sandbox::v1 {
class Snapshot;
class ListSnapshotsResponse;
}  // namespace kovra::sandbox::v1

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The flags of `snapshot create`, and its id argument (empty: the service
// picks one).
struct snapshotCreateOptions {
  std::string id;
  std::string sandbox;
  std::vector<std::string> labels;
  std::string requestID;
  Duration wait{0};
};

// Creates the snapshot and waits for it (or prints the operation).
error snapshotCreate(App& app, const snapshotCreateOptions& o);

// The snapshot as proto JSON, or its rows.
error writeSnapshot(App& app, const sandbox::v1::Snapshot& s);
// A page (or all pages) of snapshots: proto JSON, or the table and the
// next-page note.
error writeSnapshotList(App& app, const sandbox::v1::ListSnapshotsResponse& resp);

// The `snapshot` group with create, get, list, update and delete.
std::unique_ptr<command::Command> snapshotCommand(App& app);

}  // namespace kovra::cli
