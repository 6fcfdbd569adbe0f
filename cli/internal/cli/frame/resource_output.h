// Small text forms shared by the resource views of every command family:
// times, time rows, labels, byte sizes, owners and organization names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/base/text.h"
#include "cli/internal/cli/frame/output.h"

namespace google::protobuf {
class Message;
class Timestamp;
}  // namespace google::protobuf

namespace kovra::cli {

// A time in UTC in RFC 3339, cut to whole seconds, with the zone written Z
// (2026-12-31T23:00:00Z). A time outside the years 1 to 9999 still gives a
// text (see timestampText), but views refuse it first with checkTimes.
std::string timeText(TimePoint t);
std::string timeText(int64_t seconds, int32_t nanos);
std::string timeText(const google::protobuf::Timestamp& t);
// Empty for no time (null).
std::string timeText(const google::protobuf::Timestamp* t);

// The refusal of a message that holds a time or a duration a text view cannot
// write: a Timestamp before year 1 or after 9999, a Duration past about 292
// years, or parts out of their range, at any depth (inside an Any too). For
// what JSON mode refuses as well, the message is the one it gives ("cannot
// write a <type> as JSON (<field>): a timestamp's seconds are out of range:
// N"), so both modes refuse alike; a duration that only text cannot write
// says "as text". Null when every time and duration can be written. Text views
// call it before they write anything.
error checkTimes(const google::protobuf::Message& m);
// The refusal of one time given as its parts, outside any message ("a
// timestamp's seconds are out of range: N"), or null.
error checkTime(int64_t seconds, int32_t nanos);

// One row per pair whose time is set (not null), in order, the label as key
// and timeText of the time as value.
std::vector<row> timeRows(const std::vector<std::pair<std::string, const google::protobuf::Timestamp*>>& times);

// The entries as key=value, sorted by key, joined by ",".
std::string labelsText(const std::map<std::string, std::string>& labels);

// The same for any map of text to text (a message's map field).
template <class Map>
std::string labelsText(const Map& labels) {
  std::map<std::string, std::string> sorted;
  for (const auto& entry : labels) sorted.emplace(entry.first, entry.second);
  return labelsText(sorted);
}

// A byte count in the first of GiB, MiB and KiB that divides it (2GiB,
// 512MiB), else in bytes (0B, 1000B).
std::string sizeText(int64_t bytes);

// The part of a resource name after its last "/" (the whole name when it
// has none): the ID column of the tables.
std::string lastSegment(const std::string& name);

// The time field of a message when it is set, else null (for timeRows).
const google::protobuf::Timestamp* timeOf(bool set, const google::protobuf::Timestamp& t);

// The part of a resource name after "/projects/" and the project id
// (agents/a1); the name unchanged when it has no such part.
std::string ownerText(const std::string& name);

// "organizations/<id>" of a name organizations/<id> or
// tenants/<t>/organizations/<id>; empty for anything else.
std::string organizationName(const std::string& name);

}  // namespace kovra::cli
