/*
 * Turns the raw strings of shared command flags into checked values: key=value pairs into maps,
 * sizes into byte counts capped at 2^62, and port, integration, volume and enum words into
 * protobuf fields. Helpers also register the common mutation, conditional and list flags on a
 * command. The parsers report a bad value as a usage error, most of them naming the flag and
 * quoting the given text. enumFlag and enumWord work as a pair over an enum's value names, and
 * integrationText prints an integration close to the form parseIntegrationsOf reads.
 */
#include "cli/internal/cli/frame/parsers.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "cli/internal/base/url.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/command/command.h"
#include "kovra/sandbox/v1/resources.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"

namespace kovra::cli {
namespace {

namespace sv1 = kovra::sandbox::v1;

// Ceiling on any byte count scaled() accepts; checking n against maxBytes / unit keeps n * unit
// from overflowing int64.
constexpr int64_t maxBytes = int64_t{1} << 62;

// A decimal integer: an optional sign and digits, nothing else.
bool parseDecimal(std::string_view s, int64_t& out) {
  bool negative = false;
  // Only one sign is stripped; the digit loop below then refuses "+-5" or "--5".
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  uint64_t magnitude = 0;
  // from_chars into uint64 reports anything past 2^64-1 as an error code, so huge digit strings
  // fail here.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (negative) {
    // A magnitude of up to 2^63 is allowed so that the int64 minimum parses; 0 - magnitude wraps
    // in unsigned arithmetic and the cast gives the negative, e.g. 5 becomes -5.
    if (magnitude > uint64_t{1} << 63) return false;
    out = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A positive count of unit that stays within 2^62 bytes.
bool scaled(std::string_view number, int64_t unit, int64_t& out) {
  int64_t n = 0;
  // Zero and negatives are refused; with GiB the limit is 2^62 / 2^30 = 4294967296, so
  // "4294967296GiB" passes and "4294967297GiB" fails.
  if (!parseDecimal(number, n) || n <= 0 || n > maxBytes / unit) return false;
  out = n * unit;
  return true;
}

error parsePairs(const std::string& flag, const std::vector<std::string>& values, const char* form,
                 std::map<std::string, std::string>& out) {
  // The map is cleared first and again on a bad entry, so the caller never sees a partial result.
  // The split is at the first '=', so "a=b=c" maps a to "b=c" and "k=" maps k to an empty value; a
  // repeated key keeps its last value; eq == 0 refuses an empty key.
  out.clear();
  for (const auto& v : values) {
    auto eq = v.find('=');
    if (eq == std::string::npos || eq == 0) {
      out.clear();
      return usageError("--" + flag + " takes " + form + ", not " + quoteGiven(v));
    }
    out[v.substr(0, eq)] = v.substr(eq + 1);
  }
  return nullptr;
}

// The non-zero number of name in type, or 0.
int nonZero(const google::protobuf::EnumDescriptor* type, const std::string& name) {
  // An absent name and a value numbered 0 both give 0, so the zero (unspecified) value can never
  // be chosen by name.
  const auto* v = type->FindValueByName(name);
  return v ? v->number() : 0;
}

}  // namespace

void addMutationFlags(command::Command& cmd, std::string* requestID, Duration* wait) {
  cmd.flags().String(requestID, "request-id", 0, "", "makes the command safe to repeat (default: a new UUID)");
  // With a null wait the command gets --request-id only.
  if (wait)
    cmd.flags().DurationFlag(wait, "wait", 0, defaultWait,
                             "how long to wait for the operation; 0 prints it without waiting");
}

void addConditionalFlags(command::Command& cmd, conditionalOptions& o, const std::string& word) {
  cmd.flags().String(&o.etag, "etag", 0, "", "the etag the " + word + " must still have");
  addMutationFlags(cmd, &o.requestID, &o.wait);
}

void addListFlags(command::Command& cmd, listOptions& o, bool withOrder) {
  cmd.flags().String(&o.filter, "filter", 0, "", "a filter, for example 'state = RUNNING AND labels.team = \"docs\"'");
  if (withOrder)
    cmd.flags().String(&o.orderBy, "order-by", 0, "",
                       "create_time or name, each optionally with desc (default create_time desc)");
  // The default 0 sends no page size.
  cmd.flags().Int32(&o.pageSize, "page-size", 0, 0, "at most this many on a page, 1 to 200 (default 50)");
  cmd.flags().String(&o.pageToken, "page-token", 0, "", "the next page token a previous list printed");
  cmd.flags().Bool(&o.all, "all", 0, false, "every page, not only the first");
}

error parseLabels(const std::string& flag, const std::vector<std::string>& values,
                  std::map<std::string, std::string>& out) {
  // parseLabels and envFlags differ only in the form named in the error text.
  return parsePairs(flag, values, "key=value", out);
}

error envFlags(const std::string& flag, const std::vector<std::string>& values,
               std::map<std::string, std::string>& out) {
  return parsePairs(flag, values, "KEY=VALUE", out);
}

error parseSize(const std::string& flag, const std::string& value, int64_t& out) {
  out = 0;
  // An empty value means unset: 0 with no error.
  if (value.empty()) return nullptr;
  // GiB, MiB and KiB come before B because each of them also ends in "B"; checked the other way,
  // "5KiB" would lose only the "B" and "5Ki" would fail. "1KiB" gives 1024, and "5" with no suffix
  // gives 5 bytes.
  static const std::pair<std::string_view, int64_t> units[] = {
      {"GiB", int64_t{1} << 30}, {"MiB", int64_t{1} << 20}, {"KiB", 1024}, {"B", 1}};
  std::string_view number = value;
  int64_t unit = 1;
  for (const auto& [suffix, size] : units) {
    if (endsWith(number, suffix)) {
      number.remove_suffix(suffix.size());
      unit = size;
      break;
    }
  }
  // parseDecimal takes digits only, so "1.5GiB" is refused rather than rounded.
  if (scaled(number, unit, out)) return nullptr;
  out = 0;
  return usageError("--" + flag + " takes a positive size in bytes, or with KiB, MiB or GiB, not " + quoteGiven(value));
}

error parseGiB(const std::string& flag, const std::string& value, int64_t& out) {
  out = 0;
  std::string_view number = value;
  int64_t unit = 0;
  // Unlike parseSize, a suffix is required and an empty value is refused; both suffixes are three
  // characters long, so one remove_suffix(3) serves both, e.g. "1TiB" gives 2^40.
  if (endsWith(number, "GiB")) {
    unit = int64_t{1} << 30;
  } else if (endsWith(number, "TiB")) {
    unit = int64_t{1} << 40;
  }
  if (unit != 0) {
    number.remove_suffix(3);
    if (scaled(number, unit, out)) return nullptr;
  }
  out = 0;
  return usageError("--" + flag + " takes a whole number of GiB, such as 20GiB, or of TiB, such as 1TiB; not " +
                    quoteGiven(value));
}

error parsePort(const std::string& value, sv1::Port& out) {
  auto refuse = [&] {
    return usageError(
        "--port takes a port number from 1 to 65535, optionally with :private or :public and :http or :tcp, not " +
        quoteGiven(value));
  };
  // Splits on every colon and keeps empty parts, so "80:" yields "80" and "", and the empty part
  // must then match a qualifier or be refused.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto colon = value.find(':', start);
    parts.push_back(value.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // A number plus at most one access word and one protocol word.
  if (parts.size() > 3) return refuse();
  int64_t number = 0;
  if (!parseDecimal(parts[0], number) || number < 1 || number > 65535) return refuse();
  sv1::Port port;
  port.set_port(static_cast<int32_t>(number));
  for (size_t i = 1; i < parts.size(); i++) {
    // Each qualifier is tried as an access value first, then as a protocol. Each of the two may be
    // set only once, so "80:public:private" and "80:http:tcp" are refused, while the order is
    // free: "80:tcp:public" works.
    std::string name = parts[i];
    std::replace(name.begin(), name.end(), '-', '_');
    name = upper(name);
    int access = nonZero(sv1::PortAccess_descriptor(), "PORT_ACCESS_" + name);
    if (access != 0 && port.access() == sv1::PORT_ACCESS_UNSPECIFIED) {
      port.set_access(static_cast<sv1::PortAccess>(access));
      continue;
    }
    int protocol = nonZero(sv1::PortProtocol_descriptor(), "PORT_PROTOCOL_" + name);
    if (protocol != 0 && port.protocol() == sv1::PORT_PROTOCOL_UNSPECIFIED) {
      port.set_protocol(static_cast<sv1::PortProtocol>(protocol));
      continue;
    }
    return refuse();
  }
  // out is written only once every part has passed.
  out = std::move(port);
  return nullptr;
}

error parseIntegrationsOf(const std::string& flag, const std::vector<std::string>& values, int actsAs,
                          std::vector<sv1::SandboxIntegration>& out) {
  out.clear();
  // Results are collected locally, so out stays cleared if any value is refused.
  std::vector<sv1::SandboxIntegration> result;
  for (const auto& v : values) {
    std::vector<std::string> words;
    size_t i = 0;
    // A fixed set of ASCII whitespace, the same in any locale.
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < v.size()) {
      while (i < v.size() && isSpace(v[i])) i++;
      size_t begin = i;
      while (i < v.size() && !isSpace(v[i])) i++;
      if (i > begin) words.push_back(v.substr(begin, i - begin));
    }
    if (words.empty()) return usageError("--" + flag + " takes a provider, not an empty value");
    // The first word is provider[=integration] and the rest are scopes: "github=work repo:read
    // org" gives provider github, integration work and scopes repo:read and org. "github=" sets an
    // empty integration, and "=x" is refused.
    const std::string& first = words[0];
    auto eq = first.find('=');
    std::string provider = first.substr(0, eq);
    if (provider.empty()) return usageError("--" + flag + " takes a provider first, not " + quoteGiven(v));
    sv1::SandboxIntegration integration;
    integration.set_provider(provider);
    if (eq != std::string::npos) integration.set_integration(first.substr(eq + 1));
    for (size_t w = 1; w < words.size(); w++) integration.add_scopes(words[w]);
    integration.set_acts_as(static_cast<sv1::IntegrationActsAs>(actsAs));
    result.push_back(std::move(integration));
  }
  out = std::move(result);
  return nullptr;
}

error splitVolumeMount(const std::string& value, std::string& volume, std::string& path, bool& readOnly) {
  auto colon = value.find(':');
  // Split at the first colon: the volume must be non-empty and the path must start with '/'. For
  // "data:/mnt:ro" this gives data, /mnt and read-only; without ":ro" the whole rest is the path.
  if (colon == std::string::npos || colon == 0 || value.compare(colon + 1, 1, "/") != 0)
    return usageError("--volume takes volume:/path or volume:/path:ro, not " + quoteGiven(value));
  volume = value.substr(0, colon);
  std::string rest = value.substr(colon + 1);
  readOnly = endsWith(rest, ":ro");
  path = readOnly ? rest.substr(0, rest.size() - 3) : rest;
  return nullptr;
}

error enumFlag(const std::string& flag, const std::string& value, const std::string& prefix,
               const google::protobuf::EnumDescriptor* type, int& out) {
  std::string name = value;
  std::replace(name.begin(), name.end(), '-', '_');
  name = upper(name);
  // The prefixed name is tried before the bare one: "running" with prefix "STATE_" looks up
  // "STATE_RUNNING", then "RUNNING".
  if (int n = nonZero(type, prefix + name)) {
    out = n;
    return nullptr;
  }
  if (int n = nonZero(type, name)) {
    out = n;
    return nullptr;
  }
  // The error lists every non-zero value as enumWord renders it, sorted and joined with ", ", and
  // out is left unchanged.
  std::vector<std::string> words;
  for (int i = 0; i < type->value_count(); i++) {
    const auto* v = type->value(i);
    if (v->number() != 0) words.push_back(enumWord(v->name(), prefix));
  }
  std::sort(words.begin(), words.end());
  std::string accepted;
  for (size_t i = 0; i < words.size(); i++) accepted += (i ? ", " : "") + words[i];
  return usageError("--" + flag + " takes " + accepted + ", not " + quoteGiven(value));
}

std::string enumWord(const std::string& name, const std::string& prefix) {
  // The prefix is stripped only when the name starts with it: "PORT_ACCESS_PUBLIC" with prefix
  // "PORT_ACCESS_" gives "public".
  std::string word = name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
  std::replace(word.begin(), word.end(), '_', '-');
  return lower(word);
}

error childName(const std::string& parent, const std::string& collection, const std::string& value, std::string& out) {
  // Any value with a slash is taken as a full name as given; otherwise, e.g. parent "projects/p",
  // collection "sandboxes" and value "s1" give "projects/p/sandboxes/s1".
  if (value.find('/') != std::string::npos) {
    out = value;
    return nullptr;
  }
  if (value.empty()) return usageError("an empty id names nothing");
  out = parent + "/" + collection + "/" + value;
  return nullptr;
}

std::string integrationText(const sv1::SandboxIntegration& i) {
  // Builds provider, "=integration" and space-separated scopes as parseIntegrationsOf reads them,
  // then a phrase for acts-as, e.g. "github=work repo, for each caller".
  std::string text = i.provider();
  if (!i.integration().empty()) text += "=" + i.integration();
  if (i.scopes_size() > 0) {
    for (const auto& scope : i.scopes()) text += " " + scope;
  }
  switch (i.acts_as()) {
    case sv1::INTEGRATION_ACTS_AS_UNSPECIFIED: break;
    case sv1::INTEGRATION_ACTS_AS_CALLER: text += ", for each caller"; break;
    case sv1::INTEGRATION_ACTS_AS_WORKLOAD: text += ", as the workload"; break;
    // An acts-as number this switch does not name is printed as its bare number.
    default: text += ", acts as " + std::to_string(i.acts_as());
  }
  return text;
}

}  // namespace kovra::cli
