/*
 * Builds the `operation` command group and runs its three commands against the google.longrunning
 * Operations service. Each run gets a client for the API chosen by --api, and for get and wait
 * also the operation's full name. It keeps that client in a clientCloser until it returns, makes
 * its requests with the app's context, and passes the result to writeOperation or
 * writeOperationList. Each builder keeps its flags in a shared record, and puts the positional
 * argument into that record just before it runs.
 */
#include "cli/internal/cli/operation.h"

#include "cli/internal/cli/frame/operation.h"

#include <functional>
#include <vector>

#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/errors.h"
#include "cli/internal/client/operations.h"
#include "google/longrunning/operations.grpc.pb.h"
#include "kovra/sandbox/v1/operation.pb.h"
#include "kovra/workloads/v1/operation_metadata.pb.h"

namespace kovra::cli {

namespace lro = google::longrunning;

namespace {

// Reads one operation by its full name into out. get uses it, and so does wait with --wait 0. Any
// error from client::call is returned unchanged.
error getOperation(App& app, client::Client& c, const std::string& name, lro::Operation& out) {
  lro::GetOperationRequest req;
  req.set_name(name);
  return client::call(c, app.ctx, &lro::Operations::Stub::GetOperation, req, &out);
}

}  // namespace

error operationGet(App& app, const operationGetFlags& o) {
  std::unique_ptr<client::Client> c;
  std::string name;
  // The argument may be an id or a full name. operationClientAndName turns it into the name used
  // below and opens a client for the chosen API.
  if (error err = operationClientAndName(app, o.api, o.operation, c, name)) return err;
  // The closer gets c before any request is made and lives until the function returns, output
  // included.
  clientCloser close{c};
  lro::Operation op;
  if (error err = getOperation(app, *c, name, op)) return err;
  return writeOperation(app, op);
}

error operationList(App& app, const operationListFlags& o) {
  std::unique_ptr<client::Client> c;
  if (error err = operationClient(app, o.api, c)) return err;
  clientCloser close{c};
  lro::ListOperationsResponse all;
  // Builds a fresh request for each page. The parent is the client's project, and only the token
  // changes from one page to the next. pageThrough gets --page-token, --all, this fetch and the
  // response that collects the listing.
  std::function<error(const std::string&, lro::ListOperationsResponse&)> fetch =
      [&](const std::string& token, lro::ListOperationsResponse& page) {
        lro::ListOperationsRequest req;
        req.set_name(c->Project);
        req.set_filter(o.list.filter);
        req.set_page_size(o.list.pageSize);
        req.set_page_token(token);
        return client::call(*c, app.ctx, &lro::Operations::Stub::ListOperations, req, &page);
      };
  if (error err = pageThrough(o.list.pageToken, o.list.all, fetch, all)) return err;
  return writeOperationList(app, all);
}

error operationWait(App& app, const operationWaitFlags& o) {
  // A negative duration such as -1s is refused as a usage error before any client is opened. Zero
  // is allowed.
  if (o.wait < Duration(0)) return usageError("--wait takes a duration of 0 or more, not " + durationText(o.wait));
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = operationClientAndName(app, o.api, o.operation, c, name)) return err;
  clientCloser close{c};
  lro::Operation op;
  // With --wait 0 the operation is read once here. Otherwise op takes only its name into
  // client::Wait, and writeOperation prints op as the wait leaves it.
  if (o.wait == Duration(0)) {
    if (error err = getOperation(app, *c, name, op)) return err;
  } else {
    op.set_name(name);
  }
  if (error err = client::Wait(*c, app.ctx, op, o.wait, "")) return err;
  return writeOperation(app, op);
}

std::unique_ptr<command::Command> operationGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <operation>", "Show an operation, by its id or its name");
  // The flag bindings point into this shared record, and the run closure holds its own copy of the
  // pointer, so the record lives as long as the command. The closure captures app by reference, so
  // app must outlive the command.
  auto o = std::make_shared<operationGetFlags>();
  addAPIFlag(*cmd, &o->api);
  // exactArgs(1) makes sure args[0] exists by the time run reads it.
  cmd->args = exactArgs(1);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->operation = args[0];
    return operationGet(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> operationListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list", "List the operations of the project, newest first");
  cmd->description =
      "List the operations of the project, newest first. An operation is kept for 24\n"
      "hours after it ends. --filter takes done, target and create_time.";
  auto o = std::make_shared<operationListFlags>();
  // The list flags are bound to o->list, and operationList passes them into pageThrough and each
  // page request.
  addListFlags(*cmd, o->list, false);
  addAPIFlag(*cmd, &o->api);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>&) -> error { return operationList(app, *o); };
  return cmd;
}

std::unique_ptr<command::Command> operationWaitCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("wait <operation>", "Wait until an operation is done and show it");
  cmd->description =
      "Wait until an operation is done and show it. The command exits 1 when the\n"
      "operation failed, with its error, or when --wait runs out first.";
  auto o = std::make_shared<operationWaitFlags>();
  // The parsed duration goes into o->wait. operationWait checks its sign again before using it.
  cmd->flags().DurationFlag(&o->wait, "wait", 0, defaultWait, "how long to wait in all, in turns of at most 5m");
  addAPIFlag(*cmd, &o->api);
  cmd->args = exactArgs(1);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->operation = args[0];
    return operationWait(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> operationCommand(App& app) {
  // The group has no run of its own. get, list and wait are added in that order.
  auto cmd = std::make_unique<command::Command>("operation", "Read, list and wait for long-running operations");
  cmd->add(operationGetCommand(app));
  cmd->add(operationListCommand(app));
  cmd->add(operationWaitCommand(app));
  return cmd;
}

}  // namespace kovra::cli
