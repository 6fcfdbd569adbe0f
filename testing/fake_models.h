// The fake platform's models API: every service of the gateway and the
// catalog that the client calls, on the "models" endpoint, answering from a
// script per method.
//
// A method's answers queue in order, each a message or a failure with rich
// details; the last one repeats, so that "page 1, page 2, page 3" and
// "UNAVAILABLE for ever" are both one script. An answer queued after the
// repeating last one has answered takes its place. A method without a script
// gives a plain answer built from its request: a create or an update gives
// back the resource it was sent (a create names it under its parent), a get
// the resource an unscripted create answered under that name (in any of its
// forms), else, as a validation does, the resource with the name asked for;
// a delete Empty (and forgets the resource), a list or a query an empty last
// page.
//
// Gateway policies, guardrails and credential bindings belong to a project or
// an organization: their creates and lists refuse an empty parent, and a bare
// project id is the project (see fake_resource_support.h). The catalog's
// parent, the tenant, may be empty.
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
  // Keeps what an unscripted create answered, forgets it on a delete, and
  // gives it to a get. A create of a name kept already is refused with
  // ALREADY_EXISTS, unless it repeats that create's request id: then it
  // answers what that create did.
  grpc::Status Remember(const std::string& verb, const google::protobuf::Message& request,
                        google::protobuf::Message* response);
  std::mutex mu_;
  std::map<std::string, std::vector<Entry>> answers_;
  // By key of the name: the message's type and its bytes.
  std::map<std::string, std::pair<std::string, std::string>> resources_;
  // By key of the name: the request id of the create that made it.
  std::map<std::string, std::string> created_by_;
};

FakeModels& Models(Platform& p);

}  // namespace kovra::fake
