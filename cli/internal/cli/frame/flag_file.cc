#include "cli/internal/cli/frame/flag_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "cli/internal/base/text.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/config/files.h"

namespace kovra::cli {
namespace {

std::string sizeText(size_t limit) {
  if (limit % (size_t{1} << 20) == 0) return std::to_string(limit >> 20) + " MiB";
  if (limit % (size_t{1} << 10) == 0) return std::to_string(limit >> 10) + " KiB";
  return std::to_string(limit) + " bytes";
}

error tooLarge(std::string_view flag, std::string_view what, size_t limit) {
  return usageError("--" + std::string(flag) + ": the " + std::string(what) + " is larger than " + sizeText(limit));
}

// Reads with read(buf, n, err) (0 with no error at the end) into chunks
// filled in place, and joins them into out only once the whole content is
// known to be within the limit: an input past it costs no copying, and the
// memory held never grows past the limit and a chunk. Sets over when the
// input holds more than limit bytes.
template <class Read>
error readChunks(Read read, size_t limit, std::string& out, bool& over) {
  constexpr size_t chunkSize = size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> chunks;
  size_t total = 0, inLast = chunkSize;
  over = false;
  out.clear();
  for (;;) {
    if (inLast == chunkSize) {
      chunks.emplace_back(new char[chunkSize]);
      inLast = 0;
    }
    error err;
    size_t n = read(chunks.back().get() + inLast, chunkSize - inLast, err);
    if (err) return err;
    if (n == 0) break;
    inLast += n;
    total += n;
    if (total > limit) {
      over = true;
      return nullptr;
    }
  }
  std::string joined;
  joined.reserve(total);
  for (size_t i = 0; i < chunks.size(); i++) {
    joined.append(chunks[i].get(), i + 1 < chunks.size() ? chunkSize : inLast);
    chunks[i].reset();
  }
  out = std::move(joined);
  return nullptr;
}

}  // namespace

error readFlagFile(std::string_view flag, const std::string& path, size_t limit, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return newError(config::systemErrorText("open", path, errno));
  struct closeFd {
    int fd;
    ~closeFd() { ::close(fd); }
  } closer{fd};
  bool over = false;
  error err = readChunks(
      [&](char* buf, size_t n, error& readErr) -> size_t {
        for (;;) {
          ssize_t got = ::read(fd, buf, n);
          if (got >= 0) return static_cast<size_t>(got);
          if (errno == EINTR) continue;
          readErr = newError(config::systemErrorText("read", path, errno));
          return 0;
        }
      },
      limit, out, over);
  if (err) return err;
  if (over) return tooLarge(flag, "file", limit);
  return nullptr;
}

error readFlagInput(std::string_view flag, Reader& in, size_t limit, std::string& out) {
  bool over = false;
  error err =
      readChunks([&](char* buf, size_t n, error& readErr) { return in.read(buf, n, readErr); }, limit, out, over);
  if (err) return err;
  if (over) return tooLarge(flag, "input", limit);
  return nullptr;
}

error checkFlagFileUTF8(std::string_view flag, std::string_view text) {
  if (validUTF8(text)) return nullptr;
  return usageError("--" + std::string(flag) + ": the file is not valid UTF-8 text");
}

}  // namespace kovra::cli
