// The lifecycle flags of sandboxes and of the sandbox policy's defaults: the
// timeout, the idle timeout and the retention of a stopped sandbox, with the
// action each timeout takes. Declares the flags, turns the given ones into a
// SandboxLifecycle with its field-mask sub-paths, and writes the text forms of
// a lifecycle for the views.
#pragma once

#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/frame/output.h"

namespace google::protobuf {
class Duration;
}  // namespace google::protobuf

namespace kovra::sandbox::v1 {
class SandboxLifecycle;
class LifecycleTimeout;
}  // namespace kovra::sandbox::v1

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

// The names a command gives its lifecycle flags, the subject its help texts
// speak of, and the word put before the clear flags' help.
struct lifecycleFlagNames {
  std::string timeout;
  std::string timeoutAction;
  std::string idleTimeout;
  std::string idleTimeoutAction;
  std::string stoppedRetention;
  std::string subject;
  std::string clearPrefix;
};

// The names of sandbox create, update and fork and of browser create.
extern const lifecycleFlagNames sandboxLifecycleFlags;

struct lifecycleOptions {
  Duration timeout{0};
  Duration idleTimeout{0};
  Duration stoppedRetention{0};
  std::string timeoutAction;
  std::string idleTimeoutAction;
  bool clearTimeout = false;
  bool clearIdleTimeout = false;
  bool clearStoppedRetention = false;

  // Fills out with the lifecycle the given flags write and sets paths to its
  // sub-paths ("timeout", "idle_timeout", "stopped_retention") in that order.
  // With no lifecycle flag given, paths stays empty and out is untouched.
  error written(command::Command& cmd, const lifecycleFlagNames& names, sandbox::v1::SandboxLifecycle& out,
                std::vector<std::string>& paths) const;
};

// Declares the five lifecycle flags and, withClear, the three clear switches.
void addLifecycleFlags(command::Command& cmd, lifecycleOptions& options, bool withClear,
                       const lifecycleFlagNames& names);

// One timeout: whether its setting is written (given, or cleared) and, when a
// duration was given, the timeout in out (hasValue set).
error writtenTimeout(command::Command& cmd, const std::string& durationFlag, Duration duration,
                     const std::string& actionFlag, const std::string& action, bool clear,
                     sandbox::v1::LifecycleTimeout& out, bool& hasValue, bool& written);

// One duration setting, the same way.
error writtenDuration(command::Command& cmd, const std::string& flag, Duration duration, bool clear,
                      google::protobuf::Duration& out, bool& hasValue, bool& written);

// "8h0m0s, then stop".
std::string timeoutText(const sandbox::v1::LifecycleTimeout& timeout);
// "project default" and the like; empty for an unspecified source.
std::string lifecycleSourceText(int source);
// The timeout, idle-timeout and stopped-retention rows of a lifecycle (none
// for a missing one), each key behind keyPrefix.
std::vector<row> lifecycleRows(const sandbox::v1::SandboxLifecycle* lifecycle, const std::string& keyPrefix);

// The text of a duration message ("15m0s"), without overflow for any value.
std::string durationMessageText(const google::protobuf::Duration& d);

}  // namespace kovra::cli
