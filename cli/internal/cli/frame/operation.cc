/*
 * Prints long-running operations from both the sandbox and the workloads API, and picks the client
 * an operation command talks to. operationMetadata unpacks whichever of the two metadata types the
 * Any holds into one operationInfo. The row and table views read that info, and its api field
 * names the API for the wait hint. Before JSON output, each operation goes through printable,
 * which unpacks the response by its type URL, clears every image credential anywhere inside it and
 * repacks it. operationClient checks --api before calling clientFor, and operationClientAndName
 * then resolves the argument under operations.
 */
#include "cli/internal/cli/frame/operation.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <vector>

#include "cli/internal/base/url.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/client/errors.h"
#include "cli/internal/client/operations.h"
#include "google/longrunning/operations.pb.h"
#include "kovra/sandbox/v1/operation.pb.h"
#include "kovra/workloads/v1/operation_metadata.pb.h"
#include "proto/registry/descriptors.h"

namespace kovra::cli {
namespace {

namespace lro = google::longrunning;

// Works for both APIs' metadata, since it reads only the fields verb, target, create_time and
// end_time, which both types have.
template <class Metadata>
operationInfo infoOf(const Metadata& m, const char* api) {
  operationInfo info;
  info.verb = m.verb();
  info.target = m.target();
  // A time is kept only when the field is set, so an unset time leaves the optional empty and its
  // row is left out.
  if (m.has_create_time()) info.createTime = operationTime{m.create_time().seconds(), m.create_time().nanos()};
  if (m.has_end_time()) info.endTime = operationTime{m.end_time().seconds(), m.end_time().nanos()};
  info.api = api;
  return info;
}

// An unset time is shown as an empty cell.
std::string operationTimeText(const std::optional<operationTime>& t) { return t ? timeText(t->seconds, t->nanos) : ""; }

}  // namespace

// A null operation, no metadata, a metadata type not listed here or a failed unpack all give the
// default info, whose api is "sandbox".
operationInfo operationMetadata(const lro::Operation* op) {
  if (!op || !op->has_metadata()) return operationInfo{};
  const auto& any = op->metadata();
  if (any.Is<kovra::sandbox::v1::OperationMetadata>()) {
    kovra::sandbox::v1::OperationMetadata m;
    if (any.UnpackTo(&m)) return infoOf(m, "sandbox");
  } else if (any.Is<kovra::workloads::v1::OperationMetadata>()) {
    kovra::workloads::v1::OperationMetadata m;
    if (any.UnpackTo(&m)) return infoOf(m, "workloads");
  }
  return operationInfo{};
}

namespace {

// Clears every registry login (kovra.sandbox.v1.ImageCredential, input only)
// inside m, so that a password never reaches the output whatever resource
// an operation answers.
void clearImageCredentials(google::protobuf::Message& m) {
  // ListFields reports only the fields that are set, so the walk visits only message fields that
  // are present. It clears a credential field as a whole, repeated or single. Any other message
  // field, including each element of a repeated one, is walked recursively.
  const auto* refl = m.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->message_type()->full_name() == "kovra.sandbox.v1.ImageCredential") {
      refl->ClearField(&m, f);
    } else if (f->is_repeated()) {
      for (int i = 0; i < refl->FieldSize(m, f); i++) clearImageCredentials(*refl->MutableRepeatedMessage(&m, f, i));
    } else {
      clearImageCredentials(*refl->MutableMessage(&m, f));
    }
  }
}

// The operation with the registry logins of its response cleared.
lro::Operation printable(const lro::Operation& op) {
  // Works on a copy, so the caller's operation is never changed.
  lro::Operation out = op;
  if (!out.has_response()) return out;
  // The message type is the part of the type URL after its last slash:
  // "type.googleapis.com/kovra.sandbox.v1.Sandbox" gives kovra.sandbox.v1.Sandbox.
  const auto* type = kovra::proto::generatedPool()->FindMessageTypeByName(
      out.response().type_url().substr(out.response().type_url().rfind('/') + 1));
  // When the type is unknown to the generated pool, or the unpack fails, the operation is returned
  // as it came.
  if (type == nullptr) return out;
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
  if (!out.response().UnpackTo(m.get())) return out;
  clearImageCredentials(*m);
  out.mutable_response()->PackFrom(*m);
  return out;
}

}  // namespace

// The JSON view goes through printable. The text rows never include the response, so that path
// needs no clearing.
error writeOperation(App& app, const lro::Operation& op) {
  if (app.json()) return writeMessage(app, printable(op));
  // checkTimes runs before any row is built, and its error stops the text view.
  if (error err = checkTimes(op)) return err;
  operationInfo info = operationMetadata(&op);
  std::vector<row> rows;
  rows.push_back({"name", op.name()});
  rows.push_back({"done", op.done() ? "true" : "false"});
  if (!info.verb.empty()) rows.push_back({"verb", info.verb});
  if (!info.target.empty()) rows.push_back({"target", info.target});
  if (info.createTime) rows.push_back({"created", operationTimeText(info.createTime)});
  if (info.endTime) rows.push_back({"ended", operationTimeText(info.endTime)});
  // The error row reads "REASON: message", or "REASON: CODE: REASON" when the error has no
  // message.
  if (auto a = client::OperationError(&op)) {
    std::string text = a->Reason + ": ";
    text += a->Message.empty() ? client::CodeName(a->Code) + ": " + a->Reason : a->Message;
    rows.push_back({"error", text});
  }
  // A finished operation gets no wait hint. For a pending one, the hint's command names the API
  // the metadata came from.
  if (!op.done()) rows.push_back({"wait with", client::waitCommand(op.name(), info.api)});
  return writeRows(appStdout(app), rows);
}

// Each operation in the JSON page is cleared the same way writeOperation clears a single one.
error writeOperationList(App& app, const lro::ListOperationsResponse& resp) {
  if (app.json()) {
    lro::ListOperationsResponse out = resp;
    for (auto& op : *out.mutable_operations()) op = printable(op);
    return writeMessage(app, out);
  }
  if (error err = checkTimes(resp)) return err;
  std::vector<std::vector<std::string>> items;
  for (const auto& op : resp.operations()) {
    operationInfo info = operationMetadata(&op);
    // The table shows only the last path segment of the operation name and of the target.
    items.push_back({lastSegment(op.name()), op.done() ? "true" : "false", info.verb, lastSegment(info.target),
                     operationTimeText(info.createTime)});
  }
  if (error err = writeTable(appStdout(app), {"ID", "DONE", "VERB", "TARGET", "CREATED"}, items)) return err;
  // The next-page note follows the table, so it comes only after every row is written.
  return nextPageHint(app, resp.next_page_token());
}

void addAPIFlag(command::Command& cmd, std::string* api) {
  // The flag defaults to "sandbox". Its value is checked only when operationClient runs.
  cmd.flags().String(api, "api", 0, "sandbox", "the service whose operation it is: sandbox or workloads");
}

error operationClient(App& app, const std::string& api, std::unique_ptr<client::Client>& out) {
  // Only the exact strings are accepted; case and spaces are not forgiven.
  if (api != "sandbox" && api != "workloads") return usageError("--api takes sandbox or workloads, not " + quoteGiven(api));
  return clientFor(app, api, out);
}

error operationClientAndName(App& app, const std::string& api, const std::string& arg,
                             std::unique_ptr<client::Client>& c, std::string& name) {
  if (error err = operationClient(app, api, c)) return err;
  // The client must exist before the argument can be resolved into a name under operations.
  return nameUnder(app, c, "operations", arg, name);
}

}  // namespace kovra::cli
