// Small text helpers shared by every layer: the %q quoting of messages,
// durations written and parsed, RFC 3339 times, and the shortest decimal form
// of a number.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The text in double quotes, with a backslash before a quote or backslash,
// control characters and invalid UTF-8 written as escapes (\n, \t, \x01,
// \u2028 stays as is when printable).
std::string quote(std::string_view s);

// A duration as hours, minutes and seconds (1h30m0s, 1m30.5s, 45s, 0s), a
// duration under one second in ms, µs or ns, a negative one with a minus.
std::string durationText(Duration d);

// Parses signed decimal numbers each with a unit (ns, us, µs, ms, s, m, h),
// such as 30s, -1.5h or 1h30m; a bare 0 is accepted. Gives nothing on bad
// syntax or overflow.
std::optional<Duration> parseDuration(std::string_view s);

// RFC 3339 in UTC cut to whole seconds: 2026-01-02T03:04:05Z.
std::string timeText(TimePoint t);

// RFC 3339 in UTC with the fraction that the time needs (0, 3, 6 or 9 digits),
// the form of a proto JSON timestamp.
std::string timestampText(int64_t seconds, int32_t nanos);

// The shortest decimal text that reads back as the same double, never in
// exponent form (1.5, 30, 0.001).
std::string plainNumber(double v);

// The shortest text that reads back as v: plain for 1e-6 <= |v| < 1e21, else
// exponent form (1e+21, 1e-07), as JSON numbers are written.
std::string shortestNumber(double v);
std::string shortestNumber(float v);

// ASCII case helpers.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Trims ASCII white space at both ends.
std::string_view trimSpace(std::string_view s);

// The first non-empty text, else "".
std::string firstNonEmpty(std::initializer_list<std::string> values);

// Whether the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool validUTF8(std::string_view s);

// The longest credential (API key, access or refresh token) accepted.
inline constexpr size_t kCredentialLimit = 16 * 1024;
// What is wrong with a credential, as a clause that never quotes it ("holds a
// character that is not visible ASCII", "is longer than 16 KiB"), or "" when
// it is visible ASCII of at most kCredentialLimit bytes. Anything else could
// not travel in a header line.
std::string credentialFault(std::string_view credential);

// Seconds (and nanoseconds) since 1970-01-01 UTC as a TimePoint, clamped to
// the years the type holds (about 1678 to 2262), so that no conversion of an
// outside value overflows.
TimePoint unixTime(int64_t seconds, int64_t nanos = 0);
// t moved by a number of seconds, clamped the same way.
TimePoint addSeconds(TimePoint t, int64_t seconds);

}  // namespace kovra
