// The fake ProcessService: processes in memory with the output they wrote,
// addressed by cursors, and the streams that read and attach to it.
//
// A process started by RunProcess or StartProcess behaves as the next queued
// Behaviour says (writes output, exits at once or later, fails to start,
// echoes its input, ends on some input, or, with no exit, runs until it is
// signalled); without one it ends at once with exit code 0 and no output. Tests may also seed processes, write to them
// and end them while clients read. Output is kept as the platform keeps it: the last 16 MiB while a process runs and
// the last 64 KiB once it ended (both can be changed per process); a read from a cursor older than that reports
// truncated.
//
// Every call needs the process's sandbox to exist (NOT_FOUND otherwise) and
// to run (FAILED_PRECONDITION otherwise); a deleted sandbox's processes go
// with it.
//
// Cursors are "c" and the number of bytes written before them. Streams of
// StreamProcessOutput and AttachProcess can be broken on purpose: each call
// takes the next queued Break, sends that many events and ends with the given
// status (ErrorInfo reason, RetryInfo delay) or with OK.
//
// Tests reach it with `platform.service<FakeProcessService>()`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kovra/sandbox/v1/process_service.grpc.pb.h"
#include "testing/fake_sandbox_service.h"

namespace kovra::fake {

class Platform;

class FakeProcessService final : public kovra::sandbox::v1::ProcessService::WithCallbackMethod_AttachProcess<
                                     kovra::sandbox::v1::ProcessService::Service>,
                                 public SandboxContents {
 public:
  using Process = kovra::sandbox::v1::Process;
  using ProcessExit = kovra::sandbox::v1::ProcessExit;
  using Stream = kovra::sandbox::v1::ProcessOutputStream;

  static constexpr uint64_t kKeptRunning = 16 << 20;
  static constexpr uint64_t kKeptEnded = 64 << 10;

  struct Write {
    Stream stream = kovra::sandbox::v1::PROCESS_OUTPUT_STREAM_STDOUT;
    std::string data;
  };

  // How a started process behaves.
  struct Behaviour {
    // Written as soon as it starts.
    std::vector<Write> output;
    // Ends it this long after the start (none: it runs until signalled or
    // ended by a test).
    std::optional<ProcessExit> exit;
    std::chrono::milliseconds exit_after{0};
    // It could not be started: state FAILED with this message.
    bool failed = false;
    std::string state_message;
    // Its input comes back as standard output, as a terminal echoes.
    bool echo_input = false;
    // Input that holds this text ends it with exit_on_input_code.
    std::string exit_on_input;
    int exit_on_input_code = 0;
    // Closing its input ends it with code 0.
    bool exit_on_close_input = false;
    // How much output it keeps once it ended.
    uint64_t kept_ended = kKeptEnded;

    // One that runs until it is signalled or ended by a test.
    static Behaviour KeepsRunning() { return {}; }
  };

  // How one stream ends early: after `after` events, with `code` (0: an OK
  // end without the exit), the ErrorInfo `reason` when not empty, and a
  // RetryInfo of `retry_ms` when 0 or more.
  struct Break {
    int after = 0;
    int code = 14;  // UNAVAILABLE
    std::string reason;
    int retry_ms = 10;
  };

  // One attach: its messages after the first, as received.
  struct Attach {
    kovra::sandbox::v1::AttachProcessRequest first;
    std::vector<kovra::sandbox::v1::AttachProcessRequest> messages;
    bool ended = false;
  };

  explicit FakeProcessService(Platform& platform);
  ~FakeProcessService() override;

  // The next started processes behave so, one each, in order.
  void NextBehaviour(Behaviour b);
  // Seeds a process by its full name (state RUNNING unless set; etag "e1"
  // and first cursor "c0" when unset) with a behaviour.
  void Put(Process p, Behaviour b);
  void Put(Process p);
  std::optional<Process> Find(const std::string& name) const;
  // Writes output as the process; ends it.
  void WriteOutput(const std::string& name, Stream stream, const std::string& data);
  void End(const std::string& name, ProcessExit exit);
  // A process whose output is `total` bytes of a fixed pattern (byte i is
  // Pattern(i)), made on demand and all kept; it has ended with code 0.
  void PutGenerated(const std::string& name, uint64_t total);
  static char Pattern(uint64_t i);
  // Changes how much output a process keeps.
  void SetKept(const std::string& name, uint64_t running, uint64_t ended);
  // The input a process received; whether its input was closed.
  std::string Input(const std::string& name) const;
  bool InputClosed(const std::string& name) const;
  // The streams of a method ("StreamProcessOutput" or "AttachProcess") break
  // as queued, one Break per call.
  void BreakStreams(const std::string& method, Break b);
  // Every attach so far, in order.
  std::vector<Attach> Attaches() const;
  // Waits until a process's attached count reaches n; false on time-out.
  bool WaitAttached(const std::string& name, int n, std::chrono::milliseconds timeout) const;
  void DropSandbox(const std::string& key) override;

  grpc::Status RunProcess(grpc::ServerContext*, const kovra::sandbox::v1::RunProcessRequest*,
                          kovra::sandbox::v1::RunProcessResponse*) override;
  grpc::Status StartProcess(grpc::ServerContext*, const kovra::sandbox::v1::StartProcessRequest*, Process*) override;
  grpc::Status GetProcess(grpc::ServerContext*, const kovra::sandbox::v1::GetProcessRequest*, Process*) override;
  grpc::Status ListProcesses(grpc::ServerContext*, const kovra::sandbox::v1::ListProcessesRequest*,
                             kovra::sandbox::v1::ListProcessesResponse*) override;
  grpc::Status WaitProcess(grpc::ServerContext*, const kovra::sandbox::v1::WaitProcessRequest*,
                           kovra::sandbox::v1::WaitProcessResponse*) override;
  grpc::Status SignalProcess(grpc::ServerContext*, const kovra::sandbox::v1::SignalProcessRequest*, Process*) override;
  grpc::Status ReadProcessOutput(grpc::ServerContext*, const kovra::sandbox::v1::ReadProcessOutputRequest*,
                                 kovra::sandbox::v1::ReadProcessOutputResponse*) override;
  grpc::Status StreamProcessOutput(grpc::ServerContext*, const kovra::sandbox::v1::StreamProcessOutputRequest*,
                                   grpc::ServerWriter<kovra::sandbox::v1::ProcessOutputEvent>*) override;
  grpc::Status WriteProcessInput(grpc::ServerContext*, const kovra::sandbox::v1::WriteProcessInputRequest*,
                                 kovra::sandbox::v1::WriteProcessInputResponse*) override;
  grpc::Status CloseProcessInput(grpc::ServerContext*, const kovra::sandbox::v1::CloseProcessInputRequest*,
                                 Process*) override;
  grpc::Status ResizeProcessTerminal(grpc::ServerContext*, const kovra::sandbox::v1::ResizeProcessTerminalRequest*,
                                     Process*) override;
  grpc::ServerBidiReactor<kovra::sandbox::v1::AttachProcessRequest, kovra::sandbox::v1::AttachProcessResponse>*
  AttachProcess(grpc::CallbackServerContext*) override;
  grpc::Status DeleteProcess(grpc::ServerContext*, const kovra::sandbox::v1::DeleteProcessRequest*,
                             google::protobuf::Empty*) override;

  struct Record;
  class AttachReactor;
  struct Watch;

 private:
  struct Chunk {
    Stream stream;
    uint64_t begin = 0;
    std::string data;
  };

  Record* FindLocked(const std::string& name);
  const Record* FindLocked(const std::string& name) const;
  grpc::Status NotFound(const std::string& name) const;
  // Whether a call may reach the process's sandbox (it exists and runs).
  grpc::Status InSandbox(const std::string& name) const;
  grpc::Status Create(const std::string& parent, const Process& p, const std::string& id, const std::string& request_id,
                      Process* out);
  void WriteLocked(Record& r, Stream stream, const std::string& data);
  void EndLocked(Record& r, const ProcessExit& exit);
  void TrimLocked(Record& r);
  // The chunk at offset (the rest of it when offset is inside one), at most
  // max bytes; false when there is no output there.
  bool ChunkAtLocked(const Record& r, uint64_t offset, uint64_t max, Chunk* out) const;
  void FirstPartLocked(const Record& r, kovra::sandbox::v1::ProcessOutput* out) const;
  // Waits until the process has ended, until has come or the call is
  // cancelled, then gives the process and the first part of its output.
  grpc::Status AwaitEnd(grpc::ServerContext* ctx, const std::string& name, std::chrono::steady_clock::time_point until,
                        Process* process, kovra::sandbox::v1::ProcessOutput* output);
  // A cursor's offset: false for a cursor that is none of this fake's.
  static bool Offset(const std::string& cursor, uint64_t* out);
  static std::string Cursor(uint64_t offset);
  std::optional<Break> TakeBreakLocked(const std::string& method);
  // Input reaching the process, and the close of its input.
  void InputLocked(Record& r, const std::string& data);
  void CloseInputLocked(Record& r);
  void Changed();
  void Clock();

  Platform& platform_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::unique_ptr<Record>> processes_;  // by key
  std::deque<Behaviour> behaviours_;
  std::map<std::string, std::deque<Break>> breaks_;
  std::map<std::string, std::string> by_request_id_;
  std::vector<Attach> attaches_;
  std::set<std::shared_ptr<Watch>> watches_;
  int next_id_ = 1;
  bool stopping_ = false;
  std::thread clock_;
};

}  // namespace kovra::fake
