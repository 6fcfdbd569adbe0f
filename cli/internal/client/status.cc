/*
 * Turns a failed call into a shared APIError record, whether it starts as a code, a message and
 * encoded google.rpc.Status details, as a Status message, or as any error chain. Each detail in a
 * status passes through readDetail, which fills the record's fields for the detail types it knows
 * and skips the rest. finish then fills what the details left open: the code's name as Reason, and
 * ApproveURI from the first help link when the reason asks for an approval. FromError hands back
 * an APIError already in the chain unchanged and maps every other error to a code before building
 * one.
 */
#include "cli/internal/client/status.h"

#include <array>

#include "cli/internal/base/context.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace kovra::client {
namespace {

// The reasons IsApprovalReason accepts, compared exactly, so case counts.
constexpr std::array<std::string_view, 6> approvalReasons = {
    "INTEGRATION_CONNECTION_REQUIRED", "INTEGRATION_CONSENT_REQUIRED",      "INTEGRATION_NOT_PERMITTED",
    "DELEGATED_CALLER_NOT_SUPPORTED",  "WORKLOAD_INTEGRATION_NOT_ADMITTED", "WORKLOAD_CONNECTION_REQUIRED",
};

// A detail that fails to unpack leaves a untouched. When a status holds two details of one type,
// the later one overwrites Reason, Domain, Metadata, RetryDelay and Resource, while Links and both
// violation lists keep growing.
void readDetail(const google::protobuf::Any& any, APIError& a) {
  if (any.Is<google::rpc::ErrorInfo>()) {
    google::rpc::ErrorInfo info;
    if (!any.UnpackTo(&info)) return;
    a.Reason = info.reason();
    a.Domain = info.domain();
    if (!info.metadata().empty())
      a.Metadata = std::map<std::string, std::string>(info.metadata().begin(), info.metadata().end());
  } else if (any.Is<google::rpc::RetryInfo>()) {
    google::rpc::RetryInfo info;
    if (!any.UnpackTo(&info) || !info.has_retry_delay()) return;
    // The delay in seconds as a double: seconds 1 and nanos 500000000 give 1.5.
    a.RetryDelay =
        static_cast<double>(info.retry_delay().seconds()) + static_cast<double>(info.retry_delay().nanos()) / 1e9;
  } else if (any.Is<google::rpc::Help>()) {
    google::rpc::Help help;
    if (!any.UnpackTo(&help)) return;
    for (const auto& l : help.links()) a.Links.push_back(HelpLink{l.description(), l.url()});
  } else if (any.Is<google::rpc::QuotaFailure>()) {
    google::rpc::QuotaFailure q;
    if (!any.UnpackTo(&q)) return;
    for (const auto& v : q.violations()) a.QuotaViolations.push_back(QuotaViolation{v.subject(), v.description()});
  } else if (any.Is<google::rpc::BadRequest>()) {
    google::rpc::BadRequest b;
    if (!any.UnpackTo(&b)) return;
    for (const auto& v : b.field_violations())
      a.FieldViolations.push_back(FieldViolation{v.field(), v.description(), v.reason()});
  } else if (any.Is<google::rpc::ResourceInfo>()) {
    google::rpc::ResourceInfo r;
    if (!any.UnpackTo(&r)) return;
    a.Resource = ErrorResource{r.resource_type(), r.resource_name()};
  }
}

// Runs only after every detail is read, so an ErrorInfo reason wins over the code's name.
// ApproveURI is set only when the reason is an approval reason and at least one help link came,
// and then from the first link.
APIErrorPtr finish(std::shared_ptr<APIError> a) {
  if (a->Reason.empty()) a->Reason = CodeName(a->Code);
  if (IsApprovalReason(a->Reason) && !a->Links.empty()) a->ApproveURI = a->Links.front().URL;
  return a;
}

}  // namespace

bool IsApprovalReason(std::string_view reason) {
  for (auto r : approvalReasons)
    if (r == reason) return true;
  return false;
}

bool OutcomeUnknown(int code) {
  return code == codes::CANCELLED || code == codes::UNKNOWN || code == codes::DEADLINE_EXCEEDED ||
         code == codes::INTERNAL || code == codes::UNAVAILABLE;
}

// Details that do not parse as a google.rpc.Status are dropped as a whole, leaving only the code
// and message.
APIErrorPtr FromStatus(int code, std::string message, std::string_view details) {
  auto a = std::make_shared<APIError>();
  a->Code = code;
  a->Message = std::move(message);
  if (!details.empty()) {
    google::rpc::Status s;
    if (s.ParseFromArray(details.data(), static_cast<int>(details.size())))
      for (const auto& any : s.details()) readDetail(any, *a);
  }
  return finish(std::move(a));
}

APIErrorPtr FromStatus(const google::rpc::Status& status) {
  auto a = std::make_shared<APIError>();
  a->Code = status.code();
  a->Message = status.message();
  for (const auto& any : status.details()) readDetail(any, *a);
  return finish(std::move(a));
}

// The order of checks matters: an APIError in the chain comes back as is, and a context's
// cancellation or deadline is caught before any StatusError deeper in the chain. The message is
// always the whole error's text, not StatusError's own Message.
APIErrorPtr FromError(const error& err) {
  if (!err) return nullptr;
  if (auto a = findShared<APIError>(err)) return a;
  if (Context::isCanceled(err)) return FromStatus(codes::CANCELLED, err->message(), {});
  if (Context::isDeadlineExceeded(err)) return FromStatus(codes::DEADLINE_EXCEEDED, err->message(), {});
  if (auto* s = find<StatusError>(err)) return FromStatus(s->Code, err->message(), s->Details);
  return FromStatus(codes::UNKNOWN, err->message(), {});
}

}  // namespace kovra::client
