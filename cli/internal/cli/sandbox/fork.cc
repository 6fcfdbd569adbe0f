// The `fork` command of the sandbox group: one fork, or --count forks made
// side by side and printed as a list.
#include "cli/internal/cli/sandbox/fork.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/operation.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/sandbox/sandbox.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "kovra/sandbox/v1/sandbox_service.grpc.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

namespace {

// The outcome of one fork: the forked sandbox after a wait, or the fork's
// operation when not waiting.
struct forkResult {
  // Set only by forkEach when --wait is 0. writeForks reads it in text mode to choose between the
  // operation and the sandbox.
  bool hasOperation = false;
  sv1::Sandbox sandbox;
  google::longrunning::Operation operation;
};

error sendFork(App& app, const ContextPtr& ctx, const client::Client& c, const sv1::ForkSandboxRequest& req,
               google::longrunning::Operation& op) {
  // One ForkSandbox call. It is shared by the single and the --count paths, which each pass their
  // own context.
  return client::call(c, ctx, &sv1::SandboxService::Stub::ForkSandbox, req, &op);
}

error writeForks(App& app, const std::vector<forkResult>& results, bool withoutWaiting) {
  // JSON output is always a single object: the results are wrapped in a list response, whichever
  // the --wait value.
  if (app.json()) {
    // The whole list's kind follows --wait. Text mode instead chooses per result by hasOperation.
    if (withoutWaiting) {
      google::longrunning::ListOperationsResponse list;
      for (const auto& r : results) *list.add_operations() = r.operation;
      return writeMessage(app, list);
    }
    sv1::ListSandboxesResponse list;
    for (const auto& r : results) *list.add_sandboxes() = r.sandbox;
    return writeMessage(app, list);
  }
  for (size_t i = 0; i < results.size(); i++) {
    // A blank line separates entries, with none before the first or after the last.
    if (i > 0)
      if (error err = appStdout(app).write("\n")) return err;
    const forkResult& r = results[i];
    if (error err = r.hasOperation ? writeOperation(app, r.operation) : writeSandbox(app, r.sandbox)) return err;
  }
  return nullptr;
}

// req arrives by value, so setting the id and request id does not change the caller's template.
error forkOne(App& app, const client::Client& c, const sandboxForkOptions& o, sv1::ForkSandboxRequest req) {
  std::string requestID = client::RequestID(o.requestID);
  req.set_request_id(requestID);
  req.set_sandbox_id(o.id);
  google::longrunning::Operation op;
  if (error err = sendFork(app, app.ctx, c, req, op)) return client::MutationError(err, requestID);
  // Only --wait 0 with an operation still under way prints the operation; request() has already
  // refused a negative --wait.
  if (o.wait == Duration::zero() && !op.done()) return writeOperation(app, op);
  sv1::Sandbox fork;
  if (error err = waitForSandbox(app, app.ctx, c, op, o.wait, requestID, "", fork)) return err;
  return writeSandbox(app, fork);
}

// Runs the forks through forkMany, which calls fork once for each one with its own context and
// index.
error forkEach(App& app, const client::Client& c, const sandboxForkOptions& o, const sv1::ForkSandboxRequest& tmpl) {
  // A failure whose outcome is unknown names the command's own --request-id
  // to repeat with: repeating the command sends every fork's derived id
  // again, while one fork's id would start new forks.
  const std::string& resumeID = o.requestID;
  std::function<error(const ContextPtr&, int, forkResult&)> fork = [&](const ContextPtr& ctx, int i,
                                                                       forkResult& out) -> error {
    sv1::ForkSandboxRequest req = tmpl;
    // The id and the request id take the index as a suffix. With --id web, fork 2 is web-2.
    // Without --id, the server generates each id.
    req.set_sandbox_id(o.id.empty() ? "" : fmt::format("{}-{}", o.id, i));
    // With --request-id r, each fork's id is the derived form of r plus -i, so repeating the
    // command sends the same ids. Without it, each fork gets a fresh id.
    req.set_request_id(o.requestID.empty() ? client::RequestID("")
                                           : fmt::format("{}-{}", client::RequestID(o.requestID), i));
    google::longrunning::Operation op;
    if (error err = sendFork(app, ctx, c, req, op)) return client::MutationError(err, resumeID);
    // With --wait 0, the operation is kept even if it is already done, unlike forkOne, so the list
    // holds one kind only.
    if (o.wait == Duration::zero()) {
      out.hasOperation = true;
      out.operation = std::move(op);
      return nullptr;
    }
    return waitForSandbox(app, ctx, c, op, o.wait, resumeID, "", out.sandbox);
  };
  std::vector<forkResult> results;
  error failure = forkMany<forkResult>(app.ctx, o.count, fork, results);
  // Forks finished before a failure are still printed; the failure is returned after them.
  if (!results.empty())
    if (error err = writeForks(app, results, o.wait == Duration::zero())) return err;
  return failure;
}

}  // namespace

error sandboxFork(App& app, command::Command& cmd, const sandboxForkOptions& o) {
  sv1::ForkSandboxRequest req;
  // The flags are checked and the request built before any client is made, so a usage error needs
  // no connection.
  if (error err = o.request(cmd, req)) return err;
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndName(app, o.sandbox, "sandboxes", c, name)) return err;
  req.set_name(name);
  // The list path is taken whenever --count is given, even as --count 1. Without --count, a single
  // fork is printed on its own.
  if (cmd.changed("count")) return forkEach(app, *c, o, req);
  return forkOne(app, *c, o, req);
}

error sandboxForkOptions::request(command::Command& cmd, sv1::ForkSandboxRequest& out) const {
  if (wait < Duration::zero())
    return usageError(fmt::format("--{} takes a duration of 0 or more, not {}", "wait", durationText(wait)));
  // --count is checked even when not given. Its default of 1 passes.
  if (count < 1) return usageError(fmt::format("--{} takes a whole number of 1 or more, not {}", "count", count));

  // Each block below sets a field only when its flag was given and names that field in the fork
  // mask. Fields left out of the mask are taken from the source sandbox.
  sv1::Sandbox& sb = *out.mutable_sandbox();
  auto& mask = *out.mutable_fork_mask();
  if (!labels.empty()) {
    std::map<std::string, std::string> parsed;
    if (error err = parseLabels("label", labels, parsed)) return err;
    sb.mutable_labels()->insert(parsed.begin(), parsed.end());
    mask.add_paths("labels");
  }
  if (cmd.changed("hostname")) {
    sb.set_hostname(hostname);
    mask.add_paths("hostname");
  }
  sv1::SandboxLifecycle written;
  std::vector<std::string> lifecyclePaths;
  // Only the lifecycle flags given are written. An empty paths list leaves the lifecycle out of
  // the mask.
  if (error err = lifecycle.written(cmd, sandboxLifecycleFlags, written, lifecyclePaths)) return err;
  if (!lifecyclePaths.empty()) {
    *sb.mutable_lifecycle() = std::move(written);
    mask.add_paths("lifecycle");
  }
  // Either egress flag puts the whole egress policy in the mask.
  if (cmd.changed("egress") || cmd.changed("egress-allow")) {
    if (error err = egress.policy("egress", *sb.mutable_network()->mutable_egress())) return err;
    mask.add_paths("network.egress");
  }
  if (!ports.empty()) {
    // One bad port value refuses the whole fork before any call is sent.
    for (const auto& value : ports) {
      sv1::Port port;
      if (error err = parsePort(value, port)) return err;
      *sb.add_ports() = std::move(port);
    }
    mask.add_paths("ports");
  }
  if (!integrations.empty()) {
    std::vector<sv1::SandboxIntegration> parsed;
    // The integrations are parsed with no acts-as value given.
    if (error err = parseIntegrationsOf("integration", integrations, sv1::INTEGRATION_ACTS_AS_UNSPECIFIED, parsed))
      return err;
    for (auto& i : parsed) *sb.add_integrations() = std::move(i);
    mask.add_paths("integrations");
  }
  if (!env.empty()) {
    std::map<std::string, std::string> parsed;
    if (error err = envFlags("env", env, parsed)) return err;
    sb.mutable_env()->insert(parsed.begin(), parsed.end());
    mask.add_paths("env");
  }
  if (secrets.given()) {
    std::vector<sv1::SecretReference> refs;
    if (error err = secrets.references(true, refs)) return err;
    for (auto& r : refs) *sb.add_secrets() = std::move(r);
    mask.add_paths("secrets");
  }

  // The memory flag and the etag are copied on every request, whether or not they were given.
  out.set_memory(memory);
  out.set_etag(etag);
  // Without --no-volumes, the volumes field is left unset.
  if (noVolumes) out.set_volumes(sv1::FORK_VOLUMES_NONE);
  return nullptr;
}

std::unique_ptr<command::Command> sandboxForkCommand(App& app) {
  auto cmd =
      std::make_unique<command::Command>("fork <sandbox>", "Fork a running sandbox and wait until the fork runs");
  cmd->description =
      "Fork a running sandbox: a new sandbox from its state now, with its configuration,\n"
      "on its node, and wait until the fork runs. The sandbox runs on. Without --memory the\n"
      "fork boots from the sandbox's root disk; with it, the fork's processes run on from\n"
      "where the sandbox's were. --label, --hostname, the lifecycle flags, --port, --egress,\n"
      "--env, --secret with --secret-file (all its secrets) and --integration replace the\n"
      "sandbox's; the fork's lifecycle is otherwise its\n"
      "project's sandbox policy's, never the sandbox's. SSH access starts disabled in a\n"
      "fork. --count makes that many forks, at most ten under way at once, named\n"
      "{id}-1 to {id}-N with --id, each with its own request id ({request-id}-1, ... with\n"
      "--request-id); a failed one starts no further one, and the forks made are printed\n"
      "before the error. The command is safe to repeat with the same --request-id.";
  auto o = std::make_shared<sandboxForkOptions>();
  auto& f = cmd->flags();
  f.Bool(&o->memory, "memory", 0, false,
         "take the sandbox's memory too: the fork's processes run on from where the sandbox's were");
  f.Bool(&o->noVolumes, "no-volumes", 0, false,
         "mount no volume in the fork (default: copy each volume the sandbox mounts)");
  f.String(&o->id, "id", 0, "",
           "the fork's id (default: a generated one); with --count, the forks are {id}-1 to {id}-N");
  f.StringArray(&o->labels, "label", 0,
                "a label as key=value, the labels given replacing the sandbox's; repeat for more");
  f.String(&o->hostname, "hostname", 0, "", "the fork's hostname, a DNS label (default: the fork's id)");
  f.StringArray(&o->ports, "port", 0,
                "a port to open in place of the sandbox's: a number, with :public and :tcp as needed; repeat for more "
                "(default: the sandbox's, each at a new host)");
  addEgressFlags(*cmd, o->egress, "egress", "egress-allow",
                 "what the sandbox may reach outside the platform: allow-all, deny-all or allow-list (--egress-allow "
                 "alone means allow-list) (default: the sandbox's)");
  f.StringArray(&o->integrations, "integration", 0,
                "an integration: the provider, or provider=integration, then the scopes to request separated by "
                "spaces (quote the value); without scopes, every scope you are entitled to; repeat for more; the "
                "integrations given replace the sandbox's");
  f.StringArray(&o->env, "env", 0,
                "an environment variable of every process the platform starts, as KEY=value: a literal value every "
                "reader of the sandbox sees (one that grants access belongs in --secret); the variables given "
                "replace the sandbox's");
  addSecretFlags(*cmd, o->secrets, true, "; the secrets given, of both flags, replace all the sandbox's");
  addLifecycleFlags(*cmd, o->lifecycle, false, sandboxLifecycleFlags);
  // Defaults to 1, so a single fork is made and printed on its own unless --count is given.
  f.Int(&o->count, "count", 0, 1, "how many forks to make, each its own call; given, the forks are printed as a list");
  f.String(&o->etag, "etag", 0, "", "the etag the sandbox must still have");
  // Adds --request-id and --wait, whose values forkOne, forkEach and request() read.
  addMutationFlags(*cmd, &o->requestID, &o->wait);
  cmd->args = exactArgs(1);
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) {
    // exactArgs(1) guarantees args[0] exists when this runs.
    o->sandbox = args[0];
    return sandboxFork(app, self, *o);
  };
  return cmd;
}

}  // namespace kovra::cli
