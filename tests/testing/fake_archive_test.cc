// The fake file service's archives against the system's tar, both ways:
// what the fake packs the system lists and extracts, and what the system
// packs the fake reads back entry by entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/fake_archive.h"

namespace kovra::fake {
namespace {

// Runs a shell command and returns its standard output; a nonzero exit fails the test through
// pclose, and an empty string comes back if popen fails.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Archives : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the new directory's path afterwards;
    // each test gets a fresh directory that TearDown removes.
    char tmpl[] = "/tmp/kovra-archive-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { Shell("rm -rf '" + dir + "'"); }
  std::string dir;
};

// The last path component alone is 134 characters, past the 100-byte name field of a ustar header,
// so this name needs a long-name extension in both directions.
const std::string kLong = std::string(120, 'n') + "/" + std::string(130, 'm') + ".txt";

TEST_F(Archives, SystemTarReadsWhatTheFakePacks) {
  std::string binary;
  // All 256 byte values, so any byte the writer or reader alters shows up in the comparison.
  for (int i = 0; i < 256; i++) binary += static_cast<char>(i);
  // Tar type flags: '5' directory, '0' regular file, '2' symbolic link; the link's target goes in
  // the seventh field and a file's content in the eighth.
  std::vector<TarEntry> entries = {
      {"app", '5', 0755, "user", "user", 1767261600, "", ""},
      {"app/bytes.bin", '0', 0600, "user", "user", 1767261600, "", binary},
      {"app/link", '2', 0777, "user", "user", 1767261600, "bytes.bin", ""},
      {"app/" + kLong, '0', 0644, "user", "user", 1767261600, "", "long\n"},
  };
  // Each pass writes its own archive file and extracts into its own directory, so the two passes
  // do not disturb each other.
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "tar.gz" : "tar");
    std::string bytes = WriteTar(entries);
    if (gz) bytes = Gzip(bytes);
    std::string file = dir + (gz ? "/a.tgz" : "/a.tar");
    std::ofstream(file, std::ios::binary) << bytes;
    std::string listing = Shell("tar -t" + std::string(gz ? "z" : "") + "f '" + file + "'");
    // tar -t lists entries in archive order with a slash after a directory, so this also checks
    // that WriteTar keeps the given order.
    EXPECT_EQ(listing, "app/\napp/bytes.bin\napp/link\napp/" + kLong + "\n");
    std::string out = dir + (gz ? "/gz" : "/plain");
    Shell("mkdir '" + out + "' && tar -x" + std::string(gz ? "z" : "") + "f '" + file + "' -C '" + out + "'");
    EXPECT_EQ(Slurp(out + "/app/bytes.bin"), binary);
    EXPECT_EQ(Slurp(out + "/app/" + kLong), "long\n");
    EXPECT_EQ(Shell("readlink '" + out + "/app/link'"), "bytes.bin\n");
    // stat -c %a prints the octal mode, showing that 0600 survived extraction.
    EXPECT_EQ(Shell("stat -c %a '" + out + "/app/bytes.bin'"), "600\n");
  }
}

TEST_F(Archives, FakeReadsWhatSystemTarPacks) {
  // Builds src/d with the long-named file under a 120-character directory, a file f with mode 640
  // and a symbolic link l pointing to f.
  Shell("mkdir -p '" + dir + "/src/d/" + kLong.substr(0, 120) + "' && printf 'x\\n' > '" + dir + "/src/d/" + kLong +
        "' && printf abc > '" + dir + "/src/d/f' && chmod 640 '" + dir + "/src/d/f' && ln -s f '" + dir + "/src/d/l'");
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    std::string file = dir + "/" + format + ".tgz";
    bool ustar = format == "ustar";  // ustar cannot hold the long name
    // For ustar only d/f and d/l are archived, so the directory and long-name checks run for gnu
    // and pax alone.
    Shell("tar -czf '" + file + "' --format=" + format + " -C '" + dir + "/src' " + (ustar ? "d/f d/l" : "d"));
    std::string plain, error;
    ASSERT_TRUE(Gunzip(Slurp(file), &plain, &error)) << error;
    std::vector<TarEntry> entries;
    ASSERT_TRUE(ReadTar(plain, &entries, &error)) << error;
    std::map<std::string, TarEntry> by_name;
    // Keyed by name so the checks do not depend on the order in which system tar wrote the
    // entries.
    for (auto& e : entries) by_name[e.name] = e;
    ASSERT_TRUE(by_name.count("d/f"));
    EXPECT_EQ(by_name["d/f"].content, "abc");
    EXPECT_EQ(by_name["d/f"].mode, 0640);
    EXPECT_EQ(by_name["d/l"].type, '2');
    EXPECT_EQ(by_name["d/l"].link, "f");
    if (!ustar) {
      EXPECT_EQ(by_name["d"].type, '5');
      EXPECT_EQ(by_name["d/" + kLong].content, "x\n");
    }
  }
  std::vector<TarEntry> entries;
  std::string plain, error;
  // 1024 bytes is the size of two tar blocks but holds no valid header, so ReadTar must report
  // failure rather than an empty archive; Gunzip likewise rejects text without a gzip header.
  EXPECT_FALSE(ReadTar(std::string(1024, 'z'), &entries, &error));
  EXPECT_FALSE(Gunzip("not gzip", &plain, &error));
}

}  // namespace
}  // namespace kovra::fake
