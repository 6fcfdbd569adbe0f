// The file commands that move content: read (a sandbox file, or paths as an
// archive, to stdout or a local file), write (a local file or stdin into the
// sandbox, or an archive unpacked there) and copy-from-sandbox (the service
// copies paths of another sandbox into this one), with the two stream
// drivers under them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/io.h"
#include "cli/internal/command/command.h"

namespace kovra::sandbox::v1 {
class FileContentInfo;
class ReadFileRequest;
class WriteFileResponse;
class WriteFileTarget;
}  // namespace kovra::sandbox::v1

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::cli {

struct App;

// The size of the chunks a write sends; the last one may be shorter.
inline constexpr size_t writeChunkSize = 262144;

// --archive: empty for a plain file (kind and format 0), else tar or tar-gz
// (FILE_CONTENT_KIND_ARCHIVE and the format); anything else is a usage error.
error parseArchive(const std::string& text, int& kind, int& format);

// An argument rule: at least n arguments.
command::ArgRule minimumArgs(int n);

// Reads the ReadFile stream of req, writing each chunk to sink as it comes;
// info is the last description the stream gave (empty when none came). A
// failed write to the sink ends the read with that error.
error readFile(App& app, const ContextPtr& ctx, const client::Client& c, const kovra::sandbox::v1::ReadFileRequest& req,
               Writer& sink, kovra::sandbox::v1::FileContentInfo& info);

// Sends target, then the whole source in chunks of writeChunkSize, on one
// WriteFile stream, and gives the service's answer. A stream the service
// ends before the content is whole is an error, also when it ends it OK.
error writeFile(App& app, const ContextPtr& ctx, const client::Client& c,
                const kovra::sandbox::v1::WriteFileTarget& target, Reader& source,
                kovra::sandbox::v1::WriteFileResponse& out);

// How much content `-o json file read` holds in memory.
inline constexpr size_t readJSONLimit = size_t{256} << 20;

// The standard base64 (padded) of the content written to it, encoded as it
// comes and held in pieces, so that the text is never regrown or copied
// whole. More than limit bytes of content is refused with the error of a
// file too long for JSON mode.
class base64Content final : public Writer {
 public:
  explicit base64Content(size_t limit = readJSONLimit) : limit_(limit) {}
  error write(std::string_view data) override;
  // Encodes the last one or two bytes with their padding.
  void finish();
  bool empty() const { return taken_ == 0; }
  // Writes the text to w, piece by piece.
  error writeTo(Writer& w) const;

 private:
  void encode(std::string_view in);
  size_t limit_;
  size_t taken_ = 0;
  std::string pending_;  // the last one or two bytes, until more come
  std::vector<std::string> pieces_;
};

struct fileReadOptions {
  // The command's path, for its usage error ("kovra file read").
  std::string commandPath;
  std::string sandbox;
  std::vector<std::string> paths;
  std::string archive;
  std::string outputFile;
  bool asRoot = false;
  bool followSymlinks = false;
  int64_t offset = 0;
  int64_t limitBytes = 0;
};
struct fileWriteOptions {
  std::string sandbox, path;
  std::string localFile;  // empty or "-": standard input
  std::string archive;
  bool overwrite = false;
  bool parents = false;
  std::string mode;
  std::string expectedSHA256;
  bool asRoot = false;
};
struct fileCopyFromSandboxOptions {
  std::string sandbox, sourceSandbox;
  std::vector<std::string> sourcePaths;
  std::string destination;
  std::string archive;
  bool overwrite = false;
  bool parents = false;
  bool followSymlinks = false;
  std::string requestID;
};

error fileRead(App& app, const fileReadOptions& o);
error fileWrite(App& app, const fileWriteOptions& o);
error fileCopyFromSandbox(App& app, const fileCopyFromSandboxOptions& o);

std::unique_ptr<command::Command> fileReadCommand(App& app);
std::unique_ptr<command::Command> fileWriteCommand(App& app);
std::unique_ptr<command::Command> fileCopyFromSandboxCommand(App& app);

}  // namespace kovra::cli
