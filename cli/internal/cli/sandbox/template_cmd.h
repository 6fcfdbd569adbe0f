// The `template` command family: the built-in and project templates that
// sandboxes are created from, a project template's versions built from OCI
// images, the lookups (built-in first, then the project), the joined list of
// project and built-in templates, and their views.
#pragma once

#include <memory>
#include <string>

#include "cli/internal/base/errors.h"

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
[[nodiscard]] error versionName(const std::string& templateName, const std::string& version, std::string& out);

// Views: proto JSON, or rows and tables.
[[nodiscard]] error writeTemplate(App& app, const sandbox::v1::Template& t);
[[nodiscard]] error writeTemplateVersion(App& app, const sandbox::v1::TemplateVersion& v);
// The first projectCount templates are the project's, the rest built-ins.
[[nodiscard]] error writeTemplateList(App& app, const sandbox::v1::ListTemplatesResponse& resp, int projectCount);
[[nodiscard]] error writeTemplateVersionList(App& app, const sandbox::v1::ListTemplateVersionsResponse& resp);
// The name of a deleted template or version: the bare name, or in JSON mode
// the one line {"name":"…"}.
[[nodiscard]] error writeDeleted(App& app, const std::string& name);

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
