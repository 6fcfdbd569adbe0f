// The worker views: one worker as rows, a page of them as a table.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/workloads/service.h"
#include "cli/internal/cli/workloads/workloads_output.h"
#include "kovra/workloads/v1/worker_service.pb.h"

namespace kovra::cli {

namespace wv1 = kovra::workloads::v1;

namespace {

// A worker as printed: its first revision (input only) never goes out.
wv1::Worker printable(const wv1::Worker& w) {
  // The copy leaves the caller's worker untouched; only the copy loses its initial revision, so
  // neither the JSON nor the rows below show it.
  wv1::Worker out = w;
  out.clear_initial_revision();
  return out;
}

// The state text comes from enumSuffix with the "WORKER_STATE_" prefix; both the single-worker
// rows and the list table use it, so the two views name a state alike.
std::string stateOf(const wv1::Worker& w) { return enumSuffix<wv1::WorkerState>(w.state(), "WORKER_STATE_"); }

}  // namespace

// JSON mode writes the whole message at once, before any time check; text mode first runs
// checkTimes, then builds name/value rows where name, state, instances and etag always appear and
// the others only when their field is set.
error writeWorker(App& app, const wv1::Worker& given) {
  wv1::Worker w = printable(given);
  if (app.json()) return writeMessage(app, w);
  if (error err = checkTimes(w)) return err;
  std::vector<row> rows;
  rows.push_back({"name", w.name()});
  rows.push_back({"state", stateOf(w)});
  // A reason of 0 gets no row, so only a set reason is shown.
  if (w.state_reason() != 0)
    rows.push_back({"reason", enumSuffix<wv1::WorkerStateReason>(w.state_reason(), "WORKER_STATE_REASON_")});
  if (!w.description().empty()) rows.push_back({"description", w.description()});
  // With ready_instance_count 2 and instance_count 3 this row reads "2 ready of 3".
  rows.push_back(
      {"instances", std::to_string(w.ready_instance_count()) + " ready of " + std::to_string(w.instance_count())});
  if (w.traffic_size() > 0) rows.push_back({"traffic", trafficText(w.traffic())});
  if (!w.latest_revision().empty()) rows.push_back({"latest revision", w.latest_revision()});
  if (std::string labels = labelsText(w.labels()); !labels.empty()) rows.push_back({"labels", labels});
  if (!w.workload_principal().empty()) rows.push_back({"workload principal", w.workload_principal()});
  if (!w.workload_principal_uid().empty()) rows.push_back({"workload principal uid", w.workload_principal_uid()});
  // creatorText gets null when no creator is set and then returns empty text, which drops the row.
  if (std::string creator = creatorText(w.has_creator() ? &w.creator() : nullptr); !creator.empty())
    rows.push_back({"creator", creator});
  for (auto& r : timeRows({{"created", timeOf(w.has_create_time(), w.create_time())},
                           {"updated", timeOf(w.has_update_time(), w.update_time())}}))
    rows.push_back(std::move(r));
  rows.push_back({"etag", w.etag()});
  return writeRows(appStdout(app), rows);
}

error writeWorkerList(App& app, const wv1::ListWorkersResponse& given) {
  wv1::ListWorkersResponse list = given;
  // Initial revisions are cleared on a copy of the page, so neither the JSON page nor the table
  // holds them.
  for (auto& w : *list.mutable_workers()) w.clear_initial_revision();
  std::vector<std::vector<std::string>> items;
  for (const auto& w : list.workers())
    items.push_back({lastSegment(w.name()), stateOf(w),
                     std::to_string(w.ready_instance_count()) + "/" + std::to_string(w.instance_count()),
                     trafficText(w.traffic())});
  return writeWorkloadTable(app, list, {"ID", "STATE", "READY", "TRAFFIC"}, items, list.next_page_token());
}

}  // namespace kovra::cli
