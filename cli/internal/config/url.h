// A small reader of absolute web addresses, enough to check the addresses a
// user stores (scheme, user information, host and port, path, query and
// fragment).
#pragma once

#include <string>
#include <string_view>

namespace kovra::config {

struct URL {
  std::string scheme;    // lower-cased
  bool hasUser = false;  // user information before "@"
  std::string host;      // host and port as written
  std::string hostname;  // host without port and brackets
  std::string port;
  std::string path;
  bool hasQuery = false;  // a "?" was present
  bool hasFragment = false;
};

// Reads s; false when it is not an address at all (a control character, a
// bad scheme, a bad port). A port is empty (the scheme's own) or a decimal
// number from 1 to 65535: a larger one would wrap to another port on the
// way to the connection.
bool parseURL(std::string_view s, URL& out);

// Whether digits is a port number from 1 to 65535 (leading zeros allowed).
bool portInRange(std::string_view digits);

}  // namespace kovra::config
