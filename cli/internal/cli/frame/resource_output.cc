/*
 * Turns resource fields into the short texts the views print, and checks before anything is
 * written that a message's times and durations fit what the printers accept. checkTimes walks the
 * message with findFault twice, once with the JSON duration limit and once with the text limit,
 * and names the innermost field that holds the first bad value. The timeText overloads all end in
 * timestampText on whole seconds, and timeRows and timeOf feed them optional timestamps. The name
 * helpers split resource names on "/" and never fail: they fall back to the name itself or to an
 * empty string.
 */
#include "cli/internal/cli/frame/resource_output.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include <memory>

#include "proto/registry/descriptors.h"

namespace kovra::cli {

namespace {

namespace pb = google::protobuf;

// A time or duration that cannot be written.
struct timeFault {
  std::string text;   // what is wrong with it
  std::string where;  // the innermost field that holds it
};

// Finds the first fault in declaration order, at any depth and inside every
// Any of a type the program carries, as the JSON printer meets them; the
// longest duration allowed is maxDurationSeconds.
bool findFault(const pb::Message& m, int64_t maxDurationSeconds, timeFault& out) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  const std::string& type = d->full_name();
  if (type == "google.protobuf.Timestamp" || type == "google.protobuf.Duration") {
    // Field numbers 1 and 2 are seconds and nanos in both well-known types, so one read serves
    // both.
    int64_t seconds = r->GetInt64(m, d->FindFieldByNumber(1));
    int32_t nanos = r->GetInt32(m, d->FindFieldByNumber(2));
    out.text = type == "google.protobuf.Timestamp" ? timestampFault(seconds, nanos)
                                                   : durationFault(seconds, nanos, maxDurationSeconds);
    return !out.text.empty();
  }
  if (type == "google.protobuf.Any") {
    std::string url = r->GetString(m, d->FindFieldByNumber(1));
    // The type name is what follows the last "/" of the type URL; a URL with no "/" is used whole,
    // since npos + 1 wraps to 0.
    const pb::Descriptor* held = kovra::proto::generatedPool()->FindMessageTypeByName(url.substr(url.rfind('/') + 1));
    const pb::Message* prototype = held ? pb::MessageFactory::generated_factory()->GetPrototype(held) : nullptr;
    // An Any whose type is not in the program's pool, or whose bytes do not parse, is passed over
    // as holding no fault.
    if (prototype == nullptr) return false;
    std::unique_ptr<pb::Message> payload(prototype->New());
    if (!payload->ParseFromString(r->GetString(m, d->FindFieldByNumber(2)))) return false;
    return findFault(*payload, maxDurationSeconds, out);
  }
  for (int i = 0; i < d->field_count(); i++) {
    const pb::FieldDescriptor* f = d->field(i);
    // Only message fields can hold a Timestamp, Duration or Any; map fields are repeated messages
    // and are walked like any list.
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    bool found = false;
    if (f->is_repeated()) {
      for (int k = 0, n = r->FieldSize(m, f); k < n && !found; k++)
        found = findFault(r->GetRepeatedMessage(m, f, k), maxDurationSeconds, out);
    } else if (r->HasField(m, f)) {
      found = findFault(r->GetMessage(m, f), maxDurationSeconds, out);
    }
    if (found) {
      // The deepest call sets where first and the callers leave it, so a bad Timestamp reached
      // through a.b.c reports c's full field name, not a's.
      if (out.where.empty()) out.where = f->full_name();
      return true;
    }
  }
  return false;
}

}  // namespace

error checkTimes(const pb::Message& m) {
  // What JSON mode refuses comes first, in its words, so that both modes say
  // the same; then the durations only text cannot write.
  timeFault fault;
  const char* mode = "JSON";
  // The JSON limit is tried first, and the stricter text limit only when it finds nothing, so a
  // value that both modes refuse is reported in the words JSON mode uses.
  if (!findFault(m, kMaxDurationSeconds, fault)) {
    fault = timeFault{};
    mode = "text";
    if (!findFault(m, kMaxTextDurationSeconds, fault)) return nullptr;
  }
  std::string at = fault.where.empty() ? "" : " (" + fault.where + ")";
  return newError("cannot write a " + m.GetDescriptor()->full_name() + " as " + mode + at + ": " + fault.text);
}

error checkTime(int64_t seconds, int32_t nanos) {
  std::string fault = timestampFault(seconds, nanos);
  return fault.empty() ? nullptr : newError(fault);
}

std::string timeText(TimePoint t) { return kovra::timeText(t); }

std::string timeText(int64_t seconds, int32_t nanos) {
  // Nanos outside 0..999999999 move the second as the time they add up to
  // (never past the ends of the seconds' range).
  int64_t carry = nanos / 1000000000;
  // Division truncates toward zero, so a negative remainder takes one more second off: nanos -1
  // gives carry -1, nanos -1500000000 gives -2, and nanos 1500000000 gives 1.
  if (nanos % 1000000000 < 0) carry--;
  // On overflow the seconds stay at the end of the range that the carry points to.
  if (__builtin_add_overflow(seconds, carry, &seconds)) seconds = carry < 0 ? INT64_MIN : INT64_MAX;
  return timestampText(seconds, 0);
}

std::string timeText(const google::protobuf::Timestamp& t) { return timeText(t.seconds(), t.nanos()); }

std::string timeText(const google::protobuf::Timestamp* t) { return t == nullptr ? "" : timeText(*t); }

std::vector<row> timeRows(const std::vector<std::pair<std::string, const google::protobuf::Timestamp*>>& times) {
  std::vector<row> rows;
  for (const auto& [label, time] : times)
    if (time != nullptr) rows.push_back({label, timeText(*time)});
  return rows;
}

std::string labelsText(const std::map<std::string, std::string>& labels) {
  std::string out;
  for (const auto& [key, value] : labels) {
    if (!out.empty()) out += ",";
    out += key + "=" + value;
  }
  return out;
}

std::string sizeText(int64_t bytes) {
  struct unit {
    int64_t size;
    const char* name;
  };
  static constexpr unit units[] = {{int64_t{1} << 30, "GiB"}, {int64_t{1} << 20, "MiB"}, {int64_t{1} << 10, "KiB"}};
  // Zero divides evenly by every unit and would print 0GiB, so it goes straight to bytes. Example:
  // 3145728 is not a multiple of 2^30 but is a multiple of 2^20, giving 3MiB; 1536 leaves 512 over
  // 1024 and prints 1536B.
  if (bytes != 0) {
    for (const auto& u : units)
      if (bytes % u.size == 0) return std::to_string(bytes / u.size) + u.name;
  }
  return std::to_string(bytes) + "B";
}

std::string ownerText(const std::string& name) {
  const std::string marker = "/projects/";
  size_t at = name.find(marker);
  if (at == std::string::npos) return name;
  // The project id runs to the next "/": tenants/t/projects/p1/agents/a1 gives agents/a1, and a
  // name that ends at the project id comes back unchanged.
  size_t slash = name.find('/', at + marker.size());
  if (slash == std::string::npos) return name;
  return name.substr(slash + 1);
}

std::string organizationName(const std::string& name) {
  std::string_view trimmed = trimSpace(name);
  std::vector<std::string_view> parts;
  // Splits on every "/" and keeps empty parts, so a leading, trailing or doubled slash changes the
  // count and the name matches neither form.
  for (size_t start = 0;;) {
    size_t slash = trimmed.find('/', start);
    parts.push_back(trimmed.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() == 4 && parts[0] == "tenants" && parts[2] == "organizations" && !parts[3].empty())
    return "organizations/" + std::string(parts[3]);
  if (parts.size() == 2 && parts[0] == "organizations" && !parts[1].empty())
    return "organizations/" + std::string(parts[1]);
  return "";
}

// With no "/", rfind gives npos and npos + 1 wraps to 0, so the whole name is returned.
std::string lastSegment(const std::string& name) { return name.substr(name.rfind('/') + 1); }

// The pointer is to t itself and is good only while t lives.
const google::protobuf::Timestamp* timeOf(bool set, const google::protobuf::Timestamp& t) { return set ? &t : nullptr; }

}  // namespace kovra::cli
