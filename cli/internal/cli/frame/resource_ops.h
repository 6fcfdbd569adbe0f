// The pieces that the snapshot, volume, template and secret version commands
// share: the finish of a create that answers a long-running operation, the
// label-only update (its flags and their checks), the delete that answers an
// operation, and paging through a list.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/client/request_id.h"

namespace google::longrunning {
class Operation;
}  // namespace google::longrunning

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The platform's domain, which an API's error domain ends with.
extern const char* const platformDomain;
// The error domain of an API family: "sandbox" and the platform's domain.
std::string errorDomain(const std::string& api);

// Closes a command's client on every way out.
struct clientCloser {
  std::unique_ptr<client::Client>& c;
  ~clientCloser();
};

// Finishes a create whose call answered op: with wait 0 and op not done,
// prints the operation; otherwise waits for it, unpacks its response into
// resource and calls write. A response of google.protobuf.Empty (the resource
// was deleted meanwhile) is a not-found service error naming the operation's
// target; another type is a plain error. kind names the resource in messages
// ("snapshot", "template version").
error finishResourceOperation(App& app, const ContextPtr& ctx, const client::Client& c,
                              const google::longrunning::Operation& op, Duration wait, const std::string& requestID,
                              const std::function<error()>& write, const std::string& kind,
                              google::protobuf::Message& resource);

// The flags of an update that replaces a resource's labels.
struct labelUpdateOptions {
  std::vector<std::string> labels;
  bool clearLabels = false;
  std::string etag;
  std::string requestID;

  // The labels to send: those of --label, or none with --clear-labels. One
  // of the two is required and they exclude each other (usage errors naming
  // cmd's path).
  error parse(command::Command& cmd, std::map<std::string, std::string>& out) const;
};

// --label, --clear-labels, --etag and --request-id; kind names the resource
// in the help texts.
void addLabelUpdateFlags(command::Command& cmd, labelUpdateOptions& o, const std::string& kind);

// --etag, --request-id and --wait of a delete that answers an operation.
void addResourceConditionalFlags(command::Command& cmd, conditionalOptions& o, const std::string& kind);

// Sends one delete: the service's delete request for name with the request
// id (and the command's etag), answering its operation into op.
using deleteAction = std::function<error(client::Client& c, const std::string& name, const std::string& requestID,
                                         google::longrunning::Operation& op)>;

// Deletes the resource arg names in collection through del, waits for the
// operation (or, with wait 0 and the operation not done, prints it) and
// prints the deleted name: the row "deleted", or deletedJSON.
error deleteResource(App& app, const ContextPtr& ctx, const std::string& arg, const std::string& collection,
                     const deleteAction& del, const std::string& requestID, Duration wait);

// The JSON answer of a delete: {"name": …}.
struct deletedJSON {
  std::string name;
};

// The get, list and label-only update of a resource kind whose service has
// the usual Get, List and Update calls. call(client, request, answer) makes
// the one call and gives its failure; write(app, answer) prints the answer.
// A failed call is the service's error unchanged.

// Shows the resource that arg names in collection.
template <class Request, class Resource, class Call, class Write>
error getResource(App& app, const std::string& arg, const std::string& collection, Call call, Write write) {
  std::unique_ptr<client::Client> c;
  Request req;
  if (error err = clientAndName(app, arg, collection, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  Resource answer;
  if (error err = call(*c, req, answer)) return err;
  return write(app, answer);
}

// Lists the resources under the client's project path, one page or with
// --all every page, and prints them only when every call succeeded.
template <class Request, class Response, class Call, class Write>
error listResources(App& app, const listOptions& o, Call call, Write write) {
  std::unique_ptr<client::Client> c;
  if (error err = sandboxClient(app, c)) return err;
  clientCloser closer{c};
  Response all;
  std::function<error(const std::string&, Response&)> fetch = [&](const std::string& token, Response& page) {
    Request req;
    req.set_parent(c->Project);
    req.set_page_size(o.pageSize);
    req.set_page_token(token);
    req.set_filter(o.filter);
    req.set_order_by(o.orderBy);
    return call(*c, req, page);
  };
  if (error err = pageThrough(o.pageToken, o.all, fetch, all)) return err;
  return write(app, all);
}

// Replaces the labels of the resource that arg names in collection (the
// flags are checked before any connection). resource(request) is the
// request's resource to fill.
template <class Request, class Resource, class Target, class Call, class Write>
error updateLabels(App& app, command::Command& cmd, const std::string& arg, const std::string& collection,
                   const labelUpdateOptions& o, Target resource, Call call, Write write) {
  std::map<std::string, std::string> labels;
  if (error err = o.parse(cmd, labels)) return err;
  std::unique_ptr<client::Client> c;
  Request req;
  auto* r = resource(req);
  if (error err = clientAndName(app, arg, collection, c, *r->mutable_name())) return err;
  clientCloser closer{c};
  r->mutable_labels()->insert(labels.begin(), labels.end());
  r->set_etag(o.etag);
  req.mutable_update_mask()->add_paths("labels");
  req.set_request_id(client::RequestID(o.requestID));
  Resource answer;
  if (error err = call(*c, req, answer)) return err;
  return write(app, answer);
}

}  // namespace kovra::cli
