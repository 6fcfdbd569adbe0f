// Where a client's channel goes: the host and port of an endpoint address,
// and whether the transport is plaintext (http) or TLS (https).
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/base/errors.h"

namespace kovra::client {

struct ChannelTarget {
  std::string target;  // host:port, an IPv6 host in brackets
  std::string host;    // the host alone, without brackets
  int port = 0;
  bool plaintext = false;
};

// The channel target of an endpoint: an http or https URL (scheme in any
// case) with a host; the port defaults to 80 or 443; a path, query or user
// part is ignored. Anything else is "the endpoint %q is not an http or https
// URL".
error Target(std::string_view endpoint, ChannelTarget& out);

// Refuses a credential sent over plaintext to a host other than this
// computer (loopback: 127.0.0.0/8, ::1, localhost). api names the endpoint's
// setting in the refusal.
error checkPlaintextCredential(const ChannelTarget& t, std::string_view api);

}  // namespace kovra::client
