// The API client of one command: one gRPC channel to the endpoint of one API
// family, the project path and organization it acts in, the credential every
// call carries, the retry policy and the HTTP client of the client's HTTP
// calls.
//
// Calls go through client::call (client/call.h), which makes the stub of the
// service called on the client's channel; only the sources that make calls
// include the generated gRPC header of the services they call.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/client/errors.h"
#include "cli/internal/client/retry.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace kovra {
class HttpClient;
}  // namespace kovra

namespace kovra::client {

// Gives the token of a call, renewing it when due; ctx is the call's.
using TokenSource = std::function<error(const ContextPtr& ctx, std::string& token)>;

// A further channel argument (name and integer or text value).
struct ChannelArg {
  std::string name;
  std::variant<int, std::string> value;
};

// The channel's keepalive: while a call is open, a ping no sooner than
// Interval after the last one, which must be answered within Timeout, so that
// a connection gone silent fails its calls as UNAVAILABLE instead of hanging
// them (within about six minutes). A server with gRPC's default policy takes
// one ping per 5 minutes while it sends nothing, counts each that comes sooner
// and cuts the connection ("too_many_pings") at the third, so the interval
// stays above that. Tests shorten both.
struct Keepalive {
  Duration Interval = std::chrono::seconds(330);
  Duration Timeout = std::chrono::seconds(20);
};

struct Options {
  std::string APIKey;               // a fixed API key, or empty
  client::TokenSource TokenSource;  // or none
  std::string Project;              // the project setting as resolved
  std::string Organization;         // "organizations/<id>" or empty
  std::string SandboxEndpoint;
  std::string WorkloadsEndpoint;
  std::string ModelsEndpoint;
  std::string IdentityEndpoint;
  std::string ObservabilityEndpoint;
  std::string EventsEndpoint;
  std::shared_ptr<HttpClient> HTTPClient;         // or none: a default client
  std::optional<struct RetryPolicy> RetryPolicy;  // replaces the default whole
  std::vector<ChannelArg> DialOptions;            // appended after the client's own
  struct Keepalive Keepalive;
};

// The per-call credential: an API key, or a token source.
struct bearer {
  std::string key;
  TokenSource source;

  // The metadata of one call: {"authorization": "Bearer <token>"}, or none
  // for an empty token. A failing source gives its error when it carries a
  // status, else the status UNAUTHENTICATED with its text.
  error GetRequestMetadata(const ContextPtr& ctx, std::map<std::string, std::string>& out) const;
  bool RequireTransportSecurity() const { return false; }
  bool empty() const { return key.empty() && !source; }
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string Project;          // the project path
  bool DefaultProject = false;  // the project setting was empty or blank
  std::string Organization;
  std::string API;               // "sandbox", "workloads", "models", "observability" or "events"
  std::string ModelsEndpoint;    // models clients only
  std::string IdentityEndpoint;  // set by the consent client's opener

  // The channel every stub of this client is made on (null once closed).
  const std::shared_ptr<grpc::Channel>& channel() const { return conn_; }

  // Closes the channel; later calls fail. Nothing happens on a closed client.
  // After leaveChannelsAtExit, the channel of a client that opened no stream
  // is left as it is until the process ends.
  error Close();

  // Records that a stream was opened on the channel (prepareCall does): its
  // channel is torn down in order when the client is closed, whatever
  // leaveChannelsAtExit says.
  void streamOpened() const { streamed_ = true; }

  // After a stream broke with a (attempt n, from 0): whether to open it
  // again, having waited the retry delay first.
  bool RetryStream(const ContextPtr& ctx, int n, const APIError& a) const;
  // Waits MaxDelay before a stream that ended cleanly is opened again.
  error PauseStream(const ContextPtr& ctx) const;

  const struct RetryPolicy& retryPolicy() const { return retry_; }
  const bearer& credential() const { return credential_; }
  const std::shared_ptr<HttpClient>& http() const { return http_; }

  // The clock of operation waits; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

 private:
  friend error New(const Options& options, std::unique_ptr<Client>& out);

  std::shared_ptr<grpc::Channel> conn_;
  mutable std::atomic<bool> streamed_{false};
  bearer credential_;
  struct RetryPolicy retry_;
  std::shared_ptr<HttpClient> http_;
};

// Builds the client of the first endpoint given (sandbox, workloads, models,
// observability, events). The channel is created without connecting:
// connection failures surface as UNAVAILABLE on the first call.
error New(const Options& options, std::unique_ptr<Client>& out);

// For a program that ends with _exit as soon as its command returned: from
// now on, closing a client of one-shot calls leaves its channel open until
// the process ends, instead of shutting the connection down and joining
// gRPC's threads (tens of milliseconds) after the output was written. The
// channel of a client that opened a stream is still torn down in order, so
// that the stream's last frames (a half-close, a cancel) and the connection's
// close go out as before. In-process callers (the tests) leave it off, so
// each client they close is torn down. false turns it off again.
void leaveChannelsAtExit(bool on = true);

// Closes a client that may be missing.
inline error Close(const std::unique_ptr<Client>& c) { return c ? c->Close() : nullptr; }

}  // namespace kovra::client
