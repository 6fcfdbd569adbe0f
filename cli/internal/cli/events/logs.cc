/*
 * Implements `kovra logs`. It turns the flags into two filters, fetches the newest matching
 * entries newest first, and prints them oldest first. With --follow it keeps a tail stream open
 * after that. filters builds a tail filter from what each entry belongs to, and a list filter that
 * adds the --since and --until bounds. Following reopens TailLogEntries over and over, carrying a
 * resume token and the set of printed names from one tail to the next. The history listing runs
 * inside the first tail, after that tail's first answer, and entries the tail repeats are skipped.
 * The file also parses RFC 3339 times and day durations, and prints JSON payloads compactly with
 * sorted keys.
 */
#include "cli/internal/cli/events/logs.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>
#include <grpcpp/channel.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/frame/signin.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/status.h"
#include "cli/internal/command/command.h"
#include "kovra/observability/v1/log_entry_service.grpc.pb.h"

namespace kovra::cli {

namespace ov1 = kovra::observability::v1;

namespace {

// The most whole days a span may count: more do not fit a signed 64-bit
// count of nanoseconds.
constexpr int64_t maxDays = 106751;

// Wraps usageError, so every flag problem here reaches the user as a usage error.
error usage(std::string message) { return usageError(std::move(message)); }

// Days since 1970-01-01 of a civil date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Shifts the year to start in March, so that a leap day falls at the end of the year. Worked for
  // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  // Floors the era for negative years; plain division would round them toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "2026-12-09T10:00:00" of whole seconds in UTC.
std::string secondsText(int64_t seconds) {
  std::string text = timestampText(seconds, 0);
  text.pop_back();  // the "Z"
  return text;
}

// Reads exactly n ASCII digits starting at index at. It returns false if they run past the end or
// any byte is not a digit, and out may then hold a partial value.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // days[m-1] needs m from 1 to 12. parseRFC3339 checks the month before it calls this function.
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Splits nanoseconds into seconds and a non-negative remainder, rounding down even before 1970.
// For example, -1 ns gives seconds -1 and nanos 999999999.
instant instantOf(TimePoint t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / 1000000000;
  int64_t r = ns % 1000000000;
  if (r < 0) {
    r += 1000000000;
    s--;
  }
  return {s, static_cast<int32_t>(r)};
}

std::string join(const std::vector<std::string>& clauses) {
  std::string out;
  for (const auto& c : clauses) {
    if (!out.empty()) out += " AND ";
    out += c;
  }
  return out;
}

// value under collection: a name with "/" as it is.
std::string under(const std::string& collection, const std::string& value) {
  // For example, ("services", "web") gives "services/web", while "services/web" is returned
  // unchanged.
  return value.find('/') != std::string::npos ? value : collection + "/" + value;
}

bool hasKind(const std::string& name, const std::string& kind) {
  // Matches a name that starts with kind or contains "/"+kind. For example, "agents/support" has
  // kind "agents/" and "jobs/nightly" does not; an empty kind matches any name.
  return kind.empty() || name.rfind(kind, 0) == 0 || name.find("/" + kind) != std::string::npos;
}

error logChildName(const std::string& value, const std::string& parent, const std::string& kind,
                   const std::string& collection, const std::string& message, std::string& out) {
  // A value with a "/" is taken as a name relative to the project and used as given.
  if (value.find('/') != std::string::npos) {
    out = value;
    return nullptr;
  }
  // A bare id needs a parent that is a name of the right kind. For example, --agent support
  // --session s1 gives "agents/support/sessions/s1". A bare --owner id has no "/", so a bare child
  // id with it is a usage error.
  if (parent.find('/') != std::string::npos && hasKind(parent, kind)) {
    out = parent + "/" + collection + "/" + value;
    return nullptr;
  }
  return usage(message);
}

// An enum word as its schema name without the prefix (STDERR).
error logEnum(const std::string& flag, const std::string& value, const std::string& prefix,
              const google::protobuf::EnumDescriptor* type, std::string& out) {
  int number = 0;
  // enumFlag validates the word and gives its number, and the schema's name for that number is
  // then cut after the prefix.
  if (error err = enumFlag(flag, value, prefix, type, number)) return err;
  std::string name = type->FindValueByNumber(number)->name();
  out = name.substr(prefix.size());
  return nullptr;
}

// Compact JSON of payload values, as the log line shows them.
void jsonString(std::string_view s, std::string& out) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // A UTF-8 sequence, checked; an invalid byte becomes U+FFFD.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    uint32_t cp = n == 4 ? c & 0x07 : n == 3 ? c & 0x0F : c & 0x1F;
    // A sequence cut off by the end of the string, or a lead byte above 0xF4, is invalid.
    bool ok = n > 0 && i + n <= s.size() && c <= 0xF4;
    for (size_t k = 1; ok && k < n; k++) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, UTF-16 surrogates and code points above
    // U+10FFFF; overlong two-byte forms were already excluded by the 0xC2 floor.
    if (ok &&
        ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (!ok) {
      out += "\\ufffd";
      // Only the bad byte is consumed, so the bytes after it are read again as a fresh sequence.
      i++;
      continue;
    }
    // U+2028 and U+2029 are escaped; every other valid sequence is copied byte for byte.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

bool jsonValue(const google::protobuf::Value& v, std::string& out);

// Keys are sorted bytewise, so the same payload always prints the same way. A false from any
// value, such as a non-finite number, makes the whole object false.
bool jsonObject(const google::protobuf::Struct& s, std::string& out) {
  std::vector<const std::string*> keys;
  for (const auto& [k, _] : s.fields()) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  out += '{';
  bool first = true;
  for (const auto* k : keys) {
    if (!first) out += ',';
    first = false;
    jsonString(*k, out);
    out += ':';
    if (!jsonValue(s.fields().at(*k), out)) return false;
  }
  out += '}';
  return true;
}

bool jsonValue(const google::protobuf::Value& v, std::string& out) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kNumberValue: {
      double d = v.number_value();
      // NaN and the infinities have no JSON form, so the payload is dropped instead.
      if (!std::isfinite(d)) return false;
      std::string n = shortestNumber(d);
      // Exponents without a leading zero: 1e-7, 1e+21.
      size_t e = n.find('e');
      // For example, "1e-07" has e at 1 and '0' at index 3, which is erased to give "1e-7".
      if (e != std::string::npos && e + 2 < n.size() && n[e + 2] == '0') n.erase(e + 2, 1);
      out += n;
      return true;
    }
    case google::protobuf::Value::kStringValue: jsonString(v.string_value(), out); return true;
    case google::protobuf::Value::kBoolValue: out += v.bool_value() ? "true" : "false"; return true;
    case google::protobuf::Value::kStructValue: return jsonObject(v.struct_value(), out);
    case google::protobuf::Value::kListValue: {
      out += '[';
      bool first = true;
      for (const auto& item : v.list_value().values()) {
        if (!first) out += ',';
        first = false;
        if (!jsonValue(item, out)) return false;
      }
      out += ']';
      return true;
    }
    // A null value and an unset kind both print as null.
    default: out += "null"; return true;
  }
}

// An entry's time with exactly three fractional digits, or "-".
std::string entryTime(const ov1::LogEntry& e) {
  // The entry's time is used if present, otherwise the time it was received. Nanoseconds are cut
  // down to milliseconds, so 123456789 prints as ".123".
  const google::protobuf::Timestamp* t = e.has_time() ? &e.time() : e.has_receive_time() ? &e.receive_time() : nullptr;
  if (!t) return "-";
  return fmt::format("{}.{:03d}Z", secondsText(t->seconds()), t->nanos() / 1000000);
}

// A failure to print while following: it ends the loop as it is.
class logOutputError final : public Failure {
 public:
  explicit logOutputError(error e) : err(std::move(e)) {}
  std::string message() const override { return err->message(); }
  error unwrap() const override { return err; }
  error err;
};

error errLogOutput(error e) { return make<logOutputError>(std::move(e)); }

}  // namespace

// Only backslash and double quote are escaped; for example, a"b becomes "a\"b".
std::string filterQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool parseRFC3339(std::string_view v, instant& out) {
  int y, mo, d, h, mi, s;
  // The layout is fixed, and the shortest form "YYYY-MM-DDTHH:MM:SSZ" is 20 characters. 'T' and
  // 'Z' must be upper case, and a seconds value of 60 is refused.
  if (!digits(v, 0, 4, y) || v.size() < 20 || v[4] != '-' || !digits(v, 5, 2, mo) || v[7] != '-' ||
      !digits(v, 8, 2, d) || v[10] != 'T' || !digits(v, 11, 2, h) || v[13] != ':' || !digits(v, 14, 2, mi) ||
      v[16] != ':' || !digits(v, 17, 2, s))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || s > 59) return false;
  size_t at = 19;
  int64_t nanos = 0;
  if (at < v.size() && v[at] == '.') {
    at++;
    size_t start = at;
    int64_t scale = 100000000;
    // Digits after the ninth add nothing because scale has reached 0, so extra precision is
    // dropped rather than refused.
    while (at < v.size() && v[at] >= '0' && v[at] <= '9') {
      nanos += (v[at] - '0') * scale;
      scale /= 10;
      at++;
    }
    if (at == start) return false;
  }
  int64_t offset = 0;
  if (at < v.size() && v[at] == 'Z') {
    at++;
  } else if (at < v.size() && (v[at] == '+' || v[at] == '-')) {
    int oh, om;
    // The length check comes before v[at+3] is read; digits bounds-checks its own reads.
    if (!digits(v, at + 1, 2, oh) || at + 3 >= v.size() || v[at + 3] != ':' || !digits(v, at + 4, 2, om) || oh > 23 ||
        om > 59)
      return false;
    // The offset is subtracted to reach UTC. For example, 10:00:00+02:00 has an offset of 7200 and
    // is stored as 08:00:00 UTC.
    offset = (oh * 60 + om) * 60 * (v[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return false;
  }
  if (at != v.size()) return false;
  out.seconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  out.nanos = static_cast<int32_t>(nanos);
  return true;
}

bool parseAgo(std::string_view value, Duration& out) {
  // Days are parsed here, and any other form is passed to parseDuration. For example, "7d" gives
  // 168 hours.
  if (!value.empty() && value.back() == 'd') {
    std::string_view n = value.substr(0, value.size() - 1);
    bool negative = false;
    if (!n.empty() && (n[0] == '+' || n[0] == '-')) {
      negative = n[0] == '-';
      n.remove_prefix(1);
    }
    // Capping the count at 18 digits keeps days*10 from overflowing int64 before it is compared
    // with maxDays.
    if (n.empty() || n.size() > 18) return false;
    int64_t days = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return false;
      days = days * 10 + (c - '0');
    }
    // More days than a span can hold are no span at all.
    if (days > maxDays) return false;
    out = std::chrono::hours(24 * days) * (negative ? -1 : 1);
    return true;
  }
  auto d = parseDuration(value);
  if (!d) return false;
  out = *d;
  return true;
}

error pointInTime(const std::string& flag, const std::string& value, TimePoint now, instant& out) {
  if (parseRFC3339(value, out)) return nullptr;
  Duration span{};
  // The span must be positive, so "0d" and "-2h" are refused; a later time can be given only as an
  // RFC 3339 time.
  if (!parseAgo(value, span) || span.count() <= 0)
    return usage(fmt::format(
        "--{} takes a duration back from now (30m, 2h, 7d) or an RFC 3339 time (2026-12-09T10:00:00Z), not {}", flag,
        quoteGiven(value)));
  out = instantOf(now - span);
  return nullptr;
}

// Trailing zeros of the fraction are cut: 500000000 nanos gives ".5", and 0 nanos gives no
// fraction at all.
std::string filterTime(const instant& t) {
  std::string out = secondsText(t.seconds);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

error ownerName(const logsOptions& o, std::string& out) {
  struct workload {
    const char* flag;
    const char* collection;
    const std::string& value;
  };
  // --service, --worker, --agent and --job put a bare id under their collection; --owner is used
  // as given.
  const workload flags[] = {{"service", "services", o.service},
                            {"worker", "workers", o.worker},
                            {"agent", "agents", o.agent},
                            {"job", "jobs", o.job},
                            {"owner", "", o.owner}};
  std::vector<std::string> given;
  out.clear();
  for (const auto& w : flags) {
    if (w.value.empty()) continue;
    given.push_back(std::string("--") + w.flag);
    out = *w.collection ? under(w.collection, w.value) : w.value;
  }
  // More than one workload flag is a usage error that names them, such as "--service and --job
  // each name the workload; give one". out is cleared so no owner leaks out.
  if (given.size() > 1) {
    std::string names;
    for (const auto& g : given) names += (names.empty() ? "" : " and ") + g;
    out.clear();
    return usage(names + " each name the workload; give one");
  }
  return nullptr;
}

error filters(const logsOptions& o, TimePoint now, logFilters& out) {
  std::vector<std::string> clauses;
  if (!o.sandbox.empty()) clauses.push_back("sandbox = " + filterQuote(o.sandbox));
  std::string owner;
  if (error err = ownerName(o, owner)) return err;
  if (!owner.empty()) clauses.push_back("owner = " + filterQuote(owner));
  struct child {
    const std::string& value;
    const char* key;
    std::string parent;
    const char* kind;
    const char* collection;
    std::string message;
  };
  // A revision needs any owner name as its parent, a session an agent's, a run a job's, and a
  // process the sandbox's.
  const child children[] = {
      {o.revision, "revision", owner, "", "revisions",
       fmt::format("--{} takes a revision's name (services/web/revisions/r1), or its id with --{}, --{}, --{} or --{}",
                   "revision", "service", "worker", "agent", "job")},
      {o.session, "session", owner, "agents/", "sessions",
       fmt::format("--{} takes a session's name (agents/support/sessions/s1), or its id with --{}", "session",
                   "agent")},
      {o.run, "run", owner, "jobs/", "runs",
       fmt::format("--{} takes a run's name (jobs/nightly/runs/r1), or its id with --{}", "run", "job")},
      {o.process, "process", o.sandbox.empty() ? "" : under("sandboxes", o.sandbox), "", "processes",
       fmt::format("--{} takes a process's name (sandboxes/sbx-1/processes/p1), or its id with --{}", "process",
                   "sandbox")},
  };
  for (const auto& c : children) {
    if (c.value.empty()) continue;
    std::string name;
    if (error err = logChildName(c.value, c.parent, c.kind, c.collection, c.message, name)) return err;
    clauses.push_back(std::string(c.key) + " = " + filterQuote(name));
  }
  for (const auto& s : o.streams) {
    std::string word;
    // Stream and severity words go into the filter as bare schema names without their prefix, not
    // quoted. Each --stream adds its own clause.
    if (error err = logEnum("stream", s, "LOG_STREAM_", ov1::LogStream_descriptor(), word)) return err;
    clauses.push_back("stream = " + word);
  }
  if (!o.severity.empty()) {
    std::string word;
    if (error err = logEnum("severity", o.severity, "LOG_SEVERITY_", ov1::LogSeverity_descriptor(), word)) return err;
    clauses.push_back("severity >= " + word);
  }
  // The tail filter is fixed here, before the time clauses are added, so a tail never carries
  // --since or --until bounds.
  out.tail = join(clauses);
  // This check runs after tail is set, but the error still ends the command.
  if (o.follow && !o.until.empty()) return usage(fmt::format("--{} ends a list; --{} has no end", "until", "follow"));
  if (!o.since.empty()) {
    instant t;
    if (error err = pointInTime("since", o.since, now, t)) return err;
    clauses.push_back("time >= " + filterQuote(filterTime(t)));
  }
  if (!o.until.empty()) {
    instant t;
    if (error err = pointInTime("until", o.until, now, t)) return err;
    clauses.push_back("time <= " + filterQuote(filterTime(t)));
  }
  // The list filter holds everything in the tail filter plus the time bounds.
  out.list = join(clauses);
  return nullptr;
}

std::string projectRelative(const std::string& name) {
  std::string rest;
  // For example, "tenants/t1/organizations/acme/projects/etl/jobs/nightly" gives "jobs/nightly". A
  // bare "projects/etl" has nothing after the project, so it is returned whole.
  size_t at = name.find("/projects/");
  if (at != std::string::npos) {
    rest = name.substr(at + 10);
  } else if (name.rfind("projects/", 0) == 0) {
    rest = name.substr(9);
  } else {
    return name;
  }
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return name;
  return rest.substr(slash + 1);
}

std::string logSource(const ov1::LogEntry& e) {
  // Precedence: session, then run, then owner with sandbox, then owner alone, then sandbox alone,
  // then "-".
  if (!e.session().empty()) return projectRelative(e.session());
  if (!e.run().empty()) {
    std::string s = projectRelative(e.run());
    // The attempt is shown only from the second one on; for example, "jobs/nightly/runs/r1#3".
    if (e.attempt() >= 2) s += "#" + std::to_string(e.attempt());
    return s;
  }
  // The owner is followed by the sandbox's id after "@".
  if (!e.owner().empty() && !e.sandbox().empty()) return projectRelative(e.owner()) + "@" + lastSegment(e.sandbox());
  if (!e.owner().empty()) return projectRelative(e.owner());
  if (!e.sandbox().empty()) return projectRelative(e.sandbox());
  return "-";
}

// Returns false, with out empty, when the entry has no payload or the payload holds a non-finite
// number.
bool payloadText(const ov1::LogEntry& e, std::string& out) {
  out.clear();
  if (!e.has_json_payload()) return false;
  if (!jsonObject(e.json_payload(), out)) {
    out.clear();
    return false;
  }
  return true;
}

std::string logLine(const ov1::LogEntry& e) {
  std::string severity = e.severity() == ov1::LOG_SEVERITY_UNSPECIFIED
                             ? "-"
                             : enumSuffix<ov1::LogSeverity>(static_cast<int>(e.severity()), "LOG_SEVERITY_");
  std::string text = e.text();
  // Text wins over the payload; an entry with neither prints an empty text column.
  if (text.empty()) payloadText(e, text);
  // Severity is padded to 8 columns so the source and text columns line up; an unspecified
  // severity prints as "-".
  return fmt::format("{} {:<8} {} {}\n", entryTime(e), severity, logSource(e), text);
}

error printLogEntry(App& app, const ov1::LogEntry& e) {
  // With JSON output each entry is one line of JSON.
  if (app.json()) return writeJSONLine(app, e);
  return appStdout(app).write(logLine(e));
}

// Fetches newest first, with pages of at most 1000 entries that shrink to what the limit still
// needs. For example, a limit of 2500 is fetched as 1000, 1000 and 500.
error listLogEntries(const ContextPtr& ctx, const client::Client& c, const std::string& filter, const std::string& text,
                     int64_t limit, std::vector<ov1::LogEntry>& out, bool& more) {
  out.clear();
  more = false;
  std::string token;
  pageTokens seen;
  for (;;) {
    ov1::ListLogEntriesRequest req;
    req.set_parent(c.Project);
    req.set_filter(filter);
    req.set_text(text);
    req.set_order_by("time desc");
    req.set_page_size(static_cast<int32_t>(std::min<int64_t>(1000, limit - static_cast<int64_t>(out.size()))));
    req.set_page_token(token);
    ov1::ListLogEntriesResponse page;
    if (error err = client::call(c, ctx, &ov1::LogEntryService::Stub::ListLogEntries, req, &page)) return err;
    for (auto& e : *page.mutable_log_entries()) out.push_back(std::move(e));
    // When the last page is reached, more stays false even if the limit was met exactly.
    if (page.next_page_token().empty()) break;
    token = page.next_page_token();
    // more is set only when the limit is met and the service still has a next page.
    if (static_cast<int64_t>(out.size()) >= limit) {
      more = true;
      break;
    }
    // seen.next checks each new token before it is used, and its error ends the listing.
    if (error err = seen.next(token)) return err;
  }
  if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return nullptr;
}

error printLogHistory(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& filter,
                      const std::string& text, int64_t limit, std::set<std::string>* printed) {
  std::vector<ov1::LogEntry> entries;
  bool more = false;
  if (error err = listLogEntries(ctx, c, filter, text, limit, entries, more)) return err;
  // The entries came newest first, so walking them in reverse prints the oldest first. Names are
  // recorded so that a tail started earlier can skip entries it repeats.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (error err = printLogEntry(app, *it)) return err;
    if (printed) printed->insert(it->name());
  }
  if (app.json()) return nullptr;
  if (more)
    return appStderr(app).write(
        dim(app, fmt::format("The newest {} entries are shown, and more match: raise --{} or narrow --{}.", limit,
                             "limit", "since")) +
        "\n");
  // The "no match" hint is given only without --follow, which is when printed is null.
  if (entries.empty() && !printed)
    return appStderr(app).write(
        dim(app, fmt::format("No log entries match in the last hour, or from --{} to --{}.", "since", "until")) + "\n");
  return nullptr;
}

namespace {

// The resume token and the printed names are carried from one tail to the next. history is run at
// most once. failures counts failed tails in a row and is reset by a tail that got any answer.
struct followState {
  std::string resumeToken;
  std::set<std::string> printed;
  std::function<error()> history;  // empty once run
  int failures = 0;
};

// One tail: prints its answers as they come; answered tells whether any came,
// delivered whether any of them carried an entry.
error tailOnce(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& filter,
               const std::string& text, followState& st, bool& answered, bool& delivered) {
  answered = false;
  delivered = false;
  auto tail = Context::withCancel(ctx);
  struct ender {
    ContextPtr ctx;
    ~ender() { ctx->cancel(); }
  } end{tail};
  grpc::ClientContext call;
  if (error err = client::prepareCall(c, tail, call, std::nullopt)) return err;
  client::CancelLink link(tail, &call);
  ov1::TailLogEntriesRequest req;
  req.set_parent(c.Project);
  req.set_filter(filter);
  req.set_text(text);
  req.set_resume_token(st.resumeToken);
  auto stub = client::stubOf<ov1::LogEntryService::Stub>(c);
  auto reader = stub.TailLogEntries(&call, req);
  ov1::TailLogEntriesResponse answer;
  // Ends the stream after a failure of our own.
  auto abandon = [&](error err) {
    call.TryCancel();
    reader->Finish();
    return errLogOutput(std::move(err));
  };
  while (reader->Read(&answer)) {
    answered = true;
    if (answer.log_entries_size() > 0) delivered = true;
    for (const auto& e : answer.log_entries()) {
      // Skips entries the history listing already printed.
      if (st.printed.count(e.name())) continue;
      if (error err = printLogEntry(app, e)) return abandon(err);
    }
    // An answer without a resume token keeps the previous one, so the place in the stream is not
    // lost.
    if (!answer.resume_token().empty()) st.resumeToken = answer.resume_token();
    if (st.history) {
      // history is moved out and cleared before it runs, so it runs only once. It runs after the
      // stream has answered, so entries stored during the listing still arrive through the tail,
      // and printed drops the ones the listing already showed.
      auto history = std::move(st.history);
      st.history = nullptr;
      if (error err = history()) return abandon(err);
    }
  }
  // Finish gives the stream's final status, and a non-OK status becomes the tail's error.
  grpc::Status s = reader->Finish();
  if (s.ok()) return nullptr;
  return client::statusError(s);
}

}  // namespace

error followLogEntries(App& app, const ContextPtr& ctx, const client::Client& c, const logFilters& f, int64_t limit,
                       const std::string& text) {
  followState st;
  st.history = [&]() -> error {
    if (limit == 0) return nullptr;
    return printLogHistory(app, ctx, c, f.list, text, limit, &st.printed);
  };
  for (;;) {
    bool answered = false, delivered = false;
    error failure = tailOnce(app, ctx, c, f.tail, text, st, answered, delivered);
    // An interrupt ends following quietly, whatever the tail returned.
    if (ctx->done()) return nullptr;
    // A failure to print is returned as it stands and never retried.
    if (auto* out = find<logOutputError>(failure)) return out->err;
    if (answered) st.failures = 0;
    if (failure) {
      client::APIErrorPtr a = client::FromError(failure);
      // RetryStream decides from the failure count and the error whether to open the tail again;
      // each retry adds one to the count.
      if (c.RetryStream(ctx, st.failures, *a)) {
        st.failures++;
        continue;
      }
      if (ctx->done()) return nullptr;
      return a;
    }
    // Only a tail that brought entries is opened again at once: one that
    // answered nothing, or only empty answers, waits the pause first, so a
    // service that ends every tail at once is not asked again and again.
    if (delivered) continue;
    // A true answer from PauseStream ends following without an error.
    if (c.PauseStream(ctx)) return nullptr;
  }
}

error logs(App& app, const logsOptions& o) {
  logFilters f;
  if (error err = filters(o, now(app), f)) return err;
  // --limit must be 1 or more; 0 is allowed only with --follow, where it skips the history. The
  // filters are checked first, so their errors come before this one.
  if (o.limit < 0 || (o.limit == 0 && !o.follow))
    return usage(fmt::format("--{} takes a number of entries, 1 or more (0 only with --{})", "limit", "follow"));
  std::unique_ptr<client::Client> c;
  if (error err = clientFor(app, "observability", c)) return err;
  clientCloser closer{c};
  // Without --follow, printed is null, so the "no match" hint can be shown.
  if (!o.follow) return printLogHistory(app, app.ctx, *c, f.list, o.text, o.limit, nullptr);
  // The context given to followLogEntries ends on interrupt; stop is called once following
  // returns.
  auto [ctx, stop] = app.env.untilInterrupted(app.ctx);
  error err = followLogEntries(app, ctx, *c, f, o.limit, o.text);
  stop();
  return err;
}

std::unique_ptr<command::Command> logsCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "logs", "Read a project's log entries: its workloads' output; --follow to tail them");
  cmd->description =
      "Read the log entries of the project: the output of the processes of every\n"
      "sandbox a service, a worker, an agent or a job owns, with the platform's own\n"
      "lines about them, kept for the project's log retention.\n"
      "\n"
      "Without --follow it prints the newest --limit entries (default 100) of the last\n"
      "hour, or of --since to --until, oldest first. With --follow it prints those,\n"
      "then each entry as it is stored, a few seconds after it was written, until\n"
      "interrupted; a tail the service ended or that broke off is picked up again\n"
      "where it stopped, so no entry is missed or repeated. --limit 0 with --follow\n"
      "prints only what comes from now on.\n"
      "\n"
      "The flags narrow the entries, each to what it names: --service, --worker,\n"
      "--agent, --job or --owner (a service's, worker's, agent's or job's id) for one\n"
      "workload, and --revision, --session, --run and --process by id under it (or as\n"
      "names relative to the project, such as agents/support/sessions/s1). --severity\n"
      "is the least severity shown. --since takes a duration back from now (30m, 2h,\n"
      "7d) or an RFC 3339 time, --until an RFC 3339 time or a duration.\n"
      "\n"
      "Each entry is one line: its time, severity, source and text. With --output json\n"
      "each entry is one line of JSON.";
  cmd->example =
      "  kovra logs --service web --since 2h\n"
      "  kovra logs --agent support --session s-7f3k --severity warning\n"
      "  kovra logs --job nightly --follow\n"
      "  kovra logs --worker queue --stream stderr";
  // Shared with the run closure, which reads the options after the flags have filled them.
  auto o = std::make_shared<logsOptions>();
  auto& f = cmd->flags();
  f.String(&o->sandbox, "sandbox", 0, "", "only the entries of this sandbox (an id or a name)");
  f.String(&o->service, "service", 0, "", "only the entries of this service's sandboxes (an id)");
  f.String(&o->worker, "worker", 0, "", "only the entries of this worker's sandboxes (an id)");
  f.String(&o->agent, "agent", 0, "", "only the entries of this agent's sandboxes (an id)");
  f.String(&o->job, "job", 0, "", "only the entries of this job's sandboxes (an id)");
  f.String(&o->owner, "owner", 0, "",
           "only the entries of this workload's sandboxes: an id (the service, worker, agent or job of that id) or a "
           "name such as services/web");
  f.String(&o->revision, "revision", 0, "",
           "only the entries of this revision: an id with --service, --worker, --agent or --job, or a name such as "
           "services/web/revisions/r1");
  f.String(&o->session, "session", 0, "",
           "only the entries of this session: an id with --agent, or a name such as agents/support/sessions/s1");
  f.String(&o->run, "run", 0, "",
           "only the entries of this run: an id with --job, or a name such as jobs/nightly/runs/r1");
  f.String(&o->process, "process", 0, "",
           "only the entries of this process: an id with --sandbox, or a name such as sandboxes/sbx-1/processes/p1");
  f.StringArray(&o->streams, "stream", 0,
                "only the entries of this stream: stdout, stderr or platform; repeat it for several");
  f.String(&o->severity, "severity", 0, "",
           "only the entries this severe or more: debug, info, warning, error or critical");
  f.String(&o->since, "since", 0, "",
           "only the entries written since then: a duration back from now (30m, 2h, 7d) or an RFC 3339 time (default: "
           "the last hour)");
  f.String(&o->until, "until", 0, "",
           "only the entries written until then: an RFC 3339 time or a duration back from now");
  f.String(&o->text, "text", 0, "", "only the entries whose text or JSON payload contains this phrase, ignoring case");
  f.Int(&o->limit, "limit", 0, 100,
        "print at most this many of the newest entries; with --follow, of the entries before it starts");
  f.Bool(&o->follow, "follow", 'f', false, "keep printing new entries as they are stored, until interrupted");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>&) { return logs(app, *o); };
  return cmd;
}

}  // namespace kovra::cli
