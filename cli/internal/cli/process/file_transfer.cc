// read, write and copy-from-sandbox, and the ReadFile and WriteFile stream
// drivers.
#include "cli/internal/cli/process/file_transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/internal/base/temp_files.h"

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/exit_status.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/process/file.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/config/error.h"
#include "cli/internal/config/files.h"
#include "kovra/sandbox/v1/file_service.grpc.pb.h"

#include <grpcpp/channel.h>

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;
using FileStub = sv1::FileService::Stub;

namespace {

// A stream's failure as a service error; a call cut short by the command's
// own context reports that context.
error streamError(const ContextPtr& ctx, const grpc::Status& st) {
  if (st.error_code() == grpc::StatusCode::CANCELLED || st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (error ended = ctx->err()) return ended;
  }
  return client::FromStatus(st);
}

// The refusal of content that JSON mode cannot hold.
error contentTooLong(size_t limit) {
  std::string size = limit % (1 << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
  return newError("The file is longer than " + size +
                  ", more than --output json holds: read it in text mode or with --output-file.");
}

// The names of the extended attributes of the file open on fd (none on a
// file system that keeps none); false with errno set when they cannot be
// listed.
bool listAttributes(int fd, std::vector<char>& names) {
  for (;;) {
    ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0 && errno == ENOTSUP) size = 0;
    if (size < 0) return false;
    names.resize(static_cast<size_t>(size));
    if (size == 0) return true;
    ssize_t got = flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

bool listed(const std::vector<char>& names, std::string_view name) {
  for (size_t i = 0; i < names.size();) {
    std::string_view one(names.data() + i);
    if (one == name) return true;
    i += one.size() + 1;
  }
  return false;
}

// The file capabilities, which a write into the file takes away (and which
// downloaded content must not be given).
constexpr std::string_view kCapabilities = "security.capability";

// Gives the file open on to the extended attributes of the one open on
// from (its access ACL among them), and takes away any it has that from has
// not (such as an ACL inherited from the directory); 0, else the errno of
// the step that failed.
int copyAttributes(int from, int to) {
  std::vector<char> wanted, had;
  if (!listAttributes(from, wanted) || !listAttributes(to, had)) return errno;
  for (size_t i = 0; i < had.size();) {
    const char* name = had.data() + i;
    i += std::strlen(name) + 1;
    if (!listed(wanted, name) && fremovexattr(to, name) != 0 && errno != ENODATA) return errno;
  }
  std::vector<char> value;
  for (size_t i = 0; i < wanted.size();) {
    const char* name = wanted.data() + i;
    i += std::strlen(name) + 1;
    if (name == kCapabilities) continue;
    for (;;) {
      ssize_t size = fgetxattr(from, name, nullptr, 0);
      if (size < 0 && errno == ENODATA) break;  // gone meanwhile
      if (size < 0) return errno;
      value.resize(static_cast<size_t>(size));
      ssize_t got = fgetxattr(from, name, value.data(), value.size());
      if (got < 0 && errno == ERANGE) continue;  // grown meanwhile
      if (got < 0 && errno == ENODATA) break;
      if (got < 0) return errno;
      if (fsetxattr(to, name, value.data(), static_cast<size_t>(got), 0) != 0) return errno;
      break;
    }
  }
  return 0;
}

// The local file a read goes to. A regular file (or a new one) gets the
// content through a temporary file beside it, which replaces the file only
// once the read has succeeded: a read that fails leaves an existing file as
// it was. The replacement keeps the file's owner, group, mode and extended
// attributes (its ACL among them), or the file is left as it was. An
// existing file must be one this process may write, and one with other
// names (hard links) is not replaced but gets the finished content copied
// into it, so that every name sees it. Anything else that exists (a device,
// a FIFO, a socket, or a link to one such as /dev/stdout) is opened and
// written in place, never replaced.
class outputFile final : public Writer {
 public:
  explicit outputFile(std::string path) : path_(std::move(path)) {}
  ~outputFile() override { discard(); }
  outputFile(const outputFile&) = delete;
  outputFile& operator=(const outputFile&) = delete;

  error open() {
    mode_t mode = 0666;
    mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
    struct stat st;
    bool replacing = false;  // an existing regular file, st, is replaced
    if (::stat(path_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return failure("open", path_, EISDIR);
      if (!S_ISREG(st.st_mode)) return openInPlace(st);
      // A link is followed, as opening it would: the file it leads to is
      // replaced beside itself. A link that leads to no name that is that
      // file (a descriptor's link in /proc to a file since removed) is
      // written in place.
      if (int e = config::followLinks(path_, target_)) return failure("open", path_, e);
      struct stat named;
      if (::stat(target_.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
        return openInPlace(st);
      }
      // It must be one this process may write, as an open that empties it
      // would decide (its permissions and ACLs, a read-only file system, an
      // immutable file; root may write a read-only file): an open for
      // writing that empties nothing asks the system, before anything is
      // read or made. The descriptor is kept for a file with other names.
      existing_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (existing_ < 0) return failure("open", path_, errno);
      mode = st.st_mode & 07777;
      replacing = true;
    } else if (int e = config::followLinks(path_, target_)) {
      return failure("open", path_, e);
    }
    size_t slash = target_.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    temp_ = dir + "." + base + ".kovra-XXXXXX";
    // Made and marked as one step, so that no ending signal finds it
    // unmarked.
    fd_ = mark_.create(temp_, [](char* name) { return mkostemp(name, O_CLOEXEC); });
    if (fd_ < 0) {
      temp_.clear();
      return failure("open", path_, errno);
    }
    // The replacement keeps the owner and group of the file it replaces
    // where this process may give them (a read run as root over a user's
    // file leaves it the user's); otherwise it is this process's, as any
    // new file. The owner goes first, as a change of owner may clear the
    // set-id bits of the mode.
    if (replacing) {
      struct stat made;
      if (fstat(fd_, &made) == 0 && (made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
          fchown(fd_, st.st_uid, st.st_gid) != 0) {
        (void)fchown(fd_, static_cast<uid_t>(-1), st.st_gid);
      }
    }
    if (fchmod(fd_, mode) != 0) return failure("open", path_, errno);
    return nullptr;
  }

  error write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failure("write", path_, errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return nullptr;
  }

  // Flushes and closes the file; a temporary file then takes the file's
  // place, or its content goes into an existing file with other names.
  error commit() {
    if (existing_ >= 0) {
      struct stat st;
      if (fstat(existing_, &st) != 0) return failure("open", path_, errno);
      if (st.st_nlink > 1) return copyIntoExisting();
      if (int e = copyAttributes(existing_, fd_)) return failure("copy the extended attributes of", path_, e);
      ::close(existing_);
      existing_ = -1;
    }
    if ((!inPlace_ || regular_) && fsync(fd_) != 0) return failure("write", path_, errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return failure("close", path_, errno);
    if (inPlace_) return nullptr;
    if (rename(temp_.c_str(), target_.c_str()) != 0) return failure("rename", path_, errno);
    temp_.clear();
    mark_.clear();
    return nullptr;
  }

 private:
  // Opens what exists at the path for writing, as a shell's redirection
  // would: a regular file reached this way is emptied first, a named socket
  // is connected to.
  error openInPlace(const struct stat& st) {
    inPlace_ = true;
    if (S_ISSOCK(st.st_mode)) return connectSocket();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return failure("open", path_, errno);
    struct stat opened;
    if (fstat(fd_, &opened) != 0) return failure("open", path_, errno);
    regular_ = S_ISREG(opened.st_mode);
    if (regular_ && ftruncate(fd_, 0) != 0) return failure("open", path_, errno);
    return nullptr;
  }

  // Copies the finished temporary file into the existing file, which loses
  // nothing a failure can take: writers into the file take turns; the space
  // for the new content is reserved first (a file system without room
  // leaves the file as it was); the file is overwritten from its start,
  // never emptied, and cut to the new length at the end; an ending signal
  // that comes meanwhile takes effect once the copy is done. A copy that
  // still fails midway keeps the temporary file, whole, and names it.
  error copyIntoExisting() {
    struct stat made;
    if (fstat(fd_, &made) != 0) return failure("read", temp_, errno);
    while (flock(existing_, LOCK_EX) != 0) {
      if (errno != EINTR) return failure("lock", path_, errno);
    }
    int e = 0;
    std::string op;
    {
      EndingSignalsHeld held;
      if (made.st_size > 0) {
        do {
          e = fallocate(existing_, FALLOC_FL_KEEP_SIZE, 0, made.st_size) == 0 ? 0 : errno;
        } while (e == EINTR);
        // A file system that cannot reserve is written all the same.
        if (e != 0 && e != EOPNOTSUPP && e != ENOSYS) return failure("write", path_, e);
      }
      e = copyContent(made.st_size, op);
      if (e == 0 && ftruncate(existing_, made.st_size) != 0) {
        e = errno;
        op = "write";
      }
      // Kept from here on: a signal held meanwhile must not take it.
      if (e != 0) mark_.clear();
    }
    if (e == 0 && fsync(existing_) != 0) {
      e = errno;
      op = "write";
    }
    if (e != 0) return keepWhole(op, e);
    int fd = existing_;
    existing_ = -1;
    if (::close(fd) != 0) return keepWhole("close", errno);
    discard();
    return nullptr;
  }

  // Copies size bytes of the temporary file over the start of the existing
  // one, a bounded piece at a time (by the kernel where it can); 0, else
  // the errno of the step that failed and its name in op.
  int copyContent(off_t size, std::string& op) {
    constexpr size_t piece = size_t{1} << 20;
    off_t from = 0, to = 0;
    bool byKernel = true;
    std::vector<char> buf;
    while (from < size) {
      size_t want = static_cast<size_t>(std::min<off_t>(size - from, piece));
      if (byKernel) {
        ssize_t n = copy_file_range(fd_, &from, existing_, &to, want, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        // A system or file system that cannot copy these files, or a copy
        // that stops short: the rest is read and written here.
        if (n < 0 && errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP) {
          op = "write";
          return errno;
        }
        byKernel = false;
        buf.resize(writeChunkSize);
        continue;
      }
      ssize_t n = pread(fd_, buf.data(), std::min(want, buf.size()), from);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        op = "read";
        return errno;
      }
      if (n == 0) {
        op = "read";
        return EIO;  // the temporary file is shorter than it was
      }
      for (std::string_view data(buf.data(), static_cast<size_t>(n)); !data.empty();) {
        ssize_t w = pwrite(existing_, data.data(), data.size(), to);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          op = "write";
          return errno;
        }
        data.remove_prefix(static_cast<size_t>(w));
        to += w;
      }
      from += n;
    }
    return 0;
  }

  // The failure of a copy into the existing file that has begun: the
  // temporary file, which holds the whole content, stays and is named.
  error keepWhole(const std::string& op, int errnum) {
    std::string kept = temp_;
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0) ::close(fd);
    temp_.clear();
    mark_.clear();
    return config::userError(fmt::format("Cannot write --{}: {}; the whole content read is kept in {}.",
                                         "output-file", config::systemErrorText(op, path_, errnum), kept));
  }

  error connectSocket() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) return failure("connect", path_, ENAMETOOLONG);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return failure("connect", path_, errno);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return failure("connect", path_, errno);
    }
    return nullptr;
  }

  error failure(std::string_view op, const std::string& path, int errnum) {
    return config::userError(
        fmt::format("Cannot write --{}: {}.", "output-file", config::systemErrorText(op, path, errnum)));
  }
  void discard() {
    if (existing_ >= 0) ::close(existing_);
    existing_ = -1;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Unmarked and removed as one step: a signal meanwhile neither leaves
    // the file nor removes another made at its name since.
    mark_.remove([&] {
      if (!temp_.empty()) unlink(temp_.c_str());
    });
    temp_.clear();
  }

  std::string path_;
  std::string target_;
  std::string temp_;
  TemporaryFileMark mark_;
  int fd_ = -1;
  int existing_ = -1;  // an existing regular file, open for writing
  bool inPlace_ = false;
  bool regular_ = false;
};

// A read-only local file, closed on every way out.
struct inputFile {
  int fd = -1;
  ~inputFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

error base64Content::write(std::string_view data) {
  if (data.size() > limit_ - taken_) return contentTooLong(limit_);
  taken_ += data.size();
  if (!pending_.empty()) {
    size_t fill = std::min(data.size(), 3 - pending_.size());
    pending_.append(data.substr(0, fill));
    data.remove_prefix(fill);
    if (pending_.size() < 3) return nullptr;
    encode(pending_);
    pending_.clear();
  }
  size_t whole = data.size() / 3 * 3;
  encode(data.substr(0, whole));
  pending_.assign(data.substr(whole));
  return nullptr;
}

void base64Content::finish() {
  encode(pending_);
  pending_.clear();
}

void base64Content::encode(std::string_view in) {
  // Pieces of about a megabyte; a slice at a time, so that a large write
  // stays within what the encoder takes.
  constexpr size_t piece = size_t{1} << 20;
  constexpr size_t slice = 3 * (piece / 4);
  while (!in.empty()) {
    std::string_view part = in.substr(0, slice);
    in.remove_prefix(part.size());
    size_t need = (part.size() + 2) / 3 * 4;
    if (pieces_.empty() || pieces_.back().size() + need + 1 > pieces_.back().capacity()) {
      pieces_.emplace_back().reserve(piece + 1);
    }
    std::string& out = pieces_.back();
    size_t at = out.size();
    // The encoder ends its text with a NUL, cut off again below.
    out.resize(at + need + 1);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[at]),
                            reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
    out.resize(at + static_cast<size_t>(n));
  }
}

error base64Content::writeTo(Writer& w) const {
  for (const auto& p : pieces_) {
    if (error err = w.write(p)) return err;
  }
  return nullptr;
}

error parseArchive(const std::string& text, int& kind, int& format) {
  kind = sv1::FILE_CONTENT_KIND_UNSPECIFIED;
  format = sv1::ARCHIVE_FORMAT_UNSPECIFIED;
  if (text.empty()) return nullptr;
  if (error err = enumFlag("archive", text, "ARCHIVE_FORMAT_", sv1::ArchiveFormat_descriptor(), format)) return err;
  kind = sv1::FILE_CONTENT_KIND_ARCHIVE;
  return nullptr;
}

command::ArgRule minimumArgs(int n) {
  return [n](const command::Command& cmd, const std::vector<std::string>& args) -> error {
    if (static_cast<int>(args.size()) >= n) return nullptr;
    return usageError(fmt::format("{} takes at least {} arguments, got {}", quotedPath(cmd), n, args.size()));
  };
}

error readFile(App&, const ContextPtr& ctx, const client::Client& c, const sv1::ReadFileRequest& req, Writer& sink,
               sv1::FileContentInfo& info) {
  info.Clear();
  grpc::ClientContext call;
  if (error err = client::prepareCall(c, ctx, call, std::nullopt)) return err;
  client::CancelLink link(ctx, &call);
  auto stub = client::stubOf<FileStub>(c);
  auto stream = stub.ReadFile(&call, req);
  sv1::ReadFileResponse msg;
  while (stream->Read(&msg)) {
    if (msg.payload_case() == sv1::ReadFileResponse::kChunk) {
      if (error err = sink.write(msg.chunk())) {
        call.TryCancel();
        (void)stream->Finish();
        return err;
      }
    } else if (msg.payload_case() == sv1::ReadFileResponse::kInfo) {
      info = std::move(*msg.mutable_info());
    }
  }
  grpc::Status st = stream->Finish();
  if (!st.ok()) return streamError(ctx, st);
  return nullptr;
}

error writeFile(App&, const ContextPtr& ctx, const client::Client& c, const sv1::WriteFileTarget& target,
                Reader& source, sv1::WriteFileResponse& out) {
  grpc::ClientContext call;
  if (error err = client::prepareCall(c, ctx, call, std::nullopt)) return err;
  client::CancelLink link(ctx, &call);
  auto stub = client::stubOf<FileStub>(c);
  sv1::WriteFileResponse resp;
  auto stream = stub.WriteFile(&call, &resp);
  // A send that fails means the service has ended the call: its status is
  // the failure, and an OK one still means the content did not all arrive.
  auto endedEarly = [&]() -> error {
    grpc::Status st = stream->Finish();
    if (!st.ok()) return streamError(ctx, st);
    return newError("The service ended the write before it had all of the content, and answered without an error.");
  };
  {
    sv1::WriteFileRequest first;
    *first.mutable_target() = target;
    if (!stream->Write(first)) return endedEarly();
  }
  sv1::WriteFileRequest msg;
  for (;;) {
    // Fill one block, then send it as one chunk; the block is the message's
    // own buffer, so the content is copied only as it is sent.
    std::string* block = msg.mutable_chunk();
    block->resize(writeChunkSize);
    size_t filled = 0;
    error readErr;
    bool end = false;
    while (filled < writeChunkSize) {
      size_t n = source.read(block->data() + filled, writeChunkSize - filled, readErr);
      if (readErr) break;
      if (n == 0) {
        end = true;
        break;
      }
      filled += n;
    }
    block->resize(filled);
    if (filled > 0 && !stream->Write(msg)) return endedEarly();
    if (end) {
      stream->WritesDone();
      grpc::Status st = stream->Finish();
      if (!st.ok()) return streamError(ctx, st);
      out = std::move(resp);
      return nullptr;
    }
    if (readErr) {
      call.TryCancel();
      (void)stream->Finish();
      return readErr;
    }
  }
}

error fileRead(App& app, const fileReadOptions& o) {
  int kind = 0, format = 0;
  if (error err = parseArchive(o.archive, kind, format)) return err;
  if (kind == sv1::FILE_CONTENT_KIND_UNSPECIFIED && o.paths.size() > 1) {
    return usageError(fmt::format("{} reads one path, or several with --{}", quote(o.commandPath), "archive"));
  }
  fileSandbox s;
  if (error err = s.open(app, o.sandbox, bulkDialOptions())) return err;

  std::unique_ptr<outputFile> file;
  base64Content encoded;
  Writer* sink = &appStdout(app);
  if (!o.outputFile.empty()) {
    file = std::make_unique<outputFile>(o.outputFile);
    if (error err = file->open()) return err;
    sink = file.get();
  } else if (app.json()) {
    sink = &encoded;
  }

  sv1::ReadFileRequest req;
  req.set_sandbox(s.name);
  for (const auto& p : o.paths) req.add_paths(p);
  req.set_kind(static_cast<sv1::FileContentKind>(kind));
  req.set_archive_format(static_cast<sv1::ArchiveFormat>(format));
  auto* opts = req.mutable_options();
  opts->set_as_root(o.asRoot);
  opts->set_follow_symlinks(o.followSymlinks);
  opts->set_offset(o.offset);
  opts->set_limit_bytes(o.limitBytes);
  sv1::FileContentInfo info;
  if (error err = readFile(app, app.ctx, *s.c, req, *sink, info)) return err;
  encoded.finish();
  if (file) {
    if (error err = file->commit()) return err;
  }
  if (!app.json()) return nullptr;

  // info as a generic object: its members sorted by name at every level.
  std::string infoText;
  if (error err = printProtoJSON(info, true, infoText)) return err;
  nlohmann::ordered_json record;
  record["info"] = nlohmann::ordered_json::parse(nlohmann::json::parse(infoText).dump());
  if (file || encoded.empty()) {
    if (!o.outputFile.empty()) record["outputFile"] = o.outputFile;
    return writeJSON(appStdout(app), record);
  }
  // The content is the last member: its text goes between the quotes of an
  // empty one, piece by piece (base64 needs no escapes), instead of being
  // copied into the record and again into the record's text.
  record["content"] = "";
  std::string text;
  if (error err = encodeJSON(record, text)) return err;
  constexpr std::string_view emptyLast = "\"\"\n}\n";
  if (!text.ends_with(emptyLast)) return newError("cannot write the content into its JSON record");
  size_t open = text.size() - emptyLast.size() + 1;
  Writer& out = appStdout(app);
  if (error err = out.write(std::string_view(text).substr(0, open))) return err;
  if (error err = encoded.writeTo(out)) return err;
  return out.write(std::string_view(text).substr(open));
}

error fileWrite(App& app, const fileWriteOptions& o) {
  int kind = 0, format = 0;
  if (error err = parseArchive(o.archive, kind, format)) return err;
  sv1::FileWriteOptions options;
  options.set_overwrite(o.overwrite);
  options.set_create_parents(o.parents);
  options.set_as_root(o.asRoot);
  options.set_expected_sha256(o.expectedSHA256);
  if (!o.mode.empty()) {
    int32_t mode = 0;
    if (error err = parseMode(o.mode, mode)) return err;
    options.set_mode(mode);
  }

  inputFile local;
  FdReader fileReader(-1);
  FdReader stdinReader(STDIN_FILENO);
  Reader* source = app.env.Stdin != nullptr ? app.env.Stdin : &stdinReader;
  if (!o.localFile.empty() && o.localFile != "-") {
    local.fd = ::open(o.localFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (local.fd < 0) {
      return config::userError(
          fmt::format("Cannot read {}: {}.", o.localFile, config::systemErrorText("open", o.localFile, errno)));
    }
    fileReader = FdReader(local.fd);
    source = &fileReader;
  }

  fileSandbox s;
  if (error err = s.open(app, o.sandbox)) return err;
  sv1::WriteFileTarget target;
  target.set_sandbox(s.name);
  target.set_path(o.path);
  target.set_kind(static_cast<sv1::FileContentKind>(kind));
  target.set_archive_format(static_cast<sv1::ArchiveFormat>(format));
  *target.mutable_options() = options;
  sv1::WriteFileResponse resp;
  if (error err = writeFile(app, app.ctx, *s.c, target, *source, resp)) return err;

  if (app.json()) return writeMessage(app, resp);
  std::vector<row> rows = {{"written", fmt::format("{} bytes", resp.bytes_written())}, {"sha256", resp.sha256()}};
  if (kind == sv1::FILE_CONTENT_KIND_ARCHIVE) rows.push_back({"entries", std::to_string(resp.entries_written())});
  for (const auto& f : resp.files()) rows.push_back({"path", f.path()});
  return writeRows(appStdout(app), rows);
}

error fileCopyFromSandbox(App& app, const fileCopyFromSandboxOptions& o) {
  int kind = 0, format = 0;
  if (error err = parseArchive(o.archive, kind, format)) return err;
  fileSandbox s;
  if (error err = s.open(app, o.sandbox)) return err;
  std::string source;
  if (error err = nameUnder(app, s.c, "sandboxes", o.sourceSandbox, source)) return err;
  std::string requestID = client::RequestID(o.requestID);
  sv1::CopyFilesFromSandboxRequest req;
  req.set_sandbox(s.name);
  req.set_source_sandbox(source);
  for (const auto& p : o.sourcePaths) req.add_source_paths(p);
  req.set_destination_path(o.destination);
  req.set_kind(static_cast<sv1::FileContentKind>(kind));
  req.set_archive_format(static_cast<sv1::ArchiveFormat>(format));
  req.mutable_read_options()->set_follow_symlinks(o.followSymlinks);
  req.mutable_write_options()->set_overwrite(o.overwrite);
  req.mutable_write_options()->set_create_parents(o.parents);
  req.set_request_id(requestID);
  sv1::CopyFilesFromSandboxResponse resp;
  if (error err = client::call(*s.c, app.ctx, &FileStub::CopyFilesFromSandbox, req, &resp))
    return client::MutationError(err, requestID);

  if (app.json()) {
    if (error err = writeMessage(app, resp)) return err;
  } else {
    std::vector<row> rows;
    for (const auto& r : resp.results()) {
      std::string state = lower(enumSuffix<sv1::FileCopyState>(r.state(), "FILE_COPY_STATE_"));
      rows.push_back(
          {state, r.state() == sv1::FILE_COPY_STATE_COPIED
                      ? fmt::format("{} to {} ({} bytes)", r.source_path(), r.destination_path(), r.bytes_copied())
                      : fmt::format("{}: {}", r.source_path(), r.error_message())});
    }
    if (error err = writeRows(appStdout(app), rows)) return err;
  }
  for (const auto& r : resp.results()) {
    if (r.state() != sv1::FILE_COPY_STATE_COPIED) {
      return make<exitError>(1, newError(fmt::format("{} was not copied: {}", r.source_path(), r.error_message())));
    }
  }
  return nullptr;
}

std::unique_ptr<command::Command> fileReadCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "read <sandbox> <path> [path...]", "Read a file to stdout or --output-file; with --archive, paths as an archive");
  cmd->description =
      "Read a file and write its bytes to stdout, or to --output-file. With --archive\n"
      "tar or tar-gz it reads one or more paths as an archive. With --output json it\n"
      "prints what the content is and the content in base64 (or the file it went to).";
  cmd->args = minimumArgs(2);
  auto o = std::make_shared<fileReadOptions>();
  auto& f = cmd->flags();
  f.String(&o->archive, "archive", 0, "", "read the paths as an archive: tar or tar-gz");
  f.String(&o->outputFile, "output-file", 0, "", "write the content to this local file instead of stdout");
  addAsRootFlag(*cmd, &o->asRoot);
  f.Bool(&o->followSymlinks, "follow-symlinks", 0, false, "follow symbolic links");
  f.Int64(&o->offset, "offset", 0, 0, "for a file: the byte to start at");
  f.Int64(&o->limitBytes, "limit-bytes", 0, 0, "for a file: at most this many bytes (default: to the end)");
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    o->commandPath = self.commandPath();
    o->sandbox = args[0];
    o->paths.assign(args.begin() + 1, args.end());
    return fileRead(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> fileWriteCommand(App& app) {
  auto cmd =
      std::make_unique<command::Command>("write <sandbox> <path> [local-file]",
                                         "Write a file from a local file or stdin; with --archive, unpack an archive");
  cmd->description =
      "Write a file in the sandbox from a local file, or from stdin when none is given or\n"
      "it is -. With --archive tar or tar-gz the content is an archive, unpacked into the\n"
      "directory at the path. A write has no request id; with --overwrite it is safe to\n"
      "repeat.";
  cmd->args = rangeArgs(2, 3);
  auto o = std::make_shared<fileWriteOptions>();
  auto& f = cmd->flags();
  f.String(&o->archive, "archive", 0, "", "the content is an archive to unpack into the directory: tar or tar-gz");
  f.Bool(&o->overwrite, "overwrite", 0, false, "replace what is at the path");
  f.Bool(&o->parents, "parents", 'p', false, "create missing parent directories");
  f.String(&o->mode, "mode", 0, "", "the mode of a written file in octal (default 644)");
  f.String(&o->expectedSHA256, "expected-sha256", 0, "",
           "refuse the write unless the content has this SHA-256, in hex");
  addAsRootFlag(*cmd, &o->asRoot);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    o->path = args[1];
    o->localFile = args.size() > 2 ? args[2] : "";
    return fileWrite(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> fileCopyFromSandboxCommand(App& app) {
  auto cmd =
      std::make_unique<command::Command>("copy-from-sandbox <sandbox> <source-sandbox> <source-path>... <destination>",
                                         "Copy paths of another sandbox into this one");
  cmd->description =
      "Copy paths of another sandbox, by its id or its name, into this one: a file to the\n"
      "destination path, or, with --archive, the paths into the destination directory.\n"
      "You need read access to the source sandbox. The command exits 1 when a path was\n"
      "not copied.";
  cmd->args = minimumArgs(4);
  auto o = std::make_shared<fileCopyFromSandboxOptions>();
  auto& f = cmd->flags();
  f.String(&o->archive, "archive", 0, "",
           "copy the paths as an archive, unpacked into the destination directory: tar or tar-gz");
  f.Bool(&o->overwrite, "overwrite", 0, false, "replace what is at the destination");
  f.Bool(&o->parents, "parents", 'p', false, "create missing parent directories of the destination");
  f.Bool(&o->followSymlinks, "follow-symlinks", 0, false, "follow symbolic links in the source");
  addRequestIDFlag(*cmd, &o->requestID);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    o->sourceSandbox = args[1];
    o->sourcePaths.assign(args.begin() + 2, args.end() - 1);
    o->destination = args.back();
    return fileCopyFromSandbox(app, *o);
  };
  return cmd;
}

}  // namespace kovra::cli
