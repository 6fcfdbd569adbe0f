/*
 * Turns a bare id into a full resource name inside a project, and adds the organization to a
 * project path.
 */
#include "cli/internal/config/resource_names.h"

#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"

namespace kovra::config {

error ResourceName(std::string_view projectPath, std::string_view collection, std::string_view value,
                   std::string& out) {
  // Any slash means a full name, returned unchanged.
  if (value.find('/') != std::string_view::npos) {
    out = std::string(value);
    return nullptr;
  }
  if (value.empty()) return newError("an empty id names nothing");
  if (projectPath.empty()) {
    return newError(quoteGiven(value) +
                    " is a bare id and no project is set to find it in: pass --project (or set KOVRA_PROJECT), or "
                    "write the full name, for example projects/{project}/" +
                    std::string(collection) + "/" + std::string(value));
  }
  std::string path(projectPath);
  // Project "p1", collection "sandboxes", value "s1" gives "projects/p1/sandboxes/s1".
  if (path.find('/') == std::string::npos) path = "projects/" + path;
  out = path + "/" + std::string(collection) + "/" + std::string(value);
  return nullptr;
}

std::string ExpandProject(std::string_view projectIn, std::string_view organization) {
  std::string project(trimSpace(projectIn));
  if (organization.empty()) return project;
  std::string org(organization);
  // With organization "O": "" gives "O/projects/default", "p" gives "O/projects/p", and
  // "projects/p" gives "O/projects/p"; any longer path stays as given.
  if (project.empty()) return org + "/projects/default";
  if (project.find('/') == std::string::npos) return org + "/projects/" + project;
  constexpr std::string_view prefix = "projects/";
  if (project.compare(0, prefix.size(), prefix) == 0 && project.find('/', prefix.size()) == std::string::npos) {
    return org + "/" + project;
  }
  return project;
}

}  // namespace kovra::config
