// A small reader of absolute web addresses (scheme, user information, host
// and port, path, query and fragment). It is the one reader of the program:
// what a setting stores, what a channel dials, what the HTTP client and the
// proxy settings take are all decided by it, so that an address taken in one
// place is read the same way in every other.
#pragma once

#include <string>
#include <string_view>

namespace kovra {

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
// bad scheme, a host with a colon outside brackets, a bad port). A port is
// absent or empty (the scheme's own) or a decimal number from 1 to 65535,
// leading zeros allowed: a larger one would wrap to another port on the way
// to the connection.
bool parseURL(std::string_view s, URL& out);

// The port of u as a number: its own, else 80 for http and 443 for https,
// else 0.
int portOf(const URL& u);

// The address with the password of its user information shown as "***"
// ("https://ann:***@host/"); the rest stays, so that a message still says
// which address it is. An address without a scheme ("ann:pw@host:3128") is
// read as an authority.
std::string hidePassword(std::string_view address);

// The text with the password of every address in it ("scheme://...") shown
// as "***", for messages that quote addresses among other words, such as a
// library's error text.
std::string hidePasswords(std::string_view text);

// Whether digits is a port number from 1 to 65535 (leading zeros allowed).
bool portInRange(std::string_view digits);

}  // namespace kovra
