/*
 * Each context keeps its error, optional deadline and numbered callbacks under one mutex.
 * finishLocked is the only place the error is set, and after it is set the callbacks run once with
 * the lock released. A child made by withCancel registers a callback on its parent that cancels
 * the child with the parent's error. A deadline fires no callback: only err and sleep compare the
 * clock, so a passed deadline ends the context only when one of them runs.
 */
#include "cli/internal/base/context.h"

namespace kovra {
namespace {

class contextError final : public Failure {
 public:
  explicit contextError(bool deadline) : deadline_(deadline) {}
  std::string message() const override { return deadline_ ? "context deadline exceeded" : "context canceled"; }
  bool deadline() const { return deadline_; }

 private:
  bool deadline_;
};

const error& canceledError() {
  static const error e = std::make_shared<const contextError>(false);
  return e;
}

const error& deadlineError() {
  static const error e = std::make_shared<const contextError>(true);
  return e;
}

}  // namespace

std::shared_ptr<Context> Context::background() { return std::shared_ptr<Context>(new Context()); }

// The callback holds the child only weakly, so the parent's list never keeps a dropped child
// alive. If the parent has already ended, onDone runs the callback at once and returns 0, so the
// child comes back already cancelled with the parent's error.
std::shared_ptr<Context> Context::withCancel(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> child(new Context());
  child->deadline_ = parent->deadline_;
  child->parent_ = parent;
  std::weak_ptr<Context> weak = child;
  child->parentCallback_ = parent->onDone([weak, parent_ptr = parent.get()] {
    if (auto c = weak.lock()) c->cancel(parent_ptr->err());
  });
  return child;
}

// Example: a parent deadline 5s away with a 2s timeout gives the child a deadline 2s away, while a
// 10s timeout keeps the parent's 5s.
std::shared_ptr<Context> Context::withTimeout(const std::shared_ptr<Context>& parent, Duration timeout) {
  auto child = withCancel(parent);
  auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  if (!child->deadline_ || when < *child->deadline_) child->deadline_ = when;
  return child;
}

Context::~Context() {
  if (parent_ && parentCallback_) parent_->removeCallback(parentCallback_);
}

// Callbacks are moved out and run unlocked, so a callback that calls back into this context cannot
// deadlock. notify_all wakes every sleeper, which then returns err_.
void Context::finishLocked(std::unique_lock<std::mutex>& lock, error cause) {
  if (err_) return;
  err_ = cause ? cause : canceledError();
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  cv_.notify_all();
  lock.unlock();
  for (auto& cb : callbacks) cb.second();
  lock.lock();
}

void Context::cancel(error cause) {
  std::unique_lock<std::mutex> lock(mu_);
  finishLocked(lock, std::move(cause));
}

error Context::err() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!err_ && deadline_ && Clock::now() >= *deadline_) finishLocked(lock, deadlineError());
  return err_;
}

error Context::sleep(Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  for (;;) {
    if (err_) return err_;
    auto now = Clock::now();
    if (deadline_ && now >= *deadline_) {
      finishLocked(lock, deadlineError());
      return err_;
    }
    if (now >= until) return nullptr;
    auto wake = until;
    if (deadline_ && *deadline_ < wake) wake = *deadline_;
    cv_.wait_until(lock, wake);
  }
}

// Ids start at 1, so 0 marks a callback that already ran and is in no list.
int Context::onDone(std::function<void()> f) {
  std::unique_lock<std::mutex> lock(mu_);
  if (err_) {
    lock.unlock();
    f();
    return 0;
  }
  int id = nextId_++;
  callbacks_.emplace_back(id, std::move(f));
  return id;
}

void Context::removeCallback(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
}

bool Context::isCanceled(const error& e) {
  auto* c = find<contextError>(e);
  return c && !c->deadline();
}

bool Context::isDeadlineExceeded(const error& e) {
  auto* c = find<contextError>(e);
  return c && c->deadline();
}

}  // namespace kovra
