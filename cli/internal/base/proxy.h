// Which proxy a connection goes through. The variables HTTPS_PROXY,
// HTTP_PROXY and NO_PROXY (upper case first, then lower case) are read once
// and applied by the HTTP client and the gRPC channel alike, so that both
// agree. A loopback host is never reached through a proxy.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cli/internal/base/errors.h"

namespace kovra {

// The parts of an absolute address that connections care about.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without the brackets of an IPv6 address
  int port = 0;        // the explicit port, else 80 for http and 443 for https, else 0
};

// Splits scheme://[user@]host[:port][/path...] as parseURL reads it; false
// when parseURL refuses it, or it has no scheme or no host.
bool splitUrl(std::string_view url, UrlParts& out);

// True for localhost, 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

class ProxySettings {
 public:
  ProxySettings() = default;
  ProxySettings(std::string httpProxy, std::string httpsProxy, std::string noProxy);

  // Reads the six variables through getenv (an empty value counts as unset).
  // A proxy value that is no address with a host and a port from 1 to 65535,
  // or whose scheme names no kind of proxy, makes check() fail.
  static ProxySettings fromEnvironment(const std::function<std::string(const std::string&)>& getenv);

  // Why the proxy variables cannot be used, naming the variable and hiding
  // the password of its value; null when they can. Every connection checks
  // it first, whether or not it goes through a proxy.
  error check() const;

  // The proxy address for a request to url ("http://proxy:3128"), or empty
  // for a direct connection. https addresses use HTTPS_PROXY, http addresses
  // HTTP_PROXY; NO_PROXY and loopback hosts go direct.
  std::string proxyFor(std::string_view url) const;
  // The same for a host and port reached with or without TLS.
  std::string proxyForHost(bool tls, std::string_view host, int port) const;

  const std::string& httpProxy() const { return httpProxy_; }
  const std::string& httpsProxy() const { return httpsProxy_; }
  const std::string& noProxy() const { return noProxy_; }

 private:
  bool bypass(std::string_view host, int port) const;

  std::string httpProxy_;
  std::string httpsProxy_;
  std::string noProxy_;
  std::string fault_;
};

// The settings of this process's environment, read on first use.
const ProxySettings& processProxySettings();

}  // namespace kovra
