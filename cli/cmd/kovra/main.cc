// The entry point: builds the process hooks, runs the command line and exits
// with the run's status.
#include <csignal>
#include <string>
#include <vector>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/root.h"

int main(int argc, char** argv) {
  // A failed write is an error value like any other, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> words(argv + 1, argv + argc);
  return kovra::cli::Run(words, kovra::cli::ProcessEnvironment());
}
