/*
 * Implements the in-memory EventService, WebhookService and DeliveryService fakes and registers
 * all three on the "events" endpoint through a namespace-scope Installer. Each service guards its
 * state with its own mutex, and each RPC takes it for the rest of its body, after ParentName has
 * checked the parent where the request has one. Names are compared by their ResourceKey; lists
 * keep the items whose key starts with "<parent key>/<collection>/" and page them through
 * ListPage, which first hands out any page a test queued. Webhook changes stamp fixed times and
 * advance an "eN" etag, and every secret handed out is kept for Secrets().
 */
#include "testing/fake_events.h"

#include <google/protobuf/empty.pb.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "testing/fake.h"
#include "testing/fake_resource_support.h"

namespace kovra::fake {

namespace ev1 = kovra::events::v1;

namespace {

// 2026-12-09T10:00:00Z.
constexpr int64_t fixedSeconds = 1796810400;
// The error domain that every status built by Rich carries.
constexpr const char* domain = "events.test";
constexpr const char* creatorSubject = "user@example.test";

// Every error of this endpoint goes through here, so each carries the events domain and a
// machine-readable reason next to its message.
grpc::Status Rich(grpc::StatusCode code, const std::string& message, const std::string& reason) {
  return DomainError(code, message, reason, domain);
}

grpc::Status NotFound(const std::string& what, const std::string& name) {
  // For example NotFound("Webhook", n) gives NOT_FOUND with the message "Webhook n not found." and
  // the reason RESOURCE_NOT_FOUND.
  return Rich(grpc::StatusCode::NOT_FOUND, what + " " + name + " not found.", "RESOURCE_NOT_FOUND");
}

// The canonical form of a project-level name the client sent.
std::string Canonical(const std::string& name) {
  // Only names that begin at "organizations/" get the fixed tenant prefix; names already under
  // "tenants/", or of any other form, come back unchanged. For example
  // "organizations/o/projects/p" becomes "tenants/t1/organizations/o/projects/p".
  if (name.rfind("organizations/", 0) == 0) return "tenants/t1/" + name;
  return name;
}

// The key prefix of a parent's children in a collection.
std::string ChildPrefix(const std::string& parent, const std::string& collection) {
  // The prefix ends in a slash, so a child matches only when a further name segment follows the
  // collection.
  return ResourceKey(parent) + "/" + collection + "/";
}

// Compares key forms, so a stored full name matches a parent given in a short form and the other
// way round.
bool Under(const std::string& name, const std::string& prefix) { return ResourceKey(name).rfind(prefix, 0) == 0; }

// Answers one page of items, or the first queued page when there is one.
template <class Item, class Response, class Add>
grpc::Status ListPage(std::deque<Response>& queued, const std::vector<Item>& items, int32_t page_size,
                      const std::string& token, Response* out, Add add) {
  // A queued page is answered verbatim: the request's parent, page size and token are not looked
  // at and nothing is filtered.
  if (!queued.empty()) {
    *out = std::move(queued.front());
    queued.pop_front();
    return grpc::Status::OK;
  }
  size_t offset = 0;
  // An empty token starts at offset 0; a token PageOffset cannot decode is INVALID_ARGUMENT rather
  // than a silent restart.
  if (!token.empty() && !PageOffset(token, offset)) {
    return Rich(grpc::StatusCode::INVALID_ARGUMENT, "The page token is not one of this list's.", "PAGE_TOKEN_INVALID");
  }
  std::string next;
  Page(items, offset, page_size, add, &next);
  out->set_next_page_token(next);
  return grpc::Status::OK;
}

// Etags have the form "e<N>" and the next one is N + 1: "e7" gives "e8". Anything that is not "e"
// followed by a number, including "" and a lone "e", gives "e1"; stoi reads a leading number, so
// "e3x" gives "e4".
std::string NextEtag(const std::string& etag) {
  int n = 0;
  if (etag.size() > 1 && etag[0] == 'e') {
    try {
      n = std::stoi(etag.substr(1));
    } catch (...) {
    }
  }
  return "e" + std::to_string(n + 1);
}

// Keeps the disabled flag, the state and the state reason consistent; enabling also resets the
// reason to UNSPECIFIED.
void SetDisabled(ev1::Webhook& w, bool disabled) {
  w.set_disabled(disabled);
  w.set_state(disabled ? ev1::WEBHOOK_STATE_DISABLED : ev1::WEBHOOK_STATE_ACTIVE);
  w.set_state_reason(disabled ? ev1::WEBHOOK_STATE_REASON_DISABLED_BY_CALLER : ev1::WEBHOOK_STATE_REASON_UNSPECIFIED);
}

}  // namespace

// Events.

void FakeEvents::Put(std::vector<ev1::Event> events) {
  // Replaces the whole list; its order is the order Get scans and List answers in.
  std::lock_guard lock(mu_);
  events_ = std::move(events);
}

void FakeEvents::QueuePage(ev1::ListEventsResponse page) {
  std::lock_guard lock(mu_);
  // Queued pages are answered first in, first out, by later ListEvents calls, ahead of any
  // filtering.
  pages_.push_back(std::move(page));
}

grpc::Status FakeEvents::GetEvent(grpc::ServerContext*, const ev1::GetEventRequest* req, ev1::Event* out) {
  std::lock_guard lock(mu_);
  for (const auto& e : events_) {
    // A linear scan; when two events share a key, the first one in the list wins.
    if (ResourceKey(e.name()) == ResourceKey(req->name())) {
      *out = e;
      return grpc::Status::OK;
    }
  }
  return NotFound("Event", req->name());
}

grpc::Status FakeEvents::ListEvents(grpc::ServerContext*, const ev1::ListEventsRequest* req,
                                    ev1::ListEventsResponse* out) {
  std::string parent;
  // The parent is checked before the lock and before the queue, so a bad parent fails even while a
  // page is queued.
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  std::lock_guard lock(mu_);
  std::vector<ev1::Event> items;
  std::string prefix = ChildPrefix(parent, "events");
  for (const auto& e : events_)
    if (Under(e.name(), prefix)) items.push_back(e);
  return ListPage(pages_, items, req->page_size(), req->page_token(), out, [&] { return out->add_events(); });
}

// Webhooks.

std::string FakeWebhooks::NewSecret() {
  // Builds "whsec_" and 32 characters of the 62-character alphabet; sizeof alphabet - 1 leaves out
  // the terminating NUL. The caller holds mu_, since the secret is also appended to secrets_.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s = "whsec_";
  for (int i = 0; i < 32; i++) s += alphabet[rd() % (sizeof alphabet - 1)];
  secrets_.push_back(s);
  return s;
}

ev1::Webhook* FakeWebhooks::Find(const std::string& name) {
  // The caller holds mu_; the pointer stays valid until that map entry is erased.
  auto it = webhooks_.find(ResourceKey(name));
  return it == webhooks_.end() ? nullptr : &it->second;
}

void FakeWebhooks::Put(ev1::Webhook webhook) {
  std::lock_guard lock(mu_);
  // The secret is cleared so the store never holds one; re-putting an existing name replaces the
  // webhook but keeps its place in order_.
  webhook.clear_signing_secret();
  std::string key = ResourceKey(webhook.name());
  // Only new keys are appended, so order_ holds each key once.
  if (!webhooks_.count(key)) order_.push_back(key);
  webhooks_[key] = std::move(webhook);
}

void FakeWebhooks::QueueTestDelivery(ev1::Delivery delivery) {
  std::lock_guard lock(mu_);
  tests_.push_back(std::move(delivery));
}

void FakeWebhooks::QueuePage(ev1::ListWebhooksResponse page) {
  std::lock_guard lock(mu_);
  pages_.push_back(std::move(page));
}

std::vector<std::string> FakeWebhooks::Secrets() {
  std::lock_guard lock(mu_);
  return secrets_;
}

grpc::Status FakeWebhooks::CreateWebhook(grpc::ServerContext*, const ev1::CreateWebhookRequest* req,
                                         ev1::Webhook* out) {
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  std::lock_guard lock(mu_);
  // Without a caller id the ids run "wh-1", "wh-2", and so on from generated_, which TestWebhook
  // also advances, so the numbers may skip.
  std::string id = req->webhook_id().empty() ? "wh-" + std::to_string(++generated_) : req->webhook_id();
  // Built from the canonical parent, so a parent given from "organizations/" on still yields a
  // full "tenants/t1/..." name.
  std::string name = Canonical(parent) + "/webhooks/" + id;
  // Ids are recorded as "Create/<id>" so that a Create and a Rotate with the same id do not count
  // as repeats of each other. A repeat whose webhook is gone falls through and creates it again.
  if (!req->request_id().empty() && !request_ids_.insert("Create/" + req->request_id()).second) {
    // A repeat: the webhook as it is, without its secret.
    if (auto* w = Find(name)) {
      *out = *w;
      return grpc::Status::OK;
    }
  }
  // Reached by a first request, or by a repeat whose webhook no longer exists.
  if (Find(name)) return Rich(grpc::StatusCode::ALREADY_EXISTS, "Webhook " + name + " exists.", "RESOURCE_EXISTS");
  ev1::Webhook w = req->webhook();
  w.set_name(name);
  char uid[40];
  // The last group is the number of stored webhooks plus one, zero-padded to 12 digits: with two
  // stored it ends in "000000000003".
  std::snprintf(uid, sizeof uid, "6f1c2a9e-4b7d-4c3a-9e21-%012zu", order_.size() + 1);
  w.set_uid(uid);
  // Derives the state and the reason from the requested disabled flag, overwriting any state the
  // caller sent.
  SetDisabled(w, w.disabled());
  w.mutable_creator()->set_subject(creatorSubject);
  w.mutable_creator()->set_actor(creatorSubject);
  w.mutable_create_time()->set_seconds(fixedSeconds);
  w.mutable_update_time()->set_seconds(fixedSeconds);
  w.set_etag("e1");
  // Drops any secret the request carried, so the stored copy never holds one.
  w.clear_signing_secret();
  std::string key = ResourceKey(name);
  webhooks_[key] = w;
  order_.push_back(key);
  *out = w;
  // The new secret goes only into the response and into secrets_, after the stored copy was
  // written.
  out->set_signing_secret(NewSecret());
  return grpc::Status::OK;
}

grpc::Status FakeWebhooks::GetWebhook(grpc::ServerContext*, const ev1::GetWebhookRequest* req, ev1::Webhook* out) {
  std::lock_guard lock(mu_);
  auto* w = Find(req->name());
  if (!w) return NotFound("Webhook", req->name());
  *out = *w;
  return grpc::Status::OK;
}

grpc::Status FakeWebhooks::ListWebhooks(grpc::ServerContext*, const ev1::ListWebhooksRequest* req,
                                        ev1::ListWebhooksResponse* out) {
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  std::lock_guard lock(mu_);
  std::vector<ev1::Webhook> items;
  std::string prefix = ChildPrefix(parent, "webhooks");
  // Newest first.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it)
    if (it->rfind(prefix, 0) == 0) items.push_back(webhooks_[*it]);
  // Items were gathered by walking order_ backwards, so the newest webhook comes first.
  return ListPage(pages_, items, req->page_size(), req->page_token(), out, [&] { return out->add_webhooks(); });
}

grpc::Status FakeWebhooks::UpdateWebhook(grpc::ServerContext*, const ev1::UpdateWebhookRequest* req,
                                         ev1::Webhook* out) {
  std::lock_guard lock(mu_);
  auto* w = Find(req->webhook().name());
  if (!w) return NotFound("Webhook", req->webhook().name());
  const auto& in = req->webhook();
  // An empty etag skips the check. The check comes before the mask check, so a stale etag gets
  // ABORTED even with an empty mask.
  if (!in.etag().empty() && in.etag() != w->etag()) {
    return Rich(grpc::StatusCode::ABORTED, "The webhook's etag is " + w->etag() + ".", "ETAG_MISMATCH");
  }
  if (req->update_mask().paths().empty()) {
    return Rich(grpc::StatusCode::INVALID_ARGUMENT, "The update mask names no field.", "FIELD_INVALID");
  }
  // Changes go into a copy, so a mask that names an unsupported path anywhere leaves the stored
  // webhook untouched.
  ev1::Webhook next = *w;
  for (const auto& path : req->update_mask().paths()) {
    if (path == "uri") {
      next.set_uri(in.uri());
    } else if (path == "event_types") {
      *next.mutable_event_types() = in.event_types();
    } else if (path == "description") {
      next.set_description(in.description());
    } else if (path == "disabled") {
      SetDisabled(next, in.disabled());
    } else if (path == "labels") {
      *next.mutable_labels() = in.labels();
    } else {
      return Rich(grpc::StatusCode::INVALID_ARGUMENT, "The field " + path + " cannot be updated.",
                  "FIELD_NOT_SUPPORTED");
    }
  }
  // Every update stamps the same time, so only the etag tells successive updates apart.
  next.mutable_update_time()->set_seconds(fixedSeconds + 60);
  next.set_etag(NextEtag(w->etag()));
  *w = next;
  *out = next;
  return grpc::Status::OK;
}

grpc::Status FakeWebhooks::DeleteWebhook(grpc::ServerContext*, const ev1::DeleteWebhookRequest* req,
                                         google::protobuf::Empty*) {
  std::lock_guard lock(mu_);
  auto* w = Find(req->name());
  if (!w) return NotFound("Webhook", req->name());
  if (!req->etag().empty() && req->etag() != w->etag()) {
    return Rich(grpc::StatusCode::ABORTED, "The webhook's etag is " + w->etag() + ".", "ETAG_MISMATCH");
  }
  std::string key = ResourceKey(req->name());
  webhooks_.erase(key);
  // Erase-remove keeps order_ and webhooks_ holding the same keys.
  order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
  return grpc::Status::OK;
}

grpc::Status FakeWebhooks::RotateWebhookSecret(grpc::ServerContext*, const ev1::RotateWebhookSecretRequest* req,
                                               ev1::Webhook* out) {
  std::lock_guard lock(mu_);
  auto* w = Find(req->name());
  if (!w) return NotFound("Webhook", req->name());
  // A repeated rotate answers the current webhook with no secret and without the etag check,
  // because the repeat is detected first.
  if (!req->request_id().empty() && !request_ids_.insert("Rotate/" + req->request_id()).second) {
    *out = *w;
    return grpc::Status::OK;
  }
  if (!req->etag().empty() && req->etag() != w->etag()) {
    return Rich(grpc::StatusCode::ABORTED, "The webhook's etag is " + w->etag() + ".", "ETAG_MISMATCH");
  }
  // Rotation changes only the etag and the update time; the new secret goes only into the response
  // and secrets_.
  w->set_etag(NextEtag(w->etag()));
  w->mutable_update_time()->set_seconds(fixedSeconds + 120);
  *out = *w;
  out->set_signing_secret(NewSecret());
  return grpc::Status::OK;
}

grpc::Status FakeWebhooks::TestWebhook(grpc::ServerContext*, const ev1::TestWebhookRequest* req, ev1::Delivery* out) {
  std::lock_guard lock(mu_);
  auto* w = Find(req->name());
  if (!w) return NotFound("Webhook", req->name());
  // generated_ advances on every test call, queued delivery or not, so the default names stay
  // unique.
  int n = ++generated_;
  if (!tests_.empty()) {
    *out = std::move(tests_.front());
    tests_.pop_front();
  } else {
    out->set_state(ev1::DELIVERY_STATE_SUCCEEDED);
    out->set_attempt_count(1);
    out->set_last_http_status(200);
    out->mutable_last_attempt_time()->set_seconds(fixedSeconds);
    out->mutable_create_time()->set_seconds(fixedSeconds);
    out->mutable_end_time()->set_seconds(fixedSeconds);
  }
  // Only fields a queued delivery left empty are filled; a name or event the test set is kept.
  if (out->name().empty()) out->set_name(w->name() + "/deliveries/test-" + std::to_string(n));
  // The default event lies under kEventsProject, whichever project the webhook belongs to.
  if (out->event().empty()) out->set_event(Canonical(kEventsProject) + "/events/evt-test" + std::to_string(n));
  if (out->event_type().empty()) out->set_event_type("events.webhook.test");
  return grpc::Status::OK;
}

// Deliveries.

void FakeDeliveries::Put(std::vector<ev1::Delivery> deliveries) {
  std::lock_guard lock(mu_);
  deliveries_ = std::move(deliveries);
}

void FakeDeliveries::QueuePage(ev1::ListDeliveriesResponse page) {
  std::lock_guard lock(mu_);
  pages_.push_back(std::move(page));
}

grpc::Status FakeDeliveries::GetDelivery(grpc::ServerContext*, const ev1::GetDeliveryRequest* req, ev1::Delivery* out) {
  std::lock_guard lock(mu_);
  for (const auto& d : deliveries_) {
    // Same linear scan as GetEvent: the first delivery with a matching key wins.
    if (ResourceKey(d.name()) == ResourceKey(req->name())) {
      *out = d;
      return grpc::Status::OK;
    }
  }
  return NotFound("Delivery", req->name());
}

grpc::Status FakeDeliveries::ListDeliveries(grpc::ServerContext*, const ev1::ListDeliveriesRequest* req,
                                            ev1::ListDeliveriesResponse* out) {
  std::string parent;
  if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
  std::lock_guard lock(mu_);
  std::vector<ev1::Delivery> items;
  std::string prefix = ChildPrefix(parent, "deliveries");
  for (const auto& d : deliveries_)
    if (Under(d.name(), prefix)) items.push_back(d);
  return ListPage(pages_, items, req->page_size(), req->page_token(), out, [&] { return out->add_deliveries(); });
}

namespace {

// The three services share the "events" endpoint; each keeps its own state and mutex.
const Installer install("events", [](Platform& p) {
  p.AddService("events", std::make_unique<FakeEvents>());
  p.AddService("events", std::make_unique<FakeWebhooks>());
  p.AddService("events", std::make_unique<FakeDeliveries>());
});

}  // namespace

}  // namespace kovra::fake
