// A TCP relay on 127.0.0.1 that a test puts between the program and a fake
// endpoint, to break the program's connections the way a network does: Drop
// resets every connection open at that moment (new ones are still taken).
//
// Given a second target, it serves two protocols on one address, as the
// platform's models address serves both gRPC and the gateway's HTTP reads: a
// connection that opens with the HTTP/2 client preface goes to the first
// target, any other to the second.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::fake {

class TcpProxy {
 public:
  // Relays to 127.0.0.1:target_port, or, with http1_port, connections that do
  // not open with the HTTP/2 client preface to 127.0.0.1:http1_port; throws
  // std::runtime_error when it cannot listen.
  explicit TcpProxy(int target_port, int http1_port = 0);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // Resets every open connection; returns how many there were.
  int Drop();
  // Connections taken so far.
  int accepted() const { return accepted_; }

 private:
  struct Link;
  void AcceptLoop();

  int target_;
  int http1_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
};

}  // namespace kovra::fake
