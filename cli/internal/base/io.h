// Byte streams behind the process hooks: a Writer for standard output and
// error, a Reader for standard input. Tests pass string-backed ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/internal/base/errors.h"

namespace kovra {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or gives the error that stopped it.
  virtual error write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf. Gives the count read; 0 with no error is
  // the end of the stream.
  virtual size_t read(char* buf, size_t n, error& err) = 0;
};

// A writer on a file descriptor; retries short writes and EINTR.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  error write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A reader on a file descriptor.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  size_t read(char* buf, size_t n, error& err) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A writer that collects what is written (tests, and output built before it
// is written in one piece).
class StringWriter final : public Writer {
 public:
  error write(std::string_view data) override {
    text.append(data);
    return nullptr;
  }
  std::string text;
};

// A reader over a fixed text.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  size_t read(char* buf, size_t n, error& err) override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Reads the whole stream, up to limit bytes; more than that sets tooLong.
error readAll(Reader& r, std::string& out, size_t limit, bool* tooLong = nullptr);

}  // namespace kovra
