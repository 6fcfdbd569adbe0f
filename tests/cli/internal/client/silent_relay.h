// A TCP relay on 127.0.0.1 in front of a test's gRPC server, for connections
// whose answers stop coming while both their sockets stay open, as behind a
// network path that loses packets without resetting anything: once told, each
// connection hands the client at most n bytes of the server's in all, and
// reads and drops whatever the server sends after them. The client's bytes
// still reach the server. A connection that one side closes is shut on both.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kovra::client::testing {

class SilentRelay {
 public:
  explicit SilentRelay(int targetPort) : target_(targetPort) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 16) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("the relay cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // Every thread polls the stop pipe, which stays readable once written.
  ~SilentRelay() {
    if (write(stop_[1], "x", 1) < 0) {
    }
    acceptor_.join();
    for (auto& l : links_) l->pump.join();
    for (auto& l : links_) {
      close(l->client);
      close(l->server);
    }
    for (int fd : {listen_, stop_[0], stop_[1]}) close(fd);
  }

  SilentRelay(const SilentRelay&) = delete;
  SilentRelay& operator=(const SilentRelay&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // From now on every connection, open or new, passes at most n bytes of the
  // server's, counted from the connection's start.
  void GoSilentAfter(size_t n) { silentAfter_ = static_cast<int64_t>(n); }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    int64_t passed = 0;  // the server's bytes handed on so far
    std::thread pump;
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  static bool sendAll(int fd, const char* data, size_t size) {
    for (size_t off = 0; off < size;) {
      ssize_t w = send(fd, data + off, size - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }

  void acceptLoop() {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(target_);
      if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(c);
        if (s >= 0) close(s);
        continue;
      }
      auto link = std::make_unique<Link>();
      link->client = c;
      link->server = s;
      link->pump = std::thread([this, l = link.get()] { pump(*l); });
      links_.push_back(std::move(link));
    }
  }

  void pump(Link& l) {
    char buf[16384];
    pollfd fds[3] = {{l.client, POLLIN, 0}, {l.server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (bool over = false; !over;) {
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents) break;
      for (int i = 0; i < 2 && !over; i++) {
        if (!fds[i].revents) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          over = true;
          break;
        }
        size_t pass = static_cast<size_t>(n);
        if (i == 1) {
          int64_t bound = silentAfter_;
          if (bound >= 0) pass = static_cast<size_t>(std::clamp<int64_t>(bound - l.passed, 0, n));
          l.passed += static_cast<int64_t>(pass);
        }
        if (!sendAll(i == 0 ? l.server : l.client, buf, pass)) over = true;
      }
    }
    shutdown(l.client, SHUT_RDWR);
    shutdown(l.server, SHUT_RDWR);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int64_t> silentAfter_{-1};
  std::thread acceptor_;
  // Written by the acceptor only, read by the destructor after it ended.
  std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace kovra::client::testing
