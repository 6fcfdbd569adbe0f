// The `recording` command family: start, show, list, stop and delete the
// screencast recordings of browser sandboxes, and export a recording's frames
// into a directory as numbered JPEG files with an index, a concat list for
// ffmpeg and the ffmpeg command that turns them into a video.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/parsers.h"

namespace kovra::sandbox::v1 {
class Recording;
class ListRecordingsResponse;
}  // namespace kovra::sandbox::v1

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// `recording create <sandbox> [recording-id]` (an empty id: the service
// picks one).
struct recordingCreateOptions {
  std::string sandbox;
  std::string id;
  std::string requestID;
};

// get, stop and delete: the recording by its id or its name.
struct recordingOptions {
  std::string recording;
};

// The flags of `recording list`.
struct recordingListOptions {
  listOptions list;
  std::string sandbox;
  std::string state;
};

// `recording export <recording> <directory>` and its --follow.
struct recordingExportOptions {
  std::string recording;
  std::string directory;
  bool follow = false;
};

error recordingCreate(App& app, const recordingCreateOptions& o);
error recordingGet(App& app, const recordingOptions& o);
error recordingStop(App& app, const recordingOptions& o);
error recordingDelete(App& app, const recordingOptions& o);
// The filter joins --sandbox, --state and --filter with AND; a bad state is a
// usage error before any call.
error recordingList(App& app, const recordingListOptions& o);
// Writes the frames, frames.json and frames.ffconcat into the directory, which
// must be empty or missing, and prints what it wrote.
error recordingExport(App& app, const recordingExportOptions& o);

// The group and the subcommands built on their own.
std::unique_ptr<command::Command> recordingCommand(App& app);
std::unique_ptr<command::Command> recordingCreateCommand(App& app);
std::unique_ptr<command::Command> recordingListCommand(App& app);
std::unique_ptr<command::Command> recordingExportCommand(App& app);

// One entry of frames.json: a written frame file and what the frame showed.
struct exportedFrame {
  std::string file;         // frame-000001.jpg, no directory
  std::string captureTime;  // RFC 3339 in UTC, fraction without trailing zeros; empty for none
  std::string page;
  std::string url;
  int32_t width = 0;
  int32_t height = 0;
};

// The capture time of a frame as frames.json writes it: RFC 3339 in UTC with
// the fraction to nanoseconds, its trailing zeros (and a zero fraction) left
// out.
std::string captureTimeText(int64_t seconds, int32_t nanos);

// How long a frame is shown before the next one, in seconds: the difference
// of their capture times, at least 0.001; 0.001 when either time is missing
// or unreadable or the next is not later.
double frameGap(const exportedFrame& frame, const exportedFrame& next);

// The concat list of the frames (at least one): each file with how long it is
// shown (1.000 for the last), then the last file named once more.
std::string ffconcat(const std::vector<exportedFrame>& frames);

// The ffmpeg arguments that make dir/recording.mp4 of dir/frames.ffconcat,
// scaled and padded to width by height.
std::vector<std::string> ffmpegCommand(const std::string& dir, int width, int height);

// The arguments as one POSIX shell command line, quoting those that need it.
std::string shellCommand(const std::vector<std::string>& args);

// dir joined with a file name and cleaned (a trailing separator of dir and
// "." segments disappear).
std::string joinPath(const std::string& dir, const std::string& name);

// Makes sure dir is an empty directory, creating it with its parents when it
// does not exist; one with entries is a usage error.
error emptyDirectory(const std::string& dir);

// The recording's rows, or its proto JSON.
error writeRecording(App& app, const sandbox::v1::Recording& recording);
// The recording table with the next-page note, or the answer's proto JSON.
error writeRecordingList(App& app, const sandbox::v1::ListRecordingsResponse& list);

}  // namespace kovra::cli
