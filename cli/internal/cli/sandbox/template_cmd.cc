// The template group and its version group: lookups, the joined list, the
// mutations and the views.
#include "cli/internal/cli/sandbox/template_cmd.h"

#include <google/protobuf/empty.pb.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/internal/cli/flags/image_login.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/sandbox/sandbox.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/client/status.h"
#include "cli/internal/command/command.h"
#include "cli/internal/config/resource_names.h"
#include "kovra/sandbox/v1/template_service.grpc.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

namespace {

// A path without "/" is treated as a bare project id and prefixed: "alpha" becomes
// "projects/alpha"; "projects/alpha", or anything else with a slash, is returned unchanged.
std::string withProjectsPrefix(const std::string& path) {
  return path.find('/') == std::string::npos ? "projects/" + path : path;
}

// Passes the TEMPLATE_VERSION_STATE_ prefix to enumSuffix; used by the version rows and the
// version table.
std::string versionStateText(sv1::TemplateVersionState state) {
  return enumSuffix<sv1::TemplateVersionState>(state, "TEMPLATE_VERSION_STATE_");
}

// One GetTemplate call with the name exactly as given; getTemplate decides which names to try.
error getTemplateByName(const client::Client& c, const ContextPtr& ctx, const std::string& name, sv1::Template& out) {
  sv1::GetTemplateRequest req;
  req.set_name(name);
  return client::call(c, ctx, &sv1::TemplateService::Stub::GetTemplate, req, &out);
}

// A bare id names the built-in with that id, else the project's template;
// a name is sent as written.
error getTemplate(const client::Client& c, const ContextPtr& ctx, const std::string& arg, sv1::Template& out) {
  // A slash means a name and it is sent as is: "templates/default" reaches only the built-in,
  // "projects/p/templates/x" only that project's template.
  if (arg.find('/') != std::string::npos) return getTemplateByName(c, ctx, arg, out);
  // A bare id is tried as a built-in first: "browser" asks for "templates/browser".
  error builtIn = getTemplateByName(c, ctx, "templates/" + arg, out);
  if (!builtIn) return nullptr;
  // Only NOT_FOUND moves on to the project; any other failure of the built-in lookup is returned
  // unchanged.
  if (client::FromError(builtIn)->Code != client::codes::NOT_FOUND) return builtIn;
  // Cleared so that the project lookup starts from an empty message rather than from whatever the
  // failed call left in out.
  out.Clear();
  // With given false, templateProject yields the client's project, else "projects/default".
  error own = getTemplateByName(c, ctx, templateProject(c, false, "") + "/templates/" + arg, out);
  if (!own) return nullptr;
  int code = client::FromError(own)->Code;
  // When the project lacks the template too, or c.DefaultProject is set and the project lookup is
  // denied, the built-in lookup's NOT_FOUND is returned, so the id is reported as not found rather
  // than as a denial. Any other outcome of the project lookup is returned.
  if (code == client::codes::NOT_FOUND || (code == client::codes::PERMISSION_DENIED && c.DefaultProject))
    return builtIn;
  return own;
}

// The templates under parent (the built-ins for an empty parent), one page
// or every page.
error listTemplates(const client::Client& c, const ContextPtr& ctx, const std::string& parent,
                    const std::string& filter, const std::string& orderBy, int32_t pageSize,
                    const std::string& pageToken, bool all, sv1::ListTemplatesResponse& out) {
  // Each call fetches one page from token with the same parent, page size, filter and order; it
  // captures by reference, so it is used only within this call.
  std::function<error(const std::string&, sv1::ListTemplatesResponse&)> fetch = [&](const std::string& token,
                                                                                    sv1::ListTemplatesResponse& page) {
    sv1::ListTemplatesRequest req;
    req.set_parent(parent);
    req.set_page_size(pageSize);
    req.set_page_token(token);
    req.set_filter(filter);
    req.set_order_by(orderBy);
    return client::call(c, ctx, &sv1::TemplateService::Stub::ListTemplates, req, &page);
  };
  // pageThrough starts at pageToken and gets one page, or every page when all is set, into out.
  return pageThrough(pageToken, all, fetch, out);
}

// --etag and --request-id of the deletes.
void addDeleteFlags(command::Command& cmd, std::string* etag, std::string* requestID, const std::string& kind) {
  // The etag help text names the kind; addMutationFlags gets no wait target, so the deletes have
  // no --wait.
  cmd.flags().String(etag, "etag", 0, "", "the etag the " + kind + " must still have");
  addMutationFlags(cmd, requestID, nullptr);
}

}  // namespace

// A given project is expanded against the client's organization and then prefixed; otherwise the
// client's project is prefixed; with neither the result is "projects/default". With no project
// given and c.Project "alpha", the result is "projects/alpha".
std::string templateProject(const client::Client& c, bool given, const std::string& project) {
  if (given) return withProjectsPrefix(config::ExpandProject(project, c.Organization));
  if (!c.Project.empty()) return withProjectsPrefix(c.Project);
  return "projects/default";
}

// A version containing "/" is used as a full name; any other is appended, so template
// "projects/p/templates/t" with version "3" gives "projects/p/templates/t/versions/3". An empty
// version leaves out untouched.
error versionName(const std::string& templateName, const std::string& version, std::string& out) {
  if (version.empty()) return usageError("an empty id names no version");
  out = version.find('/') != std::string::npos ? version : templateName + "/versions/" + version;
  return nullptr;
}

// JSON mode writes the message and skips checkTimes; otherwise checkTimes runs before any row, and
// each optional field gets a row only when it is set, so only the name always shows.
error writeTemplate(App& app, const sv1::Template& t) {
  if (app.json()) return writeMessage(app, t);
  if (error err = checkTimes(t)) return err;
  std::vector<row> rows;
  rows.push_back({"name", t.name()});
  if (!t.display_name().empty()) rows.push_back({"display name", t.display_name()});
  if (!t.description().empty()) rows.push_back({"description", t.description()});
  if (t.has_default_resources()) rows.push_back({"default size", resourcesText(&t.default_resources())});
  if (t.has_max_resources()) rows.push_back({"largest size", resourcesText(&t.max_resources())});
  if (!t.latest_version().empty()) rows.push_back({"latest version", t.latest_version()});
  if (!t.labels().empty()) rows.push_back({"labels", labelsText(t.labels())});
  if (t.has_create_time()) rows.push_back({"created", timeText(t.create_time())});
  if (t.has_update_time()) rows.push_back({"updated", timeText(t.update_time())});
  if (!t.etag().empty()) rows.push_back({"etag", t.etag()});
  return writeRows(appStdout(app), rows);
}

// The state, image and etag rows are always written; the two size rows appear only in the READY
// state.
error writeTemplateVersion(App& app, const sv1::TemplateVersion& v) {
  if (app.json()) return writeMessage(app, v);
  if (error err = checkTimes(v)) return err;
  std::vector<row> rows;
  rows.push_back({"name", v.name()});
  rows.push_back({"state", versionStateText(v.state())});
  rows.push_back({"image", v.image()});
  // 0 is the enum's default value, so a version with no reason set gets no reason row.
  if (v.state_reason() != 0)
    rows.push_back(
        {"reason", enumSuffix<sv1::TemplateVersionStateReason>(v.state_reason(), "TEMPLATE_VERSION_STATE_REASON_")});
  if (!v.state_message().empty()) rows.push_back({"message", v.state_message()});
  if (v.state() == sv1::TEMPLATE_VERSION_STATE_READY) {
    rows.push_back({"files", sizeText(v.size_bytes())});
    rows.push_back({"smallest disk", sizeText(v.disk_bytes())});
  }
  if (!v.labels().empty()) rows.push_back({"labels", labelsText(v.labels())});
  if (!v.creator().empty()) rows.push_back({"creator", v.creator()});
  if (v.has_create_time()) rows.push_back({"created", timeText(v.create_time())});
  rows.push_back({"etag", v.etag()});
  return writeRows(appStdout(app), rows);
}

// projectCount is the number of leading entries that are the project's templates, because
// templateList appends the built-ins after them. With 3 project templates and 2 built-ins, rows 0
// to 2 are marked project and rows 3 and 4 built-in; --built-in passes 0, so every row is marked
// built-in.
error writeTemplateList(App& app, const sv1::ListTemplatesResponse& resp, int projectCount) {
  if (app.json()) return writeMessage(app, resp);
  std::vector<std::vector<std::string>> items;
  for (int i = 0; i < resp.templates_size(); i++) {
    const auto& t = resp.templates(i);
    items.push_back({lastSegment(t.name()), i < projectCount ? "project" : "built-in", t.display_name(),
                     t.has_default_resources() ? resourcesText(&t.default_resources()) : ""});
  }
  if (error err = writeTable(appStdout(app), {"ID", "KIND", "DISPLAY NAME", "DEFAULT SIZE"}, items)) return err;
  return nextPageHint(app, resp.next_page_token());
}

// A table of versions, followed by the next-page note from the response's token.
error writeTemplateVersionList(App& app, const sv1::ListTemplateVersionsResponse& resp) {
  if (app.json()) return writeMessage(app, resp);
  if (error err = checkTimes(resp)) return err;
  std::vector<std::vector<std::string>> items;
  for (const auto& v : resp.template_versions())
    items.push_back({lastSegment(v.name()), versionStateText(v.state()), v.image(),
                     timeText(v.has_create_time() ? &v.create_time() : nullptr)});
  if (error err = writeTable(appStdout(app), {"ID", "STATE", "IMAGE", "CREATED"}, items)) return err;
  return nextPageHint(app, resp.next_page_token());
}

// Prints the deleted resource's name, escaped as a line of text, or as {"name":...} in JSON mode.
// The name is encoded alone, and any trailing newlines encodeJSON leaves are stripped so the
// quoted string sits inside the braces: for name "t" the line is {"name":"t"}.
error writeDeleted(App& app, const std::string& name) {
  if (!app.json()) return appStdout(app).write(escapeControls(name) + "\n");
  std::string quoted;
  if (error err = encodeJSON(nlohmann::ordered_json(name), quoted)) return err;
  while (!quoted.empty() && quoted.back() == '\n') quoted.pop_back();
  return appStdout(app).write("{\"name\":" + quoted + "}\n");
}

// Labels are parsed before the client is opened, so a malformed label fails without a connection.
// The template is created in the client's project, and a failed call is returned together with the
// request id.
error templateCreate(App& app, const templateCreateOptions& o) {
  std::map<std::string, std::string> labels;
  if (error err = parseLabels("label", o.labels, labels)) return err;
  std::unique_ptr<client::Client> c;
  if (error err = sandboxClient(app, c)) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  sv1::CreateTemplateRequest req;
  req.set_parent(c->Project);
  req.set_template_id(o.id);
  auto* t = req.mutable_template_();
  t->set_display_name(o.displayName);
  t->set_description(o.description);
  t->mutable_labels()->insert(labels.begin(), labels.end());
  req.set_request_id(requestID);
  sv1::Template created;
  if (error err = client::call(*c, app.ctx, &sv1::TemplateService::Stub::CreateTemplate, req, &created))
    return client::MutationError(err, requestID);
  return writeTemplate(app, created);
}

// An empty id is refused before the client is opened; getTemplate then tries the built-in and the
// project's template in turn.
error templateGet(App& app, const templateGetOptions& o) {
  if (o.template_.empty()) return usageError("an empty id names no template");
  std::unique_ptr<client::Client> c;
  if (error err = sandboxClient(app, c)) return err;
  clientCloser closer{c};
  sv1::Template t;
  if (error err = getTemplate(*c, app.ctx, o.template_, t)) return err;
  return writeTemplate(app, t);
}

// Lists the project's templates and, on the first page, appends every built-in. Two usage errors
// come before any connection: an empty project argument, and a project given together with
// --built-in.
error templateList(App& app, const templateListOptions& o) {
  bool given = o.projectGiven;
  if (given && o.project.empty())
    return usageError("an empty project names nothing; leave it out to list the configured project's templates");
  if (given && o.builtIn) return usageError("--built-in lists the built-in templates alone; leave out the project");
  std::unique_ptr<client::Client> c;
  if (error err = sandboxClient(app, c)) return err;
  clientCloser closer{c};

  sv1::ListTemplatesResponse resp;
  // The empty parent lists the built-ins alone, with the user's paging, and every row is marked
  // built-in.
  if (o.builtIn) {
    if (error err = listTemplates(*c, app.ctx, "", o.filter, o.orderBy, o.pageSize, o.pageToken, o.all, resp))
      return err;
    return writeTemplateList(app, resp, 0);
  }

  // When no project was given, the argument is ignored and the configured project, or
  // projects/default, is used.
  std::string parent = templateProject(*c, given, given ? o.project : "");
  if (error err = listTemplates(*c, app.ctx, parent, o.filter, o.orderBy, o.pageSize, o.pageToken, o.all, resp)) {
    int code = client::FromError(err)->Code;
    // The fallback applies only on the first page, with no project given, when c->DefaultProject
    // is set and the list is denied or not found; in every other case the error is returned.
    bool unreadableDefault = o.pageToken.empty() && !given && c->DefaultProject &&
                             (code == client::codes::PERMISSION_DENIED || code == client::codes::NOT_FOUND);
    if (!unreadableDefault) return err;
    // The note goes to stderr, and only outside JSON mode.
    if (!app.json()) {
      if (error werr = appStderr(app).write(
              "The default project cannot be read (" + client::CodeName(code) +
              "), so only the built-in templates are listed: pass --project or set KOVRA_PROJECT to list a "
              "project's templates too.\n"))
        return werr;
    }
    // Clearing also drops any next-page token, so no next-page note is printed and only the
    // built-ins follow.
    resp.Clear();
  }
  // Counted before the built-ins are appended; writeTemplateList marks this many leading rows as
  // project templates.
  int projectCount = resp.templates_size();

  // Built-ins follow only on the first page; a page token continues the project's templates alone.
  if (o.pageToken.empty()) {
    sv1::ListTemplatesResponse builtIns;
    // Page size 0, no token and all set fetch every built-in, whatever --page-size says; --filter
    // and --order-by still apply.
    if (error err = listTemplates(*c, app.ctx, "", o.filter, o.orderBy, 0, "", true, builtIns)) return err;
    // Only the templates are moved over, so resp keeps the project list's next-page token and the
    // note continues the project's templates.
    for (auto& t : *builtIns.mutable_templates()) *resp.add_templates() = std::move(t);
  }
  return writeTemplateList(app, resp, projectCount);
}

// Builds the template and its update mask from the flags cmd reports as changed. The mask is
// checked before the client is opened, and the etag is always set, empty when --etag is not given.
error templateUpdate(App& app, command::Command& cmd, const templateUpdateOptions& o) {
  sv1::UpdateTemplateRequest req;
  auto* t = req.mutable_template_();
  t->set_etag(o.labels.etag);
  auto* mask = req.mutable_update_mask();
  if (cmd.changed("display-name")) {
    t->set_display_name(o.displayName);
    mask->add_paths("display_name");
  }
  if (cmd.changed("description")) {
    t->set_description(o.description);
    mask->add_paths("description");
  }
  // --clear-labels alone also writes labels; the map o.labels.parse returns is written whole under
  // the labels path.
  if (cmd.changed("label") || o.labels.clearLabels) {
    std::map<std::string, std::string> labels;
    if (error err = o.labels.parse(cmd, labels)) return err;
    t->mutable_labels()->insert(labels.begin(), labels.end());
    mask->add_paths("labels");
  }
  // For example, `template update t` with no flags would change nothing and is refused.
  if (mask->paths_size() == 0)
    return usageError(quotedPath(cmd) +
                      " writes at least one of --display-name, --description, --label and --clear-labels");
  std::unique_ptr<client::Client> c;
  // clientAndName writes the resolved name straight into the template inside the request.
  if (error err = clientAndName(app, o.template_, "templates", c, *t->mutable_name())) return err;
  clientCloser closer{c};
  req.set_request_id(client::RequestID(o.labels.requestID));
  sv1::Template updated;
  if (error err = client::call(*c, app.ctx, &sv1::TemplateService::Stub::UpdateTemplate, req, &updated)) return err;
  return writeTemplate(app, updated);
}

// writeDeleted prints req.name(), the name clientAndName resolved, not the argument as typed.
error templateDelete(App& app, const templateDeleteOptions& o) {
  std::unique_ptr<client::Client> c;
  sv1::DeleteTemplateRequest req;
  if (error err = clientAndName(app, o.template_, "templates", c, *req.mutable_name())) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  req.set_request_id(requestID);
  req.set_etag(o.etag);
  google::protobuf::Empty empty;
  if (error err = client::call(*c, app.ctx, &sv1::TemplateService::Stub::DeleteTemplate, req, &empty))
    return client::MutationError(err, requestID);
  return writeDeleted(app, req.name());
}

// Checks --image, --wait, the labels and the registry credential before opening the client, then
// creates the version under the template and hands the operation to finishResourceOperation, with
// the version written by reference as in snapshot creation.
error templateVersionCreate(App& app, command::Command& cmd, const templateVersionCreateOptions& o) {
  if (o.image.empty()) return usageError("--image names the OCI image to build, for example python:3.12-slim");
  if (o.wait < Duration::zero()) return usageError("--wait takes a duration of 0 or more, not " + durationText(o.wait));
  std::map<std::string, std::string> labels;
  if (error err = parseLabels("label", o.labels, labels)) return err;
  sv1::CreateTemplateVersionRequest req;
  auto* v = req.mutable_template_version();
  v->set_image(o.image);
  v->mutable_labels()->insert(labels.begin(), labels.end());
  sv1::ImageCredential credential;
  bool hasCredential = false;
  // credential reads the login flags through cmd; when hasCredential stays false, the request
  // carries no image credential.
  if (error err = o.login.credential(app, cmd, credential, hasCredential)) return err;
  if (hasCredential) *v->mutable_image_credential() = std::move(credential);

  std::unique_ptr<client::Client> c;
  // The template's resolved name is the parent of the new version.
  if (error err = clientAndName(app, o.template_, "templates", c, *req.mutable_parent())) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  // An empty id is sent as is when no version id argument was given.
  req.set_template_version_id(o.id);
  req.set_request_id(requestID);
  google::longrunning::Operation op;
  if (error err = client::call(*c, app.ctx, &sv1::TemplateService::Stub::CreateTemplateVersion, req, &op))
    return client::MutationError(err, requestID);
  sv1::TemplateVersion version;
  return finishResourceOperation(
      app, app.ctx, *c, op, o.wait, requestID, [&] { return writeTemplateVersion(app, version); }, "template version",
      version);
}

// The template is resolved and the client opened before the version is named, so an empty version
// is reported after connecting, and the closer closes the client on that return.
error templateVersionGet(App& app, const templateVersionOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string templateName;
  if (error err = clientAndName(app, o.template_, "templates", c, templateName)) return err;
  clientCloser closer{c};
  sv1::GetTemplateVersionRequest req;
  if (error err = versionName(templateName, o.version, *req.mutable_name())) return err;
  sv1::TemplateVersion version;
  if (error err = client::call(*c, app.ctx, &sv1::TemplateService::Stub::GetTemplateVersion, req, &version)) return err;
  return writeTemplateVersion(app, version);
}

// Gets one page or every page of versions under the resolved template, then writes the table.
error templateVersionList(App& app, const templateVersionListOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string templateName;
  if (error err = clientAndName(app, o.template_, "templates", c, templateName)) return err;
  clientCloser closer{c};
  sv1::ListTemplateVersionsResponse all;
  std::function<error(const std::string&, sv1::ListTemplateVersionsResponse&)> fetch =
      [&](const std::string& token, sv1::ListTemplateVersionsResponse& page) {
        sv1::ListTemplateVersionsRequest req;
        req.set_parent(templateName);
        req.set_page_size(o.list.pageSize);
        req.set_page_token(token);
        req.set_filter(o.list.filter);
        req.set_order_by(o.list.orderBy);
        return client::call(*c, app.ctx, &sv1::TemplateService::Stub::ListTemplateVersions, req, &page);
      };
  if (error err = pageThrough(o.list.pageToken, o.list.all, fetch, all)) return err;
  return writeTemplateVersionList(app, all);
}

// Labels are parsed before the client is opened. The mask is always just labels, so the update
// replaces the version's whole label set and nothing else.
error templateVersionUpdate(App& app, command::Command& cmd, const templateVersionUpdateOptions& o) {
  std::map<std::string, std::string> labels;
  if (error err = o.labels.parse(cmd, labels)) return err;
  std::unique_ptr<client::Client> c;
  std::string templateName;
  if (error err = clientAndName(app, o.template_, "templates", c, templateName)) return err;
  clientCloser closer{c};
  sv1::UpdateTemplateVersionRequest req;
  auto* v = req.mutable_template_version();
  if (error err = versionName(templateName, o.version, *v->mutable_name())) return err;
  v->mutable_labels()->insert(labels.begin(), labels.end());
  v->set_etag(o.labels.etag);
  req.mutable_update_mask()->add_paths("labels");
  req.set_request_id(client::RequestID(o.labels.requestID));
  sv1::TemplateVersion updated;
  if (error err = client::call(*c, app.ctx, &sv1::TemplateService::Stub::UpdateTemplateVersion, req, &updated))
    return err;
  return writeTemplateVersion(app, updated);
}

// Resolves the template, names the version, sends the delete with the etag and request id, and
// prints the version's full name.
error templateVersionDelete(App& app, const templateVersionDeleteOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string templateName;
  if (error err = clientAndName(app, o.template_, "templates", c, templateName)) return err;
  clientCloser closer{c};
  sv1::DeleteTemplateVersionRequest req;
  if (error err = versionName(templateName, o.version, *req.mutable_name())) return err;
  std::string requestID = client::RequestID(o.requestID);
  req.set_request_id(requestID);
  req.set_etag(o.etag);
  google::protobuf::Empty empty;
  if (error err = client::call(*c, app.ctx, &sv1::TemplateService::Stub::DeleteTemplateVersion, req, &empty))
    return client::MutationError(err, requestID);
  return writeDeleted(app, req.name());
}

// The options sit in a shared_ptr that run captures, so the flags bound to its fields outlive this
// function.
std::unique_ptr<command::Command> templateCreateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("create [template-id]", "Create a template in the project");
  cmd->description =
      "Create a template in the project. It has no versions until kovra template version\n"
      "create adds one. Without an id the service generates one. The command is safe to\n"
      "repeat with the same --request-id.";
  cmd->args = rangeArgs(0, 1);
  auto o = std::make_shared<templateCreateOptions>();
  auto& f = cmd->flags();
  f.String(&o->displayName, "display-name", 0, "", "a short name, at most 63 characters (default: the id)");
  f.String(&o->description, "description", 0, "", "what the template holds, at most 1,024 characters");
  f.StringArray(&o->labels, "label", 0, "a label as key=value; repeat for more");
  addMutationFlags(*cmd, &o->requestID, nullptr);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->id = args.empty() ? "" : args[0];
    return templateCreate(app, *o);
  };
  return cmd;
}

namespace {

std::unique_ptr<command::Command> templateGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "get <template>", "Show a template: a built-in or a project template by its id, or any template by its name");
  cmd->description =
      "Show a template. A bare id names the built-in template with that id (default,\n"
      "browser) when there is one, else the project's template with that id. The project\n"
      "is --project, KOVRA_PROJECT or the profile's, else your default project.\n"
      "templates/{template} names a built-in only; a full name, such as\n"
      "projects/{project}/templates/{template}, is sent as written.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<templateGetOptions>();
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->template_ = args[0];
    return templateGet(app, *o);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<command::Command> templateListCommand(App& app) {
  auto cmd =
      std::make_unique<command::Command>("list [project]", "List the project's templates, then the built-in templates");
  cmd->description =
      "List the templates of a project, then the built-in templates. The project is the\n"
      "argument, else --project, KOVRA_PROJECT or the profile's, else your default\n"
      "project. --page-size, --page-token and --all page through the project's\n"
      "templates: the built-ins follow them once, on the first page (with --all, after\n"
      "the last), and a page token continues the project's templates alone. --filter\n"
      "and --order-by apply to both; --filter takes labels.<key> and create_time.\n"
      "--built-in lists the built-in templates alone. With no project set, a default\n"
      "project that cannot be read lists the built-in templates alone.";
  cmd->args = rangeArgs(0, 1);
  auto o = std::make_shared<templateListOptions>();
  auto& f = cmd->flags();
  f.String(&o->filter, "filter", 0, "", "a filter, for example 'labels.team = \"ml\"'");
  f.String(&o->orderBy, "order-by", 0, "", "name or create_time, each optionally with desc (default name)");
  f.Int32(&o->pageSize, "page-size", 0, 0,
          "at most this many of the project's templates on a page, 1 to 200 (default 50)");
  f.String(&o->pageToken, "page-token", 0, "",
           "the next page token a previous list printed: the project's next templates");
  f.Bool(&o->all, "all", 0, false, "every page of the project's templates, not only the first");
  f.Bool(&o->builtIn, "built-in", 0, false, "list the built-in templates alone");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    // Presence of the argument sets projectGiven, so `template list ""` counts as a given but
    // empty project and templateList refuses it.
    o->projectGiven = !args.empty();
    o->project = args.empty() ? "" : args[0];
    return templateList(app, *o);
  };
  return cmd;
}

// run passes the command itself so that templateUpdate can ask which flags were changed.
std::unique_ptr<command::Command> templateUpdateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("update <template>",
                                                "Change a project template's display name, description or labels");
  cmd->description =
      "Change a template of the project: the flags given are written, each replacing its\n"
      "whole value. The template is a bare id in the project, or its name.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<templateUpdateOptions>();
  auto& f = cmd->flags();
  f.String(&o->displayName, "display-name", 0, "", "a short name, at most 63 characters (empty: the id)");
  f.String(&o->description, "description", 0, "", "what the template holds, at most 1,024 characters");
  addLabelUpdateFlags(*cmd, o->labels, "template");
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    o->template_ = args[0];
    return templateUpdate(app, self, *o);
  };
  return cmd;
}

// --etag and --request-id come from addDeleteFlags; there is no --wait.
std::unique_ptr<command::Command> templateDeleteCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("delete <template>", "Delete a project template and its versions");
  cmd->description =
      "Delete a template of the project and its versions. Sandboxes created from them keep\n"
      "running, and start again from the image they were created from. The id stays\n"
      "taken.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<templateDeleteOptions>();
  addDeleteFlags(*cmd, &o->etag, &o->requestID, "template");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->template_ = args[0];
    return templateDelete(app, *o);
  };
  return cmd;
}

// One or two arguments: the template, then an optional version id.
std::unique_ptr<command::Command> templateVersionCreateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "create <template> [version-id] --image <reference>",
      "Create a version of a project template from an OCI image and wait until it is built");
  cmd->description =
      "Create a version of a template of the project from an OCI image, such as\n"
      "python:3.12-slim or registry.example.com/acme/lint:1.4, and wait until the image is built. A tag\n"
      "is resolved to its digest. A private image takes --image-username and its password\n"
      "on stdin with --image-password-stdin. The command is safe to repeat with the same\n"
      "--request-id. With --wait 0 it prints the operation at once; kovra operation wait\n"
      "waits for it.";
  cmd->args = rangeArgs(1, 2);
  auto o = std::make_shared<templateVersionCreateOptions>();
  auto& f = cmd->flags();
  f.String(&o->image, "image", 0, "", "the OCI image to build the version from (required)");
  addImageLoginFlags(*cmd, o->login);
  f.StringArray(&o->labels, "label", 0, "a label as key=value; repeat for more");
  addMutationFlags(*cmd, &o->requestID, &o->wait);
  // The command is passed on so the login flags can be read for the image credential.
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    o->template_ = args[0];
    o->id = args.size() > 1 ? args[1] : "";
    return templateVersionCreate(app, self, *o);
  };
  return cmd;
}

namespace {

// Exactly two arguments: the template, and the version as an id or a full name.
std::unique_ptr<command::Command> templateVersionGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <template> <version>", "Show a version of a project template");
  cmd->args = exactArgs(2);
  auto o = std::make_shared<templateVersionOptions>();
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->template_ = args[0];
    o->version = args[1];
    return templateVersionGet(app, *o);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<command::Command> templateVersionListCommand(App& app) {
  auto cmd =
      std::make_unique<command::Command>("list <template>", "List the versions of a project template, newest first");
  cmd->description =
      "List the versions of a template of the project. --filter takes state, labels.<key> and create_time.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<templateVersionListOptions>();
  addListFlags(*cmd, o->list, true);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->template_ = args[0];
    return templateVersionList(app, *o);
  };
  return cmd;
}

// Only the labels can be changed; addLabelUpdateFlags binds them together with the etag and
// request id in o->labels.
std::unique_ptr<command::Command> templateVersionUpdateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("update <template> <version>", "Replace the labels of a version");
  cmd->args = exactArgs(2);
  auto o = std::make_shared<templateVersionUpdateOptions>();
  addLabelUpdateFlags(*cmd, o->labels, "version");
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    o->template_ = args[0];
    o->version = args[1];
    return templateVersionUpdate(app, self, *o);
  };
  return cmd;
}

// Takes the same --etag and --request-id flags as the template delete.
std::unique_ptr<command::Command> templateVersionDeleteCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("delete <template> <version>",
                                                "Delete a version; sandboxes created from it keep its image");
  cmd->args = exactArgs(2);
  auto o = std::make_shared<templateVersionDeleteOptions>();
  addDeleteFlags(*cmd, &o->etag, &o->requestID, "version");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->template_ = args[0];
    o->version = args[1];
    return templateVersionDelete(app, *o);
  };
  return cmd;
}

// The version subgroup; each of its commands takes the template as its first argument.
std::unique_ptr<command::Command> templateVersionCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "version", "Create, read, relabel and delete the versions of a project template, built from OCI images");
  group->add(templateVersionCreateCommand(app));
  group->add(templateVersionGetCommand(app));
  group->add(templateVersionListCommand(app));
  group->add(templateVersionUpdateCommand(app));
  group->add(templateVersionDeleteCommand(app));
  return group;
}

// The top-level group: five template commands plus the version subgroup.
std::unique_ptr<command::Command> templateCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "template",
      "Read the templates sandboxes are created from, and manage a project's own templates and their versions");
  group->add(templateCreateCommand(app));
  group->add(templateGetCommand(app));
  group->add(templateListCommand(app));
  group->add(templateUpdateCommand(app));
  group->add(templateDeleteCommand(app));
  group->add(templateVersionCommand(app));
  return group;
}

}  // namespace kovra::cli
