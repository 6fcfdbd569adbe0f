// The `volume` command group: create, read, list, relabel and delete the
// project's volumes, and the volume views.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"

namespace kovra::sandbox::v1 {
class Volume;
class ListVolumesResponse;
}  // namespace kovra::sandbox::v1

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The flags of `volume create`, and its id argument (empty: the service
// picks one).
struct volumeCreateOptions {
  std::string id;
  std::string kind;
  std::string size;
  std::string region;
  std::vector<std::string> labels;
  std::string requestID;
  Duration wait{0};
};

// Creates the volume and waits for it (or prints the operation).
error volumeCreate(App& app, const volumeCreateOptions& o);

// The volume as proto JSON, or its rows.
error writeVolume(App& app, const sandbox::v1::Volume& v);
// A page (or all pages) of volumes: proto JSON, or the table and the
// next-page note.
error writeVolumeList(App& app, const sandbox::v1::ListVolumesResponse& resp);

// The `volume` group with create, get, list, update and delete.
std::unique_ptr<command::Command> volumeCommand(App& app);

}  // namespace kovra::cli
