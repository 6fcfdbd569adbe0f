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

// A proxy written without a scheme is an http proxy.
std::string proxyAddress(const std::string& value) {
  if (value.empty() || value.find("://") != std::string::npos) return value;
  return "http://" + value;
}

// What is wrong with a proxy variable's value, or "" when it can be used:
// the HTTP client and the channel both take an address with a host and a
// port from 1 to 65535 (a larger one would wrap to another port, and the
// proxy's password with it), of a kind of proxy the HTTP client speaks, and
// with at most one "@" (the two split the user information at different
// ones, so a raw "@" in a password must be written %40).
std::string proxyFault(const Variable& v) {
  if (v.value.empty()) return "";
  std::string address = proxyAddress(v.value);
  std::string_view authority = std::string_view(address).substr(address.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  URL u;
  if (parseURL(address, u) && !u.hostname.empty() && authority.find('@') == authority.rfind('@')) {
    for (const char* scheme : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
      if (u.scheme == scheme) return "";
    }
  }
  return v.name + " holds " + quote(hidePassword(v.value)) +
         ", which is not a proxy address: give an http, https or socks address with a host and a port from 1 to "
         "65535, such as http://proxy.example.com:3128";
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

ProxySettings::ProxySettings(std::string httpProxy, std::string httpsProxy, std::string noProxy)
    : httpProxy_(proxyAddress(httpProxy)), httpsProxy_(proxyAddress(httpsProxy)), noProxy_(std::move(noProxy)) {}

ProxySettings ProxySettings::fromEnvironment(const std::function<std::string(const std::string&)>& getenv) {
  Variable http = firstSet(getenv, "HTTP_PROXY", "http_proxy");
  Variable https = firstSet(getenv, "HTTPS_PROXY", "https_proxy");
  ProxySettings settings(http.value, https.value, firstSet(getenv, "NO_PROXY", "no_proxy").value);
  settings.fault_ = proxyFault(https);
  if (settings.fault_.empty()) settings.fault_ = proxyFault(http);
  return settings;
}

error ProxySettings::check() const {
  if (fault_.empty()) return nullptr;
  return newError(fault_);
}

std::string ProxySettings::proxyFor(std::string_view url) const {
  UrlParts parts;
  if (!splitUrl(url, parts)) return "";
  if (parts.scheme != "http" && parts.scheme != "https") return "";
  return proxyForHost(parts.scheme == "https", parts.host, parts.port);
}

std::string ProxySettings::proxyForHost(bool tls, std::string_view host, int port) const {
  const std::string& proxy = tls ? httpsProxy_ : httpProxy_;
  if (proxy.empty() || bypass(host, port)) return "";
  return proxy;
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

}  // namespace kovra
