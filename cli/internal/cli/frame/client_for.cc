/*
 * Opens the API client a command needs from the run's loaded settings. openClient resolves the
 * credential, the family's endpoint and the organization, fills client options and creates the
 * client; the public openers only choose the family and channel settings. nameUnder turns an
 * argument into a resource name under the client's project, closing the client on failure, and
 * clientAndName pairs it with a sandbox client.
 */
#include "cli/internal/cli/frame/client_for.h"

#include <grpc/grpc.h>

#include "cli/internal/base/http.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/frame/settings.h"
#include "cli/internal/cli/frame/signin.h"
#include "cli/internal/config/error.h"
#include "cli/internal/config/resource_names.h"
#include "cli/internal/config/values.h"

namespace kovra::cli {

namespace {

error openClient(App& app, const std::string& api, const std::vector<client::ChannelArg>& dial,
                 std::unique_ptr<client::Client>& out) {
  // Reset first, so on any failure the caller holds no client.
  out.reset();
  settings s;
  if (error err = loadExisting(app, s)) return err;
  const config::Resolved& r = s.resolved;

  std::string credential;
  // A missing credential is forgiven only for the models family when its endpoint resolves to an
  // internal platform endpoint; the client then goes without one. Otherwise the credential's own
  // error is returned.
  if (error err = r.Credential(credential)) {
    config::Value models;
    if (api != "models" || r.Endpoint("models", models) || !config::IsInternalPlatformEndpoint(models.Value))
      return err;
    credential.clear();
  }

  config::Value endpoint;
  if (error err = r.Endpoint(api, endpoint)) return err;

  std::string organization;
  if (error err = config::NormalizeOrganization(r.Organization.Value, organization)) return err;
  // Recorded before the client is created, so error hints have the organization even when a later
  // step fails.
  app.organization = organization;

  client::Options o;
  o.DialOptions = dial;
  o.Project = r.Project.Value;
  o.Organization = organization;
  if (app.env.HTTPClient) o.HTTPClient = std::static_pointer_cast<HttpClient>(app.env.HTTPClient);
  if (credential == "apiKey") {
    // The message depends on where the key came from: the KOVRA_API_KEY variable, or the key
    // stored for the profile.
    if (std::string fault = credentialFault(r.APIKey.Value); !fault.empty()) {
      if (r.APIKey.Source == "variable")
        return config::userError("KOVRA_API_KEY " + fault + ": set it to the key alone.");
      return config::userError("The API key stored for profile " + r.Profile.Value + " " + fault +
                               ": store it again with kovra auth login --with-api-key.");
    }
    o.APIKey = r.APIKey.Value;
  }
  // Only the endpoint of the named family is set; an unknown name sets none.
  if (api == "sandbox") {
    o.SandboxEndpoint = endpoint.Value;
  } else if (api == "workloads") {
    o.WorkloadsEndpoint = endpoint.Value;
  } else if (api == "models") {
    o.ModelsEndpoint = endpoint.Value;
  } else if (api == "observability") {
    o.ObservabilityEndpoint = endpoint.Value;
  } else if (api == "events") {
    o.EventsEndpoint = endpoint.Value;
  }

  if (credential == "signIn") {
    std::string dir = s.store.Dir;
    std::string profile = r.Profile.Value;
    std::string token;
    // The token is fetched once now, so a sign-in failure shows before the client opens. The token
    // source keeps a pointer to app, so app must outlive the client.
    if (error err = signInToken(app, Context::background(), dir, profile, token)) return err;
    App* a = &app;
    o.TokenSource = [a, dir, profile](const ContextPtr& ctx, std::string& t) {
      return signInToken(*a, ctx, dir, profile, t);
    };
  }
  o.DialOptions = dial;
  return client::New(o, out);
}

}  // namespace

std::vector<client::ChannelArg> bulkDialOptions() {
  // Turning off the bandwidth probe keeps the window fixed; 8 << 20 is 8,388,608 bytes, 8 MiB.
  return {{GRPC_ARG_HTTP2_BDP_PROBE, 0}, {GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8 << 20}};
}

error clientFor(App& app, const std::string& api, std::unique_ptr<client::Client>& out) {
  return openClient(app, api, {}, out);
}

error clientFor(App& app, const std::string& api, std::unique_ptr<client::Client>& out,
                const std::vector<client::ChannelArg>& dial) {
  return openClient(app, api, dial, out);
}

error sandboxClient(App& app, std::unique_ptr<client::Client>& out) { return clientFor(app, "sandbox", out); }
error modelsClient(App& app, std::unique_ptr<client::Client>& out) { return clientFor(app, "models", out); }
error eventsClient(App& app, std::unique_ptr<client::Client>& out) { return clientFor(app, "events", out); }

// The identity endpoint is resolved before the client opens, so when it fails out stays empty.
error consentClient(App& app, std::unique_ptr<client::Client>& out) {
  out.reset();
  settings s;
  if (error err = loadExisting(app, s)) return err;
  config::Value identity;
  if (error err = s.resolved.Endpoint("identity", identity)) return err;
  if (error err = clientFor(app, "workloads", out)) return err;
  out->IdentityEndpoint = identity.Value;
  return nullptr;
}

error nameUnder(App&, std::unique_ptr<client::Client>& c, const std::string& collection, const std::string& value,
                std::string& out) {
  // Without a client the project is taken as empty.
  error err = config::ResourceName(c ? c->Project : "", collection, value, out);
  if (!err) return nullptr;
  (void)client::Close(c);  // closing a channel cannot fail
  c.reset();
  std::string message = err->message();
  // Only an ASCII lowercase first letter is raised: "invalid id" becomes "Invalid id.".
  if (!message.empty() && message[0] >= 'a' && message[0] <= 'z')
    message[0] = static_cast<char>(message[0] - 'a' + 'A');
  return config::userError(message + ".");
}

// The client is always of the sandbox family; when the name fails nameUnder closes it and c is
// empty.
error clientAndName(App& app, const std::string& value, const std::string& collection,
                    std::unique_ptr<client::Client>& c, std::string& out) {
  if (error err = clientFor(app, "sandbox", c)) return err;
  return nameUnder(app, c, collection, value, out);
}

error clientAndName(App& app, const std::string& value, const std::string& collection,
                    std::unique_ptr<client::Client>& c, std::string& out, const std::vector<client::ChannelArg>& dial) {
  if (error err = clientFor(app, "sandbox", c, dial)) return err;
  return nameUnder(app, c, collection, value, out);
}

}  // namespace kovra::cli
