/*
 * Drives the fake agent endpoint through a raw loopback socket so the exact HTTP bytes can be
 * checked. The test queues one chunked answer held before its second chunk, then sends a request.
 * It expects the headers and first chunk, releases the gate, and then expects the rest followed by
 * a close without the terminating zero-length chunk. The endpoint's request log is read last.
 */
#include "testing/fake_agent_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace kovra::fake {
namespace {

// A raw connection to the endpoint, so that the test sees the bytes as the
// endpoint sends them.
class Conn {
 public:
  explicit Conn(const std::string& url) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Conn() { ::close(fd_); }
  void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
  // Reads what arrives within the time; false at the end of the stream.
  bool ReadFor(int ms, std::string& into) {
    // Each poll restarts the full wait, so the call can take longer than ms while data keeps
    // coming; a quiet timeout or a poll error ends the loop with true.
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      into.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
};

TEST(FakeAgentEndpoint, HoldsTheAnswerAtItsGateAndCutsItShort) {
  FakeAgentEndpoint endpoint;
  FakeAgentEndpoint::Answer a;
  a.headers = {{"Kovra-Session-Id", "s-1"}};
  a.chunks = {"part1", "part2"};
  // gateBefore = 1 holds the answer before chunk index 1, so part1 goes out and part2 waits for
  // Release; cutShort ends the stream without closing the chunked body.
  a.gateBefore = 1;
  a.cutShort = true;
  endpoint.Queue(a);
  Conn c(endpoint.url());
  c.Send("POST /a1/invocations HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nX-Seen: yes\r\n\r\nhi");
  std::string got;
  EXPECT_TRUE(c.ReadFor(3000, got));
  EXPECT_NE(got.find("HTTP/1.1 200 "), std::string::npos) << got;
  EXPECT_NE(got.find("Kovra-Session-Id: s-1\r\n"), std::string::npos) << got;
  // In chunked encoding each chunk is its length in hex, CRLF, the data and CRLF, so "part1"
  // appears as 5, CRLF, part1, CRLF.
  EXPECT_NE(got.find("\r\n5\r\npart1\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("part2"), std::string::npos) << got;
  endpoint.Release();
  // After Release the remaining chunk arrives and the endpoint closes, so ReadFor sees end of
  // stream long before its two-minute wait; got keeps the earlier bytes and gains the rest.
  EXPECT_FALSE(c.ReadFor(120000, got));
  EXPECT_NE(got.find("part1\r\n5\r\npart2\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;  // no end of the chunked body
  EXPECT_FALSE(endpoint.GateTimedOut());

  auto seen = endpoint.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/a1/invocations");
  EXPECT_EQ(seen[0].body, "hi");
  // The header was sent as X-Seen but is looked up in lower case, so Header must match names
  // regardless of case.
  EXPECT_EQ(seen[0].Header("x-seen"), "yes");
}

}  // namespace
}  // namespace kovra::fake
