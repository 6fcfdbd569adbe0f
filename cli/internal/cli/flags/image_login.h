// The registry login of a private image: a user name flag and a switch that
// reads the password (or token) from standard input, which is never taken
// from a terminal, never kept and never printed.
#pragma once

#include <string>

#include "cli/internal/base/errors.h"

namespace kovra::sandbox::v1 {
class ImageCredential;
}  // namespace kovra::sandbox::v1

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

struct imageLogin {
  std::string username;
  bool passwordStdin = false;

  // The credential of the flags given on cmd: set stays false when neither
  // flag was given. Reads the password from the run's standard input.
  error credential(App& app, command::Command& cmd, sandbox::v1::ImageCredential& out, bool& set) const;
};

// Declares --image-username and --image-password-stdin.
void addImageLoginFlags(command::Command& cmd, imageLogin& login);

}  // namespace kovra::cli
