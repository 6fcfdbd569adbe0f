// What the model gateway's commands share: comma lists, RFC 3339 time flags,
// enum words, lists and labels set from flags, the flags a command line gave,
// the parents and names of policies and guardrails, the deleted record, and
// the plumbing of the resource commands: the command that fills its record
// before it runs, and the calls they make (a list of pages; a get, create or
// delete; an update of the fields given), each opening and closing the
// models client the same way.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"

namespace google::protobuf {
class EnumDescriptor;
class Empty;
}  // namespace google::protobuf

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::cli {

// The values of a repeatable flag cut at every comma, each piece trimmed,
// empty pieces dropped, order and duplicates kept.
std::vector<std::string> splitCSV(const std::vector<std::string>& values);

// A time flag: no time for a blank value; otherwise the value as written must
// be an RFC 3339 date and time with a zone, else the usage error naming the
// flag.
error parseRFC3339Flag(const std::string& flag, const std::string& value, std::optional<TimePoint>& out);

// The flag word of an enum value (prefix cut, lower case, "-" for "_") of
// the enum named by its prefix cut: "unspecified" for 0, the decimal number
// for a value the schema lacks.
std::string flagWordOf(std::string suffix);
template <typename E>
std::string enumFlagWord(int number, const std::string& prefix) {
  return flagWordOf(enumSuffix<E>(number, prefix));
}

// An enum flag's word as a value of Enum, or the usage error of enumFlag.
template <class Enum>
error setEnum(const std::string& flag, const std::string& value, const std::string& prefix,
              const google::protobuf::EnumDescriptor* type, Enum& out) {
  int v = 0;
  if (error err = enumFlag(flag, value, prefix, type, v)) return err;
  out = static_cast<Enum>(v);
  return nullptr;
}

// A repeated text field replaced by the comma lists of a repeatable flag.
template <class Field>
void setList(Field* field, const std::vector<std::string>& values) {
  field->Clear();
  for (const auto& v : splitCSV(values)) field->Add(std::string(v));
}

// A label map replaced by the --label values (key=value).
template <class Map>
error setLabels(const std::vector<std::string>& values, Map* out) {
  std::map<std::string, std::string> labels;
  if (error err = parseLabels("label", values, labels)) return err;
  out->clear();
  out->insert(labels.begin(), labels.end());
  return nullptr;
}

// The refusal of an update that gives none of the fields it can write: path
// is the command's path, what the resource's words ("gateway policy").
error nothingToUpdate(const std::string& path, const std::string& what);

// The names of the flags the command line gave to cmd (its own flags and
// those it inherits).
std::set<std::string> givenFlags(command::Command& cmd);

// A project path as the gateway's parents take it: "projects/" in front of
// one without "/", empty when there is none.
std::string projectParent(const client::Client& c);

// The parent of a policy or guardrail list or create: the organization of
// the group's --organization, else the client's project.
error modelPolicyParent(const client::Client& c, const std::string& organization, std::string& out);

// The name of a policy or guardrail argument in collection, under the
// group's --organization when given, else under the client's project. A
// failure closes the client.
error modelPolicyName(App& app, std::unique_ptr<client::Client>& c, const std::string& organization,
                      const std::string& collection, const std::string& value, std::string& out);

// The record of a delete: {"deleted": name}, or the row "deleted".
error writeModelDeleted(App& app, const std::string& name);

// A group of the commands that makers build, in that order.
std::unique_ptr<command::Command> commandGroup(
    App& app, const std::string& use, const std::string& summary,
    std::initializer_list<std::unique_ptr<command::Command> (*)(App&)> makers);

// A command that hands its record to run. The flags registered on cmd fill
// bound; each run copies it and completes the copy with what the command
// line gives besides those flags, for the records that keep it: the one
// argument (name; a record with a name takes exactly one argument, any
// other none), the command's path (commandPath), the names of the flags
// given (given, or flags.given) and the group's --organization
// (organization, when the group passes one).
template <class Options>
struct recordCommand {
  std::unique_ptr<command::Command> cmd;
  std::shared_ptr<Options> bound = std::make_shared<Options>();

  recordCommand(App& app, const std::string& use, const std::string& summary, error (*run)(App&, const Options&),
                std::shared_ptr<const std::string> organization = nullptr)
      : cmd(std::make_unique<command::Command>(use, summary)) {
    if constexpr (requires(Options o) { o.name; }) {
      cmd->args = exactArgs(1);
    } else {
      cmd->args = noArguments();
    }
    cmd->run = [&app, run, organization, bound = bound](command::Command& self,
                                                        const std::vector<std::string>& args) -> error {
      Options o = *bound;
      if constexpr (requires { o.name; }) o.name = args[0];
      if constexpr (requires { o.commandPath; }) o.commandPath = self.commandPath();
      if constexpr (requires { o.given; }) o.given = givenFlags(self);
      if constexpr (requires { o.flags.given; }) o.flags.given = givenFlags(self);
      if constexpr (requires { o.organization; }) {
        if (organization) o.organization = *organization;
      }
      return run(app, o);
    };
  }
};

// Opens the models client, takes the parent from parentOf(client, parent),
// lists the resources under it, one page or with --all every page, and
// prints them with write only when every call succeeded.
template <class Request, class Response, class Stub, class ParentOf>
error listUnder(App& app, ParentOf parentOf, const listOptions& o,
                grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                error (*write)(App&, const Response&)) {
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  std::string parent;
  if (error err = parentOf(*c, parent)) return err;
  Response all;
  std::function<error(const std::string&, Response&)> fetch = [&](const std::string& token, Response& page) {
    Request req;
    req.set_parent(parent);
    req.set_page_size(o.pageSize);
    req.set_page_token(token);
    req.set_filter(o.filter);
    req.set_order_by(o.orderBy);
    return client::call(*c, app.ctx, method, req, &page);
  };
  if (error err = pageThrough(o.pageToken, o.all, fetch, all)) return err;
  return write(app, all);
}

// No preparation: the request is complete before the client opens.
inline error sendAsIs(std::unique_ptr<client::Client>&) { return nullptr; }

// Opens the models client, lets prepare finish req with what the client
// knows (its project), sends req and hands the answer to then(app, answer).
// The client stays open until then is done.
template <class Request, class Response, class Stub, class Prepare, class Then>
error callPrepared(App& app, Request& req, Prepare prepare,
                   grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*), Then then) {
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  if (error err = prepare(c)) return err;
  Response answer;
  if (error err = client::call(*c, app.ctx, method, req, &answer)) return err;
  return then(app, answer);
}

// callPrepared with the argument arg in collection named into req: under
// organization when given, else under the client's project (see
// modelPolicyName).
template <class Request, class Response, class Stub, class Then>
error callNamed(App& app, const std::string& organization, const std::string& collection, const std::string& arg,
                Request& req, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                Then then) {
  return callPrepared(
      app, req,
      [&](std::unique_ptr<client::Client>& c) {
        return modelPolicyName(app, c, organization, collection, arg, *req.mutable_name());
      },
      method, then);
}

// The answer to a delete: the deleted record of the name req sent.
template <class Request>
auto writeDeletedOf(const Request& req) {
  return [&req](App& app, const google::protobuf::Empty&) { return writeModelDeleted(app, req.name()); };
}

// Sends an update of resource's fields at paths through the open client c,
// with the request id of requestID, and prints the answer with write.
template <class Request, class Resource, class Stub>
error sendUpdate(App& app, const client::Client& c, const Resource& resource, const std::vector<std::string>& paths,
                 const std::string& requestID, Resource* (Request::*target)(),
                 grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Resource*),
                 error (*write)(App&, const Resource&)) {
  Request req;
  *(req.*target)() = resource;
  for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
  req.set_request_id(client::RequestID(requestID));
  Resource answer;
  if (error err = client::call(c, app.ctx, method, req, &answer)) return err;
  return write(app, answer);
}

// Opens the models client, names the argument arg in collection into
// resource (as callNamed does) and sends the update of sendUpdate.
template <class Request, class Resource, class Stub>
error updateNamed(App& app, const std::string& organization, const std::string& collection, const std::string& arg,
                  Resource& resource, const std::vector<std::string>& paths, const std::string& requestID,
                  Resource* (Request::*target)(),
                  grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Resource*),
                  error (*write)(App&, const Resource&)) {
  std::unique_ptr<client::Client> c;
  if (error err = modelsClient(app, c)) return err;
  clientCloser closer{c};
  if (error err = modelPolicyName(app, c, organization, collection, arg, *resource.mutable_name())) return err;
  return sendUpdate(app, *c, resource, paths, requestID, target, method, write);
}

}  // namespace kovra::cli
