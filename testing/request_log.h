// The fake platform's record of every call it received, gRPC and HTTP alike,
// in arrival order. Tests read it to check what the client sent.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace kovra::fake {

struct LoggedCall {
  // "grpc" or "http".
  std::string protocol;
  // The endpoint that took the call: "sandbox", "workloads", ... or "http".
  std::string endpoint;
  // gRPC: the full method name ("/pkg.Service/Method"). HTTP: the verb.
  std::string method;
  // HTTP: the path without the query. gRPC: empty.
  std::string path;
  // HTTP: the query parameters in the order sent. gRPC: empty.
  std::vector<std::pair<std::string, std::string>> query;
  // gRPC: the first request message as proto JSON (empty when the client sent
  // none or the method is unknown). HTTP: the body as sent.
  std::string request;
  // gRPC: the first request message in its wire form.
  std::string request_bytes;
  // Later messages of a client stream, as proto JSON; one over 64 KiB as
  // {"loggedBytes": its size}.
  std::vector<std::string> stream_messages;
  // gRPC metadata or HTTP headers; names in lower case.
  std::vector<std::pair<std::string, std::string>> metadata;
  // gRPC: the time left before the call's deadline when it arrived, in ms,
  // as the server sees it: the wire form of the timeout rounds it up, by up
  // to a second.
  std::optional<int64_t> deadline_ms;

  // The first value of a metadata entry or header, or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The first value of a query parameter, or "" when absent.
  std::string Query(const std::string& name) const;
  // Parses the gRPC request into `message`; false when it does not parse.
  bool ParseRequest(google::protobuf::Message* message) const;
};

class RequestLog {
 public:
  // Appends a call and gives its index.
  size_t Add(LoggedCall call);
  void AddStreamMessage(size_t index, std::string json);
  // Later stream messages of a method are not kept (a byte stream such as a
  // forwarded connection would fill the log); its first message still is.
  void SkipStreamMessages(const std::string& method);
  // Whether the later stream messages of a logged call are kept.
  bool KeepsStreamMessages(size_t index) const;

  std::vector<LoggedCall> Calls() const;
  // The calls of one gRPC method (full name) or one HTTP path.
  std::vector<LoggedCall> Calls(const std::string& method_or_path) const;
  size_t Count(const std::string& method_or_path) const;
  void Clear();

  // The whole log as a JSON array, one object per call.
  std::string ToJson() const;

 private:
  mutable std::mutex mu_;
  std::vector<LoggedCall> calls_;
  std::vector<std::string> skipped_;
};

}  // namespace kovra::fake
