// The views of events, webhooks and deliveries: rows, tables and proto JSON,
// an event's data in whatever type it holds, a webhook's signing secret
// shown once with its note, and the outcome of a delivery.
#pragma once

#include <string>

#include "cli/internal/base/errors.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kovra::events::v1 {
class Event;
class ListEventsResponse;
class Webhook;
class ListWebhooksResponse;
class Delivery;
class ListDeliveriesResponse;
}  // namespace kovra::events::v1

namespace kovra::cli {

struct App;

// Events.
error writeEvent(App& app, const kovra::events::v1::Event& e);
error writeEventList(App& app, const kovra::events::v1::ListEventsResponse& list);
// The text after the last "/" of the data's type URL; "" without data.
std::string eventDataType(const kovra::events::v1::Event& e);
// Proto JSON in which an Any of a type this program does not carry shows
// only its "@type".
error writeEventsMessage(App& app, const google::protobuf::Message& m);

// Webhooks.
std::string webhookStateText(const kovra::events::v1::Webhook& w);
error writeWebhook(App& app, const kovra::events::v1::Webhook& w);
// The webhook, then the note about its signing secret on standard error.
error writeWebhookWithSecret(App& app, const kovra::events::v1::Webhook& w);
error writeWebhookList(App& app, const kovra::events::v1::ListWebhooksResponse& list);

// Deliveries.
std::string deliveryOutcome(const kovra::events::v1::Delivery& d);
error writeDelivery(App& app, const kovra::events::v1::Delivery& d);
error writeDeliveryList(App& app, const kovra::events::v1::ListDeliveriesResponse& list);

}  // namespace kovra::cli
