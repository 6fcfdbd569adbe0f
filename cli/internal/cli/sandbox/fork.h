// Forking a running sandbox: the `fork` command's option record and the
// scheduler that makes several forks at once, at most ten under way, each on
// its own copy of the request.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/flags/egress.h"
#include "cli/internal/cli/flags/lifecycle.h"
#include "cli/internal/cli/flags/secret_reference.h"
#include "proto/registry/descriptors.h"

namespace kovra::sandbox::v1 {
class ForkSandboxRequest;
}  // namespace kovra::sandbox::v1

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The most forks under way at once.
inline constexpr int maxForksAtOnce = 10;

// `sandbox fork <sandbox>` and its flags.
struct sandboxForkOptions {
  std::string sandbox;
  bool memory = false;
  bool noVolumes = false;
  std::string id;
  std::vector<std::string> labels;
  std::string hostname;
  lifecycleOptions lifecycle;
  std::vector<std::string> ports;
  egressOptions egress;
  std::vector<std::string> integrations;
  std::vector<std::string> env;
  secretFlags secrets;
  int count = 1;
  std::string etag;
  std::string requestID;
  Duration wait = std::chrono::minutes(5);

  // The request every fork starts from (without the name, the fork's id and
  // the request id): the sandbox holding only the fields whose flags were
  // given, and the fork mask of their paths in a fixed order. A bad value is
  // a usage error.
  error request(command::Command& cmd, sandbox::v1::ForkSandboxRequest& out) const;
};

// Forks the sandbox: once, or with --count given on cmd, count times as a
// list. cmd carries the flags' given-marks.
error sandboxFork(App& app, command::Command& cmd, const sandboxForkOptions& o);

// Runs fork for the indices 1 to n on at most ten tasks. Once a fork has
// failed no further one starts; those already under way run to their end and
// are kept. Gives the results of the forks that succeeded, in index order, and
// the first failure in time. A result is stored only when its fork finishes,
// so a large n costs nothing up front.
template <class T>
error forkMany(const ContextPtr& ctx, int n, const std::function<error(const ContextPtr&, int, T&)>& fork,
               std::vector<T>& results) {
  results.clear();
  if (n < 1) return nullptr;
  // Every schema file is in the pool before other threads may use reflection.
  (void)kovra::proto::generatedPool();
  std::mutex mu;  // guards next, first and done
  int64_t next = 1;
  error first;
  std::map<int, T> done;

  auto task = [&] {
    for (;;) {
      int i;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (first || next > n) return;
        i = static_cast<int>(next++);
      }
      T result{};
      error err;
      try {
        err = fork(ctx, i, result);
      } catch (const std::exception& e) {
        err = newError(std::string("fork ") + std::to_string(i) + " failed: " + e.what());
      } catch (...) {
        err = newError("fork " + std::to_string(i) + " failed");
      }
      std::lock_guard<std::mutex> lock(mu);
      if (err) {
        if (!first) first = err;
      } else {
        done.emplace(i, std::move(result));
      }
    }
  };

  std::vector<std::thread> tasks;
  int want = std::min(n, maxForksAtOnce);
  tasks.reserve(want);
  for (int t = 0; t < want; t++) {
    try {
      tasks.emplace_back(task);
    } catch (const std::exception& e) {
      // Fewer tasks than wanted still make every fork; none at all is a
      // failure of its own.
      if (tasks.empty()) return newError(std::string("cannot start a fork: ") + e.what());
      break;
    }
  }
  for (auto& t : tasks) t.join();

  results.reserve(done.size());
  for (auto& entry : done) results.push_back(std::move(entry.second));
  return first;
}

}  // namespace kovra::cli
