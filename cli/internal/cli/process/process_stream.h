// What every command that stands for a process in a sandbox shares: the
// client and a process's full name and the reader of a process's output
// stream (which picks a broken stream up again at its last cursor). The exit
// status and short text of a process's end are the frame's (exit_status.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/exit_status.h"
#include "cli/internal/client/client.h"

namespace kovra::sandbox::v1 {
class ProcessExit;
}  // namespace kovra::sandbox::v1

namespace kovra::cli {

// The sandbox client and the full name of a process: an argument with a "/"
// is a full name; an id goes under the sandbox's name. On failure no
// connection is left open. dial holds further channel settings: a client
// that reads output streams takes bulkDialOptions (a bounded window).
error clientAndProcess(App& app, const std::string& sandbox, const std::string& process,
                                     std::unique_ptr<client::Client>& c, std::string& name,
                                     const std::vector<client::ChannelArg>& dial = {});

// The sandbox client and a sandbox's full name, as clientAndName gives them;
// dial as above.
error clientAndSandbox(App& app, const std::string& sandbox, std::unique_ptr<client::Client>& c,
                                     std::string& name, const std::vector<client::ChannelArg>& dial);

// Where a stream of output stopped.
struct streamEnd {
  std::shared_ptr<kovra::sandbox::v1::ProcessExit> exit;  // none when the stream ended before the process
  std::string cursor;                                     // the last cursor received, else the one started from
  bool events = false;                                    // whether any event arrived (one stream)
};

// Writes a process's output from cursor, opening the stream again from its
// last cursor when the service ended it for its duration, or after the retry
// delay when it broke off as unavailable (while retries are left). follow
// keeps it open until the process ended; json writes each event as one line
// of JSON instead of the raw bytes.
error streamOutput(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& name,
                   const std::string& cursor, bool follow, bool json, streamEnd& out);

// One stream of streamOutput.
error streamOutputOnce(App& app, const ContextPtr& ctx, const client::Client& c, const std::string& name,
                       const std::string& cursor, bool follow, bool json, streamEnd& out);

}  // namespace kovra::cli
