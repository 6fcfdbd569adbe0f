/*
 * Opens a web address in the user's browser. openableAddress first limits it to an absolute http
 * or https address with a host and no spaces or control bytes. openBrowser then starts xdg-open
 * directly through posix_spawnp, with no shell, and passes the address as its only argument. A
 * detached thread reaps the child, so the caller returns without waiting.
 */
#include "cli/internal/cli/signin.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "cli/internal/base/text.h"

extern char** environ;

namespace kovra::cli {
namespace {

// An absolute http or https address with a host, and nothing an opener
// could take for an option or a second word.
bool openableAddress(const std::string& url) {
  std::string l = lower(url.substr(0, 8));
  size_t rest;
  if (l.rfind("https://", 0) == 0) {
    rest = 8;
  } else if (l.rfind("http://", 0) == 0) {
    rest = 7;
  } else {
    return false;
  }
  if (url.size() <= rest || url[rest] == '/') return false;
  // Any space or control byte anywhere is refused, so the opener gets exactly one word; it cannot
  // start with a dash because the scheme comes first.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

error openBrowser(const std::string& url) {
  if (!openableAddress(url)) return newError("refusing to open " + quote(url) + ": not an http or https address");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdin, stdout and stderr go to /dev/null, so the opener can neither read the CLI's
  // input nor write into its output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number rather than setting errno, so rc itself goes to
  // strerror.
  if (rc != 0) return newError(std::string("cannot start xdg-open: ") + std::strerror(rc));
  // Waiting for the child keeps it from staying a zombie; waitpid is retried when a signal
  // interrupts it.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return nullptr;
}

}  // namespace kovra::cli
