// The process group: run, start, get, list, wait, signal, read-output, logs,
// attach, write-input, close-input, resize and delete, with the views of a
// process and of a list; and the shell command that the sandbox group adds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/io.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/flags/secret_reference.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/command/command.h"

namespace kovra::sandbox::v1 {
class Process;
class ProcessOutput;
class ListProcessesResponse;
class WriteProcessInputResponse;
}  // namespace kovra::sandbox::v1

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::cli {

// The flags of run and start (start alone has the last four).
struct processOptions {
  std::string shell;
  std::string python;
  std::string sh;
  std::string codeFile;
  std::string language;
  std::vector<std::string> env;
  secretFlags secrets;
  std::string workdir;
  std::string user;
  Duration timeout{0};
  std::vector<std::string> labels;
  std::string id;
  std::string requestID;
  std::string input;
  bool terminal = false;
  int32_t columns = 0;
  int32_t rows = 0;
};

struct processRunOptions {
  processOptions process;
  Duration wait = defaultWait;
};

struct processSignalOptions {
  std::string signal;
  std::string scope;
  Duration escalateAfter{0};
  std::string etag;
  std::string requestID;
};

struct processReadOutputOptions {
  std::string cursor;
  int64_t maxBytes = 0;
};

struct processWriteInputOptions {
  int64_t offset = 0;
  bool offsetGiven = false;
};

struct processResizeOptions {
  int32_t columns = 0;
  int32_t rows = 0;
  std::string etag;
  std::string requestID;
};

// --etag and --request-id of close-input and delete.
struct processMutationOptions {
  std::string etag;
  std::string requestID;
};

struct processLogsOptions {
  std::string cursor;
  bool follow = false;
};

struct processAttachOptions {
  std::string cursor;
  bool noStdin = false;
};

struct sandboxShellOptions {
  std::vector<std::string> env;
  secretFlags secrets;
  std::string workdir;
  std::string user;
  std::string id;
  bool keep = false;
  std::string requestID;
};

std::unique_ptr<command::Command> processCommand(App& app);
std::unique_ptr<command::Command> processRunCommand(App& app);
std::unique_ptr<command::Command> processStartCommand(App& app);
std::unique_ptr<command::Command> processGetCommand(App& app);
std::unique_ptr<command::Command> processListCommand(App& app);
std::unique_ptr<command::Command> processWaitCommand(App& app);
std::unique_ptr<command::Command> processSignalCommand(App& app);
std::unique_ptr<command::Command> processReadOutputCommand(App& app);
std::unique_ptr<command::Command> processLogsCommand(App& app);
std::unique_ptr<command::Command> processAttachCommand(App& app);
std::unique_ptr<command::Command> processWriteInputCommand(App& app);
std::unique_ptr<command::Command> processCloseInputCommand(App& app);
std::unique_ptr<command::Command> processResizeCommand(App& app);
std::unique_ptr<command::Command> processDeleteCommand(App& app);
// The shell command of the sandbox group.
std::unique_ptr<command::Command> sandboxShellCommand(App& app);

// The sandbox argument and the program after "--" of run and start.
error processArgs(const command::Command& cmd, const std::vector<std::string>& args, std::string& sandbox,
                  std::vector<std::string>& program);
// The process that run and start send.
error processMessage(const processOptions& o, const std::vector<std::string>& program,
                     kovra::sandbox::v1::Process& out);
error checkProcessWait(Duration wait);

error processRun(App& app, const std::string& sandbox, const std::vector<std::string>& program,
                 const processRunOptions& o);
error processStart(App& app, const std::string& sandbox, const std::vector<std::string>& program,
                   const processOptions& o);
error processGet(App& app, const std::string& sandbox, const std::string& process);
error processList(App& app, const std::string& sandbox, const listOptions& o);
error processWait(App& app, const std::string& sandbox, const std::string& process, Duration wait);
error processSignal(App& app, const std::string& sandbox, const std::string& process, const processSignalOptions& o);
error processReadOutput(App& app, const std::string& sandbox, const std::string& process,
                        const processReadOutputOptions& o);
error processWriteInput(App& app, const command::Command& cmd, const std::vector<std::string>& args,
                        const processWriteInputOptions& o);
error processCloseInput(App& app, const std::string& sandbox, const std::string& process,
                        const processMutationOptions& o);
error processResize(App& app, const command::Command& cmd, const std::string& sandbox, const std::string& process,
                    const processResizeOptions& o);
error processDelete(App& app, const std::string& sandbox, const std::string& process, const processMutationOptions& o);
error processLogs(App& app, const std::string& sandbox, const std::string& process, const processLogsOptions& o);
error processAttach(App& app, const std::string& sandbox, const std::string& process, const processAttachOptions& o);
error sandboxShell(App& app, const command::Command& cmd, const std::vector<std::string>& args,
                   const sandboxShellOptions& o);

// Writes the input from in to the process at offset, in requests of up to
// 1 MiB; out is the last answer.
error writeInput(App& app, const client::Client& c, const std::string& name, Reader& in, int64_t offset,
                 kovra::sandbox::v1::WriteProcessInputResponse& out);

// The views.
std::string commandText(const kovra::sandbox::v1::Process& p);
error writeProcess(App& app, const kovra::sandbox::v1::Process& p);
error writeProcessList(App& app, const kovra::sandbox::v1::ListProcessesResponse& list);

}  // namespace kovra::cli
