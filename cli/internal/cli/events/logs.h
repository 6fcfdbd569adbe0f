// The `logs` command: a project's log entries, listed newest first and
// printed oldest first, or followed live through a tail that is opened again
// from its resume token when it ends or breaks; and the time bounds and
// filter quoting that the event and delivery lists share.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"

namespace kovra::observability::v1 {
class LogEntry;
}  // namespace kovra::observability::v1

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

struct logsOptions {
  std::string sandbox, service, worker, agent, job, owner;
  std::string revision, session, run, process;
  std::vector<std::string> streams;
  std::string severity, since, until, text;
  int limit = 100;
  bool follow = false;
};

// An instant as whole seconds since 1970 in UTC and nanoseconds.
struct instant {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// The filters of one run: the list's holds every clause, the tail's all but
// the time bounds.
struct logFilters {
  std::string list;
  std::string tail;
};

// The command and its run function.
std::unique_ptr<command::Command> logsCommand(App& app);
error logs(App& app, const logsOptions& o);

// Both filters from the flags, or the first usage error.
error filters(const logsOptions& o, TimePoint now, logFilters& out);
// The workload the flags name ("" for none), or the usage error of two.
error ownerName(const logsOptions& o, std::string& out);

// A time flag's value as an RFC 3339 time or a positive span back from now;
// else the usage error naming the flag.
error pointInTime(const std::string& flag, const std::string& value, TimePoint now, instant& out);
// A span: whole days with "d" (a sign allowed), or a duration text.
[[nodiscard]] bool parseAgo(std::string_view value, Duration& out);
// An RFC 3339 time with an optional fraction and "Z" or an offset.
[[nodiscard]] bool parseRFC3339(std::string_view value, instant& out);
// A time in UTC for a filter: up to nine fractional digits, trailing zeros
// dropped.
std::string filterTime(const instant& t);
// A filter value in double quotes, "\" and "\"" escaped.
std::string filterQuote(std::string_view text);

// The text line of an entry, with its line break.
std::string logLine(const kovra::observability::v1::LogEntry& e);
// The source column: session, run (#attempt), owner@sandbox, owner, sandbox
// or "-".
std::string logSource(const kovra::observability::v1::LogEntry& e);
// A name without its project prefix (jobs/nightly/runs/r1).
std::string projectRelative(const std::string& name);
// An entry's JSON payload as compact JSON with sorted members; false when
// it cannot be written (a number that is not finite).
bool payloadText(const kovra::observability::v1::LogEntry& e, std::string& out);

// Prints one entry: its text line, or one compact JSON line.
error printLogEntry(App& app, const kovra::observability::v1::LogEntry& e);

// The newest matching entries, newest first, at most limit (1 or more), and
// whether more match.
error listLogEntries(const ContextPtr& ctx, const client::Client& c, const std::string& filter, const std::string& text,
                     int64_t limit, std::vector<kovra::observability::v1::LogEntry>& out, bool& more);
// Lists and prints the history oldest first with its note; printed (when
// given) collects the names printed.
error printLogHistory(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& filter,
                      const std::string& text, int64_t limit, std::set<std::string>* printed);
// Follows until ctx is cancelled (success) or a failure ends it.
error followLogEntries(App& app, const ContextPtr& ctx, const client::Client& c, const logFilters& f, int64_t limit,
                       const std::string& text);

}  // namespace kovra::cli
