#include "testing/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kovra::fake {

// One relayed connection: the client's socket, the target's, and the thread
// that copies between them until either side ends or the link is dropped.
struct TcpProxy::Link {
  int client = -1;
  int server = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> dropped{false};
  std::thread pump;

  ~Link() {
    if (pump.joinable()) pump.join();
    for (int fd : {client, server, wake[0], wake[1]})
      if (fd >= 0) close(fd);
  }

  void Run() {
    char buf[16384];
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents) break;
      bool over = false;
      for (int i = 0; i < 2 && !over; i++) {
        if (!fds[i].revents) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          over = true;
          break;
        }
        int to = i == 0 ? server : client;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            over = true;
            break;
          }
          off += w;
        }
      }
      if (over) break;
    }
    // A reset, not an orderly close: the peers see the connection broken.
    linger l{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    shutdown(client, SHUT_RDWR);
    shutdown(server, SHUT_RDWR);
  }
};

TcpProxy::TcpProxy(int target_port) : target_(target_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    if (listen_fd_ >= 0) close(listen_fd_);
    throw std::runtime_error("the TCP proxy cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  if (write(wake_[1], "x", 1) < 0) {
  }
  acceptor_.join();
  Drop();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string TcpProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TcpProxy::AcceptLoop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (!stop_) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents || stop_) break;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_));
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(c);
      if (s >= 0) close(s);
      continue;
    }
    auto link = std::make_shared<Link>();
    link->client = c;
    link->server = s;
    if (pipe2(link->wake, O_CLOEXEC) != 0) continue;
    link->pump = std::thread([l = link.get()] { l->Run(); });
    accepted_++;
    std::lock_guard lock(mu_);
    links_.push_back(std::move(link));
  }
}

int TcpProxy::Drop() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    links.swap(links_);
  }
  int open = 0;
  for (auto& l : links) {
    if (!l->dropped.exchange(true)) {
      if (write(l->wake[1], "x", 1) < 0) {
      }
      open++;
    }
  }
  // Joined and closed as they go.
  links.clear();
  return open;
}

}  // namespace kovra::fake
