/*
 * Tests for the bounded readers behind file-valued flags: readFlagFile reads a path and
 * readFlagInput reads a stream, each into an out string up to a byte limit, and checkFlagFileUTF8
 * vets text already read. Each returns null on success. Going over the limit, or bad UTF-8, is a
 * usage error naming the flag. Open and read failures keep the system's wording and are not usage
 * errors.
 */
#include "cli/internal/cli/frame/flag_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "cli/internal/cli/frame/args.h"
#include "tests/cli/internal/config/temp_dir.h"

namespace kovra::cli {
namespace {

// Truncates and writes in binary mode, so the file holds exactly these bytes; the temporary stream
// closes at the end of the statement.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file up to the bound is read whole; one byte more, an endless device and
// a pipe whose writer never stops are the usage error that names the flag
// and the bound, whatever size the file system reports.
TEST(ReadFlagFile, ReadsUpToTheBoundAndRefusesMore) {
  kovra::testing::TempDir dir;
  // 200 KiB, which the code-file case below expects the message to print as "200 KiB".
  const size_t limit = 200 * 1024;
  writeFile(dir / "exact", std::string(limit, 'a'));
  writeFile(dir / "over", std::string(limit + 1, 'a'));
  writeFile(dir / "empty", "");
  std::string out;
  ASSERT_EQ(readFlagFile("spec", dir / "exact", limit, out), nullptr);
  EXPECT_EQ(out, std::string(limit, 'a'));
  EXPECT_LE(out.capacity(), limit) << "the buffer never grows past the bound";
  ASSERT_EQ(readFlagFile("spec", dir / "empty", limit, out), nullptr);
  EXPECT_EQ(out, "");

  // The writer learns that the reader is gone from a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  // The writer thread's open of this named pipe blocks until the last case opens it for reading.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream pipe(dir / "fifo", std::ios::binary);
    std::string block(64 * 1024, 'x');
    // Writes until a write fails, which only happens once the reader has closed its end; SIGPIPE
    // is ignored above so that failure returns instead of killing the process.
    while (pipe.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  });
  struct Case {
    std::string path;
    size_t limit;
    const char* flag;
    const char* want;
  };
  // Three ways past a limit: a regular file one byte over, /dev/zero which never ends, and the
  // endless pipe; flagFileLimit prints as 16 MiB.
  for (const Case& c :
       {Case{dir / "over", limit, "code-file", "--code-file: the file is larger than 200 KiB"},
        Case{"/dev/zero", flagFileLimit, "spec", "--spec: the file is larger than 16 MiB"},
        Case{dir / "fifo", flagFileLimit, "public-key-file", "--public-key-file: the file is larger than 16 MiB"}}) {
    SCOPED_TRACE(c.path);
    // Preset so the check below shows that a refusal empties out rather than leaving old contents.
    out = "stale";
    error err = readFlagFile(c.flag, c.path, c.limit, out);
    EXPECT_TRUE(holdsUsageError(err));
    // Guards the dereference so a null error fails the comparison instead of crashing.
    EXPECT_EQ(err ? err->message() : "", c.want);
    EXPECT_EQ(out, "");
  }
  writer.join();  // its pipe breaks once the reader is gone
}

// The missing path fails at open and the directory opens but fails at read, so the message's first
// word tells which step failed.
TEST(ReadFlagFile, FailuresToOpenOrReadAreTheSystemsWords) {
  kovra::testing::TempDir dir;
  std::string out;
  error err = readFlagFile("spec", dir / "missing", flagFileLimit, out);
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(holdsUsageError(err));
  EXPECT_EQ(err->message(), "open " + (dir / "missing") + ": no such file or directory");
  err = readFlagFile("spec", dir.path(), flagFileLimit, out);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), "read " + dir.path() + ": is a directory");
}

// With limit 4, four bytes pass and five are refused; the stream message says "input" and counts
// bytes instead of KiB.
TEST(ReadFlagInput, BoundsAStream) {
  std::string out;
  StringReader small("body");
  ASSERT_EQ(readFlagInput("data-file", small, 4, out), nullptr);
  EXPECT_EQ(out, "body");
  StringReader big("body!");
  error err = readFlagInput("data-file", big, 4, out);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(holdsUsageError(err));
  EXPECT_EQ(err->message(), "--data-file: the input is larger than 4 bytes");
}

TEST(CheckFlagFileUTF8, RefusesWhatIsNotUTF8) {
  EXPECT_EQ(checkFlagFileUTF8("code-file", "print('h\xc3\xa9')\n"), nullptr);
  // Each malformed sequence gets the same message, which does not say what was wrong.
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    error err = checkFlagFileUTF8("code-file", bad);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_TRUE(holdsUsageError(err));
    EXPECT_EQ(err->message(), "--code-file: the file is not valid UTF-8 text");
  }
}

}  // namespace
}  // namespace kovra::cli
