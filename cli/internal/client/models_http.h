// The model gateway's own HTTP calls: its model list and its generation
// records (GET under the models address with the client's credential and
// project, retried on UNAVAILABLE), their records, and how the gateway's
// error answers become APIError records.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/client/http_call.h"
#include "cli/internal/client/status.h"

namespace kovra {
class HttpHeaders;
}  // namespace kovra

namespace kovra::client {

class Client;

struct ModelInfo {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string OwnedBy;
};

struct ModelListResponse {
  std::string Object;
  std::vector<ModelInfo> Data;
};

// A member that may be absent or null is an optional here; arbitrary JSON
// values are kept as their compact JSON text.
struct GenerationReservation {
  std::optional<std::string> Name;
  std::optional<int64_t> ReservedMicros;
  std::optional<int64_t> ActualCostMicros;
};

struct GenerationWorkload {
  std::optional<std::string> Principal;
  std::optional<std::string> Kind;
  std::optional<std::string> Instance;
  std::optional<std::string> InstanceUID;
};

struct GuardrailFinding {
  std::string GuardrailName;
  std::string Category;
  std::string RuleID;
  int64_t Count = 0;
  std::string Action;
};

struct GenerationBodyStatus {
  std::string Status;
  std::string Reason;
  std::string Mode;
  std::optional<std::string> Request;   // JSON text
  std::optional<std::string> Response;  // JSON text
};

struct Generation {
  std::string Object;
  std::string ID;
  std::string RequestID;
  std::optional<std::string> Organization;
  std::optional<std::string> Project;
  std::optional<std::string> BillingAccount;
  std::optional<std::string> Model;
  std::optional<std::string> Presentation;
  bool ServedFromCache = false;
  std::string Status;
  std::optional<std::string> Usage;  // a JSON object's text
  std::optional<GenerationReservation> Reservation;
  std::optional<int64_t> ProviderReportedCostMicros;
  std::optional<int64_t> CatalogListCostMicros;
  std::optional<int64_t> InternalCostMicros;
  std::optional<int64_t> CustomerEffectiveCostMicros;
  std::optional<int64_t> PromptCacheSavingsMicros;
  std::optional<int64_t> ResponseCacheSavingsMicros;
  std::optional<std::string> BillingMode;
  int64_t ProviderLossMicros = 0;
  std::string CreateTime;
  std::optional<GenerationWorkload> Workload;
  std::vector<GuardrailFinding> GuardrailFindings;
  std::optional<GenerationBodyStatus> Body;
};

struct GenerationListResponse {
  std::string Object;
  std::vector<Generation> Data;
};

// The records as JSON output writes them: absent optional members as null,
// except workload, guardrail_findings and body, which are left out.
nlohmann::ordered_json modelListJSON(const ModelListResponse& r);
nlohmann::ordered_json generationJSON(const Generation& g);
nlohmann::ordered_json generationListJSON(const GenerationListResponse& r);

error ListModels(const Client& c, const ContextPtr& ctx, ModelListResponse& out);

// The generation records of an organization and project (each sent when
// not empty; the project already as ProjectName gives it), between start and
// end when given, at most limit when above 0, with their bodies when asked.
error ListGenerations(const Client& c, const ContextPtr& ctx, const std::string& organization,
                      const std::string& project, std::optional<TimePoint> start, std::optional<TimePoint> end,
                      int64_t limit, bool includeBody, GenerationListResponse& out);

// One generation by its id or its name generations/<id>.
error GetGeneration(const Client& c, const ContextPtr& ctx, const std::string& id, bool includeBody, Generation& out);

// A GET of the model gateway, retried on UNAVAILABLE; the answer's body.
error modelsHTTPGet(const Client& c, const ContextPtr& ctx, const std::string& path, const Query& query,
                    std::string& body);
// One attempt of it at a full address.
error modelsHTTPGetOnce(const Client& c, const ContextPtr& ctx, const std::string& url, std::string& body);

// The APIError of a gateway error answer.
APIErrorPtr modelsHTTPError(int status, const HttpHeaders& headers, std::string_view body);

// A project path as the gateway takes it: "projects/" in front of one
// without "/".
std::string ProjectName(const std::string& project);

// The models API's error domain.
extern const char* const modelsErrorDomain;

}  // namespace kovra::client
