// The recording commands through the real binary against the fake platform:
// the requests on the wire, the views in text and JSON, the errors, and the
// export's files, page by page.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "kovra/sandbox/v1/recording_service.pb.h"
#include "testing/fake_recording_service.h"
#include "tests/e2e/harness_support.h"
#include "tests/e2e/sandbox_fixture.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;
namespace fs = std::filesystem;

// The project every bare sandbox and recording id is expected to resolve under, with the fixture's
// options in force.
const std::string project = "organizations/acme/projects/p1";
// Prefix of the full gRPC method names that the harness log is keyed by; a method name is appended
// to it.
const std::string recordingService = "/kovra.sandbox.v1.RecordingService/";
const std::string readMethod = recordingService + "ReadRecordingFrames";

// Reads the whole file as raw bytes, so frame files and the index can be compared byte for byte
// with what the fake served.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Seconds of 0 leave capture_time unset, which is how the tests build frames without a capture
// time. The url holds & and <, so the index test sees them written to frames.json unchanged.
sv1::RecordingFrame frame(int64_t seconds, int32_t nanos, std::string jpeg, int width = 1280, int height = 720) {
  sv1::RecordingFrame f;
  if (seconds != 0) {
    f.mutable_capture_time()->set_seconds(seconds);
    f.mutable_capture_time()->set_nanos(nanos);
  }
  f.set_page("page-1");
  f.set_url("https://example.test/?a=1&b=<2>");
  f.set_width(width);
  f.set_height(height);
  f.set_jpeg(std::move(jpeg));
  return f;
}

constexpr int64_t t0 = 1767261600;  // 2026-01-01T10:00:00Z

// Each test gets the fake recording service and two sandboxes, b1 and b2, that recordings can
// refer to.
class Recording : public sandboxFixture {
 protected:
  void SetUp() override {
    sandboxFixture::SetUp();
    // When the fixture could not bring the harness up, setup stops here and the fake is not
    // fetched.
    if (!ready()) return;
    // Non-owning pointer into the harness's fake, used to seed recordings and frame pages
    // directly.
    recordings = h.fake().service<fake::FakeRecordingService>();
    ASSERT_NE(recordings, nullptr);
    // The sandboxes the recordings are made of.
    for (const char* id : {"b1", "b2"}) {
      // Stored through the fixture's sandbox fake under full names, so the CLI's bare ids b1 and
      // b2 resolve to existing sandboxes.
      sv1::Sandbox s;
      s.set_name(project + "/sandboxes/" + id);
      service->Put(s);
    }
  }

  // The request of the recording service's method at index.
  template <class Request>
  Request recordingSent(const std::string& method, size_t index = 0) {
    // Parses the index-th logged call of this recording method, counting from 0 in the order the
    // binary sent them.
    return sentAt<Request>(recordingService + method, index);
  }

  // Page tokens of every ReadRecordingFrames call in log order, so a test can see exactly which
  // pages the export asked for and how often.
  std::vector<std::string> tokensSent() {
    std::vector<std::string> tokens;
    for (const auto& call : h.log().Calls(readMethod)) {
      sv1::ReadRecordingFramesRequest req;
      call.ParseRequest(&req);
      tokens.push_back(req.page_token());
    }
    return tokens;
  }

  // A recording with the given frames pages seeded.
  std::string seed(const std::string& id, std::map<std::string, fake::FramePage> pages) {
    // Each seeded recording is still in state RECORDING on sandbox b1. Its pages are keyed by the
    // page token that asks for them, with "" for the first page.
    sv1::Recording r;
    r.set_name(project + "/recordings/" + id);
    r.set_sandbox(project + "/sandboxes/b1");
    r.set_state(sv1::RECORDING_STATE_RECORDING);
    recordings->Put(r);
    recordings->SetFrames(r.name(), std::move(pages));
    return r.name();
  }

  // Fresh directory per test, used as the export target.
  TempDir tmp;
  fake::FakeRecordingService* recordings = nullptr;
};

TEST_F(Recording, CreateGetStopAndDelete) {
  // With no id given, the fake names the recording rec-1. No create time is set on the request,
  // yet the view prints one, so that time comes from the fake.
  auto r = h.Run({"recording", "create", "b1"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name     " + project +
                       "/recordings/rec-1\n"
                       "state    RECORDING\n"
                       "sandbox  " +
                       project +
                       "/sandboxes/b1\n"
                       "frames   0\n"
                       "size     0B\n"
                       "created  2026-01-01T10:00:00Z\n");
  auto create = recordingSent<sv1::CreateRecordingRequest>("CreateRecording");
  EXPECT_EQ(create.parent(), project);
  // The body sent carries only the sandbox's full name; the bare b1 has been expanded under the
  // project.
  EXPECT_EQ(create.recording().ShortDebugString(), "sandbox: \"" + project + "/sandboxes/b1\"");
  EXPECT_EQ(create.recording_id(), "");
  // Without --request-id the binary makes a random UUID of version 4 (the 4 and the 8, 9, a or b
  // digit), so a retry can be recognised.
  EXPECT_TRUE(std::regex_match(create.request_id(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  // An id of its own and a request id; a full sandbox name is kept.
  r = h.Run({"recording", "create", project + "/sandboxes/b2", "demo", "--request-id", "rq-1", "-o", "json"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"" + project + "/recordings/demo\",\n  \"uid\": \"uid-demo\",\n  \"sandbox\": \"" +
                       project +
                       "/sandboxes/b2\",\n  \"state\": \"RECORDING_STATE_RECORDING\",\n  \"createTime\": "
                       "\"2026-01-01T10:00:00Z\"\n}\n");
  // Index 1 is the second CreateRecording call, the one for "demo".
  create = recordingSent<sv1::CreateRecordingRequest>("CreateRecording", 1);
  EXPECT_EQ(create.recording_id(), "demo");
  EXPECT_EQ(create.request_id(), "rq-1");

  r = h.Run({"recording", "stop", "demo"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name     " + project +
                       "/recordings/demo\n"
                       "state    SUCCEEDED\n"
                       "sandbox  " +
                       project +
                       "/sandboxes/b2\n"
                       "frames   0\n"
                       "size     0B\n"
                       "created  2026-01-01T10:00:00Z\n"
                       "ended    2026-01-01T10:01:00Z\n"
                       "expires  2026-01-31T10:01:00Z\n");
  // The log keeps each request as compact JSON text, so the whole body can be compared as a
  // string.
  auto stop = h.log().Calls(recordingService + "StopRecording");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].request, "{\"name\":\"" + project + "/recordings/demo\"}");

  // A failed recording shows its failure; its size in the largest unit.
  sv1::Recording failed;
  failed.set_name(project + "/recordings/rec-9");
  failed.set_sandbox(project + "/sandboxes/b1");
  failed.set_state(sv1::RECORDING_STATE_FAILED);
  failed.set_failure("The browser crashed.");
  // 2097152 bytes is exactly 2 × 1048576, so the size prints as 2MiB. The failure row appears
  // between state and sandbox only because failure is set.
  failed.set_frame_count(12);
  failed.set_size_bytes(2097152);
  recordings->Put(failed);
  r = h.Run({"recording", "get", "rec-9"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name     " + project +
                       "/recordings/rec-9\n"
                       "state    FAILED\n"
                       "failure  The browser crashed.\n"
                       "sandbox  " +
                       project +
                       "/sandboxes/b1\n"
                       "frames   12\n"
                       "size     2MiB\n");

  // The global -o flag comes before the command here and still applies, which shows -o is accepted
  // on either side of the command.
  r = h.Run({"-o", "json", "recording", "delete", "rec-9"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"deleted\": \"" + project + "/recordings/rec-9\"\n}\n");
  EXPECT_EQ(h.log().Calls(recordingService + "DeleteRecording").at(0).request,
            "{\"name\":\"" + project + "/recordings/rec-9\"}");
  r = h.Run({"recording", "delete", "demo"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  " + project + "/recordings/demo\n");
  // Only gRPC calls are checked; each must carry the key from the fixture's environment as a
  // bearer token.
  for (const auto& call : h.log().Calls())
    if (call.protocol == "grpc") {
      EXPECT_EQ(call.Header("authorization"), "Bearer ab_e2ekey") << call.method;
    }
}

TEST_F(Recording, UsageAndServiceErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case is a usage error: exit status 2, nothing on stdout, and stderr starting with the
  // given text. An empty text checks only the status.
  for (const Case& c : std::vector<Case>{
           {{"recording", "create"}, "Error: \"kovra recording create\" takes 1 to 2 argument(s), got 0\n"},
           {{"recording", "get", "a", "b"}, "Error: \"kovra recording get\" takes 1 argument(s), got 2\n"},
           {{"recording", "export", "rec-1"}, "Error: \"kovra recording export\" takes 2 argument(s), got 1\n"},
           {{"recording", "list", "x"}, "Error: \"kovra recording list\" takes no argument, got \"x\"\n"},
           {{"recording", "list", "--state", "paused"},
            "Error: --state takes failed, recording, succeeded, not \"paused\"\n"},
           {{"recording", "list", "--order-by", "name"}, ""},
       }) {
    auto r = h.Run(c.args, opts);
    EXPECT_EQ(r.status, 2) << c.args.back() << "\n" << r.err;
    if (!c.err.empty()) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
    EXPECT_EQ(r.out, "");
  }
  // None of the usage errors reached the service; they are all rejected before any call.
  EXPECT_EQ(h.log().Count(recordingService + "ListRecordings"), 0u);

  // A service error exits with 1, unlike the 2 of usage errors, and keeps the server's reason
  // after the message.
  auto r = h.Run({"recording", "get", "nope"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: recording " + project + "/recordings/nope not found\n")) << r.err;
  EXPECT_NE(r.err.find("RESOURCE_NOT_FOUND"), std::string::npos) << r.err;

  // With -o json the error goes to stderr as a JSON envelope holding the gRPC code name and the
  // reason.
  r = h.Run({"-o", "json", "recording", "stop", "nope"}, opts);
  EXPECT_EQ(r.status, 1);
  auto envelope = nlohmann::json::parse(r.err);
  EXPECT_EQ(envelope["error"]["code"], "NOT_FOUND") << r.err;
  EXPECT_EQ(envelope["error"]["reason"], "RESOURCE_NOT_FOUND") << r.err;

  // A create whose outcome is unknown tells the request id to repeat with.
  h.fake().Script(recordingService + "CreateRecording", fake::Scripted::Fail(14, "The service is unavailable.", -1));
  // The create is scripted to fail with gRPC code 14 (UNAVAILABLE). The binary tries it three
  // times and then prints the request id so the user can repeat the create safely.
  r = h.Run({"recording", "create", "b1", "--request-id", "rq-7"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rq-7"), std::string::npos) << r.err;
  EXPECT_EQ(h.log().Count(recordingService + "CreateRecording"), 3u);
}

TEST_F(Recording, ListFilterTableAndPages) {
  // rec-3 is SUCCEEDED with 12 frames and 2 MiB, and the others are FAILED and empty. rec-2 has no
  // create time, so its CREATED cell is blank.
  for (int i = 1; i <= 3; ++i) {
    sv1::Recording r;
    r.set_name(project + "/recordings/rec-" + std::to_string(i));
    r.set_sandbox(project + "/sandboxes/b" + std::to_string(i));
    r.set_state(i == 3 ? sv1::RECORDING_STATE_SUCCEEDED : sv1::RECORDING_STATE_FAILED);
    r.set_frame_count(i == 3 ? 12 : 0);
    r.set_size_bytes(i == 3 ? 2097152 : 0);
    if (i != 2) r.mutable_create_time()->set_seconds(t0);
    recordings->Put(r);
  }
  // The bare sandbox s1 is expanded under the project. The state is matched without regard to
  // case, and the page size is passed through.
  auto r = h.Run({"recording", "list", "--state", "SUCCEEDED", "--sandbox", "s1", "--filter",
                  "page = \"a\" OR page = \"b\"", "--page-size", "2"},
                 opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID     STATE      SANDBOX  FRAMES  SIZE  CREATED\n"
            "rec-3  SUCCEEDED  b3       12      2MiB  2026-01-01T10:00:00Z\n"
            "rec-2  FAILED     b2       0       0B    \n");
  // The hint about the next page goes to stderr so stdout stays the table. p2 is the token the
  // fake returned after two items.
  EXPECT_EQ(r.err, "More on the next page: --page-token p2 (or --all for every page)\n");
  auto list = recordingSent<sv1::ListRecordingsRequest>("ListRecordings");
  EXPECT_EQ(list.parent(), project);
  EXPECT_EQ(list.page_size(), 2);
  // Sandbox, state and the --filter text are joined with AND in that order, and the --filter text
  // goes in as written.
  EXPECT_EQ(list.filter(),
            "sandbox = \"" + project + "/sandboxes/s1\" AND state = SUCCEEDED AND page = \"a\" OR page = \"b\"");

  // Every page into one answer, in JSON.
  r = h.Run({"-o", "json", "recording", "list", "--all", "--page-size", "2", "--state", "recording-state-failed"},
            opts);
  // --all follows next_page_token until it is empty and merges the pages. It prints no
  // nextPageToken and no hint on stderr.
  ASSERT_EQ(r.status, 0) << r.err;
  auto answer = nlohmann::json::parse(r.out);
  ASSERT_EQ(answer["recordings"].size(), 3u);
  EXPECT_EQ(answer["recordings"][2]["name"], project + "/recordings/rec-1");
  EXPECT_FALSE(answer.contains("nextPageToken"));
  EXPECT_EQ(r.err, "");
  // Call 0 is the table run above, and calls 1 and 2 are the two pages of --all. The third call
  // asks for p2, and "recording-state-failed" has become FAILED.
  EXPECT_EQ(recordingSent<sv1::ListRecordingsRequest>("ListRecordings", 2).page_token(), "p2");
  EXPECT_EQ(recordingSent<sv1::ListRecordingsRequest>("ListRecordings", 2).filter(), "state = FAILED");

  // A sandbox id with no project to put it under is a usage error.
  RunOptions bare = opts;
  // With neither variable set, a bare sandbox id has nothing to expand under, and that is a usage
  // error.
  bare.env.erase("KOVRA_PROJECT");
  bare.env.erase("KOVRA_ORGANIZATION");
  r = h.Run({"recording", "list", "--sandbox", "s1"}, bare);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: --sandbox: \"s1\" is a bare id and no project is set")) << r.err;
}

// 500 frames over 50 pages: numbered in order across pages, with their index,
// the concat list and the ffmpeg command; ffmpeg itself reads the list when
// it is installed.
TEST_F(Recording, ExportManyPages) {
  std::map<std::string, fake::FramePage> pages;
  int n = 0;
  for (int p = 0; p < 50; ++p) {
    fake::FramePage page;
    for (int i = 0; i < 10; ++i, ++n)
      page.frames.push_back(frame(t0 + n / 4, (n % 4) * 250000000, "jpeg-" + std::to_string(n + 1), 1279, 719));
    // Page p (p > 0) is stored under key "tp" and points on to "t(p+1)". The last page, 49, gives
    // an empty token, so a correct export makes exactly 50 reads.
    page.next_token = p == 49 ? "" : "t" + std::to_string(p + 1);
    pages[p == 0 ? "" : "t" + std::to_string(p)] = std::move(page);
  }
  std::string name = seed("rec-5", std::move(pages));
  std::string dir = tmp.path() + "/out";
  auto r = h.Run({"recording", "export", "rec-5", dir}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The frames are 1279×719, while the suggested command scales and pads to 1280:720, an even
  // size.
  EXPECT_EQ(r.out, "recording  " + name + "\nframes     500\ndirectory  " + dir + "\nindex      " + dir +
                       "/frames.json\nvideo      ffmpeg -f concat -safe 0 -i " + dir +
                       "/frames.ffconcat -vf 'scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/"
                       "2:(oh-ih)/2' -fps_mode vfr -pix_fmt yuv420p " +
                       dir + "/recording.mp4\n");
  EXPECT_EQ(h.log().Count(readMethod), 50u);
  EXPECT_EQ(slurp(dir + "/frame-000001.jpg"), "jpeg-1");
  EXPECT_EQ(slurp(dir + "/frame-000011.jpg"), "jpeg-11");  // the second page continues the count
  EXPECT_EQ(slurp(dir + "/frame-000500.jpg"), "jpeg-500");
  EXPECT_FALSE(fs::exists(dir + "/frame-000501.jpg"));
  // Exported frames are mode 0644: owner can read and write, everyone else can read.
  EXPECT_EQ(fs::status(dir + "/frame-000001.jpg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  std::string index = slurp(dir + "/frames.json");
  EXPECT_TRUE(
      index.starts_with("[\n  {\n    \"file\": \"frame-000001.jpg\",\n    \"captureTime\": "
                        "\"2026-01-01T10:00:00Z\",\n    \"page\": \"page-1\",\n    \"url\": "
                        "\"https://example.test/?a=1&b=<2>\",\n    \"width\": 1279,\n    \"height\": 719\n  },\n"))
      << index.substr(0, 300);
  auto entries = nlohmann::json::parse(index);
  ASSERT_EQ(entries.size(), 500u);
  // The second frame's time keeps only its significant fraction digits: .25, not .250000000.
  EXPECT_EQ(entries[1]["captureTime"], "2026-01-01T10:00:00.25Z");
  EXPECT_EQ(entries[499]["file"], "frame-000500.jpg");

  std::string concat = slurp(dir + "/frames.ffconcat");
  EXPECT_TRUE(
      concat.starts_with("ffconcat version 1.0\nfile 'frame-000001.jpg'\nduration 0.250\nfile "
                         "'frame-000002.jpg'\nduration 0.250\n"))
      << concat.substr(0, 200);
  // Frames 0.25 s apart get a duration of 0.250. The last frame has no successor, so it gets
  // 1.000, and its file line is repeated after its duration so that the concat demuxer applies
  // that duration.
  EXPECT_TRUE(concat.ends_with("file 'frame-000500.jpg'\nduration 1.000\nfile 'frame-000500.jpg'\n"));

  // Everything above is checked without ffmpeg; only the final encode needs it.
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  // Real frames for ffmpeg: every file becomes one small JPEG made by ffmpeg.
  std::string jpeg = tmp.path() + "/one.jpg";
  // The fake's frames are not real JPEGs, so ffmpeg makes one 64×48 blue image to stand behind
  // every frame file.
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -f lavfi -i color=c=blue:s=64x48 -frames:v 1 -y " + jpeg).c_str()), 0);
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".jpg") fs::copy_file(jpeg, entry.path(), fs::copy_options::overwrite_existing);
  std::string video = dir + "/recording.mp4";
  // The binary's command with the size changed to 64:48, plus -y and a closed stdin so ffmpeg
  // never stops to ask anything.
  std::string command =
      "ffmpeg -loglevel error -f concat -safe 0 -i " + dir +
      "/frames.ffconcat -vf "
      "'scale=64:48:force_original_aspect_ratio=decrease,pad=64:48:(ow-iw)/2:(oh-ih)/2' -fps_mode vfr -pix_fmt "
      "yuv420p -y " +
      video + " </dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_GT(fs::file_size(video), 0u);
}

TEST_F(Recording, ExportEmptyAndJSON) {
  // One empty first page with no next token, so the export makes a single read and finds zero
  // frames.
  std::string name = seed("rec-0", {{"", {}}});
  std::string dir = tmp.path() + "/a/b/c";  // the whole path is made
  auto r = h.Run({"-o", "json", "recording", "export", "rec-0", dir}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"recording\": \"" + name + "\",\n  \"directory\": \"" + dir +
                       "\",\n  \"frames\": 0,\n  \"index\": \"" + dir + "/frames.json\"\n}\n");
  // With zero frames the index holds the JSON null, not an empty array, and no concat list is
  // written.
  EXPECT_EQ(slurp(dir + "/frames.json"), "null\n");
  EXPECT_FALSE(fs::exists(dir + "/frames.ffconcat"));
  // Every directory created on the way is mode 0755.
  EXPECT_EQ(fs::status(tmp.path() + "/a").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);

  // Text: no video row; frames without capture times get the least gap;
  // a directory with a blank is quoted, a trailing separator cleaned away.
  seed("rec-6", {{"", {{frame(0, 0, "a", 0, 0), frame(0, 0, "b", 0, 0)}, ""}}});
  // The trailing slash is removed from the paths printed, and a path holding a blank is
  // single-quoted in the command.
  std::string spaced = tmp.path() + "/my out/";
  r = h.Run({"recording", "export", "rec-6", spaced}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string clean = tmp.path() + "/my out";
  EXPECT_NE(
      r.out.find("-i '" + clean + "/frames.ffconcat' -vf 'scale=2:2:force_original_aspect_ratio=decrease,pad=2:2:"),
      std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with(" '" + clean + "/recording.mp4'\n")) << r.out;
  // With no capture times there is no gap to measure, so the first frame gets the least duration,
  // 0.001, and the last gets 1.000 as usual.
  EXPECT_EQ(slurp(clean + "/frames.ffconcat"),
            "ffconcat version 1.0\nfile 'frame-000001.jpg'\nduration 0.001\nfile 'frame-000002.jpg'\nduration "
            "1.000\nfile 'frame-000002.jpg'\n");
  // A frame without a capture time has no captureTime key in the index, rather than an empty
  // value.
  EXPECT_EQ(nlohmann::json::parse(slurp(clean + "/frames.json"))[0].contains("captureTime"), false);
}

TEST_F(Recording, ExportRefusalsAndFailures) {
  // Two pages, A then B. The second page's next token "t2" has no page seeded for it.
  seed("rec-3", {{"", {{frame(t0, 0, "A")}, "t1"}}, {"t1", {{frame(t0 + 1, 0, "B")}, "t2"}}});
  // A directory that holds a file: a usage error before any read.
  fs::create_directories(tmp.path() + "/full");
  // A single file makes the directory non-empty, and the export refuses before reading any frame.
  std::ofstream(tmp.path() + "/full/x") << "x";
  auto r = h.Run({"recording", "export", "rec-3", tmp.path() + "/full"}, opts);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: " + tmp.path() + "/full is not empty: export into a new or empty directory\n");
  // A path that is a file cannot be read as a directory.
  r = h.Run({"recording", "export", "rec-3", tmp.path() + "/full/x"}, opts);
  // A path that is itself a file is an I/O error with status 1, not a usage error, and the error
  // text ends with the system's reason.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: cannot read " + tmp.path() + "/full/x: ")) << r.err;
  // Neither refusal read any frames.
  EXPECT_EQ(h.log().Count(readMethod), 0u);

  // The second page fails: the first page's frames stay, no index, no output.
  h.fake().Script(readMethod, fake::Scripted::Fail(0, ""));  // the first read passes
  h.fake().Script(readMethod, fake::Scripted::Fail(5, "The recording is gone."));
  std::string dir = tmp.path() + "/half";
  // Frames are written as each page arrives, so frame 1 is on disk before the failure. The index
  // and stdout are written only after the last page.
  r = h.Run({"recording", "export", "rec-3", dir}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: The recording is gone.\n")) << r.err;
  EXPECT_EQ(slurp(dir + "/frame-000001.jpg"), "A");
  EXPECT_FALSE(fs::exists(dir + "/frame-000002.jpg"));
  EXPECT_FALSE(fs::exists(dir + "/frames.json"));

  // A page that gives back the token it was asked with, and frames, stops
  // the export instead of writing the same frames again and again.
  seed("rec-4", {{"", {{frame(t0, 0, "A")}, "t1"}}, {"t1", {{frame(t0, 0, "B")}, "t1"}}});
  // Page t1 names t1 again as its next token while also holding a frame, so the export fails
  // rather than loop.
  r = h.Run({"recording", "export", "rec-4", tmp.path() + "/loop"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: the service answered the page token \"t1\" again with 1 frames")) << r.err;
  EXPECT_FALSE(fs::exists(tmp.path() + "/loop/frame-000002.jpg"));
}

TEST_F(Recording, ExportStillRecordingWithAndWithoutFollow) {
  // A fresh map for each recording: A on the first page, B at t0 + 3 behind token t1, and an empty
  // last page t2.
  auto pages = [] {
    return std::map<std::string, fake::FramePage>{
        {"", {{frame(t0, 0, "A")}, "t1"}},
        {"t1", {{frame(t0 + 3, 0, "B")}, "t2", 2}},
        {"t2", {{}, ""}},
    };
  };
  // Without --follow the export reads "" and t1 once each and stops. Only frame A is written, with
  // the final 1.000 duration.
  seed("rec-7", pages());
  std::string dir = tmp.path() + "/now";
  auto started = std::chrono::steady_clock::now();
  auto r = h.Run({"recording", "export", "rec-7", dir}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // Less than the two polls' pauses of a follow: it did not wait for the
  // recording. Under AddressSanitizer a loaded run alone can take that long;
  // the pages asked for (below) still show that it did not poll.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
#endif
  EXPECT_NE(r.out.find("frames     1\n"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(dir + "/frames.ffconcat"),
            "ffconcat version 1.0\nfile 'frame-000001.jpg'\nduration 1.000\nfile 'frame-000001.jpg'\n");
  EXPECT_EQ(tokensSent(), (std::vector<std::string>{"", "t1"}));

  h.log().Clear();
  seed("rec-8", pages());
  started = std::chrono::steady_clock::now();
  r = h.Run({"recording", "export", "rec-8", tmp.path() + "/follow", "--follow"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // With --follow, t1 is asked three times before t2 is reached, and the pauses between those
  // polls make the run last at least four seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(tokensSent(), (std::vector<std::string>{"", "t1", "t1", "t1", "t2"}));
  EXPECT_NE(r.out.find("frames     2\n"), std::string::npos) << r.out;
  // Both frames are written, and the 3-second capture gap between them becomes A's duration.
  EXPECT_EQ(slurp(tmp.path() + "/follow/frames.ffconcat"),
            "ffconcat version 1.0\nfile 'frame-000001.jpg'\nduration 3.000\nfile 'frame-000002.jpg'\nduration "
            "1.000\nfile 'frame-000002.jpg'\n");
}

// The export holds one page at a time: 160 frames of 1 MiB pass through a
// process whose peak memory stays far below their sum. The peak is taken by
// this test program started again as a launcher, so that no other child of
// the test counts.
TEST_F(Recording, ExportMemoryStaysFlat) {
#if defined(__SANITIZE_ADDRESS__)
  // The test ends here under AddressSanitizer, so the peak is only measured on normal builds.
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine make the peak meaningless";
#endif
  sv1::Recording rec;
  rec.set_name(project + "/recordings/big");
  rec.set_sandbox(project + "/sandboxes/b1");
  recordings->Put(rec);
  // 80 pages of 2 frames of 1 MiB make 160 MiB in all, while the bound below is 80 × 1024 KiB,
  // half of that.
  constexpr int pagesCount = 80, perPage = 2;
  // Pages are made on demand instead of seeded, so the fake does not hold 160 MiB either. The
  // token is the page number as text, and "" means page 0.
  recordings->SetFrameSource(rec.name(), [](const std::string& token, sv1::ReadRecordingFramesResponse* out) {
    int page = token.empty() ? 0 : std::stoi(token);
    for (int i = 0; i < perPage; ++i)
      *out->add_frames() = frame(t0 + page, i, std::string(1 << 20, static_cast<char>('a' + (page % 26))));
    // Page 79 is the last, so exactly 80 pages are read and 160 frame files are written.
    out->set_next_page_token(page + 1 < pagesCount ? std::to_string(page + 1) : "");
    return grpc::Status::OK;
  });
  std::string dir = tmp.path() + "/big";
  // The harness's environment, overridden by the test's own variables, plus the mark that makes
  // this program start as the launcher.
  std::vector<std::string> env;
  auto vars = h.Environment();
  for (const auto& [k, v] : opts.env) vars[k] = v;
  vars["KOVRA_E2E_PEAK"] = "1";
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  // This test program is started again, with the binary and its arguments after it, so the
  // launcher measures only that one command. Two minutes bounds the run.
  auto r =
      RunProgram(fs::read_symlink("/proc/self/exe").string(), {Harness::Binary(), "recording", "export", "big", dir},
                 env, std::nullopt, std::chrono::minutes(2));
  ASSERT_EQ(r.status, 0) << r.err;
  // The 160th file exists at full size, so the whole recording went through.
  EXPECT_EQ(fs::file_size(dir + "/frame-000160.jpg"), size_t{1} << 20);
  std::smatch m;
  // The launcher prints the peak in KiB on stderr, and the binary's own stderr comes with it.
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("peak-kib (\\d+)\n"))) << r.err;
  // Under 80 MiB while 160 MiB went through.
  EXPECT_LT(std::stol(m[1]), 80 * 1024) << r.err;
}

// The launcher: with KOVRA_E2E_PEAK=1 this program runs the command in its
// arguments, writes the command's peak memory in KiB to standard error and
// exits with its status, before any test starts.
const bool launcher = [] {
  // Runs during static initialization, before main and so before any test. Without the mark it
  // does nothing and returns false.
  const char* mark = std::getenv("KOVRA_E2E_PEAK");
  if (mark == nullptr || std::string(mark) != "1") return false;
  // Cleared so the command started below does not see the mark.
  unsetenv("KOVRA_E2E_PEAK");
  // /proc/self/cmdline holds the arguments, each ended by a NUL. For example
  // "prog\0bin\0recording\0" splits into three words, because the final NUL moves at past the end
  // and no empty word is added.
  std::string cmdline = slurp("/proc/self/cmdline");
  std::vector<std::string> words;
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    words.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  // Needs at least this program's own name and a command; otherwise it exits with 127, as a shell
  // does for a command it cannot run.
  if (words.size() < 2) _exit(127);
  std::vector<char*> argv;
  // Word 0 is this program, so the command starts at word 1. execv does no PATH search, so it must
  // be a path to the binary.
  for (size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
  argv.push_back(nullptr);
  // The words vector lives until the exit below, so the char pointers in argv stay valid for
  // execv.
  pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // A failed fork or wait also ends with 127.
  if (child < 0 || waitpid(child, &status, 0) != child) _exit(127);
  rusage usage{};
  // RUSAGE_CHILDREN covers only children that have been waited for; the fresh launcher has one, so
  // ru_maxrss is that command's peak, in KiB on Linux.
  getrusage(RUSAGE_CHILDREN, &usage);
  std::fprintf(stderr, "peak-kib %ld\n", usage.ru_maxrss);
  // _exit skips static destructors and gtest's main. A command killed by a signal is reported as
  // 128.
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
}();

}  // namespace
}  // namespace kovra::e2e
