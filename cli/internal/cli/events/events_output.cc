/*
 * Turns events, webhooks and deliveries into what the CLI prints. With JSON output it prints the
 * message as proto JSON. Otherwise one resource becomes labelled rows, and a page becomes a table
 * followed by a next-page hint. An event's data is an Any: unpackData builds a message of the
 * named type from the generated descriptor pool, and writeEvent prints that message after the
 * event's rows. Event JSON goes through writeEventsMessage, so an Any of a type this program does
 * not carry prints as its type instead of failing. Webhook and delivery JSON go through
 * writeMessage. Before rows are built, times are checked with checkTimes, so a bad time stops the
 * view before anything reaches standard output.
 */
#include "cli/internal/cli/events/events_output.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>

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
#include "cli/internal/command/command.h"

#include "kovra/events/v1/delivery_service.pb.h"
#include "kovra/events/v1/event_service.pb.h"
#include "kovra/events/v1/webhook_service.pb.h"
#include "proto/registry/descriptors.h"

namespace kovra::cli {

namespace ev1 = kovra::events::v1;
namespace pb = google::protobuf;

namespace {

// The event's data as a message of a type this program carries, or null.
std::unique_ptr<pb::Message> unpackData(const ev1::Event& e) {
  // Null covers each way the data can't be shown as a message: no data, a type name the pool
  // lacks, no prototype, or bytes that do not parse as that type. writeEvent tells these apart
  // only by has_data().
  if (!e.has_data()) return nullptr;
  // The lookup name is the text after the last "/" of the type URL. For example, a URL ending in
  // "/pkg.Run" is looked up as "pkg.Run".
  const pb::Descriptor* type = kovra::proto::generatedPool()->FindMessageTypeByName(eventDataType(e));
  if (!type) return nullptr;
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
  if (!prototype) return nullptr;
  // New() gives an empty message of the same type; the unique_ptr owns it from here on.
  std::unique_ptr<pb::Message> m(prototype->New());
  if (!m->ParseFromString(e.data().value())) return nullptr;
  return m;
}

// An empty list gives "", and one item gives that item with no separator.
std::string joined(const pb::RepeatedPtrField<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

std::string deliveryState(const ev1::Delivery& d) {
  // The state's enum name is shown without its "DELIVERY_STATE_" prefix.
  return enumSuffix<ev1::DeliveryState>(static_cast<int>(d.state()), "DELIVERY_STATE_");
}

}  // namespace

std::string eventDataType(const ev1::Event& e) {
  if (!e.has_data()) return "";
  return lastSegment(e.data().type_url());
}

error writeEventsMessage(App& app, const pb::Message& m) {
  std::string text;
  // A newline is added so that each message ends its own line on standard output.
  if (error err = printProtoJSON(m, false, text, /*unknownAnyAsType=*/true)) return err;
  text += '\n';
  return appStdout(app).write(text);
}

error writeEvent(App& app, const ev1::Event& e) {
  // The JSON path returns before checkTimes, so the time check applies only to the text view.
  if (app.json()) return writeEventsMessage(app, e);
  if (error err = checkTimes(e)) return err;
  std::vector<row> rows = {{"name", e.name()}, {"type", e.type()}, {"subject", e.subject()}, {"source", e.source()}};
  for (auto& r : timeRows({{"time", timeOf(e.has_event_time(), e.event_time())}})) rows.push_back(std::move(r));
  if (!e.trace_parent().empty()) rows.push_back({"trace parent", e.trace_parent()});
  std::unique_ptr<pb::Message> data = unpackData(e);
  // The data row appears only when the event carries data. When unpackData failed, the type is
  // shown with a note instead of a message.
  if (e.has_data())
    rows.push_back({"data", data ? eventDataType(e) : eventDataType(e) + " (a type this CLI does not know)"});
  if (error err = writeRows(appStdout(app), rows)) return err;
  // The data's own view follows the rows; no data or an unreadable payload ends the view after the
  // rows.
  if (data) return writeMessage(app, *data);
  return nullptr;
}

error writeEventList(App& app, const ev1::ListEventsResponse& list) {
  if (app.json()) return writeEventsMessage(app, list);
  if (error err = checkTimes(list)) return err;
  std::vector<std::vector<std::string>> items;
  // The columns are the id (the name's last segment), the time, the type, and the subject
  // shortened by ownerText.
  for (const auto& e : list.events())
    items.push_back({lastSegment(e.name()), timeText(timeOf(e.has_event_time(), e.event_time())), e.type(),
                     ownerText(e.subject())});
  if (error err = writeTable(appStdout(app), {"ID", "TIME", "TYPE", "SUBJECT"}, items)) return err;
  return nextPageHint(app, list.next_page_token());
}

std::string webhookStateText(const ev1::Webhook& w) {
  std::string s = enumSuffix<ev1::WebhookState>(static_cast<int>(w.state()), "WEBHOOK_STATE_");
  // The reason is appended in parentheses only when it is set. For example, a state with a reason
  // shows as "<state> (<reason>)".
  if (w.state_reason() != ev1::WEBHOOK_STATE_REASON_UNSPECIFIED)
    s += " (" + enumSuffix<ev1::WebhookStateReason>(static_cast<int>(w.state_reason()), "WEBHOOK_STATE_REASON_") + ")";
  return s;
}

error writeWebhook(App& app, const ev1::Webhook& w) {
  if (app.json()) return writeMessage(app, w);
  if (error err = checkTimes(w)) return err;
  std::vector<row> rows = {{"name", w.name()},
                           {"state", webhookStateText(w)},
                           {"uri", w.uri()},
                           {"event types", joined(w.event_types(), ", ")}};
  if (!w.description().empty()) rows.push_back({"description", w.description()});
  if (!w.labels().empty()) rows.push_back({"labels", labelsText(w.labels())});
  // The secret row appears only when this answer carries one. writeWebhookWithSecret relies on
  // that row to show a new secret.
  if (!w.signing_secret().empty()) rows.push_back({"signing secret", w.signing_secret()});
  if (!w.creator().subject().empty()) {
    // The creator is its subject, followed by "(by actor)" only when an actor is given that
    // differs from the subject. Without a subject the row is left out entirely.
    std::string creator = w.creator().subject();
    if (!w.creator().actor().empty() && w.creator().actor() != w.creator().subject())
      creator += " (by " + w.creator().actor() + ")";
    rows.push_back({"creator", creator});
  }
  for (auto& r : timeRows({{"created", timeOf(w.has_create_time(), w.create_time())},
                           {"updated", timeOf(w.has_update_time(), w.update_time())}}))
    rows.push_back(std::move(r));
  // uid and etag are always shown, even when empty.
  rows.push_back({"uid", w.uid()});
  rows.push_back({"etag", w.etag()});
  return writeRows(appStdout(app), rows);
}

error writeWebhookWithSecret(App& app, const ev1::Webhook& w) {
  // The webhook is written to standard output first and the note to standard error, so output
  // piped elsewhere holds only the webhook. The note is written even with JSON output.
  if (error err = writeWebhook(app, w)) return err;
  // The note never holds the secret itself.
  std::string note =
      w.signing_secret().empty()
          ? fmt::format(
                "This answers an earlier attempt of the request, without the signing secret: run kovra "
                "webhook rotate-secret {} for a new one.",
                escapeControls(lastSegment(w.name())))
          : std::string("Store the signing secret now: it is not shown again, and the CLI does not keep it.");
  return appStderr(app).write(dim(app, note) + "\n");
}

error writeWebhookList(App& app, const ev1::ListWebhooksResponse& list) {
  if (app.json()) return writeMessage(app, list);
  std::vector<std::vector<std::string>> items;
  for (const auto& w : list.webhooks())
    items.push_back({lastSegment(w.name()), webhookStateText(w), w.uri(), joined(w.event_types(), ",")});
  if (error err = writeTable(appStdout(app), {"ID", "STATE", "URI", "EVENT TYPES"}, items)) return err;
  return nextPageHint(app, list.next_page_token());
}

// The error text wins over the status, and a status of 0 means no attempt was answered. For
// example, status 503 with no error gives "the receiver answered 503".
std::string deliveryOutcome(const ev1::Delivery& d) {
  if (!d.last_error().empty()) return d.last_error();
  if (d.last_http_status() == 0) return "no attempt was answered";
  return "the receiver answered " + std::to_string(d.last_http_status());
}

error writeDelivery(App& app, const ev1::Delivery& d) {
  if (app.json()) return writeMessage(app, d);
  if (error err = checkTimes(d)) return err;
  std::vector<row> rows = {{"name", d.name()},
                           {"state", deliveryState(d)},
                           {"event", d.event()},
                           {"event type", d.event_type()},
                           {"attempts", std::to_string(d.attempt_count())}};
  for (auto& r : timeRows({{"last attempt", timeOf(d.has_last_attempt_time(), d.last_attempt_time())}}))
    rows.push_back(std::move(r));
  // A status of 0 is left out here, because it means no answer was received.
  if (d.last_http_status() != 0) rows.push_back({"last status", std::to_string(d.last_http_status())});
  if (!d.last_error().empty()) rows.push_back({"last error", d.last_error()});
  for (auto& r : timeRows({{"next attempt", timeOf(d.has_next_attempt_time(), d.next_attempt_time())},
                           {"created", timeOf(d.has_create_time(), d.create_time())},
                           {"ended", timeOf(d.has_end_time(), d.end_time())}}))
    rows.push_back(std::move(r));
  return writeRows(appStdout(app), rows);
}

error writeDeliveryList(App& app, const ev1::ListDeliveriesResponse& list) {
  if (app.json()) return writeMessage(app, list);
  if (error err = checkTimes(list)) return err;
  std::vector<std::vector<std::string>> items;
  for (const auto& d : list.deliveries())
    items.push_back({lastSegment(d.name()), deliveryState(d), d.event_type(), std::to_string(d.attempt_count()),
                     d.last_http_status() == 0 ? "" : std::to_string(d.last_http_status()),
                     timeText(timeOf(d.has_create_time(), d.create_time()))});
  if (error err =
          writeTable(appStdout(app), {"ID", "STATE", "EVENT TYPE", "ATTEMPTS", "LAST STATUS", "CREATED"}, items))
    return err;
  return nextPageHint(app, list.next_page_token());
}

}  // namespace kovra::cli
