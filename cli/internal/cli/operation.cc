#include "cli/internal/cli/operation.h"

#include "cli/internal/cli/frame/operation.h"

#include <vector>

#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/errors.h"
#include "cli/internal/client/operations.h"
#include "google/longrunning/operations.grpc.pb.h"
#include "kovra/sandbox/v1/operation.pb.h"
#include "kovra/workloads/v1/operation_metadata.pb.h"

namespace kovra::cli {
namespace {

namespace lro = google::longrunning;

// Closes the client when the command returns.
struct closer {
  std::unique_ptr<client::Client>& c;
  ~closer() { client::Close(c); }
};

error getOperation(App& app, client::Client& c, const std::string& name, lro::Operation& out) {
  lro::GetOperationRequest req;
  req.set_name(name);
  return client::call(c, app.ctx, &google::longrunning::Operations::Stub::GetOperation, req, &out);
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
      if (error err = client::call(*c, app.ctx, &google::longrunning::Operations::Stub::ListOperations, req, &page))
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
    if (o->wait < Duration(0)) return usageError("--wait takes a duration of 0 or more, not " + durationText(o->wait));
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

std::unique_ptr<command::Command> operationCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("operation", "Read, list and wait for long-running operations");
  cmd->add(getCommand(app));
  cmd->add(listCommand(app));
  cmd->add(waitCommand(app));
  return cmd;
}

}  // namespace kovra::cli
