#include "cli/internal/client/call.h"

#include <google/protobuf/descriptor.h>

#include <array>
#include <chrono>

namespace kovra::client {
namespace {

constexpr std::array<std::string_view, 15> slowMethods = {
    "/kovra.sandbox.v1.SandboxService/CreateSandbox",     "/kovra.sandbox.v1.SandboxService/ForkSandbox",
    "/kovra.sandbox.v1.SandboxService/DeleteSandbox",     "/google.longrunning.Operations/ListOperations",
    "/kovra.workloads.v1.ServiceService/CreateService",   "/kovra.workloads.v1.ServiceService/DeleteService",
    "/kovra.workloads.v1.AgentService/CreateAgent",       "/kovra.workloads.v1.AgentService/DeleteAgent",
    "/kovra.workloads.v1.RevisionService/CreateRevision", "/kovra.workloads.v1.RolloutService/CreateRollout",
    "/kovra.workloads.v1.SessionService/CreateSession",   "/kovra.workloads.v1.SessionService/DeleteSession",
    "/kovra.events.v1.WebhookService/CreateWebhook",      "/kovra.events.v1.WebhookService/DeleteWebhook",
    "/kovra.events.v1.WebhookService/TestWebhook",
};

}  // namespace

std::optional<Duration> CallTimeouts(std::string_view fullMethod) {
  for (auto m : slowMethods)
    if (m == fullMethod) return std::chrono::seconds(120);
  return std::nullopt;
}

error statusError(const grpc::Status& s) {
  if (s.ok()) return nullptr;
  return make<StatusError>(static_cast<int>(s.error_code()), s.error_message(), s.error_details());
}

APIErrorPtr FromStatus(const grpc::Status& s) {
  return FromStatus(static_cast<int>(s.error_code()), s.error_message(), s.error_details());
}

CancelLink::CancelLink(const ContextPtr& ctx, grpc::ClientContext* call)
    : ctx_(ctx), state_(std::make_shared<State>()) {
  state_->call = call;
  std::weak_ptr<State> weak = state_;
  id_ = ctx_->onDone([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->call) s->call->TryCancel();
    }
  });
}

CancelLink::~CancelLink() {
  if (id_) ctx_->removeCallback(id_);
  // A callback already running holds the state; it finishes before the call
  // is forgotten.
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->call = nullptr;
}

error prepareCall(const Client& c, const ContextPtr& ctx, grpc::ClientContext& call, std::optional<Duration> limit) {
  if (error ended = ctx->err()) return ended;
  std::optional<std::chrono::steady_clock::time_point> deadline = ctx->deadline();
  if (limit) {
    auto byLimit =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*limit);
    if (!deadline || byLimit < *deadline) deadline = byLimit;
  }
  if (deadline) {
    auto left = *deadline - std::chrono::steady_clock::now();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  std::map<std::string, std::string> md;
  if (error err = c.credential().GetRequestMetadata(ctx, md)) return err;
  for (const auto& [k, v] : md) call.AddMetadata(k, v);
  return nullptr;
}

std::string methodName(const google::protobuf::Descriptor* request, const google::protobuf::Descriptor* response) {
  const google::protobuf::FileDescriptor* file = request->file();
  for (int i = 0; i < file->service_count(); i++) {
    const google::protobuf::ServiceDescriptor* service = file->service(i);
    for (int j = 0; j < service->method_count(); j++) {
      const google::protobuf::MethodDescriptor* m = service->method(j);
      if (m->input_type() == request && m->output_type() == response && !m->client_streaming() &&
          !m->server_streaming())
        return "/" + service->full_name() + "/" + m->name();
    }
  }
  return "";
}

}  // namespace kovra::client
