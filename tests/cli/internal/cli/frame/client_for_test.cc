/*
 * Tests how clientFor and its per-family helpers build a client from settings read through the
 * App's environment. The fixture points the config directory at a temporary directory and the
 * sandbox endpoint at a fake operations server. It also makes the user config directory lookup
 * fail, so only the variables in vars count. Each test adds variables, builds a client, and may
 * send one call to see what the server received.
 */
#include "cli/internal/cli/frame/client_for.h"

#include <gtest/gtest.h>

#include <map>

#include "cli/internal/client/call.h"
#include "cli/internal/config/environments.h"
#include "cli/internal/config/error.h"
#include "google/longrunning/operations.grpc.pb.h"
#include "tests/cli/internal/client/fake_operations.h"
#include "tests/cli/internal/config/temp_dir.h"

namespace kovra::cli {
namespace {

using client::testing::Server;

class ClientForTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vars["KOVRA_CONFIG_DIR"] = dir.path();
    vars["KOVRA_SANDBOX_ENDPOINT"] = server.url();
    // Answers from vars, giving an empty string for any name that is not set.
    app.env.Getenv = [this](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    app.env.UserConfigDir = [](std::string&) { return newError("no user directory in tests"); };
  }

  // One GetOperation through the client; gives what the server saw.
  client::testing::Seen call(client::Client& c) {
    // Sends one GetOperation with an empty request. The server's last recorded entry is this
    // call's.
    google::longrunning::GetOperationRequest req;
    google::longrunning::Operation op;
    EXPECT_EQ(client::call(c, app.ctx, &google::longrunning::Operations::Stub::GetOperation, req, &op), nullptr);
    return server.service.seen().back();
  }

  testing::TempDir dir;
  Server server;
  std::map<std::string, std::string> vars;
  App app;
};

// The organization and a bare project combine into a project name under that organization, and the
// organization is also stored on the App. The key travels as a Bearer authorization header.
TEST_F(ClientForTest, APIKeyFromTheVariable) {
  vars["KOVRA_API_KEY"] = "ab_key1";
  vars["KOVRA_PROJECT"] = "projects/p1";
  vars["KOVRA_ORGANIZATION"] = "organizations/acme";
  std::unique_ptr<client::Client> c;
  ASSERT_EQ(clientFor(app, "sandbox", c), nullptr);
  EXPECT_EQ(c->API, "sandbox");
  EXPECT_EQ(c->Project, "organizations/acme/projects/p1");
  EXPECT_EQ(c->Organization, "organizations/acme");
  EXPECT_EQ(app.organization, "organizations/acme");
  EXPECT_EQ(call(*c).authorization, "Bearer ab_key1");
}

TEST_F(ClientForTest, RefusalsOfTheSettings) {
  std::unique_ptr<client::Client> c;
  // With no key set, the error lists the ways to supply one and c stays null.
  error e = clientFor(app, "sandbox", c);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(
      e->message(),
      "No API key or sign-in for profile default: run kovra auth login, set KOVRA_API_KEY, or pipe a key to kovra "
      "auth login --with-api-key.");
  EXPECT_EQ(c, nullptr);

  vars["KOVRA_API_KEY"] = "ab_key1";
  // The organization "a/b" is refused as a usage error, and the App's organization stays empty.
  vars["KOVRA_ORGANIZATION"] = "a/b";
  e = clientFor(app, "sandbox", c);
  ASSERT_NE(find<config::Error>(e), nullptr);
  EXPECT_TRUE(find<config::Error>(e)->Usage);
  EXPECT_EQ(app.organization, "");

  // A credential never goes over plaintext to another host.
  vars.erase("KOVRA_ORGANIZATION");
  // A plaintext endpoint on another host is refused. The message names the endpoints.sandbox
  // setting and does not contain the key.
  vars["KOVRA_SANDBOX_ENDPOINT"] = "http://sandbox.example.com";
  e = clientFor(app, "sandbox", c);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message().find("ab_key1"), std::string::npos);
  EXPECT_NE(e->message().find("endpoints.sandbox"), std::string::npos);
}

TEST_F(ClientForTest, InternalModelsEndpointNeedsNoCredential) {
  // An https endpoint at config::InternalGatewayHost builds a models client with an empty
  // credential even though no key is set. The events client, with the same variables, is refused.
  vars["KOVRA_MODELS_ENDPOINT"] = std::string("https://") + config::InternalGatewayHost;
  std::unique_ptr<client::Client> c;
  ASSERT_EQ(modelsClient(app, c), nullptr);
  EXPECT_EQ(c->API, "models");
  EXPECT_TRUE(c->credential().empty());
  // The same settings for another family still need one.
  EXPECT_NE(eventsClient(app, c), nullptr);
}

TEST_F(ClientForTest, NameUnderClosesTheClientOnFailure) {
  vars["KOVRA_API_KEY"] = "ab_key1";
  vars["KOVRA_PROJECT"] = "p1";
  std::unique_ptr<client::Client> c;
  std::string name;
  ASSERT_EQ(clientAndName(app, "s1", "sandboxes", c, name), nullptr);
  // A bare project p1 becomes projects/p1, and nameUnder takes a full name as written.
  EXPECT_EQ(name, "projects/p1/sandboxes/s1");
  ASSERT_EQ(nameUnder(app, c, "sandboxes", "projects/q/sandboxes/s2", name), nullptr);
  EXPECT_EQ(name, "projects/q/sandboxes/s2");

  // An empty id fails with a non-usage error, and nameUnder resets c to null.
  error e = nameUnder(app, c, "sandboxes", "", name);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), "An empty id names nothing.");
  EXPECT_FALSE(find<config::Error>(e)->Usage);
  EXPECT_EQ(c, nullptr);
}

}  // namespace
}  // namespace kovra::cli
