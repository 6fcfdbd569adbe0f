/*
 * Turns an endpoint address into the ChannelTarget a channel is dialled with, and refuses to send
 * a credential over plaintext to a host that is not loopback. Target runs first;
 * checkPlaintextCredential reads only the host and plaintext fields that Target filled.
 */
#include "cli/internal/client/target.h"

#include "cli/internal/base/proxy.h"
#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"

namespace kovra::client {

error Target(std::string_view endpoint, ChannelTarget& out) {
  out = ChannelTarget{};
  auto refuse = [&] { return newError("the endpoint " + quoteGiven(endpoint) + " is not an http or https URL"); };
  URL u;
  if (!parseURL(endpoint, u)) return refuse();
  if (u.scheme != "http" && u.scheme != "https") return refuse();
  if (u.hostname.empty()) return refuse();
  out.plaintext = u.scheme == "http";
  out.host = u.hostname;
  // parseURL took only ports from 1 to 65535; the target writes the number
  // without the leading zeros it may have been given with.
  out.port = portOf(u);
  // An IPv6 host holds colons, so brackets keep the port's colon unambiguous.
  std::string host = u.hostname.find(':') != std::string::npos ? "[" + u.hostname + "]" : u.hostname;
  out.target = host + ":" + std::to_string(out.port);
  return nullptr;
}

// Gives null for TLS or a loopback host. With api "foo" the refusal names endpoints.foo and
// KOVRA_FOO_ENDPOINT.
error checkPlaintextCredential(const ChannelTarget& t, std::string_view api) {
  if (!t.plaintext || isLoopbackHost(t.host)) return nullptr;
  std::string name(api);
  return newError("The " + name + " endpoint is plain http on " + t.host +
                  ", which would send your credential unencrypted: set endpoints." + name + " (or KOVRA_" +
                  upper(name) + "_ENDPOINT) to an https address.");
}

}  // namespace kovra::client
