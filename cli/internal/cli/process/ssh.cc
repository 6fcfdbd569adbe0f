#include "cli/internal/cli/process/ssh.h"

#include "cli/internal/base/text.h"

namespace kovra::cli {

int runAskpass(const std::vector<std::string>& words, Environment& env) {
  std::string prompt;
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) prompt += ' ';
    prompt += words[i];
  }
  std::string password = env.Getenv ? env.Getenv("KOVRA_SSH_ASKPASS_PASSWORD") : std::string();
  if (!password.empty() && lower(prompt).find("password") != std::string::npos) {
    if (env.Stdout->write(password + "\n")) return 1;
    return 0;
  }
  env.Stderr->write("kovra: the SSH prompt " + quote(prompt) + " is not answered\n");
  return 1;
}

}  // namespace kovra::cli
