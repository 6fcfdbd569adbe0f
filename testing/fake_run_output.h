// The output of run attempts in the fake workloads API, as a running
// attempt's entrypoint writes it: tests append output over time (from any
// thread) and end the attempt with its exit; ReadRunOutput reads it by
// cursor, a bounded piece at a time, as the platform would:
// - the cursor is the offset of the next byte ("o<offset>"); an empty one
//   reads from the start of what is kept;
// - an answer carries at most the piece size of bytes, split into chunks of
//   one stream each, in the order written;
// - an answer with no new output gives back the cursor it was asked with;
// - the exit comes only with the answer that reads the last byte of an ended
//   attempt (or any later one);
// - attempt 0 reads the latest attempt that has output.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "kovra/sandbox/v1/process_service.pb.h"
#include "kovra/workloads/v1/run_service.pb.h"

namespace kovra::fake {

class RunOutput {
 public:
  // Appends output of one stream (PROCESS_OUTPUT_STREAM_STDOUT or _STDERR)
  // to an attempt of a run (any form of its name).
  void Append(const std::string& run, int attempt, int stream, const std::string& data);
  // Ends the attempt: once its output is read, the answer carries exit.
  void End(const std::string& run, int attempt, const kovra::sandbox::v1::ProcessExit& exit);
  // The most bytes one answer carries (default 64 KiB).
  void SetPieceSize(size_t bytes);

  // Whether the run has output here; when it has, answers the read (or its
  // refusal of a cursor that is not one of its own).
  bool Read(const kovra::workloads::v1::ReadRunOutputRequest& req, kovra::workloads::v1::ReadRunOutputResponse* out,
            grpc::Status* status);

 private:
  struct Attempt {
    std::vector<std::pair<int, std::string>> chunks;  // stream, bytes
    size_t size = 0;
    bool ended = false;
    kovra::sandbox::v1::ProcessExit exit;
  };

  std::mutex mu_;
  std::map<std::string, std::map<int, Attempt>> runs_;
  size_t piece_ = 65536;
};

}  // namespace kovra::fake
