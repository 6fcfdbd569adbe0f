// The `volume` command group: create, read, list, relabel and delete the
// project's volumes, and the volume views.
#pragma once

#include <memory>

#include "cli/internal/base/errors.h"

namespace kovra::sandbox::v1 {
class Volume;
class ListVolumesResponse;
}  // namespace kovra::sandbox::v1

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The volume as proto JSON, or its rows.
error writeVolume(App& app, const sandbox::v1::Volume& v);
// A page (or all pages) of volumes: proto JSON, or the table and the
// next-page note.
error writeVolumeList(App& app, const sandbox::v1::ListVolumesResponse& resp);

// The `volume` group with create, get, list, update and delete.
std::unique_ptr<command::Command> volumeCommand(App& app);

}  // namespace kovra::cli
