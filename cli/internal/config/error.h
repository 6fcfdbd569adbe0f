// The settings layer's user-facing failure, and the raw values of the global
// flags that the settings are resolved from.
#pragma once

#include <string>

#include "cli/internal/base/errors.h"

namespace kovra::config {

// A user-facing message; usage marks a wrong use of the command line, which
// the run exits with status 2 for (any other Error gives 1).
class Error final : public Failure {
 public:
  Error(std::string message, bool usage) : Message(std::move(message)), Usage(usage) {}
  std::string message() const override { return Message; }

  std::string Message;
  bool Usage = false;
};

inline error userError(std::string message) { return make<Error>(std::move(message), false); }
// A usage error (exit status 2): the one way every layer makes one.
inline error usageError(std::string message) { return make<Error>(std::move(message), true); }

// The global flags as given, empty when not given.
struct Flags {
  std::string Profile;
  std::string Project;
  std::string Organization;
  std::string Environment;
};

}  // namespace kovra::config
