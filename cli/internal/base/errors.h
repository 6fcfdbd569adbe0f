// Errors as values. A failure is a shared, immutable record with a message and
// an optional cause; the run function renders it once and picks the exit status.
// Records are found behind any wrapping with find<T>(), which walks the chain.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace kovra {

class [[nodiscard]] error;

class Failure {
 public:
  virtual ~Failure() = default;
  virtual std::string message() const = 0;
  // The wrapped cause, or null.
  virtual error unwrap() const;
};

// An error value: null means success. The type is [[nodiscard]], so every
// function that returns one has its result looked at, or dropped with a
// visible (void).
class [[nodiscard]] error {
 public:
  error() noexcept = default;
  error(std::nullptr_t) noexcept {}
  template <class T, class = std::enable_if_t<std::is_base_of_v<Failure, T>>>
  error(std::shared_ptr<T> failure) noexcept : failure_(std::move(failure)) {}

  explicit operator bool() const noexcept { return failure_ != nullptr; }
  const Failure* get() const noexcept { return failure_.get(); }
  const Failure* operator->() const noexcept { return failure_.get(); }
  const Failure& operator*() const noexcept { return *failure_; }
  // The shared record, for keeping a typed handle to it.
  const std::shared_ptr<const Failure>& shared() const noexcept { return failure_; }

  friend bool operator==(const error& e, std::nullptr_t) noexcept { return e.failure_ == nullptr; }
  friend bool operator==(const error& a, const error& b) noexcept { return a.failure_ == b.failure_; }

 private:
  std::shared_ptr<const Failure> failure_;
};

inline error Failure::unwrap() const { return nullptr; }

// A plain message.
error newError(std::string message);

// A message that wraps a cause (the message usually holds the cause's text,
// like "cannot reach x: <cause>"); the cause stays reachable through unwrap.
error wrapError(std::string message, error cause);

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
    if (auto t = std::dynamic_pointer_cast<const T>(f.shared())) return t;
    f = f->unwrap();
  }
  return nullptr;
}

// The message with one final period removed, for inserting a cause into a
// sentence.
std::string withoutFinalPeriod(const std::string& message);

// Makes an error record of type T.
template <class T, class... Args>
error make(Args&&... args) {
  return std::make_shared<const T>(std::forward<Args>(args)...);
}

}  // namespace kovra
