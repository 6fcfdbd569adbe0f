#include "cli/internal/cli/frame/resource_output.h"

#include <google/protobuf/timestamp.pb.h>

namespace kovra::cli {

std::string timeText(TimePoint t) { return kovra::timeText(t); }

std::string timeText(int64_t seconds, int32_t nanos) {
  // Nanos outside 0..999999999 move the second as the time they add up to.
  seconds += nanos / 1000000000;
  if (nanos % 1000000000 < 0) seconds--;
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
  size_t slash = name.find('/', at + marker.size());
  if (slash == std::string::npos) return name;
  return name.substr(slash + 1);
}

std::string organizationName(const std::string& name) {
  std::string_view trimmed = trimSpace(name);
  std::vector<std::string_view> parts;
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

std::string lastSegment(const std::string& name) { return name.substr(name.rfind('/') + 1); }

const google::protobuf::Timestamp* timeOf(bool set, const google::protobuf::Timestamp& t) { return set ? &t : nullptr; }

}  // namespace kovra::cli
