#include "cli/internal/base/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace kovra {
namespace {

ProxySettings fromVariables(std::map<std::string, std::string> vars) {
  return ProxySettings::fromEnvironment([vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

TEST(Proxy, UpperCaseNamesComeFirstAndEmptyCountsAsUnset) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string http, https, noProxy;
  };
  std::vector<Case> cases = {
      {{{"HTTP_PROXY", "http://UP:1"}, {"http_proxy", "http://low:1"}}, "http://UP:1", "", ""},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http://low:1", "", ""},
      {{{"https_proxy", "p:3128"}, {"no_proxy", "a"}, {"NO_PROXY", "b"}}, "", "http://p:3128", "b"},
      {{{"HTTPS_PROXY", "HTTP://pu:pw@s:01080/"}}, "", "http://s:1080", ""},
  };
  for (auto& c : cases) {
    auto p = fromVariables(c.vars);
    EXPECT_EQ(p.httpProxy(), c.http);
    EXPECT_EQ(p.httpsProxy(), c.https);
    EXPECT_EQ(p.noProxy(), c.noProxy);
  }
}

// A value no connection could use ends every command that connects, naming
// the variable that holds it and never its password.
TEST(Proxy, RefusesValuesNoConnectionCanUse) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string fault;  // empty when the settings can be used
  };
  std::vector<Case> cases = {
      {{{"HTTPS_PROXY", "http://pu:proxypass@127.0.0.1:3128"}}, ""},
      {{{"https_proxy", "proxy.example.com:03128"}}, ""},
      {{{"HTTPS_PROXY", "http://pu:proxypass@127.0.0.1:68664"}}, "HTTPS_PROXY holds \"http://pu:***@127.0.0.1:68664\""},
      {{{"https_proxy", "http://pu:proxypass@127.0.0.1:4294970424"}},
       "https_proxy holds \"http://pu:***@127.0.0.1:4294970424\""},
      {{{"HTTP_PROXY", "http://proxy:0"}}, "HTTP_PROXY holds \"http://proxy:0\""},
      {{{"http_proxy", "proxy:http"}}, "http_proxy holds \"proxy:http\""},
      {{{"HTTPS_PROXY", "http://"}}, "HTTPS_PROXY holds \"http://\""},
      {{{"HTTPS_PROXY", "ftp://proxy:21"}}, "HTTPS_PROXY holds \"ftp://proxy:21\""},
      {{{"HTTPS_PROXY", "http://u:p@ss@proxy:3128"}}, "HTTPS_PROXY holds \"http://u:***@proxy:3128\""},
      {{{"HTTP_PROXY", "socks5h://pu:proxypass@s:1080"}}, "HTTP_PROXY holds \"socks5h://pu:***@s:1080\""},
      {{{"HTTPS_PROXY", "https://pu:proxypass@s:3128"}}, "HTTPS_PROXY holds \"https://pu:***@s:3128\""},
      {{{"HTTPS_PROXY", "http://pu:pro#xy/pass@127.0.0.1%3A3128"}}, "HTTPS_PROXY holds \"http://pu:***@127.0.0.1%3A3128\""},
      {{{"HTTPS_PROXY", "http://pu:proxypass@127.0.0.1"}}, "HTTPS_PROXY holds \"http://pu:***@127.0.0.1\""},
      // The upper-case name wins even when only the lower-case value is bad.
      {{{"HTTPS_PROXY", "http://proxy:3128"}, {"https_proxy", "http://proxy:99999"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vars.begin()->first + "=" + c.vars.begin()->second);
    error err = fromVariables(c.vars).check();
    if (c.fault.empty()) {
      EXPECT_EQ(err, nullptr) << err->message();
      continue;
    }
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->message().rfind(c.fault + ", which is not a proxy address", 0), 0u) << err->message();
    EXPECT_EQ(err->message().find("proxypass"), std::string::npos);
  }
}

// One reader turns a value into the address both transports dial and the
// credential both send; every other form is refused, as the transports
// would read it differently.
TEST(Proxy, ReadsOneFormOfProxy) {
  struct Case {
    std::string value;
    std::string address;  // empty when refused
    std::string authorization;
  } cases[] = {
      {"http://pu:S3cretPW@127.0.0.1:3128", "http://127.0.0.1:3128", "Basic cHU6UzNjcmV0UFc="},
      {"HTTP://pu:S3cretPW@127.0.0.1:3128/", "http://127.0.0.1:3128", "Basic cHU6UzNjcmV0UFc="},
      {"pu:S3cretPW@proxy.example.com:003128", "http://proxy.example.com:3128", "Basic cHU6UzNjcmV0UFc="},
      {"http://p%40u:S3cret%40PW%3a@proxy_1.example:8080", "http://proxy_1.example:8080", "Basic cEB1OlMzY3JldEBQVzo="},
      {"http://pu@[::1]:3128", "http://[::1]:3128", "Basic cHU6"},
      {"http://1.2.3.4a:1", "http://1.2.3.4a:1", ""},
      {"http://0.0.0.0:65535", "http://0.0.0.0:65535", ""},
      {"http://proxy:3128", "http://proxy:3128", ""},
      {"http://pu:S3cretPW@127.0.0.1%3A3128", "", ""},
      {"http://pu:S3cretPW@127.0.0.010:3128", "", ""},
      {"http://pu:S3cretPW@0177.0.0.1:3128", "", ""},
      {"http://pu:S3cretPW@0x7f.0.0.1:3128", "", ""},
      {"http://pu:S3cretPW@2130706433:3128", "", ""},
      {"http://pu:S3cretPW@127.1:3128", "", ""},
      {"http://256.0.0.1:3128", "", ""},
      // A last label that a URL reader takes for a hex number, and a name
      // under localhost, which some readers send to this machine by
      // themselves while others ask the resolver.
      {"http://pu:S3cretPW@0x7f000001:3128", "", ""},
      {"http://pu:S3cretPW@0X7F000001:3128", "", ""},
      {"http://pu:S3cretPW@127.0.0.0x11:3128", "", ""},
      {"http://pu:S3cretPW@127.0.0x11:3128", "", ""},
      {"http://pu:S3cretPW@0x7f.0.0.0x1:3128", "", ""},
      {"http://pu:S3cretPW@1.2.3.0x:3128", "", ""},
      {"http://pu:S3cretPW@foo.localhost:3128", "", ""},
      {"http://pu:S3cretPW@a.b.LocalHost:3128", "", ""},
      {"http://pu:S3cretPW@localhost:3128", "http://localhost:3128", "Basic cHU6UzNjcmV0UFc="},
      {"http://LOCALHOST:3128", "http://LOCALHOST:3128", ""},
      {"http://proxy.0xg:1", "http://proxy.0xg:1", ""},
      {"http://0x7f.example:1", "http://0x7f.example:1", ""},
      {"http://localhost.example:1", "http://localhost.example:1", ""},
      {"http://mylocalhost:1", "http://mylocalhost:1", ""},
      {"http://pu:S3cretPW@127.0.0.1", "", ""},
      {"http://pu:S3cretPW@127.0.0.1:", "", ""},
      {"http://[fe80::1%25eth0]:3128", "", ""},
      {"http://[::1]", "", ""},
      {"http://a..b:1", "", ""},
      {"http://proxy.:1", "", ""},
      {"http://pu:bad%zz@proxy:1", "", ""},
      {"http://pu:nul%00@proxy:1", "", ""},
      {"http://pu:a#b@proxy:1", "", ""},
      {"http://pu:a/b@proxy:1", "", ""},
      {"http://pu:a b@proxy:1", "", ""},
      {"http://pu:a%23b%2F%20!$&'()*+,;=~@proxy:1", "http://proxy:1", "Basic cHU6YSNiLyAhJCYnKCkqKyw7PX4="},
      {"http://proxy:1/path", "", ""},
      {"http:proxy:1", "", ""},
      {"https://proxy:1", "", ""},
      {"socks5h://proxy:1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ProxyServer p;
    EXPECT_EQ(readProxy(c.value, p), !c.address.empty());
    if (c.address.empty()) continue;
    EXPECT_EQ(p.address, c.address);
    EXPECT_EQ(p.authorization(), c.authorization);
  }
}

TEST(Proxy, ChoosesByScheme) {
  auto p = fromVariables({{"HTTP_PROXY", "http://hp:8080"}, {"HTTPS_PROXY", "http://sp:8443"}});
  ASSERT_NE(p.proxyFor("http://api.example.com/x"), nullptr);
  EXPECT_EQ(p.proxyFor("http://api.example.com/x")->address, "http://hp:8080");
  EXPECT_EQ(p.proxyFor("HTTPS://api.example.com/x")->address, "http://sp:8443");
  EXPECT_EQ(p.proxyForHost(true, "api.example.com", 443)->address, "http://sp:8443");
  // https does not fall back to HTTP_PROXY.
  EXPECT_EQ(fromVariables({{"HTTP_PROXY", "http://hp:8080"}}).proxyFor("https://api.example.com"), nullptr);
}

TEST(Proxy, LoopbackAndNoProxyGoDirect) {
  struct Case {
    std::string noProxy;
    std::string url;
    bool direct;
  };
  std::vector<Case> cases = {
      {"", "https://127.0.0.1:8443/", true},
      {"", "https://127.3.4.5/", true},
      {"", "https://[::1]:8443/", true},
      {"", "https://LocalHost/", true},
      {"", "https://api.example.com/", false},
      {"*", "https://api.example.com/", true},
      {"example.com", "https://example.com/", true},
      {"example.com", "https://api.example.com/", true},
      {"example.com", "https://badexample.com/", false},
      {".example.com", "https://example.com/", false},
      {".example.com", "https://api.example.com/", true},
      {"*.example.com", "https://api.example.com/", true},
      {" other.org , EXAMPLE.com ", "https://api.example.com/", true},
      {"example.com:8443", "https://api.example.com:8443/", true},
      {"example.com:8443", "https://api.example.com/", false},
      {"10.0.0.0/8", "https://10.1.2.3/", true},
      {"10.0.0.0/8", "https://11.1.2.3/", false},
      {"10.1.2.3", "https://10.1.2.3:9000/", true},
      {"fd00::/8", "https://[fd12::1]/", true},
      {"[2001:db8::1]:443", "https://[2001:db8::1]/", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.noProxy + " " + c.url);
    ProxySettings p("http://hp:1", "http://sp:1", c.noProxy);
    EXPECT_EQ(p.proxyFor(c.url) == nullptr, c.direct);
  }
}

TEST(Proxy, SplitsAddresses) {
  UrlParts u;
  ASSERT_TRUE(splitUrl("https://user:pw@API.Example.com:8443/p?q=1", u));
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.host, "api.example.com");
  EXPECT_EQ(u.port, 8443);
  ASSERT_TRUE(splitUrl("http://[::1]/x", u));
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.port, 80);
  EXPECT_FALSE(splitUrl("api.example.com:443", u));
  EXPECT_FALSE(splitUrl("https://host:99999/", u));
  EXPECT_FALSE(splitUrl("https:///path", u));
}

}  // namespace
}  // namespace kovra
