// The file commands' parsers and views, without a service.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/process/file.h"
#include "cli/internal/cli/process/file_transfer.h"
#include "kovra/sandbox/v1/file_service.pb.h"

namespace kovra::cli {
namespace {

namespace sv1 = kovra::sandbox::v1;

// Every accepted text must give exactly the listed bits: an optional sign (but "-0" is accepted
// and "-1" refused), a 0o or 0O prefix, or a plain leading zero all read as octal, and 07777 is
// the largest mode. Even "0o0O7" parses to 7.
TEST(FileMode, OctalTexts) {
  struct {
    std::string text;
    int32_t mode;
  } good[] = {{"644", 0644},   {"+644", 0644}, {"0o600", 0600}, {"0O755", 0755}, {"0755", 0755},
              {"7777", 07777}, {"0", 0},       {"-0", 0},       {"0o0O7", 7}};
  for (const auto& c : good) {
    int32_t mode = -1;
    EXPECT_EQ(parseMode(c.text, mode), nullptr) << c.text;
    EXPECT_EQ(mode, c.mode) << c.text;
  }
  // Each refusal uses the one message, which quotes the input as given. The cases cover a value
  // above 07777, the non-octal digits 8 and 9, a hex prefix, a bare prefix or sign, an empty text,
  // inner blanks and a digit run long enough to overflow.
  for (std::string bad : {"10000", "8", "9", "0x1ff", "-1", "0o", "0O", "", "+", "6 4 4", "77777777777777777777"}) {
    int32_t mode = 0;
    error err = parseMode(bad, mode);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_EQ(err->message(), "a mode is octal permission bits such as 644 or 0o600, not \"" + bad + "\"");
  }
}

// An empty word means no archive, so both outputs are the unspecified values. Otherwise the match
// ignores case, treats "-" and "_" alike and allows the enum's own "archive-format-" prefix.
TEST(FileArchive, Words) {
  struct {
    std::string word;
    int kind, format;
  } good[] = {
      {"", sv1::FILE_CONTENT_KIND_UNSPECIFIED, sv1::ARCHIVE_FORMAT_UNSPECIFIED},
      {"tar", sv1::FILE_CONTENT_KIND_ARCHIVE, sv1::ARCHIVE_FORMAT_TAR},
      {"TAR", sv1::FILE_CONTENT_KIND_ARCHIVE, sv1::ARCHIVE_FORMAT_TAR},
      {"tar-gz", sv1::FILE_CONTENT_KIND_ARCHIVE, sv1::ARCHIVE_FORMAT_TAR_GZ},
      {"TAR_GZ", sv1::FILE_CONTENT_KIND_ARCHIVE, sv1::ARCHIVE_FORMAT_TAR_GZ},
      {"archive-format-tar-gz", sv1::FILE_CONTENT_KIND_ARCHIVE, sv1::ARCHIVE_FORMAT_TAR_GZ},
  };
  for (const auto& c : good) {
    int kind = -1, format = -1;
    EXPECT_EQ(parseArchive(c.word, kind, format), nullptr) << c.word;
    EXPECT_EQ(kind, c.kind) << c.word;
    EXPECT_EQ(format, c.format) << c.word;
  }
  // The unspecified value cannot be named directly, in either its short or its prefixed form, so
  // an explicit "unspecified" is refused like an unknown word.
  for (std::string bad : {"zip", "unspecified", "archive-format-unspecified", "gz"}) {
    int kind = 0, format = 0;
    error err = parseArchive(bad, kind, format);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_EQ(err->message(), "--archive takes tar, tar-gz, not \"" + bad + "\"");
  }
}

// Serves as the reference encoding, made in one call over the whole input. EVP_EncodeBlock writes
// 4 characters for each 3 input bytes, with padding, and then a NUL. The buffer is sized for that,
// and the resize drops the NUL. For example, 10 bytes give (12 / 3) * 4 + 1 = 17 bytes of room and
// n = 16.
std::string wholeBase64(std::string_view data) {
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// JSON mode encodes the content as it comes: the text is the one base64 of
// the whole, however the content is cut, and the bound on the content is
// exact.
TEST(FileReadContent, EncodesAsItComesUpToItsBound) {
  std::string data;
  // The length is 3 MiB plus 2, which is not a multiple of 3, so the encoding ends in padding. The
  // formula varies the bytes so that a mistake at a block boundary changes the text.
  for (int i = 0; i < (3 << 20) + 2; i++) data += static_cast<char>(i * 7 + i / 251);
  // Cuts of 1, 2 and 1000 bytes leave 1 or 2 bytes over at each write, and the encoder must carry
  // them into the next write. The 4 MiB cut is longer than the data, so all of it goes in one
  // write.
  for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}, size_t{262144}, size_t{4} << 20}) {
    SCOPED_TRACE(cut);
    base64Content content;
    for (size_t at = 0; at < data.size(); at += cut) {
      ASSERT_EQ(content.write(std::string_view(data).substr(at, cut)), nullptr);
    }
    content.finish();
    StringWriter text;
    ASSERT_EQ(content.writeTo(text), nullptr);
    // This uses EXPECT_TRUE rather than EXPECT_EQ so that a mismatch does not print two strings of
    // about 4 MB.
    EXPECT_TRUE(text.text == wholeBase64(data));
  }

  // The bound is inclusive: exactly 10 bytes are accepted, an empty write changes nothing, and the
  // 11th byte is refused.
  base64Content bounded(10);
  EXPECT_EQ(bounded.write("12345"), nullptr);
  EXPECT_EQ(bounded.write(""), nullptr);
  EXPECT_EQ(bounded.write("67890"), nullptr);
  error err = bounded.write("x");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(),
            "The file is longer than 10 bytes, more than --output json holds: read it in text mode or with "
            "--output-file.");
  // After the refusal the content still holds the 10 bytes it accepted, and it encodes them as
  // usual.
  bounded.finish();
  StringWriter text;
  ASSERT_EQ(bounded.writeTo(text), nullptr);
  EXPECT_EQ(text.text, "MTIzNDU2Nzg5MA==");
  // The same bound also applies to a single write that passes 1 MiB by one byte.
  EXPECT_NE(base64Content(size_t{1} << 20).write(std::string((size_t{1} << 20) + 1, 'a')), nullptr);
}

class FileViews : public ::testing::Test {
 protected:
  // The views write to the app's standard output, so pointing it at the buffer lets each test
  // compare the exact text.
  void SetUp() override { app.env.Stdout = &out; }
  App app;
  StringWriter out;
};

// Path, type, size, mode and owner are always shown; modified and sha256 appear only when set. An
// unknown type prints its number. The mode is shown in octal with at least four digits, so 0
// prints as 0000. An empty owner leaves only the colon. The label column widens to fit the longest
// label shown.
TEST_F(FileViews, RowsShowOnlyWhatIsSet) {
  sv1::FileInfo bare;
  bare.set_path("/x");
  bare.set_type(static_cast<sv1::FileType>(9));
  bare.set_mode(02541);
  ASSERT_EQ(writeFileInfo(app, bare), nullptr);
  EXPECT_EQ(out.text, "path   /x\ntype   9\nsize   0\nmode   2541\nowner  :\n");

  out.text.clear();
  sv1::FileInfo full;
  full.set_path("/srv/app.py");
  full.set_type(sv1::FILE_TYPE_SYMLINK);
  full.set_size_bytes(5);
  full.set_mode(0);
  full.set_owner("u");
  full.mutable_modify_time()->set_seconds(1767261600);
  full.set_sha256("ab12");
  ASSERT_EQ(writeFileInfo(app, full), nullptr);
  EXPECT_EQ(out.text,
            "path      /srv/app.py\ntype      SYMLINK\nsize      5\nmode      0000\nowner     u:\n"
            "modified  2026-01-01T10:00:00Z\nsha256    ab12\n");
}

// With no rows only the header is printed, each column as wide as its title plus two spaces.
TEST_F(FileViews, Table) {
  ASSERT_EQ(writeFileTable(app, {}), nullptr);
  EXPECT_EQ(out.text, "TYPE  MODE  SIZE  MODIFIED  PATH\n");
  out.text.clear();
  sv1::FileInfo a, b;
  a.set_path("/a");
  a.set_type(sv1::FILE_TYPE_OTHER);
  a.set_mode(0640);
  a.set_size_bytes(123456);
  b.set_path("/b c");
  b.set_type(sv1::FILE_TYPE_UNSPECIFIED);
  b.mutable_modify_time()->set_seconds(1767261600);
  // Each column widens to its longest cell. An unset modify time leaves a blank cell, an unset
  // mode prints 0000, and a path containing a blank is printed unquoted.
  ASSERT_EQ(writeFileTable(app, {a, b}), nullptr);
  EXPECT_EQ(out.text,
            "TYPE         MODE  SIZE    MODIFIED              PATH\n"
            "OTHER        0640  123456                        /a\n"
            "UNSPECIFIED  0000  0       2026-01-01T10:00:00Z  /b c\n");
}

}  // namespace
}  // namespace kovra::cli
