#include "cli/internal/client/client.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <mutex>

#include "cli/internal/base/http.h"
#include "cli/internal/base/proxy.h"
#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"
#include "cli/internal/client/status.h"
#include "cli/internal/client/target.h"
#include "cli/internal/config/error.h"
#include "cli/internal/config/resource_names.h"

namespace kovra::client {

// The channel argument with the header lines of a proxy's CONNECT request
// ("Name:value", one a line), which gRPC reads but does not declare.
constexpr char kConnectHeaders[] = "grpc.http_connect_headers";

error bearer::GetRequestMetadata(const ContextPtr& ctx, std::map<std::string, std::string>& out) const {
  out.clear();
  std::string token = key;
  if (source) {
    token.clear();
    if (error err = source(ctx, token)) {
      if (find<StatusError>(err) || find<APIError>(err)) return err;
      return make<StatusError>(codes::UNAUTHENTICATED, err->message());
    }
  }
  if (token.empty()) return nullptr;
  // The last guard before the header line: gRPC ends the process on a
  // metadata value it cannot send, and would print the value as it goes.
  if (std::string fault = credentialFault(token); !fault.empty())
    return config::userError("The credential " + fault + ": it cannot be sent.");
  out["authorization"] = "Bearer " + token;
  return nullptr;
}

namespace {

std::atomic<bool> leavingAtExit{false};

int millis(Duration d) { return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// Keeps a channel until the process ends: the list is never destroyed, so
// that no static destructor tears a channel down at exit either.
void keepUntilExit(std::shared_ptr<grpc::Channel> channel) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<grpc::Channel>>;
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(std::move(channel));
}

}  // namespace

void leaveChannelsAtExit(bool on) { leavingAtExit = on; }

Client::Client() = default;
Client::~Client() { (void)Close(); }

error Client::Close() {
  if (conn_ && leavingAtExit && !streamed_) keepUntilExit(std::move(conn_));
  conn_.reset();
  return nullptr;
}

bool Client::RetryStream(const ContextPtr& ctx, int n, const APIError& a) const {
  if (!retry_.retries(n, a)) return false;
  return retry_.wait(ctx, retry_.delay(n, a)) == nullptr;
}

error Client::PauseStream(const ContextPtr& ctx) const { return retry_.wait(ctx, retry_.MaxDelay); }

error New(const Options& o, std::unique_ptr<Client>& out) {
  out.reset();
  const std::pair<const std::string*, const char*> families[] = {
      {&o.SandboxEndpoint, "sandbox"}, {&o.WorkloadsEndpoint, "workloads"},
      {&o.ModelsEndpoint, "models"},   {&o.ObservabilityEndpoint, "observability"},
      {&o.EventsEndpoint, "events"},
  };
  std::string api = "sandbox";
  std::string endpoint;
  for (const auto& [value, name] : families) {
    if (!value->empty()) {
      api = name;
      endpoint = *value;
      break;
    }
  }

  ChannelTarget target;
  if (error err = Target(endpoint, target)) return err;

  bearer credential{o.APIKey, o.TokenSource};
  if (!credential.empty())
    if (error err = checkPlaintextCredential(target, api)) return err;

  std::shared_ptr<grpc::ChannelCredentials> transport;
  if (target.plaintext) {
    transport = grpc::InsecureChannelCredentials();
  } else {
    // The system's trusted roots, the host as server name, TLS 1.2 at least.
    transport = grpc::SslCredentials(grpc::SslCredentialsOptions());
  }

  grpc::ChannelArguments args;
  // Retries are the client's own, so that attempts can be counted.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Pings only while a call is open, and as many as a quiet call needs: with
  // a cap on pings without data, a stream that neither side writes on would
  // stop being checked after the cap. The least interval between pings sent
  // says the same as the keepalive (the gRPC built against no longer reads
  // it; older transports spaced their pings by it).
  const int interval = millis(o.Keepalive.Interval);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, interval);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, millis(o.Keepalive.Timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, interval);
  const ProxySettings& proxies = processProxySettings();
  if (error err = proxies.check()) {
    return wrapError("Cannot reach the " + api + " service at " + hidePassword(endpoint) + ": " + err->message() + ".",
                     err);
  }
  // The proxy as the program read it: the channel gets its address without
  // a credential, and the credential as the CONNECT request's header, so
  // that gRPC never reads the user's text of the proxy.
  const ProxyServer* proxy = proxies.proxyForHost(!target.plaintext, target.host, target.port);
  if (!proxy) {
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  } else {
    args.SetString(GRPC_ARG_HTTP_PROXY, proxy->address);
    if (proxy->hasCredential) args.SetString(kConnectHeaders, "Proxy-Authorization:" + proxy->authorization());
  }
  for (const auto& a : o.DialOptions) {
    if (auto* i = std::get_if<int>(&a.value)) {
      args.SetInt(a.name, *i);
    } else {
      args.SetString(a.name, std::get<std::string>(a.value));
    }
  }

  auto channel = grpc::CreateCustomChannel(target.target, transport, args);
  if (!channel) return wrapError("cannot reach " + hidePassword(endpoint) + ": no channel", newError("no channel"));

  auto c = std::make_unique<Client>();
  c->Project = config::ExpandProject(o.Project, o.Organization);
  c->DefaultProject = trimSpace(o.Project).empty();
  c->Organization = o.Organization;
  c->API = api;
  c->conn_ = channel;
  c->IdentityEndpoint = o.IdentityEndpoint;
  c->credential_ = std::move(credential);
  c->retry_ = o.RetryPolicy ? *o.RetryPolicy : DefaultRetryPolicy();
  c->http_ = o.HTTPClient ? o.HTTPClient : newHttpClient();

  if (api == "models") {
    c->ModelsEndpoint = o.ModelsEndpoint;
  }
  out = std::move(c);
  return nullptr;
}

}  // namespace kovra::client
