#include "cli/internal/base/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"

namespace kovra {
namespace {

// An address in network byte order: 4 bytes for IPv4, 16 for IPv6.
struct IpAddress {
  unsigned char bytes[16] = {};
  int size = 0;
};

std::optional<IpAddress> parseIp(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.size = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.size = 16;
    // An IPv4-mapped address compares as IPv4.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes, mapped, 12) == 0) {
      std::memmove(ip.bytes, ip.bytes + 12, 4);
      ip.size = 4;
    }
    return ip;
  }
  return std::nullopt;
}

bool prefixMatches(const IpAddress& net, int bits, const IpAddress& ip) {
  if (net.size != ip.size || bits < 0 || bits > net.size * 8) return false;
  int whole = bits / 8;
  if (std::memcmp(net.bytes, ip.bytes, static_cast<size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net.bytes[whole] & mask) == (ip.bytes[whole] & mask);
}

std::optional<int> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Splits host[:port] or [v6]:port; the port is 0 when absent.
bool splitHostPort(std::string_view s, std::string& host, int& port) {
  port = 0;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(s.substr(1, close - 1));
    auto rest = s.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    auto p = parsePort(rest.substr(1));
    if (!p) return false;
    port = *p;
    return true;
  }
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(':') == colon) {
    auto p = parsePort(s.substr(colon + 1));
    if (!p) return false;
    host = std::string(s.substr(0, colon));
    port = *p;
    return true;
  }
  // No port, or a bare IPv6 address.
  host = std::string(s);
  return true;
}

// The first of the two variables that is set, and its name.
struct Variable {
  std::string name;
  std::string value;
};

Variable firstSet(const std::function<std::string(const std::string&)>& getenv, const char* upperName,
                  const char* lowerName) {
  Variable v{upperName, getenv(upperName)};
  if (v.value.empty()) v = {lowerName, getenv(lowerName)};
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every %XX of s once; false for a "%" without two hexadecimal
// digits, and for a NUL, which no credential can carry.
bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Four decimal parts from 0 to 255, none with a leading zero.
bool dottedDecimal(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (!isDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    parts++;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// A label that some reader takes for a number: all digits, or "0x" (or
// "0X") and only hex digits after it, which URL readers take as hex.
bool numericLabel(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (char c : label.substr(2))
      if (hexValue(c) < 0) return false;
    return true;
  }
  for (char c : label)
    if (!isDigit(c)) return false;
  return !label.empty();
}

// Letters, digits, "-", "_" and dots in labels that are not empty: a name
// that every reader reads as a name and sends to the resolver. So its last
// label is no number in any reader's reading, and it is not under
// "localhost", which some readers take for this machine without asking.
bool dnsName(std::string_view s) {
  if (s.empty()) return false;
  size_t labelStart = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i < s.size() && s[i] != '.') {
      char c = s[i];
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter && !isDigit(c) && c != '-' && c != '_') return false;
      continue;
    }
    if (i == labelStart) return false;
    labelStart = i + 1;
  }
  size_t lastDot = s.rfind('.');
  std::string_view last = lastDot == std::string_view::npos ? s : s.substr(lastDot + 1);
  if (numericLabel(last)) return false;
  return lastDot == std::string_view::npos || lower(last) != "localhost";
}

bool bracketedIPv6(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  std::string inner(s.substr(1, s.size() - 2));
  unsigned char bytes[16];
  return inner.find('%') == std::string::npos && inet_pton(AF_INET6, inner.c_str(), bytes) == 1;
}

// What is wrong with a proxy variable's value, or "" when it can be used.
std::string proxyFault(const Variable& v, ProxyServer& out) {
  out = ProxyServer{};
  if (v.value.empty() || readProxy(v.value, out)) return "";
  out = ProxyServer{};
  return v.name + " holds " + quoteGiven(v.value) +
         ", which is not a proxy address: give an http proxy with a host (a name that ends in no number and is not "
         "under localhost, an IPv4 address in dotted decimal or an IPv6 address in brackets) and a port from 1 to "
         "65535, a user and password before the host if it asks for them, such as http://proxy.example.com:3128";
}

}  // namespace

bool splitUrl(std::string_view url, UrlParts& out) {
  URL u;
  if (url.find("://") == std::string_view::npos || !parseURL(url, u) || u.hostname.empty()) return false;
  out.scheme = u.scheme;
  out.host = lower(u.hostname);
  out.port = portOf(u);
  return true;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  auto ip = parseIp(h);
  if (!ip) return false;
  if (ip->size == 4) return ip->bytes[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->bytes, one, 16) == 0;
}

bool readProxy(std::string_view value, ProxyServer& out) {
  out = ProxyServer{};
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  std::string_view s = value;
  if (s.size() >= 7 && lower(s.substr(0, 7)) == "http://") {
    s.remove_prefix(7);
  } else if (s.find("://") != std::string_view::npos) {
    return false;
  }
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  size_t at = s.find('@');
  if (at != std::string_view::npos) {
    if (s.find('@', at + 1) != std::string_view::npos) return false;
    std::string_view userinfo = s.substr(0, at);
    s.remove_prefix(at + 1);
    // What an address may hold there as it stands; anything else (a "/",
    // "?", "#", a space, another "@") is written percent-encoded.
    for (char c : userinfo) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter && !isDigit(c) && std::string_view("-._~!$&'()*+,;=:%").find(c) == std::string_view::npos)
        return false;
    }
    size_t colon = userinfo.find(':');
    if (!percentDecode(userinfo.substr(0, colon), out.user)) return false;
    if (colon != std::string_view::npos && !percentDecode(userinfo.substr(colon + 1), out.password)) return false;
    out.hasCredential = !userinfo.empty();
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (!portInRange(port)) return false;
  if (!bracketedIPv6(host) && !dottedDecimal(host) && !dnsName(host)) return false;
  while (port.size() > 1 && port[0] == '0') port.remove_prefix(1);
  out.address = "http://" + std::string(host) + ":" + std::string(port);
  return true;
}

std::string ProxyServer::authorization() const {
  if (!hasCredential) return "";
  return "Basic " + base64(user + ":" + password);
}

ProxySettings::ProxySettings(std::string_view httpProxy, std::string_view httpsProxy, std::string noProxy)
    : ProxySettings("HTTP_PROXY", httpProxy, "HTTPS_PROXY", httpsProxy, std::move(noProxy)) {}

ProxySettings::ProxySettings(std::string_view httpName, std::string_view httpProxy, std::string_view httpsName,
                             std::string_view httpsProxy, std::string noProxy)
    : noProxy_(std::move(noProxy)) {
  fault_ = proxyFault({std::string(httpsName), std::string(httpsProxy)}, httpsProxy_);
  std::string httpFault = proxyFault({std::string(httpName), std::string(httpProxy)}, httpProxy_);
  if (fault_.empty()) fault_ = httpFault;
}

ProxySettings ProxySettings::fromEnvironment(const std::function<std::string(const std::string&)>& getenv) {
  Variable http = firstSet(getenv, "HTTP_PROXY", "http_proxy");
  Variable https = firstSet(getenv, "HTTPS_PROXY", "https_proxy");
  return ProxySettings(http.name, http.value, https.name, https.value, firstSet(getenv, "NO_PROXY", "no_proxy").value);
}

error ProxySettings::check() const {
  if (fault_.empty()) return nullptr;
  return newError(fault_);
}

const ProxyServer* ProxySettings::proxyFor(std::string_view url) const {
  UrlParts parts;
  if (!splitUrl(url, parts)) return nullptr;
  if (parts.scheme != "http" && parts.scheme != "https") return nullptr;
  return proxyForHost(parts.scheme == "https", parts.host, parts.port);
}

const ProxyServer* ProxySettings::proxyForHost(bool tls, std::string_view host, int port) const {
  const ProxyServer& proxy = tls ? httpsProxy_ : httpProxy_;
  if (proxy.address.empty() || bypass(host, port)) return nullptr;
  return &proxy;
}

// NO_PROXY holds comma-separated entries: "*" (every host), an IP address,
// an address prefix in CIDR form, or a domain name that matches itself and
// its subdomains ("example.com"), or only its subdomains with a leading "."
// (".example.com", also "*.example.com"). An address or a name may carry a
// port, which must then match too.
bool ProxySettings::bypass(std::string_view hostIn, int port) const {
  std::string host = lower(hostIn);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || isLoopbackHost(host)) return true;
  auto hostIp = parseIp(host);

  std::string_view list = noProxy_;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = lower(trimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;

    auto slash = entry.find('/');
    if (slash != std::string::npos) {
      auto net = parseIp(std::string_view(entry).substr(0, slash));
      auto bits = std::string_view(entry).substr(slash + 1);
      if (!net || !hostIp || bits.empty() || bits.size() > 3) continue;
      int n = 0;
      bool digits = true;
      for (char c : bits) {
        if (c < '0' || c > '9') digits = false;
        n = n * 10 + (c - '0');
      }
      if (digits && prefixMatches(*net, n, *hostIp)) return true;
      continue;
    }

    std::string name;
    int entryPort = 0;
    if (auto ip = parseIp(entry)) {
      if (hostIp && ip->size == hostIp->size && std::memcmp(ip->bytes, hostIp->bytes, ip->size) == 0) return true;
      continue;
    }
    if (!splitHostPort(entry, name, entryPort)) continue;
    if (entryPort != 0 && entryPort != port) continue;
    if (auto ip = parseIp(name)) {
      if (hostIp && ip->size == hostIp->size && std::memcmp(ip->bytes, hostIp->bytes, ip->size) == 0) return true;
      continue;
    }
    if (name.rfind("*.", 0) == 0) name = name.substr(1);
    if (name.empty() || name == ".") continue;
    if (name.front() == '.') {
      if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0) return true;
      continue;
    }
    if (host == name) return true;
    if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

const ProxySettings& processProxySettings() {
  static const ProxySettings settings = ProxySettings::fromEnvironment([](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  });
  return settings;
}

namespace {

constexpr char kLibraryNoProxy[] = "no_grpc_proxy";

// Set once, before any thread starts, and only read after.
bool libraryNoProxySetAside = false;
std::optional<std::string> userLibraryNoProxy;

}  // namespace

void leaveProxyChoiceToProgram() {
  if (libraryNoProxySetAside) return;
  if (const char* v = std::getenv(kLibraryNoProxy)) userLibraryNoProxy = v;
  if (::setenv(kLibraryNoProxy, "", 1) == 0) libraryNoProxySetAside = true;
}

void restoreUserProxyEntries(std::vector<std::string>& entries) {
  if (!libraryNoProxySetAside) return;
  const std::string prefix = std::string(kLibraryNoProxy) + "=";
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->compare(0, prefix.size(), prefix) != 0) continue;
    // setenv changed the first entry of the name, or added one at the end.
    if (userLibraryNoProxy) {
      *it = prefix + *userLibraryNoProxy;
    } else {
      entries.erase(it);
    }
    return;
  }
}

}  // namespace kovra
