/*
 * Tests the conversion of failures into APIError: FromStatus reading google.rpc details, FromError
 * mapping each kind of error, and OutcomeUnknown. richStatus builds one status that carries every
 * detail type the client reads, repeats of some, a type it does not read and one that does not
 * decode. expectRich states what must come out, and both forms of FromStatus are checked against
 * it.
 */
#include "cli/internal/client/status.h"

#include <gtest/gtest.h>

#include "cli/internal/base/context.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace kovra::client {
namespace {

template <class M>
void addDetail(google::rpc::Status& s, const M& m) {
  // PackFrom stores the message in an Any under its type URL, as a status trailer carries it.
  s.add_details()->PackFrom(m);
}

google::rpc::Status richStatus() {
  google::rpc::Status s;
  s.set_code(codes::FAILED_PRECONDITION);
  s.set_message("the sandbox is busy");
  google::rpc::ErrorInfo first;
  first.set_reason("FIRST");
  addDetail(s, first);
  google::rpc::RetryInfo retry;
  retry.mutable_retry_delay()->set_seconds(1);
  addDetail(s, retry);
  google::rpc::Help help1;
  auto* l = help1.add_links();
  l->set_description("docs");
  l->set_url("https://docs.example/a");
  addDetail(s, help1);
  google::rpc::QuotaFailure quota;
  auto* q = quota.add_violations();
  q->set_subject("project:p1");
  q->set_description("too many sandboxes");
  addDetail(s, quota);
  google::rpc::BadRequest bad;
  auto* f = bad.add_field_violations();
  f->set_field("sandbox.image");
  f->set_description("required");
  f->set_reason("MISSING");
  addDetail(s, bad);
  google::rpc::ResourceInfo res;
  res.set_resource_type("sandbox.kovra.dev/Sandbox");
  res.set_resource_name("projects/p1/sandboxes/s1");
  addDetail(s, res);
  // Later ErrorInfo and RetryInfo overwrite; a second Help appends.
  google::rpc::ErrorInfo second;
  second.set_reason("SANDBOX_BUSY");
  second.set_domain("sandbox.kovra.dev");
  (*second.mutable_metadata())["sandbox"] = "s1";
  addDetail(s, second);
  google::rpc::RetryInfo retry2;
  retry2.mutable_retry_delay()->set_seconds(2);
  retry2.mutable_retry_delay()->set_nanos(500000000);
  addDetail(s, retry2);
  google::rpc::Help help2;
  auto* l2 = help2.add_links();
  l2->set_description("console");
  l2->set_url("https://console.example/b");
  addDetail(s, help2);
  // A detail type the client does not read, and one that does not decode.
  google::rpc::DebugInfo debug;
  debug.set_detail("stack");
  addDetail(s, debug);
  // Bytes that cannot decode, under ErrorInfo's type URL. expectRich shows they are skipped
  // without undoing the earlier ErrorInfo.
  auto* broken = s.add_details();
  broken->set_type_url("type.googleapis.com/google.rpc.ErrorInfo");
  broken->set_value("\xff\xff\xff");
  return s;
}

// The retry delay of 2.5 comes from the second RetryInfo's 2 s plus 500000000 ns. Links keep both
// Helps in order. ApproveURI stays empty because SANDBOX_BUSY is not an approval reason.
void expectRich(const APIError& a) {
  EXPECT_EQ(a.Code, codes::FAILED_PRECONDITION);
  EXPECT_EQ(a.Message, "the sandbox is busy");
  EXPECT_EQ(a.Reason, "SANDBOX_BUSY");
  EXPECT_EQ(a.Domain, "sandbox.kovra.dev");
  EXPECT_EQ(a.Metadata, (std::map<std::string, std::string>{{"sandbox", "s1"}}));
  ASSERT_TRUE(a.RetryDelay.has_value());
  EXPECT_DOUBLE_EQ(*a.RetryDelay, 2.5);
  ASSERT_EQ(a.Links.size(), 2u);
  EXPECT_EQ(a.Links[0].Description, "docs");
  EXPECT_EQ(a.Links[0].URL, "https://docs.example/a");
  EXPECT_EQ(a.Links[1].URL, "https://console.example/b");
  ASSERT_EQ(a.QuotaViolations.size(), 1u);
  EXPECT_EQ(a.QuotaViolations[0].Subject, "project:p1");
  EXPECT_EQ(a.QuotaViolations[0].Description, "too many sandboxes");
  ASSERT_EQ(a.FieldViolations.size(), 1u);
  EXPECT_EQ(a.FieldViolations[0].Field, "sandbox.image");
  EXPECT_EQ(a.FieldViolations[0].Description, "required");
  EXPECT_EQ(a.FieldViolations[0].Reason, "MISSING");
  ASSERT_TRUE(a.Resource.has_value());
  EXPECT_EQ(a.Resource->Type, "sandbox.kovra.dev/Sandbox");
  EXPECT_EQ(a.Resource->Name, "projects/p1/sandboxes/s1");
  EXPECT_EQ(a.ApproveURI, "");
  EXPECT_EQ(a.SessionID, "");
}

TEST(FromStatus, ReadsEveryDetailFromTheTrailer) {
  auto s = richStatus();
  // This form takes the code and message apart from the status serialized as bytes, as a gRPC
  // trailer holds it.
  expectRich(*FromStatus(s.code(), s.message(), s.SerializeAsString()));
}

TEST(FromStatus, ReadsAnOperationsStatusMessage) { expectRich(*FromStatus(richStatus())); }

// With no details, Reason is the code's name. With an empty message, message() reads "UNAVAILABLE:
// UNAVAILABLE".
TEST(FromStatus, ReasonDefaultsToTheCodeName) {
  auto a = FromStatus(codes::UNAVAILABLE, "", "");
  EXPECT_EQ(a->Reason, "UNAVAILABLE");
  EXPECT_EQ(a->message(), "UNAVAILABLE: UNAVAILABLE");
  EXPECT_TRUE(a->Metadata.empty());
  EXPECT_FALSE(a->RetryDelay.has_value());
  // Details that are not a status at all are skipped.
  EXPECT_EQ(FromStatus(codes::NOT_FOUND, "gone", "\xff\x01")->Reason, "NOT_FOUND");
}

// Each of the six approval reasons sets ApproveURI to the first link, while the reason
// PERMISSION_DENIED does not. Every link is kept either way.
TEST(FromStatus, ApprovalReasonsTakeTheFirstLink) {
  for (const char* reason :
       {"INTEGRATION_CONNECTION_REQUIRED", "INTEGRATION_CONSENT_REQUIRED", "INTEGRATION_NOT_PERMITTED",
        "DELEGATED_CALLER_NOT_SUPPORTED", "WORKLOAD_INTEGRATION_NOT_ADMITTED", "WORKLOAD_CONNECTION_REQUIRED",
        "PERMISSION_DENIED"}) {
    google::rpc::Status s;
    s.set_code(codes::PERMISSION_DENIED);
    google::rpc::ErrorInfo info;
    info.set_reason(reason);
    addDetail(s, info);
    google::rpc::Help help;
    help.add_links()->set_url("https://approve.example/1");
    help.add_links()->set_url("https://approve.example/2");
    addDetail(s, help);
    auto a = FromStatus(s);
    EXPECT_EQ(a->Links.size(), 2u);
    EXPECT_EQ(a->ApproveURI, std::string(reason) == "PERMISSION_DENIED" ? "" : "https://approve.example/1") << reason;
  }
  // No link, no approval address.
  google::rpc::Status s;
  s.set_code(codes::PERMISSION_DENIED);
  google::rpc::ErrorInfo info;
  info.set_reason("INTEGRATION_CONSENT_REQUIRED");
  addDetail(s, info);
  EXPECT_EQ(FromStatus(s)->ApproveURI, "");
}

// FromError returns an APIError found inside a wrap as the very same object. Cancelled and expired
// contexts become CANCELLED and DEADLINE_EXCEEDED. A wrapped StatusError gives its code and
// details but the outer message, and any other error becomes UNKNOWN.
TEST(FromError, MapsEveryKindOfFailure) {
  EXPECT_EQ(FromError(nullptr), nullptr);

  auto api = std::make_shared<const APIError>(codes::NOT_FOUND, "gone", "SANDBOX_NOT_FOUND");
  EXPECT_EQ(FromError(wrapError("get: gone", api)).get(), api.get());

  auto canceled = Context::withCancel(Context::background());
  canceled->cancel();
  auto a = FromError(wrapError("call: context canceled", canceled->err()));
  EXPECT_EQ(a->Code, codes::CANCELLED);
  EXPECT_EQ(a->Message, "call: context canceled");

  // A zero timeout makes the context expired from the start.
  auto expired = Context::withTimeout(Context::background(), Duration(0));
  a = FromError(expired->err());
  EXPECT_EQ(a->Code, codes::DEADLINE_EXCEEDED);
  EXPECT_EQ(a->Message, "context deadline exceeded");

  auto s = richStatus();
  a = FromError(wrapError("create: busy", make<StatusError>(s.code(), s.message(), s.SerializeAsString())));
  EXPECT_EQ(a->Code, codes::FAILED_PRECONDITION);
  EXPECT_EQ(a->Message, "create: busy");
  EXPECT_EQ(a->Reason, "SANDBOX_BUSY");

  a = FromError(make<StatusError>(codes::UNAVAILABLE, "connection refused"));
  EXPECT_EQ(a->Message, "connection refused");
  EXPECT_EQ(a->Reason, "UNAVAILABLE");

  a = FromError(newError("disk full"));
  EXPECT_EQ(a->Code, codes::UNKNOWN);
  EXPECT_EQ(a->Message, "disk full");
  EXPECT_EQ(a->Reason, "UNKNOWN");
}

TEST(OutcomeUnknown, NamesTheFiveCodes) {
  // Codes 0 through 16 cover every gRPC code, and exactly these five count as outcome unknown.
  for (int c = 0; c <= 16; c++) {
    bool want = c == codes::CANCELLED || c == codes::UNKNOWN || c == codes::DEADLINE_EXCEEDED || c == codes::INTERNAL ||
                c == codes::UNAVAILABLE;
    EXPECT_EQ(OutcomeUnknown(c), want) << CodeName(c);
  }
}

}  // namespace
}  // namespace kovra::client
