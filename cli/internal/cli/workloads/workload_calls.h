// The calls every workload family makes alike, over a kind record of the
// family: create one and wait, read one resource by id or name, list the
// project's, delete one and wait. A kind record names its collection
// ("agents") and its calls (Create, Get, List, Delete: members of the
// family's generated stub), for reads its views (write, writeList), and for
// create the request's resource and id fields (resource, setID), the
// family's own fields (setCreateFields) and its wait (finish). Include it only
// in the families' sources.
#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/workloads/workloads.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "google/longrunning/operations.pb.h"
#include "kovra/workloads/v1/revision_service.pb.h"

namespace kovra::cli {

// The request and the answer of a stub's unary call.
template <class Method>
struct callTypes;
template <class Stub, class Request, class Response>
struct callTypes<grpc::Status (Stub::*)(grpc::ClientContext*, const Request&, Response*)> {
  using request = Request;
  using response = Response;
};
template <auto method>
using requestOf = typename callTypes<std::remove_cv_t<decltype(method)>>::request;
template <auto method>
using responseOf = typename callTypes<std::remove_cv_t<decltype(method)>>::response;

// Waits for the operation of a workload (type names its message) and prints
// the resource, unless the operation was printed instead.
template <class Resource>
error finishWorkload(App& app, const ContextPtr& ctx, const client::Client& c, const google::longrunning::Operation& op,
                     Duration wait, const std::string& requestID, const std::string& fallbackName,
                     const std::string& type, error (*write)(App&, const Resource&)) {
  Resource r;
  bool printed = false;
  if (error err = waitWorkload(app, ctx, c, op, wait, requestID, fallbackName, type, &r, printed)) return err;
  if (printed) return nullptr;
  return write(app, r);
}

// Sends a filled create request in the project, with the request id given
// (or a new one), and waits as the family does.
template <class K>
error sendCreate(App& app, requestOf<K::Create>& req, const std::string& givenRequestID, Duration wait) {
  std::unique_ptr<client::Client> c;
  if (error err = clientFor(app, "workloads", c)) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(givenRequestID);
  req.set_parent(c->Project);
  req.set_request_id(requestID);
  google::longrunning::Operation op;
  if (error err = client::call(*c, app.ctx, K::Create, req, &op)) return client::MutationError(err, requestID);
  return K::finish(app, app.ctx, *c, op, wait, requestID, "");
}

// Creates a resource from the flags the families share, the family's own
// fields and the first revision that revision flags or the words after --
// make, then waits as the family does.
template <class K>
error workloadCreate(App& app, command::Command& cmd, const std::vector<std::string>& args, workloadCreateOptions& o) {
  std::vector<std::string> before, after;
  splitDash(cmd, args, before, after);
  requestOf<K::Create> req;
  auto* r = K::resource(req);
  r->set_description(o.description);
  std::map<std::string, std::string> labels;
  if (error err = parseLabels("label", o.labels, labels)) return err;
  r->mutable_labels()->insert(labels.begin(), labels.end());
  if (error err = K::setCreateFields(*r, o)) return err;
  std::optional<workloads::v1::Revision> first;
  if (error err = o.initialRevision(app, cmd, after, first)) return err;
  if (first) *r->mutable_initial_revision() = std::move(*first);
  if (error err = checkWait(o.wait)) return err;
  K::setID(req, before.empty() ? "" : before[0]);
  return sendCreate<K>(app, req, o.requestID, o.wait);
}

template <class K>
error workloadGet(App& app, const std::string& arg) {
  std::unique_ptr<client::Client> c;
  requestOf<K::Get> req;
  if (error err = workloadClientAndName(app, K::collection, arg, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  responseOf<K::Get> answer;
  if (error err = client::call(*c, app.ctx, K::Get, req, &answer)) return err;
  return K::write(app, answer);
}

// The project's resources, with filter in place of the one of o.
template <class K>
error workloadList(App& app, const listOptions& o, const std::string& filter) {
  std::unique_ptr<client::Client> c;
  if (error err = clientFor(app, "workloads", c)) return err;
  clientCloser closer{c};
  using Response = responseOf<K::List>;
  Response all;
  std::function<error(const std::string&, Response&)> fetch = [&](const std::string& token, Response& page) {
    requestOf<K::List> req;
    req.set_parent(c->Project);
    req.set_page_size(o.pageSize);
    req.set_page_token(token);
    req.set_filter(filter);
    req.set_order_by(o.orderBy);
    return client::call(*c, app.ctx, K::List, req, &page);
  };
  if (error err = pageThrough(o.pageToken, o.all, fetch, all)) return err;
  return K::writeList(app, all);
}

template <class K>
error workloadList(App& app, const listOptions& o) {
  return workloadList<K>(app, o, o.filter);
}

template <class K>
error workloadDelete(App& app, const std::string& arg, const conditionalOptions& o) {
  if (error err = checkWait(o.wait)) return err;
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = workloadClientAndName(app, K::collection, arg, c, name)) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  requestOf<K::Delete> req;
  req.set_name(name);
  req.set_request_id(requestID);
  req.set_etag(o.etag);
  google::longrunning::Operation op;
  if (error err = client::call(*c, app.ctx, K::Delete, req, &op)) return client::MutationError(err, requestID);
  return waitDeleted(app, app.ctx, *c, op, o.wait, requestID, name);
}

}  // namespace kovra::cli
