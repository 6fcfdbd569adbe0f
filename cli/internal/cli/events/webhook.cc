/*
 * Builds the `webhook` and `webhook delivery` commands and runs them against the events service's
 * webhook and delivery stubs. Each command constructor registers flags into an options object held
 * by a shared pointer, and its run lambda hands those options to a run function. A run function
 * checks the flags first, then opens an events client, resolves the webhook's full name, sends one
 * request and writes the answer. Mutations carry a request id, and their failures go through
 * client::MutationError with that id. Delivery listing joins the flag clauses into one AND filter,
 * quoted with filterQuote from logs.h.
 */
#include "cli/internal/cli/events/webhook.h"

#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/channel.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/internal/cli/events/events_output.h"
#include "cli/internal/cli/events/logs.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/frame/signin.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "kovra/events/v1/delivery_service.grpc.pb.h"
#include "kovra/events/v1/webhook_service.grpc.pb.h"

namespace kovra::cli {

namespace ev1 = kovra::events::v1;

namespace {

// Wraps usageError so every flag problem in this file is reported as a usage error and not as a
// plain failure.
error usage(std::string message) { return usageError(std::move(message)); }

}  // namespace

// Every field is copied into out whether or not its flag was given, but mask lists only the paths
// of the flags that were changed. Create fills the mask and then ignores it, while update sends it
// as the update mask. Example: `--description x --label a=1` gives the mask ["description",
// "labels"].
error webhookOptions::webhook(command::Command& cmd, ev1::Webhook& out, std::vector<std::string>& mask) const {
  out.set_uri(uri);
  for (const auto& t : eventTypes) out.add_event_types(t);
  out.set_description(description);
  out.set_disabled(disabled);
  out.set_etag(etag);
  mask.clear();
  // The mask's order follows this list, not the order of the flags on the command line.
  for (const auto& [flag, path] : {std::pair{"uri", "uri"}, std::pair{"event-type", "event_types"},
                                   std::pair{"description", "description"}, std::pair{"disabled", "disabled"}})
    if (cmd.changed(flag)) mask.push_back(path);
  // "labels" enters the mask for --label and for --clear-labels alike. With --clear-labels alone
  // no --label was given, so the labels sent are whatever parseLabels makes of an empty list.
  if (cmd.changed("label") || clearLabels) {
    if (cmd.changed("label") && clearLabels)
      return usage(fmt::format("--{} and --{} exclude each other", "label", "clear-labels"));
    std::map<std::string, std::string> parsed;
    if (error err = parseLabels("label", labels, parsed)) return err;
    // insert adds the parsed labels to any already in out and keeps an existing value when a key
    // is already present.
    out.mutable_labels()->insert(parsed.begin(), parsed.end());
    mask.push_back("labels");
  }
  return nullptr;
}

// c is opened before the name is resolved, so when nameUnder fails the caller still holds the
// client it must close.
error webhookClientAndName(App& app, const std::string& value, std::unique_ptr<client::Client>& c, std::string& name) {
  if (error err = eventsClient(app, c)) return err;
  return nameUnder(app, c, "webhooks", value, name);
}

error webhookCreate(App& app, command::Command& cmd, const webhookOptions& o, const std::string& id) {
  // Both flags are checked before any client is opened, so a missing --uri or --event-type fails
  // without a connection.
  if (o.uri.empty() || o.eventTypes.empty())
    return usage(fmt::format("{} takes --{} and at least one --{}", quote(cmd.commandPath()), "uri", "event-type"));
  ev1::CreateWebhookRequest req;
  std::vector<std::string> mask;
  if (error err = o.webhook(cmd, *req.mutable_webhook(), mask)) return err;
  std::unique_ptr<client::Client> c;
  if (error err = eventsClient(app, c)) return err;
  // From here on, every return path closes the client through the closer.
  clientCloser closer{c};
  req.set_parent(c->Project);
  // With no argument the id is empty and is sent empty.
  req.set_webhook_id(id);
  req.set_request_id(client::RequestID(o.requestID));
  ev1::Webhook answer;
  // The error names the request id so that a repeat can reuse it. The command's description says a
  // repeat with the same id shows the webhook without its secret.
  if (error err = client::call(*c, app.ctx, &ev1::WebhookService::Stub::CreateWebhook, req, &answer))
    return client::MutationError(err, req.request_id());
  return writeWebhookWithSecret(app, answer);
}

error webhookGet(App& app, const std::string& webhook) {
  std::unique_ptr<client::Client> c;
  ev1::GetWebhookRequest req;
  // The resolved name goes straight into the request's name field.
  if (error err = webhookClientAndName(app, webhook, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  ev1::Webhook answer;
  if (error err = client::call(*c, app.ctx, &ev1::WebhookService::Stub::GetWebhook, req, &answer)) return err;
  return writeWebhook(app, answer);
}

error webhookList(App& app, const listOptions& o) {
  std::unique_ptr<client::Client> c;
  if (error err = eventsClient(app, c)) return err;
  clientCloser closer{c};
  ev1::ListWebhooksResponse all;
  // fetch builds a fresh request for each page and changes only the token between calls. The
  // filter and order are passed through unchecked.
  std::function<error(const std::string&, ev1::ListWebhooksResponse&)> fetch = [&](const std::string& token,
                                                                                   ev1::ListWebhooksResponse& page) {
    ev1::ListWebhooksRequest req;
    req.set_parent(c->Project);
    req.set_page_size(o.pageSize);
    req.set_page_token(token);
    req.set_filter(o.filter);
    req.set_order_by(o.orderBy);
    return client::call(*c, app.ctx, &ev1::WebhookService::Stub::ListWebhooks, req, &page);
  };
  // pageThrough drives fetch from o.pageToken, following further pages when o.all, and the result
  // is gathered in all and written once.
  if (error err = pageThrough(o.pageToken, o.all, fetch, all)) return err;
  return writeWebhookList(app, all);
}

namespace {

// Sends a change of one webhook: webhook's name goes to name, a field of req,
// and the command's request id (a new UUID when none was given) to req; a
// failure names the request id.
template <class Request, class Response>
error changeWebhook(App& app, const std::string& webhook, std::string& name,
                    grpc::Status (ev1::WebhookService::Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                    Request& req, const std::string& requestIDFlag, Response& out) {
  std::unique_ptr<client::Client> c;
  // The name is written into req's own field here, so it is set before the request id and before
  // the call.
  if (error err = webhookClientAndName(app, webhook, c, name)) return err;
  clientCloser closer{c};
  // client::RequestID turns the --request-id flag into the id sent; the comment above says an
  // empty flag gets a new UUID.
  req.set_request_id(client::RequestID(requestIDFlag));
  if (error err = client::call(*c, app.ctx, method, req, &out)) return client::MutationError(err, req.request_id());
  return nullptr;
}

}  // namespace

error webhookUpdate(App& app, command::Command& cmd, const webhookOptions& o, const std::string& webhook) {
  ev1::UpdateWebhookRequest req;
  std::vector<std::string> mask;
  if (error err = o.webhook(cmd, *req.mutable_webhook(), mask)) return err;
  // An update with no field flag is refused before any client is opened. --clear-labels counts as
  // a field because it puts "labels" in the mask.
  if (mask.empty())
    return usage(fmt::format("{} writes at least one field: --{}, --{}, --{}, --{}, --{} or --{}",
                             quote(cmd.commandPath()), "uri", "event-type", "description", "label", "clear-labels",
                             "disabled"));
  // Only the changed paths are sent. The other fields of req's webhook still hold flag defaults,
  // for example false for disabled.
  for (const auto& p : mask) req.mutable_update_mask()->add_paths(p);
  ev1::Webhook answer;
  // The webhook argument is resolved into the name inside the request's webhook, not into a
  // top-level name field.
  if (error err = changeWebhook(app, webhook, *req.mutable_webhook()->mutable_name(),
                                &ev1::WebhookService::Stub::UpdateWebhook, req, o.requestID, answer))
    return err;
  return writeWebhook(app, answer);
}

error webhookDelete(App& app, const webhookOptions& o, const std::string& webhook) {
  ev1::DeleteWebhookRequest req;
  // An empty --etag is sent empty.
  req.set_etag(o.etag);
  google::protobuf::Empty answer;
  if (error err = changeWebhook(app, webhook, *req.mutable_name(), &ev1::WebhookService::Stub::DeleteWebhook, req,
                                o.requestID, answer))
    return err;
  // After changeWebhook, req.name() holds the resolved full name, so the record and the "deleted"
  // text show the full name rather than the argument as typed.
  nlohmann::ordered_json record;
  record["name"] = req.name();
  return write(app, record, {{"deleted", req.name()}});
}

error webhookRotateSecret(App& app, const webhookOptions& o, const std::string& webhook) {
  ev1::RotateWebhookSecretRequest req;
  req.set_etag(o.etag);
  ev1::Webhook answer;
  if (error err = changeWebhook(app, webhook, *req.mutable_name(), &ev1::WebhookService::Stub::RotateWebhookSecret, req,
                                o.requestID, answer))
    return err;
  // The answer carries the new secret, so it is written with the secret-showing writer, as on
  // create.
  return writeWebhookWithSecret(app, answer);
}

error webhookTest(App& app, const webhookOptions& o, const std::string& webhook) {
  ev1::TestWebhookRequest req;
  ev1::Delivery answer;
  if (error err = changeWebhook(app, webhook, *req.mutable_name(), &ev1::WebhookService::Stub::TestWebhook, req,
                                o.requestID, answer))
    return err;
  // The delivery is written before the failure is reported, so its outcome is shown even when the
  // command ends with an error.
  if (error err = writeDelivery(app, answer)) return err;
  // Only the FAILED state becomes an error; any other state returns success.
  if (answer.state() == ev1::DELIVERY_STATE_FAILED)
    return newError(fmt::format("The test delivery to {} failed: {}", req.name(), deliveryOutcome(answer)));
  return nullptr;
}

// Clauses follow a fixed order: state, event type, then the user's --filter, joined with " AND ".
// Example: `--state failed --event-type workloads.run.failed` gives `state = FAILED AND event_type
// = "workloads.run.failed"`. The user's filter is appended as written, without parentheses.
error deliveryFilter(const deliveryListOptions& o, std::string& out) {
  std::vector<std::string> clauses;
  if (!o.state.empty()) {
    int n = 0;
    // enumFlag checks the --state value against the DeliveryState enum and its DELIVERY_STATE_
    // prefix; an unknown value returns its usage error here.
    if (error err = enumFlag("state", o.state, "DELIVERY_STATE_", ev1::DeliveryState_descriptor(), n)) return err;
    clauses.push_back("state = " + enumSuffix<ev1::DeliveryState>(n, "DELIVERY_STATE_"));
  }
  if (!o.eventType.empty()) clauses.push_back("event_type = " + filterQuote(o.eventType));
  if (!o.list.filter.empty()) clauses.push_back(o.list.filter);
  // out is cleared only after every clause has been built, so a failure above leaves it unchanged.
  out.clear();
  for (const auto& c : clauses) out += (out.empty() ? "" : " AND ") + c;
  return nullptr;
}

error deliveryList(App& app, command::Command& cmd, const deliveryListOptions& o) {
  // The webhook is required here, unlike delivery get, because the list's parent is the webhook
  // itself.
  if (o.webhook.empty()) return usage(fmt::format("{} takes --{}", quote(cmd.commandPath()), "webhook"));
  std::string filter;
  // The filter is built before the client is opened, so a bad --state fails without a connection.
  if (error err = deliveryFilter(o, filter)) return err;
  std::unique_ptr<client::Client> c;
  std::string parent;
  // parent is the webhook's full name and is used as the parent of every page request.
  if (error err = webhookClientAndName(app, o.webhook, c, parent)) return err;
  clientCloser closer{c};
  ev1::ListDeliveriesResponse all;
  std::function<error(const std::string&, ev1::ListDeliveriesResponse&)> fetch =
      [&](const std::string& token, ev1::ListDeliveriesResponse& page) {
        ev1::ListDeliveriesRequest req;
        req.set_parent(parent);
        req.set_page_size(o.list.pageSize);
        req.set_page_token(token);
        req.set_filter(filter);
        return client::call(*c, app.ctx, &ev1::DeliveryService::Stub::ListDeliveries, req, &page);
      };
  if (error err = pageThrough(o.list.pageToken, o.list.all, fetch, all)) return err;
  return writeDeliveryList(app, all);
}

// With no --webhook, the delivery must already be a full name containing "/deliveries/", and it is
// used as given. With --webhook, the argument is resolved as a child under that webhook's name. On
// success c is open and the caller must close it.
error deliveryName(App& app, const std::string& webhook, const std::string& delivery,
                   std::unique_ptr<client::Client>& c, std::string& out) {
  if (webhook.empty()) {
    if (delivery.find("/deliveries/") == std::string::npos)
      return usage(fmt::format("name the delivery's webhook with --{}, or write the delivery's full name", "webhook"));
    if (error err = eventsClient(app, c)) return err;
    out = delivery;
    return nullptr;
  }
  std::string parent;
  if (error err = webhookClientAndName(app, webhook, c, parent)) return err;
  // A bad delivery name would otherwise leave an open client with the caller. It is closed and
  // reset here, so on this failure the caller gets no client.
  if (error err = childName(parent, "deliveries", delivery, out)) {
    (void)client::Close(c);  // closing never fails; the name's error is the one to report
    c.reset();
    return err;
  }
  return nullptr;
}

error deliveryGet(App& app, const std::string& webhook, const std::string& delivery) {
  std::unique_ptr<client::Client> c;
  ev1::GetDeliveryRequest req;
  // No closer exists yet; deliveryName itself closes the client on its childName failure.
  if (error err = deliveryName(app, webhook, delivery, c, *req.mutable_name())) return err;
  clientCloser closer{c};
  ev1::Delivery answer;
  if (error err = client::call(*c, app.ctx, &ev1::DeliveryService::Stub::GetDelivery, req, &answer)) return err;
  return writeDelivery(app, answer);
}

namespace {

// --uri, --event-type, --description, --label, --disabled (and, for update,
// --clear-labels and --etag), then --request-id.
void addWebhookFlags(command::Command& cmd, webhookOptions& o, bool update) {
  auto& f = cmd.flags();
  f.String(&o.uri, "uri", 0, "", "where events are sent: an https URL whose host resolves to public addresses only");
  f.StringArray(&o.eventTypes, "event-type", 0,
                "an event type it receives, such as workloads.run.failed, or a prefix ending in .*, such as "
                "'workloads.run.*'; repeat for more");
  f.String(&o.description, "description", 0, "", "what it is for");
  f.StringArray(&o.labels, "label", 0, "a label as key=value; repeat for more");
  f.Bool(&o.disabled, "disabled", 0, false,
         "whether deliveries are stopped; --disabled=false starts them again with new events");
  // Only update registers these two flags, so on create o.clearLabels stays false and o.etag stays
  // empty.
  if (update) {
    f.Bool(&o.clearLabels, "clear-labels", 0, false, "remove every label");
    f.String(&o.etag, "etag", 0, "", "the etag the webhook must still have");
  }
  // The nullptr means only the request-id target is registered.
  addMutationFlags(cmd, &o.requestID, nullptr);
}

}  // namespace

std::unique_ptr<command::Command> webhookCreateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("create [webhook-id] --uri <url> --event-type <type>",
                                                "Create a webhook and show its signing secret, once");
  cmd->description =
      "Create a webhook: the platform sends it each event of the types it names, as\n"
      "an HTTPS POST of the event as a CloudEvents record, signed as the Standard\n"
      "Webhooks specification says. The output shows the signing secret (whsec_...),\n"
      "which verifies the deliveries: store it now, it is never shown again and the\n"
      "CLI does not keep it. A project holds at most 50 webhooks. The command is safe\n"
      "to repeat with the same --request-id; a repeat shows the webhook without its\n"
      "secret (rotate it for a new one).";
  cmd->example = "  kovra webhook create ci --uri https://ci.example.com/hooks/kovra --event-type 'workloads.run.*'";
  cmd->args = rangeArgs(0, 1);
  // The options live in a shared pointer that the run lambda captures. The flag targets therefore
  // stay valid after this function returns and the command runs later.
  auto o = std::make_shared<webhookOptions>();
  addWebhookFlags(*cmd, *o, false);
  cmd->run = [&app, o](command::Command& c, const std::vector<std::string>& args) {
    // The webhook id is optional; rangeArgs(0, 1) allows one at most.
    return webhookCreate(app, c, *o, args.empty() ? "" : args[0]);
  };
  return cmd;
}

std::unique_ptr<command::Command> webhookGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "get <webhook>", "Show a webhook, by its id or its name; its signing secret is never shown again");
  cmd->args = exactArgs(1);
  cmd->run = [&app](command::Command&, const std::vector<std::string>& args) { return webhookGet(app, args[0]); };
  return cmd;
}

std::unique_ptr<command::Command> webhookListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list", "List the webhooks of the project");
  cmd->description =
      "List the webhooks of the project, newest first. --filter takes state (ACTIVE,\n"
      "DISABLED), labels.<key> and create_time.";
  auto o = std::make_shared<listOptions>();
  addListFlags(*cmd, *o, true);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>&) { return webhookList(app, *o); };
  return cmd;
}

std::unique_ptr<command::Command> webhookUpdateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "update <webhook>", "Update a webhook's URL, event types, description, labels or whether it is disabled");
  cmd->description =
      "Update the fields of a webhook the flags write; every other keeps its value.\n"
      "--event-type replaces every type the webhook names. --disabled stops its\n"
      "deliveries; --disabled=false starts them again with new events, also on a\n"
      "webhook the platform disabled after a day of failed deliveries.";
  cmd->example =
      "  kovra webhook update ci --event-type workloads.run.failed --event-type workloads.rollout.failed\n"
      "  kovra webhook update ci --disabled=false";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<webhookOptions>();
  addWebhookFlags(*cmd, *o, true);
  cmd->run = [&app, o](command::Command& c, const std::vector<std::string>& args) {
    return webhookUpdate(app, c, *o, args[0]);
  };
  return cmd;
}

namespace {

// A command that changes the one webhook its argument names, with
// --request-id, and --etag when withEtag.
std::unique_ptr<command::Command> webhookChangeCommand(App& app, const char* use, const char* summary, bool withEtag,
                                                       error (*run)(App&, const webhookOptions&, const std::string&)) {
  auto cmd = std::make_unique<command::Command>(use, summary);
  cmd->args = exactArgs(1);
  auto o = std::make_shared<webhookOptions>();
  // Without withEtag no --etag flag exists and o->etag stays empty; test is the one command built
  // that way.
  if (withEtag) cmd->flags().String(&o->etag, "etag", 0, "", "the etag the webhook must still have");
  addMutationFlags(*cmd, &o->requestID, nullptr);
  cmd->run = [&app, o, run](command::Command&, const std::vector<std::string>& args) { return run(app, *o, args[0]); };
  return cmd;
}

}  // namespace

std::unique_ptr<command::Command> webhookDeleteCommand(App& app) {
  // Delete passes true, so --etag is offered and webhookDelete sends it.
  return webhookChangeCommand(app, "delete <webhook>", "Delete a webhook; its pending deliveries are dropped", true,
                              webhookDelete);
}

std::unique_ptr<command::Command> webhookRotateSecretCommand(App& app) {
  auto cmd = webhookChangeCommand(app, "rotate-secret <webhook>",
                                  "Give a webhook a new signing secret and show it, once", true, webhookRotateSecret);
  cmd->description =
      "Give a webhook a new signing secret and show it: store it now, it is never\n"
      "shown again and the CLI does not keep it. The previous secret keeps signing\n"
      "beside the new one for 24 hours, so a receiver can switch without missing a\n"
      "delivery; older ones stop at once. A repeat with the same --request-id shows\n"
      "the webhook without the secret.";
  return cmd;
}

std::unique_ptr<command::Command> webhookTestCommand(App& app) {
  // false: no --etag, since webhookTest sends no etag.
  auto cmd = webhookChangeCommand(app, "test <webhook>",
                                  "Send a webhook one events.webhook.test event now and show its delivery", false,
                                  webhookTest);
  cmd->description =
      "Send a webhook one events.webhook.test event now, signed as every delivery is,\n"
      "and show its delivery with the outcome of its one attempt. The test is not\n"
      "tried again and its event is not stored. The command exits 1 when the\n"
      "delivery failed.";
  return cmd;
}

std::unique_ptr<command::Command> deliveryListCommand(App& app) {
  auto cmd =
      std::make_unique<command::Command>("list --webhook <webhook>", "List a webhook's deliveries, newest first");
  cmd->description =
      "List a webhook's deliveries, newest first. --state keeps those in one state\n"
      "(pending, succeeded or failed), --event-type those of one event type. --filter\n"
      "takes state, event_type and create_time and is joined to them with AND.";
  cmd->example = "  kovra webhook delivery list --webhook ci --state failed";
  auto o = std::make_shared<deliveryListOptions>();
  auto& f = cmd->flags();
  addListFlags(*cmd, o->list, false);
  // This replaces the usage text of the --filter flag registered by addListFlags, naming the
  // fields deliveries accept.
  f.lookup("filter")->usage = "a filter over state, event_type and create_time, for example 'state = FAILED'";
  f.String(&o->webhook, "webhook", 0, "", "the webhook, by its id or its name");
  f.String(&o->state, "state", 0, "", "only the deliveries in this state: pending, succeeded or failed");
  f.String(&o->eventType, "event-type", 0, "", "only the deliveries of this event type, such as workloads.run.failed");
  cmd->run = [&app, o](command::Command& c, const std::vector<std::string>&) { return deliveryList(app, c, *o); };
  return cmd;
}

std::unique_ptr<command::Command> deliveryGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <delivery> --webhook <webhook>",
                                                "Show a delivery with the outcome of its last attempt");
  cmd->args = exactArgs(1);
  // --webhook is optional here. Without it the argument must be the delivery's full name, as
  // deliveryName requires.
  auto webhook = std::make_shared<std::string>();
  cmd->flags().String(webhook.get(), "webhook", 0, "", "the delivery's webhook, by its id or its name");
  cmd->run = [&app, webhook](command::Command&, const std::vector<std::string>& args) {
    return deliveryGet(app, *webhook, args[0]);
  };
  return cmd;
}

std::unique_ptr<command::Command> deliveryCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "delivery", "List and read a webhook's deliveries: each event sent to it, with its attempts, kept 7 days");
  group->add(deliveryListCommand(app));
  group->add(deliveryGetCommand(app));
  // refuseUnknownWords is applied after both subcommands are added.
  refuseUnknownWords(*group);
  return group;
}

std::unique_ptr<command::Command> webhookCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "webhook",
      "Create, read, update, test and delete webhooks that receive the project's events, and read their deliveries");
  group->add(webhookCreateCommand(app));
  group->add(webhookGetCommand(app));
  group->add(webhookListCommand(app));
  group->add(webhookUpdateCommand(app));
  group->add(webhookDeleteCommand(app));
  group->add(webhookRotateSecretCommand(app));
  group->add(webhookTestCommand(app));
  group->add(deliveryCommand(app));
  // Called after every subcommand and the delivery group are added.
  refuseUnknownWords(*group);
  return group;
}

}  // namespace kovra::cli
