/*
 * Gathers the steps every workload command shares: opening the workloads client and naming a
 * resource under a collection, picking the one selector flag among --service, --agent, --job and
 * --worker, finishing a create or delete by waiting on its long-running operation, checking
 * --wait, splitting arguments at `--`, and registering and reading the create and update flags.
 * connect runs named before workloadClientAndName, so a selector error comes before any client
 * opens. waitWorkload and waitDeleted either print the pending operation (wait 0, not done) or
 * wait through client::Wait, then take the operation metadata's target, falling back to the name
 * the caller passes.
 */
#include "cli/internal/cli/workloads/workloads.h"

#include <google/protobuf/empty.pb.h>

#include <nlohmann/json.hpp>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/operation.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/errors.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/command/command.h"
#include "google/longrunning/operations.pb.h"
#include "kovra/workloads/v1/revision_service.pb.h"

namespace kovra::cli {

namespace wv1 = kovra::workloads::v1;

// waitWorkload stamps the NOT_FOUND errors it builds itself with this domain.
std::string workloadsErrorDomain() { return errorDomain("workloads"); }

error workloadClientAndName(App& app, const std::string& collection, const std::string& value,
                            std::unique_ptr<client::Client>& c, std::string& name,
                            const std::vector<client::ChannelArg>& dial) {
  // nameUnder receives the open client, so the client has to exist before the full name can be
  // built.
  if (error err = clientFor(app, "workloads", c, dial)) return err;
  return nameUnder(app, c, collection, value, name);
}

namespace {

// Ties a selector's flag to its collection and, through a pointer to member, to the workloadFlags
// field holding its value, so named can scan all four in one loop.
struct selector {
  const char* flag;
  const char* collection;
  std::string workloadFlags::*value;
};

// The table's order sets the order of flags in the exclusion message, e.g. "--service and --agent"
// rather than the reverse.
const selector selectors[] = {
    {"service", "services", &workloadFlags::service},
    {"agent", "agents", &workloadFlags::agent},
    {"job", "jobs", &workloadFlags::job},
    {"worker", "workers", &workloadFlags::worker},
};

}  // namespace

error workloadFlags::named(std::string& flag, std::string& collection, std::string& value) const {
  std::vector<const selector*> given;
  // Every selector with a non-empty value is collected; exactly one must remain.
  for (const auto& s : selectors)
    if (!(this->*s.value).empty()) given.push_back(&s);
  if (given.empty()) return usageError("name the workload with --service, --agent, --job or --worker");
  if (given.size() > 1) {
    std::string names;
    // For --agent and --job both set, names becomes "--agent and --job", giving the error "--agent
    // and --job exclude each other".
    for (const auto* s : given) names += (names.empty() ? "--" : " and --") + std::string(s->flag);
    return usageError(names + " exclude each other");
  }
  flag = given[0]->flag;
  collection = given[0]->collection;
  value = this->*given[0]->value;
  return nullptr;
}

error workloadFlags::connect(App& app, std::unique_ptr<client::Client>& c, std::string& name,
                             const std::vector<client::ChannelArg>& dial) const {
  std::string flag, collection, value;
  // A selector usage error returns here, before any client is opened.
  if (error err = named(flag, collection, value)) return err;
  return workloadClientAndName(app, collection, value, c, name, dial);
}

void addWorkloadFlags(command::Command& cmd, workloadFlags& w) {
  auto& f = cmd.flags();
  f.String(&w.service, "service", 0, "", "the service, by its id or its name");
  f.String(&w.agent, "agent", 0, "", "the agent, by its id or its name");
  f.String(&w.job, "job", 0, "", "the job, by its id or its name");
  f.String(&w.worker, "worker", 0, "", "the worker, by its id or its name");
}

error waitWorkload(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                   Duration wait, const std::string& requestID, const std::string& fallbackName,
                   const std::string& resourceType, google::protobuf::Message* out, bool& printed) {
  printed = false;
  // A wait of 0 on an unfinished operation prints the operation instead of waiting; an operation
  // already done falls through even with wait 0, so its result is still read.
  if (wait == Duration(0) && !op.done()) {
    printed = true;
    return writeOperation(app, op);
  }
  // client::Wait receives a copy, since op is const.
  google::longrunning::Operation done = op;
  if (error err = client::Wait(c, ctx, done, wait, requestID)) return err;
  // The target in the operation's metadata names the resource; fallbackName is used only when that
  // target is empty.
  std::string target = operationMetadata(&done).target;
  if (target.empty()) target = fallbackName;
  // An Empty response means the resource ended up deleted, so it becomes a NOT_FOUND APIError
  // whose resource type is the domain, "/", and resourceType, e.g. ".../Service".
  if (done.has_response() && done.response().Is<google::protobuf::Empty>()) {
    auto a = std::make_shared<client::APIError>(
        client::codes::NOT_FOUND,
        "The operation " + done.name() + " completed, but " + target + " no longer exists: it was deleted.",
        "RESOURCE_NOT_FOUND");
    a->Domain = workloadsErrorDomain();
    a->Resource = client::ErrorResource{a->Domain + "/" + resourceType, target};
    return a;
  }
  // With out given, a missing response or one of another type is an error; a null out skips
  // unpacking, so any response passes.
  if (out != nullptr && (!done.has_response() || !done.response().UnpackTo(out)))
    return newError("the operation " + done.name() + " answered " + done.response().type_url() + ", not a " +
                    out->GetDescriptor()->full_name());
  return nullptr;
}

error waitDeleted(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                  Duration wait, const std::string& requestID, const std::string& name) {
  // Same choice as waitWorkload, but with no printed flag: printing the operation is the whole
  // result.
  if (wait == Duration(0) && !op.done()) return writeOperation(app, op);
  google::longrunning::Operation done = op;
  if (error err = client::Wait(c, ctx, done, wait, requestID)) return err;
  std::string deleted = operationMetadata(&done).target;
  if (deleted.empty()) deleted = name;
  // The record holds only the name, for JSON mode; the "deleted" pair is what text mode shows.
  nlohmann::ordered_json record;
  record["name"] = deleted;
  return write(app, record, {{"deleted", deleted}});
}

error checkWait(Duration wait) {
  if (wait < Duration(0)) return usageError("--wait takes a duration of 0 or more, not " + durationText(wait));
  return nullptr;
}

void splitDash(const command::Command& cmd, const std::vector<std::string>& args, std::vector<std::string>& before,
               std::vector<std::string>& after) {
  // argsLenAtDash counts the args before `--`; a negative count (no dash) or one beyond
  // args.size() keeps everything in before. For args a b c with the dash after a, at is 1: before
  // is [a], after is [b, c].
  int at = cmd.argsLenAtDash();
  if (at < 0 || static_cast<size_t>(at) > args.size()) {
    before = args;
    after.clear();
    return;
  }
  before.assign(args.begin(), args.begin() + at);
  after.assign(args.begin() + at, args.end());
}

void addWorkloadCreateFlags(command::Command& cmd, workloadCreateOptions& o) {
  auto& f = cmd.flags();
  f.String(&o.description, "description", 0, "", "what it is for");
  f.StringArray(&o.labels, "label", 0, "a label as key=value; repeat for more");
  addRevisionFlags(cmd, o.revision, "revision-description");
  addMutationFlags(cmd, &o.requestID, &o.wait);
}

error workloadCreateOptions::initialRevision(App& app, command::Command& cmd, const std::vector<std::string>& after,
                                             std::optional<wv1::Revision>& out) {
  // out is reset first, so no value from an earlier call survives one whose command line writes no
  // revision.
  out.reset();
  if (!writesRevision(cmd, after)) return nullptr;
  wv1::Revision rev;
  // build fills paths, which are discarded here: a create sends the whole revision without a mask.
  std::optional<std::vector<std::string>> paths;
  if (error err = build(revision, app, cmd, after, rev, paths)) return err;
  out = std::move(rev);
  return nullptr;
}

void addWorkloadUpdateFlags(command::Command& cmd, workloadUpdateOptions& o) {
  auto& f = cmd.flags();
  f.String(&o.description, "description", 0, "", "what it is for");
  f.StringArray(&o.labels, "label", 0, "a label as key=value; the labels given replace all of them");
  f.Bool(&o.clearLabels, "clear-labels", 0, false, "remove every label");
  f.String(&o.etag, "etag", 0, "", "the etag it must still have");
  addMutationFlags(cmd, &o.requestID, nullptr);
}

error workloadUpdateOptions::commonPaths(command::Command& cmd, std::string& description,
                                         std::optional<std::map<std::string, std::string>>& labelsOut,
                                         std::vector<std::string>& paths) const {
  // All three outputs are cleared first, so a call that changes nothing returns no paths and no
  // labels.
  description.clear();
  labelsOut.reset();
  paths.clear();
  // cmd.changed decides, not emptiness: --description "" still sends an empty description along
  // with its path.
  if (cmd.changed("description")) {
    description = this->description;
    paths.push_back("description");
  }
  // --clear-labels alone yields an empty map with the "labels" path, which clears them all;
  // --label values replace the whole set; both together are a usage error.
  if (!labels.empty() || clearLabels) {
    if (!labels.empty() && clearLabels) return usageError("--label and --clear-labels exclude each other");
    std::map<std::string, std::string> parsed;
    if (error err = parseLabels("label", labels, parsed)) return err;
    labelsOut = std::move(parsed);
    paths.push_back("labels");
  }
  return nullptr;
}

}  // namespace kovra::cli
