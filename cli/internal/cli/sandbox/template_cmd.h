// The `template` command family: the built-in and project templates that
// sandboxes are created from, a project template's versions built from OCI
// images, the lookups (built-in first, then the project), the joined list of
// project and built-in templates, and their views.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/flags/image_login.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/resource_ops.h"

namespace kovra::sandbox::v1 {
class Template;
class TemplateVersion;
class ListTemplatesResponse;
class ListTemplateVersionsResponse;
}  // namespace kovra::sandbox::v1

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The project path whose templates are listed and looked up: the project
// argument expanded against the client's organization (given says whether
// there is one), else the client's project path, else projects/default; a
// path without a slash gets "projects/" in front.
std::string templateProject(const client::Client& c, bool given, const std::string& project);

// The name of a version: a version argument holding a slash as written, else
// the template's name, "/versions/" and the id. An empty id is a usage error.
error versionName(const std::string& templateName, const std::string& version, std::string& out);

// Views: proto JSON, or rows and tables.
error writeTemplate(App& app, const sandbox::v1::Template& t);
error writeTemplateVersion(App& app, const sandbox::v1::TemplateVersion& v);
// The first projectCount templates are the project's, the rest built-ins.
error writeTemplateList(App& app, const sandbox::v1::ListTemplatesResponse& resp, int projectCount);
error writeTemplateVersionList(App& app, const sandbox::v1::ListTemplateVersionsResponse& resp);
// The name of a deleted template or version: the bare name, or in JSON mode
// the one line {"name":"…"}.
error writeDeleted(App& app, const std::string& name);

// The flags of template create and update.
struct templateFields {
  std::string displayName;
  std::string description;
};

// `template create [template-id]` (an empty id: the service picks one).
struct templateCreateOptions : templateFields {
  std::string id;
  std::vector<std::string> labels;
  std::string requestID;
};

struct templateGetOptions {
  std::string template_;
};

// The list flags, --built-in and the optional project argument.
struct templateListOptions : listOptions {
  bool builtIn = false;
  std::string project;
  bool projectGiven = false;
};

struct templateUpdateOptions : templateFields {
  std::string template_;
  labelUpdateOptions labels;
};

struct templateDeleteOptions {
  std::string template_;
  std::string etag;
  std::string requestID;
};

// `template version create <template> [version-id]` and its flags.
struct templateVersionCreateOptions {
  std::string template_;
  std::string id;
  std::string image;
  imageLogin login;
  std::vector<std::string> labels;
  std::string requestID;
  Duration wait{0};
};

// One version of a template.
struct templateVersionOptions {
  std::string template_;
  std::string version;
};

struct templateVersionListOptions {
  std::string template_;
  listOptions list;
};

struct templateVersionUpdateOptions {
  std::string template_;
  std::string version;
  labelUpdateOptions labels;
};

struct templateVersionDeleteOptions {
  std::string template_;
  std::string version;
  std::string etag;
  std::string requestID;
};

error templateCreate(App& app, const templateCreateOptions& o);
// A bare id is looked up among the built-ins first, then in the project.
error templateGet(App& app, const templateGetOptions& o);
// The project's templates, then the built-ins (or the built-ins alone).
error templateList(App& app, const templateListOptions& o);
// Writes the fields whose flags cmd was given; none is a usage error.
error templateUpdate(App& app, command::Command& cmd, const templateUpdateOptions& o);
error templateDelete(App& app, const templateDeleteOptions& o);
// cmd carries the image login's given-marks.
error templateVersionCreate(App& app, command::Command& cmd, const templateVersionCreateOptions& o);
error templateVersionGet(App& app, const templateVersionOptions& o);
error templateVersionList(App& app, const templateVersionListOptions& o);
error templateVersionUpdate(App& app, command::Command& cmd, const templateVersionUpdateOptions& o);
error templateVersionDelete(App& app, const templateVersionDeleteOptions& o);

// The `template` group and its subcommands (get is built inside the group).
std::unique_ptr<command::Command> templateCommand(App& app);
std::unique_ptr<command::Command> templateCreateCommand(App& app);
std::unique_ptr<command::Command> templateListCommand(App& app);
std::unique_ptr<command::Command> templateUpdateCommand(App& app);
std::unique_ptr<command::Command> templateDeleteCommand(App& app);
std::unique_ptr<command::Command> templateVersionCommand(App& app);
std::unique_ptr<command::Command> templateVersionCreateCommand(App& app);
std::unique_ptr<command::Command> templateVersionListCommand(App& app);
std::unique_ptr<command::Command> templateVersionUpdateCommand(App& app);
std::unique_ptr<command::Command> templateVersionDeleteCommand(App& app);

}  // namespace kovra::cli
