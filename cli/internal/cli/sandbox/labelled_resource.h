// The get, list, label update and delete commands of a project resource
// whose only change after create is its labels (snapshots, volumes): one
// set of commands, made from the service's calls and the resource's views.
// Include it only in sources that include the service's generated gRPC
// header.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/client/call.h"
#include "cli/internal/command/command.h"
#include "google/longrunning/operations.pb.h"

namespace kovra::cli {

// The positional argument of get, update and delete: the resource, by its
// id or its name.
struct labelledGetOptions {
  std::string resource;
};
struct labelledUpdateOptions {
  std::string resource;
  labelUpdateOptions labels;
};
struct labelledDeleteOptions {
  std::string resource;
  conditionalOptions conditions;
};

// The calls and views of one resource kind. noun names the resource in the
// help texts ("snapshot"), collection in its name ("snapshots").
template <class Stub, class Resource, class GetRequest, class ListRequest, class ListResponse, class UpdateRequest,
          class DeleteRequest>
struct labelledResource {
  const char* noun;
  const char* collection;
  grpc::Status (Stub::*get)(grpc::ClientContext*, const GetRequest&, Resource*);
  grpc::Status (Stub::*list)(grpc::ClientContext*, const ListRequest&, ListResponse*);
  grpc::Status (Stub::*update)(grpc::ClientContext*, const UpdateRequest&, Resource*);
  grpc::Status (Stub::*remove)(grpc::ClientContext*, const DeleteRequest&, google::longrunning::Operation*);
  Resource* (UpdateRequest::*mutableResource)();
  error (*write)(App&, const Resource&);
  error (*writeList)(App&, const ListResponse&);

  // One call of the service: the stub method m with the command's context.
  template <class Request, class Response>
  static auto caller(App& app, grpc::Status (Stub::*m)(grpc::ClientContext*, const Request&, Response*)) {
    return [&app, m](const client::Client& c, const Request& req, Response& out) -> error {
      return client::call(c, app.ctx, m, req, &out);
    };
  }

  error runGet(App& app, const labelledGetOptions& o) const {
    return getResource<GetRequest, Resource>(app, o.resource, collection, caller(app, get), write);
  }

  error runList(App& app, const listOptions& o) const {
    return listResources<ListRequest, ListResponse>(app, o, caller(app, list), writeList);
  }

  error runUpdate(App& app, command::Command& cmd, const labelledUpdateOptions& o) const {
    auto target = mutableResource;
    return updateLabels<UpdateRequest, Resource>(
        app, cmd, o.resource, collection, o.labels, [target](UpdateRequest& r) { return (r.*target)(); },
        caller(app, update), write);
  }

  error runDelete(App& app, const labelledDeleteOptions& o) const {
    auto send = caller(app, remove);
    deleteAction del = [&o, send](client::Client& c, const std::string& name, const std::string& requestID,
                                  google::longrunning::Operation& op) {
      DeleteRequest req;
      req.set_name(name);
      req.set_request_id(requestID);
      req.set_etag(o.conditions.etag);
      return send(c, req, op);
    };
    return deleteResource(app, app.ctx, o.resource, collection, del, o.conditions.requestID, o.conditions.wait);
  }

  std::unique_ptr<command::Command> getCommand(App& app) const {
    auto cmd = std::make_unique<command::Command>(fmt::format("get <{}>", noun),
                                                  fmt::format("Show a {}, by its id or its name", noun));
    cmd->args = exactArgs(1);
    auto o = std::make_shared<labelledGetOptions>();
    cmd->run = [&app, o, self = *this](command::Command&, const std::vector<std::string>& args) -> error {
      o->resource = args[0];
      return self.runGet(app, *o);
    };
    return cmd;
  }

  std::unique_ptr<command::Command> listCommand(App& app) const {
    auto cmd = std::make_unique<command::Command>("list", fmt::format("List the {} of the project", collection));
    cmd->description =
        fmt::format("List the {} of the project. --filter takes state, labels.<key> and create_time.", collection);
    cmd->args = noArguments();
    auto o = std::make_shared<listOptions>();
    addListFlags(*cmd, *o, true);
    cmd->run = [&app, o, self = *this](command::Command&, const std::vector<std::string>&) -> error {
      return self.runList(app, *o);
    };
    return cmd;
  }

  std::unique_ptr<command::Command> updateCommand(App& app) const {
    auto cmd = std::make_unique<command::Command>(fmt::format("update <{}>", noun),
                                                  fmt::format("Replace the labels of a {}", noun));
    cmd->args = exactArgs(1);
    auto o = std::make_shared<labelledUpdateOptions>();
    addLabelUpdateFlags(*cmd, o->labels, noun);
    cmd->run = [&app, o, self = *this](command::Command& c, const std::vector<std::string>& args) -> error {
      o->resource = args[0];
      return self.runUpdate(app, c, *o);
    };
    return cmd;
  }

  // description, when given, is the delete's long help.
  std::unique_ptr<command::Command> deleteCommand(App& app, const char* description = nullptr) const {
    auto cmd = std::make_unique<command::Command>(fmt::format("delete <{}>", noun),
                                                  fmt::format("Delete a {} and wait until it is gone", noun));
    if (description) cmd->description = description;
    cmd->args = exactArgs(1);
    auto o = std::make_shared<labelledDeleteOptions>();
    addResourceConditionalFlags(*cmd, o->conditions, noun);
    cmd->run = [&app, o, self = *this](command::Command&, const std::vector<std::string>& args) -> error {
      o->resource = args[0];
      return self.runDelete(app, *o);
    };
    return cmd;
  }
};

}  // namespace kovra::cli
