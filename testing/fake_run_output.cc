/*
 * Stores each run's output per attempt, keyed by ResourceKey, as ordered chunks tagged with a
 * stream, together with a running byte size and an optional exit. Append and End add to an
 * attempt, and Read returns a window of at most piece_ bytes from the "o<offset>" cursor, split
 * across chunk boundaries. The exit is attached once the window reaches the end of an ended
 * attempt. All calls share one mutex.
 */
#include "testing/fake_run_output.h"

#include <algorithm>

#include "testing/fake_resource_support.h"

namespace kovra::fake {

namespace wv1 = kovra::workloads::v1;

void RunOutput::Append(const std::string& run, int attempt, int stream, const std::string& data) {
  std::lock_guard lock(mu_);
  auto& a = runs_[ResourceKey(run)][attempt];
  a.chunks.emplace_back(stream, data);
  a.size += data.size();
}

void RunOutput::End(const std::string& run, int attempt, const kovra::sandbox::v1::ProcessExit& exit) {
  std::lock_guard lock(mu_);
  auto& a = runs_[ResourceKey(run)][attempt];
  a.ended = true;
  a.exit = exit;
}

void RunOutput::SetPieceSize(size_t bytes) {
  std::lock_guard lock(mu_);
  // A piece of at least 1 byte makes each read advance while data remains.
  piece_ = std::max<size_t>(1, bytes);
}

bool RunOutput::Read(const wv1::ReadRunOutputRequest& req, wv1::ReadRunOutputResponse* out, grpc::Status* status) {
  std::lock_guard lock(mu_);
  *status = grpc::Status::OK;
  auto run = runs_.find(ResourceKey(req.name()));
  // Returns false, with an OK status, when nothing was recorded for the run.
  if (run == runs_.end() || run->second.empty()) return false;
  // Attempt 0 selects the last attempt in the run's map.
  auto it = req.attempt() == 0 ? std::prev(run->second.end()) : run->second.find(req.attempt());
  if (it == run->second.end()) {
    *status = ResourceError(grpc::StatusCode::NOT_FOUND, "the run has no attempt " + std::to_string(req.attempt()),
                            "RESOURCE_NOT_FOUND");
    return true;
  }
  const Attempt& a = it->second;
  size_t offset = 0;
  if (!req.cursor().empty()) {
    const std::string& c = req.cursor();
    bool digits = c.size() > 1 && c[0] == 'o' && std::all_of(c.begin() + 1, c.end(), ::isdigit);
    // An offset equal to the size is accepted and gives an empty window.
    if (!digits || (offset = std::stoull(c.substr(1))) > a.size) {
      *status = ResourceError(grpc::StatusCode::INVALID_ARGUMENT, "the cursor " + c + " is not one of this run's",
                              "FIELD_INVALID");
      return true;
    }
  }
  size_t end = std::min(a.size, offset + piece_);
  size_t at = 0;
  for (const auto& [stream, data] : a.chunks) {
    // For chunks "abc" and "defg", offset 2 and piece 3, end is 5. The window yields "c" from the
    // first chunk and "de" from the second, with next cursor "o5".
    size_t from = std::max(offset, at), to = std::min(end, at + data.size());
    if (from < to) {
      auto* chunk = out->add_chunks();
      chunk->set_stream(static_cast<kovra::sandbox::v1::ProcessOutputStream>(stream));
      chunk->set_data(data.substr(from - at, to - from));
    }
    at += data.size();
  }
  out->set_next_cursor("o" + std::to_string(end));
  if (a.ended && end == a.size) *out->mutable_exit() = a.exit;
  return true;
}

}  // namespace kovra::fake
