// The fake RecordingService: recordings in memory, created (with request-id
// replay; the sandbox must exist), read, listed in pages, stopped and deleted, and their frames read
// through a cursor that a test scripts page by page, or through a source that
// makes each page when it is asked for (so that large recordings need no
// memory in the fake).
//
// Tests reach it with `platform.service<FakeRecordingService>()`.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/sandbox/v1/recording_service.grpc.pb.h"

namespace kovra::fake {

class Platform;

// One answer of the frames cursor, for one page token.
struct FramePage {
  std::vector<kovra::sandbox::v1::RecordingFrame> frames;
  std::string next_token;
  // Answered as "nothing new yet" (no frames, the same token) this many times
  // before the page itself.
  int repeat = 0;
};

class FakeRecordingService final : public kovra::sandbox::v1::RecordingService::Service {
 public:
  using Recording = kovra::sandbox::v1::Recording;

  explicit FakeRecordingService(Platform& platform);

  // The create time of new recordings and the time stops end them:
  // 2026-01-01T10:00:00Z.
  static constexpr int64_t kNow = 1767261600;

  // Seeds a recording (its name must be a full name).
  void Put(Recording recording);
  std::optional<Recording> Find(const std::string& name) const;

  // The frames of a recording by page token (the first page under "").
  void SetFrames(const std::string& name, std::map<std::string, FramePage> pages);
  // Or a source that makes the page of a token; a status other than OK is
  // answered instead.
  using FrameSource =
      std::function<grpc::Status(const std::string& token, kovra::sandbox::v1::ReadRecordingFramesResponse* out)>;
  void SetFrameSource(const std::string& name, FrameSource source);

  grpc::Status CreateRecording(grpc::ServerContext*, const kovra::sandbox::v1::CreateRecordingRequest* req,
                               Recording* out) override;
  grpc::Status GetRecording(grpc::ServerContext*, const kovra::sandbox::v1::GetRecordingRequest* req,
                            Recording* out) override;
  grpc::Status ListRecordings(grpc::ServerContext*, const kovra::sandbox::v1::ListRecordingsRequest* req,
                              kovra::sandbox::v1::ListRecordingsResponse* out) override;
  grpc::Status StopRecording(grpc::ServerContext*, const kovra::sandbox::v1::StopRecordingRequest* req,
                             Recording* out) override;
  grpc::Status DeleteRecording(grpc::ServerContext*, const kovra::sandbox::v1::DeleteRecordingRequest* req,
                               google::protobuf::Empty* out) override;
  grpc::Status ReadRecordingFrames(grpc::ServerContext*, const kovra::sandbox::v1::ReadRecordingFramesRequest* req,
                                   kovra::sandbox::v1::ReadRecordingFramesResponse* out) override;

 private:
  const Platform& platform_;
  mutable std::mutex mu_;
  std::vector<Recording> recordings_;  // newest first
  std::map<std::string, std::string> by_request_id_;
  std::map<std::string, std::map<std::string, FramePage>> pages_;
  std::map<std::string, FrameSource> sources_;
  int next_id_ = 1;
};

}  // namespace kovra::fake
