// The fake SecretService and SecretVersionService: secrets in memory with
// their numbered versions. Numbers start at 1 and are never reused; a
// secret's latest version is its newest ENABLED one, and ".../versions/latest"
// names it. A value is kept only as its size (the request log holds what was
// sent). Times, creators and etags are fixed, so views compare byte for byte;
// lists page with the offset as the token.
#include <google/protobuf/empty.pb.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "kovra/sandbox/v1/secret_service.grpc.pb.h"
#include "kovra/sandbox/v1/secret_version_service.grpc.pb.h"
#include "testing/fake.h"
#include "testing/fake_resource_support.h"

namespace kovra::fake {
namespace {

namespace sv1 = kovra::sandbox::v1;

// 2026-01-01T10:00:00Z.
constexpr int64_t fixedSeconds = 1767261600;
// The same text as FakeSandboxService::kDomain, passed to DomainError for rich errors.
constexpr const char* domain = "sandbox.test";
constexpr const char* creator = "user@example.test";

grpc::Status Rich(grpc::StatusCode code, const std::string& message, const std::string& reason) {
  return DomainError(code, message, reason, domain);
}

grpc::Status NotFound(const std::string& name) {
  return Rich(grpc::StatusCode::NOT_FOUND, name + " not found", "RESOURCE_NOT_FOUND");
}

// ABORTED without rich details; the message names the stored etag.
grpc::Status EtagMismatch(const std::string& etag) {
  return grpc::Status(grpc::StatusCode::ABORTED, "the etag is " + etag);
}

// Only the seconds are set, so every stamped time is equal and views compare byte for byte.
void Stamp(google::protobuf::Timestamp* t) { t->set_seconds(fixedSeconds); }

// Pages of a list: the token is the offset of the page's first item.
template <class Item>
grpc::Status Page(const std::vector<Item>& all, int32_t size, const std::string& token, std::vector<Item>& page,
                  std::string& next) {
  // With 7 items, size 3 and token "3", the page holds items 3 to 5 and next is "6"; token "6"
  // gives item 6 and next "". A size of 0 or less means 50. A token past the end gives an empty
  // page with no next.
  size_t start = 0;
  if (!token.empty()) {
    try {
      start = std::stoul(token);
    } catch (...) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid page token");
    }
  }
  size_t n = size > 0 ? static_cast<size_t>(size) : 50;
  for (size_t i = start; i < all.size() && i < start + n; i++) page.push_back(all[i]);
  next = start + n < all.size() ? std::to_string(start + n) : "";
  return grpc::Status::OK;
}

// The state both services share.
struct Store {
  // A secret together with all its versions; versions are never removed, so their index plus one
  // is their number.
  struct Entry {
    sv1::Secret secret;
    std::vector<sv1::SecretVersion> versions;  // oldest first
  };
  // One mutex for both services; each RPC holds it for its whole body.
  std::mutex mu;
  std::map<std::string, Entry> secrets;  // by key
  // Listing uses this because the map orders keys by name; a delete removes the key here too.
  std::vector<std::string> order;        // keys in creation order
  // Maps a create's request id to the key it made; deletes leave these entries in place.
  std::map<std::string, std::string> created_by;  // a create's request id to the key it made
  // Generated ids count up across every project.
  int generated = 0;

  // Looks up by any name form through ResourceKey. The pointer stays valid until that entry is
  // erased.
  Entry* Find(const std::string& name) {
    auto it = secrets.find(ResourceKey(name));
    return it == secrets.end() ? nullptr : &it->second;
  }

  // latest_version is the name of the last ENABLED version, or empty when none is. With version 1
  // enabled, 2 disabled and 3 destroyed, it is ".../versions/1".
  static void Refresh(Entry& e) {
    std::string latest;
    for (const auto& v : e.versions)
      if (v.state() == sv1::SECRET_VERSION_STATE_ENABLED) latest = v.name();
    e.secret.set_latest_version(latest);
  }

  // The number is versions.size() + 1, so numbers run 1, 2, 3 with no reuse. The returned
  // reference holds only until the next push_back.
  sv1::SecretVersion& Add(Entry& e, size_t size, const google::protobuf::Map<std::string, std::string>& labels) {
    sv1::SecretVersion v;
    v.set_name(e.secret.name() + "/versions/" + std::to_string(e.versions.size() + 1));
    v.set_uid("uid-" + v.name());
    v.set_state(sv1::SECRET_VERSION_STATE_ENABLED);
    v.set_size_bytes(static_cast<int64_t>(size));
    *v.mutable_labels() = labels;
    v.set_creator(creator);
    Stamp(v.mutable_create_time());
    // Version etags start at "v1", and Change steps them to v2, v3 and so on.
    v.set_etag("v1");
    e.versions.push_back(std::move(v));
    Refresh(e);
    return e.versions.back();
  }

  // The version a name gives: a number, or latest.
  sv1::SecretVersion* Version(const std::string& name, Entry** owner) {
    // Splits at the last "/versions/" and takes the id after its 10 characters. "latest" picks the
    // newest ENABLED version, or nullptr when none is enabled. *owner is set once the secret is
    // found, even if the version is not.
    size_t at = name.rfind("/versions/");
    if (at == std::string::npos) return nullptr;
    Entry* e = Find(name.substr(0, at));
    if (e == nullptr) return nullptr;
    *owner = e;
    std::string id = name.substr(at + 10);
    if (id == "latest") {
      for (auto it = e->versions.rbegin(); it != e->versions.rend(); ++it)
        if (it->state() == sv1::SECRET_VERSION_STATE_ENABLED) return &*it;
      return nullptr;
    }
    // A number is matched by comparing whole keys, so any name form of the same version matches.
    for (auto& v : e->versions)
      if (ResourceKey(v.name()) == ResourceKey(name)) return &v;
    return nullptr;
  }
};

class FakeSecretService final : public sv1::SecretService::Service {
 public:
  // keep_ shares ownership of the Store, so it outlives both services whichever is destroyed
  // first; s_ is a plain alias to it.
  explicit FakeSecretService(std::shared_ptr<Store> s) : keep_(s), s_(*s) {}

  grpc::Status CreateSecret(grpc::ServerContext*, const sv1::CreateSecretRequest* req, sv1::Secret* out) override {
    std::string parent;
    if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
    std::lock_guard lock(s_.mu);
    // A repeated create answers what it made, as it is now.
    if (auto it = s_.created_by.find(req->request_id()); !req->request_id().empty() && it != s_.created_by.end()) {
      if (auto* made = s_.Find(it->second)) {
        *out = made->secret;
        return grpc::Status::OK;
      }
    }
    // Generated ids count up before use, giving "secret-1", then "secret-2".
    std::string id = req->secret_id().empty() ? "secret-" + std::to_string(++s_.generated) : req->secret_id();
    std::string name = parent + "/secrets/" + id;
    // Any id that is already taken, given or generated, gives ALREADY_EXISTS.
    if (s_.Find(name) != nullptr) return Rich(grpc::StatusCode::ALREADY_EXISTS, name + " exists", "RESOURCE_EXISTS");
    Store::Entry e;
    e.secret = req->secret();
    e.secret.set_name(name);
    e.secret.set_uid("uid-" + id);
    e.secret.set_creator(creator);
    Stamp(e.secret.mutable_create_time());
    Stamp(e.secret.mutable_update_time());
    e.secret.set_etag("e1");
    // A non-empty value becomes version 1 without labels, which also sets latest_version.
    if (!req->value().empty()) s_.Add(e, req->value().size(), {});
    // The entry is copied into the map after Add, so it already holds its first version.
    s_.secrets[ResourceKey(name)] = e;
    s_.order.push_back(ResourceKey(name));
    if (!req->request_id().empty()) s_.created_by[req->request_id()] = ResourceKey(name);
    *out = e.secret;
    return grpc::Status::OK;
  }

  grpc::Status GetSecret(grpc::ServerContext*, const sv1::GetSecretRequest* req, sv1::Secret* out) override {
    std::lock_guard lock(s_.mu);
    auto* e = s_.Find(req->name());
    if (e == nullptr) return NotFound(req->name());
    *out = e->secret;
    return grpc::Status::OK;
  }

  grpc::Status ListSecrets(grpc::ServerContext*, const sv1::ListSecretsRequest* req,
                           sv1::ListSecretsResponse* out) override {
    std::string parent;
    if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
    std::string prefix = ResourceKey(parent) + "/secrets/";
    std::lock_guard lock(s_.mu);
    std::vector<sv1::Secret> all;
    // Newest first.
    for (auto it = s_.order.rbegin(); it != s_.order.rend(); ++it) {
      // Keys under other parents are skipped by the prefix test.
      auto* e = s_.Find(*it);
      if (e != nullptr && it->rfind(prefix, 0) == 0) all.push_back(e->secret);
    }
    std::vector<sv1::Secret> page;
    std::string next;
    if (auto st = Page(all, req->page_size(), req->page_token(), page, next); !st.ok()) return st;
    for (auto& s : page) *out->add_secrets() = std::move(s);
    // The token is always set, and it is empty on the last page.
    out->set_next_page_token(next);
    return grpc::Status::OK;
  }

  grpc::Status UpdateSecret(grpc::ServerContext*, const sv1::UpdateSecretRequest* req, sv1::Secret* out) override {
    std::lock_guard lock(s_.mu);
    auto* e = s_.Find(req->secret().name());
    if (e == nullptr) return NotFound(req->secret().name());
    if (!req->secret().etag().empty() && req->secret().etag() != e->secret.etag())
      return EtagMismatch(e->secret.etag());
    // Only description and labels are accepted. An empty mask changes nothing but still bumps the
    // etag.
    for (const auto& path : req->update_mask().paths()) {
      if (path == "description") {
        e->secret.set_description(req->secret().description());
      } else if (path == "labels") {
        *e->secret.mutable_labels() = req->secret().labels();
      } else {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid update_mask path " + path);
      }
    }
    // Parses the digits after the first character, so "e1" becomes "e2".
    e->secret.set_etag("e" + std::to_string(std::stoi(e->secret.etag().substr(1)) + 1));
    *out = e->secret;
    return grpc::Status::OK;
  }

  grpc::Status DeleteSecret(grpc::ServerContext*, const sv1::DeleteSecretRequest* req,
                            google::protobuf::Empty*) override {
    std::lock_guard lock(s_.mu);
    auto* e = s_.Find(req->name());
    if (e == nullptr) return NotFound(req->name());
    if (!req->etag().empty() && req->etag() != e->secret.etag()) return EtagMismatch(e->secret.etag());
    // The versions go with the entry. created_by keeps its mapping, so a retried create then finds
    // no entry and makes the secret again.
    s_.secrets.erase(ResourceKey(req->name()));
    std::erase(s_.order, ResourceKey(req->name()));
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<Store> keep_;
  Store& s_;
};

class FakeSecretVersionService final : public sv1::SecretVersionService::Service {
 public:
  explicit FakeSecretVersionService(std::shared_ptr<Store> s) : keep_(s), s_(*s) {}

  grpc::Status AddSecretVersion(grpc::ServerContext*, const sv1::AddSecretVersionRequest* req,
                                sv1::SecretVersion* out) override {
    std::string parent;
    if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
    std::lock_guard lock(s_.mu);
    // The parent is a secret name. Only the value's size is kept; its bytes are not stored.
    auto* e = s_.Find(parent);
    if (e == nullptr) return NotFound(req->parent());
    // The secret is looked up first, so an unknown secret reports NOT_FOUND even when the value is
    // empty.
    if (req->value().empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "value is empty");
    *out = s_.Add(*e, req->value().size(), req->labels());
    return grpc::Status::OK;
  }

  grpc::Status GetSecretVersion(grpc::ServerContext*, const sv1::GetSecretVersionRequest* req,
                                sv1::SecretVersion* out) override {
    std::lock_guard lock(s_.mu);
    Store::Entry* e = nullptr;
    // The name may end in a number or in "latest".
    auto* v = s_.Version(req->name(), &e);
    if (v == nullptr) return NotFound(req->name());
    *out = *v;
    return grpc::Status::OK;
  }

  grpc::Status ListSecretVersions(grpc::ServerContext*, const sv1::ListSecretVersionsRequest* req,
                                  sv1::ListSecretVersionsResponse* out) override {
    std::string parent;
    if (auto st = ParentName(req->parent(), &parent); !st.ok()) return st;
    std::lock_guard lock(s_.mu);
    auto* e = s_.Find(parent);
    if (e == nullptr) return NotFound(req->parent());
    // Newest version first: with versions 1 to 3, the list is 3, 2, 1.
    std::vector<sv1::SecretVersion> all(e->versions.rbegin(), e->versions.rend());
    std::vector<sv1::SecretVersion> page;
    std::string next;
    if (auto st = Page(all, req->page_size(), req->page_token(), page, next); !st.ok()) return st;
    for (auto& v : page) *out->add_secret_versions() = std::move(v);
    out->set_next_page_token(next);
    return grpc::Status::OK;
  }

  grpc::Status UpdateSecretVersion(grpc::ServerContext*, const sv1::UpdateSecretVersionRequest* req,
                                   sv1::SecretVersion* out) override {
    // Replaces the labels whole whatever the mask holds; Change still bumps the etag.
    return Change(req->secret_version().name(), req->secret_version().etag(), out, [&](sv1::SecretVersion& v) {
      *v.mutable_labels() = req->secret_version().labels();
      return grpc::Status::OK;
    });
  }

  grpc::Status EnableSecretVersion(grpc::ServerContext*, const sv1::EnableSecretVersionRequest* req,
                                   sv1::SecretVersion* out) override {
    // Refresh in Change makes a re-enabled version latest again when it is the newest enabled one.
    return Change(req->name(), req->etag(), out, [](sv1::SecretVersion& v) {
      if (v.state() == sv1::SECRET_VERSION_STATE_DESTROYED)
        return Rich(grpc::StatusCode::FAILED_PRECONDITION, "The version is destroyed.", "SECRET_VERSION_NOT_ENABLED");
      v.set_state(sv1::SECRET_VERSION_STATE_ENABLED);
      return grpc::Status::OK;
    });
  }

  grpc::Status DisableSecretVersion(grpc::ServerContext*, const sv1::DisableSecretVersionRequest* req,
                                    sv1::SecretVersion* out) override {
    // Disabling the latest version moves latest_version to the newest enabled one left, or to
    // empty.
    return Change(req->name(), req->etag(), out, [](sv1::SecretVersion& v) {
      if (v.state() == sv1::SECRET_VERSION_STATE_DESTROYED)
        return Rich(grpc::StatusCode::FAILED_PRECONDITION, "The version is destroyed.", "SECRET_VERSION_NOT_ENABLED");
      v.set_state(sv1::SECRET_VERSION_STATE_DISABLED);
      return grpc::Status::OK;
    });
  }

  grpc::Status DestroySecretVersion(grpc::ServerContext*, const sv1::DestroySecretVersionRequest* req,
                                    sv1::SecretVersion* out) override {
    // Allowed from any state, destroyed included; a repeat stamps destroy_time again.
    return Change(req->name(), req->etag(), out, [](sv1::SecretVersion& v) {
      v.set_state(sv1::SECRET_VERSION_STATE_DESTROYED);
      Stamp(v.mutable_destroy_time());
      return grpc::Status::OK;
    });
  }

 private:
  // Under one lock: resolves the version (by number or latest), checks the etag, applies the
  // change, bumps the etag only when the change succeeds, and recomputes the secret's latest
  // version. The etag is compared with the resolved version's own etag.
  template <class F>
  grpc::Status Change(const std::string& name, const std::string& etag, sv1::SecretVersion* out, F change) {
    std::lock_guard lock(s_.mu);
    Store::Entry* e = nullptr;
    auto* v = s_.Version(name, &e);
    if (v == nullptr) return NotFound(name);
    if (!etag.empty() && etag != v->etag()) return EtagMismatch(v->etag());
    if (auto st = change(*v); !st.ok()) return st;
    v->set_etag("v" + std::to_string(std::stoi(v->etag().substr(1)) + 1));
    Store::Refresh(*e);
    *out = *v;
    return grpc::Status::OK;
  }

  std::shared_ptr<Store> keep_;
  Store& s_;
};

// One Store per platform, shared by both services; both register under the "sandbox" endpoint.
const Installer install("secret_service", [](Platform& p) {
  // The two services of one platform share its secrets.
  auto state = std::make_shared<Store>();
  p.AddService("sandbox", std::make_unique<FakeSecretService>(state));
  p.AddService("sandbox", std::make_unique<FakeSecretVersionService>(state));
});

}  // namespace
}  // namespace kovra::fake
