// The fake AgentService of the workloads endpoint, over the shared store of
// the fake workloads services (fake_workloads.h). Tests seed agents with Put
// and reach the service with `platform.service<FakeAgents>()`.
#pragma once

#include <memory>

#include "kovra/workloads/v1/agent_service.grpc.pb.h"
#include "testing/fake_workloads.h"

namespace kovra::fake {

class FakeAgents final : public kovra::workloads::v1::AgentService::Service {
 public:
  explicit FakeAgents(std::shared_ptr<FakeWorkloads> w) : keep_(w), w_(*w) {}

  // Seeds an agent under its full name.
  void Put(const kovra::workloads::v1::Agent& agent) { w_.Put(agent); }
  FakeWorkloads& store() { return w_; }

  grpc::Status CreateAgent(grpc::ServerContext*, const kovra::workloads::v1::CreateAgentRequest* req,
                           google::longrunning::Operation* op) override;
  grpc::Status GetAgent(grpc::ServerContext*, const kovra::workloads::v1::GetAgentRequest* req,
                        kovra::workloads::v1::Agent* out) override;
  grpc::Status ListAgents(grpc::ServerContext*, const kovra::workloads::v1::ListAgentsRequest* req,
                          kovra::workloads::v1::ListAgentsResponse* out) override;
  grpc::Status UpdateAgent(grpc::ServerContext*, const kovra::workloads::v1::UpdateAgentRequest* req,
                           kovra::workloads::v1::Agent* out) override;
  grpc::Status DeleteAgent(grpc::ServerContext*, const kovra::workloads::v1::DeleteAgentRequest* req,
                           google::longrunning::Operation* op) override;
  grpc::Status GenerateAgentSignedUri(grpc::ServerContext*,
                                      const kovra::workloads::v1::GenerateAgentSignedUriRequest* req,
                                      kovra::workloads::v1::GenerateAgentSignedUriResponse* out) override;

 private:
  std::shared_ptr<FakeWorkloads> keep_;
  FakeWorkloads& w_;
};

}  // namespace kovra::fake
