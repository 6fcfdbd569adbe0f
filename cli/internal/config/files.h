// File-system steps shared by the configuration files and the credentials
// lock: creating the configuration directory, replacing a file whole through
// a temporary file, and the text of a failed system call.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/base/errors.h"

namespace kovra::config {

// The system's text for errnum, its first letter in lower case.
std::string systemReason(int errnum);

// "<op> <path>: <reason>", the reason being the system's text for errnum in
// lower case ("open /d/x: permission denied").
std::string systemErrorText(std::string_view op, std::string_view path, int errnum);

// Creates dir and its missing parents with mode 0700; an existing directory
// is left as it is. Failure: "Cannot create %s: %v.".
error createDirectory(const std::string& dir);

// Replaces path with data: a temporary ".<base>.<random>" beside it, mode
// 0600, written, synced, closed and renamed over path. The temporary file is
// removed on every failure. Failure: "Cannot write %s: %v." with path.
error replaceFile(const std::string& path, std::string_view data);

}  // namespace kovra::config
