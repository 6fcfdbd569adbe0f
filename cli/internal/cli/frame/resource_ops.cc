// The create-finish, label-only update and operation-answering delete that
// several resource families share.
#include "cli/internal/cli/frame/resource_ops.h"

#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/operation.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/errors.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "google/longrunning/operations.pb.h"

namespace kovra::cli {

// With errorDomain, "sandbox" gives "sandbox.kovra.dev".
const char* const platformDomain = "kovra.dev";

std::string errorDomain(const std::string& api) { return api + "." + platformDomain; }

// Closing a channel cannot fail, so there is nothing to report.
clientCloser::~clientCloser() { (void)client::Close(c); }

namespace {

error negativeWait(Duration wait) {
  // A negative --wait is refused before any client is made or any request is sent.
  if (wait < Duration::zero()) return usageError("--wait takes a duration of 0 or more, not " + durationText(wait));
  return nullptr;
}

}  // namespace

error finishResourceOperation(App& app, const ContextPtr& ctx, const client::Client& c,
                              const google::longrunning::Operation& op, Duration wait, const std::string& requestID,
                              const std::function<error()>& write, const std::string& kind,
                              google::protobuf::Message& resource) {
  // With no wait and a pending operation, the operation itself is printed and the function returns
  // without waiting. An operation that is already done goes on to be unpacked even with wait 0.
  if (wait <= Duration::zero() && !op.done()) return writeOperation(app, op);
  google::longrunning::Operation done = op;
  if (error err = client::Wait(c, ctx, done, wait, requestID)) return err;
  // An Empty response means the resource is gone. It becomes a NOT_FOUND APIError whose resource
  // type is the kind with its first letter capitalized, so "snapshot" gives the type
  // "sandbox.kovra.dev/Snapshot".
  if (done.has_response() && done.response().Is<google::protobuf::Empty>()) {
    std::string target = operationMetadata(&done).target;
    auto a = std::make_shared<client::APIError>(
        client::codes::NOT_FOUND,
        fmt::format("The operation {} completed, but the {} {} no longer exists: it was deleted.", done.name(), kind,
                    target),
        "RESOURCE_NOT_FOUND");
    a->Domain = errorDomain("sandbox");
    std::string type = kind;
    if (!type.empty()) type[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(type[0])));
    a->Resource = client::ErrorResource{a->Domain + "/" + type, target};
    return a;
  }
  // A missing response, or a response whose type is not resource's type, is a plain error that
  // quotes the type URL, which is empty when there was no response.
  if (!done.has_response() || !done.response().UnpackTo(&resource))
    return newError(fmt::format("the operation {} answered {}, not a {}", done.name(),
                                done.has_response() ? done.response().type_url() : "", kind));
  return write();
}

error labelUpdateOptions::parse(command::Command& cmd, std::map<std::string, std::string>& out) const {
  // Whether --label is present is decided by changed(), not by whether labels is empty.
  bool label = cmd.changed("label");
  bool clear = clearLabels;
  if (!label && !clear) return usageError(quotedPath(cmd) + " writes --label or --clear-labels");
  if (label && clear) return usageError("--label and --clear-labels exclude each other");
  // With --clear-labels, out stays empty, and the update mask on "labels" then removes every
  // label.
  out.clear();
  if (clear) return nullptr;
  return parseLabels("label", labels, out);
}

void addLabelUpdateFlags(command::Command& cmd, labelUpdateOptions& o, const std::string& kind) {
  auto& f = cmd.flags();
  f.StringArray(&o.labels, "label", 0, "a label as key=value; the labels given replace all the " + kind + "'s");
  f.Bool(&o.clearLabels, "clear-labels", 0, false, "remove every label");
  f.String(&o.etag, "etag", 0, "", "the etag the " + kind + " must still have");
  // nullptr means this update gets --request-id but no --wait.
  addMutationFlags(cmd, &o.requestID, nullptr);
}

void addResourceConditionalFlags(command::Command& cmd, conditionalOptions& o, const std::string& kind) {
  addConditionalFlags(cmd, o, kind);
}

error deleteResource(App& app, const ContextPtr& ctx, const std::string& arg, const std::string& collection,
                     const deleteAction& del, const std::string& requestIDFlag, Duration wait) {
  if (error err = negativeWait(wait)) return err;
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndName(app, arg, collection, c, name)) return err;
  clientCloser closer{c};
  // The request id is fixed once, so the delete call and the wait share it. A failing delete is
  // wrapped with MutationError so the error carries that id.
  std::string requestID = client::RequestID(requestIDFlag);
  google::longrunning::Operation op;
  if (error err = del(*c, name, requestID, op)) return client::MutationError(err, requestID);
  if (wait <= Duration::zero() && !op.done()) return writeOperation(app, op);
  if (error err = client::Wait(*c, ctx, op, wait, requestID)) return err;
  // The operation's metadata target is preferred as the deleted name, and the name resolved from
  // arg is used when that target is empty.
  std::string target = operationMetadata(&op).target;
  deletedJSON deleted{target.empty() ? name : target};
  nlohmann::ordered_json record;
  record["name"] = deleted.name;
  return write(app, record, {{"deleted", deleted.name}});
}

}  // namespace kovra::cli
