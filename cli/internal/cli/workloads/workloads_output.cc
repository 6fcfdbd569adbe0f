/*
 * Turns workload resources into the text the CLI prints: one-line texts for a creator, a traffic
 * split, a changed-field mask, sandbox resources and placement; name/value rows for a revision's
 * settings and for a whole revision; and tables for list pages. writeRevision and
 * writeRevisionList clear a source's image credential on a copy before any output, JSON included.
 * writeWorkloadTable is the shared end of the list views: JSON prints the page message as it is,
 * while text checks times, writes the table and then the next-page hint. writeRevision appends
 * revisionSettingsRows after its port and protocol rows.
 */
#include "cli/internal/cli/workloads/workloads_output.h"

#include "cli/internal/cli/flags/egress.h"
#include "cli/internal/cli/flags/federation.h"
#include "cli/internal/cli/flags/lifecycle.h"
#include "cli/internal/cli/flags/secret_reference.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "kovra/workloads/v1/revision_service.pb.h"

namespace kovra::cli {

namespace wv1 = kovra::workloads::v1;
namespace sv1 = kovra::sandbox::v1;

std::string creatorText(const wv1::Creator* creator) {
  if (creator == nullptr) return "";
  std::string text = creator->subject();
  // The actor is added only when set and different from the subject: subject u with actor b gives
  // "u (by b)"; subject u with actor u gives just "u".
  if (!creator->actor().empty() && creator->actor() != creator->subject()) text += " (by " + creator->actor() + ")";
  return text;
}

// Targets join with ", ", each as its revision's last segment and its percent: two targets at 90
// and 10 read like "r1 90%, r2 10%"; no targets give empty text.
std::string trafficText(const google::protobuf::RepeatedPtrField<wv1::TrafficTarget>& traffic) {
  std::string text;
  for (const auto& t : traffic) {
    if (!text.empty()) text += ", ";
    text += lastSegment(t.revision()) + " " + std::to_string(t.percent()) + "%";
  }
  return text;
}

std::string fieldMaskText(const wv1::Revision& rev) {
  // A revision without a base counts as the first, so no mask is listed; otherwise paths join with
  // ", ", and an empty mask gives empty text.
  if (rev.base_revision().empty()) return "(first revision)";
  std::string text;
  for (const auto& p : rev.changed_fields().paths()) {
    if (!text.empty()) text += ", ";
    text += p;
  }
  return text;
}

std::string revisionResourcesText(const sv1::SandboxResources& r) {
  // Zero disk bytes prints "the template's disk" in place of a size; CPU is printed as the raw
  // milli count, e.g. "500 milli-CPUs, ".
  std::string disk = r.disk_bytes() == 0 ? "the template's disk" : sizeText(r.disk_bytes()) + " disk";
  return std::to_string(r.milli_cpus()) + " milli-CPUs, " + sizeText(r.memory_bytes()) + " memory, " + disk;
}

std::string placementText(const sv1::SandboxPlacement& p) {
  std::string text;
  // Each empty field is skipped, so an empty placement gives empty text and writeRevision drops
  // the row; fleet f and region r read "fleet f, region r".
  auto add = [&](const char* word, const std::string& value) {
    if (value.empty()) return;
    if (!text.empty()) text += ", ";
    text += std::string(word) + " " + value;
  };
  add("fleet", p.fleet());
  add("provider", p.provider());
  add("region", p.region());
  add("pool", p.pool());
  return text;
}

namespace {

// Moves the rows of more onto the end of rows, keeping their order.
void append(std::vector<row>& rows, std::vector<row> more) {
  rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

std::vector<row> revisionSettingsRows(const wv1::Revision& rev) {
  std::vector<row> rows;
  // The health row is the check's path, with the interval appended only when one is set.
  if (rev.has_health()) {
    std::string text = rev.health().path();
    if (rev.health().has_interval()) text += " every " + durationMessageText(rev.health().interval());
    rows.push_back({"health check", text});
  }
  // Scaling prints as minimum to maximum, e.g. "1 to 5".
  if (rev.has_scaling())
    rows.push_back({"instances", std::to_string(rev.scaling().min_instances()) + " to " +
                                     std::to_string(rev.scaling().max_instances())});
  if (rev.has_session()) {
    const auto& s = rev.session();
    if (s.has_idle_timeout()) rows.push_back({"session idle timeout", durationMessageText(s.idle_timeout())});
    if (s.has_max_lifetime()) rows.push_back({"session lifetime", durationMessageText(s.max_lifetime())});
    // A concurrency limit of 0 gets no row, while retries always print once a job block exists, 0
    // included.
    if (s.max_concurrent_invocations() != 0)
      rows.push_back({"concurrent invocations", std::to_string(s.max_concurrent_invocations())});
    if (s.has_invocation_timeout()) rows.push_back({"invocation timeout", durationMessageText(s.invocation_timeout())});
  }
  if (rev.has_job()) {
    const auto& j = rev.job();
    rows.push_back({"retries", std::to_string(j.max_retries())});
    if (j.has_attempt_timeout()) rows.push_back({"attempt timeout", durationMessageText(j.attempt_timeout())});
    if (j.has_timeout()) rows.push_back({"run timeout", durationMessageText(j.timeout())});
  }
  if (rev.has_stop_timeout()) rows.push_back({"stop timeout", durationMessageText(rev.stop_timeout())});
  // lifecycleRows gets null when no lifecycle is set.
  append(rows, lifecycleRows(rev.has_lifecycle() ? &rev.lifecycle() : nullptr, ""));
  append(rows, envRows(rev.env()));
  append(rows, secretRows("", rev.secrets()));
  // Each process's secrets carry a "process <name> " prefix, which sets them apart from the
  // revision's own secrets.
  for (const auto& p : rev.processes()) append(rows, secretRows("process " + p.name() + " ", p.secrets()));
  for (const auto& v : rev.volumes())
    rows.push_back({"volume", v.volume() + " at " + v.mount_path() + (v.read_only() ? ", read-only" : "")});
  return rows;
}

wv1::Revision printableRevision(const wv1::Revision& rev) {
  wv1::Revision out = rev;
  // The credential is cleared only on the copy, and only when a source is set.
  if (out.has_source()) out.mutable_source()->clear_image_credential();
  return out;
}

error writeRevision(App& app, const wv1::Revision& given) {
  wv1::Revision rev = printableRevision(given);
  // JSON gets the message with the credential already cleared and skips checkTimes.
  if (app.json()) return writeMessage(app, rev);
  if (error err = checkTimes(rev)) return err;
  std::vector<row> rows;
  rows.push_back({"name", rev.name()});
  rows.push_back({"state", enumSuffix<wv1::RevisionState>(rev.state(), "REVISION_STATE_")});
  if (rev.state_reason() != 0)
    rows.push_back({"reason", enumSuffix<wv1::RevisionStateReason>(rev.state_reason(), "REVISION_STATE_REASON_")});
  if (!rev.description().empty()) rows.push_back({"description", rev.description()});
  const auto& src = rev.source();
  // Only the source kind that is set prints, and only when its value is non-empty; any other case
  // gets no source row.
  if (src.source_case() == sv1::SandboxSource::kTemplate && !src.template_().empty())
    rows.push_back({"template", src.template_()});
  else if (src.source_case() == sv1::SandboxSource::kImage && !src.image().empty())
    rows.push_back({"image", src.image()});
  else if (src.source_case() == sv1::SandboxSource::kSnapshot && !src.snapshot().empty())
    rows.push_back({"snapshot", src.snapshot()});
  if (rev.has_resources()) rows.push_back({"resources", revisionResourcesText(rev.resources())});
  if (std::string p = placementText(rev.placement()); !p.empty()) rows.push_back({"placement", p});
  for (const auto& proc : rev.processes()) {
    std::string argv;
    for (const auto& a : proc.argv()) argv += (argv.empty() ? "" : " ") + a;
    // The process named by entrypoint is marked; image_command is a revision-wide field, so when
    // it is set every process row gets that mark.
    if (proc.name() == rev.entrypoint()) argv += " (entrypoint)";
    if (rev.image_command()) argv += " (the image's command)";
    rows.push_back({"process " + proc.name(), argv});
  }
  if (rev.port() != 0) rows.push_back({"port", std::to_string(rev.port())});
  if (rev.protocol() != 0)
    rows.push_back({"protocol", enumSuffix<wv1::RevisionProtocol>(rev.protocol(), "REVISION_PROTOCOL_")});
  append(rows, revisionSettingsRows(rev));
  if (rev.has_network() && rev.network().has_egress()) rows.push_back({"egress", egressText(&rev.network().egress())});
  for (const auto& i : rev.integrations()) rows.push_back({"integration", integrationText(i)});
  for (const auto& f : rev.federations()) rows.push_back({"federation " + f.id(), federationText(f)});
  if (rev.has_model_gateway())
    rows.push_back({"model gateway", rev.model_gateway().policy().empty()
                                         ? "attached"
                                         : "attached, policy " + rev.model_gateway().policy()});
  for (const auto& ns : rev.workflow_namespaces())
    rows.push_back({"workflow namespace",
                    ns.namespace_() + (ns.task_queue().empty() ? "" : " (task queue " + ns.task_queue() + ")")});
  // base and changed always print; for a first revision base is empty and changed reads "(first
  // revision)".
  rows.push_back({"base", rev.base_revision()});
  rows.push_back({"changed", fieldMaskText(rev)});
  if (std::string c = creatorText(rev.has_creator() ? &rev.creator() : nullptr); !c.empty())
    rows.push_back({"creator", c});
  // Only the create time is shown for a revision.
  append(rows, timeRows({{"created", timeOf(rev.has_create_time(), rev.create_time())}}));
  return writeRows(appStdout(app), rows);
}

error writeWorkloadTable(App& app, const google::protobuf::Message& list, const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& items, const std::string& nextPageToken) {
  // JSON prints the whole page, next_page_token included, and gives no hint or table.
  if (app.json()) return writeMessage(app, list);
  if (error err = checkTimes(list)) return err;
  if (error err = writeTable(appStdout(app), header, items)) return err;
  return nextPageHint(app, nextPageToken);
}

error writeRevisionList(App& app, const wv1::ListRevisionsResponse& given) {
  wv1::ListRevisionsResponse list = given;
  // Credentials are cleared on a copy of the page, so neither the JSON nor the table holds them.
  for (auto& r : *list.mutable_revisions())
    if (r.has_source()) r.mutable_source()->clear_image_credential();
  std::vector<std::vector<std::string>> items;
  for (const auto& r : list.revisions())
    items.push_back({lastSegment(r.name()), enumSuffix<wv1::RevisionState>(r.state(), "REVISION_STATE_"),
                     r.has_create_time() ? timeText(r.create_time()) : "",
                     creatorText(r.has_creator() ? &r.creator() : nullptr), r.description()});
  return writeWorkloadTable(app, list, {"ID", "STATE", "CREATED", "CREATOR", "DESCRIPTION"}, items,
                            list.next_page_token());
}

}  // namespace kovra::cli
