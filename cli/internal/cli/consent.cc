#include "cli/internal/cli/consent.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "cli/internal/base/url.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/identity_http.h"
#include "cli/internal/config/resource_names.h"
#include "kovra/workloads/v1/agent_service.grpc.pb.h"

namespace kovra::cli {

std::string consentStateText(const std::string& state) {
  std::string_view s = state;
  if (s.substr(0, 6) == "STATE_") s.remove_prefix(6);
  return lower(s);
}

error consentParent(App& app, const ContextPtr& ctx, client::Client& c, const std::string& agent, std::string& out) {
  out.clear();
  if (agent.empty()) {
    std::string project = c.Project.empty() ? "default" : c.Project;
    if (project.find('/') == std::string::npos) project = "projects/" + project;
    out = project + "/workloadPrincipals/-";
    return nullptr;
  }
  std::string name;
  if (error err = config::ResourceName(c.Project, "agents", agent, name)) return err;
  kovra::workloads::v1::GetAgentRequest req;
  req.set_name(name);
  kovra::workloads::v1::Agent answer;
  if (error err = client::call(c, ctx, &kovra::workloads::v1::AgentService::Stub::GetAgent, req, &answer)) return err;
  if (answer.workload_principal().empty()) {
    return newError("the agent " + name + " has no workload principal, so nobody has consented to it");
  }
  out = answer.workload_principal();
  return nullptr;
}

error writeConsent(App& app, const client::Consent& consent) {
  if (app.json()) return writeJSON(appStdout(app), client::consentJSON(consent));
  std::vector<row> rows = {
      {"name", consent.Name},
      {"state", consentStateText(consent.State)},
      {"subject", consent.Subject},
      {"agent", consent.Workload},
  };
  for (const auto& access : consent.ApprovedAccess) {
    std::string value = access.Integration;
    if (access.Scopes.empty()) {
      value += " (every scope)";
    } else {
      for (const auto& scope : access.Scopes) value += " " + scope;
    }
    rows.push_back({"integration", value});
  }
  if (!consent.RevokeReason.empty()) {
    rows.push_back({"revoked", std::string(trimSpace(consent.RevokeTime + " " + consent.RevokeReason))});
  }
  if (!consent.CreateTime.empty()) rows.push_back({"created", consent.CreateTime});
  if (!consent.UpdateTime.empty()) rows.push_back({"updated", consent.UpdateTime});
  if (!consent.Etag.empty()) rows.push_back({"etag", consent.Etag});
  return writeRows(appStdout(app), rows);
}

error writeConsentList(App& app, const client::ListConsentsResponse& list) {
  if (app.json()) return writeJSON(appStdout(app), client::consentListJSON(list));
  std::vector<std::vector<std::string>> items;
  for (const auto& consent : list.Consents) {
    std::string integrations;
    for (const auto& access : consent.ApprovedAccess) {
      if (!integrations.empty()) integrations += ", ";
      integrations += lastSegment(access.Integration);
    }
    items.push_back(
        {lastSegment(consent.Workload), lastSegment(consent.Subject), consentStateText(consent.State), integrations});
  }
  if (error err = writeTable(appStdout(app), {"AGENT", "SUBJECT", "STATE", "INTEGRATIONS"}, items)) return err;
  return nextPageHint(app, list.NextPageToken);
}

error consentGet(App& app, const consentGetOptions& o) {
  if (o.name.find('/') == std::string::npos) {
    return usageError(quoteGiven(o.name) +
                      " is not a consent's name: write the full name kovra consent list --output json prints");
  }
  std::unique_ptr<client::Client> c;
  if (error err = consentClient(app, c)) return err;
  clientCloser close{c};
  client::Consent consent;
  if (error err = client::GetConsent(*c, app.ctx, o.name, consent)) return err;
  return writeConsent(app, consent);
}

error consentList(App& app, const consentListOptions& o) {
  std::unique_ptr<client::Client> c;
  if (error err = consentClient(app, c)) return err;
  clientCloser close{c};
  std::string parent;
  if (error err = consentParent(app, app.ctx, *c, o.agent, parent)) return err;
  client::ListConsentsResponse all;
  std::string token = o.pageToken;
  pageTokens seen;
  (void)seen.next(token);  // the first token cannot repeat anything
  for (;;) {
    client::ListConsentsResponse page;
    if (error err = client::ListConsents(*c, app.ctx, parent, o.pageSize, token, page)) return err;
    for (auto& consent : page.Consents) all.Consents.push_back(std::move(consent));
    all.NextPageToken = page.NextPageToken;
    token = page.NextPageToken;
    if (!o.all || token.empty()) break;
    if (error err = seen.next(token)) return err;
  }
  return writeConsentList(app, all);
}

std::unique_ptr<command::Command> consentGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <name>", "Show a consent, by the full name consent list prints");
  cmd->args = exactArgs(1);
  auto o = std::make_shared<consentGetOptions>();
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->name = args[0];
    return consentGet(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> consentListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list [--agent <id>]",
                                                "List your consents to the project's agents, or an agent's consents");
  cmd->description =
      "List consents, newest first. With --agent, the agent's: every caller's for an\n"
      "administrator of its project, else your own. Without it, your own consents to the\n"
      "agents of the project.";
  auto o = std::make_shared<consentListOptions>();
  cmd->flags().String(&o->agent, "agent", 0, "", "the agent, by its id or its name");
  cmd->flags().Int32(&o->pageSize, "page-size", 0, 0, "at most this many on a page, 1 to 100 (default 50)");
  cmd->flags().String(&o->pageToken, "page-token", 0, "", "the next page token a previous list printed");
  cmd->flags().Bool(&o->all, "all", 0, false, "every page, not only the first");
  cmd->args = noArguments();
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>&) -> error { return consentList(app, *o); };
  return cmd;
}

std::unique_ptr<command::Command> consentCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "consent", "Read the consents users gave agents to act for them (approve and revoke in the console)");
  cmd->description =
      "Read the consents users gave agents to act for them: the integrations, each with its\n"
      "scopes, that an agent's integrations acting for each caller may use. A user approves an\n"
      "agent on its approval page in the console, and revokes on the console's account page;\n"
      "a refused invocation prints the approval page's link.";
  cmd->add(consentListCommand(app));
  cmd->add(consentGetCommand(app));
  return cmd;
}

}  // namespace kovra::cli
