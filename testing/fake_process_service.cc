// The fake ProcessService.
#include "testing/fake_process_service.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <cstring>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "testing/fake.h"
#include "testing/fake_resource_support.h"
#include "testing/fake_sandbox_service.h"

namespace kovra::fake {

namespace sv1 = kovra::sandbox::v1;
using google::protobuf::util::TimeUtil;
using Steady = std::chrono::steady_clock;

namespace {

// Largest piece of output kept per chunk and sent per message: 64 KiB, 65536 bytes.
constexpr uint64_t kChunk = 64 << 10;
// How much of each stream, stdout and stderr apart, FirstPartLocked puts into a run's or wait's
// answer.
constexpr uint64_t kFirstPart = 64 << 10;
// Largest max_bytes that ReadProcessOutput accepts: 1 MiB.
constexpr uint64_t kMaxRead = 1 << 20;
// The pattern of generated output repeats after a prime number of bytes, so
// that a chunk lost or sent twice changes what a reader gets.
constexpr uint64_t kPatternPeriod = 65521;

// Built once, on first use, through a function-local static. Each byte is the low 8 bits of a
// shift-and-xor generator stepped from a fixed seed, so generated output is the same in every run.
const std::string& PatternBlock() {
  static const std::string block = [] {
    std::string b(kPatternPeriod, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xff);
    }
    return b;
  }();
  return block;
}

// Packs a google.rpc.Status into the binary details of the gRPC status. It adds an ErrorInfo in
// the fake sandbox domain when reason is non-empty. It adds a RetryInfo when retry_ms is 0 or
// more, so -1 leaves it out while 0 sends a zero delay.
grpc::Status Rich(grpc::StatusCode code, const std::string& message, const std::string& reason,
                  const std::map<std::string, std::string>& metadata = {}, int retry_ms = -1) {
  google::rpc::Status st;
  st.set_code(code);
  st.set_message(message);
  if (!reason.empty()) {
    google::rpc::ErrorInfo info;
    info.set_reason(reason);
    info.set_domain(FakeSandboxService::kDomain);
    for (const auto& [k, v] : metadata) (*info.mutable_metadata())[k] = v;
    st.add_details()->PackFrom(info);
  }
  if (retry_ms >= 0) {
    google::rpc::RetryInfo retry;
    *retry.mutable_retry_delay() = TimeUtil::MillisecondsToDuration(retry_ms);
    st.add_details()->PackFrom(retry);
  }
  return grpc::Status(code, message, st.SerializeAsString());
}

// A FAILED process counts as ended even without an exit, so it takes no input, waits return at
// once, and it can be deleted.
bool Ended(const sv1::Process& p) { return p.has_exit() || p.state() == sv1::PROCESS_STATE_FAILED; }

// Input is open when asked for, or by default for a terminal; a plain process with unspecified
// input takes none.
bool InputOpen(const sv1::Process& p) {
  return p.input() == sv1::PROCESS_INPUT_OPEN ||
         (p.input() == sv1::PROCESS_INPUT_UNSPECIFIED && p.kind() == sv1::PROCESS_KIND_TERMINAL);
}

sv1::ProcessExit CodeExit(int code) {
  sv1::ProcessExit e;
  e.set_reason(sv1::PROCESS_EXIT_REASON_EXITED);
  e.set_code(code);
  return e;
}

}  // namespace

// Holds everything a process keeps beyond its proto. chunks keep output from kept_from up to
// total, each with its absolute begin offset; a generated record keeps none and computes its
// bytes. The state picks keep_running or keep_ended as the cap, and seq orders lists newest first
// and feeds the uid.
struct FakeProcessService::Record {
  Process p;
  Behaviour b;
  std::deque<Chunk> chunks;
  uint64_t total = 0;
  uint64_t kept_from = 0;
  uint64_t keep_running = kKeptRunning;
  uint64_t keep_ended = kKeptEnded;
  bool generated = false;
  std::string input;
  bool input_closed = false;
  // When Clock ends the process with its behaviour's exit; reset once it ends by any path.
  std::optional<Steady::time_point> exit_at;
  uint64_t seq = 0;
};

// An attach in progress, as the service's notifications reach it: null once
// the attach is over.
struct FakeProcessService::Watch {
  std::recursive_mutex mu;
  // OnDone clears this under mu before the reactor is deleted. Changed holds a shared_ptr copy, so
  // it pumps only a live reactor.
  AttachReactor* r = nullptr;
};

class FakeProcessService::AttachReactor final
    : public grpc::ServerBidiReactor<sv1::AttachProcessRequest, sv1::AttachProcessResponse> {
 public:
  // The watch is shared so the service can hold it beyond the reactor's life; the first read asks
  // for the name.
  AttachReactor(FakeProcessService* s) : s_(s), watch_(std::make_shared<Watch>()) {
    watch_->r = this;
    StartRead(&in_);
  }

  // A failed read after the start ends nothing: the caller only stopped sending, and output keeps
  // flowing until the exit is sent. The next read is posted before pumping.
  void OnReadDone(bool ok) override {
    bool changed = false;
    {
      std::lock_guard lock(watch_->mu);
      if (!ok) {
        if (!begun_) FinishOnce(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "an attach begins with a name"));
        return;
      }
      if (!begun_) {
        if (!Begin()) return;
      } else {
        changed = Act();
      }
      StartRead(&in_);
    }
    // Changed takes mu_ and then each watch's lock, this one included, so it runs after the lock
    // above is released and pumps every attach. The Pump that follows sends the first output after
    // Begin, or a queued resize event.
    if (changed) s_->Changed();
    std::lock_guard lock(watch_->mu);
    Pump();
  }

  // exit_sent_ means the message just written was the exit, so the stream ends OK right after it.
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(watch_->mu);
    writing_ = false;
    if (!ok) {
      FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "the client went away"));
      return;
    }
    if (exit_sent_) {
      FinishOnce(grpc::Status::OK);
      return;
    }
    Pump();
  }

  void OnCancel() override {
    std::lock_guard lock(watch_->mu);
    FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "the attach was cancelled"));
  }

  // Only an attach that passed Begin raised the process's attach count and got a record, so only
  // it takes them back. Changed then wakes waiters on cv_.
  void OnDone() override {
    {
      std::lock_guard lock(watch_->mu);
      watch_->r = nullptr;
    }
    {
      std::lock_guard lock(s_->mu_);
      s_->watches_.erase(watch_);
      if (registered_) {
        if (Record* r = s_->FindLocked(name_)) r->p.set_attached(r->p.attached() - 1);
        s_->attaches_[index_].ended = true;
      }
    }
    s_->Changed();
    delete this;
  }

  // Sends what there is to send, one message at a time. Holds watch_->mu.
  void Pump() {
    if (finished_ || writing_ || !begun_) return;
    // A scripted break ends the stream once `after` messages were sent: code 0 ends it OK, any
    // other code with Rich details.
    if (brk_ && sent_ >= brk_->after) {
      const Break b = *brk_;
      FinishOnce(b.code == 0
                     ? grpc::Status::OK
                     : Rich(static_cast<grpc::StatusCode>(b.code), "the attach broke off", b.reason, {}, b.retry_ms));
      return;
    }
    out_.Clear();
    // Queued process events go out before more output.
    if (!pending_.empty()) {
      out_ = std::move(pending_.front());
      pending_.pop_front();
    } else {
      std::lock_guard lock(s_->mu_);
      Record* r = s_->FindLocked(name_);
      if (r == nullptr) {
        FinishOnce(s_->NotFound(name_));
        return;
      }
      // Output that was trimmed away is skipped without notice: the cursor jumps to the first kept
      // byte.
      offset_ = std::max(offset_, r->kept_from);
      Chunk c;
      if (s_->ChunkAtLocked(*r, offset_, kChunk, &c)) {
        out_.mutable_output()->set_stream(c.stream);
        out_.mutable_output()->set_data(std::move(c.data));
        // The cursor names the byte after this message's data: 100 bytes from offset 0 give
        // "c100".
        offset_ = c.begin + out_.output().data().size();
        out_.set_cursor(Cursor(offset_));
      } else if (r->p.has_exit()) {
        *out_.mutable_exit() = r->p.exit();
        out_.set_cursor(Cursor(r->total));
        exit_sent_ = true;
      } else {
        // With nothing new, no write starts, and the next Changed pumps again.
        return;
      }
    }
    writing_ = true;
    sent_++;
    StartWrite(&out_);
  }

 private:
  // begun_ is set first so a refused start is not taken as a start again. An empty cursor starts
  // at the current end, so the attach sees only output written from now on. A cursor past the end
  // waits until output reaches it, or until the exit.
  bool Begin() {
    begun_ = true;
    name_ = in_.name();
    if (auto st = s_->InSandbox(name_); !st.ok()) {
      FinishOnce(st);
      return false;
    }
    std::lock_guard lock(s_->mu_);
    Record* r = s_->FindLocked(name_);
    if (r == nullptr) {
      FinishOnce(s_->NotFound(name_));
      return false;
    }
    if (in_.cursor().empty()) {
      offset_ = r->total;
    } else if (!Offset(in_.cursor(), &offset_)) {
      FinishOnce(Rich(grpc::StatusCode::INVALID_ARGUMENT, "no such cursor: " + in_.cursor(), "INVALID_CURSOR"));
      return false;
    }
    r->p.set_attached(r->p.attached() + 1);
    registered_ = true;
    index_ = s_->attaches_.size();
    s_->attaches_.push_back(Attach{in_, {}, false});
    s_->watches_.insert(watch_);
    // Takes the first break queued for AttachProcess, if any, once per stream.
    brk_ = s_->TakeBreakLocked("AttachProcess");
    return true;
  }

  // Applies one action; true when the process changed.
  bool Act() {
    std::lock_guard lock(s_->mu_);
    // Every later message is recorded, whatever its action.
    s_->attaches_[index_].messages.push_back(in_);
    Record* r = s_->FindLocked(name_);
    if (r == nullptr) return false;
    switch (in_.action_case()) {
      case sv1::AttachProcessRequest::kInput: s_->InputLocked(*r, in_.input()); return true;
      // A resize changes the terminal directly and queues a process event for this attach only. It
      // returns false, so other attaches are not pumped for it.
      case sv1::AttachProcessRequest::kResize: {
        *r->p.mutable_terminal() = in_.resize();
        sv1::AttachProcessResponse ev;
        *ev.mutable_process() = r->p;
        ev.set_cursor(Cursor(offset_));
        pending_.push_back(std::move(ev));
        return false;
      }
      case sv1::AttachProcessRequest::kCloseInput: s_->CloseInputLocked(*r); return true;
      default: return false;
    }
  }

  // Finish may be called only once per stream, and every end path goes through here with the
  // watch's lock held.
  void FinishOnce(const grpc::Status& st) {
    if (finished_) return;
    finished_ = true;
    Finish(st);
  }

  FakeProcessService* s_;
  std::shared_ptr<Watch> watch_;
  sv1::AttachProcessRequest in_;
  sv1::AttachProcessResponse out_;
  std::deque<sv1::AttachProcessResponse> pending_;
  std::string name_;
  uint64_t offset_ = 0;
  size_t index_ = 0;
  std::optional<Break> brk_;
  int sent_ = 0;
  bool begun_ = false;
  bool registered_ = false;
  bool writing_ = false;
  bool finished_ = false;
  bool exit_sent_ = false;
};

// The clock thread starts here and runs until the destructor, ending processes whose exit was
// scheduled.
FakeProcessService::FakeProcessService(Platform& platform) : platform_(platform) {
  clock_ = std::thread([this] { Clock(); });
}

// stopping_ is set under mu_, so Clock sees it once the notify wakes it.
FakeProcessService::~FakeProcessService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  clock_.join();
}

// Byte i of generated output; bytes 65521 apart are equal.
char FakeProcessService::Pattern(uint64_t i) { return PatternBlock()[i % kPatternPeriod]; }

// A cursor is "c" plus the absolute output offset, e.g. "c4096".
std::string FakeProcessService::Cursor(uint64_t offset) { return "c" + std::to_string(offset); }

// The reverse of Cursor. At most 20 characters means at most 19 digits, which stays below 2^64, so
// n cannot overflow. "c", "x12" and "c1a" are rejected.
bool FakeProcessService::Offset(const std::string& cursor, uint64_t* out) {
  if (cursor.size() < 2 || cursor[0] != 'c' || cursor.size() > 20) return false;
  uint64_t n = 0;
  for (size_t i = 1; i < cursor.size(); i++) {
    if (cursor[i] < '0' || cursor[i] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(cursor[i] - '0');
  }
  *out = n;
  return true;
}

// Caller holds mu_; the record stays owned by processes_.
FakeProcessService::Record* FakeProcessService::FindLocked(const std::string& name) {
  auto it = processes_.find(ResourceKey(name));
  return it == processes_.end() ? nullptr : it->second.get();
}

const FakeProcessService::Record* FakeProcessService::FindLocked(const std::string& name) const {
  auto it = processes_.find(ResourceKey(name));
  return it == processes_.end() ? nullptr : it->second.get();
}

// A name without "/processes/" skips the sandbox check, and the lookup that follows fails with
// NOT_FOUND. Otherwise the sandbox must pass SandboxAvailable with true, as every call in this
// file asks.
grpc::Status FakeProcessService::InSandbox(const std::string& name) const {
  auto at = name.rfind("/processes/");
  if (at == std::string::npos) return grpc::Status::OK;
  return SandboxAvailable(platform_, name.substr(0, at), true);
}

// Changed afterwards lets each attach on a dropped process find its record gone and end NOT_FOUND.
void FakeProcessService::DropSandbox(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    const std::string prefix = key + "/processes/";
    std::erase_if(processes_, [&](const auto& p) { return p.first.starts_with(prefix); });
  }
  Changed();
}

grpc::Status FakeProcessService::NotFound(const std::string& name) const {
  return ResourceError(grpc::StatusCode::NOT_FOUND, "process " + name + " not found", "RESOURCE_NOT_FOUND", "Process",
                       name);
}

// The watches are copied under mu_ and pumped after it is released, since Pump takes mu_ itself.
// The shared_ptr copies keep each Watch alive if its attach ends meanwhile. The notify wakes
// AwaitEnd, StreamProcessOutput, WaitAttached and Clock.
void FakeProcessService::Changed() {
  std::vector<std::shared_ptr<Watch>> watches;
  {
    std::lock_guard lock(mu_);
    watches.assign(watches_.begin(), watches_.end());
  }
  cv_.notify_all();
  for (const auto& w : watches) {
    std::lock_guard lock(w->mu);
    if (w->r) w->r->Pump();
  }
}

// Wakes every 5 ms or on a notify and ends each process whose exit_at has passed, with its
// behaviour's exit. mu_ is released around Changed, which takes it.
void FakeProcessService::Clock() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    cv_.wait_for(lock, std::chrono::milliseconds(5));
    bool changed = false;
    auto now = Steady::now();
    for (auto& [key, r] : processes_) {
      if (r->exit_at && *r->exit_at <= now) {
        r->exit_at.reset();
        if (r->b.exit) EndLocked(*r, *r->b.exit);
        changed = true;
      }
    }
    if (changed) {
      lock.unlock();
      Changed();
      lock.lock();
    }
  }
}

// Behaviours are used in order, one per created process; with none queued, Create makes a process
// that exits 0 at once.
void FakeProcessService::NextBehaviour(Behaviour b) {
  std::lock_guard lock(mu_);
  behaviours_.push_back(std::move(b));
}

// Replaces any record of the same name with a new one, so its input, attach count and output start
// over. An unset state follows the exit, the output is written and trimmed, and an exit with zero
// delay ends the process at once.
void FakeProcessService::Put(Process p, Behaviour b) {
  {
    std::lock_guard lock(mu_);
    auto r = std::make_unique<Record>();
    if (p.state() == sv1::PROCESS_STATE_UNSPECIFIED)
      p.set_state(p.has_exit() ? sv1::PROCESS_STATE_EXITED : sv1::PROCESS_STATE_RUNNING);
    if (p.etag().empty()) p.set_etag("e1");
    if (p.first_cursor().empty()) p.set_first_cursor(Cursor(0));
    r->p = std::move(p);
    r->b = b;
    r->keep_ended = b.kept_ended;
    r->seq = next_id_++;
    for (const auto& w : b.output) WriteLocked(*r, w.stream, w.data);
    if (b.exit) {
      if (b.exit_after.count() == 0) {
        EndLocked(*r, *b.exit);
      } else {
        r->exit_at = Steady::now() + b.exit_after;
      }
    }
    processes_[ResourceKey(r->p.name())] = std::move(r);
  }
  Changed();
}

void FakeProcessService::Put(Process p) { Put(std::move(p), Behaviour{}); }

std::optional<sv1::Process> FakeProcessService::Find(const std::string& name) const {
  std::lock_guard lock(mu_);
  const Record* r = FindLocked(name);
  if (r == nullptr) return std::nullopt;
  return r->p;
}

// Unknown names are ignored, but attaches are pumped anyway.
void FakeProcessService::WriteOutput(const std::string& name, Stream stream, const std::string& data) {
  {
    std::lock_guard lock(mu_);
    if (Record* r = FindLocked(name)) WriteLocked(*r, stream, data);
  }
  Changed();
}

// A process that has already ended keeps its first end, since EndLocked ignores a second.
void FakeProcessService::End(const std::string& name, ProcessExit exit) {
  {
    std::lock_guard lock(mu_);
    if (Record* r = FindLocked(name)) EndLocked(*r, exit);
  }
  Changed();
}

// A generated process stores no bytes: ChunkAtLocked computes each from Pattern, total bytes in
// all, and nothing is trimmed. It ends with code 0 before anyone reads, so a reader gets all
// output and then the exit. With total 200000, the bytes from c65521 repeat those from c0.
void FakeProcessService::PutGenerated(const std::string& name, uint64_t total) {
  {
    std::lock_guard lock(mu_);
    auto r = std::make_unique<Record>();
    r->p.set_name(name);
    r->p.add_argv("generate");
    r->p.set_etag("e1");
    r->p.set_first_cursor(Cursor(0));
    r->generated = true;
    r->total = total;
    r->p.set_output_bytes(static_cast<int64_t>(total));
    r->keep_running = r->keep_ended = UINT64_MAX;
    r->seq = next_id_++;
    EndLocked(*r, CodeExit(0));
    processes_[ResourceKey(name)] = std::move(r);
  }
  Changed();
}

// Trimming runs at once. Raising the limits later never brings trimmed output back, since
// kept_from only grows.
void FakeProcessService::SetKept(const std::string& name, uint64_t running, uint64_t ended) {
  std::lock_guard lock(mu_);
  if (Record* r = FindLocked(name)) {
    r->keep_running = running;
    r->keep_ended = ended;
    TrimLocked(*r);
  }
}

// Empty for an unknown name, as for a process that got no input.
std::string FakeProcessService::Input(const std::string& name) const {
  std::lock_guard lock(mu_);
  const Record* r = FindLocked(name);
  return r ? r->input : "";
}

bool FakeProcessService::InputClosed(const std::string& name) const {
  std::lock_guard lock(mu_);
  const Record* r = FindLocked(name);
  return r && r->input_closed;
}

// Each stream of the method takes the first queued break when it starts, so breaks apply in the
// order streams begin.
void FakeProcessService::BreakStreams(const std::string& method, Break b) {
  std::lock_guard lock(mu_);
  breaks_[method].push_back(std::move(b));
}

std::optional<FakeProcessService::Break> FakeProcessService::TakeBreakLocked(const std::string& method) {
  auto it = breaks_.find(method);
  if (it == breaks_.end() || it->second.empty()) return std::nullopt;
  Break b = it->second.front();
  it->second.pop_front();
  return b;
}

std::vector<FakeProcessService::Attach> FakeProcessService::Attaches() const {
  std::lock_guard lock(mu_);
  return attaches_;
}

// Waits on cv_ until the process exists with at least n open attaches, and gives false when the
// timeout passes first. Changed's notify wakes it.
bool FakeProcessService::WaitAttached(const std::string& name, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    const Record* r = FindLocked(name);
    return r != nullptr && r->p.attached() >= n;
  });
}

// Splits data into pieces of at most kChunk bytes, each beginning at the total so far. 150000
// bytes give pieces at 0, 65536 and 131072, the last of 18928 bytes. A piece never mixes streams,
// and empty data adds none.
void FakeProcessService::WriteLocked(Record& r, Stream stream, const std::string& data) {
  for (size_t at = 0; at < data.size(); at += kChunk) {
    Chunk c{stream, r.total, data.substr(at, kChunk)};
    r.total += c.data.size();
    r.chunks.push_back(std::move(c));
  }
  r.p.set_output_bytes(static_cast<int64_t>(r.total));
  TrimLocked(r);
}

// The first end wins, and later ends, signals or scheduled exits change nothing. Ending may lower
// the limit to keep_ended, so it trims again.
void FakeProcessService::EndLocked(Record& r, const ProcessExit& exit) {
  if (Ended(r.p)) return;
  r.p.set_state(sv1::PROCESS_STATE_EXITED);
  *r.p.mutable_exit() = exit;
  *r.p.mutable_end_time() = TimeUtil::GetCurrentTime();
  r.exit_at.reset();
  TrimLocked(r);
}

// Keeps at most the limit's last bytes. Total 100 with limit 30 gives kept_from 70: chunks ending
// at or before 70 are dropped, and one that straddles 70 loses its head. kept_from never moves
// back.
void FakeProcessService::TrimLocked(Record& r) {
  uint64_t limit = Ended(r.p) ? r.keep_ended : r.keep_running;
  if (r.total <= limit) return;
  uint64_t from = r.total - limit;
  if (from <= r.kept_from) return;
  r.kept_from = from;
  while (!r.chunks.empty() && r.chunks.front().begin + r.chunks.front().data.size() <= from) r.chunks.pop_front();
  if (!r.chunks.empty() && r.chunks.front().begin < from) {
    Chunk& c = r.chunks.front();
    c.data.erase(0, from - c.begin);
    c.begin = from;
  }
}

// Returns up to max bytes from offset within one chunk, so a message never crosses a stream
// change. upper_bound finds the first chunk starting after offset, and the chunk before it holds
// offset if skip falls inside. With chunks at 0 (100 bytes) and 100, offset 40 gives 60 bytes from
// 40. An offset before the kept output gives false.
bool FakeProcessService::ChunkAtLocked(const Record& r, uint64_t offset, uint64_t max, Chunk* out) const {
  if (offset >= r.total || max == 0) return false;
  // Generated bytes are always stdout, at most one chunk, copied from the block in pieces that
  // wrap at the period.
  if (r.generated) {
    uint64_t n = std::min({max, kChunk, r.total - offset});
    out->stream = sv1::PROCESS_OUTPUT_STREAM_STDOUT;
    out->begin = offset;
    out->data.resize(n);
    const std::string& block = PatternBlock();
    for (uint64_t done = 0; done < n;) {
      uint64_t at = (offset + done) % kPatternPeriod;
      uint64_t take = std::min(n - done, kPatternPeriod - at);
      std::memcpy(out->data.data() + done, block.data() + at, take);
      done += take;
    }
    return true;
  }
  auto it = std::upper_bound(r.chunks.begin(), r.chunks.end(), offset,
                             [](uint64_t o, const Chunk& c) { return o < c.begin; });
  if (it == r.chunks.begin()) return false;
  --it;
  uint64_t skip = offset - it->begin;
  if (skip >= it->data.size()) return false;
  out->stream = it->stream;
  out->begin = offset;
  out->data = it->data.substr(skip, max);
  return true;
}

// Fills a run's or wait's output from the first kept byte, each stream up to kFirstPart. It stops
// at the first chunk that no longer fits whole, and the cursor points right after what was taken.
// For 70000 stdout bytes in chunks of 65536 and 4464, the second takes 0 bytes, so the cursor is
// c65536 and truncated is true.
void FakeProcessService::FirstPartLocked(const Record& r, sv1::ProcessOutput* out) const {
  uint64_t pos = r.kept_from;
  uint64_t used[3] = {0, 0, 0};
  bool full = false;
  Chunk c;
  while (!full && ChunkAtLocked(r, pos, kChunk, &c)) {
    int s = c.stream == sv1::PROCESS_OUTPUT_STREAM_STDERR ? 2 : 1;
    uint64_t take = std::min<uint64_t>(c.data.size(), kFirstPart - used[s]);
    std::string* into = s == 2 ? out->mutable_stderr() : out->mutable_stdout();
    into->append(c.data, 0, take);
    used[s] += take;
    pos += take;
    full = take < c.data.size();
  }
  out->set_truncated(r.kept_from > 0 || pos < r.total);
  out->set_cursor(Cursor(pos));
}

// The exit trigger is searched for in all input so far, so a trigger split over two writes still
// ends the process, with the behaviour's code.
void FakeProcessService::InputLocked(Record& r, const std::string& data) {
  r.input += data;
  if (r.b.echo_input) WriteLocked(r, sv1::PROCESS_OUTPUT_STREAM_STDOUT, data);
  if (!r.b.exit_on_input.empty() && r.input.find(r.b.exit_on_input) != std::string::npos)
    EndLocked(r, CodeExit(r.b.exit_on_input_code));
}

// Closing twice is allowed, and the process ends, with code 0, only when its behaviour asks for
// it.
void FakeProcessService::CloseInputLocked(Record& r) {
  r.input_closed = true;
  if (r.b.exit_on_close_input) EndLocked(r, CodeExit(0));
}

// Shared by RunProcess and StartProcess. The sandbox must run, and a repeated request id returns
// the earlier process as it is now, whatever this request asks.
grpc::Status FakeProcessService::Create(const std::string& given_parent, const Process& proc, const std::string& id,
                                        const std::string& request_id, Process* out) {
  std::string parent;
  if (auto st = ParentName(given_parent, &parent); !st.ok()) return st;
  if (auto st = SandboxAvailable(platform_, parent, true); !st.ok()) return st;
  {
    std::lock_guard lock(mu_);
    if (!request_id.empty()) {
      auto seen = by_request_id_.find(request_id);
      if (seen != by_request_id_.end()) {
        if (const Record* r = FindLocked(seen->second)) {
          *out = r->p;
          return grpc::Status::OK;
        }
      }
    }
    std::string pid = id;
    // Generated ids are "p" plus next_id_, skipping ids already taken. The record's seq takes a
    // later value, so the id's number and the seq differ.
    if (pid.empty()) {
      do pid = "p" + std::to_string(next_id_++);
      while (FindLocked(parent + "/processes/" + pid) != nullptr);
    }
    std::string name = parent + "/processes/" + pid;
    // An explicit id that is already taken fails with ALREADY_EXISTS.
    if (FindLocked(name) != nullptr)
      return ResourceError(grpc::StatusCode::ALREADY_EXISTS, "process " + name + " exists", "RESOURCE_EXISTS",
                           "Process", name);
    auto r = std::make_unique<Record>();
    r->seq = next_id_++;
    r->p = proc;
    r->p.set_name(name);
    char uid[40];
    // The uid is UUID-shaped text ending in the seq padded to 12 digits, so seq 7 ends in
    // 000000000007.
    std::snprintf(uid, sizeof uid, "00000000-0000-4000-8000-%012llu", static_cast<unsigned long long>(r->seq));
    r->p.set_uid(uid);
    // Env values are never kept: only the keys are answered, sorted.
    std::vector<std::string> keys;
    for (const auto& [k, v] : proc.env()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    r->p.clear_env();
    for (const auto& k : keys) r->p.add_env_keys(k);
    // A secret without a version is pinned to version 1; one that names a version keeps it.
    for (auto& s : *r->p.mutable_secrets())
      s.set_version(s.secret().find("/versions/") == std::string::npos ? s.secret() + "/versions/1" : s.secret());
    auto now = TimeUtil::GetCurrentTime();
    *r->p.mutable_create_time() = now;
    *r->p.mutable_start_time() = now;
    r->p.set_state(sv1::PROCESS_STATE_RUNNING);
    r->p.set_etag("e1");
    r->p.set_first_cursor(Cursor(0));
    if (!behaviours_.empty()) {
      r->b = std::move(behaviours_.front());
      behaviours_.pop_front();
    } else {
      // Nothing scripted: it ends at once with code 0, as a short command does.
      r->b.exit = CodeExit(0);
    }
    const Behaviour& b = r->b;
    r->keep_ended = b.kept_ended;
    // A failed start writes no output and schedules nothing. It keeps the behaviour's exit, if
    // any, and ends now.
    if (b.failed) {
      r->p.set_state(sv1::PROCESS_STATE_FAILED);
      r->p.set_state_message(b.state_message);
      if (b.exit) *r->p.mutable_exit() = *b.exit;
      *r->p.mutable_end_time() = now;
    } else {
      for (const auto& w : b.output) WriteLocked(*r, w.stream, w.data);
      if (b.exit) {
        if (b.exit_after.count() == 0) {
          EndLocked(*r, *b.exit);
        } else {
          r->exit_at = Steady::now() + b.exit_after;
        }
      }
    }
    // out is copied before the record moves into the map.
    if (!request_id.empty()) by_request_id_[request_id] = name;
    *out = r->p;
    processes_[ResourceKey(name)] = std::move(r);
  }
  Changed();
  return grpc::Status::OK;
}

// A zero wait answers at once with the state after the start; a process with the default behaviour
// has already ended by then.
grpc::Status FakeProcessService::RunProcess(grpc::ServerContext* ctx, const sv1::RunProcessRequest* req,
                                            sv1::RunProcessResponse* out) {
  Process started;
  if (auto st = Create(req->parent(), req->process(), req->process_id(), req->request_id(), &started); !st.ok())
    return st;
  auto until = Steady::now() + std::chrono::milliseconds(TimeUtil::DurationToMilliseconds(req->wait()));
  return AwaitEnd(ctx, started.name(), until, out->mutable_process(), out->mutable_output());
}

grpc::Status FakeProcessService::StartProcess(grpc::ServerContext*, const sv1::StartProcessRequest* req, Process* out) {
  return Create(req->parent(), req->process(), req->process_id(), req->request_id(), out);
}

grpc::Status FakeProcessService::GetProcess(grpc::ServerContext*, const sv1::GetProcessRequest* req, Process* out) {
  if (auto st = InSandbox(req->name()); !st.ok()) return st;
  std::lock_guard lock(mu_);
  const Record* r = FindLocked(req->name());
  if (r == nullptr) return NotFound(req->name());
  *out = r->p;
  return grpc::Status::OK;
}

grpc::Status FakeProcessService::ListProcesses(grpc::ServerContext*, const sv1::ListProcessesRequest* req,
                                               sv1::ListProcessesResponse* out) {
  size_t offset = 0;
  // An empty token starts at 0; any other token must parse, or the call fails with
  // INVALID_PAGE_TOKEN.
  if (!req->page_token().empty() && !PageOffset(req->page_token(), offset))
    return Rich(grpc::StatusCode::INVALID_ARGUMENT, "the page token is none of this list's", "INVALID_PAGE_TOKEN");
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  if (auto st = SandboxAvailable(platform_, parent, true); !st.ok()) return st;
  std::string prefix = ResourceKey(parent) + "/processes/";
  std::string state;
  // Only a filter of the form "state = X" is understood, matched against the enum name: "state =
  // RUNNING" keeps PROCESS_STATE_RUNNING. Any other filter lists everything.
  if (req->filter().rfind("state = ", 0) == 0) state = req->filter().substr(8);
  std::vector<std::pair<uint64_t, Process>> found;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, r] : processes_) {
      if (key.rfind(prefix, 0) != 0) continue;
      if (!state.empty() && sv1::ProcessState_Name(r->p.state()) != "PROCESS_STATE_" + state) continue;
      found.emplace_back(r->seq, r->p);
    }
  }
  // seq is unique per record, so the newest-first order has no ties.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Process> items;
  for (auto& [seq, p] : found) items.push_back(std::move(p));
  Page(
      items, offset, req->page_size(), [out] { return out->add_processes(); }, out->mutable_next_page_token());
  return grpc::Status::OK;
}

grpc::Status FakeProcessService::WaitProcess(grpc::ServerContext* ctx, const sv1::WaitProcessRequest* req,
                                             sv1::WaitProcessResponse* out) {
  if (auto st = InSandbox(req->name()); !st.ok()) return st;
  auto until = Steady::now() + std::chrono::milliseconds(TimeUtil::DurationToMilliseconds(req->wait()));
  return AwaitEnd(ctx, req->name(), until, out->mutable_process(), out->mutable_output());
}

// Polls every 20 ms or on a notify. At the deadline or on a cancel it still answers OK with the
// current, possibly running, state and the first part of the output. Only a vanished process gives
// NOT_FOUND.
grpc::Status FakeProcessService::AwaitEnd(grpc::ServerContext* ctx, const std::string& name, Steady::time_point until,
                                          Process* process, sv1::ProcessOutput* output) {
  std::unique_lock lock(mu_);
  while (true) {
    Record* r = FindLocked(name);
    if (r == nullptr) return NotFound(name);
    if (Ended(r->p) || Steady::now() >= until || ctx->IsCancelled()) {
      *process = r->p;
      FirstPartLocked(*r, output);
      return grpc::Status::OK;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

grpc::Status FakeProcessService::SignalProcess(grpc::ServerContext*, const sv1::SignalProcessRequest* req,
                                               Process* out) {
  if (auto st = InSandbox(req->name()); !st.ok()) return st;
  {
    std::lock_guard lock(mu_);
    Record* r = FindLocked(req->name());
    if (r == nullptr) return NotFound(req->name());
    if (!req->etag().empty() && req->etag() != r->p.etag())
      return Rich(grpc::StatusCode::ABORTED, "the process has another etag", "ETAG_MISMATCH");
    // An unset signal kills. STOP and CONT leave the process as it is, and any other signal ends
    // it as SIGNALED unless it had already ended.
    sv1::Signal sig = req->signal() == sv1::SIGNAL_UNSPECIFIED ? sv1::SIGNAL_KILL : req->signal();
    if (sig != sv1::SIGNAL_STOP && sig != sv1::SIGNAL_CONT) {
      sv1::ProcessExit e;
      e.set_reason(sv1::PROCESS_EXIT_REASON_SIGNALED);
      e.set_signal(sig);
      EndLocked(*r, e);
    }
    *out = r->p;
  }
  Changed();
  return grpc::Status::OK;
}

grpc::Status FakeProcessService::ReadProcessOutput(grpc::ServerContext*, const sv1::ReadProcessOutputRequest* req,
                                                   sv1::ReadProcessOutputResponse* out) {
  if (auto st = InSandbox(req->name()); !st.ok()) return st;
  if (req->max_bytes() < 0 || static_cast<uint64_t>(req->max_bytes()) > kMaxRead)
    return Rich(grpc::StatusCode::INVALID_ARGUMENT, "max_bytes takes 0 to 1 MiB", "INVALID_MAX_BYTES");
  // max_bytes 0 means one chunk, 64 KiB.
  uint64_t max = req->max_bytes() == 0 ? kChunk : static_cast<uint64_t>(req->max_bytes());
  std::lock_guard lock(mu_);
  const Record* r = FindLocked(req->name());
  if (r == nullptr) return NotFound(req->name());
  uint64_t pos = 0;
  if (!req->cursor().empty() && !Offset(req->cursor(), &pos))
    return Rich(grpc::StatusCode::INVALID_ARGUMENT, "no such cursor: " + req->cursor(), "INVALID_CURSOR");
  // truncated tells that the requested cursor points at output already trimmed; reading then
  // starts at the first kept byte.
  out->set_truncated(pos < r->kept_from);
  pos = std::max(pos, r->kept_from);
  Chunk c;
  // Collects pieces until max is used up: max 100000 over two chunks of 65536 gives 65536 and then
  // 34464 bytes. The exit is added whenever the process has one, even if output remains.
  while (max > 0 && ChunkAtLocked(*r, pos, max, &c)) {
    auto* chunk = out->add_chunks();
    chunk->set_stream(c.stream);
    pos += c.data.size();
    max -= c.data.size();
    chunk->set_data(std::move(c.data));
  }
  out->set_next_cursor(Cursor(pos));
  if (r->p.has_exit()) *out->mutable_exit() = r->p.exit();
  return grpc::Status::OK;
}

grpc::Status FakeProcessService::StreamProcessOutput(grpc::ServerContext* ctx,
                                                     const sv1::StreamProcessOutputRequest* req,
                                                     grpc::ServerWriter<sv1::ProcessOutputEvent>* writer) {
  if (auto st = InSandbox(req->name()); !st.ok()) return st;
  if (!req->has_follow())
    return Rich(grpc::StatusCode::INVALID_ARGUMENT, "follow is always sent, true or false", "FOLLOW_MISSING");
  // An empty cursor starts at byte 0, unlike an attach, which starts at the current end.
  uint64_t pos = 0;
  std::optional<Break> brk;
  {
    std::lock_guard lock(mu_);
    if (FindLocked(req->name()) == nullptr) return NotFound(req->name());
    if (!req->cursor().empty() && !Offset(req->cursor(), &pos))
      return Rich(grpc::StatusCode::INVALID_ARGUMENT, "no such cursor: " + req->cursor(), "INVALID_CURSOR");
    // The break is taken once per stream, before the first message.
    brk = TakeBreakLocked("StreamProcessOutput");
  }
  int sent = 0;
  sv1::ProcessOutputEvent ev;
  while (true) {
    // Checked before each message: after `after` messages the stream ends, OK for code 0,
    // otherwise with Rich details.
    if (brk && sent >= brk->after) {
      if (brk->code == 0) return grpc::Status::OK;
      return Rich(static_cast<grpc::StatusCode>(brk->code), "the stream broke off", brk->reason, {}, brk->retry_ms);
    }
    ev.Clear();
    bool last = false;
    {
      std::unique_lock lock(mu_);
      while (true) {
        if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "the stream was cancelled");
        const Record* r = FindLocked(req->name());
        if (r == nullptr) return NotFound(req->name());
        pos = std::max(pos, r->kept_from);
        Chunk c;
        if (ChunkAtLocked(*r, pos, kChunk, &c)) {
          ev.mutable_chunk()->set_stream(c.stream);
          pos += c.data.size();
          ev.mutable_chunk()->set_data(std::move(c.data));
          ev.set_cursor(Cursor(pos));
          break;
        }
        if (r->p.has_exit()) {
          *ev.mutable_exit() = r->p.exit();
          ev.set_cursor(Cursor(r->total));
          last = true;
          break;
        }
        // Without follow, the stream ends OK once it has caught up with a process that still runs.
        // With follow, it waits 20 ms or for a notify.
        if (!req->follow()) return grpc::Status::OK;
        cv_.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
    if (!writer->Write(ev)) return grpc::Status(grpc::StatusCode::CANCELLED, "the client went away");
    sent++;
    if (last) return grpc::Status::OK;
  }
}

grpc::Status FakeProcessService::WriteProcessInput(grpc::ServerContext*, const sv1::WriteProcessInputRequest* req,
                                                   sv1::WriteProcessInputResponse* out) {
  if (auto st = InSandbox(req->name()); !st.ok()) return st;
  {
    std::lock_guard lock(mu_);
    Record* r = FindLocked(req->name());
    if (r == nullptr) return NotFound(req->name());
    // Input is refused when it was never open, once it is closed, or after the process ended.
    if (!InputOpen(r->p) || r->input_closed || Ended(r->p))
      return Rich(grpc::StatusCode::FAILED_PRECONDITION, "the process's input is closed", "INPUT_CLOSED");
    auto received = static_cast<int64_t>(r->input.size());
    // offset is where data's first byte falls in all input so far, and it may not lie beyond what
    // was received. Overlap is skipped, so with 10 bytes received, offset 6 and 8 bytes of data
    // append the last 4 and answer next_offset 14. The gap error's metadata gives the received
    // count.
    if (req->offset() < 0 || req->offset() > received)
      return Rich(grpc::StatusCode::FAILED_PRECONDITION,
                  "the offset " + std::to_string(req->offset()) + " lies beyond the input received", "INPUT_OFFSET_GAP",
                  {{"offset", std::to_string(received)}});
    size_t skip = static_cast<size_t>(received - req->offset());
    if (skip < req->data().size()) InputLocked(*r, req->data().substr(skip));
    out->set_next_offset(static_cast<int64_t>(r->input.size()));
  }
  Changed();
  return grpc::Status::OK;
}

grpc::Status FakeProcessService::CloseProcessInput(grpc::ServerContext*, const sv1::CloseProcessInputRequest* req,
                                                   Process* out) {
  if (auto st = InSandbox(req->name()); !st.ok()) return st;
  {
    std::lock_guard lock(mu_);
    Record* r = FindLocked(req->name());
    if (r == nullptr) return NotFound(req->name());
    if (!req->etag().empty() && req->etag() != r->p.etag())
      return Rich(grpc::StatusCode::ABORTED, "the process has another etag", "ETAG_MISMATCH");
    CloseInputLocked(*r);
    *out = r->p;
  }
  Changed();
  return grpc::Status::OK;
}

grpc::Status FakeProcessService::ResizeProcessTerminal(grpc::ServerContext*,
                                                       const sv1::ResizeProcessTerminalRequest* req, Process* out) {
  if (auto st = InSandbox(req->name()); !st.ok()) return st;
  std::lock_guard lock(mu_);
  Record* r = FindLocked(req->name());
  if (r == nullptr) return NotFound(req->name());
  if (!req->etag().empty() && req->etag() != r->p.etag())
    return Rich(grpc::StatusCode::ABORTED, "the process has another etag", "ETAG_MISMATCH");
  // Only a terminal process can be resized.
  if (r->p.kind() != sv1::PROCESS_KIND_TERMINAL)
    return Rich(grpc::StatusCode::FAILED_PRECONDITION, "the process has no terminal", "NOT_A_TERMINAL");
  *r->p.mutable_terminal() = req->terminal();
  *out = r->p;
  return grpc::Status::OK;
}

grpc::ServerBidiReactor<sv1::AttachProcessRequest, sv1::AttachProcessResponse>* FakeProcessService::AttachProcess(
    grpc::CallbackServerContext*) {
  // Each attach gets its own reactor, which deletes itself in OnDone.
  return new AttachReactor(this);
}

grpc::Status FakeProcessService::DeleteProcess(grpc::ServerContext*, const sv1::DeleteProcessRequest* req,
                                               google::protobuf::Empty*) {
  if (auto st = InSandbox(req->name()); !st.ok()) return st;
  std::lock_guard lock(mu_);
  Record* r = FindLocked(req->name());
  if (r == nullptr) return NotFound(req->name());
  if (!req->etag().empty() && req->etag() != r->p.etag())
    return Rich(grpc::StatusCode::ABORTED, "the process has another etag", "ETAG_MISMATCH");
  // Only an ended process can be deleted; a running one must be signalled first.
  if (!Ended(r->p))
    return Rich(grpc::StatusCode::FAILED_PRECONDITION, "the process " + req->name() + " still runs: signal it first",
                "PROCESS_RUNNING");
  processes_.erase(ResourceKey(req->name()));
  return grpc::Status::OK;
}

namespace {

// Registers the fake process service under "sandbox" on the platform.
const Installer install("process_service",
                        [](Platform& p) { p.AddService("sandbox", std::make_unique<FakeProcessService>(p)); });

}  // namespace

}  // namespace kovra::fake
