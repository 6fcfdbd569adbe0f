// The sandbox-policy group: get and update, the policy's name and its view.
#include "cli/internal/cli/sandbox/sandbox_policy.h"

#include <google/protobuf/duration.pb.h>

#include "cli/internal/base/url.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "cli/internal/config/error.h"
#include "kovra/sandbox/v1/sandbox_policy_service.grpc.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

// The lifecycle flag names for the policy's defaults, handed both to addLifecycleFlags when update
// declares its flags and to written when it reads them, so both use the same five names; the last
// two entries are text the lifecycle flag helpers take as well.
const lifecycleFlagNames sandboxPolicyLifecycleFlags = {
    "default-timeout",
    "default-timeout-action",
    "default-idle-timeout",
    "default-idle-timeout-action",
    "default-stopped-retention",
    "a sandbox that writes none",
    "default ",
};

namespace {

// The flags the refusal of an update with nothing to write names; the last
// is joined with " and ".
const char* const writtenFlags[] = {
    "default-timeout",
    "clear-default-timeout",
    "default-idle-timeout",
    "clear-default-idle-timeout",
    "default-stopped-retention",
    "clear-default-stopped-retention",
    "max-timeout",
    "clear-max-timeout",
    "max-idle-timeout",
    "clear-max-idle-timeout",
    "max-stopped-retention",
    "clear-max-stopped-retention",
    "default-egress",
    "default-egress-allow",
    "clear-default-egress",
    "allowed-egress-mode",
    "clear-allowed-egress-modes",
    "public-ports",
    "clear-public-ports",
};

// The flag word of an enum value, or its number when the schema names none.
template <typename E>
std::string wordOf(int number, const std::string& prefix) {
  // Example: a number the schema names becomes its word after prefix through enumWord; one it does
  // not, such as 7, is shown as "7".
  std::string name = enumName<E>(number);
  return !name.empty() ? enumWord(name, prefix) : std::to_string(number);
}

// The pieces of the --allowed-egress-mode values: each value cut at commas,
// each piece trimmed.
std::vector<std::string> modePieces(const std::vector<std::string>& values) {
  // Example: {"allow-all, deny-all", "allow-list"} gives allow-all, deny-all, allow-list; an empty
  // piece, as from a,, or from an empty value, is kept as an empty string for enumFlag to judge.
  std::vector<std::string> pieces;
  for (const auto& value : values) {
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      // The piece runs from start to the next comma, or to the value's end after the last comma.
      std::string_view piece(value.data() + start, (comma == std::string::npos ? value.size() : comma) - start);
      pieces.emplace_back(trimSpace(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return pieces;
}

}  // namespace

error sandboxPolicyUpdateOptions::network(command::Command& cmd, sv1::SandboxPolicy& policy,
                                          std::vector<std::string>& paths) const {
  // Three groups follow, each with its own given-or-clear test and its own conflict check; a group
  // adds its path only when it writes, and the first error returns.
  bool modeGiven = cmd.changed("default-egress");
  bool allowGiven = cmd.changed("default-egress-allow");
  if (modeGiven || allowGiven || clearDefaultEgress) {
    if ((modeGiven || allowGiven) && clearDefaultEgress)
      return usageError("--default-egress and --default-egress-allow exclude --clear-default-egress");
    auto* defaults = policy.mutable_network_defaults();
    // With --clear-default-egress alone the egress is left unset under its path, which removes the
    // default; given flags build the whole policy instead.
    if (defaultEgress.given()) {
      if (error err = defaultEgress.policy("default-egress", *defaults->mutable_egress())) return err;
    }
    paths.push_back("network_defaults.egress");
  }

  bool modesGiven = cmd.changed("allowed-egress-mode");
  if (modesGiven || clearAllowedEgress) {
    if (modesGiven && clearAllowedEgress)
      return usageError("--allowed-egress-mode and --clear-allowed-egress-modes exclude each other");
    auto* limits = policy.mutable_network_limits();
    // Modes are appended in the order given; with --clear-allowed-egress-modes the list is empty
    // under its path, which allows every mode again.
    for (const auto& piece : modePieces(allowedEgressModes)) {
      int mode = 0;
      if (error err = enumFlag("allowed-egress-mode", piece, "EGRESS_MODE_", sv1::EgressMode_descriptor(), mode))
        return err;
      limits->add_allowed_egress_modes(static_cast<sv1::EgressMode>(mode));
    }
    paths.push_back("network_limits.allowed_egress_modes");
  }

  bool portsGiven = cmd.changed("public-ports");
  if (portsGiven || clearPublicPorts) {
    if (portsGiven && clearPublicPorts) return usageError("--public-ports and --clear-public-ports exclude each other");
    // Clearing sends PUBLIC_PORTS_UNSPECIFIED under the path, which removes the setting; a given
    // word is looked up with the PUBLIC_PORTS_ prefix.
    int value = sv1::PUBLIC_PORTS_UNSPECIFIED;
    if (portsGiven) {
      if (error err = enumFlag("public-ports", publicPorts, "PUBLIC_PORTS_", sv1::PublicPorts_descriptor(), value))
        return err;
    }
    policy.mutable_network_limits()->set_public_ports(static_cast<sv1::PublicPorts>(value));
    paths.push_back("network_limits.public_ports");
  }
  return nullptr;
}

error sandboxPolicyClient(App& app, bool projectGiven, const std::string& organization,
                          std::unique_ptr<client::Client>& c, std::string& name) {
  // --organization wins the choice of policy and excludes --project; giving both is a usage error
  // before anything connects.
  if (!organization.empty()) {
    if (projectGiven) return usageError("--organization and --project name two policies; pass one");
    std::string_view value = trimSpace(organization);
    if (value.empty()) return usageError("--organization takes an organization id or organizations/<id>");
    std::string_view id = value;
    constexpr std::string_view prefix = "organizations/";
    // Example: " organizations/o1 " is trimmed to organizations/o1 and the prefix dropped to o1,
    // so the name becomes organizations/o1/sandboxPolicy; organizations/ alone or o1/x is refused.
    if (id.substr(0, prefix.size()) == prefix) id.remove_prefix(prefix.size());
    if (id.empty() || id.find('/') != std::string_view::npos)
      return usageError("--organization takes an organization id or organizations/<id>, not " + quoteGiven(value));
    // The client is built only after the id passes; the project it carries is not read on this
    // path.
    if (error err = sandboxClient(app, c)) return err;
    name = std::string(prefix) + std::string(id) + "/sandboxPolicy";
    return nullptr;
  }
  if (error err = sandboxClient(app, c)) return err;
  std::string project = c->Project;
  if (project.empty()) {
    (void)client::Close(c);  // closing a channel cannot fail
    c.reset();
    return config::userError(
        "A sandbox policy belongs to a project or an organization, and no project is set: pass --project (or set "
        "KOVRA_PROJECT), or --organization.");
  }
  // A bare id such as p1 becomes projects/p1/sandboxPolicy; a project that already has a slash is
  // used as it is.
  if (project.find('/') == std::string::npos) project = "projects/" + project;
  name = project + "/sandboxPolicy";
  return nullptr;
}

error writeSandboxPolicy(App& app, const sv1::SandboxPolicy& p) {
  // JSON is the policy message as proto JSON; the rows below are the plain form.
  if (app.json()) return writeMessage(app, p);
  if (error err = checkTimes(p)) return err;
  std::vector<row> rows;
  rows.push_back({"name", p.name()});
  // Lifecycle rows are the defaults under the default- prefix, then each limit that is set; when
  // neither gives a row, one placeholder row stands for both.
  std::vector<row> lifecycle =
      lifecycleRows(p.has_lifecycle_defaults() ? &p.lifecycle_defaults() : nullptr, "default-");
  if (p.has_lifecycle_limits()) {
    const auto& l = p.lifecycle_limits();
    if (l.has_max_timeout()) lifecycle.push_back({"max-timeout", durationMessageText(l.max_timeout())});
    if (l.has_max_idle_timeout()) lifecycle.push_back({"max-idle-timeout", durationMessageText(l.max_idle_timeout())});
    if (l.has_max_stopped_retention())
      lifecycle.push_back({"max-stopped-retention", durationMessageText(l.max_stopped_retention())});
  }
  if (lifecycle.empty()) lifecycle.push_back({"lifecycle", "no defaults or limits"});
  rows.insert(rows.end(), lifecycle.begin(), lifecycle.end());
  if (p.has_network_defaults() && p.network_defaults().has_egress())
    rows.push_back({"default-egress", egressText(&p.network_defaults().egress())});
  if (p.has_network_limits()) {
    const auto& n = p.network_limits();
    // Modes are listed in stored order, joined by a comma and a space, each as its flag word or
    // its number.
    if (n.allowed_egress_modes_size() > 0) {
      std::string modes;
      for (int i = 0; i < n.allowed_egress_modes_size(); i++) {
        if (i > 0) modes += ", ";
        modes += wordOf<sv1::EgressMode>(n.allowed_egress_modes(i), "EGRESS_MODE_");
      }
      rows.push_back({"allowed-egress-modes", modes});
    }
    // Public ports are shown only when set; the etag is always the last row.
    if (n.public_ports() != sv1::PUBLIC_PORTS_UNSPECIFIED)
      rows.push_back({"public-ports", wordOf<sv1::PublicPorts>(n.public_ports(), "PUBLIC_PORTS_")});
  }
  if (p.has_update_time()) rows.push_back({"updated", timeText(p.update_time())});
  rows.push_back({"etag", p.etag()});
  return writeRows(appStdout(app), rows);
}

error sandboxPolicyGet(App& app, const sandboxPolicyGetOptions& o) {
  std::unique_ptr<client::Client> cl;
  std::string name;
  if (error err = sandboxPolicyClient(app, o.projectGiven, o.organization, cl, name)) return err;
  // closer is built on cl as soon as it exists, so every return below passes through its
  // destructor.
  clientCloser closer{cl};
  sv1::GetSandboxPolicyRequest req;
  req.set_name(name);
  sv1::SandboxPolicy policy;
  if (error err = client::call(*cl, app.ctx, &sv1::SandboxPolicyService::Stub::GetSandboxPolicy, req, &policy))
    return err;
  return writeSandboxPolicy(app, policy);
}

// The whole request is built from the flags before any client is made, so a flag error or an
// update with nothing to write costs no connection.
error sandboxPolicyUpdate(App& app, command::Command& cmd, const sandboxPolicyUpdateOptions& o) {
  sv1::UpdateSandboxPolicyRequest req;
  auto* policy = req.mutable_sandbox_policy();
  policy->set_etag(o.etag);
  std::vector<std::string> paths;

  sv1::SandboxLifecycle defaults;
  std::vector<std::string> sub;
  // written fills defaults and the relative paths of the default flags given, each sent as
  // lifecycle_defaults.p.
  if (error err = o.defaults.written(cmd, sandboxPolicyLifecycleFlags, defaults, sub)) return err;
  if (!sub.empty()) {
    *policy->mutable_lifecycle_defaults() = std::move(defaults);
    for (const auto& s : sub) paths.push_back("lifecycle_defaults." + s);
  }

  // One entry per limit: its flag, value and clear switch, the LifecycleLimits accessor that
  // creates its field, and its mask path; the loop below treats the three alike.
  struct limit {
    const char* flag;
    Duration value;
    bool clear;
    google::protobuf::Duration* (sv1::LifecycleLimits::*field)();
    const char* path;
  };
  sv1::LifecycleLimits limits;
  bool anyLimit = false;
  for (const limit& l : {
           limit{"max-timeout", o.maxTimeout, o.clearMaxTimeout, &sv1::LifecycleLimits::mutable_max_timeout,
                 "lifecycle_limits.max_timeout"},
           limit{"max-idle-timeout", o.maxIdleTimeout, o.clearMaxIdleTimeout,
                 &sv1::LifecycleLimits::mutable_max_idle_timeout, "lifecycle_limits.max_idle_timeout"},
           limit{"max-stopped-retention", o.maxStoppedRetention, o.clearMaxStoppedRetain,
                 &sv1::LifecycleLimits::mutable_max_stopped_retention, "lifecycle_limits.max_stopped_retention"},
       }) {
    google::protobuf::Duration d;
    bool hasValue = false, written = false;
    // writtenDuration reports whether the limit is written at all and whether it has a value;
    // written without a value puts only the path in the mask, which removes the limit.
    if (error err = writtenDuration(cmd, l.flag, l.value, l.clear, d, hasValue, written)) return err;
    if (!written) continue;
    // The member pointer calls the mutable accessor, creating the field on limits.
    if (hasValue) *(limits.*l.field)() = d;
    anyLimit = true;
    paths.push_back(l.path);
  }
  // limits is attached only when some limit is written.
  if (anyLimit) *policy->mutable_lifecycle_limits() = std::move(limits);

  // network appends its paths after the lifecycle ones.
  if (error err = o.network(cmd, *policy, paths)) return err;

  if (paths.empty()) {
    std::string names;
    constexpr size_t count = sizeof(writtenFlags) / sizeof(writtenFlags[0]);
    // All but the last name are joined by a comma and a space, and the last follows and, so the
    // text ends --public-ports and --clear-public-ports.
    for (size_t i = 0; i + 1 < count; i++) names += std::string(i > 0 ? ", " : "") + "--" + writtenFlags[i];
    return usageError(quotedPath(cmd) + " writes at least one of " + names + " and --" + writtenFlags[count - 1]);
  }

  std::unique_ptr<client::Client> cl;
  std::string name;
  if (error err = sandboxPolicyClient(app, o.projectGiven, o.organization, cl, name)) return err;
  clientCloser closer{cl};
  policy->set_name(name);
  // The mask lists the paths in the order they were added: lifecycle defaults, limits, then
  // network.
  for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
  req.set_request_id(client::RequestID(o.requestID));
  sv1::SandboxPolicy answer;
  if (error err = client::call(*cl, app.ctx, &sv1::SandboxPolicyService::Stub::UpdateSandboxPolicy, req, &answer))
    return err;
  return writeSandboxPolicy(app, answer);
}

// organization is the group's persistent flag value, shared with get; it is read inside run, after
// parsing has filled it.
std::unique_ptr<command::Command> sandboxPolicyUpdateCommand(App& app, std::shared_ptr<std::string> organization) {
  auto cmd = std::make_unique<command::Command>(
      "update",
      "Write lifecycle and network defaults and limits of the sandbox policy of the project or of an organization");
  cmd->description =
      "Write lifecycle and network defaults and limits of the project's sandbox policy,\n"
      "or with --organization of an organization's. Each flag given replaces its setting\n"
      "and each --clear- flag removes it; the others stay. A new default applies to the\n"
      "sandboxes created after it. A lowered limit applies at once to every sandbox\n"
      "nothing owns, in the project or in every project of the organization, and stops\n"
      "or deletes those already past it. A sandbox that writes a longer value than a\n"
      "limit is refused with LIFECYCLE_LIMIT_EXCEEDED; one that writes none, and gets no\n"
      "shorter default, takes the limit. A project default or limit above its\n"
      "organization's limit is refused with ABOVE_ORGANIZATION_LIMIT.\n"
      "\n"
      "--default-egress (with --default-egress-allow) is the egress policy a sandbox\n"
      "gets when it writes none. --allowed-egress-mode (repeat, or comma-separated) are\n"
      "the modes a sandbox may use: a create or update outside them is refused with\n"
      "EGRESS_MODE_NOT_ALLOWED. Sandboxes nothing owns keep theirs; the running sandboxes\n"
      "of services, agents and jobs whose mode is left out are narrowed within seconds.\n"
      "--public-ports denied refuses public ports with PUBLIC_PORT_NOT_ALLOWED and makes\n"
      "the open public ports below the policy private at once.";
  cmd->args = noArguments();
  auto o = std::make_shared<sandboxPolicyUpdateOptions>();
  auto& f = cmd->flags();
  addLifecycleFlags(*cmd, o->defaults, true, sandboxPolicyLifecycleFlags);
  f.DurationFlag(&o->maxTimeout, "max-timeout", 0, Duration{0},
                 "the longest timeout a sandbox may have, for example 24h");
  f.DurationFlag(&o->maxIdleTimeout, "max-idle-timeout", 0, Duration{0},
                 "the longest idle timeout a sandbox may have, for example 2h");
  f.DurationFlag(&o->maxStoppedRetention, "max-stopped-retention", 0, Duration{0},
                 "the longest a stopped sandbox may be kept, for example 168h");
  f.Bool(&o->clearMaxTimeout, "clear-max-timeout", 0, false, "remove the limit on the timeout");
  f.Bool(&o->clearMaxIdleTimeout, "clear-max-idle-timeout", 0, false, "remove the limit on the idle timeout");
  f.Bool(&o->clearMaxStoppedRetain, "clear-max-stopped-retention", 0, false,
         "remove the limit on the stopped retention");
  addEgressFlags(*cmd, o->defaultEgress, "default-egress", "default-egress-allow",
                 "the egress a sandbox gets when it writes none: allow-all, deny-all or allow-list "
                 "(--default-egress-allow alone means allow-list)");
  f.Bool(&o->clearDefaultEgress, "clear-default-egress", 0, false, "remove the egress default");
  f.StringArray(&o->allowedEgressModes, "allowed-egress-mode", 0,
                "an egress mode a sandbox may use: allow-all, deny-all or allow-list; repeat, or separate with commas");
  f.Bool(&o->clearAllowedEgress, "clear-allowed-egress-modes", 0, false, "allow every egress mode again");
  f.String(&o->publicPorts, "public-ports", 0, "",
           "whether a port may be public: allowed or denied (denied makes open public ports private)");
  f.Bool(&o->clearPublicPorts, "clear-public-ports", 0, false,
         "remove the public ports setting (public ports allowed)");
  f.String(&o->etag, "etag", 0, "", "the etag the policy must still have");
  addMutationFlags(*cmd, &o->requestID, nullptr);

  cmd->run = [&app, o, organization](command::Command& c, const std::vector<std::string>&) -> error {
    o->organization = *organization;
    // projectGiven comes from the parsed command's given-mark, not from whether a project is
    // configured, so only an explicit --project conflicts with --organization.
    o->projectGiven = c.changed("project");
    return sandboxPolicyUpdate(app, c, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> sandboxPolicyCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "sandbox-policy",
      "Read and update the sandbox policy of a project or an organization: lifecycle and network defaults and limits");
  group->description =
      "Read and update the sandbox policy of the project, or with --organization of an\n"
      "organization: the lifecycle and egress a sandbox gets for each setting it does\n"
      "not write, the longest lifecycle a sandbox may have, the egress modes it may use\n"
      "and whether its ports may be public. Every project and organization has one,\n"
      "empty until it is written. A sandbox gets the project's default, else the\n"
      "organization's, and the shorter of the two limits; a project may only narrow\n"
      "its organization. The project comes from --project, KOVRA_PROJECT or the profile.";
  // The group's own --organization names the policy's organization; it
  // shadows the global flag, so it never becomes the run's organization.
  auto organization = std::make_shared<std::string>();
  // Declared on the group as persistent so get and update both accept it, and both read the one
  // shared string.
  group->persistentFlags().String(
      organization.get(), "organization", 0, "",
      "the organization whose policy to read or update, as an id or organizations/<id>, instead of the project's");

  auto get = std::make_unique<command::Command>("get", "Show the sandbox policy of the project or of an organization");
  get->args = noArguments();
  auto getOptions = std::make_shared<sandboxPolicyGetOptions>();
  // get copies the organization and the project mark at run time, as update does.
  get->run = [&app, organization, getOptions](command::Command& c, const std::vector<std::string>&) -> error {
    getOptions->organization = *organization;
    getOptions->projectGiven = c.changed("project");
    return sandboxPolicyGet(app, *getOptions);
  };
  group->add(std::move(get));
  group->add(sandboxPolicyUpdateCommand(app, organization));
  return group;
}

}  // namespace kovra::cli
