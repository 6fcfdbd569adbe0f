/*
 * Implements the shared text helpers: base64, UTF-8 decoding, quoting and control escaping,
 * duration text and parsing, RFC 3339 timestamps, protobuf range checks, number formatting and
 * clamped time arithmetic. decodeRune is the common core: quote, escapeControls and validUTF8 walk
 * a string by the length it gives, and treat 0 as one bad byte. durationText and parseDuration
 * work on an unsigned magnitude and keep the sign apart, so the most negative count needs no
 * special path. No function keeps state between calls.
 */
#include "cli/internal/base/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kovra {

std::string base64(std::string_view data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // (size + 2) / 3 * 4 is the exact padded length: 4 input bytes give 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Testing i + 3 <= size rather than i < size - 3 keeps the bound from wrapping when data is
  // shorter than three bytes.
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One trailing byte gives two characters and "==", two bytes give three characters and "=", as
  // standard padding requires.
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The lead byte fixes the length and the bits it contributes; each following byte must have the
// form 10xxxxxx and adds six bits. The caller must keep i below s.size().
int decodeRune(std::string_view s, size_t i, uint32_t& rune) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  int len;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    rune = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    rune = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    rune = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off at the end of s gives 0 instead of reading past it.
  if (i + len > s.size()) return 0;
  for (int k = 1; k < len; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), code points past U+10FFFF and
  // UTF-16 surrogates, so validUTF8 accepts only well-formed text.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

namespace {

// Besides C0, DEL and C1, it refuses invisible format characters: zero-width and bidirectional
// marks, the line and paragraph separators, the byte order mark, interlinear annotation marks,
// private use and the noncharacters FFFE and FFFF.
bool printableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD) return false;              // soft hyphen (format)
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

// Writes exactly digits hex digits, most significant first; bits above them are dropped, so 0x1F
// with 2 digits gives "1f".
void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static const char hex[] = "0123456789abcdef";
  out += prefix;
  for (int k = digits - 1; k >= 0; k--) out += hex[(v >> (4 * k)) & 0xF];
}

}  // namespace

// A byte that starts no valid sequence is escaped alone and the scan resumes at the next byte, so
// one bad byte never hides valid text after it: bytes 61 FF 62 give "a\xffb".
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    int len = decodeRune(s, i, r);
    if (len == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i++;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printableRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            appendHex(out, "\\x", r, 2);
          } else if (r < 0x10000) {
            appendHex(out, "\\u", r, 4);
          } else {
            appendHex(out, "\\U", r, 8);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Printable ASCII and TAB are copied byte by byte; other ASCII is escaped at once; only bytes from
// 0x80 up are decoded as UTF-8.
std::string escapeControls(std::string_view s, bool keepLineBreaks) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x20 && c < 0x7F) || c == '\t' || (c == '\n' && keepLineBreaks)) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    if (c < 0x80) {  // the C0 controls and DEL
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        appendHex(out, "\\x", c, 2);
      }
      i++;
      continue;
    }
    uint32_t r;
    int len = decodeRune(s, i, r);
    if (len == 0) {
      // A byte outside UTF-8: those an 8-bit terminal takes for C1 controls
      // are escaped, the others shown as the terminal shows them.
      if (c < 0xA0) {
        appendHex(out, "\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
      i++;
      continue;
    }
    // A valid two-byte C1 control such as C2 85 is written \x85, the same form as a stray 0x85
    // byte.
    if (r < 0xA0) {
      appendHex(out, "\\x", r, 2);
    } else {
      out.append(s.substr(i, static_cast<size_t>(len)));
    }
    i += static_cast<size_t>(len);
  }
  return out;
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros removed.
std::string fracText(uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Digits are taken from the right, and zeros are skipped until the first nonzero one: v=1500,
  // prec=3 skips two zeros, keeps 5, leaves 1, giving "1.5".
  for (int i = 0; i < prec; i++) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!digits.empty()) out += "." + digits;
  return out;
}

}  // namespace

std::string durationText(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating ns + 1 and then adding 1 as unsigned avoids overflow: INT64_MIN gives 2^63.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Below one second the unit follows the size: 999 gives "999ns", 1500 gives "1.5µs", 1500000
  // gives "1.5ms".
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fracText(u, 3) + "\xC2\xB5s";
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    // Seconds within the minute join the fraction as one nanosecond count: 90.5e9 ns gives 30.5e9,
    // written "30.5s", then "1m30.5s". Hours are not reduced, so 100 hours is "100h0m0s".
    std::string s = fracText(frac + (secs % 60) * 1000000000ULL, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

// The magnitude is capped at INT64_MAX, or one more when negative, so "-" followed by the largest
// magnitude still reaches INT64_MIN.
std::optional<Duration> parseDuration(std::string_view s) {
  std::string_view orig = s;
  (void)orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0" (or "-0", "+0") may lack a unit; an empty string or a lone sign gives nothing.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  const uint64_t maxNs = static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0);
  uint64_t total = 0;
  while (!s.empty()) {
    // The whole part.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Overflow is noted while the digits are still consumed, then the whole text is refused.
      if (whole > (UINT64_MAX - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      i++;
    }
    if (overflow) return std::nullopt;
    bool hadWhole = i > 0;
    // The fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      i++;
      size_t start = i;
      bool over = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!over) {
          // Fraction digits past what frac can hold are skipped but consumed; scale stays 10 to
          // the power of the digits kept.
          if (frac > (UINT64_MAX - 9) / 10) {
            over = true;
          } else {
            frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        i++;
      }
      hadFrac = i > start;
    }
    // "5." and ".5" are accepted, a lone "." is not.
    if (!hadWhole && !hadFrac) return std::nullopt;
    // The unit.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unitText = s.substr(i, u - i);
    uint64_t unit;
    if (unitText == "ns")
      unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs")
      unit = 1000;
    else if (unitText == "ms")
      unit = 1000000;
    else if (unitText == "s")
      unit = 1000000000ULL;
    else if (unitText == "m")
      unit = 60ULL * 1000000000ULL;
    else if (unitText == "h")
      unit = 3600ULL * 1000000000ULL;
    else
      return std::nullopt;
    if (whole > maxNs / unit) return std::nullopt;
    uint64_t v = whole * unit;
    if (frac > 0) {
      // The fraction goes through double: "1.5h" has frac 5, scale 10 and unit 3.6e12, adding
      // 1.8e12 to 3.6e12 for 5.4e12.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > maxNs) return std::nullopt;
    }
    if (total > maxNs - v) return std::nullopt;
    total += v;
    s.remove_prefix(u);
  }
  // Subtraction in unsigned arithmetic, then the cast: a total of 2^63 becomes INT64_MIN.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  return Duration(static_cast<int64_t>(total));
}

namespace {

// The proleptic Gregorian date of a day counted from 1970-01-01, in 64-bit
// arithmetic that holds every day an int64_t count of seconds can name.
void civilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  // Counted from 0000-03-01, in eras of 400 years (146097 days), with the
  // year starting in March so that a leap day is the last day of its year.
  days += 719468;
  // Rounds the era down for negative counts, so day -1 of the shifted count lies in era -1, not
  // era 0.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Corrects for the leap days at 4-, 100- and 400-year marks within the era, giving a year from 0
  // to 399.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  // Day 0 traced: days 719468, era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306,
  // monthFromMarch 10, so 1970-01-01.
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::string timestampText(int64_t seconds, int32_t nanos) {
  // C++ division truncates toward zero, so a negative remainder is moved into the previous day: -1
  // gives 1969-12-31T23:59:59.
  int64_t days = seconds / 86400;
  int64_t secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    days--;
  }
  int64_t year;
  int month, day;
  civilFromDays(days, year, month, day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(year), month, day,
                static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                static_cast<int>(secondOfDay % 60));
  std::string out = buf;
  // The fraction takes 3, 6 or 9 digits by its trailing zeros: 500000000 gives ".500", 1000 gives
  // ".000001", 1500 gives ".000001500". Nanos out of range add no fraction.
  if (nanos > 0 && nanos <= 999999999) {
    if (nanos % 1000000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03d", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06d", nanos / 1000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09d", nanos);
    }
    out += buf;
  }
  return out + "Z";
}

std::string timestampFault(int64_t seconds, int32_t nanos) {
  if (seconds < kMinTimestampSeconds || seconds > kMaxTimestampSeconds)
    return "a timestamp's seconds are out of range: " + std::to_string(seconds);
  if (nanos < 0 || nanos > 999999999) return "a timestamp's nanos are out of range: " + std::to_string(nanos);
  return "";
}

std::string durationFault(int64_t seconds, int32_t nanos, int64_t maxSeconds) {
  if (seconds < -maxSeconds || seconds > maxSeconds)
    return "a duration's seconds are out of range: " + std::to_string(seconds);
  if (nanos <= -1000000000 || nanos >= 1000000000)
    return "a duration's nanos are out of range: " + std::to_string(nanos);
  // Zero on either side is allowed, so seconds 0 with nanos -5 passes.
  if ((seconds < 0 && nanos > 0) || (seconds > 0 && nanos < 0)) return "a duration's seconds and nanos differ in sign";
  return "";
}

std::optional<Duration> durationOfParts(int64_t seconds, int32_t nanos) {
  if (!durationFault(seconds, nanos, kMaxTextDurationSeconds).empty()) return std::nullopt;
  // Within kMaxTextDurationSeconds, seconds times 1e9 plus nanos stays inside int64_t.
  return Duration(seconds * 1000000000LL + nanos);
}

std::string timeText(TimePoint t) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  // Rounds down for times before 1970: -0.5 s gives -1 s, written 1969-12-31T23:59:59Z.
  if (ns % 1000000000 < 0) secs--;
  return timestampText(secs, 0);
}

std::string plainNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  // Fixed format with no precision gives the shortest text that reads back; buf holds even the
  // longest such text, for the largest or smallest doubles.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

template <class T>
std::string shortestOf(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  T a = std::fabs(v);
  char buf[512];
  std::to_chars_result r;
  // Zero takes the fixed branch, so 0 prints "0" rather than an exponent.
  if (a == 0 || (a >= static_cast<T>(1e-6) && a < static_cast<T>(1e21))) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  std::string out(buf, r.ptr);
  // Exponents are written with a sign and at least two digits by to_chars
  // (1e+21, 1e-07); JSON readers accept both forms.
  return out;
}

}  // namespace

std::string shortestNumber(double v) { return shortestOf(v); }
std::string shortestNumber(float v) { return shortestOf(v); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The result views s, so the caller's text must outlive it.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    if (!v.empty()) return v;
  }
  return "";
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t rune;
    int len = decodeRune(s, i, rune);
    if (len == 0) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

std::string credentialFault(std::string_view credential) {
  if (credential.size() > kCredentialLimit) return "is longer than 16 KiB";
  // The space (0x20) is refused along with controls and non-ASCII, leaving 0x21 to 0x7E.
  for (unsigned char c : credential)
    if (c <= 0x20 || c >= 0x7F) return "holds a character that is not visible ASCII";
  return "";
}

namespace {
// The whole seconds a TimePoint holds either side of 1970, less one so that
// the nanoseconds still fit.
constexpr int64_t kTimeSecondsLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
}  // namespace

TimePoint unixTime(int64_t seconds, int64_t nanos) {
  // Whole seconds in nanos are carried first: 1 s and 2500000000 ns give 3 s and 500000000 ns. If
  // the carry overflows, the sign of nanos picks the clamp.
  if (__builtin_add_overflow(seconds, nanos / 1'000'000'000, &seconds))
    return nanos > 0 ? TimePoint::max() : TimePoint::min();
  nanos %= 1'000'000'000;
  if (seconds > kTimeSecondsLimit) return TimePoint::max();
  if (seconds < -kTimeSecondsLimit) return TimePoint::min();
  return TimePoint(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

TimePoint addSeconds(TimePoint t, int64_t seconds) {
  // Checks the sum in whole seconds against the limit before adding, so t plus seconds never
  // overflows the nanosecond count.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  int64_t sum;
  if (__builtin_add_overflow(now, seconds, &sum)) return seconds > 0 ? TimePoint::max() : TimePoint::min();
  if (sum > kTimeSecondsLimit) return TimePoint::max();
  if (sum < -kTimeSecondsLimit) return TimePoint::min();
  return t + std::chrono::seconds(seconds);
}

}  // namespace kovra
