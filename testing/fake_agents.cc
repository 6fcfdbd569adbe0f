/*
 * Keeps agents by name in memory for the workloads endpoint: tests store them with Put, and
 * GetAgent answers copies, or NOT_FOUND for an unknown name.
 */
#include "testing/fake_agents.h"

#include "testing/fake.h"

namespace kovra::fake {

// A later agent with the same name replaces the earlier one.
void FakeAgents::Put(kovra::workloads::v1::Agent agent) {
  std::lock_guard lock(mu_);
  std::string name = agent.name();
  agents_[name] = std::move(agent);
}

grpc::Status FakeAgents::GetAgent(grpc::ServerContext*, const kovra::workloads::v1::GetAgentRequest* req,
                                  kovra::workloads::v1::Agent* out) {
  std::lock_guard lock(mu_);
  auto it = agents_.find(req->name());
  if (it == agents_.end()) return {grpc::StatusCode::NOT_FOUND, "Agent " + req->name() + " not found."};
  *out = it->second;
  return grpc::Status::OK;
}

namespace {

const Installer install("agents", [](Platform& p) { p.AddService("workloads", std::make_unique<FakeAgents>()); });

}  // namespace

}  // namespace kovra::fake
