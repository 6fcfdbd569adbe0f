// The fake platform's models API: every service of the gateway and the
// catalog that the client calls, on the "models" endpoint, answering from a
// script per method.
//
// A method's answers queue in order, each a message or a failure with rich
// details; the last one repeats, so that "page 1, page 2, page 3" and
// "UNAVAILABLE for ever" are both one script. An answer queued after the
// repeating last one has answered takes its place. A method without a script gives
// a plain answer built from its request: a create or an update gives back the
// resource it was sent (a create names it under its parent), a get or a
// validation the resource with the name asked for, a delete Empty, a list or
// a query an empty last page.
//
// The requests themselves are in the platform's request log (with their wire
// bytes, for field presence).
//
// Tests reach it with Models(platform).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake.h"

namespace grpc {
class Status;
}

namespace kovra::fake {

class FakeModels {
 public:
  // Queues an answer of a method by full name
  // ("/kovra.models.v1.ProviderService/GetProvider").
  void Answer(const std::string& method, const google::protobuf::Message& reply);
  // The same, the reply given as proto JSON of the method's response type.
  void AnswerJson(const std::string& method, const std::string& json);
  // Queues a failure: the status code, message and details of `failure`
  // (its delay and times are not used: one entry is one answer).
  void Fail(const std::string& method, const Scripted& failure);

  // Gives the call's answer; used by the services.
  grpc::Status Reply(const std::string& method, const google::protobuf::Message& request,
                     google::protobuf::Message* response);

 private:
  struct Entry {
    bool failure = false;
    Scripted status;
    std::string bytes;
    bool served = false;
  };
  void Queue(const std::string& method, Entry e);
  std::mutex mu_;
  std::map<std::string, std::vector<Entry>> answers_;
};

FakeModels& Models(Platform& p);

}  // namespace kovra::fake
