// The texts every workload view shares (state words, creator, traffic), the
// revision view with its texts, and the table printer of the list views.
// The views of the other kinds are in kinds_output.h.
//
// A revision is always printed without its registry password
// (`source.image_credential`), in text and in JSON.
#pragma once

#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/output.h"

namespace google::protobuf {
class EnumDescriptor;
class Message;
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf
namespace kovra::sandbox::v1 {
class SandboxPlacement;
class SandboxResources;
}  // namespace kovra::sandbox::v1
namespace kovra::workloads::v1 {
class Agent;
class Creator;
class Invocation;
class ListAgentsResponse;
class ListInvocationsResponse;
class ListRevisionsResponse;
class ListRolloutsResponse;
class ListServicesResponse;
class ListSessionsResponse;
class Revision;
class Rollout;
class Service;
class Session;
class TrafficTarget;
}  // namespace kovra::workloads::v1

namespace kovra::cli {

struct App;

// Shared texts.

// The subject, with " (by actor)" when the actor is set and differs; empty
// for no creator.
std::string creatorText(const workloads::v1::Creator* creator);
// "r2 90%, r1 10%": each target's revision id and percent.
std::string trafficText(const google::protobuf::RepeatedPtrField<workloads::v1::TrafficTarget>& traffic);

// Revision texts.

// "(first revision)" without a base, else the changed paths joined by ", ".
std::string fieldMaskText(const workloads::v1::Revision& rev);
// "2000 milli-CPUs, 4GiB memory, 30GiB disk" ("the template's disk" for 0).
std::string revisionResourcesText(const sandbox::v1::SandboxResources& r);
// "provider gcp, region us": the placement's set fields.
std::string placementText(const sandbox::v1::SandboxPlacement& p);
// The settings rows: health check, instances, session, job, stop timeout,
// lifecycle, env, secrets (the revision's and each process's) and volumes.
std::vector<row> revisionSettingsRows(const workloads::v1::Revision& rev);
// The revision without its registry password, for printing.
workloads::v1::Revision printableRevision(const workloads::v1::Revision& rev);

// The revision view: rows of what the revision runs and how it was made.
error writeRevision(App& app, const workloads::v1::Revision& rev);
error writeRevisionList(App& app, const workloads::v1::ListRevisionsResponse& list);

// A table with the next-page note: JSON mode prints the message instead.
error writeWorkloadTable(App& app, const google::protobuf::Message& list, const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& items, const std::string& nextPageToken);

}  // namespace kovra::cli
