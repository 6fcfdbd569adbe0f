#include "cli/internal/config/store.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <stdexcept>

#include "cli/internal/config/error.h"
#include "cli/internal/config/files.h"

namespace kovra::config {
namespace {

// Thrown while decoding when a node is not of the record's shape.
struct badShape : std::runtime_error {
  badShape() : std::runtime_error("not a configuration record") {}
};

// A scalar's text. The YAML library gives the escapes \N and \_ as the
// single bytes 0x85 and 0xA0 rather than as NEL and the no-break space in
// UTF-8 (its \L and \P are right); such a byte standing alone, where no
// UTF-8 character has it, becomes the character the escape means.
std::string scalarText(const YAML::Node& n) {
  const std::string& text = n.Scalar();
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t r;
    int len = decodeRune(text, i, r);
    if (len > 0) {
      i += static_cast<size_t>(len);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x85 || c == 0xA0) {
      out.append(text, done, i - done);
      out += '\xC2';
      out += static_cast<char>(c);
      done = i + 1;
    }
    i++;
  }
  if (done == 0) return text;
  out.append(text, done);
  return out;
}

// A scalar as its text; a null or missing node leaves out untouched.
void readText(const YAML::Node& n, std::string& out) {
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsScalar()) throw badShape();
  out = scalarText(n);
}

// Calls f(key, value) for each entry of a mapping; null counts as empty.
template <class F>
void forEachEntry(const YAML::Node& n, F f) {
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsMap()) throw badShape();
  for (const auto& entry : n) {
    if (!entry.first.IsScalar()) throw badShape();
    f(scalarText(entry.first), entry.second);
  }
}

// The document's top node: a mapping, or null for an empty document.
YAML::Node topNode(const std::string& text) {
  YAML::Node root = YAML::Load(text);
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) throw badShape();
  return root;
}

bool twoDigits(std::string_view s, size_t at, int& v) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  v = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// An RFC 3339 time with any offset.
bool parseTime(std::string_view s, TimePoint& out) {
  int y1, y2, mo, d, h, mi, se;
  if (s.size() < 20 || !twoDigits(s, 0, y1) || !twoDigits(s, 2, y2) || s[4] != '-' || !twoDigits(s, 5, mo) ||
      s[7] != '-' || !twoDigits(s, 8, d) || (s[10] != 'T' && s[10] != 't') || !twoDigits(s, 11, h) || s[13] != ':' ||
      !twoDigits(s, 14, mi) || s[16] != ':' || !twoDigits(s, 17, se))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      digits++;
      i++;
    }
    if (digits == 0) return false;
    for (int k = digits; k < 9; k++) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!twoDigits(s, i + 1, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !twoDigits(s, i + 4, om)) return false;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  std::tm tm{};
  tm.tm_year = y1 * 100 + y2 - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // Years outside what a TimePoint holds are clamped to its ends.
  out = unixTime(static_cast<int64_t>(timegm(&tm)) - offset, nanos);
  return true;
}

// RFC 3339 in UTC with the fraction the time needs, trailing zeros dropped.
std::string formatTime(TimePoint t) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
    std::string digits = f;
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

// Whether a plain scalar of this text would be read by some YAML reader as
// something other than a string: empty (a null), a null word, a boolean
// (also the older words such as yes and off, in any case), an integer or a
// float in any of their forms (also with leading zeros, which newer readers
// take for decimal and older ones for octal), a timestamp, or the merge and
// value keys.
bool readsAsOtherType(const std::string& s) {
  static const RE2 typed(
      "~|(?i:null)"
      "|(?i:y|yes|n|no|true|false|on|off)"
      "|[-+]?[0-9][0-9_]*|[-+]?0b[0-1_]+|[-+]?0o[0-7_]+|[-+]?0x[0-9a-fA-F_]+|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+"
      "|[-+]?[0-9][0-9_]*\\.[0-9_]*([eE][-+]?[0-9]+)?|[-+]?\\.[0-9][0-9_]*([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(?i:inf)|\\.(?i:nan)|<<|="
      // timestamps: a date, or a date and a time with an optional zone
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "(([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?([ \\t]*([Zz]|[-+][0-9]{1,2}(:[0-9]{2})?))?)?");
  return s.empty() || RE2::FullMatch(s, typed);
}

// Whether a character is one that some YAML readers take apart or refuse,
// plain or even inside quotes: a control character (a carriage return in a
// plain scalar ends the line for most readers), DEL, NEL and the Unicode
// line and paragraph separators, and U+FFFE and U+FFFF, which are outside
// YAML's printable set. (The rest of that set, the C1 controls, the YAML
// library never writes plain, and escapes when it quotes.)
bool escapedRune(uint32_t r) {
  return r < 0x20 || r == 0x7F || r == 0x85 || r == 0x2028 || r == 0x2029 || r == 0xFFFE || r == 0xFFFF;
}

// The noncharacters (U+FDD0 to U+FDEF and the last two code points of every
// plane): printable, but the YAML library writes U+FFFD in their place
// whenever it quotes a text.
bool noncharacter(uint32_t r) { return (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE; }

// Whether the text holds a character for which test holds. Bytes that are
// not UTF-8 count for nothing here.
bool holds(std::string_view s, bool (*test)(uint32_t)) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    int len = decodeRune(s, i, r);
    if (len > 0 && test(r)) return true;
    i += static_cast<size_t>(len > 0 ? len : 1);
  }
  return false;
}

// Whether the YAML library writes the text plain, as it is.
bool writtenPlain(const std::string& s) {
  YAML::Emitter probe;
  probe << s;
  return probe.good() && s == probe.c_str();
}

// Whether the text is written double-quoted with escapes by doubleQuoted
// below: it holds a character above, a noncharacter that the library would
// not keep, or a byte that is not UTF-8 (which no reader would take raw).
bool needsEscapes(const std::string& s) {
  return holds(s, escapedRune) || !validUTF8(s) || (holds(s, noncharacter) && !writtenPlain(s));
}

// The text in double quotes, all of it ASCII: a quote, a backslash, LF,
// TAB, CR, backspace and form feed as their named escapes, every other
// character that is not printable ASCII as \x, \u or \U with its code in
// lower-case hex (the escapes the YAML library writes), and each byte that
// is not UTF-8 as U+FFFD, as the library writes it.
std::string doubleQuoted(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    int len = decodeRune(s, i, r);
    i += static_cast<size_t>(len > 0 ? len : 1);
    if (len == 0) r = 0xFFFD;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
      continue;
    }
    int digits = r < 0xFF ? 2 : r < 0xFFFF ? 4 : 8;
    out += digits == 2 ? "\\x" : digits == 4 ? "\\u" : "\\U";
    for (int k = digits - 1; k >= 0; k--) out += hex[(r >> (4 * k)) & 0xF];
  }
  return out + "\"";
}

// A scalar already written by doubleQuoted. The emitter writes what a
// streamed value gives, where the node goes, as it does with numbers.
struct quotedScalar {
  std::string text;
};

std::ostream& operator<<(std::ostream& out, const quotedScalar& q) { return out << q.text; }

// A string scalar, double-quoted when its plain form would read back as
// another type, and written with escapes when it holds a character above,
// so that any reader gets the same text.
void emitText(YAML::Emitter& e, const std::string& s) {
  if (needsEscapes(s)) {
    quotedScalar quoted{doubleQuoted(s)};
    // A key longer than a reader takes for an implicit one is written as an
    // explicit key, as the library writes a long text.
    if (quoted.text.size() > 1024) e << YAML::LongKey;
    e.WriteIntegralType(quoted);
    return;
  }
  if (readsAsOtherType(s)) e << YAML::DoubleQuoted;
  e << s;
}

void emitEntry(YAML::Emitter& e, const char* key, const std::string& value) {
  if (value.empty()) return;
  e << YAML::Key << key << YAML::Value;
  emitText(e, value);
}

// Opens a mapping; an empty one is written in flow style as "{}".
void beginMap(YAML::Emitter& e, bool empty) {
  if (empty) e << YAML::Flow;
  e << YAML::BeginMap;
}

std::string finish(YAML::Emitter& e) {
  if (!e.good()) throw std::runtime_error(e.GetLastError());
  return std::string(e.c_str()) + "\n";
}

bool profileEmpty(const Profile& p) { return p == Profile{}; }

void emitProfile(YAML::Emitter& e, const Profile& p) {
  beginMap(e, profileEmpty(p));
  emitEntry(e, "project", p.Project);
  emitEntry(e, "organization", p.Organization);
  emitEntry(e, "environment", p.Environment);
  emitEntry(e, "apiDomain", p.APIDomain);
  emitEntry(e, "issuer", p.Issuer);
  if (!p.Endpoints.empty()) {
    e << YAML::Key << "endpoints" << YAML::Value << YAML::BeginMap;
    for (const auto& [api, address] : p.Endpoints) {
      e << YAML::Key;
      emitText(e, api);
      e << YAML::Value;
      emitText(e, address);
    }
    e << YAML::EndMap;
  }
  e << YAML::EndMap;
}

void emitCredential(YAML::Emitter& e, const StoredCredential& c) {
  beginMap(e, c.APIKey.empty() && !c.SignIn);
  emitEntry(e, "apiKey", c.APIKey);
  if (c.SignIn) {
    const StoredSignIn& s = *c.SignIn;
    e << YAML::Key << "signIn" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "issuer" << YAML::Value;
    emitText(e, s.Issuer);
    e << YAML::Key << "tokenEndpoint" << YAML::Value;
    emitText(e, s.TokenEndpoint);
    emitEntry(e, "revocationEndpoint", s.RevocationEndpoint);
    e << YAML::Key << "refreshToken" << YAML::Value;
    emitText(e, s.RefreshToken);
    emitEntry(e, "accessToken", s.AccessToken);
    if (s.AccessTokenExpireTime != TimePoint{}) {
      // Quoted like any text that reads as a time, so that every reader
      // gets the text back; this file's reader takes both forms.
      e << YAML::Key << "accessTokenExpireTime" << YAML::Value;
      emitText(e, formatTime(s.AccessTokenExpireTime));
    }
    emitEntry(e, "subject", s.Subject);
    emitEntry(e, "email", s.Email);
    emitEntry(e, "organization", s.Organization);
    e << YAML::EndMap;
  }
  e << YAML::EndMap;
}

// The largest configuration file read; a bigger one is refused.
constexpr size_t kConfigFileLimit = 4 << 20;

// Reads path into text; a missing file gives found = false. Only a regular
// file is read (a pipe or a device could block or never end), opened without
// blocking and checked on the open descriptor.
error readConfigFile(const std::string& path, std::string& text, bool& found) {
  found = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    return userError("Cannot read " + path + ": " + systemErrorText("open", path, errno) + ".");
  }
  auto fail = [&](const std::string& reason) {
    ::close(fd);
    return userError("Cannot read " + path + ": " + reason + ".");
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(systemErrorText("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(systemErrorText("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kConfigFileLimit) return fail("it is larger than 4 MiB");
  text.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemErrorText("read", path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kConfigFileLimit) return fail("it is larger than 4 MiB");
  }
  ::close(fd);
  found = true;
  return nullptr;
}

error invalidFile(const std::string& path) {
  return userError(path + " is not a valid configuration file: fix or remove it.");
}

error saveText(const Store& s, const std::string& path, const std::function<std::string()>& encode) {
  if (auto err = createDirectory(s.Dir)) return err;
  std::string text;
  try {
    text = encode();
  } catch (const std::exception& ex) {
    return newError(std::string("cannot encode ") + path + ": " + ex.what());
  }
  return replaceFile(path, text);
}

}  // namespace

std::vector<std::string> File::ProfileNames() const {
  std::vector<std::string> names;
  for (const auto& [name, p] : Profiles) names.push_back(name);
  return names;
}

std::string EncodeFile(const File& file) {
  YAML::Emitter e;
  e.SetIndent(4);
  beginMap(e, file.CurrentProfile.empty() && file.Profiles.empty());
  emitEntry(e, "currentProfile", file.CurrentProfile);
  if (!file.Profiles.empty()) {
    e << YAML::Key << "profiles" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, p] : file.Profiles) {
      e << YAML::Key;
      emitText(e, name);
      e << YAML::Value;
      emitProfile(e, p);
    }
    e << YAML::EndMap;
  }
  e << YAML::EndMap;
  return finish(e);
}

std::string EncodeCredentials(const Credentials& credentials) {
  YAML::Emitter e;
  e.SetIndent(4);
  beginMap(e, credentials.Profiles.empty());
  if (!credentials.Profiles.empty()) {
    e << YAML::Key << "profiles" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, c] : credentials.Profiles) {
      e << YAML::Key;
      emitText(e, name);
      e << YAML::Value;
      emitCredential(e, c);
    }
    e << YAML::EndMap;
  }
  e << YAML::EndMap;
  return finish(e);
}

bool DecodeFile(const std::string& text, File& out) {
  try {
    File f;
    const YAML::Node root = topNode(text);
    if (root.IsMap()) {
      readText(root["currentProfile"], f.CurrentProfile);
      forEachEntry(root["profiles"], [&](const std::string& name, const YAML::Node& n) {
        Profile p;
        if (n.IsDefined() && !n.IsNull() && !n.IsMap()) throw badShape();
        if (n.IsMap()) {
          readText(n["project"], p.Project);
          readText(n["organization"], p.Organization);
          readText(n["environment"], p.Environment);
          readText(n["apiDomain"], p.APIDomain);
          readText(n["issuer"], p.Issuer);
          forEachEntry(n["endpoints"], [&](const std::string& api, const YAML::Node& v) {
            std::string address;
            readText(v, address);
            p.Endpoints[api] = address;
          });
        }
        f.Profiles[name] = std::move(p);
      });
    }
    out = std::move(f);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool DecodeCredentials(const std::string& text, Credentials& out) {
  try {
    Credentials c;
    const YAML::Node root = topNode(text);
    if (root.IsMap()) {
      forEachEntry(root["profiles"], [&](const std::string& name, const YAML::Node& n) {
        StoredCredential sc;
        if (n.IsDefined() && !n.IsNull() && !n.IsMap()) throw badShape();
        if (n.IsMap()) {
          readText(n["apiKey"], sc.APIKey);
          const YAML::Node s = n["signIn"];
          if (s.IsDefined() && !s.IsNull()) {
            if (!s.IsMap()) throw badShape();
            StoredSignIn si;
            readText(s["issuer"], si.Issuer);
            readText(s["tokenEndpoint"], si.TokenEndpoint);
            readText(s["revocationEndpoint"], si.RevocationEndpoint);
            readText(s["refreshToken"], si.RefreshToken);
            readText(s["accessToken"], si.AccessToken);
            std::string expiry;
            readText(s["accessTokenExpireTime"], expiry);
            if (!expiry.empty() && !parseTime(expiry, si.AccessTokenExpireTime)) throw badShape();
            readText(s["subject"], si.Subject);
            readText(s["email"], si.Email);
            readText(s["organization"], si.Organization);
            sc.SignIn = std::move(si);
          }
        }
        c.Profiles[name] = std::move(sc);
      });
    }
    out = std::move(c);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

error Store::Load(File& out) const {
  std::string path = ConfigPath(), text;
  bool found;
  if (auto err = readConfigFile(path, text, found)) return err;
  if (!found) {
    out = File{};
    return nullptr;
  }
  if (!DecodeFile(text, out)) return invalidFile(path);
  return nullptr;
}

error Store::LoadCredentials(Credentials& out) const {
  std::string path = CredentialsPath(), text;
  bool found;
  if (auto err = readConfigFile(path, text, found)) return err;
  if (!found) {
    out = Credentials{};
    return nullptr;
  }
  if (!DecodeCredentials(text, out)) return invalidFile(path);
  return nullptr;
}

error Store::Save(const File& file) const {
  return saveText(*this, ConfigPath(), [&] { return EncodeFile(file); });
}

error Store::SaveCredentials(const Credentials& credentials) const {
  return saveText(*this, CredentialsPath(), [&] { return EncodeCredentials(credentials); });
}

error DefaultDir(const GetenvFunc& getenv, const UserConfigDirFunc& userConfigDir, std::string& dir) {
  std::string configured = getenv ? std::string(trimSpace(getenv("KOVRA_CONFIG_DIR"))) : std::string();
  if (!configured.empty()) {
    dir = configured;
    return nullptr;
  }
  std::string base;
  error err = userConfigDir ? userConfigDir(base) : newError("no user configuration directory on this system");
  if (err) {
    return userError("Cannot find the user configuration directory (" + err->message() + "): set KOVRA_CONFIG_DIR.");
  }
  dir = base + "/kovra";
  return nullptr;
}

}  // namespace kovra::config
