#include "testing/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kovra::fake {

namespace {

// What an HTTP/2 client sends first on a connection without TLS.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool SendAll(int fd, const char* data, size_t size) {
  for (size_t off = 0; off < size;) {
    ssize_t w = send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// One relayed connection: the client's socket, the target's, and the thread
// that copies between them until either side ends or the link is dropped.
struct TcpProxy::Link {
  int client = -1;
  int server = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> dropped{false};
  // The pump has ended: the link only holds its descriptors.
  std::atomic<bool> over{false};
  std::thread pump;

  ~Link() {
    if (pump.joinable()) pump.join();
    for (int fd : {client, server, wake[0], wake[1]})
      if (fd >= 0) close(fd);
  }

  // Reads the client's first bytes until they show whether it speaks HTTP/2,
  // connects to h2_port or http1_port, and hands the server what was read.
  // False when the client went away, the link was dropped or the target
  // cannot be reached.
  bool Choose(int h2_port, int http1_port) {
    std::string head;
    while (head.size() < kHttp2Preface.size() && std::string_view(head) == kHttp2Preface.substr(0, head.size())) {
      pollfd fds[2] = {{client, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents) return false;
      char buf[64];
      ssize_t n = read(client, buf, kHttp2Preface.size() - head.size());
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
    }
    server = ConnectLoopback(head == kHttp2Preface ? h2_port : http1_port);
    return server >= 0 && SendAll(server, head.data(), head.size());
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
        if (!SendAll(i == 0 ? server : client, buf, static_cast<size_t>(n))) over = true;
      }
      if (over) break;
    }
    // A reset, not an orderly close: the peers see the connection broken.
    Reset();
  }

  void Reset() {
    for (int fd : {client, server}) {
      if (fd < 0) continue;
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &kAbort, sizeof kAbort);
      shutdown(fd, SHUT_RDWR);
    }
  }

  static constexpr linger kAbort{1, 0};
};

TcpProxy::TcpProxy(int target_port, int http1_port) : target_(target_port), http1_(http1_port) {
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
    auto link = std::make_shared<Link>();
    link->client = c;
    // One target: connected now. Two: chosen by the client's first bytes, on
    // the link's own thread.
    if (http1_ == 0 && (link->server = ConnectLoopback(target_)) < 0) continue;
    if (pipe2(link->wake, O_CLOEXEC) != 0) continue;
    link->pump = std::thread([l = link.get(), h2 = target_, h1 = http1_] {
      if (h1 != 0 && !l->Choose(h2, h1))
        l->Reset();
      else
        l->Run();
      l->over = true;
    });
    accepted_++;
    std::lock_guard lock(mu_);
    // Links that ended are closed as new ones come, so that a long-running
    // fake keeps no descriptors of connections long gone.
    std::erase_if(links_, [](const std::shared_ptr<Link>& l) { return l->over.load(); });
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
