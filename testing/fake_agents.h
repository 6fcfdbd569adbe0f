// The fake AgentService of the workloads endpoint: agents kept in memory by
// name and answered by GetAgent (NOT_FOUND for an unknown one). Tests seed
// agents with Put and reach the service with
// `platform.service<FakeAgents>()`.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "kovra/workloads/v1/agent_service.grpc.pb.h"

namespace kovra::fake {

class FakeAgents final : public kovra::workloads::v1::AgentService::Service {
 public:
  // Seeds an agent under its full name.
  void Put(kovra::workloads::v1::Agent agent);

  grpc::Status GetAgent(grpc::ServerContext*, const kovra::workloads::v1::GetAgentRequest* req,
                        kovra::workloads::v1::Agent* out) override;

 private:
  std::mutex mu_;
  std::map<std::string, kovra::workloads::v1::Agent> agents_;
};

}  // namespace kovra::fake
