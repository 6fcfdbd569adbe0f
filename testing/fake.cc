/*
 * Runs each fake endpoint as two gRPC servers joined by a relay: a back server holding the
 * registered service implementations, reachable only over an in-process channel, and a front
 * server on a loopback port whose generic callback service creates one Relay per call. A Relay
 * logs the call into the platform's RequestLog, takes a scripted answer from Platform's per-method
 * queue, and either finishes with that status or opens a bidirectional generic call to the back
 * server and pumps messages both ways. Start must follow every AddService; it builds the servers,
 * starts the HTTP server and puts a TcpProxy in front of the gateway endpoint. Stop shuts fronts
 * before backs and returns at once when not started.
 */
#include "testing/fake.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <stdexcept>

#include "google/longrunning/operations.grpc.pb.h"
#include "google/rpc/status.pb.h"
#include "proto/registry/descriptors.h"
#include "testing/tcp_proxy.h"

namespace kovra::fake {

namespace {

// 64 MiB, set as both the send and receive limit on the front server, the back server and the
// in-process channel, so large messages pass the relay in both directions.
constexpr int kMaxMessage = 64 << 20;
// The endpoint whose address also serves the HTTP side (the model gateway's
// reads), as the platform's models address does.
constexpr const char* kGatewayEndpoint = "models";
// 64 KiB: a stream message above this is logged as {"loggedBytes":N} instead of as JSON.
constexpr size_t kLoggedMessageLimit = 64 << 10;

// Built on first use, so Installer objects in other files can register during static
// initialisation whatever order it runs in; std::map gives Start its name order, and a repeated
// name replaces the earlier function.
std::map<std::string, InstallFn>& Installers() {
  static std::map<std::string, InstallFn> installers;
  return installers;
}

// Copies the serialized message out by concatenating the buffer's slices; a buffer that cannot be
// dumped yields an empty string.
std::string BufferBytes(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The input message type of a method named "/pkg.Service/Method", or null.
const google::protobuf::Descriptor* InputType(const std::string& method) {
  // Turns "/pkg.Service/Method" into "pkg.Service.Method", the form FindMethodByName expects; a
  // name without the leading slash or the second slash gives null, as does a method the generated
  // pool lacks.
  if (method.size() < 2 || method[0] != '/') return nullptr;
  std::string full = method.substr(1);
  auto slash = full.find('/');
  if (slash == std::string::npos) return nullptr;
  full[slash] = '.';
  auto* m = kovra::proto::generatedPool()->FindMethodByName(full);
  return m ? m->input_type() : nullptr;
}

// The empty string stands for every failure (no type, no generated prototype, bytes that do not
// parse, a print error), and callers log it as is. Field names stay as in the .proto file.
std::string ToJson(const google::protobuf::Descriptor* type, const std::string& bytes) {
  if (!type) return "";
  const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  if (!proto) return "";
  std::unique_ptr<google::protobuf::Message> msg(proto->New());
  if (!msg->ParseFromString(bytes)) return "";
  std::string json;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(*msg, &json, opts).ok()) return "";
  return json;
}

}  // namespace

// The google.rpc.Status is built only to be serialized as the status's binary details; with no
// details that argument is empty, so the answer carries just code and message. The int code is
// cast directly to grpc::StatusCode.
grpc::Status ScriptedStatus(const Scripted& s) {
  google::rpc::Status st;
  st.set_code(s.code);
  st.set_message(s.message);
  for (const auto& d : s.details) *st.add_details() = d;
  return grpc::Status(static_cast<grpc::StatusCode>(s.code), s.message,
                      s.details.empty() ? std::string() : st.SerializeAsString());
}

// Fail leaves delay at zero, so the failure is immediate unless After is chained.
Scripted Scripted::Fail(int code, std::string message, int times) {
  Scripted s;
  s.code = code;
  s.message = std::move(message);
  s.times = times;
  return s;
}

// Delay leaves code at 0, so Continue relays the call to the service once the delay has passed.
Scripted Scripted::Delay(std::chrono::milliseconds delay, int times) {
  Scripted s;
  s.delay = delay;
  s.times = times;
  return s;
}

// Packs the detail into a new Any at the end of details and returns *this so that several calls
// chain.
Scripted& Scripted::With(const google::protobuf::Message& detail) {
  details.emplace_back().PackFrom(detail);
  return *this;
}

// An installer only runs when a Platform's Start runs with install_registered set.
Installer::Installer(const std::string& name, InstallFn fn) { Installers()[name] = std::move(fn); }

// back serves the services with no listening port, stub reaches it over back's in-process channel,
// and generic (a Front) is registered on front, which listens on port. These are filled in Start
// and live until the Platform is destroyed, so Relays keep raw pointers to the endpoint.
struct Platform::Endpoint {
  std::string name;
  OperationStore operations;
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::unique_ptr<grpc::Server> back;
  std::unique_ptr<grpc::GenericStub> stub;
  std::unique_ptr<grpc::CallbackGenericService> generic;
  std::unique_ptr<grpc::Server> front;
  // The gateway endpoint's one address for gRPC and HTTP.
  std::unique_ptr<TcpProxy> split;
  int port = 0;
};

namespace {

// One call through the front: logged, scripted, then relayed message by
// message to the service implementations over an in-process channel, with
// the caller's metadata and deadline. The answer's messages, status, details
// and trailing metadata come back unchanged.
class Relay final : public grpc::ServerGenericBidiReactor {
 public:
  // refs_ starts at 1 for the server side's OnDone. The first read's completion, ok or not, calls
  // Begin, so a call with no request message is still logged and scripted.
  Relay(Platform* platform, Platform::Endpoint* ep, grpc::GenericCallbackServerContext* ctx)
      : platform_(platform), ep_(ep), ctx_(ctx), upstream_(this) {
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!begun_) {
      begun_ = true;
      Begin(ok);
      return;
    }
    std::lock_guard lock(mu_);
    // Once the caller's side is closed, later messages are dropped and no read is restarted.
    if (upstream_closed_) return;
    if (ok) {
      if (log_index_ && platform_->log().KeepsStreamMessages(*log_index_)) {
        std::string bytes = BufferBytes(in_);
        // A big message (a file's chunk) is logged by its size alone, so that
        // moving a big file does not keep it in the log.
        platform_->log().AddStreamMessage(*log_index_, bytes.size() > kLoggedMessageLimit
                                                           ? "{\"loggedBytes\":" + std::to_string(bytes.size()) + "}"
                                                           : ToJson(type_, bytes));
      }
      // in_ is reused for every message: no new read into it starts until Upstream::OnWriteDone
      // reports this write complete, so it is never overwritten while being sent.
      upstream_.StartWrite(&in_);
    } else {
      // ok false: the caller half-closed, was cancelled or disconnected.
      EndUpstreamLocked();
    }
  }

  // Completion of writing one service answer to the caller. On success out_ is free again for the
  // next upstream read; on failure the upstream call is cancelled, since the caller can take no
  // more.
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (ok) {
      upstream_.StartRead(&out_);
    } else {
      cctx_.TryCancel();
    }
    // The write's hold: the upstream call may end only after it.
    upstream_.RemoveHold();
  }

  // Stops whatever stage the call has reached: the upstream call if started, or the pending delay
  // alarm, whose callback then runs Continue, which answers CANCELLED.
  void OnCancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    if (upstream_started_) cctx_.TryCancel();
    if (waiting_) alarm_.Cancel();
  }

  // Drops the server side's reference; deletion waits until the upstream OnDone and any pending
  // alarm have dropped theirs too.
  void OnDone() override { Unref(); }

 private:
  // Client side of the in-process call to the back server, sharing the Relay's buffers and mutex;
  // as a member it lives exactly as long as the Relay.
  class Upstream final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
   public:
    explicit Upstream(Relay* r) : r_(r) {}
    // A caller message has reached the service: read the caller's next one into in_, or on failure
    // stop relaying the caller's side.
    void OnWriteDone(bool ok) override {
      std::lock_guard lock(r_->mu_);
      if (ok) {
        r_->StartRead(&r_->in_);
      } else {
        r_->CloseUpstreamLocked();
      }
    }
    // An answer from the service: the hold keeps the upstream call open until the outer
    // OnWriteDone has written out_ to the caller and removed it.
    void OnReadDone(bool ok) override {
      std::lock_guard lock(r_->mu_);
      if (ok) {
        AddHold();
        r_->StartWrite(&r_->out_);
      } else {
        r_->CloseUpstreamLocked();
      }
    }
    // Copies the service's trailing metadata to the caller without the grpc- prefixed keys, since
    // the caller's own status trailers come from the status passed to FinishOnce; then drops the
    // reference taken in Continue.
    void OnDone(const grpc::Status& s) override {
      for (const auto& [k, v] : r_->cctx_.GetServerTrailingMetadata()) {
        std::string key(k.data(), k.size());
        if (key.rfind("grpc-", 0) == 0) continue;
        r_->ctx_->AddTrailingMetadata(key, std::string(v.data(), v.size()));
      }
      r_->FinishOnce(s);
      r_->Unref();
    }

   private:
    Relay* r_;
  };

  // Runs once, on the first read's completion: logs the call, then applies the method's script,
  // either at once or from an alarm after its delay.
  void Begin(bool have_message) {
    method_ = ctx_->method();
    type_ = InputType(method_);
    LoggedCall call;
    call.protocol = "grpc";
    call.endpoint = ep_->name;
    call.method = method_;
    if (have_message) {
      call.request_bytes = BufferBytes(in_);
      call.request = ToJson(type_, call.request_bytes);
    }
    for (const auto& [k, v] : ctx_->client_metadata()) {
      call.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    // A call without a deadline has one in the far future; anything a year or more away counts as
    // none and deadline_ms stays unset. E.g. a deadline 5 s away logs about 5000.
    auto left = ctx_->deadline() - std::chrono::system_clock::now();
    if (left < std::chrono::hours(24 * 365)) {
      call.deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    }
    log_index_ = platform_->log().Add(std::move(call));

    // Taken once per call, so a script with times 2 answers this call and the next one.
    auto script = platform_->TakeScript(method_);
    if (script && script->delay.count() > 0) {
      std::lock_guard lock(mu_);
      if (!cancelled_) {
        waiting_ = true;
        // The alarm callback holds its own reference, so the Relay outlives it even if the call
        // ends meanwhile; the script is copied into the lambda.
        refs_++;
        alarm_.Set(std::chrono::system_clock::now() + script->delay, [this, have_message, s = *script](bool) {
          {
            std::lock_guard lock(mu_);
            waiting_ = false;
          }
          Continue(have_message, s);
          Unref();
        });
        return;
      }
    }
    // No delay, or the call was cancelled before the alarm was set; in the latter case Continue
    // answers CANCELLED.
    Continue(have_message, script);
  }

  // Either ends the call without the service seeing it (cancelled, or a script with a non-zero
  // code), or starts the upstream call with the first message already queued.
  void Continue(bool have_message, const std::optional<Scripted>& script) {
    std::lock_guard lock(mu_);
    if (cancelled_) {
      FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled"));
      return;
    }
    if (script && script->code != 0) {
      FinishOnce(ScriptedStatus(*script));
      return;
    }
    // Forwards the caller's metadata except grpc- prefixed keys, user-agent and pseudo-headers
    // beginning with ':'; the deadline is passed separately below.
    for (const auto& [k, v] : ctx_->client_metadata()) {
      std::string key(k.data(), k.size());
      if (key.rfind("grpc-", 0) == 0 || key == "user-agent" || key[0] == ':') continue;
      cctx_.AddMetadata(key, std::string(v.data(), v.size()));
    }
    cctx_.set_deadline(ctx_->deadline());
    // This reference is dropped in Upstream::OnDone.
    refs_++;
    ep_->stub->PrepareBidiStreamingCall(&cctx_, method_, grpc::StubOptions(), &upstream_);
    // Held until the caller's side of the stream is over, so that messages
    // can still be relayed.
    upstream_.AddHold();
    // The read, the first write or the half-close are queued before StartCall, which sets them
    // going.
    upstream_.StartRead(&out_);
    if (have_message) {
      upstream_.StartWrite(&in_);
    } else {
      EndUpstreamLocked();
    }
    upstream_.StartCall();
    upstream_started_ = true;
  }

  // The caller's stream has no more messages. A half-close is relayed as
  // one; a cancelled call or a dropped connection cancels the upstream call,
  // so that a service never takes an interrupted stream for a finished one.
  void EndUpstreamLocked() {
    // ok false covers both a half-close and a broken call; IsCancelled tells them apart.
    if (ctx_->IsCancelled()) {
      cctx_.TryCancel();
    } else {
      upstream_.StartWritesDone();
    }
    CloseUpstreamLocked();
  }

  // The caller's side will relay nothing more.
  void CloseUpstreamLocked() {
    // Both the caller's read ending and an upstream write failure reach here, so the stream hold
    // must be removed only once.
    if (upstream_closed_) return;
    upstream_closed_ = true;
    upstream_.RemoveHold();
  }

  void FinishOnce(const grpc::Status& s) {
    // Both the upstream OnDone and Continue's early answers reach here; only the first Finish is
    // sent.
    if (finished_.exchange(true)) return;
    Finish(s);
  }

  // Up to three references: the server side's, the upstream call's and a pending alarm's. The last
  // one to drop deletes the Relay after the lock is released.
  void Unref() {
    int left;
    {
      std::lock_guard lock(mu_);
      left = --refs_;
    }
    if (left == 0) delete this;
  }

  Platform* platform_;
  Platform::Endpoint* ep_;
  grpc::GenericCallbackServerContext* ctx_;
  Upstream upstream_;
  grpc::ClientContext cctx_;
  grpc::ByteBuffer in_, out_;
  grpc::Alarm alarm_;
  std::string method_;
  const google::protobuf::Descriptor* type_ = nullptr;
  std::optional<size_t> log_index_;
  bool begun_ = false;
  // Guards the flags and the reactor calls made from the server-side and upstream callbacks, which
  // can run on different threads.
  std::recursive_mutex mu_;
  int refs_ = 1;
  bool cancelled_ = false;
  bool waiting_ = false;
  bool upstream_started_ = false;
  bool upstream_closed_ = false;
  std::atomic<bool> finished_{false};
};

// Each Relay it creates deletes itself in Unref.
class Front final : public grpc::CallbackGenericService {
 public:
  Front(Platform* p, Platform::Endpoint* ep) : p_(p), ep_(ep) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Relay(p_, ep_, ctx);
  }

 private:
  Platform* p_;
  Platform::Endpoint* ep_;
};

}  // namespace

// The endpoints named in Options exist before Start even when no service is added to them.
Platform::Platform(Options options) : options_(std::move(options)), http_(&log_) {
  std::lock_guard lock(mu_);
  for (const auto& e : options_.endpoints) EndpointLocked(e);
}

Platform::~Platform() { Stop(); }

// Creates the named endpoint on first use; the caller holds mu_. Every endpoint draws operation
// ids from one shared counter.
Platform::Endpoint& Platform::EndpointLocked(const std::string& name) {
  auto& ep = endpoints_[name];
  if (!ep) {
    ep = std::make_unique<Endpoint>();
    ep->name = name;
    ep->operations.ShareNumbering(operation_ids_);
  }
  return *ep;
}

void Platform::AddService(const std::string& endpoint, std::unique_ptr<grpc::Service> service) {
  std::lock_guard lock(mu_);
  // Services must be registered before Start builds the back server.
  if (started_) throw std::logic_error("services are added before the fake platform starts");
  EndpointLocked(endpoint).services.push_back(std::move(service));
}

OperationStore& Platform::operations(const std::string& endpoint) {
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(endpoint);
  if (it != endpoints_.end()) return it->second->operations;
  // After Start an unknown endpoint has no server, so it is not created.
  if (started_) throw std::out_of_range("no fake endpoint " + endpoint);
  return EndpointLocked(endpoint).operations;
}

void Platform::Start() {
  // Every schema file is in the pool before the servers' threads look methods
  // and types up by name.
  (void)kovra::proto::generatedPool();
  // Installers run before mu_ is taken, because they call AddService and operations, which take it
  // themselves.
  if (options_.install_registered) {
    for (const auto& [name, fn] : Installers()) fn(*this);
  }
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  for (auto& [name, ep] : endpoints_) {
    // An Operations service a test added replaces the endpoint's own.
    bool has_operations = false;
    for (const auto& s : ep->services) {
      has_operations |= dynamic_cast<google::longrunning::Operations::Service*>(s.get()) != nullptr;
    }
    // Each endpoint thus answers google.longrunning.Operations from its own store unless a test
    // added its own.
    if (!has_operations) ep->services.push_back(NewOperationsService(&ep->operations));
    grpc::ServerBuilder back;
    back.SetMaxReceiveMessageSize(kMaxMessage);
    back.SetMaxSendMessageSize(kMaxMessage);
    for (auto& s : ep->services) back.RegisterService(s.get());
    // With no listening port, the back server is reachable only through the in-process channel
    // built below.
    ep->back = back.BuildAndStart();
    if (!ep->back) throw std::runtime_error("the fake " + name + " services cannot start");
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(kMaxMessage);
    args.SetMaxSendMessageSize(kMaxMessage);
    ep->stub = std::make_unique<grpc::GenericStub>(ep->back->InProcessChannel(args));

    ep->generic = std::make_unique<Front>(this, ep.get());
    grpc::ServerBuilder front;
    front.SetMaxReceiveMessageSize(kMaxMessage);
    front.SetMaxSendMessageSize(kMaxMessage);
    // Port 0 lets the system choose; BuildAndStart writes the chosen port into ep->port, and 0 or
    // less means binding failed.
    front.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &ep->port);
    front.RegisterCallbackGenericService(ep->generic.get());
    ep->front = front.BuildAndStart();
    if (!ep->front || ep->port <= 0) throw std::runtime_error("the fake " + name + " endpoint cannot listen");
  }
  http_.Start();
  if (auto it = endpoints_.find(kGatewayEndpoint); it != endpoints_.end()) {
    auto& ep = *it->second;
    // The proxy gets its own port and forwards each connection either to the front's gRPC port or
    // to the HTTP server; the endpoint then reports the proxy's port, so address and url of the
    // models endpoint point at it.
    ep.split = std::make_unique<TcpProxy>(ep.port, http_.port());
    ep.port = ep.split->port();
  }
}

void Platform::Stop() {
  // Endpoints are collected under the lock but shut down outside it; started_ is cleared first, so
  // a second Stop returns early.
  std::vector<Endpoint*> eps;
  {
    // Calls in flight take mu_ (scripts); shut down without it.
    std::lock_guard lock(mu_);
    if (!started_) return;
    started_ = false;
    for (auto& [name, ep] : endpoints_) eps.push_back(ep.get());
  }
  // Operation stores stop and proxies close first; fronts then shut down before backs, so relays
  // in flight can still reach the services until the two-second deadline cancels what remains.
  for (auto* ep : eps) ep->operations.Stop();
  for (auto* ep : eps) ep->split.reset();
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(2);
  for (auto* ep : eps) {
    if (ep->front) ep->front->Shutdown(deadline);
  }
  for (auto* ep : eps) {
    if (ep->back) ep->back->Shutdown(deadline);
  }
  for (auto* ep : eps) {
    if (ep->front) ep->front->Wait();
    if (ep->back) ep->back->Wait();
  }
  http_.Stop();
}

std::vector<std::string> Platform::endpoints() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, ep] : endpoints_) out.push_back(name);
  return out;
}

int Platform::port(const std::string& endpoint) const {
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(endpoint);
  return it == endpoints_.end() ? 0 : it->second->port;
}

std::string Platform::address(const std::string& endpoint) const {
  return "127.0.0.1:" + std::to_string(port(endpoint));
}

std::string Platform::url(const std::string& endpoint) const { return "http://" + address(endpoint); }

void Platform::Script(const std::string& method, Scripted script) {
  std::lock_guard lock(mu_);
  scripts_[method].push_back(std::move(script));
}

// Returns a copy of the front script. A positive times counts down and the script is removed at 0,
// so Fail(..., 2) answers two calls; times -1 or 0 never counts down and answers every call.
std::optional<Scripted> Platform::TakeScript(const std::string& method) {
  std::lock_guard lock(mu_);
  auto it = scripts_.find(method);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  Scripted s = it->second.front();
  auto& front = it->second.front();
  if (front.times > 0 && --front.times == 0) it->second.erase(it->second.begin());
  return s;
}

// Ordered by endpoint name, then by add order within an endpoint; service<T>() takes the first
// match in this order, which includes the Operations services Start adds.
std::vector<grpc::Service*> Platform::services() const {
  std::lock_guard lock(mu_);
  std::vector<grpc::Service*> out;
  for (const auto& [name, ep] : endpoints_) {
    for (const auto& s : ep->services) out.push_back(s.get());
  }
  return out;
}

}  // namespace kovra::fake
