// Small text helpers shared by every layer: the %q quoting of messages, the
// escaping of control characters in text meant for a terminal, durations
// written and parsed, RFC 3339 times and the range of the times and durations
// a view can write, and the shortest decimal form of a number.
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

// The text with every control character that could move the cursor, clear the
// screen, set a window title or start a line written as an escape, for views
// that quote what a service answered: CR and LF as \r and \n, the other C0
// controls (except TAB), DEL and the C1 controls (U+0080 to U+009F, and the
// bytes 0x80 to 0x9F that begin no valid UTF-8 sequence, which an 8-bit
// terminal reads as C1 controls) as \x and two lower-case hex digits. TAB,
// printable text and other invalid UTF-8 stay as they are; a backslash is not
// doubled, so the escapes are for reading, not for reading back. With
// keepLineBreaks, LF stays too, for text whose lines the program laid out.
std::string escapeControls(std::string_view s, bool keepLineBreaks = false);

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
// the form of a proto JSON timestamp. Meant for the seconds and nanos that
// timestampFault accepts; any other value still gives a text (a year of more
// or fewer digits), never undefined arithmetic.
std::string timestampText(int64_t seconds, int32_t nanos);

// The range of a google.protobuf.Timestamp, 0001-01-01T00:00:00Z to
// 9999-12-31T23:59:59Z, in seconds since 1970.
inline constexpr int64_t kMinTimestampSeconds = -62135596800LL;
inline constexpr int64_t kMaxTimestampSeconds = 253402300799LL;
// The longest google.protobuf.Duration either side of 0, about 10,000 years.
inline constexpr int64_t kMaxDurationSeconds = 315576000000LL;
// The longest duration a text view writes, about 292 years: the whole seconds
// that a count of nanoseconds in 64 bits holds with any fraction.
inline constexpr int64_t kMaxTextDurationSeconds = INT64_MAX / 1000000000LL - 1;

// Why a Timestamp of these parts cannot be written ("a timestamp's seconds
// are out of range: N", or the same of its nanos), or "" when it can.
std::string timestampFault(int64_t seconds, int32_t nanos);
// Why a Duration of these parts cannot be written (seconds beyond maxSeconds
// either side of 0, nanos of a whole second or more, or seconds and nanos of
// different signs), or "" when it can.
std::string durationFault(int64_t seconds, int32_t nanos, int64_t maxSeconds = kMaxDurationSeconds);
// A Duration's parts as one count of nanoseconds, or nothing when
// durationFault with kMaxTextDurationSeconds refuses them.
std::optional<Duration> durationOfParts(int64_t seconds, int32_t nanos);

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

// The standard base64 of data, with padding.
std::string base64(std::string_view data);

// Whether the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool validUTF8(std::string_view s);

// Decodes the UTF-8 sequence at s[i] (i < s.size()): gives its length and
// sets rune to its code point, or gives 0 when the bytes there are not a
// well-formed sequence.
int decodeRune(std::string_view s, size_t i, uint32_t& rune);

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
