// The fake FileService: one in-memory file tree per sandbox (files,
// directories and symbolic links with modes, owners and times), made on
// first use with / (open to everyone), /home, /home/user, /root and /tmp. The sandbox's user is
// "user"; a call without as_root acts as that user and is refused what the
// mode bits refuse it, one with as_root acts as root. Every call needs the
// sandbox to exist (NOT_FOUND otherwise) and to run (FAILED_PRECONDITION
// otherwise); a deleted sandbox's tree goes with it. Seeding a tree does not
// make its sandbox: tests seed that in the sandbox service.
//
// Reads and writes are streams: a read sends its content in chunks (an
// archive as real tar or tar.gz bytes), a write takes them in and commits the
// content when the client ends its side of the stream; a write whose call was
// cancelled or whose connection went away stores nothing. Search, find and
// replace work on the tree; CopyFilesFromSandbox copies between two trees.
// Tests seed and inspect the trees, script whole answers of unary calls, and
// break streams in the middle.
//
// Tests reach it with `platform.service<FakeFileService>()`.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kovra/sandbox/v1/file_service.grpc.pb.h"
#include "testing/fake_sandbox_service.h"

namespace kovra::fake {

class Platform;

class FakeFileService final : public kovra::sandbox::v1::FileService::Service, public SandboxContents {
 public:
  // The sandbox user and its home.
  static constexpr const char* kUser = "user";
  static constexpr const char* kHome = "/home/user";
  // When seeded entries were last changed: 2026-01-01T10:00:00Z.
  static constexpr int64_t kSeedTime = 1767261600;
  // The chunk size of reads when the request names none.
  static constexpr int kReadChunk = 256 << 10;

  // Content kept in the pieces it came in, so that a big write is neither
  // copied nor regrown while it arrives.
  struct Blob {
    std::vector<std::string> pieces;
    int64_t size = 0;
    std::string sha256;  // hex
    std::string Flat() const;
  };

  struct Entry {
    kovra::sandbox::v1::FileType type = kovra::sandbox::v1::FILE_TYPE_FILE;
    std::shared_ptr<const Blob> content;
    int mode = 0644;
    std::string owner = kUser;
    std::string group = kUser;
    // Seconds; none leaves modify_time unset.
    std::optional<int64_t> mtime = kSeedTime;
    std::string link;
  };

  explicit FakeFileService(Platform& platform);

  static std::shared_ptr<const Blob> MakeBlob(std::string content);

  // Seeds an entry of a sandbox (by full name) at an absolute path; missing
  // parents become directories of the user.
  void Put(const std::string& sandbox, const std::string& path, Entry entry);
  void PutFile(const std::string& sandbox, const std::string& path, std::string content, int mode = 0644,
               const std::string& owner = kUser);
  void PutDirectory(const std::string& sandbox, const std::string& path, int mode = 0755,
                    const std::string& owner = kUser);
  void PutSymlink(const std::string& sandbox, const std::string& path, const std::string& target);
  std::optional<Entry> Get(const std::string& sandbox, const std::string& path) const;
  // A file's content, or none when the path is not a file.
  std::optional<std::string> Content(const std::string& sandbox, const std::string& path) const;

  // The next call of a unary method ("ListFiles") answers this message
  // instead of the tree's; answers queue in order.
  void Answer(const std::string& method, const google::protobuf::Message& response);

  // The next ReadFile sends at most after_bytes bytes of its content, then
  // ends with status.
  void BreakNextRead(int64_t after_bytes, grpc::Status status);
  // The next ReadFile sends at most after_bytes bytes of its content, then
  // holds the stream open until the reader goes away (a minute at most).
  void StallNextRead(int64_t after_bytes);
  // The next ReadFile sends chunk as content times times, then ends OK; with
  // times negative it goes on until the reader goes away.
  void RepeatNextRead(std::string chunk, int64_t times);
  // The next ReadFile sends exactly these messages, then ends with status.
  void ScriptNextRead(std::vector<kovra::sandbox::v1::ReadFileResponse> messages,
                      grpc::Status status = grpc::Status::OK);
  // The next WriteFile stops taking chunks after after_chunks of them and
  // ends with status: with OK, it answers what it took as written, while the
  // client may still be sending.
  void EndNextWrite(int after_chunks, grpc::Status status);
  // CopyFilesFromSandbox refuses this source sandbox (PERMISSION_DENIED).
  void DenyCopiesFrom(const std::string& sandbox);

  // What each WriteFile stream carried.
  struct WriteRecord {
    kovra::sandbox::v1::WriteFileTarget target;
    std::vector<size_t> chunk_sizes;
    int64_t bytes = 0;
    // A message that carried neither payload, or a second target.
    int odd_messages = 0;
    bool committed = false;
    // The call is over, committed or not.
    bool ended = false;
  };
  std::vector<WriteRecord> Writes() const;

  void DropSandbox(const std::string& key) override;

  grpc::Status GetFileInfo(grpc::ServerContext*, const kovra::sandbox::v1::GetFileInfoRequest*,
                           kovra::sandbox::v1::FileInfo*) override;
  grpc::Status ListFiles(grpc::ServerContext*, const kovra::sandbox::v1::ListFilesRequest*,
                         kovra::sandbox::v1::ListFilesResponse*) override;
  grpc::Status CreateDirectory(grpc::ServerContext*, const kovra::sandbox::v1::CreateDirectoryRequest*,
                               kovra::sandbox::v1::FileInfo*) override;
  grpc::Status DeleteFile(grpc::ServerContext*, const kovra::sandbox::v1::DeleteFileRequest*,
                          google::protobuf::Empty*) override;
  grpc::Status MoveFile(grpc::ServerContext*, const kovra::sandbox::v1::MoveFileRequest*,
                        kovra::sandbox::v1::FileInfo*) override;
  grpc::Status CopyFile(grpc::ServerContext*, const kovra::sandbox::v1::CopyFileRequest*,
                        kovra::sandbox::v1::FileInfo*) override;
  grpc::Status SetFilePermissions(grpc::ServerContext*, const kovra::sandbox::v1::SetFilePermissionsRequest*,
                                  kovra::sandbox::v1::FileInfo*) override;
  grpc::Status SearchFiles(grpc::ServerContext*, const kovra::sandbox::v1::SearchFilesRequest*,
                           kovra::sandbox::v1::SearchFilesResponse*) override;
  grpc::Status FindFiles(grpc::ServerContext*, const kovra::sandbox::v1::FindFilesRequest*,
                         kovra::sandbox::v1::FindFilesResponse*) override;
  grpc::Status ReplaceInFiles(grpc::ServerContext*, const kovra::sandbox::v1::ReplaceInFilesRequest*,
                              kovra::sandbox::v1::ReplaceInFilesResponse*) override;
  grpc::Status ReadFile(grpc::ServerContext*, const kovra::sandbox::v1::ReadFileRequest*,
                        grpc::ServerWriter<kovra::sandbox::v1::ReadFileResponse>*) override;
  grpc::Status WriteFile(grpc::ServerContext*, grpc::ServerReader<kovra::sandbox::v1::WriteFileRequest>*,
                         kovra::sandbox::v1::WriteFileResponse*) override;
  grpc::Status CopyFilesFromSandbox(grpc::ServerContext*, const kovra::sandbox::v1::CopyFilesFromSandboxRequest*,
                                    kovra::sandbox::v1::CopyFilesFromSandboxResponse*) override;

  using Tree = std::map<std::string, Entry>;

 private:
  struct ReadScript {
    std::optional<int64_t> break_after;
    std::vector<kovra::sandbox::v1::ReadFileResponse> messages;
    bool scripted_messages = false;
    grpc::Status status;
    bool stall = false;
    std::optional<std::string> repeat_chunk;
    int64_t repeat_times = 0;
  };
  struct WriteEnd {
    int after_chunks;
    grpc::Status status;
  };

  Tree& TreeLocked(const std::string& sandbox);
  bool TakeAnswer(const std::string& method, google::protobuf::Message* out);

  const Platform& platform_;

  mutable std::mutex mu_;
  std::map<std::string, Tree> trees_;                       // by the sandbox's key
  std::map<std::string, std::deque<std::string>> answers_;  // serialized
  std::deque<ReadScript> reads_;
  std::deque<WriteEnd> write_ends_;
  std::set<std::string> denied_;
  std::vector<WriteRecord> writes_;
};

}  // namespace kovra::fake
