/*
 * Serves one HTTP/1.1 connection at a time on a loopback port from a single background thread: the
 * constructor binds and starts Serve, which accepts each connection and hands it to Handle. Handle
 * parses the request, records it, takes the next queued Answer for invocation requests and writes
 * that answer piece by piece. Release and Handle meet through mu_ and released_cv_, which let a
 * test pause an answer at its gate. The destructor sets stop_ and releases any gate so the thread
 * can be joined.
 */
#include "testing/fake_agent_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace kovra::fake {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Strips spaces and tabs at both ends and a trailing \r; all-blank input gives an empty string.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Writes all of data; false when the peer is gone.
bool sendAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE;
    // EINTR retries, while any other failure or a zero-byte write reports the peer gone.
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reason phrase for the status line; any status not listed gets the generic "Status".
const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

FakeAgentEndpoint::Answer FakeAgentEndpoint::Answer::PlatformError(int status, const std::string& code,
                                                                   const std::string& message,
                                                                   const std::string& session,
                                                                   const std::string& detailsJSON) {
  Answer a;
  a.status = status;
  a.headers = {{"Kovra-Error", "platform"}, {"Content-Type", "application/json"}};
  if (!session.empty()) a.headers.emplace_back("Kovra-Session-Id", session);
  // code and message go into the JSON as given and detailsJSON is inserted as raw JSON; e.g. code
  // NOT_FOUND gives {"error": {"status": "NOT_FOUND", ...}}.
  a.chunks = {R"({"error": {"status": ")" + code + R"(", "message": ")" + message + R"(", "details": )" + detailsJSON +
              "}}"};
  return a;
}

// Handle stores names in lower case, so the asked-for name is lowered before matching; the first
// header of that name wins, and an absent one gives "", which Has tells apart from an empty value.
std::string FakeAgentEndpoint::Request::Header(const std::string& name) const {
  std::string key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return "";
}

bool FakeAgentEndpoint::Request::Has(const std::string& name) const {
  std::string key = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
}

FakeAgentEndpoint::FakeAgentEndpoint() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the chosen port back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// stop_ ends Serve's poll loop within 50 ms, and Release wakes a Handle waiting at a gate, whose
// predicate also checks stop_; a Handle blocked in recv can still hold up the join until its
// 10-second receive timeout.
FakeAgentEndpoint::~FakeAgentEndpoint() {
  stop_ = true;
  Release();
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string FakeAgentEndpoint::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeAgentEndpoint::Queue(Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_.push_back(std::move(answer));
}

// released_ stays set until a gate consumes it, so a Release before the gate is reached still
// opens it; one Release opens one gate.
void FakeAgentEndpoint::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
}

// A copy, taken under the lock, of every request received, including those that were not
// invocations.
std::vector<FakeAgentEndpoint::Request> FakeAgentEndpoint::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeAgentEndpoint::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice stop_ when no connection arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that sends nothing makes recv fail after 10 s instead of holding the only serving
    // thread.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Handle(fd);
    ::close(fd);
  }
}

void FakeAgentEndpoint::Handle(int fd) {
  // The request line and headers, then a body of Content-Length bytes.
  std::string in;
  char buf[16384];
  size_t end = std::string::npos;
  // Reads until the blank line that ends the headers; a peer that closes or times out first gets
  // no answer and nothing is recorded.
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  Request req;
  std::string head = in.substr(0, end);
  std::string rest = in.substr(end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  // A request line such as "POST /a/invocations HTTP/1.1" splits into method and path at its first
  // two spaces.
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.find(' ', sp1 + 1);
  req.method = requestLine.substr(0, sp1);
  req.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    size_t next = head.find("\r\n", at);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(at, next - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos)
      req.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    at = next + 2;
  }
  // A client waiting for 100 Continue gets it before the body is read.
  if (lower(req.Header("Expect")) == "100-continue" && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  size_t length = 0;
  if (req.Has("Content-Length")) length = std::stoul(req.Header("Content-Length"));
  // Reads until Content-Length bytes have arrived or the peer stops; bytes beyond that length are
  // dropped, and without the header there is no body.
  while (rest.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.append(buf, static_cast<size_t>(n));
  }
  req.body = rest.substr(0, length);

  Answer a;
  // 12 is the length of "/invocations". Every request is recorded, but only invocations consume a
  // queued answer; with the queue empty the default Answer gives 200 with an empty chunked body.
  bool invocation =
      req.method == "POST" && req.path.size() >= 12 && req.path.compare(req.path.size() - 12, 12, "/invocations") == 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    if (invocation && !answers_.empty()) {
      a = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  // Any other request gets 404 whatever is queued.
  if (!invocation) {
    a.status = 404;
    a.chunks = {"no such path"};
  }

  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonOf(a.status) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
  // With contentLength set, the declared length is sent as is and the pieces follow unframed, so
  // the two may disagree.
  bool chunked = !a.contentLength;
  out += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(*a.contentLength) + "\r\n";
  out += "\r\n";
  if (!sendAll(fd, out)) return;
  for (size_t i = 0; i < a.chunks.size(); ++i) {
    // The gate falls before piece gateBefore, after the headers and earlier pieces have gone out;
    // an index at or beyond the piece count never waits. A timeout only sets gate_timed_out_ and
    // sending goes on.
    if (static_cast<int>(i) == a.gateBefore) {
      std::unique_lock<std::mutex> lock(mu_);
      if (!released_cv_.wait_for(lock, a.gateTimeout, [this] { return released_ || stop_; })) gate_timed_out_ = true;
      released_ = false;
    }
    const std::string& piece = a.chunks[i];
    // In chunked framing a zero-size chunk would end the body, so an empty piece is skipped.
    if (piece.empty()) continue;
    char size[32];
    // Chunk size in hex: a 26-byte piece is framed as "1a\r\n", the piece, then "\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    if (!sendAll(fd, chunked ? std::string(size) + piece + "\r\n" : piece)) return;
  }
  if (chunked && !a.cutShort) (void)sendAll(fd, "0\r\n\r\n");
  // The peer reads to the close; a body cut short ends here without its end.
  ::shutdown(fd, SHUT_WR);
}

}  // namespace kovra::fake
