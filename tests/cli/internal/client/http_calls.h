// What the tests of the client's HTTP calls share: a client whose retry waits
// are recorded instead of slept, pointed at a loopback server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/client/client.h"
#include "tests/cli/internal/base/loopback_server.h"

namespace kovra::client::testing {

struct TestClient {
  std::unique_ptr<Client> client;
  std::shared_ptr<std::vector<Duration>> waits = std::make_shared<std::vector<Duration>>();
};

// A workloads client (or a models client when models is given) with the API
// key, the identity address and a retry policy that records its waits.
inline TestClient newTestClient(const std::string& identity, const std::string& models = "",
                                const std::string& key = "ab_testkey") {
  TestClient t;
  Options o;
  o.APIKey = key;
  o.Project = "p1";
  if (models.empty()) {
    o.WorkloadsEndpoint = "http://127.0.0.1:1";
  } else {
    o.ModelsEndpoint = models;
  }
  RetryPolicy p = DefaultRetryPolicy();
  auto waits = t.waits;
  p.Sleep = [waits](const ContextPtr&, Duration d) -> error {
    waits->push_back(d);
    return nullptr;
  };
  p.Random = [] { return 0.0; };
  o.RetryPolicy = p;
  EXPECT_EQ(New(o, t.client), nullptr);
  t.client->IdentityEndpoint = identity;
  return t;
}

}  // namespace kovra::client::testing
