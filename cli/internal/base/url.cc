#include "cli/internal/base/url.h"

#include "cli/internal/base/text.h"

namespace kovra {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits a leading "scheme:" off s. A first character that cannot begin a
// scheme means there is none; a ":" in first place is an error.
bool splitScheme(std::string_view& s, std::string& scheme) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = lower(s.substr(0, i));
      s.remove_prefix(i + 1);
    }
    return true;
  }
  return true;
}

// Where the user information of address[begin, end) ends: its last "@",
// or npos when it has none.
size_t userEnd(std::string_view address, size_t begin, size_t end) {
  size_t at = address.substr(0, end).rfind('@');
  return at == std::string_view::npos || at < begin ? std::string_view::npos : at;
}

// The user information address[begin, at) as shown: the text before its
// first ":" and ":***", or "***" when it has no ":".
std::string shownUser(std::string_view address, size_t begin, size_t at) {
  std::string_view user = address.substr(begin, at - begin);
  size_t colon = user.find(':');
  return colon == std::string_view::npos ? "***" : std::string(user.substr(0, colon)) + ":***";
}

// Where the text after a leading "scheme://" begins, else 0.
size_t afterScheme(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (isAlpha(s[i]) || (i > 0 && (isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))))
    i++;
  return i > 0 && s.substr(i, 3) == "://" ? i + 3 : 0;
}

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether every "%" in s begins an escape of two hexadecimal digits.
bool escapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

bool parseURL(std::string_view s, URL& out) {
  out = URL{};
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    out.hasFragment = true;
    if (!escapesValid(s.substr(hash + 1))) return false;
    s = s.substr(0, hash);
  }
  if (!splitScheme(s, out.scheme)) return false;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    out.hasQuery = true;
    s = s.substr(0, q);
  }
  if (!escapesValid(s)) return false;
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    size_t end = s.find('/');
    std::string_view authority = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.hasUser = true;
      authority.remove_prefix(at + 1);
    }
    out.host = std::string(authority);
    std::string_view hostname = authority;
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return false;
      hostname = authority.substr(1, close - 1);
      std::string_view rest = authority.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':') return false;
        port = rest.substr(1);
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      hostname = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      // "host:1:1": a colon is only in a bracketed IPv6 address.
      if (hostname.find(':') != std::string_view::npos) return false;
    }
    if (!port.empty() && !portInRange(port)) return false;
    for (char c : hostname) {
      if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' ||
          c == '}')
        return false;
    }
    out.hostname = std::string(hostname);
    out.port = std::string(port);
  }
  out.path = std::string(s);
  return true;
}

bool portInRange(std::string_view digits) {
  if (digits.empty()) return false;
  unsigned long value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

int portOf(const URL& u) {
  if (!u.port.empty()) {
    int port = 0;
    for (char c : u.port) port = port * 10 + (c - '0');
    return port;
  }
  if (u.scheme == "http") return 80;
  if (u.scheme == "https") return 443;
  return 0;
}

std::string hidePassword(std::string_view address) {
  size_t begin = afterScheme(address);
  size_t at = userEnd(address, begin, address.size());
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, begin)) + shownUser(address, begin, at) + std::string(address.substr(at));
}

std::string quoteGiven(std::string_view value) { return quote(hidePassword(value)); }

std::string hidePasswords(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    size_t begin = sep + 3;
    if (begin < done) continue;
    // An address in running text ends at white space or a quote around it.
    size_t end = text.find_first_of("\"' \t\r\n<>`", begin);
    if (end == std::string_view::npos) end = text.size();
    size_t at = userEnd(text, begin, end);
    if (at == std::string_view::npos) continue;
    out.append(text.substr(done, begin - done));
    out.append(shownUser(text, begin, at));
    done = at;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace kovra
