// The views of services, agents, rollouts, sessions and invocations: one
// resource as key/value rows, a page of them as a table with the next-page
// note, and in JSON mode the message's proto JSON.
#pragma once

#include "cli/internal/base/errors.h"

namespace kovra::workloads::v1 {
class Agent;
class Invocation;
class ListAgentsResponse;
class ListInvocationsResponse;
class ListRolloutsResponse;
class ListServicesResponse;
class ListSessionsResponse;
class Rollout;
class Service;
class Session;
}  // namespace kovra::workloads::v1

namespace kovra::cli {

struct App;

error writeService(App& app, const workloads::v1::Service& s);
error writeServiceList(App& app, const workloads::v1::ListServicesResponse& list);
error writeAgent(App& app, const workloads::v1::Agent& a);
error writeAgentList(App& app, const workloads::v1::ListAgentsResponse& list);
error writeRollout(App& app, const workloads::v1::Rollout& r);
error writeRolloutList(App& app, const workloads::v1::ListRolloutsResponse& list);
error writeSession(App& app, const workloads::v1::Session& s);
error writeSessionList(App& app, const workloads::v1::ListSessionsResponse& list);
error writeInvocation(App& app, const workloads::v1::Invocation& inv);
error writeInvocationList(App& app, const workloads::v1::ListInvocationsResponse& list);

}  // namespace kovra::cli
