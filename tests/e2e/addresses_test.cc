// Addresses through the real binary: proxy variables that no connection can
// use, passwords of addresses kept out of every message, and addresses that
// config set stores being read the same way where they are used.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

// A listening socket on 127.0.0.1 that accepts nothing: a connection made
// to it waits in its backlog, where connected() sees it.
class SilentListener {
 public:
  SilentListener() : fd_(ListenOnLoopback(port_)) {}
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int port_ = 0;  // set by the listening, so before fd_
  int fd_ = -1;
};

class Addresses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
  }
  Harness h;
};

// A proxy port past 65535 used to wrap, so that the proxy's password went
// to whatever listened on the port it wrapped to. Each value now ends the
// command before any connection, naming its variable and hiding the
// password; the HTTP client (the sign-in) reads the same variables.
TEST_F(Addresses, AProxyNoConnectionCanUseEndsTheCommandBeforeAnyConnection) {
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  const uint64_t p = static_cast<uint64_t>(listener.port());
  const std::string wrapped16 = "http://pu:proxypass@127.0.0.1:" + std::to_string(p + 65536);
  const std::string wrapped32 = "http://pu:proxypass@127.0.0.1:" + std::to_string(p + (uint64_t{1} << 32));
  auto shown = [](std::string value) { return value.replace(value.find("proxypass"), 9, "***"); };
  struct Case {
    std::vector<std::string> args;
    std::string variable, value;
  } cases[] = {
      {{"sandbox", "list"}, "HTTPS_PROXY", wrapped16},
      {{"sandbox", "list"}, "https_proxy", wrapped32},
      {{"sandbox", "list", "-o", "json"}, "HTTPS_PROXY", "pu:proxypass@127.0.0.1:0"},
      {{"auth", "login", "--no-browser"}, "HTTPS_PROXY", wrapped16},
      {{"auth", "login", "--no-browser"}, "https_proxy", "ftp://pu:proxypass@127.0.0.1:" + std::to_string(p)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    RunOptions opts;
    opts.env = {{"KOVRA_SANDBOX_ENDPOINT", "https://sandbox.example.com"},
                {"KOVRA_ISSUER", "https://signin.example.com"},
                {"KOVRA_API_KEY", "ab_e2ekey"},
                {"KOVRA_PROJECT", "p1"},
                {c.variable, c.value}};
    opts.unset = {"NO_PROXY"};
    auto r = h.Run(c.args, opts);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.variable + " holds "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(shown(c.value)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("proxypass"), std::string::npos) << r.err;
    EXPECT_FALSE(listener.connected());
  }
  EXPECT_TRUE(h.log().Calls().empty()) << h.log().ToJson();
}

// The password of an address is shown as "***" wherever a message quotes the
// address, in text and in JSON; the rest of the address stays.
TEST_F(Addresses, NoMessageShowsThePasswordOfAnAddress) {
  const std::string endpoint = "http://user:hunter2pass@127.0.0.1:1";
  const std::string shownEndpoint = "http://user:***@127.0.0.1:1";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string shown;
  } cases[] = {
      {{"sandbox", "list"}, {{"KOVRA_SANDBOX_ENDPOINT", endpoint}}, shownEndpoint},
      {{"sandbox", "list", "-o", "json"}, {{"KOVRA_SANDBOX_ENDPOINT", endpoint}}, shownEndpoint},
      {{"config", "set", "endpoints.sandbox", endpoint}, {}, shownEndpoint},
      {{"config", "set", "issuer", endpoint}, {}, shownEndpoint},
      {{"config", "set", "apiDomain", "user:hunter2pass@example.com"}, {}, "user:***@example.com"},
      {{"auth", "login", "--no-browser"}, {{"KOVRA_ISSUER", endpoint}}, shownEndpoint},
      {{"auth", "login", "--no-browser", "-o", "json"},
       {{"KOVRA_ISSUER", "https://signin.example.com"}, {"HTTPS_PROXY", "http://pu:hunter2pass@127.0.0.1:99999"}},
       "http://pu:***@127.0.0.1:99999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunOptions opts;
    opts.env = c.env;
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_PROJECT"] = "p1";
    auto r = h.Run(c.args, opts);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hunter2pass"), std::string::npos) << r.err;
  }
  // config show quotes the addresses it would use, and their errors.
  for (const char* format : {"text", "json"}) {
    RunOptions opts;
    opts.env = {{"KOVRA_SANDBOX_ENDPOINT", endpoint}, {"KOVRA_ISSUER", endpoint}};
    auto r = h.Run({"config", "show", "-o", format}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(shownEndpoint), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hunter2pass"), std::string::npos) << r.out;
  }
}

// What config set stores is read the same way by the commands that use it:
// a port with leading zeros is that port for the channel and for the HTTP
// client alike, and a host with two ports is refused at once rather than
// stored.
TEST_F(Addresses, ConfigSetStoresOnlyWhatTheCommandsRead) {
  auto padded = [&](const std::string& variable) {
    std::string address = h.Environment().at(variable);
    return address.insert(address.rfind(':') + 1, "000");
  };
  RunOptions opts;
  opts.env = {{"KOVRA_API_KEY", "ab_e2ekey"}, {"KOVRA_PROJECT", "p1"}};
  opts.unset = {"KOVRA_ISSUER", "KOVRA_SANDBOX_ENDPOINT"};
  auto r = h.Run({"config", "set", "endpoints.sandbox", padded("KOVRA_SANDBOX_ENDPOINT")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = h.Run({"sandbox", "list"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  // The sign-in reaches the identity service; the issuer its discovery
  // document names is written without the zeros, so it is not this one.
  r = h.Run({"config", "set", "issuer", padded("KOVRA_ISSUER")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = h.Run({"auth", "login", "--no-browser"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the discovery document of " + padded("KOVRA_ISSUER") + " names the issuer"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(h.log().Calls("/.well-known/openid-configuration").size(), 1u) << h.log().ToJson();

  struct Case {
    std::string key, value, err;
  } cases[] = {
      {"endpoints.sandbox", "http://127.0.0.1:1:1",
       "The sandbox endpoint \"http://127.0.0.1:1:1\" is not a URL: give one such as https://sandbox.example.com or "
       "http://localhost:8080."},
      {"issuer", "http://127.0.0.1:1:1",
       "The issuer \"http://127.0.0.1:1:1\" is not an http or https URL without a query: give one such as "},
  };
  for (const auto& c : cases) {
    r = h.Run({"config", "set", c.key, c.value});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("Error: " + c.err, 0), 0u) << r.err;
  }
  r = h.Run({"config", "show"}, opts);
  EXPECT_NE(r.out.find(padded("KOVRA_ISSUER")), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("1:1"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kovra::e2e
