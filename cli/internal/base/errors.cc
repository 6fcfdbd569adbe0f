/*
 * Implements the two general error records: a plain message, and a message over a cause that find
 * and findShared reach through unwrap.
 */
#include "cli/internal/base/errors.h"

namespace kovra {
namespace {

class plainError final : public Failure {
 public:
  explicit plainError(std::string m) : message_(std::move(m)) {}
  std::string message() const override { return message_; }

 private:
  std::string message_;
};

class wrappedError final : public Failure {
 public:
  wrappedError(std::string m, error cause) : message_(std::move(m)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  error unwrap() const override { return cause_; }

 private:
  std::string message_;
  error cause_;
};

}  // namespace

error newError(std::string message) { return std::make_shared<const plainError>(std::move(message)); }

error wrapError(std::string message, error cause) {
  return std::make_shared<const wrappedError>(std::move(message), std::move(cause));
}

// Only one period is removed: "done.." gives "done.", and empty text is returned as it is.
std::string withoutFinalPeriod(const std::string& message) {
  if (!message.empty() && message.back() == '.') return message.substr(0, message.size() - 1);
  return message;
}

}  // namespace kovra
