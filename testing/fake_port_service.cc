// The fake PortService, its forwarded connections, and the DevTools version
// answer of its ports.
#include "testing/fake_port_service.h"

#include <arpa/inet.h>
#include <google/protobuf/util/time_util.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/fake.h"
#include "testing/fake_resource_support.h"
#include "testing/fake_sandbox_service.h"

namespace kovra::fake {

namespace sv1 = kovra::sandbox::v1;
using google::protobuf::util::TimeUtil;

namespace {

// The DevTools port number. FindStatus answers it for every sandbox, and OpenLocked points it at
// the fake's HTTP server when it is opened over HTTP.
constexpr int kDevToolsPort = 9222;
// The full method name whose stream messages the installer tells the log to skip.
constexpr char kForwardMethod[] = "/kovra.sandbox.v1.PortService/ForwardPort";

// NOT_FOUND with the RESOURCE_NOT_FOUND reason for a port, built by ResourceError. Every port
// lookup that misses in this file answers with it.
grpc::Status PortNotFound(const std::string& name) {
  return ResourceError(grpc::StatusCode::NOT_FOUND, "port " + name + " not found", "RESOURCE_NOT_FOUND", "Port", name);
}

// Gives the text after the last slash, or the whole name when it has none.
// "projects/x/sandboxes/s1" gives "s1", which serves as the sandbox id in uids, uris and DNS
// values.
std::string LastSegment(const std::string& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The sandbox part of a port's name ("" when it names no port).
std::string SandboxOf(const std::string& name) {
  // rfind takes the last "/ports/", so ".../sandboxes/s1/ports/9222" gives ".../sandboxes/s1".
  auto at = name.rfind("/ports/");
  return at == std::string::npos ? "" : name.substr(0, at);
}

// Resets a host to PENDING with exactly one CNAME record. Clearing first stops records piling up
// on a host that UpdatePort fills again. For port 8080 in sandbox s1 the record maps the host's
// own name to "8080-s1.example.test".
void FillHost(sv1::PortHost& h, const std::string& sandbox, int port) {
  h.set_state(sv1::PORT_HOST_STATE_PENDING);
  h.clear_validation_records();
  auto* r = h.add_validation_records();
  r->set_record_type("CNAME");
  r->set_name(h.host());
  r->set_value(std::to_string(port) + "-" + LastSegment(sandbox) + ".example.test");
}

}  // namespace

FakePortService::FakePortService(Platform& platform) : platform_(platform) {}

// The uid is keyed by the sandbox id, not by a sequence, so the made-up DevTools port and a 9222
// opened over HTTP share it. The uri ends in a slash, and VersionPath and the installer's handler
// serve json/version below it.
void FakePortService::AsDevTools(const std::string& sandbox, Port* port) const {
  port->set_uid("uid-port-" + LastSegment(sandbox));
  port->set_uri(platform_.http().url() + "/devtools/" + LastSegment(sandbox) + "/");
}

std::string FakePortService::VersionPath(const std::string& sandboxID) {
  return "/devtools/" + sandboxID + "/json/version";
}

// Only the first Put of a key sets its list position: its create time in seconds, or 0 without
// one. Timestamps in seconds stay far below the 2^40 base that OpenLocked adds, so created ports
// list first in ListPorts' newest-first order. A stored port also hides the DevTools default of
// the same name.
void FakePortService::Put(Port port) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string key = ResourceKey(port.name());
  if (!order_.count(key)) order_[key] = port.has_create_time() ? port.create_time().seconds() : 0;
  ports_[key] = std::move(port);
}

// Goes through FindStatus, so it also returns the made-up DevTools port. It gives nullopt when the
// sandbox check fails, not only when nothing is stored.
std::optional<FakePortService::Port> FakePortService::Find(const std::string& name) {
  Port p;
  if (!FindStatus(name, &p).ok()) return std::nullopt;
  return p;
}

// Affects only the made-up port: a port 9222 stored by Put or CreatePort is still found.
// DropSandbox clears the mark.
void FakePortService::WithoutDevTools(const std::string& sandboxName) {
  std::lock_guard<std::mutex> lock(mu_);
  without_.insert(ResourceKey(sandboxName));
}

// While link_ is set, every GeneratePortSignedUri answers it unchanged, whatever port or ttl is
// asked. A missing expire leaves the answer's expire time unset.
void FakePortService::SetSignedLink(std::string uri, std::optional<google::protobuf::Timestamp> expire) {
  std::lock_guard<std::mutex> lock(mu_);
  link_ = std::move(uri);
  link_expire_ = std::move(expire);
}

// ForwardPort reads this once when a stream starts, so streams already running keep the target
// they began with.
void FakePortService::ForwardTo(int tcp_port) {
  std::lock_guard<std::mutex> lock(mu_);
  forward_port_ = tcp_port;
}

// A copy taken under the lock. Each Forward writes only its own entry by index, so entries stay in
// the order the streams started.
std::vector<FakePortService::ForwardRecord> FakePortService::Forwards() const {
  std::lock_guard<std::mutex> lock(mu_);
  return forwards_;
}

// Counts records whose Forward has not reached OnDone.
int FakePortService::OpenForwards() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(std::count_if(forwards_.begin(), forwards_.end(), [](const auto& f) { return !f.ended; }));
}

// The checks run in this order. First the sandbox in the port's name must pass SandboxAvailable.
// Then a stored port wins, and only after that is a DevTools port made up. A name without
// "/ports/" skips the sandbox check and can only match a stored port.
grpc::Status FakePortService::FindStatus(const std::string& name, Port* out) {
  const std::string sandbox = SandboxOf(name);
  if (!sandbox.empty()) {
    if (auto st = SandboxAvailable(platform_, sandbox, false); !st.ok()) return st;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = ports_.find(ResourceKey(name)); it != ports_.end()) {
      *out = it->second;
      return grpc::Status::OK;
    }
    // A port is made up only when the last segment is "9222" and the name has a sandbox part.
    // WithoutDevTools or deleting that port stops it.
    if (sandbox.empty() || LastSegment(name) != std::to_string(kDevToolsPort) ||
        without_.count(ResourceKey(sandbox)) > 0)
      return PortNotFound(name);
  }
  // Checked after the lock is released; without the fake sandbox service no sandbox has a DevTools
  // port. The answer has no state, create time or etag, and is not stored.
  if (platform_.service<FakeSandboxService>() == nullptr) return PortNotFound(name);
  out->set_name(name);
  out->set_port(kDevToolsPort);
  out->set_access(sv1::PORT_ACCESS_PRIVATE);
  out->set_protocol(sv1::PORT_PROTOCOL_HTTP);
  AsDevTools(sandbox, out);
  return grpc::Status::OK;
}

// A port a test put before the sandbox's create is returned as it is, instead of failing with
// ALREADY_EXISTS in OpenLocked. The lookup and the open run under one lock, so no other call can
// store the port in between.
grpc::Status FakePortService::Open(const std::string& sandbox, const Port& port, Port* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = ports_.find(ResourceKey(sandbox + "/ports/" + std::to_string(port.port()))); it != ports_.end()) {
    *out = it->second;
    return grpc::Status::OK;
  }
  return OpenLocked(sandbox, port, out);
}

// key is a sandbox key as ResourceKey gives it. Clearing without_ too gives a new sandbox of the
// same name its DevTools port again. by_request_id_ keeps its entries, and CreatePort ignores an
// entry whose port is gone.
void FakePortService::DropSandbox(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string prefix = key + "/ports/";
  std::erase_if(ports_, [&](const auto& p) { return p.first.starts_with(prefix); });
  std::erase_if(order_, [&](const auto& p) { return p.first.starts_with(prefix); });
  without_.erase(key);
}

grpc::Status FakePortService::CreatePort(grpc::ServerContext*, const sv1::CreatePortRequest* req, Port* out) {
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  // The sandbox checks run before the lock, and the request id is looked up only once they pass. A
  // replay into a sandbox that is gone therefore fails.
  if (platform_.service<FakeSandboxService>() == nullptr)
    return ResourceError(grpc::StatusCode::NOT_FOUND, "sandbox " + req->parent() + " not found", "RESOURCE_NOT_FOUND",
                         "Sandbox", req->parent());
  if (auto st = SandboxAvailable(platform_, parent, false); !st.ok()) return st;
  std::lock_guard<std::mutex> lock(mu_);
  // A repeated request id returns the port stored for it, whatever the new request asks for. When
  // that port has been deleted, the request opens a port afresh.
  if (!req->request_id().empty()) {
    if (auto seen = by_request_id_.find(req->request_id()); seen != by_request_id_.end()) {
      if (auto it = ports_.find(seen->second); it != ports_.end()) {
        *out = it->second;
        return grpc::Status::OK;
      }
    }
  }
  if (auto st = OpenLocked(parent, req->port(), out); !st.ok()) return st;
  // The id is remembered only after a successful open, so a failed create can be retried with the
  // same id.
  if (!req->request_id().empty()) by_request_id_[req->request_id()] = ResourceKey(out->name());
  return grpc::Status::OK;
}

// Caller holds mu_. port.name() is ignored: the name comes from parent and the number, so opening
// 8080 twice in one sandbox gives ALREADY_EXISTS.
grpc::Status FakePortService::OpenLocked(const std::string& parent, const Port& port, Port* out) {
  const int number = port.port();
  if (number < 1 || number > 65535)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "port.port must be from 1 to 65535");
  Port p = port;
  p.set_name(parent + "/ports/" + std::to_string(number));
  const std::string key = ResourceKey(p.name());
  if (ports_.count(key))
    return ResourceError(grpc::StatusCode::ALREADY_EXISTS, "port " + p.name() + " is already open", "RESOURCE_EXISTS",
                         "Port", p.name());
  p.set_uid("uid-port-" + std::to_string(next_seq_));
  if (p.access() == sv1::PORT_ACCESS_UNSPECIFIED) p.set_access(sv1::PORT_ACCESS_PRIVATE);
  if (p.protocol() == sv1::PORT_PROTOCOL_UNSPECIFIED) p.set_protocol(sv1::PORT_PROTOCOL_HTTP);
  if (p.protocol() == sv1::PORT_PROTOCOL_HTTP)
    p.set_uri("https://" + std::to_string(number) + "-" + LastSegment(parent) + ".example.test");
  // An HTTP port 9222 then takes the DevTools uid and uri instead, so it answers as the made-up
  // one does.
  if (number == kDevToolsPort && p.protocol() == sv1::PORT_PROTOCOL_HTTP) AsDevTools(parent, &p);
  for (auto& h : *p.mutable_hosts()) FillHost(h, parent, number);
  p.set_state(sv1::PORT_STATE_READY);
  *p.mutable_create_time() = TimeUtil::GetCurrentTime();
  *p.mutable_update_time() = p.create_time();
  // Every new port starts at e1. UpdatePort's etags come from next_etag_, which starts at 2, so
  // they never repeat e1.
  p.set_etag("e1");
  // 2^40 (1099511627776) is added so created ports outrank every position Put gives from seconds.
  // The first created port gets 1099511627777.
  order_[key] = next_seq_++ + (int64_t{1} << 40);
  ports_[key] = p;
  *out = p;
  return grpc::Status::OK;
}

grpc::Status FakePortService::GetPort(grpc::ServerContext*, const sv1::GetPortRequest* req, Port* out) {
  return FindStatus(req->name(), out);
}

grpc::Status FakePortService::ListPorts(grpc::ServerContext*, const sv1::ListPortsRequest* req,
                                        sv1::ListPortsResponse* out) {
  // The token is checked before the parent, so a bad token is INVALID_ARGUMENT even for a missing
  // sandbox.
  size_t offset = 0;
  if (!PageOffset(req->page_token(), offset))
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid page token");
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  if (auto st = SandboxAvailable(platform_, parent, false); !st.ok()) return st;
  std::vector<std::pair<int64_t, Port>> found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only stored ports are listed; the made-up DevTools port never shows here. operator[] on
    // order_ gives position 0 to a key that has none.
    const std::string prefix = ResourceKey(parent) + "/ports/";
    for (const auto& [key, p] : ports_)
      if (key.rfind(prefix, 0) == 0) found.emplace_back(order_[key], p);
  }
  // Newest first.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // stable_sort keeps ties, such as position 0, in key order, so paging over them is the same
  // between calls. Page takes the items from the token's offset onward.
  std::vector<Port> items;
  for (auto& [seq, p] : found) items.push_back(std::move(p));
  Page(
      items, offset, req->page_size(), [&] { return out->add_ports(); }, out->mutable_next_page_token());
  return grpc::Status::OK;
}

// FindStatus may return the made-up DevTools port. Updating it stores it with position 0, so it
// lists after created ports.
grpc::Status FakePortService::UpdatePort(grpc::ServerContext*, const sv1::UpdatePortRequest* req, Port* out) {
  const Port& in = req->port();
  if (req->update_mask().paths().empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "update_mask names no field");
  Port current;
  if (grpc::Status st = FindStatus(in.name(), &current); !st.ok()) return st;
  std::lock_guard<std::mutex> lock(mu_);
  const std::string key = ResourceKey(in.name());
  // An empty etag skips the check; otherwise it must equal the current one, as in DeletePort.
  if (!in.etag().empty() && in.etag() != current.etag())
    return ResourceError(grpc::StatusCode::ABORTED, "the port's etag is " + current.etag() + ", not " + in.etag(),
                         "ETAG_MISMATCH", "Port", current.name());
  // Paths apply to a copy in mask order. An unknown path returns INVALID_ARGUMENT before anything
  // is stored, even when earlier paths were already applied to the copy.
  for (const auto& path : req->update_mask().paths()) {
    if (path == "access") {
      current.set_access(in.access());
    } else if (path == "labels") {
      *current.mutable_labels() = in.labels();
    } else if (path == "hosts") {
      *current.mutable_hosts() = in.hosts();
      // New hosts are filled again, so they come back PENDING with a fresh CNAME record whatever
      // state the caller sent.
      for (auto& h : *current.mutable_hosts()) FillHost(h, SandboxOf(current.name()), current.port());
    } else {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "update_mask: " + path + " cannot be written");
    }
  }
  // next_etag_ is shared by every port: updates to two different ports give e2, then e3.
  current.set_etag("e" + std::to_string(next_etag_++));
  *current.mutable_update_time() = TimeUtil::GetCurrentTime();
  if (!order_.count(key)) order_[key] = 0;
  ports_[key] = current;
  *out = current;
  return grpc::Status::OK;
}

grpc::Status FakePortService::DeletePort(grpc::ServerContext*, const sv1::DeletePortRequest* req,
                                         google::protobuf::Empty*) {
  Port current;
  if (grpc::Status st = FindStatus(req->name(), &current); !st.ok()) return st;
  std::lock_guard<std::mutex> lock(mu_);
  if (!req->etag().empty() && req->etag() != current.etag())
    return ResourceError(grpc::StatusCode::ABORTED, "the port's etag is " + current.etag() + ", not " + req->etag(),
                         "ETAG_MISMATCH", "Port", current.name());
  const std::string key = ResourceKey(req->name());
  // Nothing erased means FindStatus answered the made-up DevTools port, so deleting it marks the
  // sandbox as having none.
  if (ports_.erase(key) == 0) without_.insert(ResourceKey(SandboxOf(req->name())));
  order_.erase(key);
  return grpc::Status::OK;
}

grpc::Status FakePortService::GeneratePortSignedUri(grpc::ServerContext*, const sv1::GeneratePortSignedUriRequest* req,
                                                    sv1::GeneratePortSignedUriResponse* out) {
  Port port;
  // The port must exist through FindStatus, DevTools port included, even when a scripted link will
  // be answered.
  if (grpc::Status st = FindStatus(req->name(), &port); !st.ok()) return st;
  std::lock_guard<std::mutex> lock(mu_);
  if (link_) {
    out->set_uri(*link_);
    if (link_expire_) *out->mutable_expire_time() = *link_expire_;
    return grpc::Status::OK;
  }
  std::string base = port.uri();
  while (!base.empty() && base.back() == '/') base.pop_back();
  out->set_uri(base + "/?kovra_link=grant-" + port.uid() + "&hint=1");
  int64_t ttl = req->has_ttl() ? req->ttl().seconds() : 3600;
  // The expire time comes from kLinkEpoch, not the clock, so answers compare stably: no ttl gives
  // kLinkEpoch + 3600. Only the ttl's whole seconds count.
  out->mutable_expire_time()->set_seconds(kLinkEpoch + ttl);
  return grpc::Status::OK;
}

// One forwarded connection. The first message names the port; then either
// every data message is written back (echo), or the bytes go to a TCP target
// through a writer thread and come back through a reader thread. Each
// direction holds one message at a time: the next read (or socket read)
// starts only once the last one was passed on.
class FakePortService::Forward final
    : public grpc::ServerBidiReactor<sv1::ForwardPortRequest, sv1::ForwardPortResponse> {
 public:
  // Each stream takes the next forwards_ slot when it is built and keeps its index. forwards_ only
  // grows, so the index stays valid. The first read starts at once.
  Forward(FakePortService* svc, int tcp_port) : svc_(svc), tcp_port_(tcp_port) {
    std::lock_guard<std::mutex> lock(svc_->mu_);
    index_ = svc_->forwards_.size();
    svc_->forwards_.emplace_back();
    StartRead(&req_);
  }

  // A failed read means the caller half-closed or the call is going away. Before the first message
  // it is an error. In echo mode it ends OK once no write is pending, and otherwise OnWriteDone
  // ends it. In relay mode it queues a half-close for the writer thread.
  void OnReadDone(bool ok) override {
    if (!ok) {
      if (!begun_) {
        FinishOnce(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the stream named no port"));
      } else if (fd_ < 0) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        half_closed_ = true;
        if (!writing_) FinishLocked(grpc::Status::OK);
      } else {
        Queue(std::nullopt);
      }
      return;
    }
    // The first message only names the port. Its data, if any, is recorded as first_had_data and
    // is neither relayed nor echoed.
    if (!begun_) {
      begun_ = true;
      Begin();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(svc_->mu_);
      auto& rec = svc_->forwards_[index_];
      if (!req_.name().empty()) rec.later_with_name++;
      rec.bytes_in += static_cast<int64_t>(req_.data().size());
    }
    // Echo sends one write at a time, and the next read starts in OnWriteDone, so req_ is not
    // overwritten while its data is in flight.
    if (fd_ < 0) {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      if (finished_) return;
      writing_ = true;
      resp_.set_data(req_.data());
      StartWrite(&resp_);
      return;
    }
    // Relay moves the data into the queue; WriteTarget starts the next read after sending it.
    Queue(std::move(*req_.mutable_data()));
  }

  // In relay mode the only writer is ReadTarget, which waits on cv_ for this. In echo mode the
  // write's end decides between finishing and reading on.
  void OnWriteDone(bool ok) override {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    writing_ = false;
    write_failed_ = !ok;
    if (fd_ >= 0) {
      cv_.notify_all();
      return;
    }
    if (!ok) {
      FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "the caller went away"));
    } else if (half_closed_) {
      FinishLocked(grpc::Status::OK);
    } else if (!finished_) {
      StartRead(&req_);
    }
  }

  // Shutting the socket down wakes a recv blocked in ReadTarget. The notify wakes WriteTarget,
  // which returns once the queue is empty.
  void OnCancel() override {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    cancelled_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    cv_.notify_all();
  }

  // The last reaction. stop_ and the shutdown make both threads return. They are joined before the
  // socket is closed and the object deleted, so neither thread touches freed state.
  void OnDone() override {
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      stop_ = true;
      if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
      cv_.notify_all();
    }
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) close(fd_);
    {
      std::lock_guard<std::mutex> lock(svc_->mu_);
      svc_->forwards_[index_].ended = true;
    }
    delete this;
  }

 private:
  // Runs on the first message. The record is written first, so even a stream refused here is
  // recorded with its name.
  void Begin() {
    {
      std::lock_guard<std::mutex> lock(svc_->mu_);
      auto& rec = svc_->forwards_[index_];
      rec.name = req_.name();
      rec.first_had_data = !req_.data().empty();
    }
    Port port;
    grpc::Status st = svc_->FindStatus(req_.name(), &port);
    // Only a running sandbox carries a connection.
    if (st.ok()) st = SandboxAvailable(svc_->platform_, SandboxOf(req_.name()), true);
    if (!st.ok()) {
      FinishOnce(st);
      return;
    }
    // tcp_port_ 0 means echo, with no socket and no threads. Otherwise a loopback connection to
    // the target must succeed, and the error names the port's number, not the target's.
    if (tcp_port_ > 0) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(tcp_port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is read before close can change it.
        std::string why = std::strerror(errno);
        if (fd >= 0) close(fd);
        FinishOnce(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                "nothing listens on port " + std::to_string(port.port()) + ": " + why));
        return;
      }
      {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        fd_ = fd;
      }
      // fd_ is set under the lock before the threads start, so OnCancel and OnDone see it.
      reader_ = std::thread([this] { ReadTarget(); });
      writer_ = std::thread([this] { WriteTarget(); });
    }
    // Finish may already have run, as after an early cancel, so the read starts only if the stream
    // is not finished.
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!finished_) StartRead(&req_);
  }

  // nullopt: the caller half-closed.
  void Queue(std::optional<std::string> data) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    queue_.push_back(std::move(data));
    cv_.notify_all();
  }

  // The writer thread takes queue items in order, and a nullopt item half-closes the target and
  // ends the thread. After a failed send, later data is dropped but reads still start. The
  // caller's stream is then drained until the target's side ends it.
  void WriteTarget() {
    bool broken = false;
    while (true) {
      std::optional<std::string> item;
      {
        std::unique_lock<std::recursive_mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || cancelled_ || !queue_.empty(); });
        // An empty queue ends the thread only after stop_ or cancelled_ woke it; items queued
        // before that are still sent.
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!item) {
        shutdown(fd_, SHUT_WR);
        return;
      }
      for (size_t off = 0; !broken && off < item->size();) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A send is repeated on EINTR and
        // after partial writes until the whole item is sent.
        ssize_t n = send(fd_, item->data() + off, item->size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          broken = true;
          break;
        }
        off += static_cast<size_t>(n);
      }
      std::lock_guard<std::recursive_mutex> lock(mu_);
      if (finished_) return;
      // The next caller read starts only now, which keeps one message in flight per direction.
      StartRead(&req_);
    }
  }

  // The reader thread turns each recv of up to 64 KiB into one data message. The target's end of
  // data ends the stream OK, and a recv error ends it UNAVAILABLE.
  void ReadTarget() {
    std::string buf(65536, '\0');
    while (true) {
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      std::unique_lock<std::recursive_mutex> lock(mu_);
      if (n == 0) {
        FinishLocked(grpc::Status::OK);
        return;
      }
      if (n < 0) {
        FinishLocked(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                  std::string("the port's connection broke: ") + std::strerror(errno)));
        return;
      }
      if (finished_ || stop_ || cancelled_) return;
      resp_.set_data(buf.data(), static_cast<size_t>(n));
      writing_ = true;
      StartWrite(&resp_);
      // Waits for OnWriteDone, which clears writing_ and notifies; stop_ breaks the wait while the
      // call is torn down.
      cv_.wait(lock, [&] { return !writing_ || stop_; });
      if (write_failed_) FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "the caller went away"));
      if (stop_ || write_failed_) return;
    }
  }

  void FinishOnce(const grpc::Status& st) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    FinishLocked(st);
  }
  // Caller holds mu_. Finish runs at most once, and the notify wakes both threads so they see
  // finished_.
  void FinishLocked(const grpc::Status& st) {
    if (finished_) return;
    finished_ = true;
    cv_.notify_all();
    Finish(st);
  }

  FakePortService* svc_;
  const int tcp_port_;
  size_t index_ = 0;
  sv1::ForwardPortRequest req_;
  sv1::ForwardPortResponse resp_;
  bool begun_ = false;

  // Recursive: a reaction may run inside the call that started it.
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  int fd_ = -1;
  bool writing_ = false;
  bool write_failed_ = false;
  bool half_closed_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool stop_ = false;
  std::deque<std::optional<std::string>> queue_;
  std::thread reader_, writer_;
};

// forward_port_ is copied under the lock, so ForwardTo affects only streams started after it.
grpc::ServerBidiReactor<sv1::ForwardPortRequest, sv1::ForwardPortResponse>* FakePortService::ForwardPort(
    grpc::CallbackServerContext*) {
  int target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    target = forward_port_;
  }
  return new Forward(this, target);
}

namespace {

// Registers the service under "sandbox", keeps the forward stream's messages out of the log, and
// serves the DevTools version answer on the fake's HTTP server.
const Installer install("port_service", [](Platform& p) {
  p.AddService("sandbox", std::make_unique<FakePortService>(p));
  p.log().SkipStreamMessages(kForwardMethod);
  p.http().Handle("GET", "/devtools/([^/]+)/json/version", [&p](const HttpRequest& req, HttpResponse& resp) {
    nlohmann::ordered_json answer;
    answer["Browser"] = "HeadlessBrowser/1.0";
    answer["Protocol-Version"] = "1.3";
    answer["webSocketDebuggerUrl"] =
        "ws://127.0.0.1:" + std::to_string(p.http().port()) + "/devtools/browser/" + req.captures.at(1);
    resp.body = answer.dump(2);
  });
});

}  // namespace

}  // namespace kovra::fake
