#include "cli/internal/cli/operation.h"

#include <vector>

#include "cli/internal/cli/client_for.h"
#include "cli/internal/cli/output.h"
#include "cli/internal/cli/proto_json.h"
#include "cli/internal/cli/resource_output.h"
#include "cli/internal/cli/root.h"
#include "cli/internal/cli/sandbox_shared.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/errors.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/stubs.h"
#include "kovra/sandbox/v1/operation.pb.h"
#include "kovra/workloads/v1/operation_metadata.pb.h"

namespace kovra::cli {
namespace {

namespace lro = google::longrunning;

constexpr const char* getMethod = "/google.longrunning.Operations/GetOperation";
constexpr const char* listMethod = "/google.longrunning.Operations/ListOperations";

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

std::string lastSegment(const std::string& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string timeOf(const std::optional<operationTime>& t) { return t ? timeText(t->seconds, t->nanos) : ""; }

// Closes the client when the command returns.
struct closer {
  std::unique_ptr<client::Client>& c;
  ~closer() { client::Close(c); }
};

error getOperation(App& app, client::Client& c, const std::string& name, lro::Operation& out) {
  lro::GetOperationRequest req;
  req.set_name(name);
  return client::Unary(c, app.ctx, getMethod,
                       [&](grpc::ClientContext* cc) { return c.stubs().Operations->GetOperation(cc, req, &out); });
}

struct apiFlag {
  std::string api;
};

std::unique_ptr<command::Command> getCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <operation>", "Show an operation, by its id or its name");
  auto o = std::make_shared<apiFlag>();
  addAPIFlag(*cmd, &o->api);
  cmd->args = exactArgs(1);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    std::unique_ptr<client::Client> c;
    std::string name;
    if (error err = operationClientAndName(app, o->api, args[0], c, name)) return err;
    closer close{c};
    lro::Operation op;
    if (error err = getOperation(app, *c, name, op)) return err;
    return writeOperation(app, op);
  };
  return cmd;
}

struct listFlags {
  listOptions list;
  std::string api;
};

std::unique_ptr<command::Command> listCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list", "List the operations of the project, newest first");
  cmd->description =
      "List the operations of the project, newest first. An operation is kept for 24\n"
      "hours after it ends. --filter takes done, target and create_time.";
  auto o = std::make_shared<listFlags>();
  addListFlags(*cmd, o->list, false);
  addAPIFlag(*cmd, &o->api);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>&) -> error {
    std::unique_ptr<client::Client> c;
    if (error err = operationClient(app, o->api, c)) return err;
    closer close{c};
    lro::ListOperationsResponse all;
    std::string token = o->list.pageToken;
    for (;;) {
      lro::ListOperationsRequest req;
      req.set_name(c->Project);
      req.set_filter(o->list.filter);
      req.set_page_size(o->list.pageSize);
      req.set_page_token(token);
      lro::ListOperationsResponse page;
      if (error err = client::Unary(*c, app.ctx, listMethod, [&](grpc::ClientContext* cc) {
            return c->stubs().Operations->ListOperations(cc, req, &page);
          }))
        return err;
      for (auto& op : *page.mutable_operations()) *all.add_operations() = std::move(op);
      all.set_next_page_token(page.next_page_token());
      token = page.next_page_token();
      if (!o->list.all || token.empty()) break;
    }
    return writeOperationList(app, all);
  };
  return cmd;
}

struct waitFlags {
  Duration wait{0};
  std::string api;
};

std::unique_ptr<command::Command> waitCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("wait <operation>", "Wait until an operation is done and show it");
  cmd->description =
      "Wait until an operation is done and show it. The command exits 1 when the\n"
      "operation failed, with its error, or when --wait runs out first.";
  auto o = std::make_shared<waitFlags>();
  cmd->flags().DurationFlag(&o->wait, "wait", 0, defaultWait, "how long to wait in all, in turns of at most 5m");
  addAPIFlag(*cmd, &o->api);
  cmd->args = exactArgs(1);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    if (o->wait < Duration(0))
      return usageError("--wait takes a duration of 0 or more, not " + durationText(o->wait));
    std::unique_ptr<client::Client> c;
    std::string name;
    if (error err = operationClientAndName(app, o->api, args[0], c, name)) return err;
    closer close{c};
    lro::Operation op;
    if (o->wait == Duration(0)) {
      if (error err = getOperation(app, *c, name, op)) return err;
    } else {
      op.set_name(name);
    }
    if (error err = client::Wait(*c, app.ctx, op, o->wait, "")) return err;
    return writeOperation(app, op);
  };
  return cmd;
}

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
  if (info.createTime) rows.push_back({"created", timeOf(info.createTime)});
  if (info.endTime) rows.push_back({"ended", timeOf(info.endTime)});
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
                     timeOf(info.createTime)});
  }
  if (error err = writeTable(appStdout(app), {"ID", "DONE", "VERB", "TARGET", "CREATED"}, items)) return err;
  return nextPageHint(app, resp.next_page_token());
}

void addAPIFlag(command::Command& cmd, std::string* api) {
  cmd.flags().String(api, "api", 0, "sandbox", "the service whose operation it is: sandbox or workloads");
}

error operationClient(App& app, const std::string& api, std::unique_ptr<client::Client>& out) {
  if (api != "sandbox" && api != "workloads")
    return usageError("--api takes sandbox or workloads, not " + quote(api));
  return clientFor(app, api, out);
}

error operationClientAndName(App& app, const std::string& api, const std::string& arg,
                             std::unique_ptr<client::Client>& c, std::string& name) {
  if (error err = operationClient(app, api, c)) return err;
  return nameUnder(app, c, "operations", arg, name);
}

std::unique_ptr<command::Command> operationCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("operation", "Read, list and wait for long-running operations");
  cmd->add(getCommand(app));
  cmd->add(listCommand(app));
  cmd->add(waitCommand(app));
  return cmd;
}

}  // namespace kovra::cli
