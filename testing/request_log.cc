/*
 * Implements the call log, with one mutex over the list of calls and the list of methods whose
 * later stream messages are dropped. Add hands back an index that AddStreamMessage and
 * KeepsStreamMessages take afterwards. The readers return copies, so callers never see the list
 * change under them, and ToJson renders such a copy as JSON.
 */
#include "testing/request_log.h"

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

namespace kovra::fake {

namespace {

// Names compare exactly, case included; HttpServer stores header names in lower case, so a
// lower-case name is the one to ask for.
std::string FirstOf(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return "";
}

// gRPC calls match by full method name and HTTP calls by path only, whatever their verb.
bool Matches(const LoggedCall& call, const std::string& key) {
  return call.protocol == "grpc" ? call.method == key : call.path == key;
}

}  // namespace

std::string LoggedCall::Header(const std::string& name) const { return FirstOf(metadata, name); }

bool LoggedCall::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : metadata) {
    if (k == name) return true;
  }
  return false;
}

std::string LoggedCall::Query(const std::string& name) const { return FirstOf(query, name); }

bool LoggedCall::ParseRequest(google::protobuf::Message* message) const {
  return message->ParseFromString(request_bytes);
}

size_t RequestLog::Add(LoggedCall call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  // An index stays valid until Clear; after that, one past the end is ignored by the stream
  // methods.
  return calls_.size() - 1;
}

void RequestLog::AddStreamMessage(size_t index, std::string json) {
  std::lock_guard lock(mu_);
  if (index < calls_.size()) calls_[index].stream_messages.push_back(std::move(json));
}

void RequestLog::SkipStreamMessages(const std::string& method) {
  std::lock_guard lock(mu_);
  skipped_.push_back(method);
}

bool RequestLog::KeepsStreamMessages(size_t index) const {
  std::lock_guard lock(mu_);
  if (index >= calls_.size()) return false;
  // The check is made per message, so a method skipped after its call was logged stops keeping
  // that call's later messages too.
  for (const auto& m : skipped_) {
    if (calls_[index].method == m) return false;
  }
  return true;
}

std::vector<LoggedCall> RequestLog::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<LoggedCall> RequestLog::Calls(const std::string& method_or_path) const {
  std::lock_guard lock(mu_);
  std::vector<LoggedCall> out;
  for (const auto& c : calls_) {
    if (Matches(c, method_or_path)) out.push_back(c);
  }
  return out;
}

size_t RequestLog::Count(const std::string& method_or_path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& c : calls_) n += Matches(c, method_or_path) ? 1 : 0;
  return n;
}

void RequestLog::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::string RequestLog::ToJson() const {
  auto pairs = [](const std::vector<std::pair<std::string, std::string>>& v) {
    auto a = nlohmann::json::array();
    for (const auto& [k, val] : v) a.push_back({k, val});
    return a;
  };
  auto out = nlohmann::json::array();
  // Calls() takes the mutex itself, so ToJson must not already hold it; it renders a snapshot.
  for (const auto& c : Calls()) {
    nlohmann::json j;
    j["protocol"] = c.protocol;
    j["endpoint"] = c.endpoint;
    j["method"] = c.method;
    if (!c.path.empty()) j["path"] = c.path;
    if (!c.query.empty()) j["query"] = pairs(c.query);
    // A gRPC request is proto JSON: embed it as an object when it parses.
    auto parsed = c.protocol == "grpc" ? nlohmann::json::parse(c.request, nullptr, false) : nlohmann::json();
    if (c.protocol == "grpc" && !parsed.is_discarded()) {
      j["request"] = parsed;
    } else {
      j["request"] = c.request;
    }
    if (!c.stream_messages.empty()) j["streamMessages"] = c.stream_messages;
    // Pairs become two-element arrays, which keep the order and any repeated names that an object
    // would merge.
    j["metadata"] = pairs(c.metadata);
    if (c.deadline_ms) {
      j["deadlineMs"] = *c.deadline_ms;
    } else {
      j["deadlineMs"] = nullptr;
    }
    out.push_back(std::move(j));
  }
  // Invalid UTF-8, as in a raw HTTP body, is replaced rather than making dump throw.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kovra::fake
