// Typed flags: declaring them, setting them from text, and the type word that
// help shows.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "cli/internal/base/url.h"
#include "cli/internal/command/command.h"

namespace kovra::command {
namespace {

// Parses an integer in the literal forms a command line may use: an optional
// sign, then decimal, 0x hex, 0o or leading-0 octal, or 0b binary.
bool parseInteger(std::string_view s, int64_t min, int64_t max, int64_t& out, std::string& problem) {
  // Set first so that every failure below reports "invalid syntax". Only the range check replaces
  // it.
  problem = "invalid syntax";
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // Needs at least two characters, so a lone "0" stays decimal. `| 0x20` lowercases the letter, so
  // "0X1F" works. Any other second character means leading-zero octal: "010" gives 8, while "08"
  // fails because from_chars stops at '8'.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Refuses a sign after the prefix, as in "0x-1" or "--5", and refuses an empty number such as
  // "0x".
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (end != s.data() + s.size()) return false;
  // The negative limit is |min|, computed without overflow. For int32, -(min+1) is 2147483647, and
  // adding 1 gives 2147483648. The same steps work for INT64_MIN.
  const uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  // Checked before the general error test so that overflow reports "value out of range", not
  // "invalid syntax".
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    problem = "value out of range";
    return false;
  }
  if (ec != std::errc()) return false;
  // The unsigned subtraction wraps, and converting it back gives the negative value. A magnitude
  // of 2^63 becomes INT64_MIN.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Only these exact spellings are accepted, so "yes" or "tRuE" fail.
bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

bool parseFloat(std::string_view s, double& out, std::string& problem) {
  problem = "invalid syntax";
  std::string_view body = s;
  // from_chars does not accept a leading '+', so one is stripped here. A second '+' or a leading
  // space is refused.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty() || body[0] == '+' || body[0] == ' ') return false;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  if (end != body.data() + body.size()) return false;
  // from_chars reports out of range both for overflow and for underflow. strtod tells them apart:
  // only an infinite result counts as overflow.
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero or a subnormal; only overflow is refused.
    std::string copy(body);
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) {
      problem = "value out of range";
      return false;
    }
    out = v;
    return true;
  }
  return ec == std::errc();
}

// A float as the shortest text that reads back, in exponent form for very
// large or small magnitudes (1e+06, 0.5, 1e-05).
std::string floatText(double v) {
  // Produces "NaN", "+Inf" and "-Inf" for the values to_chars cannot handle here.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest scientific form is built first only to read its exponent. For example, 123456.0
  // gives "1.23456e+05", exponent 5, so the fixed form "123456" is returned.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    std::string digits = std::to_string(exp < 0 ? -exp : exp);
    // The exponent is padded to at least two digits, so 1.5e7 prints as "1.5e+07".
    if (digits.size() < 2) digits.insert(0, "0");
    return mant + "e" + (exp < 0 ? "-" : "+") + digits;
  }
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

// Writes through the untyped target, so target must point to the C++ type matching type. The typed
// declarers below set both together. On failure the target is left unchanged and problem explains
// why.
bool Flag::set(std::string_view value, std::string& problem) {
  switch (type) {
    case FlagType::String: *static_cast<std::string*>(target) = std::string(value); return true;
    case FlagType::Bool: {
      bool b;
      if (!parseBool(value, b)) {
        problem = "invalid syntax";
        return false;
      }
      *static_cast<bool*>(target) = b;
      return true;
    }
    case FlagType::Int:
    case FlagType::Int32: {
      int64_t v;
      // Int is held to the int32 range even though it is stored in an int.
      if (!parseInteger(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v, problem))
        return false;
      if (type == FlagType::Int)
        *static_cast<int*>(target) = static_cast<int>(v);
      else
        *static_cast<int32_t*>(target) = static_cast<int32_t>(v);
      return true;
    }
    case FlagType::Int64: {
      int64_t v;
      if (!parseInteger(value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), v, problem))
        return false;
      *static_cast<int64_t*>(target) = v;
      return true;
    }
    case FlagType::Float64: {
      double v;
      if (!parseFloat(value, v, problem)) return false;
      *static_cast<double*>(target) = v;
      return true;
    }
    case FlagType::Duration: {
      auto d = parseDuration(value);
      if (!d) {
        problem = "invalid duration " + quoteGiven(value);
        return false;
      }
      *static_cast<Duration*>(target) = *d;
      return true;
    }
    case FlagType::StringArray: {
      auto* list = static_cast<std::vector<std::string>*>(target);
      // The first occurrence replaces the default; later ones append.
      if (!changed) list->clear();
      list->emplace_back(value);
      return true;
    }
  }
  // Reached only for a type value outside the enumeration.
  problem = "unknown flag type";
  return false;
}

std::string Flag::typeWord() const {
  switch (type) {
    case FlagType::String: return "string";
    // Bool has no type word, so help shows just the flag's name.
    case FlagType::Bool: return "";
    case FlagType::Int: return "int";
    case FlagType::Int32: return "int32";
    case FlagType::Int64: return "int64";
    case FlagType::Float64: return "float";
    case FlagType::Duration: return "duration";
    case FlagType::StringArray: return "stringArray";
  }
  return "";
}

// Flags are kept in declaration order and owned by unique_ptr, so the returned reference stays
// valid as more flags are added. Duplicate names are not checked; lookup returns the earliest one.
Flag& FlagSet::add(void* p, std::string name, char shorthand, std::string usage, FlagType type, std::string def) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->usage = std::move(usage);
  f->type = type;
  f->defValue = std::move(def);
  f->target = p;
  flags_.push_back(std::move(f));
  return *flags_.back();
}

// Each typed declarer writes the default into the target immediately and records its text.
// isZeroDefault in help compares this text, for example "0" for floatText(0.0).
Flag& FlagSet::String(std::string* p, std::string name, char shorthand, std::string def, std::string usage) {
  *p = def;
  return add(p, std::move(name), shorthand, std::move(usage), FlagType::String, std::move(def));
}

Flag& FlagSet::Bool(bool* p, std::string name, char shorthand, bool def, std::string usage) {
  *p = def;
  return add(p, std::move(name), shorthand, std::move(usage), FlagType::Bool, def ? "true" : "false");
}

Flag& FlagSet::Int(int* p, std::string name, char shorthand, int def, std::string usage) {
  *p = def;
  return add(p, std::move(name), shorthand, std::move(usage), FlagType::Int, std::to_string(def));
}

Flag& FlagSet::Int32(int32_t* p, std::string name, char shorthand, int32_t def, std::string usage) {
  *p = def;
  return add(p, std::move(name), shorthand, std::move(usage), FlagType::Int32, std::to_string(def));
}

Flag& FlagSet::Int64(int64_t* p, std::string name, char shorthand, int64_t def, std::string usage) {
  *p = def;
  return add(p, std::move(name), shorthand, std::move(usage), FlagType::Int64, std::to_string(def));
}

Flag& FlagSet::Float64(double* p, std::string name, char shorthand, double def, std::string usage) {
  *p = def;
  return add(p, std::move(name), shorthand, std::move(usage), FlagType::Float64, floatText(def));
}

Flag& FlagSet::DurationFlag(Duration* p, std::string name, char shorthand, Duration def, std::string usage) {
  *p = def;
  return add(p, std::move(name), shorthand, std::move(usage), FlagType::Duration, durationText(def));
}

// The target is not reset, and the default text is "", so help never shows a default for this
// flag.
Flag& FlagSet::StringArray(std::vector<std::string>* p, std::string name, char shorthand, std::string usage) {
  return add(p, std::move(name), shorthand, std::move(usage), FlagType::StringArray, "");
}

Flag* FlagSet::lookup(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

const Flag* FlagSet::lookup(std::string_view name) const {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

Flag* FlagSet::lookupShorthand(char c) {
  // 0 means "no shorthand", so this never matches flags declared without one.
  if (c == 0) return nullptr;
  for (auto& f : flags_)
    if (f->shorthand == c) return f.get();
  return nullptr;
}

}  // namespace kovra::command
