// The `snapshot` command group: take, read, list, relabel and delete the
// snapshots of sandboxes' volumes, and the snapshot views.
#pragma once

#include <memory>

#include "cli/internal/base/errors.h"

namespace kovra::sandbox::v1 {
class Snapshot;
class ListSnapshotsResponse;
}  // namespace kovra::sandbox::v1

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The snapshot as proto JSON, or its rows.
error writeSnapshot(App& app, const sandbox::v1::Snapshot& s);
// A page (or all pages) of snapshots: proto JSON, or the table and the
// next-page note.
error writeSnapshotList(App& app, const sandbox::v1::ListSnapshotsResponse& resp);

// The `snapshot` group with create, get, list, update and delete.
std::unique_ptr<command::Command> snapshotCommand(App& app);

}  // namespace kovra::cli
