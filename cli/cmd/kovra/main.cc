// The entry point: builds the process hooks, runs the command line and exits
// with the run's status.
#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/internal/base/proxy.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/root.h"
#include "cli/internal/client/client.h"

namespace {

// Standard input, output and error that the process was started without are
// opened read-only on the null device: the numbers are taken, so no
// descriptor a library opens later takes them and receives the program's
// output, and every write to them fails, so a command whose output or error
// has nowhere to go ends with that write error and status 1, as any failed
// write does.
void openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// The libraries' own log lines would mix with the program's messages on
// standard error (and break its JSON errors): every failure they log also
// comes back to the program as a status, which it reports itself.
void silenceLibraryLogs() {
  gpr_set_log_function([](gpr_log_func_args*) {});
  google::protobuf::SetLogHandler(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  openMissingStandardDescriptors();
  // Before any thread starts: the environment is changed here only.
  kovra::leaveProxyChoiceToProgram();
  // No way out ends in an abort: an exception that escapes a thread (or
  // this function) ends the program as an error, with status 1.
  kovra::cli::endFailuresWithStatus1();
  silenceLibraryLogs();
  // A failed write is an error value like any other, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  kovra::cli::usePrebuiltCompletionScripts(kovra::cli::prebuiltCompletionScript);
  // The process ends with _exit right after the command: a client of
  // one-shot calls need not shut its connection down before that.
  kovra::client::leaveChannelsAtExit();
  std::vector<std::string> words(argv + 1, argv + argc);
  int status = kovra::cli::Run(words, kovra::cli::ProcessEnvironment());
  // Everything the run wrote went out through its own writes, and every
  // terminal mode it changed is back: what exit would still do is destroy
  // the libraries' static objects, which touches pages all over the
  // program for nothing.
  std::fflush(nullptr);
  _exit(status);
}
