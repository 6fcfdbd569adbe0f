// Addresses through the real binary: proxy variables that no connection can
// use, passwords of addresses kept out of every message, and addresses that
// config set stores being read the same way where they are used.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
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

// A proxy that refuses every request and records where each connection
// went and what it carried. It listens on one port of 127.0.0.1 and of two
// other loopback addresses that a misread host reaches (127.0.0.010 read as
// octal is 127.0.0.8, read as decimal 127.0.0.10).
class RecordingProxy {
 public:
  struct Connection {
    std::string address;        // the address it reached
    std::string requestLine;    // empty for a connection that sent nothing
    std::string authorization;  // the Proxy-Authorization value, if any
  };

  RecordingProxy() {
    for (int attempt = 0; attempt < 20 && fds_.empty(); attempt++) {
      int port = 0;
      int first = ListenOnLoopback(port);
      if (first < 0) continue;
      std::vector<int> fds{first};
      for (const char* other : {"127.0.0.8", "127.0.0.10"}) {
        int fd = listenOn(other, port);
        if (fd >= 0) fds.push_back(fd);
      }
      if (fds.size() == 3) {
        fds_ = fds;
        port_ = port;
      } else {
        for (int fd : fds) close(fd);
      }
    }
    if (!fds_.empty()) thread_ = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) close(fd);
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  int port() const { return port_; }

  // The connections recorded since the last call, once every connection
  // already made has been read (an idle poll begun after this call shows
  // that the backlogs are empty).
  std::vector<Connection> take() {
    uint64_t idle = idlePolls_.load();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (idlePolls_.load() < idle + 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  static int listenOn(const char* address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void serve() {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    while (!stop_) {
      int ready = poll(polls.data(), polls.size(), 20);
      if (ready == 0) idlePolls_++;
      if (ready <= 0) continue;
      for (const auto& p : polls) {
        if ((p.revents & POLLIN) == 0) continue;
        int c = accept(p.fd, nullptr, nullptr);
        if (c >= 0) record(c);
      }
    }
  }

  void record(int c) {
    Connection seen;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (getsockname(c, reinterpret_cast<sockaddr*>(&local), &len) == 0)
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    seen.address = std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
    std::string head;
    char buf[4096];
    for (int i = 0; i < 200 && head.find("\r\n\r\n") == std::string::npos; i++) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 20) <= 0) continue;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    seen.requestLine = head.substr(0, head.find("\r\n"));
    const std::string field = "\r\nProxy-Authorization: ";
    if (auto at = head.find(field); at != std::string::npos) {
      at += field.size();
      seen.authorization = head.substr(at, head.find("\r\n", at) - at);
    }
    const char refusal[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    (void)!write(c, refusal, sizeof refusal - 1);
    close(c);
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(seen);
  }

  std::vector<int> fds_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> idlePolls_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Connection> seen_;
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

// One reader turns a proxy variable into a host, a port and a credential,
// and both transports (the channel of sandbox list and the HTTP client of
// the sign-in) get that: every value is either refused before any
// connection, naming the variable and hiding its password, or taken by both
// at the host and port written, with one Proxy-Authorization.
TEST_F(Addresses, BothTransportsTakeOneProxyOrNone) {
  RecordingProxy proxy;
  ASSERT_NE(proxy.port(), 0) << "no port free on 127.0.0.1, 127.0.0.8 and 127.0.0.10 at once";
  const std::string p = std::to_string(proxy.port());
  const std::string credential = "Basic cHU6UzNjcmV0UFc=";  // pu:S3cretPW
  struct Case {
    std::string value;
    bool taken;
    std::string authorization;
    // Other variables; NO_PROXY is unset unless given here.
    std::map<std::string, std::string> env = {};
  } cases[] = {
      {"http://pu:S3cretPW@127.0.0.1:" + p, true, credential},
      {"HTTP://p%40u:S3cretPW%40@127.0.0.1:" + p + "/", true, "Basic cEB1OlMzY3JldFBXQA=="},
      {"pu:S3cretPW@127.0.0.1:000" + p, true, credential},
      {"127.0.0.1:" + p, true, ""},
      {"http://pu:S3cretPW@127.0.0.1%3A" + p, false, ""},
      {"http://pu:S3cretPW@127.0.0.010:" + p, false, ""},
      {"http://pu:S3cretPW@0177.0.0.1:" + p, false, ""},
      {"http://pu:S3cretPW@0x7f.0.0.1:" + p, false, ""},
      {"http://pu:S3cretPW@2130706433:" + p, false, ""},
      {"http://pu:S3cretPW@127.1:" + p, false, ""},
      {"http://pu:S3cretPW@127.0.0.1", false, ""},
      {"http://pu:S3cretPW@127.0.0.1:", false, ""},
      {"https://pu:S3cretPW@127.0.0.1:" + p, false, ""},
      {"socks5h://pu:S3cretPW@127.0.0.1:" + p, false, ""},
      // A host that some reader takes for an address, or for this machine.
      {"http://pu:S3cretPW@0x7f000001:" + p, false, ""},
      {"http://pu:S3cretPW@127.0.0.0x11:" + p, false, ""},
      {"http://pu:S3cretPW@foo.localhost:" + p, false, ""},
      // The program's reading of NO_PROXY alone decides: gRPC's own check of
      // no_grpc_proxy, else no_proxy (a plain suffix), sends nothing direct.
      {"http://pu:S3cretPW@127.0.0.1:" + p,
       true,
       credential,
       {{"no_grpc_proxy", "sandbox.example.com,signin.example.com"}}},
      {"http://pu:S3cretPW@127.0.0.1:" + p,
       true,
       credential,
       {{"NO_PROXY", "other.example"}, {"no_proxy", "sandbox.example.com,signin.example.com"}}},
      {"http://pu:S3cretPW@127.0.0.1:" + p, true, credential, {{"no_proxy", "box.example.com,in.example.com"}}},
  };
  struct Transport {
    std::vector<std::string> args;
    std::string target;
  } transports[] = {
      {{"sandbox", "list"}, "sandbox.example.com:443"},
      {{"auth", "login", "--no-browser"}, "signin.example.com:443"},
  };
  for (const auto& c : cases) {
    for (const auto& t : transports) {
      std::string others;
      for (const auto& [name, value] : c.env) others += " " + name + "=" + value;
      SCOPED_TRACE(t.args[0] + " with HTTPS_PROXY=" + c.value + others);
      RunOptions opts;
      opts.env = {{"KOVRA_SANDBOX_ENDPOINT", "https://sandbox.example.com"},
                  {"KOVRA_ISSUER", "https://signin.example.com"},
                  {"KOVRA_API_KEY", "ab_e2ekey"},
                  {"KOVRA_PROJECT", "p1"},
                  {"HTTPS_PROXY", c.value}};
      if (!c.env.count("NO_PROXY")) opts.unset = {"NO_PROXY"};
      for (const auto& [name, value] : c.env) opts.env[name] = value;
      auto r = h.Run(t.args, opts);
      auto seen = proxy.take();
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.find("S3cretPW"), std::string::npos) << r.err;
      if (!c.taken) {
        std::string shown = c.value;
        shown.replace(shown.find("S3cretPW"), 8, "***");
        EXPECT_NE(r.err.find("HTTPS_PROXY holds \"" + shown + "\", which is not a proxy address"), std::string::npos)
            << r.err;
        EXPECT_TRUE(seen.empty()) << seen.size() << " connections, the first to " << seen[0].address;
        continue;
      }
      ASSERT_FALSE(seen.empty()) << r.err;
      bool requested = false;
      for (const auto& s : seen) {
        EXPECT_EQ(s.address, "127.0.0.1:" + p);
        if (s.requestLine.empty()) continue;
        requested = true;
        EXPECT_EQ(s.requestLine, "CONNECT " + t.target + " HTTP/1.1");
        EXPECT_EQ(s.authorization, c.authorization);
      }
      EXPECT_TRUE(requested);
    }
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
      // A password holding what ends a host or starts a path, a query or a
      // fragment makes the value no address; it is hidden all the same.
      {{"sandbox", "list"}, {{"KOVRA_SANDBOX_ENDPOINT", "https://pu:hunter2pass#PW@127.0.0.1:1"}},
       "\"https://pu:***@127.0.0.1:1\""},
      {{"sandbox", "list", "-o", "json"}, {{"KOVRA_SANDBOX_ENDPOINT", "https://pu:hunter2pass/PW@127.0.0.1:1"}},
       "\\\"https://pu:***@127.0.0.1:1\\\""},
      {{"sandbox", "list"}, {{"KOVRA_SANDBOX_ENDPOINT", "https://pu:hunter2pass?PW@127.0.0.1:1"}},
       "\"https://pu:***@127.0.0.1:1\""},
      {{"sandbox", "list"}, {{"KOVRA_SANDBOX_ENDPOINT", "https://pu:hunter2 pass@127.0.0.1:1"}},
       "https://pu:***@127.0.0.1:1"},
      {{"config", "set", "endpoints.sandbox", "https://pu:hunter2pass#PW@127.0.0.1:1"}, {},
       "\"https://pu:***@127.0.0.1:1\""},
      {{"auth", "login", "--no-browser"}, {{"KOVRA_ISSUER", "https://pu:hunter2pass?PW@127.0.0.1:1"}},
       "\"https://pu:***@127.0.0.1:1\""},
      {{"auth", "login", "--no-browser", "-o", "json"},
       {{"KOVRA_ISSUER", "https://signin.example.com"}, {"HTTPS_PROXY", "http://pu:hunter2pass#/?x@127.0.0.1:1"}},
       "http://pu:***@127.0.0.1:1"},
      {{"sandbox", "list"}, {{"HTTPS_PROXY", "pu:hunter2pass @127.0.0.1:1"}}, "\"pu:***@127.0.0.1:1\""},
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
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  }
  // config show quotes the addresses it would use, and their errors.
  for (const char* format : {"text", "json"}) {
    RunOptions opts;
    opts.env = {{"KOVRA_SANDBOX_ENDPOINT", endpoint}, {"KOVRA_ISSUER", endpoint},
                {"KOVRA_MODELS_ENDPOINT", "https://pu:hunter2#pass@127.0.0.1:2"}};
    auto r = h.Run({"config", "show", "-o", format}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(shownEndpoint), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("https://pu:***@127.0.0.1:2"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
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
