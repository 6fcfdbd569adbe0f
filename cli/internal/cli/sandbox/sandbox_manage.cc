// The sandbox commands list, update, stop, start and delete.
#include "cli/internal/cli/sandbox/sandbox_manage.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/operation.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/sandbox/sandbox.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "kovra/sandbox/v1/sandbox_service.grpc.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

namespace {

// Byte-wise, with "." matching a line break too, so that a backslash escapes
// whatever follows it.
RE2::Options filterPatternOptions() {
  RE2::Options o;
  // Latin-1 makes each byte one character, so a filter of any bytes is scanned as it stands rather
  // than decoded as UTF-8.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_dot_nl(true);
  // A pattern that fails to compile is not written to the log.
  o.set_log_errors(false);
  return o;
}

const RE2& quotedString() {
  // A function-local static: the pattern is compiled once, on the first call, with thread-safe
  // initialization, and every later call returns the same object.
  static const RE2 re(quotedStringPattern, filterPatternOptions());
  return re;
}

const RE2& ownerClause() {
  // Compiled once like quotedString; filterNamesOwner runs it only on a filter whose double-quoted
  // strings have already been blanked.
  static const RE2 re(ownerClausePattern, filterPatternOptions());
  return re;
}

// Shared by stop, start and delete and run before any client is built, so a negative --wait is a
// usage error with no call sent; 0 passes and means not to wait for an unfinished operation.
error waitNotNegative(Duration wait) {
  if (wait < Duration::zero())
    return usageError(fmt::format("--{} takes a duration of 0 or more, not {}", "wait", durationText(wait)));
  return nullptr;
}

}  // namespace

error sandboxList(App& app, const sandboxListOptions& flags) {
  std::unique_ptr<client::Client> c;
  if (error err = clientFor(app, "sandbox", c)) return err;

  // hidden holds only when neither --include-owned nor an owner term in --filter is given; the
  // owner = "" clause is then put in front, so --filter 'state = RUNNING' is sent as owner = ""
  // AND state = RUNNING, while a filter that names owner is sent unchanged.
  bool hidden = !flags.includeOwned && !filterNamesOwner(flags.list.filter);
  std::string filter = hidden ? ownerFilter("owner = \"\"", flags.list.filter) : flags.list.filter;

  sv1::ListSandboxesResponse all;
  // fetch sends one ListSandboxes request for the token it is handed, each page repeating the same
  // parent, size, order and filter; pageThrough is given --page-token and --all and collects the
  // pages into all.
  std::function<error(const std::string&, sv1::ListSandboxesResponse&)> fetch = [&](const std::string& token,
                                                                                    sv1::ListSandboxesResponse& page) {
    sv1::ListSandboxesRequest req;
    req.set_parent(c->Project);
    req.set_page_size(flags.list.pageSize);
    req.set_page_token(token);
    req.set_order_by(flags.list.orderBy);
    req.set_filter(filter);
    return client::call(*c, app.ctx, &sv1::SandboxService::Stub::ListSandboxes, req, &page);
  };
  if (error err = pageThrough(flags.list.pageToken, flags.list.all, fetch, all)) return err;

  // The OWNER column appears only when owned sandboxes could be in the list, that is when nothing
  // was hidden.
  if (error err = writeSandboxList(app, all, !hidden)) return err;
  // The note is for a table alone: JSON output, or a list that hid nothing, ends here.
  if (!hidden || app.json()) return nullptr;

  // The owned sandboxes that were left out, counted on one page of the
  // largest size; a failure here only costs the note.
  sv1::ListSandboxesRequest count;
  count.set_parent(c->Project);
  count.set_page_size(200);
  // The inverse clause with the same user filter, so only the sandboxes the list left out are
  // counted.
  count.set_filter(ownerFilter("owner != \"\"", flags.list.filter));
  sv1::ListSandboxesResponse owned;
  if (client::call(*c, app.ctx, &sv1::SandboxService::Stub::ListSandboxes, count, &owned)) return nullptr;
  // A next-page token means more than the 200 counted exist, and the note then reads "More than
  // 200".
  return hiddenOwnedHint(app, owned.sandboxes_size(), !owned.next_page_token().empty());
}

namespace {

std::unique_ptr<command::Command> listCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "list",
      "List the sandboxes callers created in the project; --include-owned adds those agents, services, workers and "
      "jobs own");
  cmd->description =
      "List the project's sandboxes that callers created, newest first. The sandboxes that\n"
      "services (their instances), agents' sessions and jobs' runs own are left out unless\n"
      "--include-owned is given, or --filter has a term on owner of its own; a table then\n"
      "has an OWNER column.";
  // The options live in a shared_ptr the run lambda holds, since the flags write into them at
  // parse time, after this function has returned.
  auto flags = std::make_shared<sandboxListOptions>();
  addListFlags(*cmd, flags->list, true);
  cmd->flags().Bool(&flags->includeOwned, "include-owned", 0, false,
                    "also list the sandboxes that services, agents' sessions and jobs' runs own, with their owner");
  cmd->args = noArguments();
  // app is captured by reference and must outlive the command.
  cmd->run = [&app, flags](command::Command&, const std::vector<std::string>&) { return sandboxList(app, *flags); };
  return cmd;
}

// --- update ---

// The sandbox and the mask an update sends, from the flags alone; paths
// follow one fixed order whatever the order typed.
error buildUpdate(command::Command& cmd, const sandboxUpdateOptions& o, sv1::Sandbox& sb,
                  std::vector<std::string>& paths, std::vector<sv1::SecretReference>& secrets) {
  // The etag comes from --etag here; sandboxUpdate may replace it with the one it reads when
  // --etag is not given.
  sb.set_etag(o.etag);

  // Checked before any parsing, so the conflict is reported even when a label is malformed.
  if (cmd.changed("label") && o.clearLabels)
    return usageError(fmt::format("--{} and --{} exclude each other", "label", "clear-labels"));
  // --clear-labels alone gives an empty map under the labels path, which leaves the sandbox no
  // labels; --label k=v gives exactly {k: v}.
  if (cmd.changed("label") || o.clearLabels) {
    std::map<std::string, std::string> labels;
    if (error err = parseLabels("label", o.labels, labels)) return err;
    sb.mutable_labels()->insert(labels.begin(), labels.end());
    paths.push_back("labels");
  }

  // The variables are parsed and checked against --unset-env before deciding whether env is
  // written, so a malformed --env fails whatever else is given.
  std::map<std::string, std::string> env;
  if (error err = envFlags("env", o.env, env)) return err;
  google::protobuf::Map<std::string, std::string> envMap(env.begin(), env.end());
  if (error err = checkUnsetEnv(envMap, o.unsetEnv)) return err;
  // Here env holds only the flags' variables; with --clear-env that is the whole new environment,
  // and otherwise sandboxUpdate merges it into the current one.
  if (cmd.changed("env") || cmd.changed("unset-env") || o.clearEnv) {
    *sb.mutable_env() = envMap;
    paths.push_back("env");
  }

  // Parsed before the mask decision like the variables; secrets goes back to sandboxUpdate, which
  // needs it again for the merge.
  if (error err = o.secrets.references(true, secrets)) return err;
  if (error err = checkUnsetSecrets(secrets, o.unsetSecrets)) return err;
  if (cmd.changed("secret") || cmd.changed("secret-file") || cmd.changed("unset-secret") || o.clearSecrets) {
    for (const auto& ref : secrets) *sb.add_secrets() = ref;
    paths.push_back("secrets");
  }

  // Same exclusion as labels; with --clear-integrations alone the list is empty and the
  // integrations path removes them all.
  if (cmd.changed("integration") && o.clearIntegrations)
    return usageError(fmt::format("--{} and --{} exclude each other", "integration", "clear-integrations"));
  if (cmd.changed("integration") || o.clearIntegrations) {
    std::vector<sv1::SandboxIntegration> integrations;
    if (error err =
            parseIntegrationsOf("integration", o.integrations, sv1::INTEGRATION_ACTS_AS_UNSPECIFIED, integrations))
      return err;
    for (auto& i : integrations) *sb.add_integrations() = std::move(i);
    paths.push_back("integrations");
  }

  // One network submessage serves the port flags and the egress flags; each flag adds its own
  // path, so a field set here but left out of the mask is not written.
  bool egressGiven = cmd.changed("egress") || cmd.changed("egress-allow");
  if (cmd.changed("all-ports") || cmd.changed("all-ports-access") || egressGiven) {
    auto* network = sb.mutable_network();
    // all_ports is copied from the flag whenever network is built, but only the all-ports path
    // makes the service read it; with only --egress given, this false stays outside the mask.
    network->set_all_ports(o.allPorts);
    if (cmd.changed("all-ports")) paths.push_back("network.all_ports");
    if (cmd.changed("all-ports-access")) {
      // The word is looked up in the PortAccess descriptor under the PORT_ACCESS_ prefix; an error
      // from enumFlag returns before the path is added.
      int access = 0;
      if (error err =
              enumFlag("all-ports-access", o.allPortsAccess, "PORT_ACCESS_", sv1::PortAccess_descriptor(), access))
        return err;
      network->set_all_ports_access(static_cast<sv1::PortAccess>(access));
      paths.push_back("network.all_ports_access");
    }
    if (egressGiven) {
      // The egress policy is built whole from both egress flags and written under one path,
      // replacing the entire policy.
      if (error err = o.egress.policy("egress", *network->mutable_egress())) return err;
      paths.push_back("network.egress");
    }
  }

  sv1::SandboxLifecycle lifecycle;
  std::vector<std::string> lifecyclePaths;
  // written fills lifecycle and the relative paths of the lifecycle flags given on cmd; each is
  // prefixed, so a relative path p is sent as lifecycle.p.
  if (error err = o.lifecycle.written(cmd, sandboxLifecycleFlags, lifecycle, lifecyclePaths)) return err;
  if (!lifecyclePaths.empty()) {
    *sb.mutable_lifecycle() = std::move(lifecycle);
    for (const auto& p : lifecyclePaths) paths.push_back("lifecycle." + p);
  }

  // No path means no writing flag was given; the refusal lists them all, the last joined by and.
  if (paths.empty())
    return usageError(fmt::format(
        "{} writes at least one of {} and {}", quotedPath(cmd),
        "--label, --clear-labels, --env, --unset-env, --clear-env, --secret, --secret-file, --unset-secret, "
        "--clear-secrets, --integration, --clear-integrations, --all-ports, --all-ports-access, --egress, "
        "--egress-allow, --timeout, --clear-timeout, --idle-timeout, --clear-idle-timeout, --stopped-retention",
        "--clear-stopped-retention"));
  return nullptr;
}

}  // namespace

error sandboxUpdate(App& app, command::Command& cmd, const sandboxUpdateOptions& o) {
  sv1::Sandbox sb;
  std::vector<std::string> paths;
  std::vector<sv1::SecretReference> secrets;
  // buildUpdate runs before any client exists, so a flag error costs no connection.
  if (error err = buildUpdate(cmd, o, sb, paths, secrets)) return err;

  std::unique_ptr<client::Client> c;
  std::string name;
  // The argument is resolved to the full resource name under sandboxes, which the body carries.
  if (error err = clientAndName(app, o.sandbox, "sandboxes", c, name)) return err;
  sb.set_name(name);

  // A change of one variable or one secret keeps the others: the sandbox is
  // read, merged and sent back with the etag it was read at.
  bool mergeEnv = (cmd.changed("env") || cmd.changed("unset-env")) && !o.clearEnv;
  bool mergeSecretRefs =
      (cmd.changed("secret") || cmd.changed("secret-file") || cmd.changed("unset-secret")) && !o.clearSecrets;
  if (mergeEnv || mergeSecretRefs) {
    sv1::GetSandboxRequest get;
    get.set_name(name);
    sv1::Sandbox current;
    if (error err = client::call(*c, app.ctx, &sv1::SandboxService::Stub::GetSandbox, get, &current)) return err;
    if (mergeEnv) {
      // A copy of the current map takes the flags' values over it and then loses each --unset-env
      // name, in that order.
      google::protobuf::Map<std::string, std::string> env = current.env();
      for (const auto& [k, v] : sb.env()) env[k] = v;
      for (const auto& k : o.unsetEnv) env.erase(k);
      *sb.mutable_env() = std::move(env);
    }
    if (mergeSecretRefs) {
      // The references buildUpdate added are dropped and rebuilt from mergeSecrets of the current
      // ones, the given ones and --unset-secret.
      sb.clear_secrets();
      for (auto& ref : mergeSecrets(current.secrets(), secrets, o.unsetSecrets)) *sb.add_secrets() = std::move(ref);
    }
    // Without --etag the read etag is sent, so the update is refused if the sandbox changed after
    // the read; a given --etag is kept as it is.
    if (o.etag.empty()) sb.set_etag(current.etag());
  }

  sv1::UpdateSandboxRequest req;
  *req.mutable_sandbox() = std::move(sb);
  // The mask lists only the paths buildUpdate chose, so a field in the body outside them is not
  // written.
  for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
  req.set_request_id(client::RequestID(o.requestID));
  sv1::Sandbox updated;
  // An update's failure is the service's answer as it came: the read etag
  // makes a blind repeat refuse rather than overwrite.
  if (error err = client::call(*c, app.ctx, &sv1::SandboxService::Stub::UpdateSandbox, req, &updated)) return err;
  // The sandbox printed is the one the service returned.
  return writeSandbox(app, updated);
}

namespace {

std::unique_ptr<command::Command> updateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "update <sandbox>",
      "Replace the labels, the environment, the secrets, the integrations, the egress policy or the lifecycle "
      "settings of a sandbox, or serve all its ports");
  cmd->description =
      "Change the environment or the secrets of a sandbox, or replace its labels, its\n"
      "integrations, its egress policy or its lifecycle settings, or serve all its ports.\n"
      "--env sets a variable and --secret or --secret-file a reference, each replacing\n"
      "the one of its variable or file and keeping the others, as kovra deploy does;\n"
      "--unset-env and --unset-secret remove one, --clear-env and --clear-secrets all.\n"
      "The sandbox is read first and the update sent with its etag, so a change made in\n"
      "between is refused (ETAG_MISMATCH) rather than overwritten. The variables and the\n"
      "secrets reach the processes started after the update; a running process keeps its\n"
      "environment. The files under /run/secrets are written again at once while the\n"
      "sandbox runs; a sandbox that is starting refuses a change of its secrets\n"
      "(SANDBOX_STARTING). The --label flags given are its labels afterwards and the\n"
      "--integration flags its integrations. --all-ports=true|false\n"
      "and --all-ports-access write the network. --egress and --egress-allow replace the\n"
      "whole egress policy, applied to a running sandbox within seconds (connections\n"
      "already open stay open). --timeout, --idle-timeout (each with its\n"
      "action) and --stopped-retention each replace that setting, and --clear-timeout,\n"
      "--clear-idle-timeout and --clear-stopped-retention remove it; the others stay.\n"
      "A new timeout counts from the sandbox's last start. Integrations change only\n"
      "while the sandbox runs.";
  auto o = std::make_shared<sandboxUpdateOptions>();
  auto& f = cmd->flags();
  f.StringArray(&o->labels, "label", 0, "a label as key=value; the labels given replace all the sandbox's");
  f.Bool(&o->clearLabels, "clear-labels", 0, false, "remove every label");
  f.StringArray(&o->env, "env", 0,
                "an environment variable of every process the platform starts, as KEY=value: a literal value every "
                "reader of the sandbox sees (one that grants access belongs in --secret); sets one variable and "
                "keeps the sandbox's others");
  f.StringArray(&o->unsetEnv, "unset-env", 0, "remove the environment variable NAME; repeat for more");
  f.Bool(&o->clearEnv, "clear-env", 0, false, "remove every environment variable (--env then sets the only ones)");
  addSecretFlags(*cmd, o->secrets, true,
                 "; each replaces the reference of its variable or file and keeps the sandbox's others");
  f.StringArray(&o->unsetSecrets, "unset-secret", 0,
                "remove the secret delivered as the variable NAME or the file path; repeat for more");
  f.Bool(&o->clearSecrets, "clear-secrets", 0, false,
         "remove every secret, its files included (--secret and --secret-file then set the only ones)");
  f.StringArray(&o->integrations, "integration", 0,
                "an integration: the provider, or provider=integration, then the scopes to request separated by "
                "spaces (quote the value); without scopes, every scope you are entitled to; repeat for more; the "
                "integrations given replace all the sandbox's");
  f.Bool(&o->clearIntegrations, "clear-integrations", 0, false, "remove every integration");
  f.Bool(&o->allPorts, "all-ports", 0, false, "serve every port without a port of its own (--all-ports=false stops)");
  f.String(&o->allPortsAccess, "all-ports-access", 0, "",
           "who may reach the ports --all-ports serves: private or public");
  addEgressFlags(*cmd, o->egress, "egress", "egress-allow",
                 "what the sandbox may reach outside the platform: allow-all, deny-all or allow-list (--egress-allow "
                 "alone means allow-list); replaces the whole policy");
  // The same sandboxLifecycleFlags names are given to written in buildUpdate, so the declared
  // flags and the flags read match.
  addLifecycleFlags(*cmd, o->lifecycle, true, sandboxLifecycleFlags);
  f.String(&o->etag, "etag", 0, "", "the etag the sandbox must still have");
  addMutationFlags(*cmd, &o->requestID, nullptr);
  cmd->args = exactArgs(1);
  // self is the parsed command, whose given-marks buildUpdate and sandboxUpdate read.
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) {
    o->sandbox = args[0];
    return sandboxUpdate(app, self, *o);
  };
  return cmd;
}

// --- stop, start, delete ---

using sandboxStub = sv1::SandboxService::Stub;

// A pointer to a Stub member that takes a context and a request and fills an Operation; stop,
// start and delete all fit it, which lets one sender serve the three.
template <class Request>
using stateMethod = grpc::Status (sandboxStub::*)(grpc::ClientContext*, const Request&,
                                                  google::longrunning::Operation*);

template <class Request>
error sendStateChange(App& app, const client::Client& c, stateMethod<Request> method, const std::string& name,
                      const conditionalOptions& o, const std::string& requestID, google::longrunning::Operation& op) {
  Request req;
  req.set_name(name);
  req.set_request_id(requestID);
  req.set_etag(o.etag);
  // A failed call is returned through MutationError together with the request id used.
  if (error err = client::call(c, app.ctx, method, req, &op)) return client::MutationError(err, requestID);
  return nullptr;
}

// Stops or starts a sandbox (the two calls take the same request shape) and
// prints the sandbox when the operation has finished.
template <class Request>
error runStateChange(App& app, const sandboxStateOptions& o, stateMethod<Request> method) {
  if (error err = waitNotNegative(o.wait)) return err;
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndName(app, o.sandbox, "sandboxes", c, name)) return err;
  // The id is fixed once and used for the call and the wait alike.
  std::string requestID = client::RequestID(o.requestID);
  google::longrunning::Operation op;
  if (error err = sendStateChange<Request>(app, *c, method, name, o, requestID, op)) return err;
  // finishSandboxOperation prints the operation when --wait is 0 and it has not finished, and
  // otherwise waits and prints the sandbox; the resolved name is the fallback when the operation
  // names no target.
  return finishSandboxOperation(app, app.ctx, *c, op, o.wait, requestID, name);
}

}  // namespace

error sandboxStop(App& app, const sandboxStateOptions& o) {
  return runStateChange<sv1::StopSandboxRequest>(app, o, &sandboxStub::StopSandbox);
}

error sandboxStart(App& app, const sandboxStateOptions& o) {
  return runStateChange<sv1::StartSandboxRequest>(app, o, &sandboxStub::StartSandbox);
}

error sandboxDelete(App& app, const sandboxStateOptions& o) {
  if (error err = waitNotNegative(o.wait)) return err;
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndName(app, o.sandbox, "sandboxes", c, name)) return err;
  std::string requestID = client::RequestID(o.requestID);
  google::longrunning::Operation op;
  if (error err =
          sendStateChange<sv1::DeleteSandboxRequest>(app, *c, &sandboxStub::DeleteSandbox, name, o, requestID, op))
    return err;
  // Delete finishes on its own since its result is not a sandbox; after waitNotNegative, wait <= 0
  // means wait is 0. An operation already done is still passed to Wait and reported as deleted.
  if (o.wait <= Duration::zero() && !op.done()) return writeOperation(app, op);
  if (error err = client::Wait(*c, app.ctx, op, o.wait, requestID)) return err;
  // The deleted name is the operation's target when its metadata names one, else the resolved
  // name.
  std::string deleted = operationMetadata(&op).target;
  if (deleted.empty()) deleted = name;
  nlohmann::ordered_json record;
  record["name"] = deleted;
  // record is the JSON form and the deleted row the plain form of the same name.
  return write(app, record, {{"deleted", deleted}});
}

namespace {

using stateRunner = error (*)(App&, const sandboxStateOptions&);

// One builder for stop, start and delete: the options are shared with the run lambda,
// addConditionalFlags declares their flags, and the argument becomes the sandbox before runner is
// called.
std::unique_ptr<command::Command> stateCommand(App& app, const char* use, const char* summary, stateRunner runner) {
  auto cmd = std::make_unique<command::Command>(use, summary);
  auto o = std::make_shared<sandboxStateOptions>();
  addConditionalFlags(*cmd, *o, "sandbox");
  cmd->args = exactArgs(1);
  cmd->run = [&app, o, runner](command::Command&, const std::vector<std::string>& args) {
    o->sandbox = args[0];
    return runner(app, *o);
  };
  return cmd;
}

}  // namespace

bool filterNamesOwner(const std::string& filter) {
  std::string rest = filter;
  // Double-quoted strings are replaced by empty quotes first, so a term like owner = x inside a
  // quoted value is gone before ownerClause is tried anywhere in what is left.
  RE2::GlobalReplace(&rest, quotedString(), "\"\"");
  return RE2::PartialMatch(rest, ownerClause());
}

std::string ownerFilter(const std::string& clause, const std::string& filter) {
  // Example: owner = "" with state = RUNNING gives owner = "" AND state = RUNNING; an empty filter
  // gives the clause alone.
  return filter.empty() ? clause : clause + " AND " + filter;
}

error hiddenOwnedHint(App& app, int count, bool more) {
  // Zero hidden writes nothing; a count of 1 takes the singular text, and more than the one
  // counted page takes the More than text.
  if (count == 0) return nullptr;
  std::string text;
  if (more)
    text = fmt::format("More than {} sandboxes owned by agents, services, workers or jobs are hidden", count);
  else if (count == 1)
    text = "1 sandbox owned by an agent, a service or a job is hidden";
  else
    text = fmt::format("{} sandboxes owned by agents, services, workers or jobs are hidden", count);
  text += "; pass --include-owned";
  // Written dimmed to standard error, so standard output carries only the list.
  return appStderr(app).write(dim(app, text) + "\n");
}

error writeSandboxList(App& app, const sv1::ListSandboxesResponse& list, bool withOwner) {
  // JSON is the whole collected response as proto JSON, with no columns and no note.
  if (app.json()) return writeMessage(app, list);
  if (error err = checkTimes(list)) return err;
  std::vector<std::string> header = {"ID", "STATE", "CREATED"};
  if (withOwner) header.push_back("OWNER");
  std::vector<std::vector<std::string>> items;
  for (const auto& s : list.sandboxes()) {
    const std::string& name = s.name();
    // ID is the name after its last slash: projects/p/sandboxes/sb1 gives sb1, a name without a
    // slash is kept whole; STATE drops the SANDBOX_STATE_ prefix and CREATED is blank when unset.
    std::vector<std::string> item = {
        name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1),
        enumSuffix<sv1::SandboxState>(s.state(), "SANDBOX_STATE_"),
        s.has_create_time() ? timeText(s.create_time()) : "",
    };
    if (withOwner) item.push_back(ownerText(s.owner()));
    items.push_back(std::move(item));
  }
  if (error err = writeTable(appStdout(app), header, items)) return err;
  // The next-page note follows the table and is given the response's token.
  return nextPageHint(app, list.next_page_token());
}

std::unique_ptr<command::Command> sandboxListCommand(App& app) { return listCommand(app); }
std::unique_ptr<command::Command> sandboxUpdateCommand(App& app) { return updateCommand(app); }
std::unique_ptr<command::Command> sandboxStopCommand(App& app) {
  return stateCommand(app, "stop <sandbox>", "Stop a sandbox and wait until it is stopped", sandboxStop);
}
std::unique_ptr<command::Command> sandboxStartCommand(App& app) {
  // Start alone adds a long description to the shared builder's command.
  auto cmd = stateCommand(app, "start <sandbox>", "Start a stopped sandbox and wait until it runs", sandboxStart);
  cmd->description =
      "Start a stopped sandbox again under the same name, hostname, ports and SSH\n"
      "access, and wait until it runs. Its root disk boots from its source again; what a\n"
      "stopped sandbox keeps is its preserved level. A sandbox that runs or is starting\n"
      "is printed as it is; a failed sandbox cannot be started. The command is safe to\n"
      "repeat with the same --request-id.";
  return cmd;
}
std::unique_ptr<command::Command> sandboxDeleteCommand(App& app) {
  return stateCommand(app, "delete <sandbox>", "Delete a sandbox and wait until it is gone", sandboxDelete);
}

}  // namespace kovra::cli
