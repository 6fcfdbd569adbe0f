// An agent's own HTTP address, as agent invoke reaches it: a listener on
// 127.0.0.1 that takes `POST <anything>/invocations`, records every request
// (method, path, every header, the body) and answers from a queue of scripted
// answers written byte by byte on the socket, so that a test can hold an
// answer between two chunks until it releases a gate, cut a body short,
// declare a length it never sends, or answer a platform error with a session.
//
// Tests seed an agent in the fake workloads store whose uri is url() (plus a
// path), queue answers, run kovra, and read Requests().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kovra::fake {

class FakeAgentEndpoint {
 public:
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body, one write per piece. Sent chunked unless contentLength is
    // set.
    std::vector<std::string> chunks;
    // Before the piece of this index the endpoint waits for Release (or for
    // gateTimeout, which it then records); -1 for no gate.
    int gateBefore = -1;
    std::chrono::milliseconds gateTimeout{15000};
    // Sends Content-Length framing with this length instead of chunks.
    std::optional<uint64_t> contentLength;
    // Closes the connection after the pieces without ending the body.
    bool cutShort = false;

    // A platform error answer: Kovra-Error: platform and the JSON error body.
    static Answer PlatformError(int status, const std::string& code, const std::string& message,
                                const std::string& session, const std::string& detailsJSON = "[]");
  };

  struct Request {
    std::string method;
    std::string path;
    // Names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string Header(const std::string& name) const;
    bool Has(const std::string& name) const;
  };

  FakeAgentEndpoint();
  ~FakeAgentEndpoint();
  FakeAgentEndpoint(const FakeAgentEndpoint&) = delete;
  FakeAgentEndpoint& operator=(const FakeAgentEndpoint&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;

  // Answers in the order queued; with none left: 200 with an empty body.
  void Queue(Answer answer);
  // Opens the gate of the answer being sent.
  void Release();
  // Whether a gate was given up on after its timeout (no Release came).
  bool GateTimedOut() const { return gate_timed_out_; }

  std::vector<Request> Requests() const;

 private:
  void Serve();
  void Handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> gate_timed_out_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::deque<Answer> answers_;
  std::vector<Request> requests_;
};

}  // namespace kovra::fake
