// The recording commands and the export of a recording's frames.
#include "cli/internal/cli/sandbox/recording.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/sandbox/browser.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "cli/internal/config/files.h"
#include "cli/internal/config/resource_names.h"
#include "kovra/sandbox/v1/recording_service.grpc.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

namespace {

constexpr const char* statePrefix = "RECORDING_STATE_";

std::string stateWord(int state) { return enumSuffix<sv1::RecordingState>(state, statePrefix); }

// Creates a new file in a directory just found empty (never through a link,
// never over an existing file) and writes data to it.
error writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_CREAT with O_EXCL fails with EEXIST when the name already exists, and O_NOFOLLOW fails when
  // the last component is a symbolic link, so a file that appears after emptyDirectory ran is
  // refused rather than replaced or followed; mode is further narrowed by the process umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return newError(config::systemErrorText("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A write cut short by a signal before any byte went out is simply retried.
      if (errno == EINTR) continue;
      // errno is kept before close, which may overwrite it, so the error names the failed write.
      int saved = errno;
      ::close(fd);
      return newError(config::systemErrorText("write", path, saved));
    }
    // write may take fewer bytes than offered; dropping only the n written keeps the loop going
    // until every byte is out.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // A failing close is reported too, since a delayed write error can surface only there.
  if (::close(fd) != 0) return newError(config::systemErrorText("close", path, errno));
  return nullptr;
}

// Writes a record as indented JSON into a new file; any failure names path.
error writeJSONFile(const std::string& path, const nlohmann::ordered_json& record) {
  std::string text;
  error err = encodeJSON(record, text);
  // 0666 leaves the final permissions to the umask, as an ordinary file creation would.
  if (!err) err = writeNewFile(path, text, 0666);
  if (err) return wrapError(fmt::format("cannot write {}: {}", path, err->message()), err);
  return nullptr;
}

// A frame's capture time, or none when it has none.
struct captureTime {
  // Seconds since the Unix epoch in UTC, as parseCaptureTime computes them; nanos is the part
  // below a second, 0 to 999999999.
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// Reads the RFC 3339 form that captureTimeText writes, with any fraction and
// a Z or numeric zone.
std::optional<captureTime> parseCaptureTime(const std::string& text) {
  // %n stores how many characters the fixed part consumed, and demanding exactly 19 rejects short
  // fields such as "2024-1-05T…"; the size of at least 20 leaves room for a zone after the
  // seconds.
  int y, mo, d, h, mi, s, used = 0;
  if (text.size() < 20 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used != 19)
    return std::nullopt;
  size_t at = 19;
  int64_t nanos = 0;
  // The fraction keeps its first nine digits and drops the rest, then is scaled to nanoseconds:
  // ".5" gives 500000000, ".1234567891" gives 123456789; a dot with no digit is refused.
  if (text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  // A numeric zone is taken only as the last six characters, "+hh:mm" or "-hh:mm"; "+02:00" gives
  // an offset of 7200 seconds.
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // The day is only checked to lie in 1 to 31; a seconds value of 60 is let through and counts as
  // the first second of the next minute.
  if (at != text.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  auto days = std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d));
  // Subtracting the offset turns local time into UTC: "2024-01-01T02:00:00+02:00" gives the same
  // seconds as "2024-01-01T00:00:00Z".
  int64_t secs = days.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s - offset;
  return captureTime{secs, static_cast<int32_t>(nanos)};
}

}  // namespace

// Renders a capture time in the form parseCaptureTime reads back; a zero nanos gives whole seconds
// only.
std::string captureTimeText(int64_t seconds, int32_t nanos) {
  std::string whole = timeText(seconds, 0);  // ...SSZ
  if (nanos == 0) return whole;
  // Trailing zeros of the nine-digit fraction are dropped and the rest goes before the final Z:
  // 500000000 nanos turn "…:05Z" into "…:05.5Z".
  std::string fraction = fmt::format("{:09d}", nanos);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  whole.insert(whole.size() - 1, "." + fraction);
  return whole;
}

// How long frame stayed on screen before next, in seconds: 10.2 and 10.75 give 0.55; a time that
// is missing, unreadable, equal or going backwards gives the floor of one millisecond, so no
// duration is ever zero or negative.
double frameGap(const exportedFrame& frame, const exportedFrame& next) {
  constexpr double least = 0.001;
  auto a = parseCaptureTime(frame.captureTime);
  auto b = parseCaptureTime(next.captureTime);
  if (!a || !b) return least;
  if (b->seconds < a->seconds || (b->seconds == a->seconds && b->nanos <= a->nanos)) return least;
  double gap = static_cast<double>(b->seconds - a->seconds) + (b->nanos - a->nanos) / 1e9;
  return std::max(gap, least);
}

// Builds the concat list for ffmpeg: each frame with the gap to the next as its duration, the last
// one shown for one second and then named once more without a duration, the form the concat
// demuxer needs for that last duration to count.
std::string ffconcat(const std::vector<exportedFrame>& frames) {
  std::string text = "ffconcat version 1.0\n";
  for (size_t i = 0; i < frames.size(); ++i) {
    double duration = i + 1 < frames.size() ? frameGap(frames[i], frames[i + 1]) : 1.0;
    // The names are the frame-NNNNNN.jpg files that exportFrames makes, which hold no quote, so
    // the single quotes need no escaping.
    text += fmt::format("file '{}'\nduration {:.3f}\n", frames[i].file, duration);
  }
  if (!frames.empty()) text += fmt::format("file '{}'\n", frames.back().file);
  return text;
}

// Joins and normalizes lexically, without touching the disk: "out/" and "frames.json" give
// "out/frames.json", "." and "frames.json" give "frames.json"; only an empty result becomes ".".
std::string joinPath(const std::string& dir, const std::string& name) {
  std::string joined = (std::filesystem::path(dir) / name).lexically_normal().string();
  return joined.empty() ? "." : joined;
}

std::vector<std::string> ffmpegCommand(const std::string& dir, int width, int height) {
  // A relative path that begins with "-" would read as an option.
  auto path = [&](const std::string& name) {
    std::string p = joinPath(dir, name);
    return p.starts_with("-") ? "./" + p : p;
  };
  // -safe 0 lets the list hold any path; the filter scales each frame to fit the given box with
  // its aspect kept and pads it centered; vfr keeps the per-frame durations from the list; yuv420p
  // requires even sides, which videoSide provides.
  return {
      "ffmpeg",
      "-f",
      "concat",
      "-safe",
      "0",
      "-i",
      path("frames.ffconcat"),
      "-vf",
      fmt::format("scale={0}:{1}:force_original_aspect_ratio=decrease,pad={0}:{1}:(ow-iw)/2:(oh-ih)/2", width, height),
      "-fps_mode",
      "vfr",
      "-pix_fmt",
      "yuv420p",
      path("recording.mp4")};
}

// Joins arguments into one POSIX shell line: an argument made only of ASCII letters, digits and
// -_./=:, stays bare, any other (the empty one included) is put in single quotes, where each quote
// becomes '\'' so that a b's reads 'a b'\''s'.
std::string shellCommand(const std::vector<std::string>& args) {
  auto safe = [](const std::string& a) {
    if (a.empty()) return false;
    for (unsigned char ch : a) {
      // isalnum may accept bytes above 0x80 under some locales, so the ASCII test is added.
      if (!(std::isalnum(ch) != 0 && ch < 0x80) && std::strchr("-_./=:,", ch) == nullptr) return false;
    }
    return true;
  };
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    if (safe(a)) {
      line += a;
      continue;
    }
    line += '\'';
    for (char ch : a) {
      if (ch == '\'')
        line += "'\\''";
      else
        line += ch;
    }
    line += '\'';
  }
  return line;
}

// Makes sure dir can take the export: a missing dir is created with its parents, an existing one
// must be a directory with no entries at all, hidden ones included.
error emptyDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // errno is read once, before any other call can change it.
    int errnum = errno;
    if (errnum != ENOENT)
      return newError(fmt::format("cannot read {}: {}", dir, config::systemErrorText("open", dir, errnum)));
    // An empty path names no directory; the files must not land in the
    // working directory.
    if (dir.empty())
      return newError(fmt::format("cannot make {}: {}", dir, config::systemErrorText("mkdir", dir, ENOENT)));
    // Create each missing component, outermost first, with mode 0755.
    std::filesystem::path partial;
    // For "out/a" this makes "out" and then "out/a"; for an absolute path the first part is "/",
    // which already exists and passes the check below.
    for (const auto& part : std::filesystem::path(dir)) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0755) == 0) continue;
      int failed = errno;
      // Something that is already there must be a directory, or lead to one
      // (a link to nowhere is not).
      struct stat there {};
      // stat follows links, so a link to a directory is accepted as one.
      if (failed == EEXIST && ::stat(partial.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) continue;
      return newError(
          fmt::format("cannot make {}: {}", dir, config::systemErrorText("mkdir", partial.string(), failed)));
    }
    // A directory just made holds nothing, so it needs no emptiness check.
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode))
    return newError(fmt::format("cannot read {}: {}", dir, config::systemErrorText("readdirent", dir, ENOTDIR)));
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return newError(fmt::format("cannot read {}: {}", dir, config::systemErrorText("open", dir, ec.value())));
  // Any entry makes the call a usage error rather than a system error: the directory is readable,
  // only the wrong choice.
  if (it != std::filesystem::directory_iterator())
    return usageError(fmt::format("{} is not empty: export into a new or empty directory", dir));
  return nullptr;
}

// In JSON mode the message is written as it is; otherwise one row per field, with the failure row
// only when the service gave one.
error writeRecording(App& app, const sv1::Recording& r) {
  if (app.json()) return writeMessage(app, r);
  if (error err = checkTimes(r)) return err;
  std::vector<row> rows;
  rows.push_back({"name", r.name()});
  rows.push_back({"state", stateWord(r.state())});
  if (!r.failure().empty()) rows.push_back({"failure", r.failure()});
  rows.push_back({"sandbox", r.sandbox()});
  rows.push_back({"frames", std::to_string(r.frame_count())});
  rows.push_back({"size", sizeText(r.size_bytes())});
  for (auto& t : timeRows({{"created", timeOf(r.has_create_time(), r.create_time())},
                           {"ended", timeOf(r.has_end_time(), r.end_time())},
                           {"expires", timeOf(r.has_expire_time(), r.expire_time())}}))
    rows.push_back(std::move(t));
  return writeRows(appStdout(app), rows);
}

// Table rows show only the last segments of the recording and sandbox names, and a blank CREATED
// when the time is unset; nextPageHint follows the table with the list's next page token.
error writeRecordingList(App& app, const sv1::ListRecordingsResponse& list) {
  if (app.json()) return writeMessage(app, list);
  if (error err = checkTimes(list)) return err;
  std::vector<std::vector<std::string>> items;
  for (const auto& r : list.recordings()) {
    items.push_back({lastSegment(r.name()), stateWord(r.state()), lastSegment(r.sandbox()),
                     std::to_string(r.frame_count()), sizeText(r.size_bytes()),
                     r.has_create_time() ? timeText(r.create_time()) : ""});
  }
  if (error err = writeTable(appStdout(app), {"ID", "STATE", "SANDBOX", "FRAMES", "SIZE", "CREATED"}, items))
    return err;
  return nextPageHint(app, list.next_page_token());
}

namespace {

// Reads the frames page after page and writes each frame's file as soon as
// its page arrives; only the small index entries are kept.
error exportFrames(App& app, client::Client& c, const std::string& name, const std::string& dir, bool follow,
                   std::vector<exportedFrame>& out) {
  // token starts empty for the first page; count runs across pages, so files are numbered
  // frame-000001 on in the order the service returns them.
  std::string token;
  size_t count = 0;
  for (;;) {
    sv1::ReadRecordingFramesRequest req;
    req.set_name(name);
    req.set_page_token(token);
    sv1::ReadRecordingFramesResponse page;
    if (error err = client::call(c, app.ctx, &sv1::RecordingService::Stub::ReadRecordingFrames, req, &page)) return err;
    const std::string& next = page.next_page_token();
    // The same token again means nothing new yet; with frames it would make
    // the export write them over and over.
    if (!next.empty() && next == token && page.frames_size() > 0)
      return newError(
          fmt::format("the service answered the page token {} again with {} frames: the export stops so "
                      "that no frame is written twice",
                      quote(token), page.frames_size()));
    for (auto& f : *page.mutable_frames()) {
      ++count;
      std::string file = fmt::format("frame-{:06d}.jpg", count);
      if (error err = writeNewFile(joinPath(dir, file), f.jpeg(), 0644))
        return wrapError(fmt::format("cannot write {}: {}", file, err->message()), err);
      // The image bytes are dropped as soon as they are on disk, so only the index entries outlive
      // the page.
      f.clear_jpeg();
      exportedFrame e;
      e.file = std::move(file);
      // A frame without capture time keeps an empty text: frameGap then uses its one millisecond
      // floor and indexOf leaves the key out.
      if (f.has_capture_time()) e.captureTime = captureTimeText(f.capture_time().seconds(), f.capture_time().nanos());
      e.page = f.page();
      e.url = f.url();
      e.width = f.width();
      e.height = f.height();
      out.push_back(std::move(e));
    }
    // An empty next token means the last page has been read.
    if (next.empty()) return nullptr;
    // The same token back with no frames means nothing new yet: without --follow the export ends,
    // with it the same page is asked again every two seconds until the token moves or runs out.
    if (next == token && page.frames_size() == 0) {
      if (!follow) return nullptr;
      if (error err = sleep(app, app.ctx, std::chrono::seconds(2))) return err;
      continue;
    }
    token = next;
  }
}

// Zero frames give JSON null, so frames.json then holds null rather than an empty list;
// ordered_json keeps each entry's keys in the order written.
nlohmann::ordered_json indexOf(const std::vector<exportedFrame>& frames) {
  if (frames.empty()) return nullptr;
  auto list = nlohmann::ordered_json::array();
  for (const auto& f : frames) {
    nlohmann::ordered_json e;
    e["file"] = f.file;
    if (!f.captureTime.empty()) e["captureTime"] = f.captureTime;
    e["page"] = f.page;
    e["url"] = f.url;
    e["width"] = f.width;
    e["height"] = f.height;
    list.push_back(std::move(e));
  }
  return list;
}

// The video size: the largest of each side, at least 2 and even.
int videoSide(int largest) {
  // Examples: 1279 becomes 1280, 0 becomes 2, 720 stays 720.
  largest = std::max(largest, 2);
  return largest % 2 == 1 ? largest + 1 : largest;
}

}  // namespace

// The same request id goes to the service and, on failure, into the error through MutationError;
// an empty o.id leaves the recording id to the service.
error recordingCreate(App& app, const recordingCreateOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string sandbox;
  if (error err = clientAndName(app, o.sandbox, "sandboxes", c, sandbox)) return err;
  // The closer releases the client on every return below.
  clientCloser closer{c};
  std::string id = client::RequestID(o.requestID);
  sv1::CreateRecordingRequest req;
  req.set_parent(c->Project);
  req.mutable_recording()->set_sandbox(sandbox);
  req.set_recording_id(o.id);
  req.set_request_id(id);
  sv1::Recording recording;
  if (error err = client::call(*c, app.ctx, &sv1::RecordingService::Stub::CreateRecording, req, &recording))
    return client::MutationError(err, id);
  return writeRecording(app, recording);
}

namespace {

// get and stop: one call on the recording's name that answers the recording.
template <class Request>
error callOnRecording(App& app, const std::string& recording,
                      grpc::Status (sv1::RecordingService::Stub::*method)(grpc::ClientContext*, const Request&,
                                                                          sv1::Recording*)) {
  // Resolves the argument to a full recording name, makes the single call and prints the recording
  // the service answers.
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndName(app, recording, "recordings", c, name)) return err;
  clientCloser closer{c};
  Request req;
  req.set_name(name);
  sv1::Recording answer;
  if (error err = client::call(*c, app.ctx, method, req, &answer)) return err;
  return writeRecording(app, answer);
}

}  // namespace

error recordingGet(App& app, const recordingOptions& o) {
  return callOnRecording<sv1::GetRecordingRequest>(app, o.recording, &sv1::RecordingService::Stub::GetRecording);
}

error recordingStop(App& app, const recordingOptions& o) {
  return callOnRecording<sv1::StopRecordingRequest>(app, o.recording, &sv1::RecordingService::Stub::StopRecording);
}

error recordingDelete(App& app, const recordingOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndName(app, o.recording, "recordings", c, name)) return err;
  clientCloser closer{c};
  sv1::DeleteRecordingRequest req;
  req.set_name(name);
  google::protobuf::Empty empty;
  // Delete answers nothing, so the printed record is built from the name that was sent.
  if (error err = client::call(*c, app.ctx, &sv1::RecordingService::Stub::DeleteRecording, req, &empty)) return err;
  nlohmann::ordered_json record;
  record["deleted"] = name;
  return write(app, record, {{"deleted", name}});
}

error recordingList(App& app, const recordingListOptions& o) {
  std::unique_ptr<client::Client> c;
  if (error err = sandboxClient(app, c)) return err;
  clientCloser closer{c};
  // Each flag given adds one clause and --filter is appended last, all joined with AND: two
  // clauses A and B give "A AND B", none gives an empty filter.
  std::vector<std::string> clauses;
  if (!o.sandbox.empty()) {
    std::string name;
    // --sandbox is resolved to a full sandbox name within the client's project, and a bad value is
    // reported as a usage error of that flag.
    if (error err = config::ResourceName(c->Project, "sandboxes", o.sandbox, name))
      return usageError(fmt::format("--{}: {}", "sandbox", err->message()));
    clauses.push_back("sandbox = " + quote(name));
  }
  if (!o.state.empty()) {
    int state = 0;
    // The --state word is checked against the state enum with the same prefix that stateWord
    // strips, so the filter uses the same word the listing shows.
    if (error err = enumFlag("state", o.state, statePrefix, sv1::RecordingState_descriptor(), state)) return err;
    clauses.push_back("state = " + stateWord(state));
  }
  if (!o.list.filter.empty()) clauses.push_back(o.list.filter);
  std::string filter;
  for (const auto& clause : clauses) filter += (filter.empty() ? "" : " AND ") + clause;

  sv1::ListRecordingsResponse all;
  std::function<error(const std::string&, sv1::ListRecordingsResponse&)> fetch =
      [&](const std::string& token, sv1::ListRecordingsResponse& page) {
        sv1::ListRecordingsRequest req;
        req.set_parent(c->Project);
        req.set_page_size(o.list.pageSize);
        req.set_page_token(token);
        req.set_filter(filter);
        return client::call(*c, app.ctx, &sv1::RecordingService::Stub::ListRecordings, req, &page);
      };
  // Paging starts at --page-token; whether further pages are fetched into all is decided by
  // pageThrough from --all.
  if (error err = pageThrough(o.list.pageToken, o.list.all, fetch, all)) return err;
  return writeRecordingList(app, all);
}

error recordingExport(App& app, const recordingExportOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndName(app, o.recording, "recordings", c, name)) return err;
  clientCloser closer{c};
  const std::string& dir = o.directory;
  // The directory is checked or made before any frame is read, so an unusable directory fails
  // before anything is downloaded.
  if (error err = emptyDirectory(dir)) return err;

  std::vector<exportedFrame> frames;
  if (error err = exportFrames(app, *c, name, dir, o.follow, frames)) return err;
  std::string index = joinPath(dir, "frames.json");
  // frames.json is written even for zero frames; the concat list and the ffmpeg command only exist
  // when there is at least one frame.
  if (error err = writeJSONFile(index, indexOf(frames))) return err;

  std::vector<std::string> ffmpeg;
  if (!frames.empty()) {
    // The video box is the largest width and the largest height over all frames, which need not
    // come from the same frame; videoSide then makes each side even.
    int width = frames.front().width, height = frames.front().height;
    for (const auto& f : frames) {
      width = std::max(width, static_cast<int>(f.width));
      height = std::max(height, static_cast<int>(f.height));
    }
    if (error err = writeNewFile(joinPath(dir, "frames.ffconcat"), ffconcat(frames), 0644))
      return wrapError(fmt::format("cannot write {}: {}", "frames.ffconcat", err->message()), err);
    ffmpeg = ffmpegCommand(dir, videoSide(width), videoSide(height));
  }

  // The JSON result and the rows carry the same facts; the ffmpeg command appears as an argument
  // list in JSON and as one quoted shell line in the rows.
  if (app.json()) {
    nlohmann::ordered_json result;
    result["recording"] = name;
    result["directory"] = dir;
    result["frames"] = frames.size();
    result["index"] = index;
    if (!ffmpeg.empty()) result["ffmpeg"] = ffmpeg;
    return writeJSON(appStdout(app), result);
  }
  std::vector<row> rows = {
      {"recording", name}, {"frames", std::to_string(frames.size())}, {"directory", dir}, {"index", index}};
  if (!ffmpeg.empty()) rows.push_back({"video", shellCommand(ffmpeg)});
  return writeRows(appStdout(app), rows);
}

std::unique_ptr<command::Command> recordingCreateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("create <sandbox> [recording-id]", "Start recording a browser sandbox");
  cmd->description =
      "Start recording a running sandbox of the template browser and print the\n"
      "recording, RECORDING; frames follow within seconds. Without an id the service\n"
      "generates one (rec-...). Another sandbox is refused with RECORDING_NOT_SUPPORTED,\n"
      "and one that is recorded already with RECORDING_IN_PROGRESS, naming that recording.\n"
      "The command is safe to repeat with the same --request-id.";
  // One or two arguments: the sandbox and an optional recording id, which becomes empty when left
  // out.
  cmd->args = rangeArgs(1, 2);
  // The options live in a shared object held by the run closure, so they stay alive as long as the
  // command; app is captured by reference and must outlive it.
  auto o = std::make_shared<recordingCreateOptions>();
  addMutationFlags(*cmd, &o->requestID, nullptr);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    o->id = args.size() > 1 ? args[1] : "";
    return recordingCreate(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> recordingListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list", "List the recordings of the project, newest first");
  cmd->description =
      "List the recordings of the project, newest first: --sandbox those of one sandbox\n"
      "(also one deleted since), --state those in one state (recording, succeeded or\n"
      "failed). --filter takes sandbox and state and is joined to them with AND.";
  cmd->args = noArguments();
  auto o = std::make_shared<recordingListOptions>();
  // The generic list flags go into o->list, where recordingList reads the page size, page token,
  // --all and --filter.
  addListFlags(*cmd, o->list, false);
  cmd->flags().String(&o->sandbox, "sandbox", 0, "", "only the recordings of this sandbox, by its id or its name");
  cmd->flags().String(&o->state, "state", 0, "", "only the recordings in this state: recording, succeeded or failed");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>&) -> error { return recordingList(app, *o); };
  return cmd;
}

std::unique_ptr<command::Command> recordingExportCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "export <recording> <directory>",
      "Write a recording's frames as JPEG files, with an index and an ffmpeg command");
  cmd->description =
      "Write a recording's frames into a directory that is empty or does not exist yet:\n"
      "frame-000001.jpg and on, oldest first; frames.json, the capture time, page, URL,\n"
      "width and height of each file; and frames.ffconcat, the frames with how long\n"
      "each was shown, for ffmpeg. It prints the ffmpeg command that makes a video of\n"
      "them. A recording that still records is exported up to its last stored frame,\n"
      "or with --follow until it ends.";
  // Both the recording and the target directory are required; emptyDirectory decides later whether
  // that directory may be used.
  cmd->args = exactArgs(2);
  auto o = std::make_shared<recordingExportOptions>();
  cmd->flags().Bool(&o->follow, "follow", 0, false, "while the recording records, wait for its frames until it ends");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->recording = args[0];
    o->directory = args[1];
    return recordingExport(app, *o);
  };
  return cmd;
}

namespace {

// get, stop and delete: the recording as their one argument.
std::unique_ptr<command::Command> recordingNameCommand(App& app, const char* use, const char* summary,
                                                       error (*run)(App&, const recordingOptions&)) {
  // get, stop and delete differ only in their texts and in run, which receives the recording
  // argument unchanged.
  auto cmd = std::make_unique<command::Command>(use, summary);
  cmd->args = exactArgs(1);
  auto o = std::make_shared<recordingOptions>();
  cmd->run = [&app, o, run](command::Command&, const std::vector<std::string>& args) -> error {
    o->recording = args[0];
    return run(app, *o);
  };
  return cmd;
}

}  // namespace

// Builds the recording group; stop and delete take their long help after being made, since
// recordingNameCommand sets none.
std::unique_ptr<command::Command> recordingCommand(App& app) {
  auto group = std::make_unique<command::Command>("recording", "Record browser sandboxes and read their frames back");
  group->description =
      "A recording holds the screencast frames of one browser sandbox (a sandbox from\n"
      "the template browser): what its pages painted, as JPEG images. It is kept 30\n"
      "days after it ends, also after the sandbox is deleted.";
  group->add(recordingCreateCommand(app));
  group->add(recordingNameCommand(app, "get <recording>", "Show a recording, by its id or its name", recordingGet));
  group->add(recordingListCommand(app));
  auto stop = recordingNameCommand(app, "stop <recording>", "End a recording", recordingStop);
  stop->description =
      "End a recording: it is SUCCEEDED with what it recorded so far. One that has ended is shown as it is.";
  group->add(std::move(stop));
  auto del = recordingNameCommand(app, "delete <recording>", "Delete a recording and its frames", recordingDelete);
  del->description = "Delete a recording and its frames; one still recording is stopped first.";
  group->add(std::move(del));
  group->add(recordingExportCommand(app));
  return group;
}

}  // namespace kovra::cli
