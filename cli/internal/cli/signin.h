// Sign-in pieces of the command layer that the process hooks need: opening
// the user's browser on an address.
#pragma once

#include <string>

#include "cli/internal/base/errors.h"

namespace kovra::cli {

// Starts the system's opener of web addresses with the address as its one
// argument (no shell), without waiting for it; a task reaps the child. Only
// absolute http and https addresses are opened.
error openBrowser(const std::string& url);

}  // namespace kovra::cli
