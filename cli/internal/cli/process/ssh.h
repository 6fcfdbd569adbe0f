// The SSH family's pieces that the frame needs: the askpass mode, in which the
// program answers the SSH client's password prompt.
#pragma once

#include <string>
#include <vector>

#include "cli/internal/cli/frame/app.h"

namespace kovra::cli {

// Answers the SSH client's prompt (the command-line words) with
// KOVRA_SSH_ASKPASS_PASSWORD; gives the process's exit status.
int runAskpass(const std::vector<std::string>& words, Environment& env);

}  // namespace kovra::cli
