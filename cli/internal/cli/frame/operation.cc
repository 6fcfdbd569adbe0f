#include "cli/internal/cli/frame/operation.h"

#include <vector>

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

namespace kovra::cli {
namespace {

namespace lro = google::longrunning;

template <class Metadata>
operationInfo infoOf(const Metadata& m, const char* api) {
  operationInfo info;
  info.verb = m.verb();
  info.target = m.target();
  if (m.has_create_time()) info.createTime = operationTime{m.create_time().seconds(), m.create_time().nanos()};
  if (m.has_end_time()) info.endTime = operationTime{m.end_time().seconds(), m.end_time().nanos()};
  info.api = api;
  return info;
}

std::string operationTimeText(const std::optional<operationTime>& t) { return t ? timeText(t->seconds, t->nanos) : ""; }

}  // namespace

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

error writeOperation(App& app, const lro::Operation& op) {
  if (app.json()) return writeMessage(app, op);
  operationInfo info = operationMetadata(&op);
  std::vector<row> rows;
  rows.push_back({"name", op.name()});
  rows.push_back({"done", op.done() ? "true" : "false"});
  if (!info.verb.empty()) rows.push_back({"verb", info.verb});
  if (!info.target.empty()) rows.push_back({"target", info.target});
  if (info.createTime) rows.push_back({"created", operationTimeText(info.createTime)});
  if (info.endTime) rows.push_back({"ended", operationTimeText(info.endTime)});
  if (auto a = client::OperationError(&op)) {
    std::string text = a->Reason + ": ";
    text += a->Message.empty() ? client::CodeName(a->Code) + ": " + a->Reason : a->Message;
    rows.push_back({"error", text});
  }
  if (!op.done()) rows.push_back({"wait with", client::waitCommand(op.name(), info.api)});
  return writeRows(appStdout(app), rows);
}

error writeOperationList(App& app, const lro::ListOperationsResponse& resp) {
  if (app.json()) return writeMessage(app, resp);
  std::vector<std::vector<std::string>> items;
  for (const auto& op : resp.operations()) {
    operationInfo info = operationMetadata(&op);
    items.push_back({lastSegment(op.name()), op.done() ? "true" : "false", info.verb, lastSegment(info.target),
                     operationTimeText(info.createTime)});
  }
  if (error err = writeTable(appStdout(app), {"ID", "DONE", "VERB", "TARGET", "CREATED"}, items)) return err;
  return nextPageHint(app, resp.next_page_token());
}

void addAPIFlag(command::Command& cmd, std::string* api) {
  cmd.flags().String(api, "api", 0, "sandbox", "the service whose operation it is: sandbox or workloads");
}

error operationClient(App& app, const std::string& api, std::unique_ptr<client::Client>& out) {
  if (api != "sandbox" && api != "workloads") return usageError("--api takes sandbox or workloads, not " + quote(api));
  return clientFor(app, api, out);
}

error operationClientAndName(App& app, const std::string& api, const std::string& arg,
                             std::unique_ptr<client::Client>& c, std::string& name) {
  if (error err = operationClient(app, api, c)) return err;
  return nameUnder(app, c, "operations", arg, name);
}

}  // namespace kovra::cli
