// The file commands through the real binary against the fake platform's
// in-memory file trees: the one-call commands, reads and writes as streams,
// archives and copies between sandboxes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <google/protobuf/util/time_util.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "kovra/sandbox/v1/file_service.pb.h"
#include "testing/fake_file_service.h"
#include "testing/fake_sandbox_service.h"
#include "tests/e2e/harness_support.h"
#include "tests/e2e/terminal_session.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;
using fake::FakeFileService;
using ::testing::HasSubstr;
using json = nlohmann::json;

// Every full sandbox name is built from this project. The tests type only "sb" or "other" on the
// command line and expect requests to carry SB, so the binary resolves a short id against the
// organization and project set in SetUp.
const std::string project = "organizations/acme/projects/p1";
const std::string SB = project + "/sandboxes/sb";
// Calls are found in the harness log by full gRPC method name, so methods + "ListFiles" is
// "/kovra.sandbox.v1.FileService/ListFiles".
const std::string methods = "/kovra.sandbox.v1.FileService/";
// Writes go out in pieces of this many bytes (256 KiB). WriteChunks expects for example kChunk + 1
// bytes to travel as {kChunk, 1}, and 3 * kChunk bytes as three full pieces.
constexpr size_t kChunk = 262144;

// Hex digest to compare with the sha256 fields the service returns and the program prints.
// EVP_Digest fills d and sets n to the digest length, 32 bytes for SHA-256, so the result is 64
// lowercase hex characters.
std::string sha256(std::string_view data) {
  unsigned char d[32];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned i = 0; i < n; i++) {
    // hex has room for the two digits and the terminator that snprintf always writes.
    snprintf(hex, sizeof hex, "%02x", d[i]);
    out += hex;
  }
  return out;
}

// Reads the whole file in binary mode, so large random contents and every byte value compare
// exactly.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and writes in binary. The stream is a temporary, so it is closed and flushed at the
// end of the statement, before any later read of the file.
void spit(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Deterministic pseudo-random content: the same seed always gives the same bytes, and different
// seeds keep old and new contents apart. Each 64-bit draw fills 8 bytes, and every tail byte takes
// the low byte of its own draw. For n = 11: one draw fills bytes 0..7, then three draws fill bytes
// 8, 9 and 10.
std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    memcpy(&out[i], &v, 8);
  }
  // n - n % 8 is where the whole 8-byte words stop, for example 8 when n is 11. When n is a
  // multiple of 8 this loop does nothing.
  for (size_t i = n - n % 8; i < n; i++) out[i] = static_cast<char>(gen());
  return out;
}

// Runs a command through /bin/sh and returns its standard output only. Callers that want error
// text append "2>&1", as the ext2 setup does. status receives pclose's raw wait status, which is 0
// only for a clean exit 0.
std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// Names in a directory, sorted, without "." or "..". Tests compare them with a fixed list to prove
// that no temporary file was left beside a target.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own harness with a fake platform, a temporary directory `local` for files on
// this machine, and the environment the program runs with.
class Files : public ::testing::Test {
 protected:
  // Without a built binary the whole test is skipped rather than failed. The API key, organization
  // and project go into opts.env, which every run and runAsUser passes on.
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_ORGANIZATION"] = "acme";
    opts.env["KOVRA_PROJECT"] = "p1";
    // The fake file service that tests seed with trees, script answers through, and inspect for
    // writes. It must exist, or every later step would dereference null.
    files = h.fake().service<FakeFileService>();
    ASSERT_NE(files, nullptr);
    // The sandboxes the tests use, running, as the platform needs them.
    for (const std::string& name : {SB, project + "/sandboxes/other"}) {
      // Both sandboxes are registered as running in the fake sandbox service. "other" is the
      // source sandbox for copy-from-sandbox.
      sv1::Sandbox s;
      s.set_name(name);
      s.set_state(sv1::SANDBOX_STATE_RUNNING);
      h.fake().service<fake::FakeSandboxService>()->Put(s);
    }
  }

  // The last request of a method the fake received.
  template <class Request>
  Request last(const std::string& method) {
    // Takes the latest logged call of the method and parses its request. With no call, or a failed
    // parse, it records a non-fatal failure and returns a default request, so the field checks
    // after it fail instead of crashing.
    auto calls = h.log().Calls(methods + method);
    Request req;
    EXPECT_FALSE(calls.empty()) << method;
    if (!calls.empty()) {
      EXPECT_TRUE(calls.back().ParseRequest(&req));
    }
    return req;
  }
  // Counts every logged FileService call of any method. Tests use it to prove that a usage error
  // stops before the network: the count must stay 0.
  size_t fileCalls() {
    size_t n = 0;
    for (const auto& c : h.log().Calls()) n += c.method.starts_with(methods) ? 1 : 0;
    return n;
  }

  // Works on a copy of opts, so the stdin text and timeout of one run never reach another. The 120
  // s timeout leaves room for the 100 MiB round trip. No `in` means the run gets no stdin text.
  RunResult run(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) {
    RunOptions o = opts;
    o.stdin_text = std::move(in);
    o.timeout = std::chrono::milliseconds(120000);
    return h.Run(args, o);
  }

  // Makes ready an ordinary user's runs: this process's own when it is not
  // root, else the program started as user, with a home and settings of its
  // own. Gives why that cannot be, or "".
  std::string ordinaryUser() {
    // root_, setpriv_ and userHome_ are filled here, so this must be called before runAsUser;
    // until then runAsUser just runs as this process.
    root_ = geteuid() == 0;
    // The first executable path found wins, because setpriv_ is set only while still empty.
    for (const std::string p : {"/usr/bin/setpriv", "/bin/setpriv"}) {
      if (setpriv_.empty() && access(p.c_str(), X_OK) == 0) setpriv_ = p;
    }
    // Opens the test directory to others (0755) so that uid 65534 can reach the files placed under
    // it.
    if (chmod(local.path().c_str(), 0755) != 0) return "cannot open the test directory to other users";
    userHome_ = local.path() + "/home";
    std::filesystem::create_directory(userHome_);
    // As root the home is given to the ordinary user. Otherwise it is chowned to this process's
    // own ids, which is allowed and changes nothing.
    if (chown(userHome_.c_str(), root_ ? user : geteuid(), root_ ? user : getegid()) != 0) return "cannot chown";
    if (root_ && setpriv_.empty()) return "setpriv is not installed, so the program cannot be run as an ordinary user";
    // Runs --help as the user to prove the binary and its directories can be reached, before any
    // case relies on it.
    if (root_ && runAsUser({"--help"}).status != 0)
      return "the kovra binary cannot be run by user " + std::to_string(user) + " here";
    return "";
  }
  // Without root, the process is already ordinary and runs normally. As root, setpriv drops the
  // real and effective uid and gid to `user` and clears the supplementary groups. HOME and
  // KOVRA_CONFIG_DIR point at the user's own home, so root's settings are never read. No stdin is
  // given.
  RunResult runAsUser(const std::vector<std::string>& args) {
    if (!root_) return run(args);
    auto env = h.Environment();
    for (const auto& [k, v] : opts.env) env[k] = v;
    env["HOME"] = env["KOVRA_CONFIG_DIR"] = userHome_;
    std::vector<std::string> entries;
    // setpriv receives the environment as "KEY=value" entries built from the merged map, where
    // opts.env overrides the harness's values.
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<std::string> words = {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                                      "--clear-groups", "--", Harness::Binary()};
    words.insert(words.end(), args.begin(), args.end());
    return RunProgram(setpriv_, words, entries, std::nullopt, std::chrono::seconds(120));
  }
  // Used as both uid and gid when giving files away, and as the uid inside the ACL test.
  static constexpr uid_t user = 65534;  // nobody

  // A fresh harness per test, so call logs and fake trees never carry over between tests.
  Harness h;
  RunOptions opts;
  TempDir local;
  FakeFileService* files = nullptr;

 private:
  // Stays false until ordinaryUser runs, so runAsUser falls back to run before then.
  bool root_ = false;
  std::string setpriv_, userHome_;
};

// ---- the one-call commands

TEST_F(Files, InfoRowsAndJson) {
  // A directory entry placed straight into the fake tree. The size and time in the expected rows
  // come from the fake's defaults.
  FakeFileService::Entry dir;
  dir.type = sv1::FILE_TYPE_DIRECTORY;
  dir.mode = 0755;
  dir.owner = dir.group = "u";
  files->Put(SB, "/srv/app", dir);
  // "info" is an alias that also reaches get-info. --as-root is sent as the request's as_root
  // field.
  auto r = run({"file", "info", "sb", "/srv/app", "--as-root"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Labels are padded to the widest label plus two spaces: "modified" has 8 characters, so values
  // start in column 10. The mode is printed in octal, zero-padded to four digits.
  EXPECT_EQ(r.out,
            "path      /srv/app\n"
            "type      DIRECTORY\n"
            "size      4096\n"
            "mode      0755\n"
            "owner     u:u\n"
            "modified  2026-01-01T10:00:00Z\n");
  auto req = last<sv1::GetFileInfoRequest>("GetFileInfo");
  EXPECT_EQ(req.sandbox(), SB);
  EXPECT_EQ(req.path(), "/srv/app");
  EXPECT_TRUE(req.as_root());

  // Only the rows that have a value: a set-uid mode, no owner, time or digest.
  sv1::FileInfo bare;
  bare.set_path("/x");
  bare.set_type(sv1::FILE_TYPE_FILE);
  bare.set_mode(02541);
  // The fake answers GetFileInfo with this bare message instead of looking in its tree, so the
  // printing of missing fields is what gets tested.
  files->Answer("GetFileInfo", bare);
  r = run({"file", "get-info", "sb", "/x"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only five rows, so the widest label is "owner" and values start at column 7. Mode 02541 prints
  // as 2541 with its set-gid digit. The empty owner and group still print as ":".
  EXPECT_EQ(r.out, "path   /x\ntype   FILE\nsize   0\nmode   2541\nowner  :\n");

  files->PutFile(SB, "/srv/five", "12345");
  r = run({"file", "info", "sb", "/srv/five", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Proto JSON prints int64 fields as strings, hence "5" in quotes, with a two-space indent. Enums
  // use their full names.
  EXPECT_THAT(r.out, HasSubstr("\n  \"sizeBytes\": \"5\",\n"));
  auto j = json::parse(r.out);
  EXPECT_EQ(j["type"], "FILE_TYPE_FILE");
  EXPECT_EQ(j["sha256"], sha256("12345"));
  EXPECT_EQ(j["modifyTime"], "2026-01-01T10:00:00Z");
}

// The service's own message and reason reach stderr with exit status 1. In JSON mode a failure
// prints nothing on stdout.
TEST_F(Files, ServiceErrorsOfReadsPassUnchanged) {
  auto r = run({"file", "info", "sb", "/nowhere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("/nowhere: no such file or directory"));
  EXPECT_THAT(r.err, HasSubstr("PATH_NOT_FOUND"));
  r = run({"file", "search", "sb", "/nowhere", "x", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("PATH_NOT_FOUND"));
  EXPECT_EQ(r.out, "");
}

TEST_F(Files, ListPagesAndTable) {
  // The empty directory and three entries under /srv/app with their own modes. The fake lists
  // entries by path, which gives the order rowA, rowB, rowL.
  files->PutDirectory(SB, "/srv/empty");
  files->PutFile(SB, "/srv/app/a.py", "print(1)\n");
  files->PutFile(SB, "/srv/app/b.txt", std::string(12345, 'b'), 0600);
  files->PutDirectory(SB, "/srv/app/lib", 0750);
  // Each column is as wide as its widest cell plus two spaces: "DIRECTORY" sets the TYPE column,
  // and "12345" sets SIZE.
  const std::string header = "TYPE       MODE  SIZE   MODIFIED              PATH\n";
  const std::string rowA = "FILE       0644  9      2026-01-01T10:00:00Z  /srv/app/a.py\n";
  const std::string rowB = "FILE       0600  12345  2026-01-01T10:00:00Z  /srv/app/b.txt\n";
  const std::string rowL = "DIRECTORY  0750  4096   2026-01-01T10:00:00Z  /srv/app/lib\n";

  auto r = run({"file", "list", "sb", "/srv/app"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header + rowA + rowB + rowL);
  EXPECT_EQ(r.err, "");
  auto req = last<sv1::ListFilesRequest>("ListFiles");
  EXPECT_EQ(req.path(), "/srv/app");
  // With no --page-size the request carries 0, so the service picks the size. Here one page holds
  // all three entries and no hint is printed.
  EXPECT_EQ(req.page_size(), 0);

  // One page and the hint, with the size passed on.
  r = run({"file", "list", "sb", "/srv/app", "--page-size", "2"});
  // The log now holds two ListFiles calls, this run's and the first run's. The token names the
  // next entry index, so after two entries it is page-2.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h.log().Count(methods + "ListFiles"), 2u);
  EXPECT_EQ(r.err, "More on the next page: --page-token page-2 (or --all for every page)\n");
  EXPECT_EQ(last<sv1::ListFilesRequest>("ListFiles").page_size(), 2);

  // Every page into one table, then one JSON answer without a token.
  r = run({"file", "list", "sb", "/srv/app", "--page-size", "1", "--all"});
  // With page size 1 there are three pages, so three more calls (5 in all). The last call carried
  // page-2, and its answer has no token, which ends the loop.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h.log().Count(methods + "ListFiles"), 5u);
  EXPECT_EQ(r.out, header + rowA + rowB + rowL);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(last<sv1::ListFilesRequest>("ListFiles").page_token(), "page-2");
  r = run({"file", "list", "sb", "/srv/app", "--page-size", "2", "--all", "-o", "json"});
  // In JSON, --all merges the pages into one files array and drops nextPageToken.
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = json::parse(r.out);
  EXPECT_EQ(j["files"].size(), 3u);
  EXPECT_FALSE(j.contains("nextPageToken"));

  // An empty directory: the header alone. No directory: the home.
  r = run({"file", "list", "sb", "/srv/empty"});
  // An empty result still prints the header, with columns as wide as their titles.
  EXPECT_EQ(r.out, "TYPE  MODE  SIZE  MODIFIED  PATH\n");
  r = run({"file", "list", "sb", "-r", "--page-token", "page-0"});
  // With no path argument the request path is "". -r sets recursive, and --page-token is passed
  // through as given.
  ASSERT_EQ(r.status, 0) << r.err;
  req = last<sv1::ListFilesRequest>("ListFiles");
  EXPECT_EQ(req.path(), "");
  EXPECT_TRUE(req.recursive());
  EXPECT_EQ(req.page_token(), "page-0");
}

TEST_F(Files, CreateDirectoryAndModes) {
  // "0o750" is octal with a prefix. -p sets create_parents. The answer is printed with the same
  // rows as info.
  auto r = run({"file", "mkdir", "sb", "/srv/x/y", "--mode", "0o750", "-p", "--request-id", "q1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = last<sv1::CreateDirectoryRequest>("CreateDirectory");
  EXPECT_EQ(req.mode(), 0750);
  EXPECT_TRUE(req.create_parents());
  EXPECT_EQ(req.request_id(), "q1");
  EXPECT_THAT(r.out, HasSubstr("type      DIRECTORY\n"));
  EXPECT_THAT(r.out, HasSubstr("mode      0750\n"));
  ASSERT_TRUE(files->Get(SB, "/srv/x/y"));

  // No --mode: 0, the service's default; a fresh request id each time.
  r = run({"file", "create-directory", "sb", "/srv/z"});
  // Without --mode the request carries 0 and the fake applies 0755. A missing --request-id becomes
  // a random version-4 UUID, checked by the pattern.
  ASSERT_EQ(r.status, 0) << r.err;
  req = last<sv1::CreateDirectoryRequest>("CreateDirectory");
  EXPECT_EQ(req.mode(), 0);
  EXPECT_THAT(req.request_id(),
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(files->Get(SB, "/srv/z")->mode, 0755);

  // Bad modes are usage errors before any call.
  h.log().Clear();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"file", "chmod", "sb", "/x", "0x1ff"},
       "Error: a mode is octal permission bits such as 644 or 0o600, not \"0x1ff\"\n"},
      {{"file", "set-permissions", "sb", "/x", "10000"},
       "Error: a mode is octal permission bits such as 644 or 0o600, not \"10000\"\n"},
      {{"file", "mkdir", "sb", "/x", "--mode", "8"},
       "Error: a mode is octal permission bits such as 644 or 0o600, not \"8\"\n"},
      {{"file", "write", "sb", "/x", "--mode", "0o"},
       "Error: a mode is octal permission bits such as 644 or 0o600, not \"0o\"\n"},
  };
  // Every case gets empty stdin and must fail as a usage error before any call, shown by fileCalls
  // staying 0 afterwards.
  for (const auto& c : cases) {
    auto u = run(c.args, "");
    EXPECT_EQ(u.status, 2) << c.args[1];
    EXPECT_TRUE(u.err.starts_with(c.err)) << u.err;
  }
  EXPECT_EQ(fileCalls(), 0u);

  files->PutFile(SB, "/srv/run.sh", "#!/bin/sh\n", 0644);
  // "+755" is accepted and sent as 0755. -r becomes recursive, and a request id is still
  // generated.
  r = run({"file", "chmod", "sb", "/srv/run.sh", "+755", "-r"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto sp = last<sv1::SetFilePermissionsRequest>("SetFilePermissions");
  EXPECT_EQ(sp.mode(), 0755);
  EXPECT_TRUE(sp.recursive());
  EXPECT_FALSE(sp.request_id().empty());
  EXPECT_EQ(files->Get(SB, "/srv/run.sh")->mode, 0755);
}

TEST_F(Files, DeleteMoveCopy) {
  files->PutFile(SB, "/home/user/rel", "r");
  // The relative path goes out as typed and is echoed in the output, while the fake's entry at
  // /home/user/rel is the one removed.
  auto r = run({"file", "delete", "sb", "./rel"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  ./rel\n");
  EXPECT_FALSE(files->Get(SB, "/home/user/rel"));
  files->PutDirectory(SB, "/d");
  r = run({"file", "delete", "sb", "/d", "-r", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // JSON output of delete holds only the path, two-space indented.
  EXPECT_EQ(json::parse(r.out), json({{"path", "/d"}}));
  EXPECT_THAT(r.out, HasSubstr("\n  \"path\": \"/d\"\n"));
  EXPECT_TRUE(last<sv1::DeleteFileRequest>("DeleteFile").recursive());

  files->PutFile(SB, "/a/f", "abc");
  // -r copies the tree, -p creates /b. overwrite stays false unless asked for, and the given
  // request id is used unchanged.
  r = run({"file", "copy", "sb", "/a", "/b/c", "-r", "-p", "--request-id", "c1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto cp = last<sv1::CopyFileRequest>("CopyFile");
  EXPECT_EQ(cp.source_path(), "/a");
  EXPECT_EQ(cp.destination_path(), "/b/c");
  EXPECT_TRUE(cp.recursive());
  EXPECT_TRUE(cp.create_parents());
  EXPECT_FALSE(cp.overwrite());
  EXPECT_EQ(cp.request_id(), "c1");
  EXPECT_EQ(files->Content(SB, "/b/c/f"), "abc");
  EXPECT_THAT(r.out, HasSubstr("path      /b/c\n"));

  // /a/f is still there from the copy, so the move needs --overwrite. The source name is gone
  // afterwards.
  r = run({"file", "move", "sb", "/b/c/f", "/a/f", "--overwrite", "--as-root"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto mv = last<sv1::MoveFileRequest>("MoveFile");
  EXPECT_TRUE(mv.overwrite());
  EXPECT_TRUE(mv.as_root());
  EXPECT_FALSE(files->Get(SB, "/b/c/f"));
  EXPECT_THAT(r.out, HasSubstr("path      /a/f\n"));

  // move takes no --recursive.
  r = run({"file", "move", "sb", "/a", "/b", "-r"});
  // move rejects -r as a usage error with status 2.
  EXPECT_EQ(r.status, 2);
}

TEST_F(Files, MutationFailures) {
  // A failure that surely happened is the service's error.
  auto r = run({"file", "delete", "sb", "/nowhere", "--request-id", "q"});
  // A NOT_FOUND failure is certain to have happened, so no hint to repeat with the request id is
  // printed.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("/nowhere: no such file or directory"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("--request-id")));
  r = run({"file", "delete", "sb", "/nowhere", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // In JSON mode the error is an object on stderr with the gRPC code name and the service's
  // reason.
  auto e = json::parse(r.err)["error"];
  EXPECT_EQ(e["code"], "NOT_FOUND");
  EXPECT_EQ(e["reason"], "PATH_NOT_FOUND");

  // One whose outcome is unknown tells to repeat with the same request id.
  for (std::string method : {"CreateDirectory", "DeleteFile", "MoveFile", "CopyFile", "SetFilePermissions",
                             "ReplaceInFiles", "CopyFilesFromSandbox"}) {
    // Every mutating method is scripted to fail with code 4 and message "slow", a failure the
    // program reports as of unknown outcome.
    h.fake().Script(methods + method, fake::Scripted::Fail(4, "slow"));
  }
  std::vector<std::vector<std::string>> commands = {
      {"mkdir", "sb", "/n"},
      {"delete", "sb", "/n"},
      {"move", "sb", "/n", "/m"},
      {"copy", "sb", "/n", "/m"},
      {"chmod", "sb", "/n", "600"},
      {"replace", "sb", "/n", "a", "b"},
      {"copy-from-sandbox", "sb", "other", "/n", "/m"},
  };
  // Each command gets the "file" prefix and a fixed request id. Its stderr must name that same id,
  // so the user can repeat the call without applying it twice.
  for (auto args : commands) {
    args.insert(args.begin(), "file");
    args.push_back("--request-id");
    args.push_back("rq-7");
    r = run(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_THAT(r.err, HasSubstr("--request-id rq-7")) << args[1];
  }
}

TEST_F(Files, SearchFindReplace) {
  // Three files directly under /srv and one in sub. Without -r, sub/c.py is not searched, and
  // notes.txt has no match.
  files->PutFile(SB, "/srv/a.py", "import os\nx = 1\ny = 2\nx = 3\n");
  files->PutFile(SB, "/srv/b.py", "x = 4\n");
  files->PutFile(SB, "/srv/sub/c.py", "x = 5\n");
  files->PutFile(SB, "/srv/notes.txt", "nothing\n");

  auto r = run({"file", "search", "sb", "/srv", "^x"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each match is printed as path:line:text, with lines numbered from 1.
  EXPECT_EQ(r.out, "/srv/a.py:2:x = 1\n/srv/a.py:4:x = 3\n/srv/b.py:1:x = 4\n");
  EXPECT_EQ(r.err, "");

  // Cut short by a limit: the matches, a note, status 0; in JSON no note.
  r = run(
      {"file", "search", "sb", "/srv", "^x", "-r", "--max-results", "2", "--max-files", "7", "--max-bytes", "9000"});
  // The two matches in a.py reach --max-results 2. The note goes to stderr and the status stays 0.
  // The three limits are sent as given.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/srv/a.py:2:x = 1\n/srv/a.py:4:x = 3\n");
  EXPECT_EQ(r.err, "kovra: a limit ended the search after 2 files; raise --max-results, --max-files or --max-bytes\n");
  auto sr = last<sv1::SearchFilesRequest>("SearchFiles");
  EXPECT_EQ(sr.pattern(), "^x");
  EXPECT_TRUE(sr.recursive());
  EXPECT_EQ(sr.max_results(), 2);
  EXPECT_EQ(sr.max_files(), 7);
  EXPECT_EQ(sr.max_bytes(), 9000);
  // In JSON the limit shows only as "truncated": true, with nothing on stderr.
  r = run({"file", "search", "sb", "/srv", "^x", "--max-results", "1", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(json::parse(r.out)["truncated"], true);

  // find matches names against a glob. The a.py size 28 is 10 + 6 + 6 + 6 bytes of its four lines.
  // The note names only the limit that was set.
  r = run({"file", "find", "sb", "/srv", "*.py", "-r", "--max-results", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "TYPE  MODE  SIZE  MODIFIED              PATH\n"
            "FILE  0644  28    2026-01-01T10:00:00Z  /srv/a.py\n"
            "FILE  0644  6     2026-01-01T10:00:00Z  /srv/b.py\n");
  EXPECT_EQ(r.err, "kovra: a limit ended the search; raise --max-results\n");
  EXPECT_EQ(last<sv1::FindFilesRequest>("FindFiles").name_pattern(), "*.py");
  r = run({"file", "find", "sb", "/srv", "*.txt", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto found = json::parse(r.out);
  // Non-recursive, so only notes.txt matches. An uncut result has no "truncated" key at all.
  EXPECT_EQ(found["files"][0]["path"], "/srv/notes.txt");
  EXPECT_FALSE(found.contains("truncated"));

  // The replacement keeps the digit through \1, which reaches the service unchanged. The summary
  // counts 2 + 1 + 1 = 4 replacements in 3 files, out of the 4 files read, notes.txt included.
  r = run({"file", "replace", "sb", "/srv", "^x = (\\d)", "z = \\1", "-r", "--request-id", "rp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/srv/a.py: 2\n/srv/b.py: 1\n/srv/sub/c.py: 1\n4 replacements in 3 files of 4 read\n");
  EXPECT_EQ(files->Content(SB, "/srv/a.py"), "import os\nz = 1\ny = 2\nz = 3\n");
  auto rr = last<sv1::ReplaceInFilesRequest>("ReplaceInFiles");
  EXPECT_EQ(rr.replacement(), "z = \\1");
  EXPECT_EQ(rr.request_id(), "rp");

  r = run({"file", "replace", "sb", "/srv/b.py", "z", "x", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // b.py now holds "z = 4", so one replacement. int64 counts are JSON strings, while filesScanned
  // is a plain number.
  EXPECT_EQ(json::parse(r.out), json::parse(R"({"files": [{"path": "/srv/b.py", "replacements": "1"}],
                                                "filesScanned": 1, "replacements": "1"})"));
  r = run({"file", "replace", "sb", "/srv", "nomatch", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no -r only the three files directly under /srv are read. Nothing matches, so stdout has
  // only the summary.
  EXPECT_EQ(r.out, "0 replacements in 0 files of 3 read\n");
  EXPECT_EQ(r.err, "");
}

// ---- reads

TEST_F(Files, UsageErrorsMakeNoCall) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"file", "info", "sb"}, "Error: \"kovra file get-info\" takes 2 argument(s), got 1\n"},
      {{"file", "list"}, "Error: \"kovra file list\" takes 1 to 2 argument(s), got 0\n"},
      {{"file", "mkdir", "sb", "/a", "/b"}, "Error: \"kovra file create-directory\" takes 2 argument(s), got 3\n"},
      {{"file", "move", "sb", "/a"}, "Error: \"kovra file move\" takes 3 argument(s), got 2\n"},
      {{"file", "chmod", "sb", "/a"}, "Error: \"kovra file set-permissions\" takes 3 argument(s), got 2\n"},
      {{"file", "replace", "sb", "/a", "x"}, "Error: \"kovra file replace\" takes 4 argument(s), got 3\n"},
      {{"file", "find", "sb", "/a"}, "Error: \"kovra file find\" takes 3 argument(s), got 2\n"},
      {{"file", "read", "sb", "/a", "/b"}, "Error: \"kovra file read\" reads one path, or several with --archive\n"},
      {{"file", "read", "sb", "/a", "--archive", "zip"}, "Error: --archive takes tar, tar-gz, not \"zip\"\n"},
      {{"file", "read", "sb"}, "Error: \"kovra file read\" takes at least 2 arguments, got 1\n"},
      {{"file", "copy-from-sandbox", "sb", "other", "/a"},
       "Error: \"kovra file copy-from-sandbox\" takes at least 4 arguments, got 3\n"},
      {{"file", "write", "sb", "/a", "b", "c"}, "Error: \"kovra file write\" takes 2 to 3 argument(s), got 4\n"},
      {{"file", "write", "sb", "/a", "--archive", "rar"}, "Error: --archive takes tar, tar-gz, not \"rar\"\n"},
  };
  // Each case is refused with exit 2 before any call. The message names the canonical subcommand:
  // info is get-info, mkdir is create-directory, chmod is set-permissions. Empty stdin keeps write
  // from waiting.
  for (const auto& c : cases) {
    auto r = run(c.args, "");
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  EXPECT_EQ(fileCalls(), 0u);
}

TEST_F(Files, ReadArchiveWordsAndBytes) {
  files->PutFile(SB, "/a", "alpha\n");
  files->PutFile(SB, "/b/inner", std::string(300000, 'x'));
  // Archive format words are accepted in any letter case, with hyphens or underscores, and with or
  // without the enum prefix. Several paths require --archive and go out in order.
  for (std::string word : {"TAR_GZ", "tar-gz", "archive-format-tar-gz", "Tar_Gz"}) {
    auto r = run({"file", "read", "sb", "/a", "/b", "--archive", word});
    ASSERT_EQ(r.status, 0) << r.err;
    auto req = last<sv1::ReadFileRequest>("ReadFile");
    EXPECT_EQ(req.kind(), sv1::FILE_CONTENT_KIND_ARCHIVE) << word;
    EXPECT_EQ(req.archive_format(), sv1::ARCHIVE_FORMAT_TAR_GZ) << word;
    EXPECT_THAT(req.paths(), ::testing::ElementsAre("/a", "/b"));
  }
  // The bytes on stdout are the archive unchanged: the system's tar lists and
  // extracts them.
  for (std::string word : {"tar", "tar-gz"}) {
    // The archive bytes must be byte-exact on stdout, so the system tar can list and extract both
    // formats with the same command.
    auto r = run({"file", "read", "sb", "/a", "/b", "--archive", word});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string file = local.path() + "/out-" + word;
    spit(file, r.out);
    // The 300000-byte inner file has to come through whole after extraction, along with the
    // directory entry b/.
    EXPECT_EQ(shell("tar -tf '" + file + "'"), "a\nb/\nb/inner\n");
    std::string dir = local.path() + "/x-" + word;
    std::filesystem::create_directory(dir);
    int status = 0;
    shell("tar -xf '" + file + "' -C '" + dir + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slurp(dir + "/a"), "alpha\n");
    EXPECT_EQ(slurp(dir + "/b/inner"), std::string(300000, 'x'));
  }
  auto req = last<sv1::ReadFileRequest>("ReadFile");
  EXPECT_EQ(req.archive_format(), sv1::ARCHIVE_FORMAT_TAR_GZ);
  // Without a chunk size option the request carries 0.
  EXPECT_EQ(req.options().chunk_size_bytes(), 0);
}

TEST_F(Files, ReadJsonAndOutputFile) {
  files->PutFile(SB, "/h", "hello");
  files->PutFile(SB, "/empty", "");
  auto r = run({"file", "read", "sb", "/h", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // ordered_json keeps the printed key order, so "info" must come before "content".
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("info", "content"));
  // The content is standard base64 of "hello".
  EXPECT_EQ(j["content"], "aGVsbG8=");
  // info is sorted by name at every level, with proto JSON's values.
  keys.clear();
  for (const auto& [k, v] : j["info"].items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("files", "kind", "sha256", "sizeBytes"));
  keys.clear();
  for (const auto& [k, v] : j["info"]["files"][0].items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ::testing::ElementsAre("group", "mode", "modifyTime", "owner", "path", "sha256", "sizeBytes", "type"));
  EXPECT_EQ(j["info"]["sizeBytes"], "5");
  EXPECT_EQ(j["info"]["kind"], "FILE_CONTENT_KIND_FILE");
  EXPECT_EQ(j["info"]["sha256"], sha256("hello"));

  // An empty file prints no content key, only info.
  r = run({"file", "read", "sb", "/empty", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j.size(), 1u);
  EXPECT_TRUE(j.contains("info"));

  std::string out = local.path() + "/h.out";
  // With --output-file, JSON gives the written path as "outputFile" in place of "content". In text
  // mode nothing at all is printed.
  r = run({"file", "read", "sb", "/h", "--output-file", out, "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = nlohmann::ordered_json::parse(r.out);
  keys.clear();
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("info", "outputFile"));
  EXPECT_EQ(j["outputFile"], out);
  EXPECT_EQ(slurp(out), "hello");
  r = run({"file", "read", "sb", "/h", "--output-file", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // A range of a file, with the read options sent.
  files->PutFile(SB, "/w", "hello world");
  files->PutSymlink(SB, "/link", "/w");
  // The read follows /link to /w and takes 3 bytes from offset 2 of "hello world": bytes 2, 3 and
  // 4 are "llo". A single-path read leaves kind and archive format unspecified.
  r = run({"file", "read", "sb", "/link", "--offset", "2", "--limit-bytes", "3", "--follow-symlinks", "--as-root"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "llo");
  auto req = last<sv1::ReadFileRequest>("ReadFile");
  EXPECT_EQ(req.kind(), sv1::FILE_CONTENT_KIND_UNSPECIFIED);
  EXPECT_EQ(req.archive_format(), sv1::ARCHIVE_FORMAT_UNSPECIFIED);
  EXPECT_EQ(req.options().offset(), 2);
  EXPECT_EQ(req.options().limit_bytes(), 3);
  EXPECT_TRUE(req.options().follow_symlinks());
  EXPECT_TRUE(req.options().as_root());
}

TEST_F(Files, ReadStreamMessagesInAnyOrder) {
  // Builders of single stream messages: one holding a chunk, one holding only an info with a size.
  auto chunk = [](std::string b) {
    sv1::ReadFileResponse m;
    m.set_chunk(std::move(b));
    return m;
  };
  auto info = [](int64_t size) {
    sv1::ReadFileResponse m;
    m.mutable_info()->set_size_bytes(size);
    return m;
  };
  // Chunks around two infos: every chunk in order, and the later info.
  files->ScriptNextRead({chunk("ab"), info(1), sv1::ReadFileResponse(), chunk("cd"), info(2), chunk("e")});
  // The chunks join in order as "abcde", whose base64 is YWJjZGU=. The empty message adds nothing,
  // and the second info (size 2) replaces the first.
  auto r = run({"file", "read", "sb", "/any", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = json::parse(r.out);
  EXPECT_EQ(j["content"], "YWJjZGU=");
  EXPECT_EQ(j["info"], json({{"sizeBytes", "2"}}));
  // No info at all: an empty one.
  files->ScriptNextRead({chunk("xy")});
  // Without any info message, "info" is an empty object. "xy" encodes as eHk=.
  r = run({"file", "read", "sb", "/any", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), json({{"info", json::object()}, {"content", "eHk="}}));
  // A stream that breaks keeps what it delivered on stdout, and fails.
  files->ScriptNextRead({chunk("part")}, grpc::Status(grpc::StatusCode::DATA_LOSS, "the disk went away"));
  // The bytes already received stay on stdout, and the stream's error still makes the status 1.
  r = run({"file", "read", "sb", "/any"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "part");
  EXPECT_THAT(r.err, HasSubstr("the disk went away"));
}

// A failed read leaves the old output file byte for byte and nothing beside
// it; a successful one replaces it whole, keeping its mode.
TEST_F(Files, OutputFileIsReplacedOnlyBySuccess) {
  // The old target is 3 MiB of seed-7 bytes with mode 0640. /secret belongs to root with mode
  // 0600, so reading it without --as-root is refused. /big is 2 MiB from another seed, so it
  // differs from the old file.
  std::string dir = local.path() + "/out";
  std::filesystem::create_directory(dir);
  std::string target = dir + "/keep.bin";
  std::string old = randomBytes(3 << 20, 7);
  spit(target, old);
  chmod(target.c_str(), 0640);
  files->PutFile(SB, "/secret", "s", 0600, "root");
  files->PutFile(SB, "/big", randomBytes(2 << 20, 8));

  // Every case must fail with status 1, leave the old bytes untouched, and leave keep.bin alone in
  // the directory. The broken stream stops after 600000 bytes, in the middle of the content.
  struct Case {
    std::string name;
    std::string path;
    std::function<void()> arrange;
    std::string err;
  } cases[] = {
      {"not found", "/nowhere", [] {}, "no such file or directory"},
      {"permission", "/secret", [] {}, "permission denied"},
      {"broken stream", "/big",
       [&] { files->BreakNextRead(600000, grpc::Status(grpc::StatusCode::DATA_LOSS, "the disk went away")); },
       "the disk went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = run({"file", "read", "sb", c.path, "--output-file", target});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // Comparing with == inside EXPECT_TRUE prints a short message on failure instead of two 3 MiB
    // strings.
    EXPECT_TRUE(slurp(target) == old) << "the old file changed";
    EXPECT_THAT(dirEntries(dir), ::testing::ElementsAre("keep.bin"));
  }
  // A successful read replaces the whole content, matching by digest, while keeping mode 0640 and
  // leaving no other file.
  auto r = run({"file", "read", "sb", "/big", "--output-file", target});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sha256(slurp(target)), sha256(*files->Content(SB, "/big")));
  EXPECT_THAT(dirEntries(dir), ::testing::ElementsAre("keep.bin"));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A place that cannot be written fails before anything is read.
  h.log().Clear();
  // The parent directory does not exist, so the program refuses before any ReadFile call, shown
  // with the log cleared first.
  r = run({"file", "read", "sb", "/big", "--output-file", local.path() + "/no/such/dir/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Cannot write --output-file: ")) << r.err;
  EXPECT_EQ(h.log().Count(methods + "ReadFile"), 0u);
}

// A read run as root over another user's file leaves the file theirs: the
// replacement takes the old file's owner and group as well as its mode.
TEST_F(Files, AReplacedFileKeepsItsOwnerAndGroup) {
  // chown to another user needs root, so the test skips otherwise. The old file is given to uid
  // and gid 65534 with mode 0600, and all three must survive the replacement.
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  files->PutFile(SB, "/z", "new\n");
  const std::string target = local.path() + "/f";
  spit(target, "old");
  ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  auto r = run({"file", "read", "sb", "/z", "--output-file", target});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(target), "new\n");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A new file is the reader's own.
  const std::string fresh = local.path() + "/g";
  // A new file has no owner to keep, so it belongs to the process running the read: uid 0 and its
  // effective gid.
  r = run({"file", "read", "sb", "/z", "--output-file", fresh});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, getegid());
}

// An existing file keeps what an open for writing would keep. One with other
// names (reached by itself or through a symbolic link) gets the new content
// in place, so that every name sees it, and only once the read has
// succeeded; one that its user may not write is refused before anything is
// read, as root may still write it.
TEST_F(Files, OutputFileKeepsItsOtherNamesAndWhoMayWriteIt) {
  files->PutFile(SB, "/new", "new\n");
  // Copied into place in several pieces.
  const std::string big = randomBytes((3 << 20) + 5, 11);
  // This size is not a multiple of 1 MiB, so the in-place copy ends on a partial piece.
  files->PutFile(SB, "/big", big);
  const bool root = geteuid() == 0;
  // The reason is needed only by the ordinary-user case. It is "" when a user run is possible.
  const std::string noUser = ordinaryUser();

  // self runs as this process, ordinary goes through runAsUser, and superuser requires this
  // process to be root.
  enum Who { self, ordinary, superuser };
  struct Case {
    std::string name;
    Who who;
    mode_t mode;
    bool secondName;  // g is another name of f
    bool viaLink;     // the output file is s, a symbolic link to f
    std::string path;
    int status;
    std::string err;  // a part of standard error; the whole of it is "" on success
    std::string want;
  } cases[] = {
      {"two names", self, 0644, true, false, "/new", 0, "", "new\n"},
      {"two names, a large file", self, 0644, true, false, "/big", 0, "", big},
      {"two names through a symbolic link", self, 0644, true, true, "/new", 0, "", "new\n"},
      {"two names, a failed read", self, 0644, true, false, "/nowhere", 1, "no such file or directory", "old\n"},
      {"read-only, an ordinary user", ordinary, 0444, false, false, "/new", 1,
       "Error: Cannot write --output-file: open {f}: permission denied.\n", "old\n"},
      {"read-only with two names, root", superuser, 0444, true, false, "/new", 0, "", "new\n"},
  };
  std::string skipped;
  int index = 0;
  // Cases that cannot run here are collected, with their reasons, instead of stopping the loop.
  // The skip at the end reports them while the other cases still count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A real user switch happens only when this process is root. Otherwise the ordinary case runs
    // as this process, which is already ordinary.
    const bool asUser = c.who == ordinary && root;
    if (c.who == superuser && !root) {
      skipped += c.name + ": only root may write a read-only file. ";
      continue;
    }
    if (asUser && !noUser.empty()) {
      skipped += c.name + ": " + noUser + ". ";
      continue;
    }
    // Each case gets its own directory, so names, inodes and directory listings never mix between
    // cases.
    const std::string dir = local.path() + "/case" + std::to_string(index++);
    std::filesystem::create_directory(dir);
    const std::string f = dir + "/f", g = dir + "/g", s = dir + "/s";
    spit(f, "old\n");
    ASSERT_EQ(chmod(f.c_str(), c.mode), 0);
    // The names the case must find afterwards: f always, g as a hard link, s as a symbolic link to
    // f. They are pushed in the sorted order that dirEntries returns.
    std::vector<std::string> names = {"f"};
    if (c.secondName) {
      ASSERT_EQ(link(f.c_str(), g.c_str()), 0);
      names.push_back("g");
    }
    if (c.viaLink) {
      std::filesystem::create_symlink("f", s);
      names.push_back("s");
    }
    // lchown hands the directory and f to the user, so the run as that user is refused only by the
    // 0444 mode and not by ownership.
    if (asUser) {
      for (const std::string& p : {dir, f}) {
        ASSERT_EQ(lchown(p.c_str(), user, user), 0);
      }
    }
    // Every other name must keep this inode afterwards. stat follows s to f, so an unchanged inode
    // shows the content was written into the same file rather than renamed over it.
    struct stat before {};
    ASSERT_EQ(stat(f.c_str(), &before), 0);
    h.log().Clear();

    const std::string target = c.viaLink ? s : f;
    std::vector<std::string> args = {"file", "read", "sb", c.path, "--output-file", target};
    // Only the ordinary case goes through runAsUser. The superuser case runs as this process,
    // which the earlier check made sure is root.
    auto r = c.who == ordinary ? runAsUser(args) : run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string err = c.err;
    // "{f}" in the expected message stands for the target path, which is filled in here.
    if (auto at = err.find("{f}"); at != std::string::npos) err.replace(at, 3, target);
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    } else if (err.starts_with("Error: ")) {
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(h.log().Count(methods + "ReadFile"), 0u) << "a refused file is not read";
    } else {
      EXPECT_THAT(r.err, HasSubstr(err));
    }
    // Every name sees the same file, with its mode, and nothing is left
    // beside it.
    for (const auto& name : names) {
      // Every name, the symbolic link included, must hold the expected content and the original
      // mode.
      std::string got = slurp(dir + "/" + name);
      EXPECT_TRUE(got == c.want) << name << " holds " << got.size() << " bytes: " << got.substr(0, 8);
      struct stat st {};
      ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << name;
      if (name != "f") {
        EXPECT_EQ(st.st_ino, before.st_ino) << name;
      }
    }
    EXPECT_EQ(dirEntries(dir), names);
    if (c.viaLink) {
      EXPECT_TRUE(std::filesystem::is_symlink(s));
    }
  }
  // Runs after every case, so the test shows as skipped only once all runnable cases have been
  // checked.
  if (!skipped.empty()) GTEST_SKIP() << "Not run: " << skipped;
}

// A file with other names loses nothing to a failure: a file system without
// room for the new content leaves every name with the old one; an ending
// signal that comes once the copy has begun takes effect when it is done;
// two reads into the file at once take turns, so it ends as one of them.
TEST_F(Files, AFileWithOtherNamesLosesNothing) {
  // The harness environment merged with the fixture's variables, for the Background runs that
  // bypass run().
  auto env = h.Environment();
  for (const auto& [k, v] : opts.env) env[k] = v;
  // a and b are two names of one inode holding the given content.
  auto twoNames = [&](const std::string& dir, const std::string& content) {
    std::filesystem::create_directory(dir);
    spit(dir + "/a", content);
    ASSERT_EQ(link((dir + "/a").c_str(), (dir + "/b").c_str()), 0);
  };
  // Both names must hold one of the allowed whole contents, and the same one, with nothing else in
  // the directory.
  auto expectBoth = [](const std::string& dir, const std::vector<std::string>& whole) {
    EXPECT_THAT(dirEntries(dir), ::testing::ElementsAre("a", "b"));
    for (const char* name : {"a", "b"}) {
      std::string got = slurp(dir + "/" + name);
      EXPECT_TRUE(std::find(whole.begin(), whole.end(), got) != whole.end())
          << name << " holds " << got.size() << " bytes that are no whole content";
    }
    EXPECT_EQ(slurp(dir + "/a"), slurp(dir + "/b"));
  };

  // No room: the reservation fails before the file changes.
  std::string skipped;
  const std::string small = local.path() + "/small";
  std::filesystem::create_directory(small);
  // Mounting needs privilege. Without it this part is recorded as skipped and the others still
  // run.
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    skipped = std::string("cannot mount a small file system here: ") + strerror(errno) + ". ";
  } else {
    const std::string old = randomBytes(300000, 21);
    files->PutFile(SB, "/600k", randomBytes(600000, 22));
    twoNames(small + "/d", old);
    // The new 600000 bytes do not fit, so the write fails with ENOSPC. Both names must still hold
    // the old 300000 bytes.
    auto r = run({"file", "read", "sb", "/600k", "--output-file", small + "/d/a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Cannot write --output-file: write " + small + "/d/a: no space left on device.\n");
    expectBoth(small + "/d", {old});
    EXPECT_TRUE(slurp(small + "/d/a") == old);
    umount2(small.c_str(), MNT_DETACH);
  }

  // A file system that cannot reserve (ext2) and runs out of room midway:
  // the temporary file, which holds the whole content, is kept and named.
  const std::string image = local.path() + "/ext2.img", noReserve = local.path() + "/noreserve";
  std::filesystem::create_directory(noReserve);
  int status = -1;
  // A 1 MiB ext2 image with no reserved blocks, loop-mounted. The shell's combined output becomes
  // the skip reason when any step fails.
  std::string said = shell("truncate -s 1M " + image + " && mke2fs -q -F -t ext2 -m 0 " + image + " 2>&1 && mount -o loop " +
                               image + " " + noReserve + " 2>&1",
                           &status);
  if (status != 0) {
    skipped += "cannot mount an ext2 image here: " + said + ". ";
  } else {
    const std::string d = noReserve + "/d";
    twoNames(d, randomBytes(300000, 21));
    auto r = run({"file", "read", "sb", "/600k", "--output-file", d + "/a"});
    EXPECT_EQ(r.status, 1);
    // On this file system the space runs out midway through the copy. The message ends by naming
    // the temporary file that still holds the whole content read.
    const std::string head = "Error: Cannot write --output-file: write " + d +
                             "/a: no space left on device; the whole content read is kept in ";
    if (r.err.starts_with(head) && r.err.ends_with(".\n")) {
      // Takes the text between the fixed head and the final ".\n" (2 characters) as the kept path.
      const std::string kept = r.err.substr(head.size(), r.err.size() - head.size() - 2);
      EXPECT_TRUE(kept.starts_with(d + "/.a.kovra-")) << kept;
      EXPECT_TRUE(slurp(kept) == *files->Content(SB, "/600k"));
    } else {
      ADD_FAILURE() << r.err;
    }
    shell("umount " + noReserve);
  }

  // An ending signal sent as soon as the file changes.
  const std::string big = randomBytes(16 << 20, 23);
  // 16 MiB makes the copy last long enough for the signal to arrive while it is still running.
  files->PutFile(SB, "/big", big);
  // A core limit of 0, so no signal here leaves a core file behind.
  struct rlimit noCore {0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  int round = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string dir = local.path() + "/signal" + std::to_string(round++);
    const std::string old = randomBytes(1 << 20, 24);
    twoNames(dir, old);
    // The watch is on b, the other name. Its first IN_MODIFY shows that the copy into the shared
    // inode has begun.
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (dir + "/b").c_str(), IN_MODIFY), 0);
    // The program runs in the background with its input closed, so it never waits on stdin.
    Background kovra(Harness::Binary(), {"file", "read", "sb", "/big", "--output-file", dir + "/a"}, env);
    kovra.CloseInput();
    pollfd p{watch, POLLIN, 0};
    // The program is signalled only once the file has changed, within 60 s. Otherwise the
    // assertion after Wait reports the failure along with its stderr.
    bool changed = poll(&p, 1, 60000) == 1;
    if (changed) kovra.Signal(sig);
    close(watch);
    auto r = kovra.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(changed) << r.err;
    EXPECT_EQ(r.signal, sig) << r.status << " " << r.err;
    // The program must end by that very signal, yet only after finishing the copy: both names hold
    // the whole new content, never a mix of old and new.
    expectBoth(dir, {big});
  }

  // Two reads at once.
  const std::string other = randomBytes(16 << 20, 25);
  files->PutFile(SB, "/other", other);
  // Four rounds, each with a fresh pair of names. One read goes to a and the other to b at the
  // same time, with different 16 MiB contents.
  for (int i = 0; i < 4; i++) {
    const std::string dir = local.path() + "/both" + std::to_string(i);
    twoNames(dir, "old\n");
    RunResult first, second;
    std::thread t([&] { first = run({"file", "read", "sb", "/big", "--output-file", dir + "/a"}); });
    second = run({"file", "read", "sb", "/other", "--output-file", dir + "/b"});
    t.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    // Both succeed, and the two names end equal, holding one whole content: either the first
    // read's or the second's.
    expectBoth(dir, {big, other});
  }
  if (!skipped.empty()) GTEST_SKIP() << "Not run: " << skipped;
}

// A replaced file keeps its extended attributes, its ACL among them, and
// gets none from its directory; when they cannot be copied, the read fails
// and the file stays as it was.
TEST_F(Files, AReplacedFileKeepsItsExtendedAttributes) {
  files->PutFile(SB, "/z", "new\n");
  // user::rw-, user:nobody:r--, group::r--, mask::r--, other::---
  auto acl = [](std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
    // Builds a raw attribute value. Every number is stored little-endian in the given width: a
    // leading 4-byte value, then each entry as a 2-byte tag, a 2-byte permission and a 4-byte id.
    // For example put(0x0102, 2) appends 0x02, then 0x01.
    std::string bytes;
    auto put = [&](uint32_t v, int size) {
      for (int i = 0; i < size; i++) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (auto [tag, perm, id] : entries) {
      put(tag, 2);
      put(perm, 2);
      put(id, 4);
    }
    return bytes;
  };
  const uint32_t none = 0xffffffff;
  const std::string fileAcl = acl({{0x01, 6, none}, {0x02, 4, user}, {0x04, 4, none}, {0x10, 4, none}, {0x20, 0, none}});
  const std::string dirAcl = acl({{0x01, 7, none}, {0x02, 7, user}, {0x04, 5, none}, {0x10, 7, none}, {0x20, 5, none}});
  // Reads one extended attribute of up to 4096 bytes. nullopt means it is missing or could not be
  // read.
  auto attribute = [](const std::string& path, const char* name) -> std::optional<std::string> {
    char buf[4096];
    ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  };

  const std::string dir = local.path() + "/attrs";
  std::filesystem::create_directory(dir);
  const std::string kept = dir + "/kept", plain = dir + "/plain";
  spit(kept, "old\n");
  spit(plain, "old\n");
  ASSERT_EQ(chmod(plain.c_str(), 0640), 0);
  // Any refusal here means the file system keeps no ACL or user attribute, so the whole test is
  // skipped. The default ACL on the directory would be inherited by a file newly created in it.
  if (setxattr(kept.c_str(), "system.posix_acl_access", fileAcl.data(), fileAcl.size(), 0) != 0 ||
      setxattr(kept.c_str(), "user.origin", "sandbox", 7, 0) != 0 ||
      setxattr(dir.c_str(), "system.posix_acl_default", dirAcl.data(), dirAcl.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no ACL or user attribute: " << strerror(errno);
  }
  // Both targets must come out with the new content and mode 0640.
  for (const auto& target : {kept, plain}) {
    SCOPED_TRACE(target);
    auto r = run({"file", "read", "sb", "/z", "--output-file", target});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(target), "new\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  // kept must keep both of its attributes. plain had none, and must not pick up an ACL from the
  // directory's default.
  EXPECT_EQ(attribute(kept, "system.posix_acl_access"), fileAcl);
  EXPECT_EQ(attribute(kept, "user.origin"), "sandbox");
  EXPECT_EQ(attribute(plain, "system.posix_acl_access"), std::nullopt);
  EXPECT_THAT(dirEntries(dir), ::testing::ElementsAre("kept", "plain"));

  // An attribute its user may not read (a file only they may write) cannot
  // be copied.
  if (std::string why = ordinaryUser(); !why.empty()) GTEST_SKIP() << why;
  // Setting up a file its user may not read needs root to prepare it.
  if (geteuid() != 0) GTEST_SKIP() << "only root can set an attribute on a file its user may not read";
  const std::string own = local.path() + "/own";
  std::filesystem::create_directory(own);
  const std::string writeOnly = own + "/w";
  spit(writeOnly, "old\n");
  ASSERT_EQ(setxattr(writeOnly.c_str(), "user.origin", "sandbox", 7, 0), 0);
  for (const std::string& p : {own, writeOnly}) ASSERT_EQ(lchown(p.c_str(), user, user), 0);
  // Mode 0200 lets the owner write but not read. Getting a user.* attribute needs read permission,
  // so the copy of attributes fails.
  ASSERT_EQ(chmod(writeOnly.c_str(), 0200), 0);
  auto r = runAsUser({"file", "read", "sb", "/z", "--output-file", writeOnly});
  EXPECT_EQ(r.status, 1);
  // The run fails before touching the file: content, attribute and directory listing stay as they
  // were.
  EXPECT_EQ(r.err, "Error: Cannot write --output-file: copy the extended attributes of " + writeOnly +
                       ": permission denied.\n");
  EXPECT_EQ(slurp(writeOnly), "old\n");
  EXPECT_EQ(attribute(writeOnly, "user.origin"), "sandbox");
  EXPECT_THAT(dirEntries(own), ::testing::ElementsAre("w"));
}

// A target that is not a regular file (a FIFO, a link to one, a link to a
// descriptor as /dev/stdout is, a device, a socket) is written in place:
// nothing is put beside it and nothing replaces it.
TEST_F(Files, OutputFileThatIsNotARegularFileIsWrittenInPlace) {
  const std::string content = "in place\n";
  files->PutFile(SB, "/h", content);
  const std::string dir = local.path();
  const std::string fifo = dir + "/fifo", toFifo = dir + "/to-fifo", toStdout = dir + "/to-stdout";
  // The FIFO and a relative link to it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("fifo", toFifo);
  // kovra's own standard output (the harness's pipe), through a link.
  std::filesystem::create_symlink("/proc/self/fd/1", toStdout);
  // The names that must remain, sorted before the final comparison, once the socket and device
  // names are added.
  std::vector<std::string> want = {"fifo", "to-fifo", "to-stdout"};

  for (const std::string& target : {fifo, toFifo}) {
    SCOPED_TRACE(target);
    // Held open for reading, so that kovra's open does not wait; the content
    // fits in the pipe.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The reader is read only after the run, since 9 bytes fit in the pipe's buffer.
    ASSERT_GE(reader, 0);
    auto r = run({"file", "read", "sb", "/h", "--output-file", target});
    char buf[4096];
    ssize_t n = read(reader, buf, sizeof buf);
    close(reader);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), content);
  }
  // In the program's own process, /proc/self/fd/1 resolves to its stdout, so the content shows up
  // in r.out.
  auto r = run({"file", "read", "sb", "/h", "--output-file", toStdout});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, content);

  // A named socket is connected to.
  const std::string sock = dir + "/sock";
  // A listening Unix socket at a path in the test directory. Its path must fit in sun_path,
  // terminator included.
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  want.push_back("sock");
  std::string got;
  // Accepts a single connection within 30 s and reads until the program closes it. got is read
  // only after join.
  std::thread accepter([&] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return;
    int c = accept(listener, nullptr, nullptr);
    char b[4096];
    ssize_t k;
    while ((k = read(c, b, sizeof b)) > 0) got.append(b, static_cast<size_t>(k));
    close(c);
  });
  r = run({"file", "read", "sb", "/h", "--output-file", sock});
  accepter.join();
  close(listener);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(got, content);

  // A device: a copy of the null device in the test's own directory, where
  // the system lets the test make one.
  const std::string null = dir + "/null";
  // Making a device node needs privilege, so this part runs only where mknod succeeds. Writes to
  // the node are discarded, and only the exit status and its type are checked.
  if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    want.push_back("null");
    std::filesystem::create_symlink("null", dir + "/to-null");
    want.push_back("to-null");
    for (const std::string& target : {null, dir + "/to-null"}) {
      r = run({"file", "read", "sb", "/h", "--output-file", target});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    struct stat st;
    ASSERT_EQ(lstat(null.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }

  // Every special file keeps its type, the links remain links, and nothing new appears beside
  // them.
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_symlink(toFifo));
  EXPECT_TRUE(std::filesystem::is_symlink(toStdout));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dirEntries(dir), want);
}

// JSON mode holds at most 256 MiB of content: a longer file, or a stream
// without end, is refused with nothing on stdout.
TEST_F(Files, JsonReadRefusesContentOverItsBound) {
  const std::string mib(1 << 20, 'x');
  // The fake repeats a 1 MiB chunk: 257 times goes one MiB past the bound, and -1 gives a stream
  // without end.
  for (int64_t times : {int64_t{257}, int64_t{-1}}) {
    SCOPED_TRACE(times);
    files->RepeatNextRead(mib, times);
    // -o before the command is accepted as a global flag. The error comes as JSON on stderr, with
    // nothing on stdout.
    auto r = run({"-o", "json", "file", "read", "sb", "/any"});
    ASSERT_EQ(r.status, 1) << r.err.substr(0, 200);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(json::parse(r.err)["error"]["message"],
              "The file is longer than 256 MiB, more than --output json holds: read it in text mode or with "
              "--output-file.");
  }
}

// A signal that ends a read to --output-file takes the temporary file with
// it, leaves the old file as it was, and still ends the program by that
// signal.
TEST_F(Files, AnEndingSignalDuringAReadLeavesNoTemporaryFile) {
  // The old target holds "old", and the read is stalled partway through so the signal lands while
  // the temporary file exists.
  files->PutFile(SB, "/big", randomBytes(1 << 20, 9));
  const std::string dir = local.path() + "/out";
  std::filesystem::create_directory(dir);
  const std::string target = dir + "/keep.bin";
  spit(target, "old");
  auto env = h.Environment();
  for (const auto& [k, v] : opts.env) env[k] = v;
  // The signals that dump core by default dump none here.
  struct rlimit noCore {0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  // Ending signals of every default kind: terminate, core dump (with no core here) and real-time.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
                  SIGPWR, SIGSTKFLT, SIGIO, SIGSYS, SIGTRAP, SIGABRT, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX}) {
    SCOPED_TRACE(strsignal(sig));
    // The fake sends 100000 bytes and then stalls. The wait loop looks for exactly that size in
    // the temporary file.
    files->StallNextRead(100000);
    TerminalSession s(Harness::Binary(), {"file", "read", "sb", "/big", "--output-file", target}, env);
    // Until the temporary file beside the target holds what came.
    bool reading = false;
    // Polls for up to 1000 × 20 ms, 20 s in all, for a ".keep.bin.kovra-" file holding those
    // bytes. file_size gets an error code, so a file removed midway does not throw.
    for (int i = 0; i < 1000 && !reading; i++) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        if (e.path().filename().string().starts_with(".keep.bin.kovra-") &&
            std::filesystem::file_size(e.path(), ec) == 100000)
          reading = true;
      }
      if (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(reading) << s.output();
    s.Signal(sig);
    // Wait gives -1 when the program ended by a signal rather than exiting. The signal must be the
    // one sent, the temporary file must be gone, and the old content must be intact.
    EXPECT_EQ(s.Wait(), -1) << s.output();
    EXPECT_EQ(s.signal(), sig);
    EXPECT_THAT(dirEntries(dir), ::testing::ElementsAre("keep.bin"));
    EXPECT_EQ(slurp(target), "old");
  }
}

// ---- writes

TEST_F(Files, RoundTrips) {
  // Every byte value from 0 to 255, repeated three times: 768 bytes.
  std::string every;
  for (int n = 0; n < 3; n++)
    for (int i = 0; i < 256; i++) every += static_cast<char>(i);
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {{"empty", ""}, {"every byte value", every}, {"100 MiB", randomBytes(100 << 20, 42)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = local.path() + "/src.bin", back = local.path() + "/back.bin";
    spit(src, c.content);
    std::string want = sha256(c.content);
    // -p creates /data, --overwrite lets each case replace the last, and "600" without a prefix is
    // read as octal 0600.
    auto r = run({"file", "write", "sb", "/data/f.bin", src, "-p", "--overwrite", "--mode", "600"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The written bytes, the content's digest and the path, padded to the widest label "written"
    // plus two spaces.
    EXPECT_EQ(r.out,
              "written  " + std::to_string(c.content.size()) + " bytes\nsha256   " + want + "\npath     /data/f.bin\n");
    r = run({"file", "read", "sb", "/data/f.bin", "--output-file", back});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sha256(slurp(back)), want);
    EXPECT_EQ(files->Get(SB, "/data/f.bin")->mode, 0600);
  }
  // The last write is the 100 MiB case, since cases run in order. Its options and byte count are
  // checked there.
  auto w = files->Writes().back();
  EXPECT_TRUE(w.target.options().overwrite());
  EXPECT_TRUE(w.target.options().create_parents());
  EXPECT_EQ(w.target.options().mode(), 0600);
  EXPECT_EQ(w.target.sandbox(), SB);
  EXPECT_EQ(w.bytes, int64_t{100} << 20);
  // Binary bytes come back unchanged on stdout too.
  auto r = run({"file", "write", "sb", "/e.bin", "-"}, every);
  // "-" takes the content from stdin, so binary bytes must survive both stdin and stdout
  // unchanged.
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"file", "read", "sb", "/e.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == every);
}

TEST_F(Files, WriteChunks) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  } cases[] = {
      {0, {}}, {1, {1}}, {kChunk, {kChunk}}, {kChunk + 1, {kChunk, 1}}, {3 * kChunk, {kChunk, kChunk, kChunk}}};
  // Content of each size comes on stdin, and the fake records the size of every chunk it took. An
  // empty write sends no chunk but still commits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto r = run({"file", "write", "sb", "/c" + std::to_string(c.size)}, std::string(c.size, 'z'));
    ASSERT_EQ(r.status, 0) << r.err;
    auto w = files->Writes().back();
    EXPECT_EQ(w.chunk_sizes, c.chunks);
    EXPECT_EQ(w.odd_messages, 0);
    EXPECT_TRUE(w.committed);
    EXPECT_EQ(w.target.path(), "/c" + std::to_string(c.size));
    EXPECT_EQ(w.target.kind(), sv1::FILE_CONTENT_KIND_UNSPECIFIED);
    EXPECT_FALSE(w.target.options().overwrite());
    // The first message the service saw was the target.
    auto call = h.log().Calls(methods + "WriteFile").back();
    // The first message of the stream carries the target. The count of logged stream messages must
    // equal the count of chunks.
    sv1::WriteFileRequest first;
    ASSERT_TRUE(call.ParseRequest(&first));
    EXPECT_TRUE(first.has_target());
    EXPECT_EQ(call.stream_messages.size(), c.chunks.size());
  }
  // A write carries no request id and takes no --request-id.
  auto r = run({"file", "write", "sb", "/x", "--request-id", "q"}, "");
  // A request id on a write is a usage error, with status 2.
  EXPECT_EQ(r.status, 2);
}

TEST_F(Files, WriteSourcesAndFailures) {
  h.log().Clear();
  // A missing source file fails locally, before any call.
  auto r = run({"file", "write", "sb", "/x", "missing.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Cannot read missing.bin: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(".\n")) << r.err;
  EXPECT_EQ(fileCalls(), 0u);

  // The service refuses: its error, exit 1, and no ResumeError.
  files->PutFile(SB, "/taken", "old");
  // Without --overwrite an existing path is refused. This is a certain failure, so no request-id
  // hint is given.
  r = run({"file", "write", "sb", "/taken"}, "new");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("/taken exists"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("--request-id")));
  // The expected digest is passed through as typed, in upper case, and the mismatch is the
  // service's error.
  r = run({"file", "write", "sb", "/sum", "--expected-sha256", "ABC"}, "x");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("CHECKSUM_MISMATCH"));
  EXPECT_EQ(files->Writes().back().target.options().expected_sha256(), "ABC");

  // The service ends the stream while content is still being sent: with an
  // error, that error; even with OK, never a success.
  std::string big = randomBytes(16 << 20, 3);
  // The fake ends the stream early while 16 MiB is still being sent. With an error status, that
  // error is shown. With OK, the write still fails and stores nothing.
  files->EndNextWrite(1, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "the disk is full"));
  r = run({"file", "write", "sb", "/big"}, big);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("the disk is full"));
  EXPECT_EQ(r.out, "");
  files->EndNextWrite(1, grpc::Status::OK);
  r = run({"file", "write", "sb", "/big", "-o", "json"}, big);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("ended the write"));
  EXPECT_FALSE(files->Get(SB, "/big"));
}

// A write the client never finished stores nothing: the program ended by a
// signal while its input is still open (before any content went out, or in
// the middle of it) leaves the old file as it was. A finished write over it
// still stores.
TEST_F(Files, AnInterruptedWriteLeavesTheFileAsItWas) {
  // The old content that every interrupted write must leave intact.
  files->PutFile(SB, "/tmp/x", "original\n");
  auto env = h.Environment();
  for (const auto& [k, v] : opts.env) env[k] = v;
  // SIGINT arrives after text that was typed but never ended. SIGKILL arrives after one full
  // chunk, kChunk bytes, reached the service, with 10 more bytes still pending.
  struct Case {
    int sig;
    std::string typed;
    int64_t sent;  // content bytes the service has taken before the signal
  } cases[] = {{SIGINT, "typed but never ended", 0}, {SIGKILL, std::string(kChunk + 10, 'n'), int64_t{kChunk}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    // Index of the write this case will start, so that later writes do not confuse the checks.
    const size_t index = files->Writes().size();
    Background kovra(Harness::Binary(), {"file", "write", "sb", "/tmp/x", "--overwrite"}, env);
    ASSERT_TRUE(kovra.Feed(c.typed));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // True once the fake has recorded this write, with at least the expected number of content
    // bytes.
    auto taken = [&] {
      auto w = files->Writes();
      return w.size() > index && w[index].bytes >= c.sent;
    };
    while (!taken() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(taken());
    // The signal is sent only after the service has taken the bytes, so the write is interrupted
    // in the stated state.
    kovra.Signal(c.sig);
    auto r = kovra.Wait();
    EXPECT_EQ(r.signal, c.sig) << r.err;
    // The service's side of the call is over before the tree is looked at.
    while (!files->Writes()[index].ended && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After the fake's side has ended, the write must be uncommitted and the old content kept.
    auto w = files->Writes()[index];
    ASSERT_TRUE(w.ended);
    EXPECT_FALSE(w.committed);
    auto kept = files->Content(SB, "/tmp/x");
    EXPECT_TRUE(kept == "original\n") << (kept ? std::to_string(kept->size()) + " bytes" : "no file");
  }
  // A finished write to the same path still stores, so the earlier results are due to the
  // interruption.
  auto r = run({"file", "write", "sb", "/tmp/x", "--overwrite"}, "finished\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files->Content(SB, "/tmp/x"), "finished\n");
}

TEST_F(Files, WriteArchive) {
  std::string src = local.path() + "/tree";
  std::filesystem::create_directories(src + "/pkg/sub");
  spit(src + "/pkg/a.txt", "a\n");
  spit(src + "/pkg/sub/b.bin", randomBytes(70000, 5));
  std::string tgz = local.path() + "/pkg.tgz";
  int status = 0;
  // The archive holds 4 entries: pkg/, pkg/a.txt, pkg/sub/ and pkg/sub/b.bin.
  shell("tar -czf '" + tgz + "' -C '" + src + "' pkg", &status);
  ASSERT_EQ(status, 0);
  auto r = run({"file", "write", "sb", "/srv/dst", tgz, "--archive", "tar-gz", "-p"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string bytes = slurp(tgz);
  // The byte count and digest are those of the archive file as sent. path is where its top entry
  // landed.
  EXPECT_TRUE(r.out.starts_with("written  " + std::to_string(bytes.size()) + " bytes\nsha256   " + sha256(bytes) +
                                "\nentries  4\npath     /srv/dst/pkg\n"))
      << r.out;
  EXPECT_EQ(files->Content(SB, "/srv/dst/pkg/sub/b.bin"), slurp(src + "/pkg/sub/b.bin"));
  auto w = files->Writes().back();
  EXPECT_EQ(w.target.kind(), sv1::FILE_CONTENT_KIND_ARCHIVE);
  EXPECT_EQ(w.target.archive_format(), sv1::ARCHIVE_FORMAT_TAR_GZ);

  // The sha256 row is there even when the service gives no digest; JSON is
  // the response.
  r = run({"file", "write", "sb", "/srv/dst", tgz, "--archive", "TAR_GZ", "--overwrite", "-o", "json"});
  // --overwrite allows writing over the tree from the first write. In JSON, bytesWritten is an
  // int64 string and entriesWritten a plain number.
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = json::parse(r.out);
  EXPECT_EQ(j["entriesWritten"], 4);
  EXPECT_EQ(j["bytesWritten"], std::to_string(bytes.size()));
}

TEST_F(Files, CopyFromSandbox) {
  const std::string other = project + "/sandboxes/other";
  files->PutFile(other, "/a", "12345");
  files->PutDirectory(SB, "/dst");
  // One path copies and one fails. The status is 1, with a row per path on stdout and a summary on
  // stderr. The short source name "other" is resolved to its full name.
  auto r = run({"file", "copy-from-sandbox", "sb", "other", "/a", "/b", "/dst", "--request-id", "cp1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "copied  /a to /dst/a (5 bytes)\nfailed  /b: no such file or directory\n");
  EXPECT_EQ(r.err, "Error: /b was not copied: no such file or directory\n");
  EXPECT_EQ(files->Content(SB, "/dst/a"), "12345");
  auto req = last<sv1::CopyFilesFromSandboxRequest>("CopyFilesFromSandbox");
  EXPECT_EQ(req.sandbox(), SB);
  EXPECT_EQ(req.source_sandbox(), other);
  EXPECT_THAT(req.source_paths(), ::testing::ElementsAre("/a", "/b"));
  EXPECT_EQ(req.destination_path(), "/dst");
  EXPECT_EQ(req.request_id(), "cp1");
  EXPECT_EQ(req.kind(), sv1::FILE_CONTENT_KIND_UNSPECIFIED);
  // Without --follow-symlinks, read options are either absent or leave follow_symlinks false.
  EXPECT_FALSE(req.has_read_options() && req.read_options().follow_symlinks());

  files->PutFile(other, "/d/x", "xx");
  // The full source name is accepted too. Paths are copied in the order given, and the directory
  // /d reports the 2 bytes of x.
  r = run({"file", "copy-from-sandbox", "sb", other, "/d", "/a", "/into", "--archive", "tar", "-p", "--overwrite",
           "--follow-symlinks"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "copied  /d to /into/d (2 bytes)\ncopied  /a to /into/a (5 bytes)\n");
  req = last<sv1::CopyFilesFromSandboxRequest>("CopyFilesFromSandbox");
  EXPECT_EQ(req.kind(), sv1::FILE_CONTENT_KIND_ARCHIVE);
  EXPECT_EQ(req.archive_format(), sv1::ARCHIVE_FORMAT_TAR);
  EXPECT_TRUE(req.read_options().follow_symlinks());
  EXPECT_FALSE(req.read_options().as_root());
  EXPECT_TRUE(req.write_options().overwrite());
  EXPECT_TRUE(req.write_options().create_parents());
  EXPECT_FALSE(req.write_options().as_root());
  EXPECT_FALSE(req.request_id().empty());

  // A result in no state counts as not copied, after the whole answer.
  sv1::CopyFilesFromSandboxResponse odd;
  // A result with neither a copied nor a failed state counts as a failure. The full answer is
  // still printed to stdout before the error.
  auto* res = odd.add_results();
  res->set_source_path("/q");
  res->set_error_message("lost");
  files->Answer("CopyFilesFromSandbox", odd);
  r = run({"file", "copy-from-sandbox", "sb", "other", "/q", "/dst", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(json::parse(r.out)["results"][0]["sourcePath"], "/q");
  EXPECT_EQ(json::parse(r.err)["error"]["message"], "/q was not copied: lost");

  // Reading the source sandbox is refused: the service's error.
  files->DenyCopiesFrom(other);
  // DenyCopiesFrom makes the fake refuse reads of the source sandbox. The service's message
  // reaches stderr.
  r = run({"file", "copy-from-sandbox", "sb", "other", "/a", "/dst"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("you cannot read the sandbox"));
}

TEST_F(Files, GroupHelp) {
  // "file" alone prints the group's help with status 0.
  auto r = run({"file"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Read, write, list, search and change the files of a sandbox. Every command\n"
                               "takes the sandbox first, by its id or its name, then paths in the sandbox."));
  for (std::string sub : {"get-info", "list", "create-directory", "delete", "move", "copy", "set-permissions", "search",
                          "find", "replace", "read", "write", "copy-from-sandbox"}) {
    // Each subcommand appears indented by two spaces and followed by a space, so a prefix of a
    // longer name does not count as a match.
    EXPECT_THAT(r.out, HasSubstr("  " + sub + " ")) << sub;
  }
}

}  // namespace
}  // namespace kovra::e2e
