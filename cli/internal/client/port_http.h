// The probe of a sandbox port's address: one GET with the client's
// credential in Kovra-Authorization, whose HTTP status the caller judges.
#pragma once

#include <string>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"

namespace kovra::client {

class Client;

// The HTTP status of one GET of url. Not retried; a transport failure comes
// back as it is.
error GetPortStatus(const Client& c, const ContextPtr& ctx, const std::string& url, int& status);

}  // namespace kovra::client
