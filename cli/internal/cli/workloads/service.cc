// The service and worker groups. The two families run the same handlers over
// their own messages and calls (a kind record below); a service alone has an
// ingress access.
#include "cli/internal/cli/workloads/service.h"

#include <grpcpp/channel.h>

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/workloads/kinds_output.h"
#include "cli/internal/cli/workloads/workload_calls.h"
#include "cli/internal/cli/workloads/workloads.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "kovra/sandbox/v1/resources.pb.h"
#include "kovra/workloads/v1/service_service.grpc.pb.h"
#include "kovra/workloads/v1/worker_service.grpc.pb.h"

namespace kovra::cli {

namespace wv1 = kovra::workloads::v1;
namespace sv1 = kovra::sandbox::v1;

// Counts only the words before `--`. argsLenAtDash gives the index where the dash fell, and a
// negative value means no dash, so then every word counts. With max 1: `create web -- run x` gives
// at=1 and passes, while `create a b` with no dash gives before=2 and fails.
command::ArgRule dashArgs(int max) {
  return [max](const command::Command& cmd, const std::vector<std::string>& args) -> error {
    int at = cmd.argsLenAtDash();
    int before = at < 0 ? static_cast<int>(args.size()) : at;
    if (before > max)
      return usageError(quotedPath(cmd) + " takes at most " + std::to_string(max) + " argument(s) before --, got " +
                        std::to_string(before));
    return nullptr;
  };
}

// Binds the service kind word and writeService to finishWorkload, which does the shared
// wait-and-print work; finishWorker below differs only in those two arguments. serviceKind::finish
// points here, so workloadLifecycle reaches it through the kind record.
error finishService(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                    Duration wait, const std::string& requestID, const std::string& fallbackName) {
  return finishWorkload(app, ctx, c, op, wait, requestID, fallbackName, "Service", writeService);
}

error finishWorker(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                   Duration wait, const std::string& requestID, const std::string& fallbackName) {
  return finishWorkload(app, ctx, c, op, wait, requestID, fallbackName, "Worker", writeWorker);
}

namespace {

// The --access word as a PortAccess.
error parseAccess(const std::string& value, int& out) {
  // Hands the word to enumFlag with the PORT_ACCESS_ prefix and the PortAccess descriptor, naming
  // the flag "access" in its errors. The result comes back as an int, which callers cast to
  // sv1::PortAccess.
  return enumFlag("access", value, "PORT_ACCESS_", sv1::PortAccess_descriptor(), out);
}

// What differs between the service and the worker family: the calls (their
// messages follow from them), the words, the resource field of the create
// and update requests, and the views.
struct serviceKind {
  using Stub = wv1::ServiceService::Stub;
  // Pointers to the stub's member functions. requestOf, responseOf and callTypes derive the
  // message types from them, so the templates below never name a service or worker message
  // themselves.
  static constexpr auto Create = &Stub::CreateService;
  static constexpr auto Get = &Stub::GetService;
  static constexpr auto List = &Stub::ListServices;
  static constexpr auto Update = &Stub::UpdateService;
  static constexpr auto Start = &Stub::StartService;
  static constexpr auto Stop = &Stub::StopService;
  static constexpr auto Delete = &Stub::DeleteService;
  // Read only through if constexpr, in workloadUpdate, createCommand and updateCommand. Only a
  // kind with this true gets the --access flag, the ingress write and the longer usage message.
  static constexpr bool hasAccess = true;
  // word fills usage lines and summaries, as in "get <service>"; collection goes to
  // workloadClientAndName when a name is resolved, and into the list summary.
  static constexpr const char* word = "service";
  static constexpr const char* collection = "services";
  // Overloaded on the request type, so a template reaches the resource inside either a create or
  // an update request through the one name K::resource.
  static wv1::Service* resource(wv1::CreateServiceRequest& r) { return r.mutable_service(); }
  static wv1::Service* resource(wv1::UpdateServiceRequest& r) { return r.mutable_service(); }
  static void setID(wv1::CreateServiceRequest& r, const std::string& id) { r.set_service_id(id); }
  // An empty --access returns before touching ingress, so no ingress message is created. A word
  // that parseAccess rejects returns its error, and the resource is left unchanged.
  static error setCreateFields(wv1::Service& r, const workloadCreateOptions& o) {
    if (o.access.empty()) return nullptr;
    int access = 0;
    if (error err = parseAccess(o.access, access)) return err;
    r.mutable_ingress()->set_access(static_cast<sv1::PortAccess>(access));
    return nullptr;
  }
  // The views the shared templates print with after get, list and update, and the finisher that
  // workloadLifecycle hands its operation to.
  static constexpr auto write = &writeService;
  static constexpr auto writeList = &writeServiceList;
  static constexpr auto finish = &finishService;
};

// Same members as serviceKind, so every template below compiles for both kinds. Workers have no
// ingress, so hasAccess is false and setCreateFields writes nothing and never fails.
struct workerKind {
  using Stub = wv1::WorkerService::Stub;
  static constexpr auto Create = &Stub::CreateWorker;
  static constexpr auto Get = &Stub::GetWorker;
  static constexpr auto List = &Stub::ListWorkers;
  static constexpr auto Update = &Stub::UpdateWorker;
  static constexpr auto Start = &Stub::StartWorker;
  static constexpr auto Stop = &Stub::StopWorker;
  static constexpr auto Delete = &Stub::DeleteWorker;
  static constexpr bool hasAccess = false;
  static constexpr const char* word = "worker";
  static constexpr const char* collection = "workers";
  static wv1::Worker* resource(wv1::CreateWorkerRequest& r) { return r.mutable_worker(); }
  static wv1::Worker* resource(wv1::UpdateWorkerRequest& r) { return r.mutable_worker(); }
  static void setID(wv1::CreateWorkerRequest& r, const std::string& id) { r.set_worker_id(id); }
  static error setCreateFields(wv1::Worker&, const workloadCreateOptions&) { return nullptr; }
  static constexpr auto write = &writeWorker;
  static constexpr auto writeList = &writeWorkerList;
  static constexpr auto finish = &finishWorker;
};

// Builds a masked update. commonPaths turns the set flags into the description, the labels and
// mask paths, and the access check adds its own path. All checks run before workloadClientAndName,
// so a usage error returns without opening a client.
template <class K>
error workloadUpdate(App& app, command::Command& cmd, const std::string& arg, const workloadUpdateOptions& o) {
  std::string description;
  std::optional<std::map<std::string, std::string>> labels;
  std::vector<std::string> paths;
  if (error err = o.commonPaths(cmd, description, labels, paths)) return err;
  requestOf<K::Update> req;
  auto* r = K::resource(req);
  // Written whatever the flags; only whether "description" landed in paths, as chosen by
  // commonPaths, decides if it is part of the mask.
  r->set_description(description);
  // labels holds a value only when commonPaths filled it. Left empty, it adds no labels to the
  // resource.
  if (labels) r->mutable_labels()->insert(labels->begin(), labels->end());
  r->set_etag(o.etag);
  if constexpr (K::hasAccess) {
    // Keyed on cmd.changed rather than on an empty string, unlike setCreateFields. So an explicit
    // `--access ''` still reaches parseAccess and fails there instead of being ignored.
    if (cmd.changed("access")) {
      int access = 0;
      if (error err = parseAccess(o.access, access)) return err;
      r->mutable_ingress()->set_access(static_cast<sv1::PortAccess>(access));
      paths.push_back("ingress.access");
    }
    // An update with no mask path is refused as a usage error, before any connection is made.
    if (paths.empty())
      return usageError(quotedPath(cmd) +
                        " writes at least one of --description, --label, --clear-labels and --access");
  } else {
    if (paths.empty())
      return usageError(quotedPath(cmd) + " writes at least one of --description, --label and --clear-labels");
  }
  std::unique_ptr<client::Client> c;
  // The resolved name is written straight into the resource's name field, which is how the update
  // request says which resource it targets.
  if (error err = workloadClientAndName(app, K::collection, arg, c, *r->mutable_name())) return err;
  // Closes c when this scope ends, on every return below, including the call's error path.
  clientCloser closer{c};
  for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
  req.set_request_id(client::RequestID(o.requestID));
  // The update's answer is read into the Get response type, the resource itself, so K::write
  // prints it the same way `get` does.
  responseOf<K::Get> answer;
  if (error err = client::call(*c, app.ctx, K::Update, req, &answer)) return err;
  return K::write(app, answer);
}

// Checks --wait before connecting. One request ID serves the call, MutationError and the finisher,
// so a failure and the later wait both report the same ID. The lambda is generic, so each branch
// of the ternary gets its own instance for its method.
template <class K>
error workloadLifecycle(App& app, const std::string& verb, const std::string& arg, const conditionalOptions& o) {
  if (error err = checkWait(o.wait)) return err;
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = workloadClientAndName(app, K::collection, arg, c, name)) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  google::longrunning::Operation op;
  // start and stop send the same fields.
  auto send = [&](auto method) {
    // callTypes derives the request type from the member-pointer type, so StartService and
    // StopService each get their own request message here.
    typename callTypes<decltype(method)>::request req;
    req.set_name(name);
    req.set_etag(o.etag);
    req.set_request_id(requestID);
    return client::call(*c, app.ctx, method, req, &op);
  };
  // Any verb other than "start" sends Stop; lifecycleCommand is only built with "start" and
  // "stop".
  if (error err = verb == "start" ? send(K::Start) : send(K::Stop)) return client::MutationError(err, requestID);
  // The resolved name goes in as fallbackName, for when the operation itself names no resource.
  return K::finish(app, app.ctx, *c, op, o.wait, requestID, name);
}

// The usage line allows an optional id plus a command after `--`, and dashArgs(1) enforces the
// single id. The options live in a shared_ptr because the flags are bound to fields of *o, and the
// run closure keeps *o alive after this function returns.
template <class K>
std::unique_ptr<command::Command> createCommand(App& app, const std::string& summary, const std::string& help) {
  auto cmd = std::make_unique<command::Command>(std::string("create [") + K::word + "-id] [-- command ...]", summary);
  cmd->description = help;
  cmd->args = dashArgs(1);
  auto o = std::make_shared<workloadCreateOptions>();
  addWorkloadCreateFlags(*cmd, *o);
  if constexpr (K::hasAccess)
    cmd->flags().String(&o->access, "access", 0, "",
                        "who may reach the service's host: private or public (default private)");
  // app is captured by reference, so it must outlive the command tree.
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    return workloadCreate<K>(app, self, args, *o);
  };
  return cmd;
}

// exactArgs(1) guarantees args[0] exists before the run closure reads it.
template <class K>
std::unique_ptr<command::Command> getCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(std::string("get <") + K::word + ">",
                                                std::string("Show a ") + K::word + ", by its id or its name");
  cmd->args = exactArgs(1);
  cmd->run = [&app](command::Command&, const std::vector<std::string>& args) -> error {
    return workloadGet<K>(app, args[0]);
  };
  return cmd;
}

// No positional rule is set here. The paging, filter and order flags reach workloadList only
// through the shared listOptions.
template <class K>
std::unique_ptr<command::Command> listCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list", std::string("List the ") + K::collection + " of the project");
  auto o = std::make_shared<listOptions>();
  addListFlags(*cmd, *o, true);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>&) -> error {
    return workloadList<K>(app, *o);
  };
  return cmd;
}

// The run closure passes self, so workloadUpdate can ask the command which flags were changed. The
// --access flag has no default text here, since an update leaves access alone unless the flag is
// given.
template <class K>
std::unique_ptr<command::Command> updateCommand(App& app, const std::string& summary, const std::string& help) {
  auto cmd = std::make_unique<command::Command>(std::string("update <") + K::word + ">", summary);
  cmd->description = help;
  cmd->args = exactArgs(1);
  auto o = std::make_shared<workloadUpdateOptions>();
  addWorkloadUpdateFlags(*cmd, *o);
  if constexpr (K::hasAccess)
    cmd->flags().String(&o->access, "access", 0, "", "who may reach the service's host: private or public");
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    return workloadUpdate<K>(app, self, args[0], *o);
  };
  return cmd;
}

// verb is captured by value, because the parameter reference dies when this function returns while
// the closure lives on.
template <class K>
std::unique_ptr<command::Command> lifecycleCommand(App& app, const std::string& verb, const std::string& summary) {
  auto cmd = std::make_unique<command::Command>(verb + " <" + K::word + ">", summary);
  cmd->args = exactArgs(1);
  auto o = std::make_shared<conditionalOptions>();
  addConditionalFlags(*cmd, *o, K::word);
  cmd->run = [&app, o, verb](command::Command&, const std::vector<std::string>& args) -> error {
    return workloadLifecycle<K>(app, verb, args[0], *o);
  };
  return cmd;
}

// Uses the same conditional flags as start and stop (etag, request ID and wait), labelled with the
// kind word.
template <class K>
std::unique_ptr<command::Command> deleteCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      std::string("delete <") + K::word + ">",
      std::string("Delete a ") + K::word + " with its instances, revisions and rollouts");
  cmd->args = exactArgs(1);
  auto o = std::make_shared<conditionalOptions>();
  addConditionalFlags(*cmd, *o, K::word);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return workloadDelete<K>(app, args[0], *o);
  };
  return cmd;
}

}  // namespace

// Each subcommand is the shared template instantiated with serviceKind; only the help texts are
// written out per family.
std::unique_ptr<command::Command> serviceCommand(App& app) {
  auto group = std::make_unique<command::Command>("service", "Create, read, update, start, stop and delete services");
  group->add(
      createCommand<serviceKind>(app, "Create a service and wait until it is created",
                                 "Create a service in the project. With a revision's flags, or a command after --,\n"
                                 "it also creates its first revision and rolls all traffic out to it, and the\n"
                                 "command waits for that rollout. The command is safe to repeat with the same\n"
                                 "--request-id."));
  group->add(getCommand<serviceKind>(app));
  group->add(listCommand<serviceKind>(app));
  group->add(
      updateCommand<serviceKind>(app, "Update the description, the labels or the access of a service",
                                 "Update the description, the labels or the ingress access of a service. What its\n"
                                 "instances run changes with a revision and a rollout: kovra deploy."));
  group->add(
      lifecycleCommand<serviceKind>(app, "start", "Start a stopped service and wait until its instances are healthy"));
  group->add(lifecycleCommand<serviceKind>(app, "stop", "Stop a service and wait until its instances are stopped"));
  group->add(deleteCommand<serviceKind>(app));
  return group;
}

// Mirrors serviceCommand with workerKind, so neither create nor update gets an --access flag.
std::unique_ptr<command::Command> workerCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "worker", "Create, read, update, start, stop and delete workers: workloads that pull their work");
  group->add(
      createCommand<workerKind>(app, "Create a worker and wait until it is created",
                                "Create a worker in the project: a long-running workload with no host that pulls\n"
                                "its work. With a revision's flags, or a command after --, it also creates its\n"
                                "first revision and rolls it out, and the command waits until its instances\n"
                                "(--instances, default 1) are ready. The command is safe to repeat with the same\n"
                                "--request-id."));
  group->add(getCommand<workerKind>(app));
  group->add(listCommand<workerKind>(app));
  group->add(updateCommand<workerKind>(app, "Update the description or the labels of a worker",
                                       "Update the description or the labels of a worker. What its instances run, and\n"
                                       "how many, changes with a revision and a rollout: kovra deploy --worker."));
  group->add(
      lifecycleCommand<workerKind>(app, "start", "Start a stopped worker and wait until its instances are ready"));
  group->add(lifecycleCommand<workerKind>(app, "stop", "Stop a worker: its instances get SIGTERM, then stop"));
  group->add(deleteCommand<workerKind>(app));
  return group;
}

}  // namespace kovra::cli
