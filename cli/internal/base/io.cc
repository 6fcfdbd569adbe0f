/*
 * Implements the descriptor and string streams, and readAll, which drains any Reader into a string
 * until its end or a byte limit.
 */
#include "cli/internal/base/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovra {

error FdWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return newError(std::string("write: ") + std::strerror(errno));
    }
    // A short write only drops what was written, so the loop resends the rest; for example, 3 of
    // 10 bytes leaves 7.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

size_t FdReader::read(char* buf, size_t n, error& err) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    // A count of 0 is passed on as the end of the stream.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    err = newError(std::string("read: ") + std::strerror(errno));
    return 0;
  }
}

size_t StringReader::read(char* buf, size_t n, error&) {
  size_t left = text_.size() - pos_;
  if (n > left) n = left;
  std::memcpy(buf, text_.data() + pos_, n);
  pos_ += n;
  return n;
}

error readAll(Reader& r, std::string& out, size_t limit, bool* tooLong) {
  char buf[8192];
  if (tooLong) *tooLong = false;
  for (;;) {
    error err;
    size_t n = r.read(buf, sizeof buf, err);
    if (err) return err;
    if (n == 0) return nullptr;
    // With limit 10, 6 held and 8 read, 4 are kept and tooLong is set; exactly 10 in all ends on
    // the next zero read, with tooLong false.
    if (out.size() + n > limit) {
      out.append(buf, limit - out.size());
      if (tooLong) *tooLong = true;
      return nullptr;
    }
    out.append(buf, n);
  }
}

}  // namespace kovra
