// The volume group: create, get, list, update and delete, and the views.
#include "cli/internal/cli/sandbox/volume.h"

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
#include "kovra/sandbox/v1/volume_service.grpc.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

namespace {

using Stub = sv1::VolumeService::Stub;
using volumeResource = labelledResource<Stub, sv1::Volume, sv1::GetVolumeRequest, sv1::ListVolumesRequest,
                                        sv1::ListVolumesResponse, sv1::UpdateVolumeRequest, sv1::DeleteVolumeRequest>;

// The state is kept as enumSuffix gives it once the VOLUME_STATE_ prefix is dropped, while
// kindText also lowercases the kind, as in the --kind help text.
std::string stateText(sv1::VolumeState state) { return enumSuffix<sv1::VolumeState>(state, "VOLUME_STATE_"); }

std::string kindText(sv1::VolumeKind kind) { return lower(enumSuffix<sv1::VolumeKind>(kind, "VOLUME_KIND_")); }

}  // namespace

// Every flag is checked before any client is made, so a usage error needs no connection. The one
// request ID goes into the request, into MutationError when the call fails, and into
// finishResourceOperation, which waits up to o.wait or prints the operation.
error volumeCreate(App& app, const volumeCreateOptions& o) {
  if (o.kind.empty()) return usageError("--kind names the kind of disk: block");
  int kind = 0;
  // enumFlag fills kind as a plain int from the VolumeKind descriptor; it becomes the enum again
  // only when set on the volume.
  if (error err = enumFlag("kind", o.kind, "VOLUME_KIND_", sv1::VolumeKind_descriptor(), kind)) return err;
  if (o.size.empty()) return usageError("--size gives the volume's size, for example 10GiB");
  int64_t size = 0;
  // size ends up in size_bytes, so parseGiB yields bytes; the help text allows whole GiB from 1 to
  // 256.
  if (error err = parseGiB("size", o.size, size)) return err;
  std::map<std::string, std::string> labels;
  if (error err = parseLabels("label", o.labels, labels)) return err;
  // A negative wait is refused; zero is allowed and, as the command description says, prints the
  // operation at once.
  if (o.wait < Duration::zero()) return usageError("--wait takes a duration of 0 or more, not " + durationText(o.wait));

  std::unique_ptr<client::Client> c;
  if (error err = sandboxClient(app, c)) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  sv1::CreateVolumeRequest req;
  req.set_parent(c->Project);
  auto* v = req.mutable_volume();
  v->set_kind(static_cast<sv1::VolumeKind>(kind));
  v->set_size_bytes(size);
  v->set_region(o.region);
  // The labels were already checked by parseLabels, one key=value per repeated --label.
  v->mutable_labels()->insert(labels.begin(), labels.end());
  req.set_volume_id(o.id);
  req.set_request_id(requestID);
  google::longrunning::Operation op;
  if (error err = client::call(*c, app.ctx, &Stub::CreateVolume, req, &op))
    return client::MutationError(err, requestID);
  sv1::Volume volume;
  // volume is captured by reference, so the printer shows whatever finishResourceOperation has
  // stored into it by the time it calls the lambda.
  return finishResourceOperation(
      app, app.ctx, *c, op, o.wait, requestID, [&] { return writeVolume(app, volume); }, "volume", volume);
}

namespace {

// Binds the shared get, list, update and delete commands to the volume service: the singular and
// plural names, the four stub methods, the accessor of the volume inside an update request, and
// the two views below.
const volumeResource resource{"volume",
                              "volumes",
                              &Stub::GetVolume,
                              &Stub::ListVolumes,
                              &Stub::UpdateVolume,
                              &Stub::DeleteVolume,
                              &sv1::UpdateVolumeRequest::mutable_volume,
                              writeVolume,
                              writeVolumeList};

std::unique_ptr<command::Command> createCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("create [volume-id] --kind <kind> --size <size>",
                                                "Create a volume and wait until it is ready");
  cmd->description =
      "Create a volume in the project. Without an id the service generates one. A\n"
      "block volume is mounted read-write by one sandbox at a time and kept in the\n"
      "deployment's region; a new volume reads as zeros until a sandbox writes it. The\n"
      "command is safe to repeat with the same --request-id. With --wait 0 it prints the\n"
      "operation at once; kovra operation wait waits for it.";
  // Zero or one positional argument: the volume id, left empty when absent so that the service
  // picks one.
  cmd->args = rangeArgs(0, 1);
  auto o = std::make_shared<volumeCreateOptions>();
  auto& f = cmd->flags();
  f.String(&o->kind, "kind", 0, "", "the kind of disk: block (required)");
  f.String(&o->size, "size", 0, "", "the size, a whole number of GiB from 1GiB to 256GiB (required)");
  f.String(&o->region, "region", 0, "", "the region to keep the volume in (default: the deployment's)");
  f.StringArray(&o->labels, "label", 0, "a label as key=value; repeat for more");
  addMutationFlags(*cmd, &o->requestID, &o->wait);
  // The options live in a shared_ptr held by the lambda, so they outlive this builder; app is
  // captured by reference and must outlive the command.
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->id = args.empty() ? "" : args[0];
    return volumeCreate(app, *o);
  };
  return cmd;
}

}  // namespace

// JSON mode prints the message as is and skips the time check. In text, name, state, kind, size
// and etag are always shown; region, labels and created appear only when set, and the two stored
// rows appear together only when a checkpoint time exists. checkTimes runs before any row is
// written, so its error leaves stdout untouched.
error writeVolume(App& app, const sv1::Volume& v) {
  if (app.json()) return writeMessage(app, v);
  if (error err = checkTimes(v)) return err;
  std::vector<row> rows;
  rows.push_back({"name", v.name()});
  rows.push_back({"state", stateText(v.state())});
  rows.push_back({"kind", kindText(v.kind())});
  rows.push_back({"size", sizeText(v.size_bytes())});
  if (!v.region().empty()) rows.push_back({"region", v.region()});
  if (v.has_checkpoint_time()) {
    rows.push_back({"stored", timeText(v.checkpoint_time())});
    rows.push_back({"stored size", sizeText(v.stored_bytes())});
  }
  if (!v.labels().empty()) rows.push_back({"labels", labelsText(v.labels())});
  if (v.has_create_time()) rows.push_back({"created", timeText(v.create_time())});
  rows.push_back({"etag", v.etag()});
  return writeRows(appStdout(app), rows);
}

// One row per volume, with only the last segment of the name as its ID; a volume without a create
// time passes nullptr to timeText. The page hint comes after the table and gets the next page
// token, which may be empty.
error writeVolumeList(App& app, const sv1::ListVolumesResponse& resp) {
  if (app.json()) return writeMessage(app, resp);
  if (error err = checkTimes(resp)) return err;
  std::vector<std::vector<std::string>> items;
  for (const auto& v : resp.volumes())
    items.push_back({lastSegment(v.name()), stateText(v.state()), kindText(v.kind()), sizeText(v.size_bytes()),
                     v.region(), timeText(v.has_create_time() ? &v.create_time() : nullptr)});
  if (error err = writeTable(appStdout(app), {"ID", "STATE", "KIND", "SIZE", "REGION", "CREATED"}, items)) return err;
  return nextPageHint(app, resp.next_page_token());
}

// Create comes from this file and the other four from the shared resource; delete gets extra help
// about volumes that a sandbox still names.
std::unique_ptr<command::Command> volumeCommand(App& app) {
  auto group = std::make_unique<command::Command>("volume", "Create, read, update and delete volumes");
  group->add(createCommand(app));
  group->add(resource.getCommand(app));
  group->add(resource.listCommand(app));
  group->add(resource.updateCommand(app));
  group->add(
      resource.deleteCommand(app,
                             "Delete a volume and wait until it is gone. A volume a sandbox names, running or\n"
                             "stopped, is refused with VOLUME_IN_USE naming that sandbox: delete the sandbox first."));
  return group;
}

}  // namespace kovra::cli
