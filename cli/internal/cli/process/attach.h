// Joining a process in a sandbox: its output to the local standard streams,
// local standard input to its input, the local terminal in raw mode for a
// terminal process (its size following ours, "~." at a line start
// detaching), and a stream that broke off picked up again where it stopped.
// Used by process attach and sandbox shell.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/client/client.h"

namespace kovra::sandbox::v1 {
class ProcessExit;
}  // namespace kovra::sandbox::v1

namespace kovra::cli {

struct attachOptions {
  std::string name;    // the process's full name
  std::string cursor;  // where the output starts; empty: from now on
  bool stdin = false;  // send standard input to the process
  TerminalPtr raw;     // the console to put into raw mode, or none
};

struct attachResult {
  std::shared_ptr<kovra::sandbox::v1::ProcessExit> exit;  // how the process ended, or none
  bool detached = false;
  std::string cursor;  // the last cursor received
};

// Runs one attach to its end: the process's exit, a detach, or an error.
error attach(App& app, const ContextPtr& ctx, const client::Client& c, const attachOptions& o, attachResult& out);

// The scanner of "~." in raw input: a "~" at a line start is held until the
// next byte says what it is, across blocks.
class escapeScanner {
 public:
  // Appends the bytes of block that go to the process to out; true when the
  // escape ended the block (the rest of it is dropped).
  bool scan(std::string_view block, std::string& out);

 private:
  bool lineStart_ = true;
  bool tildeHeld_ = false;
};

// The console's size, each side at most 1000; false when it cannot be read
// or a side is 0 or less.
bool terminalSize(Terminal& t, int& columns, int& rows);

// The command's result once an attach ended: the detach note, or the
// process's exit status.
error finishAttach(App& app, const std::string& sandbox, const std::string& name, const attachResult& r);

}  // namespace kovra::cli
