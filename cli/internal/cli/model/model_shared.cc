/*
 * Helpers shared by the model gateway commands: comma lists from repeatable flags, RFC 3339 time
 * flags, enum flag words, the flags a command line gave, the parents and names of policies and
 * guardrails, command groups and the deleted record. parseRFC3339Flag rests on a private chain
 * (digits, daysIn, parseRFC3339) that checks each field in order and reports the first fault it
 * finds. modelPolicyName builds on modelPolicyParent and falls back to nameUnder when there is no
 * organization or the id is empty.
 */
#include "cli/internal/cli/model/model_shared.h"

#include <google/protobuf/descriptor.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/signin.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/models_http.h"
#include "cli/internal/command/command.h"
#include "cli/internal/config/error.h"

namespace kovra::cli {

std::vector<std::string> splitCSV(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    size_t start = 0;
    for (;;) {
      size_t comma = value.find(',', start);
      // The piece runs from start up to the next comma, or to the end when none is left; "a, ,b"
      // gives "a" and "b", because the blank middle piece trims to empty and is dropped.
      std::string_view piece = trimSpace(
          std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

namespace {

// Reads exactly n decimal digits at position at into v; false when the text is too short or any
// character is not a digit, in which case v may hold a partial value.
bool digits(std::string_view s, size_t at, size_t n, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

int daysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2000 is a leap year and 1900 is not. The month must already be within
  // 1..12, which the caller checks first.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// An RFC 3339 date and time with a zone; on a fault, its description.
bool parseRFC3339(std::string_view s, TimePoint& out, std::string& fault) {
  int year, month, day, hour, minute, second;
  // digits checks its own bounds; the size tests guard each separator index before it is read.
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) || s.size() < 8 || s[7] != '-' ||
      !digits(s, 8, 2, day)) {
    fault = "the date must be written YYYY-MM-DD";
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) {
    fault = "the date does not exist";
    return false;
  }
  // The date's digits succeeded, so the size is at least 10; this case keeps s[10] from being read
  // past the end.
  if (s.size() == 10) {
    fault = "the time of day and the zone are missing after the date";
    return false;
  }
  if (s[10] != 'T' && s[10] != 't') {
    fault = "a T must separate the date and the time";
    return false;
  }
  if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) || s.size() < 17 ||
      s[16] != ':' || !digits(s, 17, 2, second)) {
    fault = "the time must be written hh:mm:ss";
    return false;
  }
  // A second of 60 is let through for a leap second; timegm folds it into the next minute.
  if (hour > 23 || minute > 59 || second > 60) {
    fault = "the time of day is out of range";
    return false;
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is truncated, not rounded.
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
      n++;
      i++;
    }
    if (n == 0) {
      fault = "a fraction of a second needs digits after the dot";
      return false;
    }
    // Pads the fraction out to nanoseconds: ".5" reads n=1 and nanos=5, which becomes 500000000.
    for (; n < 9; n++) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      fault = "the zone offset must be written +hh:mm or -hh:mm";
      return false;
    }
    // The offset is in seconds and signed: "-05:30" gives -(5*60+30)*60 = -19800. Subtracting it
    // below turns 10:00-05:30 into 15:30Z.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    // Steps over the sign, hh, ':' and mm.
    i += 6;
  } else {
    fault = "the zone (Z or an offset such as +02:00) is missing";
    return false;
  }
  if (i != s.size()) {
    fault = "unexpected text after the zone";
    return false;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads tm as UTC, so the zone offset alone shifts the result.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  out = TimePoint(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
  return true;
}

}  // namespace

error parseRFC3339Flag(const std::string& flag, const std::string& value, std::optional<TimePoint>& out) {
  out.reset();
  // Only the blank test trims; the parser gets the raw value, so leading or trailing spaces around
  // a timestamp fail.
  if (trimSpace(value).empty()) return nullptr;
  TimePoint t;
  std::string fault;
  if (!parseRFC3339(value, t, fault)) {
    return usageError("--" + flag + " must be an RFC3339 timestamp (such as 2026-12-07T00:00:00Z): " + fault);
  }
  out = t;
  return nullptr;
}

// "CACHE_HITS" becomes "cache-hits".
std::string flagWordOf(std::string suffix) {
  std::string word = lower(suffix);
  for (char& ch : word)
    if (ch == '_') ch = '-';
  return word;
}

error nothingToUpdate(const std::string& path, const std::string& what) {
  return usageError(quote(path) + " writes at least one mutable " + what + " field");
}

std::set<std::string> givenFlags(command::Command& cmd) {
  std::set<std::string> given;
  // Walks cmd and each of its ancestors up to the root.
  for (command::Command* c = &cmd; c != nullptr; c = c->parent()) {
    for (const auto& f : c->flags().all())
      if (f->changed && cmd.flag(f->name) == f.get()) given.insert(f->name);
    for (const auto& f : c->persistentFlags().all())
      if (f->changed && cmd.flag(f->name) == f.get()) given.insert(f->name);
  }
  return given;
}

std::string projectParent(const client::Client& c) { return c.Project.empty() ? "" : client::ProjectName(c.Project); }

error modelPolicyParent(const client::Client& c, const std::string& organization, std::string& out) {
  if (organization.empty()) {
    out = projectParent(c);
    return nullptr;
  }
  std::string normalized;
  if (error err = normalizeOrganization(organization, normalized)) return err;
  // A value that normalizes to nothing is refused rather than sent as an empty parent.
  if (normalized.empty()) return usageError("--organization takes an organization id or organizations/<id>");
  out = normalized;
  return nullptr;
}

error modelPolicyName(App& app, std::unique_ptr<client::Client>& c, const std::string& organization,
                      const std::string& collection, const std::string& value, std::string& out) {
  if (organization.empty()) return nameUnder(app, c, collection, value, out);
  std::string parent;
  if (error err = modelPolicyParent(*c, organization, parent)) return err;
  // A value containing '/' is taken as a full name as written, without checking that it lies under
  // parent.
  if (value.find('/') != std::string::npos) {
    out = value;
    return nullptr;
  }
  // An empty id is refused the way every other name is.
  if (value.empty()) return nameUnder(app, c, collection, value, out);
  // For example, parent "organizations/o1", collection "guardrails" and value "g1" give
  // "organizations/o1/guardrails/g1".
  out = parent + "/" + collection + "/" + value;
  return nullptr;
}

std::unique_ptr<command::Command> commandGroup(
    App& app, const std::string& use, const std::string& summary,
    std::initializer_list<std::unique_ptr<command::Command> (*)(App&)> makers) {
  auto group = std::make_unique<command::Command>(use, summary);
  for (auto make : makers) group->add(make(app));
  return group;
}

error writeModelDeleted(App& app, const std::string& name) {
  nlohmann::ordered_json record;
  record["deleted"] = name;
  // Passes write both the JSON record and the ("deleted", name) row.
  return write(app, record, {{"deleted", name}});
}

}  // namespace kovra::cli
