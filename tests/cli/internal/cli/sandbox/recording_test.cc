// The export's text forms: capture times, frame gaps, the concat list, the
// ffmpeg arguments and their shell quoting.
#include "cli/internal/cli/sandbox/recording.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace kovra::cli {
namespace {

exportedFrame at(const std::string& file, const std::string& time) {
  exportedFrame f;
  f.file = file;
  f.captureTime = time;
  return f;
}

TEST(RecordingExport, CaptureTimesAndGaps) {
  EXPECT_EQ(captureTimeText(1767261600, 0), "2026-01-01T10:00:00Z");
  EXPECT_EQ(captureTimeText(1767261600, 250000000), "2026-01-01T10:00:00.25Z");
  EXPECT_EQ(captureTimeText(1767261600, 1), "2026-01-01T10:00:00.000000001Z");

  struct Case {
    std::string a, b;
    double gap;
  };
  for (const Case& c : std::vector<Case>{
           {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00.25Z", 0.25},
           {"2026-01-01T10:00:00.25Z", "2026-01-01T10:00:01.25Z", 1.0},
           {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z", 0.001},       // same time
           {"2026-01-01T10:00:01Z", "2026-01-01T10:00:00Z", 0.001},       // out of order
           {"", "2026-01-01T10:00:00Z", 0.001},                           // none
           {"2026-01-01T10:00:00Z", "not a time", 0.001},                 // unreadable
           {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00.0002Z", 0.001},  // never less
           {"2026-01-01T10:00:00Z", "2026-01-01T11:00:00+01:00", 0.001},  // the same instant
       }) {
    EXPECT_DOUBLE_EQ(frameGap(at("a", c.a), at("b", c.b)), c.gap) << c.a << " " << c.b;
  }
}

TEST(RecordingExport, ConcatList) {
  EXPECT_EQ(ffconcat({at("frame-000001.jpg", "2026-01-01T10:00:00Z"), at("frame-000002.jpg", "2026-01-01T10:00:00.25Z"),
                      at("frame-000003.jpg", "2026-01-01T10:00:01.25Z")}),
            "ffconcat version 1.0\n"
            "file 'frame-000001.jpg'\nduration 0.250\n"
            "file 'frame-000002.jpg'\nduration 1.000\n"
            "file 'frame-000003.jpg'\nduration 1.000\n"
            "file 'frame-000003.jpg'\n");
}

TEST(RecordingExport, FfmpegArgumentsAndQuoting) {
  auto args = ffmpegCommand("./exp/", 1280, 720);
  ASSERT_EQ(args.size(), 14u);
  EXPECT_EQ(args[6], "exp/frames.ffconcat");
  EXPECT_EQ(args[8], "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2");
  EXPECT_EQ(args[13], "exp/recording.mp4");
  // A relative directory that begins with "-" would read as an option.
  EXPECT_EQ(ffmpegCommand("-out", 2, 2)[6], "./-out/frames.ffconcat");
  EXPECT_EQ(ffmpegCommand("/tmp/-out", 2, 2)[13], "/tmp/-out/recording.mp4");

  EXPECT_EQ(shellCommand({"ffmpeg", "", "a b", "it's", "x(1)", "a\\b", "ok-_./=:,9"}),
            "ffmpeg '' 'a b' 'it'\\''s' 'x(1)' 'a\\b' ok-_./=:,9");
}

TEST(RecordingExport, DirectoryThatCannotBeMade) {
  // An empty path names no directory: nothing may land in the working one.
  error err = emptyDirectory("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "cannot make : mkdir : no such file or directory");

  // A link to nowhere is no directory to export into.
  char tmpl[] = "/tmp/kovra-export-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  std::string link = base + "/out";
  ASSERT_EQ(::symlink((base + "/missing").c_str(), link.c_str()), 0);
  err = emptyDirectory(link);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "cannot make " + link + ": mkdir " + link + ": file exists");
  EXPECT_FALSE(emptyDirectory(base + "/a/b/"));  // a missing nested path is made
  EXPECT_TRUE(std::filesystem::is_directory(base + "/a/b"));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace kovra::cli
