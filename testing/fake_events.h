// The fake events endpoint: EventService, WebhookService and DeliveryService
// with their state in memory.
//
// Events and deliveries are stored by tests (`Put`); webhooks are made by
// CreateWebhook or stored by tests. Names are matched by their part from
// "projects/" on, so a full name and the short forms that begin at the
// organization or the project find the same resource. Lists page with offset
// tokens, or answer pages a test queued exactly as they are.
//
// Webhooks: CreateWebhook and RotateWebhookSecret answer a new signing secret
// once per request id: a repeat of a request id answers the webhook without
// it. The stored webhook never holds its secret. Update applies the mask's
// paths; Update, Delete and Rotate check a given etag against the stored
// one (ABORTED when they differ), and every change gives a new etag.
// TestWebhook answers the deliveries a test queued, else one that SUCCEEDED
// with status 200.
//
// Tests reach them with `platform.service<FakeEvents>()` (and FakeWebhooks,
// FakeDeliveries).
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kovra/events/v1/delivery_service.grpc.pb.h"
#include "kovra/events/v1/event_service.grpc.pb.h"
#include "kovra/events/v1/webhook_service.grpc.pb.h"

namespace kovra::fake {

// The project the fake names its resources under.
inline constexpr char kEventsProject[] = "tenants/t1/organizations/acme/projects/etl";

class FakeEvents final : public kovra::events::v1::EventService::Service {
 public:
  // Stores events, in list order (newest first).
  void Put(std::vector<kovra::events::v1::Event> events);
  void QueuePage(kovra::events::v1::ListEventsResponse page);

  grpc::Status GetEvent(grpc::ServerContext*, const kovra::events::v1::GetEventRequest* req,
                        kovra::events::v1::Event* out) override;
  grpc::Status ListEvents(grpc::ServerContext*, const kovra::events::v1::ListEventsRequest* req,
                          kovra::events::v1::ListEventsResponse* out) override;

 private:
  std::mutex mu_;
  std::vector<kovra::events::v1::Event> events_;
  std::deque<kovra::events::v1::ListEventsResponse> pages_;
};

class FakeWebhooks final : public kovra::events::v1::WebhookService::Service {
 public:
  // Stores a webhook as it is (its secret is dropped).
  void Put(kovra::events::v1::Webhook webhook);
  // Queues the delivery the next TestWebhook answers (its name is set).
  void QueueTestDelivery(kovra::events::v1::Delivery delivery);
  void QueuePage(kovra::events::v1::ListWebhooksResponse page);
  // Every signing secret the fake has handed out, in order.
  std::vector<std::string> Secrets();

  grpc::Status CreateWebhook(grpc::ServerContext*, const kovra::events::v1::CreateWebhookRequest* req,
                             kovra::events::v1::Webhook* out) override;
  grpc::Status GetWebhook(grpc::ServerContext*, const kovra::events::v1::GetWebhookRequest* req,
                          kovra::events::v1::Webhook* out) override;
  grpc::Status ListWebhooks(grpc::ServerContext*, const kovra::events::v1::ListWebhooksRequest* req,
                            kovra::events::v1::ListWebhooksResponse* out) override;
  grpc::Status UpdateWebhook(grpc::ServerContext*, const kovra::events::v1::UpdateWebhookRequest* req,
                             kovra::events::v1::Webhook* out) override;
  grpc::Status DeleteWebhook(grpc::ServerContext*, const kovra::events::v1::DeleteWebhookRequest* req,
                             google::protobuf::Empty* out) override;
  grpc::Status RotateWebhookSecret(grpc::ServerContext*, const kovra::events::v1::RotateWebhookSecretRequest* req,
                                   kovra::events::v1::Webhook* out) override;
  grpc::Status TestWebhook(grpc::ServerContext*, const kovra::events::v1::TestWebhookRequest* req,
                           kovra::events::v1::Delivery* out) override;

 private:
  std::string NewSecret();
  kovra::events::v1::Webhook* Find(const std::string& name);

  std::mutex mu_;
  std::map<std::string, kovra::events::v1::Webhook> webhooks_;  // by key
  std::vector<std::string> order_;                              // keys, oldest first
  std::set<std::string> request_ids_;                           // "Method/id"
  std::deque<kovra::events::v1::Delivery> tests_;
  std::deque<kovra::events::v1::ListWebhooksResponse> pages_;
  std::vector<std::string> secrets_;
  int generated_ = 0;
};

class FakeDeliveries final : public kovra::events::v1::DeliveryService::Service {
 public:
  // Stores deliveries, in list order (newest first).
  void Put(std::vector<kovra::events::v1::Delivery> deliveries);
  void QueuePage(kovra::events::v1::ListDeliveriesResponse page);

  grpc::Status GetDelivery(grpc::ServerContext*, const kovra::events::v1::GetDeliveryRequest* req,
                           kovra::events::v1::Delivery* out) override;
  grpc::Status ListDeliveries(grpc::ServerContext*, const kovra::events::v1::ListDeliveriesRequest* req,
                              kovra::events::v1::ListDeliveriesResponse* out) override;

 private:
  std::mutex mu_;
  std::vector<kovra::events::v1::Delivery> deliveries_;
  std::deque<kovra::events::v1::ListDeliveriesResponse> pages_;
};

}  // namespace kovra::fake
