#include "cli/internal/base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/internal/base/proxy.h"

namespace kovra {
namespace {

// The reader the settings use and the one the HTTP client uses agree on
// every address: what one takes the other takes, with the same port.
TEST(URL, OneReadingOfHostAndPort) {
  struct Case {
    std::string address;
    bool taken;
    int port;  // when taken
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:47479", true, 47479},
      {"http://127.0.0.1:00047479", true, 47479},
      {"http://127.0.0.1:", true, 80},
      {"https://h.example.com:/p", true, 443},
      {"https://[::1]:8443/", true, 8443},
      {"http://127.0.0.1:1:1", false, 0},
      {"http://::1", false, 0},
      {"http://host:0", false, 0},
      {"http://host:65536", false, 0},
      {"http://host:4294967377", false, 0},
      {"http://host:+80", false, 0},
      {"http://[::1]x:80", false, 0},
      {"http://ho st:80", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    URL u;
    UrlParts parts;
    EXPECT_EQ(parseURL(c.address, u), c.taken);
    EXPECT_EQ(splitUrl(c.address, parts), c.taken);
    if (c.taken) {
      EXPECT_EQ(portOf(u), c.port);
      EXPECT_EQ(parts.port, c.port);
    }
  }
}

// Everything between the scheme's "//" (else the start) and the last "@"
// is shown as its text before the first ":" and ":***", or as "***": a
// password is hidden whatever it holds, in values that are no address too.
TEST(URL, HidesThePasswordWhateverItHolds) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"http://user:hunter2pass@127.0.0.1:1", "http://user:***@127.0.0.1:1"},
      {"pu:proxypass@proxy:3128", "pu:***@proxy:3128"},
      {"https://pu:S3cret#PW@127.0.0.1:1", "https://pu:***@127.0.0.1:1"},
      {"https://pu:S3cret/PW@127.0.0.1:1", "https://pu:***@127.0.0.1:1"},
      {"https://pu:S3cret?PW@127.0.0.1:1/x", "https://pu:***@127.0.0.1:1/x"},
      {"https://pu:S3cret PW@127.0.0.1:1", "https://pu:***@127.0.0.1:1"},
      {"https://u:p@ss@host/x", "https://u:***@host/x"},
      {"HTTP://pu:a:b@host", "HTTP://pu:***@host"},
      {"http://user@host", "http://***@host"},
      {"http://user:@host", "http://user:***@host"},
      {"http://:pw@host", "http://:***@host"},
      {"http://pu:***@host", "http://pu:***@host"},
      {"https://host:443/a:b@c", "https://host:***@c"},
      {"example.com:8443", "example.com:8443"},
      {"https://host/p", "https://host/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(hidePassword(c.in), c.out) << c.in;
}

TEST(URL, HidesEveryPasswordInRunningText) {
  EXPECT_EQ(hidePasswords("Unsupported proxy syntax in 'http://pu:proxypass@127.0.0.1:99999'"),
            "Unsupported proxy syntax in 'http://pu:***@127.0.0.1:99999'");
  EXPECT_EQ(hidePasswords("cannot reach \"https://a:b#c@x/t\": via http://c:d/e@y and ftp://e@z"),
            "cannot reach \"https://a:***@x/t\": via http://c:***@y and ftp://***@z");
  EXPECT_EQ(hidePasswords("no address here: a:b@c"), "no address here: a:b@c");
}

}  // namespace
}  // namespace kovra
