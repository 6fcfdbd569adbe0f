// The sandbox group, create and get, the sandbox view and the wait for an
// operation that ends in a sandbox.
#include "cli/internal/cli/sandbox/sandbox.h"

#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>

#include <map>

#include "cli/internal/cli/flags/federation.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/operation.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/errors.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "kovra/sandbox/v1/sandbox_service.grpc.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

// Registers every create flag onto cmd, each bound to a field of o, so o must stay alive until the
// command runs. When withSource is false, the template, image and image-login flags are not
// registered, and those fields keep their initial values; sandbox() then sees them as empty and
// sets no source from them.
void addSandboxCreateFlags(command::Command& cmd, sandboxCreateOptions& o, bool withSource) {
  auto& f = cmd.flags();
  if (withSource) {
    f.String(&o.template_, "template", 0, "",
             "template to create from: an id (the built-in with that id, else the project's template), "
             "templates/{template} (a built-in only), or a project template or version by its name (default: the "
             "template default)");
    f.String(&o.image, "image", 0, "",
             "an OCI image to create from instead of a template, such as python:3.12-slim; the first create of an "
             "image builds it");
    addImageLoginFlags(cmd, o.imageLogin);
  }
  f.String(&o.hostname, "hostname", 0, "", "the guest's hostname, a DNS label (default: the sandbox's id)");
  f.StringArray(&o.labels, "label", 0, "a label as key=value; repeat for more");
  // A default of 0 doubles as "not given": sandbox() treats a zero milliCPUs as unset when it
  // decides whether to send resources at all.
  f.Int32(&o.milliCPUs, "milli-cpus", 0, 0, "CPU in thousandths of a vCPU (default 2000, at most 16000 for default)");
  f.String(&o.memory, "memory", 0, "",
           "memory in bytes, or with KiB, MiB or GiB, a whole number of MiB (default 4GiB, at most 64GiB for "
           "default)");
  f.String(&o.disk, "disk", 0, "",
           "the root disk, a whole number of GiB such as 30GiB, from the template's default to its maximum (20GiB to "
           "200GiB for default; default: the template's)");
  f.StringArray(&o.volumes, "volume", 0,
                "a volume to mount as volume:/path, or volume:/path:ro to mount it read-only; at most four, all in "
                "one zone; repeat for more");
  f.StringArray(&o.env, "env", 0,
                "an environment variable of every process the platform starts, as KEY=value: a literal value every "
                "reader of the sandbox sees (one that grants access belongs in --secret); repeat for more");
  addSecretFlags(cmd, o.secrets, true, "");
  f.StringArray(&o.ports, "port", 0,
                "a port to open: a number, private and HTTP, with :public and :tcp as needed (3000:public, "
                "5432:tcp); repeat for more");
  f.Bool(&o.allPorts, "all-ports", 0, false,
         "serve every port at {port}-{host id}.{preview domain} without a port of its own");
  f.String(&o.allPortsAccess, "all-ports-access", 0, "",
           "who may reach the ports --all-ports serves: private (the default) or public");
  addEgressFlags(cmd, o.egress, "egress", "egress-allow",
                 "what the sandbox may reach outside the platform: allow-all, deny-all or allow-list (--egress-allow "
                 "alone means allow-list) (default: the project's sandbox policy's, else allow-all)");
  f.String(&o.identity, "identity", 0, "",
           "identity: inherit-caller, dedicated-service-account or anonymous (default inherit-caller)");
  f.String(&o.subjectUser, "subject-user", 0, "", "the user the sandbox acts for");
  f.StringArray(&o.integrations, "integration", 0,
                "an integration: the provider, or provider=integration, then the scopes to request separated by "
                "spaces (quote the value); without scopes, every scope you are entitled to; repeat for more");
  f.String(&o.fleet, "fleet", 0, "", "the dedicated fleet to run on");
  f.String(&o.provider, "provider", 0, "", "the cloud provider to run in, for example gcp");
  f.String(&o.region, "region", 0, "", "the region or a region selector, for example us or gcp/us-central1");
  f.String(&o.pool, "pool", 0, "", "the node pool to run in");
  addLifecycleFlags(cmd, o.lifecycle, false, sandboxLifecycleFlags);
  // Binds --request-id and --wait; sandbox() rejects a negative wait, and finishSandboxOperation
  // uses it to decide whether to wait.
  addMutationFlags(cmd, &o.requestID, &o.wait);
}

// Builds the request's sandbox in a local message and moves it into out only after every check has
// passed, so out is left untouched whenever an error is returned. A null lifecycle leaves the
// lifecycle field unset rather than sending an empty one.
error sandboxCreateOptions::sandbox(App& app, command::Command& cmd, const sv1::SandboxLifecycle* lifecycle,
                                    sv1::Sandbox& out) const {
  sv1::Sandbox s;
  s.set_hostname(hostname);
  if (lifecycle != nullptr) *s.mutable_lifecycle() = *lifecycle;

  // Labels go through a map first, so parseLabels can reject a malformed key=value before anything
  // is inserted into s.
  std::map<std::string, std::string> labelMap;
  if (error err = parseLabels("label", labels, labelMap)) return err;
  s.mutable_labels()->insert(labelMap.begin(), labelMap.end());

  // Giving both sources is refused; giving neither leaves the source unset, so the service
  // chooses.
  if (!template_.empty() && !image.empty()) return usageError("--template and --image are two sources: give one");
  if (!template_.empty()) s.mutable_source()->set_template_(template_);
  if (!image.empty()) s.mutable_source()->set_image(image);

  sv1::ImageCredential credential;
  bool hasCredential = false;
  // The image login is read even without --image, so a credential given alone is reported as a
  // usage error rather than dropped.
  if (error err = imageLogin.credential(app, cmd, credential, hasCredential)) return err;
  if (hasCredential) {
    if (image.empty()) return usageError("--image-username is the login of --image: give an image");
    *s.mutable_source()->mutable_image_credential() = std::move(credential);
  }

  // Resources are sent only when a CPU value is non-zero or --memory or --disk was changed. Inside
  // the block, memory is parsed on every entry, but disk is set only when --disk itself was
  // changed, so an unchanged disk stays 0.
  if (milliCPUs != 0 || cmd.changed("memory") || cmd.changed("disk")) {
    auto* r = s.mutable_resources();
    r->set_milli_cpus(milliCPUs);
    int64_t bytes = 0;
    if (error err = parseSize("memory", memory, bytes)) return err;
    r->set_memory_bytes(bytes);
    if (cmd.changed("disk")) {
      if (error err = parseGiB("disk", disk, bytes)) return err;
      r->set_disk_bytes(bytes);
    }
  }

  // Each --volume value appends one mount, in flag order; the first value that fails to split
  // stops the whole build.
  for (const auto& value : volumes) {
    std::string volume, path;
    bool readOnly = false;
    if (error err = splitVolumeMount(value, volume, path, readOnly)) return err;
    auto* m = s.add_volumes();
    m->set_volume(volume);
    m->set_mount_path(path);
    m->set_read_only(readOnly);
  }

  std::map<std::string, std::string> envMap;
  if (error err = envFlags("env", env, envMap)) return err;
  s.mutable_env()->insert(envMap.begin(), envMap.end());

  std::vector<sv1::SecretReference> refs;
  if (error err = secrets.references(true, refs)) return err;
  for (auto& r : refs) *s.add_secrets() = std::move(r);

  // Ports are parsed one by one and appended in order; the first bad value returns its error.
  for (const auto& value : ports) {
    sv1::Port port;
    if (error err = parsePort(value, port)) return err;
    *s.add_ports() = std::move(port);
  }

  // The network message exists only when --all-ports is true or an access or egress flag was
  // changed, so a plain create sends no network settings. all_ports is copied as given, even when
  // it is false.
  if (allPorts || cmd.changed("all-ports-access") || cmd.changed("egress") || cmd.changed("egress-allow")) {
    auto* n = s.mutable_network();
    n->set_all_ports(allPorts);
    // The access enum is parsed only when its flag was changed; otherwise it keeps the proto's
    // zero value.
    if (cmd.changed("all-ports-access")) {
      int access = 0;
      if (error err =
              enumFlag("all-ports-access", allPortsAccess, "PORT_ACCESS_", sv1::PortAccess_descriptor(), access))
        return err;
      n->set_all_ports_access(static_cast<sv1::PortAccess>(access));
    }
    // The egress policy is written only when --egress or --egress-allow was changed, so the policy
    // fallback described in the flag help applies otherwise.
    if (cmd.changed("egress") || cmd.changed("egress-allow")) {
      if (error err = egress.policy("egress", *n->mutable_egress())) return err;
    }
  }

  // subject_user is set whenever either flag was changed, even if it is empty; the mode is parsed
  // only when --identity itself was changed.
  if (cmd.changed("identity") || cmd.changed("subject-user")) {
    auto* id = s.mutable_identity();
    id->set_subject_user(subjectUser);
    if (cmd.changed("identity")) {
      int mode = 0;
      if (error err =
              enumFlag("identity", identity, "SANDBOX_IDENTITY_MODE_", sv1::SandboxIdentityMode_descriptor(), mode))
        return err;
      id->set_mode(static_cast<sv1::SandboxIdentityMode>(mode));
    }
  }

  std::vector<sv1::SandboxIntegration> parsed;
  if (error err = parseIntegrationsOf("integration", integrations, 0, parsed)) return err;
  for (auto& i : parsed) *s.add_integrations() = std::move(i);

  // A change to any one placement flag sends all four fields, with the unchanged ones at their
  // empty defaults.
  if (cmd.changed("fleet") || cmd.changed("provider") || cmd.changed("region") || cmd.changed("pool")) {
    auto* p = s.mutable_placement();
    p->set_fleet(fleet);
    p->set_provider(provider);
    p->set_region(region);
    p->set_pool(pool);
  }

  // The wait is checked last, after every other flag, so an earlier bad flag is the one reported;
  // 0 is allowed and means "do not wait".
  if (wait < Duration::zero()) return usageError("--wait takes a duration of 0 or more, not " + durationText(wait));
  out = std::move(s);
  return nullptr;
}

error sandboxCreate(App& app, command::Command& cmd, const sandboxCreateOptions& o) {
  sv1::SandboxLifecycle lifecycle;
  std::vector<std::string> paths;
  // written fills lifecycle and lists the paths it set. An empty path list means no lifecycle flag
  // was written, so nullptr is passed below and no lifecycle is sent.
  if (error err = o.lifecycle.written(cmd, sandboxLifecycleFlags, lifecycle, paths)) return err;
  const ContextPtr& ctx = app.ctx;
  sv1::CreateSandboxRequest req;
  if (error err = o.sandbox(app, cmd, paths.empty() ? nullptr : &lifecycle, *req.mutable_sandbox())) return err;
  std::unique_ptr<client::Client> c;
  if (error err = sandboxClient(app, c)) return err;
  clientCloser closer{c};
  // The one request id is sent with the request, attached to a failing call's error and handed to
  // the wait, so all three refer to the same value.
  std::string requestID = client::RequestID(o.requestID);
  // The parent is the project of the client that sandboxClient returned.
  req.set_parent(c->Project);
  req.set_sandbox_id(o.id);
  req.set_request_id(requestID);
  google::longrunning::Operation op;
  error err = client::call(*c, ctx, &sv1::SandboxService::Stub::CreateSandbox, req, &op);
  if (err) return client::MutationError(err, requestID);
  // The empty fallback name means a deleted-sandbox message can only name the sandbox when the
  // operation metadata carries a target.
  return finishSandboxOperation(app, ctx, *c, op, o.wait, requestID, "");
}

error sandboxGet(App& app, const sandboxGetOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string name;
  // The argument is resolved in the "sandboxes" collection into a client and a full resource name,
  // so either an id or a name works.
  if (error err = clientAndName(app, o.sandbox, "sandboxes", c, name)) return err;
  clientCloser closer{c};
  sv1::GetSandboxRequest req;
  req.set_name(name);
  sv1::Sandbox sandbox;
  if (error err = client::call(*c, app.ctx, &sv1::SandboxService::Stub::GetSandbox, req, &sandbox)) return err;
  return writeSandbox(app, sandbox);
}

error finishSandboxOperation(App& app, const ContextPtr& ctx, const client::Client& c,
                             const google::longrunning::Operation& op, Duration wait, const std::string& requestID,
                             const std::string& fallbackName) {
  // The operation is printed instead of the sandbox only when there is no wait and it is still
  // running. With --wait 0 and an operation that is already done, the sandbox is still unpacked
  // and shown.
  if (wait <= Duration::zero() && !op.done()) return writeOperation(app, op);
  sv1::Sandbox sandbox;
  if (error err = waitForSandbox(app, ctx, c, op, wait, requestID, fallbackName, sandbox)) return err;
  return writeSandbox(app, sandbox);
}

error waitForSandbox(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                     Duration wait, const std::string& requestID, const std::string& fallbackName, sv1::Sandbox& out) {
  // Wait updates the operation it is given, so the const op is copied first.
  google::longrunning::Operation done = op;
  if (error err = client::Wait(c, ctx, done, wait, requestID)) return err;
  // The sandbox is named by the operation's metadata target, falling back to the caller's name
  // when the target is empty.
  std::string target = operationMetadata(&done).target;
  const std::string& name = target.empty() ? fallbackName : target;
  // An Empty response means the operation finished but the sandbox was deleted. It is reported as
  // a NOT_FOUND APIError whose domain and resource point at the sandbox, not as a generic failure.
  if (done.has_response() && done.response().Is<google::protobuf::Empty>()) {
    auto a = std::make_shared<client::APIError>(
        client::codes::NOT_FOUND,
        fmt::format("The operation {} completed, but the sandbox {} no longer exists: it was deleted.", done.name(),
                    name),
        "RESOURCE_NOT_FOUND");
    a->Domain = errorDomain("sandbox");
    a->Resource = client::ErrorResource{a->Domain + "/Sandbox", name};
    return a;
  }
  // Only a response that is a Sandbox and unpacks into out counts as success. Anything else names
  // the response's type URL, or an empty string when there is no response.
  if (done.has_response() && done.response().Is<sv1::Sandbox>() && done.response().UnpackTo(&out)) return nullptr;
  return newError(fmt::format("the operation {} answered {}, not a sandbox", done.name(),
                              done.has_response() ? done.response().type_url() : ""));
}

// A null pointer is shown as a default message whose fields are all zero. Disk is listed only when
// it is non-zero, so "2000 milli-CPUs, … memory" carries no disk part for a zero disk.
std::string resourcesText(const sv1::SandboxResources* r) {
  sv1::SandboxResources none;
  if (r == nullptr) r = &none;
  std::string text = fmt::format("{} milli-CPUs, {} memory", r->milli_cpus(), sizeText(r->memory_bytes()));
  if (r->disk_bytes() != 0) text += ", " + sizeText(r->disk_bytes()) + " disk";
  return text;
}

namespace {

// The rows of more are moved to the end of rows, keeping their order.
void append(std::vector<row>& rows, std::vector<row> more) {
  rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

// JSON output returns before checkTimes, so the time check only gates the text rows.
error writeSandbox(App& app, const sv1::Sandbox& s) {
  if (app.json()) return writeMessage(app, s);
  if (error err = checkTimes(s)) return err;
  std::vector<row> rows;
  rows.push_back({"name", s.name()});
  rows.push_back({"state", enumSuffix<sv1::SandboxState>(s.state(), "SANDBOX_STATE_")});
  // A zero reason or preserved level is the enum's unset value and gets no row.
  if (s.state_reason() != 0)
    rows.push_back({"reason", enumSuffix<sv1::SandboxStateReason>(s.state_reason(), "SANDBOX_STATE_REASON_")});
  if (!s.state_message().empty()) rows.push_back({"message", s.state_message()});
  if (s.preserved() != 0)
    rows.push_back({"preserved", enumSuffix<sv1::PreservedLevel>(s.preserved(), "PRESERVED_LEVEL_")});
  rows.push_back({"hostname", s.hostname()});
  // The template row needs both the template case of the source and a non-empty value.
  if (s.source().source_case() == sv1::SandboxSource::kTemplate && !s.source().template_().empty())
    rows.push_back({"template", s.source().template_()});
  if (!s.source().sandbox().empty()) rows.push_back({"forked-from", s.source().sandbox()});
  // Unlike resourcesText, this row always includes disk, even when it is zero.
  if (s.has_resources())
    rows.push_back(
        {"resources", fmt::format("{} milli-CPUs, {} memory, {} disk", s.resources().milli_cpus(),
                                  sizeText(s.resources().memory_bytes()), sizeText(s.resources().disk_bytes()))});
  // A sandbox without a lifecycle passes nullptr, and lifecycleRows decides what that shows.
  append(rows, lifecycleRows(s.has_lifecycle() ? &s.lifecycle() : nullptr, ""));
  std::string labels = labelsText(s.labels());
  if (!labels.empty()) rows.push_back({"labels", labels});
  append(rows, envRows(s.env()));
  append(rows, secretRows("", s.secrets()));
  for (const auto& i : s.integrations()) {
    std::string text = integrationText(i);
    // The MCP host is appended to the integration's text only when the host is set.
    if (!i.mcp_host().empty()) text += ", MCP at " + i.mcp_host();
    rows.push_back({"integration", text});
  }
  for (const auto& f : s.federations()) rows.push_back({"federation " + f.id(), federationText(f)});
  if (s.has_model_gateway())
    rows.push_back({"model gateway", s.model_gateway().policy().empty()
                                         ? "attached"
                                         : "attached, policy " + s.model_gateway().policy()});
  for (const auto& v : s.volumes())
    rows.push_back({"volume", v.volume() + " at " + v.mount_path() + (v.read_only() ? ", read-only" : "")});
  // all-ports is shown only when network is present and all_ports is true, with its access in
  // lower case; egress is shown whenever a policy is present.
  if (s.has_network() && s.network().all_ports())
    rows.push_back({"all-ports", lower(enumSuffix<sv1::PortAccess>(s.network().all_ports_access(), "PORT_ACCESS_"))});
  if (s.has_network() && s.network().has_egress()) rows.push_back({"egress", sandboxEgressText(&s.network().egress())});
  if (!s.placement().zone().empty()) rows.push_back({"zone", s.placement().zone()});
  if (!s.owner().empty()) rows.push_back({"owner", s.owner()});
  append(rows, timeRows({
                   {"created", timeOf(s.has_create_time(), s.create_time())},
                   {"started", timeOf(s.has_start_time(), s.start_time())},
                   {"stopped", timeOf(s.has_stop_time(), s.stop_time())},
                   {"last-activity", timeOf(s.has_last_activity_time(), s.last_activity_time())},
                   {"expires", timeOf(s.has_expire_time(), s.expire_time())},
                   {"idle-expires", timeOf(s.has_idle_expire_time(), s.idle_expire_time())},
                   {"deletes", timeOf(s.has_delete_time(), s.delete_time())},
               }));
  // The etag row always comes last, after the time rows.
  rows.push_back({"etag", s.etag()});
  return writeRows(appStdout(app), rows);
}

std::unique_ptr<command::Command> sandboxCreateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("create [sandbox-id]", "Create a sandbox and wait until it runs");
  cmd->description =
      "Create a sandbox in the project and wait until it runs. Without an id the\n"
      "service generates one. The command is safe to repeat with the same --request-id.\n"
      "With --wait 0 it prints the operation at once; kovra operation wait waits for it.\n"
      "A lifecycle setting left out takes the project's sandbox policy, if it has one.";
  cmd->args = rangeArgs(0, 1);
  // The options live in a shared_ptr that the run lambda captures, which keeps the fields the
  // flags point into alive for as long as the command exists. app is captured by reference and
  // must outlive the command.
  auto o = std::make_shared<sandboxCreateOptions>();
  addSandboxCreateFlags(*cmd, *o, true);
  cmd->run = [&app, o](command::Command& c, const std::vector<std::string>& args) -> error {
    // No argument sends an empty id, which lets the service generate one.
    o->id = args.empty() ? "" : args[0];
    return sandboxCreate(app, c, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> sandboxGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <sandbox>", "Show a sandbox, by its id or its name");
  cmd->args = exactArgs(1);
  auto o = std::make_shared<sandboxGetOptions>();
  // exactArgs(1) guarantees args[0] exists when run is called.
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    return sandboxGet(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> sandboxCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "sandbox", "Create, read, update, stop, start, fork and delete sandboxes, and open a shell in one");
  using constructor = std::unique_ptr<command::Command> (*)(App&);
  // The subcommands are added in this order, which is the order they are listed in the group.
  for (constructor make : {
           sandboxCreateCommand, sandboxGetCommand,
           // list, update, stop, start and delete: sandbox_manage.cc.
           sandboxListCommand, sandboxUpdateCommand, sandboxStopCommand, sandboxStartCommand, sandboxDeleteCommand,
           // fork: fork.cc.
           sandboxForkCommand,
           // The shell command goes here, after fork.
       }) {
    // A constructor that returns null is skipped rather than added to the group.
    if (auto sub = make(app)) group->add(std::move(sub));
  }
  return group;
}

}  // namespace kovra::cli
