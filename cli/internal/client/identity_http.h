// The identity service's consent calls over HTTP (GET under the identity
// address with the client's credential, retried on UNAVAILABLE), their
// records, and how the identity service's error answers become APIError
// records: a platform error object, a google.rpc.Status in JSON, or the HTTP
// status alone.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/client/http_call.h"
#include "cli/internal/client/status.h"

namespace kovra::client {

class Client;

// One integration a consent covers; no scope means every scope.
struct ConsentApprovedAccess {
  std::string Integration;
  std::vector<std::string> Scopes;
};

struct Consent {
  std::string Name;
  std::string UID;
  std::string Subject;
  std::string Workload;
  std::vector<ConsentApprovedAccess> ApprovedAccess;
  std::string State;
  std::string RevokeReason;
  std::string Generation;
  std::string CreateTime;
  std::string UpdateTime;
  std::string RevokeTime;
  std::string Etag;
};

struct ListConsentsResponse {
  std::vector<Consent> Consents;
  std::string NextPageToken;
};

// The records as JSON output writes them: "name" always, every other member
// only when not empty.
nlohmann::ordered_json consentJSON(const Consent& c);
nlohmann::ordered_json consentListJSON(const ListConsentsResponse& r);

// One consent by its full name.
error GetConsent(const Client& c, const ContextPtr& ctx, const std::string& name, Consent& out);

// One page of the consents under parent; pageSize is sent when above 0, the
// token when not empty.
error ListConsents(const Client& c, const ContextPtr& ctx, const std::string& parent, int32_t pageSize,
                   const std::string& pageToken, ListConsentsResponse& out);

// The address of path under the identity address: the address without its
// trailing "/", "/v1/", the path with each segment escaped, and the sorted
// query. A "." or ".." segment is refused.
error identityURL(const std::string& endpoint, const std::string& path, const Query& query, std::string& out);

// A GET of the identity service, retried on UNAVAILABLE; the answer's body.
error identityGet(const Client& c, const ContextPtr& ctx, const std::string& path, const Query& query,
                  std::string& body);
// One attempt of it at a full address.
error identityGetOnce(const Client& c, const ContextPtr& ctx, const std::string& url, std::string& body);

// The APIError of an identity error answer.
APIErrorPtr GatewayError(int status, std::string_view body);

// The APIError of a status given in JSON: each detail (a JSON text) is read
// as a google.protobuf.Any in the proto JSON mapping; one that does not read
// is dropped.
APIErrorPtr statusFromJSON(int code, std::string message, const std::vector<std::string>& details);

// The gRPC code an HTTP status stands for, when the answer has no usable
// error of its own.
int codeFromHTTPStatus(int status);

}  // namespace kovra::client
