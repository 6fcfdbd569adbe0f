// The revision and rollout groups and the calls they share with deploy.
#include "cli/internal/cli/workloads/revision.h"

#include <grpcpp/channel.h>

#include <charconv>
#include <functional>
#include <limits>

#include "cli/internal/base/url.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/workloads/kinds_output.h"
#include "cli/internal/cli/workloads/revision_builder.h"
#include "cli/internal/cli/workloads/service.h"
#include "cli/internal/cli/workloads/workloads.h"
#include "cli/internal/cli/workloads/workloads_output.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "kovra/workloads/v1/revision_service.grpc.pb.h"
#include "kovra/workloads/v1/rollout_service.grpc.pb.h"

namespace kovra::cli {

namespace wv1 = kovra::workloads::v1;

// Appended to the usage line of each revision and rollout subcommand: the flags that pick the
// workload whose children the command reads or creates.
const char* const selectorUsage = "(--service <id> | --agent <id> | --job <id> | --worker <id>)";

// Sends the request, then hands the returned long-running operation to waitWorkload, which either
// waits for the Revision or prints the operation and sets printed. out is assigned only after both
// steps succeed, so on any error the caller's out keeps what it held.
error createRevision(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& parent,
                     const std::string& revisionID, const wv1::Revision& rev,
                     const std::optional<std::vector<std::string>>& paths, const std::string& requestID, Duration wait,
                     wv1::Revision& out, bool& printed) {
  // Reset before anything can fail, so a true left in the caller's variable from an earlier call
  // cannot pass through an early return.
  printed = false;
  wv1::CreateRevisionRequest req;
  req.set_parent(parent);
  *req.mutable_revision() = rev;
  req.set_revision_id(revisionID);
  req.set_request_id(requestID);
  // mutable_update_mask is what makes the mask present, so an engaged optional holding no paths
  // still sends an empty mask, while std::nullopt leaves update_mask unset.
  if (paths) {
    auto* mask = req.mutable_update_mask();
    for (const auto& p : *paths) mask->add_paths(p);
  }
  google::longrunning::Operation op;
  // MutationError wraps the failure with the request id, so the message can tell the user which id
  // to repeat the call with.
  if (error err = client::call(c, ctx, &wv1::RevisionService::Stub::CreateRevision, req, &op))
    return client::MutationError(err, requestID);
  wv1::Revision created;
  if (error err = waitWorkload(app, ctx, c, op, wait, requestID, "", "Revision", &created, printed)) return err;
  out = std::move(created);
  return nullptr;
}

error createRollout(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& parent,
                    const std::string& rolloutID, const wv1::Rollout& rollout, const std::string& requestID,
                    Duration wait, wv1::Rollout& out, bool& printed, const std::string& resumeID) {
  printed = false;
  // advice refers to one of the two parameters: errors and wait advice name it, while the request
  // itself always carries requestID. Example: a caller passing requestID "a" and resumeID "b"
  // sends "a" but every error it returns names "b".
  const std::string& advice = resumeID.empty() ? requestID : resumeID;
  wv1::CreateRolloutRequest req;
  req.set_parent(parent);
  *req.mutable_rollout() = rollout;
  req.set_rollout_id(rolloutID);
  req.set_request_id(requestID);
  google::longrunning::Operation op;
  if (error err = client::call(c, ctx, &wv1::RolloutService::Stub::CreateRollout, req, &op))
    return client::MutationError(err, advice);
  wv1::Rollout created;
  if (error err = waitWorkload(app, ctx, c, op, wait, advice, "", "Rollout", &created, printed)) return err;
  out = std::move(created);
  return nullptr;
}

// Two routes. With no '/' in arg, or with any selector flag given, the selector connects and
// childName builds the name under that workload; otherwise arg is taken as the full name and a
// plain workloads client is opened. Example: "r1" with --service s is named under s, while an arg
// holding '/' with no selector is sent as it is.
error childClientAndName(App& app, const workloadFlags& selectors, const std::string& collection,
                         const std::string& arg, std::unique_ptr<client::Client>& c, std::string& name) {
  bool anySelector =
      !selectors.service.empty() || !selectors.agent.empty() || !selectors.job.empty() || !selectors.worker.empty();
  // A selector given wins even over an arg that holds '/', so that arg also goes through
  // childName.
  if (arg.find('/') == std::string::npos || anySelector) {
    std::string workload;
    if (error err = selectors.connect(app, c, workload)) return err;
    // connect has already opened c, so on a naming error it is closed and reset here; Close's own
    // result is dropped so the naming error is the one returned.
    if (error err = childName(workload, collection, arg, name)) {
      (void)client::Close(c);
      c.reset();
      return err;
    }
    return nullptr;
  }
  if (error err = clientFor(app, "workloads", c)) return err;
  name = arg;
  return nullptr;
}

namespace {

// A decimal integer, optionally signed, within 32 bits.
bool parsePercent(const std::string& text, int32_t& out) {
  // Works on a copy so the caller's text is untouched; one leading '+' is dropped because
  // std::from_chars does not accept a plus sign.
  std::string digits = text;
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  // Fails an empty value, as "r1=" or a lone "+" leave, and a doubled sign such as "++5".
  if (digits.empty() || digits[0] == '+') return false;
  const char* end = digits.data() + digits.size();
  // from_chars accepts a leading '-', so "-5" parses here and is refused by the caller's range
  // check; a value beyond int32 sets result_out_of_range and fails.
  auto [ptr, ec] = std::from_chars(digits.data(), end, out, 10);
  // Trailing text fails as well: "50%" stops at '%', so ptr is not end.
  return ec == std::errc() && ptr == end;
}

}  // namespace

// When revision is set the traffic values are not read at all; rolloutCreate makes sure only one
// of the two is given.
error parseTraffic(const std::string& workload, const std::string& revision, const std::vector<std::string>& traffic,
                   std::vector<wv1::TrafficTarget>& out) {
  // out starts empty each call; on an error it still holds the targets parsed before the bad
  // value.
  out.clear();
  // --revision gives one target with all the traffic: "r1" becomes its name under the workload
  // with percent 100.
  if (!revision.empty()) {
    wv1::TrafficTarget t;
    if (error err = childName(workload, "revisions", revision, *t.mutable_revision())) return err;
    t.set_percent(100);
    out.push_back(std::move(t));
    return nullptr;
  }
  // Each value splits at its first '=': "r1=60" gives revision "r1" at 60, while "=60", "r1" with
  // no '=', "r1=abc", "r1=-5" and "r1=101" are usage errors. The text before '=' is named under
  // the workload by childName.
  for (const auto& value : traffic) {
    auto eq = value.find('=');
    int32_t percent = 0;
    if (eq == std::string::npos || eq == 0 || !parsePercent(value.substr(eq + 1), percent) || percent < 0 ||
        percent > 100)
      return usageError("--traffic takes revision=percent with a percent from 0 to 100, not " + quoteGiven(value));
    wv1::TrafficTarget t;
    if (error err = childName(workload, "revisions", value.substr(0, eq), *t.mutable_revision())) return err;
    t.set_percent(percent);
    out.push_back(std::move(t));
  }
  return nullptr;
}

// An empty base_revision is left empty, which is what lets revisionCreate fill in the workload's
// latest revision afterwards.
error resolveRevisionNames(const std::string& workload, wv1::Revision& rev) {
  if (rev.base_revision().empty()) return nullptr;
  std::string name;
  if (error err = childName(workload, "revisions", rev.base_revision(), name)) return err;
  rev.set_base_revision(name);
  return nullptr;
}

namespace {

// Each command factory keeps one of these option structs in a shared_ptr captured by its run
// lambda, so the flag parser's pointers into the fields stay valid after the factory returns.
struct revisionCreateOptions {
  workloadFlags workload;
  revisionOptions revision;
  std::string requestID;
  Duration wait{0};
};

// revision and traffic are alternatives: rolloutCreate refuses both given and neither given.
struct rolloutCreateOptions {
  workloadFlags workload;
  std::vector<std::string> traffic;
  std::string revision;
  std::string description;
  std::string requestID;
  Duration wait{0};
};

// One struct serves both revision list and rollout list through listChildren.
struct childListOptions {
  workloadFlags workload;
  listOptions list;
};

// Cancel binds no wait, only the request id.
struct rolloutCancelOptions {
  workloadFlags workload;
  std::string requestID;
};

// Order matters: the flags are built into a Revision and the wait checked before connecting, so a
// usage error costs no connection; the base revision is then named, possibly fetched, and merged
// before the create is sent.
error revisionCreate(App& app, command::Command& cmd, const std::vector<std::string>& args, revisionCreateOptions& o) {
  std::vector<std::string> before, after;
  // before[0], when present, is the revision id; after holds the command words written after --.
  splitDash(cmd, args, before, after);
  wv1::Revision rev;
  std::optional<std::vector<std::string>> paths;
  if (error err = build(o.revision, app, cmd, after, rev, paths)) return err;
  if (error err = checkWait(o.wait)) return err;
  std::unique_ptr<client::Client> c;
  std::string workload;
  if (error err = o.workload.connect(app, c, workload)) return err;
  // clientCloser closes c on every return below.
  clientCloser closer{c};
  // A base revision given by id is turned into its name under the workload before mergeBase or the
  // server sees it.
  if (error err = resolveRevisionNames(workload, rev)) return err;
  // Only env or secret edits need a base to merge onto; with neither a base revision nor a spec,
  // the workload's latest revision becomes the base. Example: --service s --env A=1 alone fetches
  // s's latest_revision and sets it as base.
  if (rev.base_revision().empty() && o.revision.spec.empty() && editsBase(o.revision, cmd)) {
    std::string latest;
    if (error err = latestRevision(app.ctx, *c, workload, o.workload, latest)) return err;
    rev.set_base_revision(latest);
  }
  // mergeBase fetches that base and folds its env and secrets into rev; with a spec or no base it
  // does nothing.
  if (error err = mergeBase(o.revision, app.ctx, *c, cmd, rev)) return err;
  std::string requestID = client::RequestID(o.requestID);
  wv1::Revision created;
  bool printed = false;
  // An empty string is sent as the revision id when no positional argument precedes --.
  if (error err = createRevision(app, app.ctx, *c, workload, before.empty() ? "" : before[0], rev, paths, requestID,
                                 o.wait, created, printed))
    return err;
  // When waitWorkload printed the operation instead of waiting, the revision itself is not written
  // a second time.
  if (printed) return nullptr;
  return writeRevision(app, created);
}

error revisionGet(App& app, const workloadFlags& w, const std::string& arg) {
  std::unique_ptr<client::Client> c;
  wv1::GetRevisionRequest req;
  // childClientAndName writes the name straight into the request and opens the client the call
  // below uses.
  if (error err = childClientAndName(app, w, "revisions", arg, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  wv1::Revision answer;
  if (error err = client::call(*c, app.ctx, &wv1::RevisionService::Stub::GetRevision, req, &answer)) return err;
  return writeRevision(app, answer);
}

// Lists a workload's children, one page or with --all every page.
template <class Request, class Response, class Method>
error listChildren(App& app, const childListOptions& o, Method method, error (*write)(App&, const Response&)) {
  std::unique_ptr<client::Client> c;
  std::string workload;
  if (error err = o.workload.connect(app, c, workload)) return err;
  clientCloser closer{c};
  Response all;
  // fetch builds a fresh request per page with only the token changing; its captures by reference
  // stay valid because pageThrough calls it only within this function.
  std::function<error(const std::string&, Response&)> fetch = [&](const std::string& token, Response& page) {
    Request req;
    req.set_parent(workload);
    req.set_page_size(o.list.pageSize);
    req.set_page_token(token);
    req.set_filter(o.list.filter);
    req.set_order_by(o.list.orderBy);
    return client::call(*c, app.ctx, method, req, &page);
  };
  // pageThrough starts at the given page token and, with --all, goes on to later pages, gathering
  // them in all, which is written once.
  if (error err = pageThrough(o.list.pageToken, o.list.all, fetch, all)) return err;
  return write(app, all);
}

error rolloutCreate(App& app, const std::vector<std::string>& args, const rolloutCreateOptions& o) {
  // Comparing the two emptiness tests refuses both flags given and neither given in one check.
  if (o.revision.empty() == o.traffic.empty()) return usageError("give one of --revision and --traffic");
  if (error err = checkWait(o.wait)) return err;
  std::unique_ptr<client::Client> c;
  std::string workload;
  if (error err = o.workload.connect(app, c, workload)) return err;
  clientCloser closer{c};
  std::vector<wv1::TrafficTarget> targets;
  // parseTraffic needs the workload name that connect returns, so it runs after the connection is
  // made.
  if (error err = parseTraffic(workload, o.revision, o.traffic, targets)) return err;
  wv1::Rollout ro;
  // Targets are moved into the rollout in the order the flags gave them.
  for (auto& t : targets) *ro.add_traffic() = std::move(t);
  ro.set_description(o.description);
  std::string requestID = client::RequestID(o.requestID);
  wv1::Rollout created;
  bool printed = false;
  // args[0], when given, is the rollout id; otherwise an empty id is sent.
  if (error err = createRollout(app, app.ctx, *c, workload, args.empty() ? "" : args[0], ro, requestID, o.wait, created,
                                printed))
    return err;
  if (printed) return nullptr;
  return writeRollout(app, created);
}

error rolloutGet(App& app, const workloadFlags& w, const std::string& arg) {
  std::unique_ptr<client::Client> c;
  wv1::GetRolloutRequest req;
  if (error err = childClientAndName(app, w, "rollouts", arg, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  wv1::Rollout answer;
  if (error err = client::call(*c, app.ctx, &wv1::RolloutService::Stub::GetRollout, req, &answer)) return err;
  return writeRollout(app, answer);
}

// One call with the request id, then the rollout it returns is written; cancel does not wait on
// anything.
error rolloutCancel(App& app, const std::string& arg, const rolloutCancelOptions& o) {
  std::unique_ptr<client::Client> c;
  wv1::CancelRolloutRequest req;
  if (error err = childClientAndName(app, o.workload, "rollouts", arg, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  req.set_request_id(client::RequestID(o.requestID));
  wv1::Rollout answer;
  if (error err = client::call(*c, app.ctx, &wv1::RolloutService::Stub::CancelRollout, req, &answer)) return err;
  return writeRollout(app, answer);
}

// Each factory builds its command, binds flags into a shared options object and sets run to call
// the matching function with that object.
std::unique_ptr<command::Command> revisionCreateCommand(App& app) {
  auto cmd =
      std::make_unique<command::Command>(std::string("create [revision-id] ") + selectorUsage + " [-- command ...]",
                                         "Create a revision and wait until it is ready");
  cmd->description =
      "Create a revision of a service, an agent, a job or a worker and wait until it is\n"
      "ready. It is derived from the workload's latest revision (or --base-revision):\n"
      "only the fields the flags write change, as with kovra deploy. A revision serves\n"
      "nothing until a rollout gives it traffic: kovra rollout create, or kovra deploy\n"
      "for both at once.";
  // At most one positional argument before --; any number of command words may follow it.
  cmd->args = dashArgs(1);
  auto o = std::make_shared<revisionCreateOptions>();
  addWorkloadFlags(*cmd, o->workload);
  // The change-note flag is registered here under the name description.
  addRevisionFlags(*cmd, o->revision, "description");
  addRevisionUpdateFlags(*cmd, o->revision);
  addMutationFlags(*cmd, &o->requestID, &o->wait);
  // app is captured by reference, so it must outlive the command tree that holds this lambda.
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    return revisionCreate(app, self, args, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> revisionGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(std::string("get <revision> ") + selectorUsage,
                                                "Show a revision, by its id or its name");
  cmd->args = exactArgs(1);
  auto o = std::make_shared<workloadFlags>();
  addWorkloadFlags(*cmd, *o);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return revisionGet(app, *o, args[0]);
  };
  return cmd;
}

std::unique_ptr<command::Command> revisionListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(std::string("list ") + selectorUsage,
                                                "List the revisions of a workload, newest first");
  auto o = std::make_shared<childListOptions>();
  addWorkloadFlags(*cmd, o->workload);
  addListFlags(*cmd, o->list, true);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>&) -> error {
    return listChildren<wv1::ListRevisionsRequest, wv1::ListRevisionsResponse>(
        app, *o, &wv1::RevisionService::Stub::ListRevisions, &writeRevisionList);
  };
  return cmd;
}

std::unique_ptr<command::Command> rolloutCreateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(std::string("create [rollout-id] ") + selectorUsage,
                                                "Move traffic to revisions and wait until the rollout ends");
  cmd->description =
      "Move a workload's traffic to the revisions given, with --revision (all of it)\n"
      "or --traffic revision=percent (summing to 100). A rollback is a rollout to an\n"
      "older revision. One rollout runs at a time per workload.";
  // An optional rollout id: zero or one positional argument.
  cmd->args = rangeArgs(0, 1);
  auto o = std::make_shared<rolloutCreateOptions>();
  addWorkloadFlags(*cmd, o->workload);
  auto& f = cmd->flags();
  f.String(&o->revision, "revision", 0, "", "the revision to give all traffic, by its id or its name");
  f.StringArray(&o->traffic, "traffic", 0, "a revision and its share as revision=percent; repeat for more");
  f.String(&o->description, "description", 0, "", "why: the change note");
  addMutationFlags(*cmd, &o->requestID, &o->wait);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return rolloutCreate(app, args, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> rolloutGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(std::string("get <rollout> ") + selectorUsage,
                                                "Show a rollout, by its id or its name");
  cmd->args = exactArgs(1);
  auto o = std::make_shared<workloadFlags>();
  addWorkloadFlags(*cmd, *o);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return rolloutGet(app, *o, args[0]);
  };
  return cmd;
}

std::unique_ptr<command::Command> rolloutListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(std::string("list ") + selectorUsage,
                                                "List the rollouts of a workload, newest first: its change log");
  auto o = std::make_shared<childListOptions>();
  addWorkloadFlags(*cmd, o->workload);
  addListFlags(*cmd, o->list, true);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>&) -> error {
    return listChildren<wv1::ListRolloutsRequest, wv1::ListRolloutsResponse>(
        app, *o, &wv1::RolloutService::Stub::ListRollouts, &writeRolloutList);
  };
  return cmd;
}

std::unique_ptr<command::Command> rolloutCancelCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(std::string("cancel <rollout> ") + selectorUsage,
                                                "Cancel a running rollout: traffic returns to where it was");
  cmd->args = exactArgs(1);
  auto o = std::make_shared<rolloutCancelOptions>();
  addWorkloadFlags(*cmd, o->workload);
  // nullptr in place of the wait pointer: cancel has no wait value to bind.
  addMutationFlags(*cmd, &o->requestID, nullptr);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    return rolloutCancel(app, args[0], *o);
  };
  return cmd;
}

}  // namespace

// The revision group gathers create, get and list.
std::unique_ptr<command::Command> revisionCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "revision", "Create, read and list the revisions of a service, an agent, a job or a worker");
  group->add(revisionCreateCommand(app));
  group->add(revisionGetCommand(app));
  group->add(revisionListCommand(app));
  return group;
}

// The rollout group gathers create, get, list and cancel.
std::unique_ptr<command::Command> rolloutCommand(App& app) {
  auto group = std::make_unique<command::Command>("rollout", "Move a workload's traffic between revisions");
  group->add(rolloutCreateCommand(app));
  group->add(rolloutGetCommand(app));
  group->add(rolloutListCommand(app));
  group->add(rolloutCancelCommand(app));
  return group;
}

}  // namespace kovra::cli
