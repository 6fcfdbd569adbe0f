/*
 * Prints services, agents, rollouts, sessions and invocations, one at a time or as lists, either
 * as proto JSON or as rows and tables. Each single-resource writer writes the message as is in
 * JSON mode; otherwise it runs checkTimes, builds rows and hands them to writeRows. Each list
 * writer turns every item into table cells and passes them, with the whole response and its
 * next-page token, to writeWorkloadTable. Services and agents are copied and stripped of their
 * initial revision before either form, and share their closing rows through workloadTail.
 */
#include "cli/internal/cli/workloads/kinds_output.h"

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/workloads/workloads_output.h"
#include "cli/internal/client/errors.h"
#include "cli/internal/client/status.h"
#include "kovra/workloads/v1/agent_service.pb.h"
#include "kovra/workloads/v1/invocation_service.pb.h"
#include "kovra/workloads/v1/rollout_service.pb.h"
#include "kovra/workloads/v1/service_service.pb.h"
#include "kovra/workloads/v1/session_service.pb.h"

namespace kovra::cli {

namespace wv1 = kovra::workloads::v1;
namespace sv1 = kovra::sandbox::v1;

namespace {

// Moves the rows of more onto the end of rows, so the vectors timeRows returns are not copied.
void append(std::vector<row>& rows, std::vector<row> more) {
  rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Adds a row only for a non-empty value, so an empty optional field leaves no blank row.
void addIf(std::vector<row>& rows, const char* key, const std::string& value) {
  if (!value.empty()) rows.push_back({key, value});
}

// The rows a service and an agent share after their own: traffic through etag.
template <class W>
void workloadTail(std::vector<row>& rows, const W& w) {
  if (w.traffic_size() > 0) rows.push_back({"traffic", trafficText(w.traffic())});
  addIf(rows, "latest revision", w.latest_revision());
  if (!w.labels().empty()) rows.push_back({"labels", labelsText(w.labels())});
  addIf(rows, "workload principal", w.workload_principal());
  addIf(rows, "workload principal uid", w.workload_principal_uid());
  addIf(rows, "creator", creatorText(w.has_creator() ? &w.creator() : nullptr));
  append(rows, timeRows({{"created", timeOf(w.has_create_time(), w.create_time())},
                         {"updated", timeOf(w.has_update_time(), w.update_time())}}));
  // The etag row ends the view even when the etag is empty.
  rows.push_back({"etag", w.etag()});
}

// A workload as printed: an initial revision (input only) never goes out,
// with its registry password.
template <class W>
W printable(const W& w) {
  // Copy, then clear, so the caller's message is left whole.
  W out = w;
  out.clear_initial_revision();
  return out;
}

// An unset time becomes an empty cell rather than a formatted zero timestamp.
std::string timeCell(bool set, const google::protobuf::Timestamp& t) { return set ? timeText(t) : ""; }

}  // namespace

error writeService(App& app, const wv1::Service& given) {
  wv1::Service s = printable(given);
  if (app.json()) return writeMessage(app, s);
  // The JSON form returns before checkTimes, so only the text form can fail on it.
  if (error err = checkTimes(s)) return err;
  std::vector<row> rows;
  rows.push_back({"name", s.name()});
  rows.push_back({"state", enumSuffix<wv1::ServiceState>(s.state(), "SERVICE_STATE_")});
  // A zero reason is left out; any other reason prints without its enum prefix.
  if (s.state_reason() != 0)
    rows.push_back({"reason", enumSuffix<wv1::ServiceStateReason>(s.state_reason(), "SERVICE_STATE_REASON_")});
  addIf(rows, "description", s.description());
  rows.push_back({"uri", s.uri()});
  std::string access = enumSuffix<sv1::PortAccess>(s.ingress().access(), "PORT_ACCESS_");
  // The access suffix is lowercased byte by byte; the cast to unsigned char keeps std::tolower
  // defined for bytes above 127.
  for (auto& ch : access) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  rows.push_back({"access", access});
  workloadTail(rows, s);
  return writeRows(appStdout(app), rows);
}

error writeServiceList(App& app, const wv1::ListServicesResponse& given) {
  wv1::ListServicesResponse list = given;
  // Every listed service is stripped here too, because writeWorkloadTable is given the whole
  // response.
  for (auto& s : *list.mutable_services()) s.clear_initial_revision();
  std::vector<std::vector<std::string>> items;
  for (const auto& s : list.services())
    items.push_back({lastSegment(s.name()), enumSuffix<wv1::ServiceState>(s.state(), "SERVICE_STATE_"),
                     trafficText(s.traffic()), s.uri()});
  return writeWorkloadTable(app, list, {"ID", "STATE", "TRAFFIC", "URI"}, items, list.next_page_token());
}

error writeAgent(App& app, const wv1::Agent& given) {
  wv1::Agent a = printable(given);
  if (app.json()) return writeMessage(app, a);
  if (error err = checkTimes(a)) return err;
  std::vector<row> rows;
  rows.push_back({"name", a.name()});
  rows.push_back({"state", enumSuffix<wv1::AgentState>(a.state(), "AGENT_STATE_")});
  addIf(rows, "description", a.description());
  rows.push_back({"uri", a.uri()});
  // A session limit of zero prints no row.
  if (a.session_limit() != 0) rows.push_back({"session limit", std::to_string(a.session_limit())});
  workloadTail(rows, a);
  return writeRows(appStdout(app), rows);
}

error writeAgentList(App& app, const wv1::ListAgentsResponse& given) {
  wv1::ListAgentsResponse list = given;
  for (auto& a : *list.mutable_agents()) a.clear_initial_revision();
  std::vector<std::vector<std::string>> items;
  for (const auto& a : list.agents())
    items.push_back({lastSegment(a.name()), enumSuffix<wv1::AgentState>(a.state(), "AGENT_STATE_"),
                     trafficText(a.traffic()), a.uri()});
  return writeWorkloadTable(app, list, {"ID", "STATE", "TRAFFIC", "URI"}, items, list.next_page_token());
}

error writeRollout(App& app, const wv1::Rollout& r) {
  if (app.json()) return writeMessage(app, r);
  if (error err = checkTimes(r)) return err;
  std::vector<row> rows;
  rows.push_back({"name", r.name()});
  rows.push_back({"state", enumSuffix<wv1::RolloutState>(r.state(), "ROLLOUT_STATE_")});
  if (r.state_reason() != 0)
    rows.push_back({"reason", enumSuffix<wv1::RolloutStateReason>(r.state_reason(), "ROLLOUT_STATE_REASON_")});
  addIf(rows, "description", r.description());
  rows.push_back({"traffic", trafficText(r.traffic())});
  if (r.previous_traffic_size() > 0) rows.push_back({"previous traffic", trafficText(r.previous_traffic())});
  addIf(rows, "creator", creatorText(r.has_creator() ? &r.creator() : nullptr));
  append(rows, timeRows({{"created", timeOf(r.has_create_time(), r.create_time())},
                         {"ended", timeOf(r.has_end_time(), r.end_time())}}));
  return writeRows(appStdout(app), rows);
}

// The rollout list is written as given, without a stripped copy.
error writeRolloutList(App& app, const wv1::ListRolloutsResponse& list) {
  std::vector<std::vector<std::string>> items;
  for (const auto& r : list.rollouts())
    items.push_back({lastSegment(r.name()), enumSuffix<wv1::RolloutState>(r.state(), "ROLLOUT_STATE_"),
                     trafficText(r.traffic()), trafficText(r.previous_traffic()),
                     timeCell(r.has_create_time(), r.create_time()),
                     creatorText(r.has_creator() ? &r.creator() : nullptr), r.description()});
  return writeWorkloadTable(app, list, {"ID", "STATE", "TRAFFIC", "PREVIOUS", "CREATED", "CREATOR", "DESCRIPTION"},
                            items, list.next_page_token());
}

error writeSession(App& app, const wv1::Session& s) {
  if (app.json()) return writeMessage(app, s);
  if (error err = checkTimes(s)) return err;
  std::vector<row> rows;
  rows.push_back({"name", s.name()});
  rows.push_back({"state", enumSuffix<wv1::SessionState>(s.state(), "SESSION_STATE_")});
  if (s.state_reason() != 0)
    rows.push_back({"reason", enumSuffix<wv1::SessionStateReason>(s.state_reason(), "SESSION_STATE_REASON_")});
  addIf(rows, "revision", s.revision());
  addIf(rows, "sandbox", s.sandbox());
  addIf(rows, "subject", s.subject());
  addIf(rows, "actor", s.actor());
  if (!s.labels().empty()) rows.push_back({"labels", labelsText(s.labels())});
  // Each of the four times carries its own presence flag, so any subset of them can be unset.
  append(rows, timeRows({{"created", timeOf(s.has_create_time(), s.create_time())},
                         {"last invocation", timeOf(s.has_last_invocation_time(), s.last_invocation_time())},
                         {"idle until", timeOf(s.has_idle_expire_time(), s.idle_expire_time())},
                         {"expires", timeOf(s.has_expire_time(), s.expire_time())}}));
  rows.push_back({"etag", s.etag()});
  return writeRows(appStdout(app), rows);
}

error writeSessionList(App& app, const wv1::ListSessionsResponse& list) {
  std::vector<std::vector<std::string>> items;
  for (const auto& s : list.sessions())
    items.push_back({lastSegment(s.name()), enumSuffix<wv1::SessionState>(s.state(), "SESSION_STATE_"), s.subject(),
                     lastSegment(s.revision()), timeCell(s.has_last_invocation_time(), s.last_invocation_time())});
  return writeWorkloadTable(app, list, {"ID", "STATE", "SUBJECT", "REVISION", "LAST INVOCATION"}, items,
                            list.next_page_token());
}

error writeInvocation(App& app, const wv1::Invocation& inv) {
  if (app.json()) return writeMessage(app, inv);
  if (error err = checkTimes(inv)) return err;
  std::vector<row> rows;
  rows.push_back({"name", inv.name()});
  rows.push_back({"state", enumSuffix<wv1::InvocationState>(inv.state(), "INVOCATION_STATE_")});
  // A zero HTTP status leaves this row out, though the list's HTTP column prints it as 0.
  if (inv.http_status() != 0) rows.push_back({"http status", std::to_string(inv.http_status())});
  if (inv.has_error()) {
    auto a = client::FromStatus(inv.error());
    // The error text is the status message, or the code name and reason when the message is empty:
    // with reason R, an empty message and code C, the row reads "R: <name of C>: R".
    std::string text = a->Message.empty() ? client::CodeName(a->Code) + ": " + a->Reason : a->Message;
    rows.push_back({"error", a->Reason + ": " + text});
  }
  addIf(rows, "request id", inv.request_id());
  addIf(rows, "revision", inv.revision());
  addIf(rows, "subject", inv.subject());
  addIf(rows, "trace", inv.trace_id());
  // The output-retained row always prints, as true or false.
  rows.push_back({"output retained", inv.output_retained() ? "true" : "false"});
  // Both byte counts share one row, as "<request bytes> in, <response bytes> out".
  rows.push_back(
      {"bytes", std::to_string(inv.request_bytes()) + " in, " + std::to_string(inv.response_bytes()) + " out"});
  append(rows, timeRows({{"created", timeOf(inv.has_create_time(), inv.create_time())},
                         {"ended", timeOf(inv.has_end_time(), inv.end_time())}}));
  return writeRows(appStdout(app), rows);
}

namespace {

// The third piece from the end of an invocation's name: its session's id.
std::string sessionOf(const std::string& name) {
  // Splits on every slash and keeps empty pieces, so "p/x/sessions/s1/invocations/i1" gives six
  // pieces, and pieces[3], the third from the end, is "s1".
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    pieces.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // A name with fewer than three pieces gives an empty session cell instead of an index out of
  // range.
  return pieces.size() < 3 ? "" : pieces[pieces.size() - 3];
}

}  // namespace

error writeInvocationList(App& app, const wv1::ListInvocationsResponse& list) {
  std::vector<std::vector<std::string>> items;
  for (const auto& inv : list.invocations())
    items.push_back({sessionOf(inv.name()), lastSegment(inv.name()),
                     enumSuffix<wv1::InvocationState>(inv.state(), "INVOCATION_STATE_"),
                     std::to_string(inv.http_status()), timeCell(inv.has_create_time(), inv.create_time())});
  return writeWorkloadTable(app, list, {"SESSION", "ID", "STATE", "HTTP", "CREATED"}, items, list.next_page_token());
}

}  // namespace kovra::cli
