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

// The address with the password of its user information hidden, whatever
// the address or the password holds: everything between the scheme's "//"
// (else the start) and the last "@" is shown as the text before its first
// ":" followed by ":***" ("https://ann:***@host/"), or as "***" when it has
// no ":". The rest stays, so that a message still says which address it
// is. Text without an "@" is given back as it is.
std::string hidePassword(std::string_view address);

// A value the user gave, quoted for a message that refuses or names it, its
// password hidden as hidePassword hides it whatever the value is meant to
// be: quote(hidePassword(value)).
std::string quoteGiven(std::string_view value);

// The text with the password of every address in it ("scheme://...", up to
// white space or a quote) hidden as hidePassword hides it, for messages
// that quote addresses among other words, such as a library's error text.
std::string hidePasswords(std::string_view text);

// Whether digits is a port number from 1 to 65535 (leading zeros allowed).
bool portInRange(std::string_view digits);

}  // namespace kovra
