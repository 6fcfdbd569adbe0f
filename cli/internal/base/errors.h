// Errors as values. A failure is a shared, immutable record with a message and
// an optional cause; the run function renders it once and picks the exit status.
// Records are found behind any wrapping with find<T>(), which walks the chain.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace kovra {

class Failure {
 public:
  virtual ~Failure() = default;
  virtual std::string message() const = 0;
  // The wrapped cause, or null.
  virtual std::shared_ptr<const Failure> unwrap() const { return nullptr; }
};

// An error value: null means success.
using error = std::shared_ptr<const Failure>;

// A plain message.
[[nodiscard]] error newError(std::string message);

// A message that wraps a cause (the message usually holds the cause's text,
// like "cannot reach x: <cause>"); the cause stays reachable through unwrap.
[[nodiscard]] error wrapError(std::string message, error cause);

// The first record of type T in the chain of e, or null.
template <class T>
const T* find(const error& e) {
  for (const Failure* f = e.get(); f != nullptr;) {
    if (auto* t = dynamic_cast<const T*>(f)) return t;
    auto next = f->unwrap();
    f = next.get();
  }
  return nullptr;
}

// The first record of type T in the chain, as a shared pointer.
template <class T>
std::shared_ptr<const T> findShared(const error& e) {
  for (error f = e; f;) {
    if (auto t = std::dynamic_pointer_cast<const T>(f)) return t;
    f = f->unwrap();
  }
  return nullptr;
}

// The message with one final period removed, for inserting a cause into a
// sentence.
std::string withoutFinalPeriod(const std::string& message);

// Makes an error record of type T.
template <class T, class... Args>
[[nodiscard]] error make(Args&&... args) {
  return std::make_shared<const T>(std::forward<Args>(args)...);
}

}  // namespace kovra
