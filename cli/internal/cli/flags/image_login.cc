// The image-login flags and the reading of the registry password.
#include "cli/internal/cli/flags/image_login.h"

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/command/command.h"
#include "cli/internal/config/error.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"

namespace kovra::cli {

namespace {

// The longest password taken, and what is read to tell a longer one.
constexpr size_t passwordLimit = 16384;
constexpr size_t readCap = passwordLimit + 1;
// Line ends that may follow a password of the longest length beyond the cap.
constexpr size_t lineEndTail = 64;

bool lineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

void addImageLoginFlags(command::Command& cmd, imageLogin& login) {
  cmd.flags().String(&login.username, "image-username", 0, "",
                     "the registry user name of a private image (for a registry token, the name the registry asks "
                     "for, such as oauth2accesstoken or AWS); needs --image-password-stdin");
  cmd.flags().Bool(&login.passwordStdin, "image-password-stdin", 0, false,
                   "read the registry password or token from stdin; it is sent with this request only and never kept");
}

error imageLogin::credential(App& app, command::Command& cmd, sandbox::v1::ImageCredential& out, bool& set) const {
  set = false;
  bool user = cmd.changed("image-username");
  bool pass = cmd.changed("image-password-stdin");
  if (!user && !pass) return nullptr;
  if (user != pass) return usageError("--image-username and --image-password-stdin go together");
  if (app.env.StdinIsTerminal && app.env.StdinIsTerminal())
    return config::userError(
        "Pipe the registry password on stdin, so it is not shown: ... --image-password-stdin < password.txt.");
  FdReader processStdin(0);
  Reader& in = app.env.Stdin != nullptr ? *app.env.Stdin : processStdin;

  // Input that remains after the cap makes the password too long, whatever
  // it is, except the line ends that may end a password of the longest
  // length; the decision is made before line ends are stripped.
  std::string password;
  bool tooLong = false;
  if (error err = readAll(in, password, readCap + lineEndTail, &tooLong))
    return config::userError("Cannot read the registry password from stdin: " + withoutFinalPeriod(err->message()) +
                             ".");
  for (size_t i = readCap; i < password.size(); i++) tooLong = tooLong || !lineEnd(password[i]);
  if (tooLong) return config::userError("The registry password on stdin is longer than 16 KiB.");
  while (!password.empty() && lineEnd(password.back())) password.pop_back();
  if (password.empty()) return config::userError("No registry password on stdin.");
  if (password.size() > passwordLimit)
    return config::userError("The registry password on stdin is longer than 16 KiB.");
  out.set_username(username);
  out.set_password(std::move(password));
  set = true;
  return nullptr;
}

}  // namespace kovra::cli
