/*
 * Turns revision flags, an optional --spec JSON file and the command written after -- into a
 * Revision plus the list of field paths those flags wrote, and fetches what a revision built that
 * way still needs from the server. addRevisionFlags and addRevisionUpdateFlags bind flags into a
 * revisionOptions; after parsing, build reads them in a fixed order, refusing conflicting flags,
 * with each step replacing or editing what the spec supplied. flagGiven is the test throughout, so
 * only flags the user set count, never their defaults. Env and secret edits without a spec are
 * later merged onto a base revision by mergeBase, whose base a caller may find with
 * latestRevision.
 */
#include "cli/internal/cli/workloads/revision_builder.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/channel.h>

#include <algorithm>

#include "cli/internal/base/url.h"
#include "cli/internal/cli/flags/federation.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/flag_file.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/workloads/workloads.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/json_read.h"
#include "cli/internal/command/command.h"
#include "kovra/workloads/v1/agent_service.grpc.pb.h"
#include "kovra/workloads/v1/job_service.grpc.pb.h"
#include "kovra/workloads/v1/revision_service.grpc.pb.h"
#include "kovra/workloads/v1/service_service.grpc.pb.h"
#include "kovra/workloads/v1/worker_service.grpc.pb.h"
#include "proto/registry/descriptors.h"

namespace kovra::cli {

namespace wv1 = kovra::workloads::v1;
namespace sv1 = kovra::sandbox::v1;

// The model gateway's address inside the platform, as the help names it.
constexpr const char* modelGatewayAddress = "https://gateway.models.internal";

// Every flag whose presence means a revision is written, as writesRevision checks them; the
// change-note flag is tested apart because its name differs by command.
const std::vector<std::string> revisionFlagNames = {"spec",
                                                    "template",
                                                    "image",
                                                    "snapshot",
                                                    "milli-cpus",
                                                    "memory",
                                                    "disk",
                                                    "env",
                                                    "secret",
                                                    "secret-file",
                                                    "volume",
                                                    "timeout",
                                                    "integration",
                                                    "workload-integration",
                                                    "federation",
                                                    "model-gateway",
                                                    "model-gateway-policy",
                                                    "egress",
                                                    "egress-allow",
                                                    "workdir",
                                                    "user",
                                                    "port",
                                                    "image-username",
                                                    "image-password-stdin",
                                                    "workflow-namespace",
                                                    "protocol",
                                                    "health-path",
                                                    "health-interval",
                                                    "idle-timeout",
                                                    "max-lifetime",
                                                    "max-concurrent-invocations",
                                                    "invocation-timeout",
                                                    "min-instances",
                                                    "max-instances",
                                                    "max-retries",
                                                    "attempt-timeout",
                                                    "run-timeout",
                                                    "stop-timeout",
                                                    "instances",
                                                    "base-revision",
                                                    "fleet",
                                                    "provider",
                                                    "region",
                                                    "pool"};

// descriptionFlag is stored so build reads the note under whichever name this command registered.
// Every default here is zero, empty or false and never reaches a request by itself: build reads a
// field only when flagGiven says its flag was set.
void addRevisionFlags(command::Command& cmd, revisionOptions& o, const std::string& descriptionFlag) {
  o.descriptionFlag = descriptionFlag;
  auto& f = cmd.flags();
  f.String(&o.spec, "spec", 0, "",
           "a file with the revision in the REST API's JSON shape; flags written beside it replace its fields");
  f.String(&o.templ, "template", 0, "", "run a template: an id or templates/{template}");
  f.String(&o.image, "image", 0, "", "run an OCI image, by tag or digest");
  f.String(&o.snapshot, "snapshot", 0, "", "run from a snapshot: an id or its name");
  f.Int32(&o.milliCPUs, "milli-cpus", 0, 0, "CPU in thousandths of a vCPU (default 2000, at most 16000 for default)");
  f.String(&o.memory, "memory", 0, "",
           "memory in bytes, or with KiB, MiB or GiB, a whole number of MiB (default 4GiB, at most 64GiB for default)");
  f.String(&o.disk, "disk", 0, "",
           "the root disk, a whole number of GiB such as 30GiB, from the template's default to its maximum (20GiB to "
           "200GiB for default; default: the template's)");
  f.StringArray(&o.env, "env", 0, "an environment variable as KEY=value, a literal value; repeat for more");
  addSecretFlags(cmd, o.secrets, true,
                 " (each pinned to a version when the revision is created: without @version, the newest enabled one "
                 "then)");
  f.StringArray(&o.volumes, "volume", 0,
                "a volume of the project to mount in the instance as volume:/path, or volume:/path:ro; repeat for "
                "more. A service's or a one-instance worker's only: a volume has one holder at a time, so a rollout "
                "to a revision with volumes stops the running instance first");
  f.DurationFlag(&o.timeout, "timeout", 0, Duration(0), "stop an instance this long after it started (default: never)");
  f.StringArray(&o.integrations, "integration", 0,
                "an integration with the kind's default: an agent's acts for each caller, a service's or job's as the "
                "workload. The provider, or provider=integration, then the scopes to request separated by spaces "
                "(quote the value); without scopes, every scope the binding's principal is entitled to; repeat for "
                "more");
  f.StringArray(&o.workloadIntegrations, "workload-integration", 0,
                "an integration that acts as the workload's own principal (an agent itself, for every caller), in "
                "the form of --integration; repeat for more");
  f.StringArray(&o.federations, "federation", 0,
                "an outbound workload identity federation: space-separated id=ID audience=AUDIENCE and one cloud, "
                "aws-role-arn=ARN [aws-role-session=NAME], gcp-provider=PROVIDER [gcp-service-account=EMAIL], "
                "azure-client-id=ID azure-tenant-id=TENANT [azure-authority-host=URL], or generic; add primary for "
                "the one of several federations of a cloud that sets its variables (quote the value); repeat for "
                "more, at most 10");
  // --model-gateway=false is a flag given with the value false, which build reads as a request to
  // detach.
  f.Bool(&o.modelGateway, "model-gateway", 0, false,
         std::string("attach the model gateway: each instance calls ") + modelGatewayAddress +
             " with no key, as the workload (=false drops --spec's)");
  f.String(&o.modelGatewayPolicy, "model-gateway-policy", 0, "",
           "a gateway policy of the project or its organization that governs every call to the model gateway, by "
           "id or name; attaches the model gateway");
  addEgressFlags(cmd, o.egress, "egress", "egress-allow",
                 "what each instance may reach outside the platform: allow-all, deny-all or allow-list "
                 "(--egress-allow alone means allow-list; default: the project's sandbox policy's, else allow-all)");
  addImageLoginFlags(cmd, o.login);
  f.String(&o.fleet, "fleet", 0, "", "the dedicated fleet each instance runs on (empty clears it)");
  f.String(&o.provider, "provider", 0, "",
           "the cloud provider each instance runs in, for example gcp (empty clears it)");
  f.String(&o.region, "region", 0, "",
           "the region or a region selector each instance runs in, for example us or gcp/us-central1 (empty clears "
           "it)");
  f.String(&o.pool, "pool", 0, "", "the node pool each instance runs in (empty clears it)");
  f.StringArray(&o.namespaces, "workflow-namespace", 0,
                "a workflow namespace of the project each instance reaches with no key, as namespace or "
                "namespace=task-queue; repeat for more, at most five");
  f.String(&o.workdir, "workdir", 0, "", "the working directory of the command after --");
  f.String(&o.user, "user", 0, "", "the user the command after -- runs as");
  f.Int32(&o.port, "port", 0, 0, "the port the workload serves on (default 8080)");
  f.String(&o.protocol, "protocol", 0, "", "http or mcp, for an agent (default http)");
  f.String(&o.healthPath, "health-path", 0, "", "a service's health check path");
  f.DurationFlag(&o.healthInterval, "health-interval", 0, Duration(0), "a service's health check interval");
  f.DurationFlag(&o.idleTimeout, "idle-timeout", 0, Duration(0),
                 "an agent's session stops after this long without an invocation (default: the sandbox policy's "
                 "idle timeout, else 15m; at most the policy's maximum)");
  f.DurationFlag(&o.maxLifetime, "max-lifetime", 0, Duration(0),
                 "an agent's session ends this long after it started (default: the sandbox policy's timeout, else "
                 "its maximum, else never)");
  f.Int32(&o.maxConcurrent, "max-concurrent-invocations", 0, 0,
          "an agent's invocations at once in one session (default 1)");
  f.DurationFlag(&o.invocationTimeout, "invocation-timeout", 0, Duration(0),
                 "an agent's invocation ends after this long, at most 1h (default 15m)");
  f.Int32(&o.minInstances, "min-instances", 0, 0, "a service's fewest instances (1 for now)");
  f.Int32(&o.maxInstances, "max-instances", 0, 0, "a service's most instances (1 for now)");
  f.Int32(&o.maxRetries, "max-retries", 0, 0, "a job's attempts after a failed one, 0 to 10 (default 0)");
  f.DurationFlag(&o.attemptTimeout, "attempt-timeout", 0, Duration(0),
                 "a job's attempt fails this long after its entrypoint started (default: the sandbox policy's "
                 "timeout, else none; at most the policy's maximum)");
  f.DurationFlag(&o.runTimeout, "run-timeout", 0, Duration(0),
                 "a job's run fails this long after it was created, retries included (default: none)");
  f.DurationFlag(&o.stopTimeout, "stop-timeout", 0, Duration(0),
                 "how long a job's attempt or a worker's instance has after SIGTERM before its sandbox is stopped, "
                 "1s to 1h (default 30s)");
  f.Int32(&o.instances, "instances", 0, 0, "a worker's instances, 1 to 20 (default 1)");
  f.String(&o.description, descriptionFlag, 0, "", "why this revision exists: the change note");
  f.String(&o.baseRevision, "base-revision", 0, "", "the revision this one is derived from, by its id or its name");
}

// Flags that remove what a spec or base holds; a command may register them or not, and flagGiven
// treats one that is not registered as not given.
void addRevisionUpdateFlags(command::Command& cmd, revisionOptions& o) {
  auto& f = cmd.flags();
  f.Bool(&o.noModelGateway, "no-model-gateway", 0, false, "detach the model gateway");
  f.Bool(&o.noIntegrations, "no-integrations", 0, false, "remove every integration");
  f.Bool(&o.noWorkflowNamespaces, "no-workflow-namespaces", 0, false, "detach every workflow namespace");
  f.Bool(&o.noFederations, "no-federations", 0, false, "remove every federation");
  f.Bool(&o.noTimeout, "no-timeout", 0, false, "remove the timeout: an instance runs until it is stopped");
  f.Bool(&o.noEnv, "no-env", 0, false, "remove every environment variable (--env then sets the only ones)");
  f.StringArray(&o.unsetEnv, "unset-env", 0, "remove the environment variable KEY; repeat for more");
  f.Bool(&o.noSecrets, "no-secrets", 0, false,
         "remove every secret (--secret and --secret-file then write the only ones)");
  f.StringArray(&o.unsetSecrets, "unset-secret", 0,
                "remove the secret delivered as the variable NAME or the file path; repeat for more");
  f.Bool(&o.noCommand, "no-command", 0, false,
         "drop the command written before: an image's own ENTRYPOINT and CMD run");
}

namespace {

// Flag names as the parser normalises them: "_" reads as "-".
std::string normalised(std::string name) {
  // Example: "milli_cpus" becomes "milli-cpus", the name the flag is registered under.
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// Seconds are truncated toward zero and the remainder goes to nanos, so a negative duration gets
// seconds and nanos of the same sign, as the protobuf Duration requires.
void protoDuration(Duration d, google::protobuf::Duration* out) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);  // toward zero
  out->set_seconds(secs.count());
  out->set_nanos(static_cast<int32_t>((d - secs).count()));
}

// Field paths for the update mask, kept in first-added order with duplicates dropped: --no-env and
// --env both add "env", and the list holds it once.
class pathList {
 public:
  void add(const std::string& p) {
    if (std::find(paths_.begin(), paths_.end(), p) == paths_.end()) paths_.push_back(p);
  }
  // Returns a reference so build can move the vector out rather than copy it.
  std::vector<std::string>& paths() { return paths_; }

 private:
  std::vector<std::string> paths_;
};

// 1-based line and column of a byte offset in text.
std::string positionText(const std::string& text, size_t byte) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < byte && i < text.size(); i++) {
    if (text[i] == '\n') {
      line++;
      column = 1;
    } else {
      column++;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// What the JSON parser found wrong, by position only: the file may hold a
// registry password, so no text of it is ever quoted.
std::string specProblem(const std::string& content, const std::string& parserMessage) {
  // A number past a double's range (1e999) stops the JSON parser as bad
  // syntax does, at the same kind of position.
  if (auto failedAt = client::jsonread::syntaxProblem(content))
    return "syntax error at " + positionText(content, *failedAt - 1);
  // A well-formed document: the parser names the member it stopped at, as
  // "path: Cannot find field." or "(path): invalid value ...".
  std::string m = parserMessage;
  // Example: "(port): invalid value ..." becomes "the member port holds a value of the wrong
  // type".
  if (!m.empty() && m[0] == '(') {
    auto close = m.find(')');
    if (close != std::string::npos) return "the member " + m.substr(1, close - 1) + " holds a value of the wrong type";
  }
  // Example: "ports: Cannot find field." becomes "no member ports in a revision".
  auto colon = m.find(": Cannot find field");
  if (colon != std::string::npos) return "no member " + m.substr(0, colon) + " in a revision";
  // Any other message is summarised without being quoted, for the same reason as above.
  return "it does not match the revision's shape";
}

// Reads the file under flagFileLimit; a usage error from readFlagFile passes through as it is, and
// any other failure becomes a usage error under --spec.
error readSpec(const std::string& path, wv1::Revision& out) {
  std::string content;
  if (error err = readFlagFile("spec", path, flagFileLimit, content)) {
    if (holdsUsageError(err)) return err;
    return usageError("--spec: " + err->message());
  }
  // An Any in the file names its type by URL: it is looked up in the pool.
  (void)kovra::proto::generatedPool();
  google::protobuf::util::JsonParseOptions options;
  // Unknown members fail the parse instead of being skipped, so a misspelled field is reported by
  // specProblem.
  options.ignore_unknown_fields = false;
  auto st = google::protobuf::util::JsonStringToMessage(content, &out, options);
  if (!st.ok()) {
    // A failed parse may have filled some fields; clearing keeps the caller from holding part of a
    // spec.
    out.Clear();
    return usageError("--spec: " + path +
                      " is not a revision in JSON: " + specProblem(content, std::string(st.message())));
  }
  return nullptr;
}

}  // namespace

// False for a flag the command never registered, so one build serves commands that register only
// some of these flags; otherwise true only when the user set the flag, even to its default value.
bool flagGiven(command::Command& cmd, const std::string& name) {
  std::string n = normalised(name);
  if (cmd.flag(n) == nullptr) return false;
  return cmd.changed(n);
}

std::string flagDescriptionOf(command::Command& cmd) {
  // A command that registers revision-description uses that name for the note; any other uses
  // description.
  return cmd.flag("revision-description") != nullptr ? "revision-description" : "description";
}

// True when words follow -- or any listed flag or the note flag was given; the update flags that
// only remove things do not count here.
bool writesRevision(command::Command& cmd, const std::vector<std::string>& after) {
  if (!after.empty()) return true;
  for (const auto& name : revisionFlagNames)
    if (flagGiven(cmd, name)) return true;
  return flagGiven(cmd, flagDescriptionOf(cmd));
}

bool editsEnv(const revisionOptions&, command::Command& cmd) {
  // Decided by the flags given alone: --env or --unset-env.
  return flagGiven(cmd, "env") || flagGiven(cmd, "unset-env");
}

bool editsSecrets(const revisionOptions&, command::Command& cmd) {
  // Decided by the flags given alone: --secret, --secret-file or --unset-secret.
  return flagGiven(cmd, "secret") || flagGiven(cmd, "secret-file") || flagGiven(cmd, "unset-secret");
}

// True for env or secret edits, the ones that need a base revision to merge onto; revisionCreate
// uses it to decide whether to fetch the workload's latest revision.
bool editsBase(const revisionOptions& o, command::Command& cmd) { return editsEnv(o, cmd) || editsSecrets(o, cmd); }

error parseVolume(const std::string& value, sv1::VolumeMount& out) {
  std::string volume, path;
  bool readOnly = false;
  // splitVolumeMount reads "volume:/path" or "volume:/path:ro" into the three values set below;
  // its error stops the parse.
  if (error err = splitVolumeMount(value, volume, path, readOnly)) return err;
  out.set_volume(volume);
  out.set_mount_path(path);
  out.set_read_only(readOnly);
  return nullptr;
}

// Works on a local Revision and writes out and paths only at the very end, so any usage error
// leaves both as they were. o is not const because setEnv and setSecrets are refilled here for
// mergeBase to read later.
error build(revisionOptions& o, App& app, command::Command& cmd, const std::vector<std::string>& after,
            wv1::Revision& out, std::optional<std::vector<std::string>>& paths) {
  auto given = [&](const char* name) { return flagGiven(cmd, name); };
  wv1::Revision rev;
  pathList p;

  // 1. The --spec file is the starting point.
  if (!o.spec.empty())
    if (error err = readSpec(o.spec, rev)) return err;

  // 2. Source.
  int sources = given("template") + given("image") + given("snapshot");
  // given returns bool, so the sum counts the source flags given, 0 to 3.
  if (sources > 1) return usageError("--template, --image and --snapshot exclude each other");
  if (sources == 1) {
    sv1::SandboxSource source;
    if (given("template"))
      source.set_template_(o.templ);
    else if (given("image"))
      source.set_image(o.image);
    else
      source.set_snapshot(o.snapshot);
    *rev.mutable_source() = source;
    // Replacing the whole source drops any source, and any image credential, that the spec held;
    // step 3 can add a credential back.
    p.add("source");
  }

  // 3. Image login.
  sv1::ImageCredential credential;
  bool hasCredential = false;
  if (error err = o.login.credential(app, cmd, credential, hasCredential)) return err;
  if (hasCredential) {
    // The image may come from --image or from the spec's source; a template or snapshot source, or
    // none at all, is refused.
    if (rev.source().source_case() != sv1::SandboxSource::kImage || rev.source().image().empty())
      return usageError("--image-username is the login of --image: give an image");
    *rev.mutable_source()->mutable_image_credential() = credential;
  }

  // 4. Placement.
  struct placementFlag {
    // A table of flag, bound value and setter lets the four placement flags share one loop; each
    // given flag writes its own placement.<flag> path, and an empty value is still written, which
    // is how it clears the field.
    const char* flag;
    const std::string* value;
    void (sv1::SandboxPlacement::*set)(const std::string&);
  };
  for (const auto& pf : {placementFlag{"fleet", &o.fleet, &sv1::SandboxPlacement::set_fleet},
                         placementFlag{"provider", &o.provider, &sv1::SandboxPlacement::set_provider},
                         placementFlag{"region", &o.region, &sv1::SandboxPlacement::set_region},
                         placementFlag{"pool", &o.pool, &sv1::SandboxPlacement::set_pool}}) {
    if (!given(pf.flag)) continue;
    (rev.mutable_placement()->*pf.set)(*pf.value);
    p.add(std::string("placement.") + pf.flag);
  }

  // 5. Resources.
  if (given("milli-cpus") || given("memory") || given("disk")) {
    // Each of the three flags writes only its own field and its own path; sizes go through
    // parseSize, whose error stops build.
    auto* r = rev.mutable_resources();
    if (given("milli-cpus")) {
      r->set_milli_cpus(o.milliCPUs);
      p.add("resources.milli_cpus");
    }
    if (given("memory")) {
      int64_t bytes = 0;
      if (error err = parseSize("memory", o.memory, bytes)) return err;
      r->set_memory_bytes(bytes);
      p.add("resources.memory_bytes");
    }
    if (given("disk")) {
      int64_t bytes = 0;
      if (error err = parseSize("disk", o.disk, bytes)) return err;
      r->set_disk_bytes(bytes);
      p.add("resources.disk_bytes");
    }
  }

  // 6. Environment.
  if (given("no-env") && o.noEnv) {
    rev.clear_env();
    p.add("env");
  }
  // Refilled from scratch on each call, since o outlives it and mergeBase reads setEnv later.
  o.setEnv.clear();
  for (const auto& v : o.env) {
    // Splits at the first '=': "A=b=c" sets A to "b=c", "A=" sets A to empty, "=x" and "A" are
    // refused; a repeated key keeps its last value.
    auto eq = v.find('=');
    if (eq == std::string::npos || eq == 0) return usageError("--env takes KEY=value, not " + quoteGiven(v));
    o.setEnv[v.substr(0, eq)] = v.substr(eq + 1);
  }
  {
    // checkUnsetEnv is given the keys --env sets, as a protobuf Map built from setEnv, together
    // with the --unset-env keys.
    google::protobuf::Map<std::string, std::string> set(o.setEnv.begin(), o.setEnv.end());
    if (error err = checkUnsetEnv(set, o.unsetEnv)) return err;
  }
  // The edits land on rev's env as it stands: the spec's, or empty with no spec or after --no-env;
  // sets are written first, unsets erased after.
  if (given("env") || given("unset-env")) {
    auto* env = rev.mutable_env();
    for (const auto& [k, v] : o.setEnv) (*env)[k] = v;
    for (const auto& k : o.unsetEnv) env->erase(k);
    p.add("env");
  }

  // 7. Secrets.
  if (given("no-secrets") && o.noSecrets) {
    rev.clear_secrets();
    p.add("secrets");
  }
  o.setSecrets.clear();
  // references fills setSecrets from --secret and --secret-file; the --unset-secret names are then
  // checked against it.
  if (error err = o.secrets.references(true, o.setSecrets)) return err;
  if (error err = checkUnsetSecrets(o.setSecrets, o.unsetSecrets)) return err;
  // mergeSecrets combines the current secrets, the spec's or none, with the set and unset ones,
  // and the result replaces the whole list.
  if (editsSecrets(o, cmd)) {
    auto merged = mergeSecrets(rev.secrets(), o.setSecrets, o.unsetSecrets);
    rev.clear_secrets();
    for (auto& s : merged) *rev.add_secrets() = std::move(s);
    p.add("secrets");
  }

  // 8. Volumes.
  if (given("volume")) {
    rev.clear_volumes();
    for (const auto& v : o.volumes)
      if (error err = parseVolume(v, *rev.add_volumes())) return err;
    p.add("volumes");
  }

  // 9. Lifecycle: only its timeout, with the action stop.
  if (given("no-timeout") && given("timeout")) return usageError("--no-timeout and --timeout exclude each other");
  // A zero or negative timeout is refused; the lifecycle becomes only this timeout with action
  // stop, replacing any lifecycle the spec held.
  if (given("timeout")) {
    if (o.timeout <= Duration(0))
      return usageError("--timeout takes a positive duration, not " + durationText(o.timeout));
    sv1::SandboxLifecycle lifecycle;
    protoDuration(o.timeout, lifecycle.mutable_timeout()->mutable_duration());
    lifecycle.mutable_timeout()->set_action(sv1::LIFECYCLE_ACTION_STOP);
    *rev.mutable_lifecycle() = lifecycle;
    p.add("lifecycle");
  } else if (given("no-timeout") && o.noTimeout) {
    rev.clear_lifecycle();
    p.add("lifecycle");
  }

  // 10. Integrations.
  for (const char* flag : {"integration", "workload-integration"})
    if (given("no-integrations") && given(flag))
      return usageError(std::string("--no-integrations and --") + flag + " exclude each other");
  // --integration values go first with acts-as unspecified, then --workload-integration values
  // with acts-as workload; together they replace the whole list, so giving only one of the two
  // flags also drops the spec's integrations of the other kind.
  if (given("integration") || given("workload-integration")) {
    std::vector<sv1::SandboxIntegration> mine, workload;
    if (error err = parseIntegrationsOf("integration", o.integrations, sv1::INTEGRATION_ACTS_AS_UNSPECIFIED, mine))
      return err;
    if (error err = parseIntegrationsOf("workload-integration", o.workloadIntegrations,
                                        sv1::INTEGRATION_ACTS_AS_WORKLOAD, workload))
      return err;
    rev.clear_integrations();
    for (auto& i : mine) *rev.add_integrations() = std::move(i);
    for (auto& i : workload) *rev.add_integrations() = std::move(i);
    p.add("integrations");
  } else if (given("no-integrations") && o.noIntegrations) {
    rev.clear_integrations();
    p.add("integrations");
  }

  // 11. Federations.
  if (given("no-federations") && given("federation"))
    return usageError("--no-federations and --federation exclude each other");
  // --federation replaces the whole list; each value goes through parseFederation, whose error
  // stops build.
  if (given("federation")) {
    rev.clear_federations();
    for (const auto& v : o.federations)
      if (error err = parseFederation(v, *rev.add_federations())) return err;
    p.add("federations");
  } else if (given("no-federations") && o.noFederations) {
    rev.clear_federations();
    p.add("federations");
  }

  // 12. Model gateway.
  for (const char* flag : {"model-gateway", "model-gateway-policy"})
    if (given("no-model-gateway") && given(flag))
      return usageError(std::string("--no-model-gateway and --") + flag + " exclude each other");
  // Detaching is --no-model-gateway set true or --model-gateway given as false; a policy cannot
  // come with a detach and is refused.
  if ((given("no-model-gateway") && o.noModelGateway) || (given("model-gateway") && !o.modelGateway)) {
    if (given("model-gateway-policy"))
      return usageError(
          "--model-gateway-policy names the policy of an attached model gateway: drop --model-gateway=false");
    rev.clear_model_gateway();
    p.add("model_gateway");
  } else if (given("model-gateway") || given("model-gateway-policy")) {
    auto* gw = rev.mutable_model_gateway();
    if (given("model-gateway-policy")) gw->set_policy(o.modelGatewayPolicy);
    p.add("model_gateway");
  }

  // 13. Workflow namespaces.
  if (given("no-workflow-namespaces") && given("workflow-namespace"))
    return usageError("--no-workflow-namespaces and --workflow-namespace exclude each other");
  if (given("workflow-namespace")) {
    rev.clear_workflow_namespaces();
    for (const auto& v : o.namespaces) {
      // Splits at the first '=': "ns" sets no task queue, "ns=q" sets q, "ns=" sets an empty one,
      // and "=q" is refused.
      auto eq = v.find('=');
      std::string ns = v.substr(0, eq);
      if (ns.empty())
        return usageError("--workflow-namespace takes namespace or namespace=task-queue, not " + quoteGiven(v));
      auto* w = rev.add_workflow_namespaces();
      w->set_namespace_(ns);
      if (eq != std::string::npos) w->set_task_queue(v.substr(eq + 1));
    }
    p.add("workflow_namespaces");
  } else if (given("no-workflow-namespaces") && o.noWorkflowNamespaces) {
    rev.clear_workflow_namespaces();
    p.add("workflow_namespaces");
  }

  // 14. Egress: the values decide; the whole network is replaced.
  if (o.egress.given()) {
    sv1::SandboxNetwork network;
    if (error err = o.egress.policy("egress", *network.mutable_egress())) return err;
    *rev.mutable_network() = network;
    p.add("network");
  }

  // 15. Command.
  bool noCommand = given("no-command") && o.noCommand;
  // Words after -- become one process named "main", made the entrypoint, with --workdir and --user
  // on it (empty when not given); any processes from the spec are cleared first.
  if (!after.empty()) {
    if (noCommand) return usageError("--no-command drops the command: write none after --");
    rev.clear_processes();
    auto* proc = rev.add_processes();
    proc->set_name("main");
    for (const auto& w : after) proc->add_argv(w);
    proc->set_working_directory(o.workdir);
    proc->set_user(o.user);
    rev.set_entrypoint("main");
    p.add("processes");
    p.add("entrypoint");
  } else {
    // Without a command here there is no process to carry --workdir or --user, so they are
    // refused.
    if (given("workdir") || given("user"))
      return usageError("--workdir and --user apply to the command written after --");
    if (noCommand) {
      rev.clear_processes();
      rev.clear_entrypoint();
      p.add("processes");
      p.add("entrypoint");
    }
  }

  // 16. Port.
  if (given("port")) {
    rev.set_port(o.port);
    p.add("port");
  }

  // 17. Protocol.
  if (given("protocol")) {
    int protocol = 0;
    // enumFlag reads the text against RevisionProtocol's values, named with this prefix, into
    // protocol; an unknown value stops build.
    if (error err =
            enumFlag("protocol", o.protocol, "REVISION_PROTOCOL_", wv1::RevisionProtocol_descriptor(), protocol))
      return err;
    rev.set_protocol(static_cast<wv1::RevisionProtocol>(protocol));
    p.add("protocol");
  }

  // 18. Health check.
  if (given("health-path") || given("health-interval")) {
    // The health message is present as soon as either flag is given; only the given fields and
    // paths are written.
    auto* h = rev.mutable_health();
    if (given("health-path")) {
      h->set_path(o.healthPath);
      p.add("health.path");
    }
    if (given("health-interval")) {
      protoDuration(o.healthInterval, h->mutable_interval());
      p.add("health.interval");
    }
  }

  // 19. Session settings.
  if (given("idle-timeout") || given("max-lifetime") || given("max-concurrent-invocations") ||
      given("invocation-timeout")) {
    // The session message is present as soon as any of the four flags is given; each writes only
    // its own field and path, durations through protoDuration.
    auto* s = rev.mutable_session();
    if (given("idle-timeout")) {
      protoDuration(o.idleTimeout, s->mutable_idle_timeout());
      p.add("session.idle_timeout");
    }
    if (given("max-lifetime")) {
      protoDuration(o.maxLifetime, s->mutable_max_lifetime());
      p.add("session.max_lifetime");
    }
    if (given("max-concurrent-invocations")) {
      s->set_max_concurrent_invocations(o.maxConcurrent);
      p.add("session.max_concurrent_invocations");
    }
    if (given("invocation-timeout")) {
      protoDuration(o.invocationTimeout, s->mutable_invocation_timeout());
      p.add("session.invocation_timeout");
    }
  }

  // 20. Scaling.
  if (given("min-instances") || given("max-instances")) {
    auto* s = rev.mutable_scaling();
    if (given("min-instances")) {
      s->set_min_instances(o.minInstances);
      p.add("scaling.min_instances");
    }
    if (given("max-instances")) {
      s->set_max_instances(o.maxInstances);
      p.add("scaling.max_instances");
    }
  }
  // --instances 3 sets both min and max to 3 and replaces the whole scaling under the single path
  // "scaling"; given with --min-instances or --max-instances it is refused.
  if (given("instances")) {
    if (given("min-instances") || given("max-instances"))
      return usageError("--instances writes --min-instances and --max-instances; give one or the other");
    wv1::Scaling s;
    s.set_min_instances(o.instances);
    s.set_max_instances(o.instances);
    *rev.mutable_scaling() = s;
    p.add("scaling");
  }

  // 21. Job settings.
  if (given("max-retries") || given("attempt-timeout") || given("run-timeout")) {
    // The job message is present as soon as any of the three flags is given; --run-timeout writes
    // the field job.timeout.
    auto* j = rev.mutable_job();
    if (given("max-retries")) {
      j->set_max_retries(o.maxRetries);
      p.add("job.max_retries");
    }
    if (given("attempt-timeout")) {
      protoDuration(o.attemptTimeout, j->mutable_attempt_timeout());
      p.add("job.attempt_timeout");
    }
    if (given("run-timeout")) {
      protoDuration(o.runTimeout, j->mutable_timeout());
      p.add("job.timeout");
    }
  }

  // 22. Stop timeout.
  if (given("stop-timeout")) {
    protoDuration(o.stopTimeout, rev.mutable_stop_timeout());
    p.add("stop_timeout");
  }

  // 23, 24. Description and base revision, without a path.
  if (!o.descriptionFlag.empty() && given(o.descriptionFlag.c_str())) rev.set_description(o.description);
  if (given("base-revision")) rev.set_base_revision(o.baseRevision);

  out = std::move(rev);
  // With no spec the path list is returned, even when empty, and createRevision sends it as a
  // mask; with a spec paths is reset, so no mask is sent.
  if (o.spec.empty())
    paths = std::move(p.paths());
  else
    paths.reset();
  return nullptr;
}

// Runs only for env or secret edits not paired with --no-env or --no-secrets, with no spec and a
// base revision named; it fetches the base and rebuilds each edited map or list from the base's
// plus what build left in setEnv, unsetEnv, setSecrets and unsetSecrets. Example: base env A=1,
// B=2 with --env B=3 --unset-env A gives only B=3.
error mergeBase(const revisionOptions& o, const ContextPtr& ctx, const client::Client& c, command::Command& cmd,
                wv1::Revision& rev) {
  // With --no-env the env build wrote is already complete, so the base's is not merged;
  // --no-secrets works the same way for secrets.
  bool env = editsEnv(o, cmd) && !o.noEnv;
  bool secrets = editsSecrets(o, cmd) && !o.noSecrets;
  // Returns before any call when nothing needs the base.
  if ((!env && !secrets) || !o.spec.empty() || rev.base_revision().empty()) return nullptr;
  wv1::GetRevisionRequest req;
  req.set_name(rev.base_revision());
  wv1::Revision base;
  if (error err = client::call(c, ctx, &wv1::RevisionService::Stub::GetRevision, req, &base)) return err;
  if (env) {
    // Starts from a copy of the base's env, then applies the sets and the unsets in that order.
    google::protobuf::Map<std::string, std::string> merged = base.env();
    for (const auto& [k, v] : o.setEnv) merged[k] = v;
    for (const auto& k : o.unsetEnv) merged.erase(k);
    *rev.mutable_env() = merged;
  }
  if (secrets) {
    auto merged = mergeSecrets(base.secrets(), o.setSecrets, o.unsetSecrets);
    rev.clear_secrets();
    for (auto& s : merged) *rev.add_secrets() = std::move(s);
  }
  return nullptr;
}

// Reads latest_revision from the workload named by the first selector set, in the order service,
// job, worker; with none of those it is read as an agent. out is cleared first and stays empty
// when the call fails.
error latestRevision(const ContextPtr& ctx, const client::Client& c, const std::string& workload,
                     const workloadFlags& selectors, std::string& out) {
  out.clear();
  error err;
  if (!selectors.service.empty()) {
    wv1::GetServiceRequest req;
    req.set_name(workload);
    wv1::Service s;
    err = client::call(c, ctx, &wv1::ServiceService::Stub::GetService, req, &s);
    if (!err) out = s.latest_revision();
  } else if (!selectors.job.empty()) {
    wv1::GetJobRequest req;
    req.set_name(workload);
    wv1::Job j;
    err = client::call(c, ctx, &wv1::JobService::Stub::GetJob, req, &j);
    if (!err) out = j.latest_revision();
  } else if (!selectors.worker.empty()) {
    wv1::GetWorkerRequest req;
    req.set_name(workload);
    wv1::Worker w;
    err = client::call(c, ctx, &wv1::WorkerService::Stub::GetWorker, req, &w);
    if (!err) out = w.latest_revision();
  } else {
    wv1::GetAgentRequest req;
    req.set_name(workload);
    wv1::Agent a;
    err = client::call(c, ctx, &wv1::AgentService::Stub::GetAgent, req, &a);
    if (!err) out = a.latest_revision();
  }
  return err;
}

}  // namespace kovra::cli
