// The lifecycle flag family.
#include "cli/internal/cli/flags/lifecycle.h"

#include <google/protobuf/duration.pb.h>

#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/command/command.h"
#include "cli/internal/config/error.h"
#include "kovra/sandbox/v1/resources.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

// The subject "the sandbox" fills the help texts. The empty clearPrefix makes the clear help read
// "remove the timeout".
const lifecycleFlagNames sandboxLifecycleFlags = {
    "timeout", "timeout-action", "idle-timeout", "idle-timeout-action", "stopped-retention", "the sandbox", "",
};

// The three value flags are always declared. The clear-<name> switches are added only when
// withClear is set, and their names come from the value flags, for example clear-timeout.
void addLifecycleFlags(command::Command& cmd, lifecycleOptions& o, bool withClear, const lifecycleFlagNames& n) {
  auto& f = cmd.flags();
  f.DurationFlag(&o.timeout, n.timeout, 0, Duration{0},
                 "stop or delete " + n.subject + " this long after it last started, for example 8h");
  f.String(&o.timeoutAction, n.timeoutAction, 0, "", "what --" + n.timeout + " does: stop or delete (default stop)");
  f.DurationFlag(&o.idleTimeout, n.idleTimeout, 0, Duration{0},
                 "stop or delete " + n.subject + " after this long without activity, for example 15m");
  f.String(&o.idleTimeoutAction, n.idleTimeoutAction, 0, "",
           "what --" + n.idleTimeout + " does: stop or delete (default stop)");
  f.DurationFlag(&o.stoppedRetention, n.stoppedRetention, 0, Duration{0},
                 "delete " + n.subject + " this long after it stopped, for example 24h");
  if (!withClear) return;
  f.Bool(&o.clearTimeout, "clear-" + n.timeout, 0, false, "remove the " + n.clearPrefix + "timeout");
  f.Bool(&o.clearIdleTimeout, "clear-" + n.idleTimeout, 0, false, "remove the " + n.clearPrefix + "idle timeout");
  f.Bool(&o.clearStoppedRetention, "clear-" + n.stoppedRetention, 0, false,
         "remove the " + n.clearPrefix + "stopped retention");
}

// There are three outcomes for one duration flag. If it was given, both hasValue and written are
// set. If only clear was set, written is set without a value, which lists the path so the field is
// cleared. If neither was set, nothing is written. Giving both the flag and its clear switch is a
// usage error.
error writtenDuration(command::Command& cmd, const std::string& flag, Duration d, bool clear,
                      google::protobuf::Duration& out, bool& hasValue, bool& written) {
  hasValue = false;
  written = false;
  bool given = cmd.changed(flag);
  if (given && clear) return usageError("--" + flag + " and --clear-" + flag + " exclude each other");
  if (!given) {
    written = clear;
    return nullptr;
  }
  // Zero and negative durations are refused even when given explicitly, so --timeout 0s fails
  // rather than meaning none.
  if (d.count() <= 0) return usageError("--" + flag + " takes a positive duration, not " + durationText(d));
  // d counts nanoseconds: 1.5s is 1,500,000,000, split into seconds 1 and nanos 500,000,000.
  out.set_seconds(d.count() / 1000000000);
  out.set_nanos(static_cast<int32_t>(d.count() % 1000000000));
  hasValue = true;
  written = true;
  return nullptr;
}

error writtenTimeout(command::Command& cmd, const std::string& durationFlag, Duration d, const std::string& actionFlag,
                     const std::string& action, bool clear, sv1::LifecycleTimeout& out, bool& hasValue, bool& written) {
  hasValue = false;
  written = false;
  // An action with no duration is refused before the duration is looked at. This holds even
  // alongside the clear switch.
  if (cmd.changed(actionFlag) && !cmd.changed(durationFlag))
    return usageError("--" + actionFlag + " goes with --" + durationFlag + ": write the duration too");
  google::protobuf::Duration duration;
  bool hasDuration = false;
  if (error err = writtenDuration(cmd, durationFlag, d, clear, duration, hasDuration, written)) return err;
  // When the duration is cleared or absent, this returns here, possibly with written set, and the
  // action word is never parsed.
  if (!hasDuration) return nullptr;
  // An action word that was not given means stop.
  int number = sv1::LIFECYCLE_ACTION_STOP;
  if (!action.empty()) {
    if (error err = enumFlag(actionFlag, action, "LIFECYCLE_ACTION_", sv1::LifecycleAction_descriptor(), number))
      return err;
  }
  // written passes the same LifecycleTimeout for both timeouts, so it is cleared first to keep
  // nothing from the earlier one.
  out.Clear();
  *out.mutable_duration() = duration;
  out.set_action(static_cast<sv1::LifecycleAction>(number));
  hasValue = true;
  return nullptr;
}

// The mask paths are collected in the order timeout, idle_timeout, stopped_retention. A path whose
// field is unset in out tells the server to clear that field.
error lifecycleOptions::written(command::Command& cmd, const lifecycleFlagNames& n, sv1::SandboxLifecycle& out,
                                std::vector<std::string>& paths) const {
  paths.clear();
  sv1::SandboxLifecycle lifecycle;
  sv1::LifecycleTimeout timeout;
  bool hasValue = false, isWritten = false;
  if (error err = writtenTimeout(cmd, n.timeout, this->timeout, n.timeoutAction, timeoutAction, clearTimeout, timeout,
                                 hasValue, isWritten))
    return err;
  if (isWritten) {
    if (hasValue) *lifecycle.mutable_timeout() = timeout;
    paths.push_back("timeout");
  }
  if (error err = writtenTimeout(cmd, n.idleTimeout, idleTimeout, n.idleTimeoutAction, idleTimeoutAction,
                                 clearIdleTimeout, timeout, hasValue, isWritten))
    return err;
  if (isWritten) {
    if (hasValue) *lifecycle.mutable_idle_timeout() = timeout;
    paths.push_back("idle_timeout");
  }
  google::protobuf::Duration retention;
  if (error err = writtenDuration(cmd, n.stoppedRetention, stoppedRetention, clearStoppedRetention, retention, hasValue,
                                  isWritten))
    return err;
  if (isWritten) {
    if (hasValue) *lifecycle.mutable_stopped_retention() = retention;
    paths.push_back("stopped_retention");
  }
  // If no flag was written, out keeps the caller's value and paths stays empty.
  if (!paths.empty()) out = std::move(lifecycle);
  return nullptr;
}

std::string durationMessageText(const google::protobuf::Duration& d) {
  // durationOfParts yields nanoseconds only when the seconds and nanos fit, and nothing otherwise.
  if (auto nanos = durationOfParts(d.seconds(), d.nanos())) return durationText(*nanos);
  // Too long to count in nanoseconds: views refuse such a duration (checkTimes)
  // before they get here, and any other caller gets its whole seconds.
  return std::to_string(d.seconds()) + "s";
}

std::string timeoutText(const sv1::LifecycleTimeout& t) {
  // A timeout without a duration reads "0s". The action is its enum suffix in lower case, after ",
  // then ".
  std::string text = t.has_duration() ? durationMessageText(t.duration()) : "0s";
  return text + ", then " + lower(enumSuffix<sv1::LifecycleAction>(t.action(), "LIFECYCLE_ACTION_"));
}

std::string lifecycleSourceText(int source) {
  // An unset source gives empty text, so lifecycleRows adds no parentheses. Other sources have
  // their underscores turned into spaces.
  if (source == 0) return "";
  std::string name = lower(enumSuffix<sv1::LifecycleSource>(source, "LIFECYCLE_SOURCE_"));
  for (char& c : name)
    if (c == '_') c = ' ';
  return name;
}

// One row per field set in the lifecycle, labelled with prefix so callers can group them. A null
// lifecycle gives no rows.
std::vector<row> lifecycleRows(const sv1::SandboxLifecycle* lc, const std::string& prefix) {
  std::vector<row> rows;
  if (lc == nullptr) return rows;
  auto withSource = [](std::string value, int source) {
    std::string s = lifecycleSourceText(source);
    return s.empty() ? value : value + " (" + s + ")";
  };
  const auto& src = lc->source();
  if (lc->has_timeout()) rows.push_back({prefix + "timeout", withSource(timeoutText(lc->timeout()), src.timeout())});
  if (lc->has_idle_timeout())
    rows.push_back({prefix + "idle-timeout", withSource(timeoutText(lc->idle_timeout()), src.idle_timeout())});
  if (lc->has_stopped_retention())
    rows.push_back({prefix + "stopped-retention",
                    withSource(durationMessageText(lc->stopped_retention()), src.stopped_retention())});
  return rows;
}

}  // namespace kovra::cli
