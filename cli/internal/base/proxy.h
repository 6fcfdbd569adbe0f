// Which proxy a connection goes through. The variables HTTPS_PROXY,
// HTTP_PROXY and NO_PROXY (upper case first, then lower case) are read once,
// by one reader, and applied by the HTTP client and the gRPC channel alike,
// so that both agree. A loopback host is never reached through a proxy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// A proxy as the one reader of the proxy variables took it. Both transports
// get the address as written here and the credential from here, so that
// neither reads the user's text, and both reach the same host and port with
// the same credential.
struct ProxyServer {
  std::string address;  // "http://HOST:PORT", the port without leading zeros
  bool hasCredential = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded

  // The value of the Proxy-Authorization header that carries the
  // credential ("Basic " and the base64 of "user:password"), or "" without
  // one.
  std::string authorization() const;
};

// Reads a proxy variable's value: [http://][user[:password]@]host:port[/],
// the scheme in any case, the user and password percent-decoded once (what
// an address cannot hold there as it stands, such as "@", "/", "#" or a
// space, is written percent-encoded), the host a DNS name (letters, digits,
// "-", "_" and dots, its last label no number in any reader's reading: not
// all digits, and not "0x" followed only by hex digits), an IPv4 address in
// dotted decimal (four parts from 0 to 255, no leading zero) or an IPv6
// address in brackets, and the port a number from 1 to 65535 (leading zeros
// read as decimal). False for anything else: another scheme, a host written
// in another form (such as "127.1", "0x7f.0.0.1" or "0x7f000001", which
// programs read differently), a name under "localhost" ("localhost" itself
// is taken), which some readers take for this machine and others ask the
// resolver for, a "%" in the host, no port, or more than one raw "@".
bool readProxy(std::string_view value, ProxyServer& out);

class ProxySettings {
 public:
  ProxySettings() = default;
  ProxySettings(std::string_view httpProxy, std::string_view httpsProxy, std::string noProxy);

  // Reads the six variables through getenv (an empty value counts as unset).
  // A proxy value that readProxy refuses makes check() fail.
  static ProxySettings fromEnvironment(const std::function<std::string(const std::string&)>& getenv);

  // Why the proxy variables cannot be used, naming the variable and hiding
  // the password of its value; null when they can. Every connection checks
  // it first, whether or not it goes through a proxy.
  error check() const;

  // The proxy for a request to url, or null for a direct connection. https
  // addresses use HTTPS_PROXY, http addresses HTTP_PROXY; NO_PROXY and
  // loopback hosts go direct.
  const ProxyServer* proxyFor(std::string_view url) const;
  // The same for a host and port reached with or without TLS.
  const ProxyServer* proxyForHost(bool tls, std::string_view host, int port) const;

  // The addresses as read ("" when unset or refused), and NO_PROXY.
  const std::string& httpProxy() const { return httpProxy_.address; }
  const std::string& httpsProxy() const { return httpsProxy_.address; }
  const std::string& noProxy() const { return noProxy_; }

 private:
  // Reads the two proxies, each named in a fault by the variable given.
  ProxySettings(std::string_view httpName, std::string_view httpProxy, std::string_view httpsName,
                std::string_view httpsProxy, std::string noProxy);
  bool bypass(std::string_view host, int port) const;

  ProxyServer httpProxy_;
  ProxyServer httpsProxy_;
  std::string noProxy_;
  std::string fault_;
};

// The settings of this process's environment, read on first use.
const ProxySettings& processProxySettings();

// The gRPC library, once given the proxy the program chose for a channel,
// still checks no_grpc_proxy (else no_proxy) by its own rules and goes
// direct for a host that matches. It reads no_grpc_proxy first, and an
// empty one matches nothing: setting it empty leaves the choice to the
// program's own reading of NO_PROXY alone. Call once at the start of main,
// before any thread starts.
void leaveProxyChoiceToProgram();

// In entries copied from this process's environment for a program it
// starts, puts the user's own no_grpc_proxy back (or takes it out when the
// user had none), so that the program sees what the user set.
void restoreUserProxyEntries(std::vector<std::string>& entries);

}  // namespace kovra
