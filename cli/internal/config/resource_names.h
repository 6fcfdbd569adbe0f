// Resource names: the project path a client acts in, and the full name of a
// resource given on the command line as a bare id or a full name.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/base/errors.h"

namespace kovra::config {

// The full name of value in collection under the project path: a value that
// holds "/" is already a full name; an empty value or a bare id without a
// project path is a plain error.
error ResourceName(std::string_view projectPath, std::string_view collection, std::string_view value, std::string& out);

// The project path from the project setting and the organization (empty or
// "organizations/<id>").
std::string ExpandProject(std::string_view project, std::string_view organization);

}  // namespace kovra::config
