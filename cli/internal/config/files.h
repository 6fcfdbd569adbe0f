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

// The name a write to path ends at: symbolic links in its last component are
// followed, a relative one from the link's own directory, through chains of
// links, to a name that is not a link (and may not exist yet). Gives 0, or
// the errno of a link that cannot be read or of too many links (ELOOP).
int followLinks(const std::string& path, std::string& out);

// Replaces path with data: a temporary ".<base>.<random>" beside it, mode
// 0600, written, synced, closed and renamed over path. When path is a
// symbolic link, the file it leads to is replaced (its temporary file beside
// that file) and the link stays. The temporary file is removed on every
// failure, and when a signal ends the program while it exists. Failure:
// "Cannot write %s: %v." with path.
error replaceFile(const std::string& path, std::string_view data);

}  // namespace kovra::config
