// The `webhook` command group: webhooks that receive the project's events,
// their signing secrets (shown once, on standard output only), test
// deliveries, and the `webhook delivery` group that reads their deliveries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/parsers.h"

namespace kovra::events::v1 {
class Webhook;
}  // namespace kovra::events::v1

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

struct webhookOptions {
  std::string uri;
  std::vector<std::string> eventTypes;
  std::string description;
  std::vector<std::string> labels;
  bool clearLabels = false;
  bool disabled = false;
  std::string etag;
  std::string requestID;

  // The webhook the flags describe and the mask paths of the flags given
  // (uri, event_types, description, disabled, labels, in that order).
  error webhook(command::Command& cmd, kovra::events::v1::Webhook& out, std::vector<std::string>& mask) const;
};

struct deliveryListOptions {
  listOptions list;
  std::string webhook;
  std::string state;
  std::string eventType;
};

std::unique_ptr<command::Command> webhookCommand(App& app);
std::unique_ptr<command::Command> webhookCreateCommand(App& app);
std::unique_ptr<command::Command> webhookGetCommand(App& app);
std::unique_ptr<command::Command> webhookListCommand(App& app);
std::unique_ptr<command::Command> webhookUpdateCommand(App& app);
std::unique_ptr<command::Command> webhookDeleteCommand(App& app);
std::unique_ptr<command::Command> webhookRotateSecretCommand(App& app);
std::unique_ptr<command::Command> webhookTestCommand(App& app);
std::unique_ptr<command::Command> deliveryCommand(App& app);
std::unique_ptr<command::Command> deliveryListCommand(App& app);
std::unique_ptr<command::Command> deliveryGetCommand(App& app);

// The events client and the full name of a webhook argument.
error webhookClientAndName(App& app, const std::string& value, std::unique_ptr<client::Client>& c, std::string& name);
// The events client and the full name of a delivery: a child of the
// --webhook webhook, or a full name holding "/deliveries/".
error deliveryName(App& app, const std::string& webhook, const std::string& delivery,
                   std::unique_ptr<client::Client>& c, std::string& out);
// The delivery list's filter: state, event type and the user's own filter.
error deliveryFilter(const deliveryListOptions& o, std::string& out);

error webhookCreate(App& app, command::Command& cmd, const webhookOptions& o, const std::string& id);
error webhookGet(App& app, const std::string& webhook);
error webhookList(App& app, const listOptions& o);
error webhookUpdate(App& app, command::Command& cmd, const webhookOptions& o, const std::string& webhook);
error webhookDelete(App& app, const webhookOptions& o, const std::string& webhook);
error webhookRotateSecret(App& app, const webhookOptions& o, const std::string& webhook);
error webhookTest(App& app, const webhookOptions& o, const std::string& webhook);
error deliveryList(App& app, command::Command& cmd, const deliveryListOptions& o);
error deliveryGet(App& app, const std::string& webhook, const std::string& delivery);

}  // namespace kovra::cli
