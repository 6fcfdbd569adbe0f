// The `file` command group: a sandbox's files through the file service. The
// one-call commands (get-info, list, create-directory, delete, move, copy,
// set-permissions, search, find, replace) live here with the flags and
// writers they share; the commands that move content (read, write,
// copy-from-sandbox) are in file_transfer.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/client/client.h"
#include "cli/internal/command/command.h"

namespace kovra::sandbox::v1 {
class FileInfo;
}  // namespace kovra::sandbox::v1

namespace kovra::cli {

struct App;

// The sandbox client of a file command and the name its sandbox argument
// stands for; the client is closed on every way out.
struct fileSandbox {
  std::unique_ptr<client::Client> c;
  std::string name;

  fileSandbox() = default;
  fileSandbox(const fileSandbox&) = delete;
  fileSandbox& operator=(const fileSandbox&) = delete;
  ~fileSandbox();

  // Opens the client and resolves arg, an id or a name, to the sandbox's name.
  error open(App& app, const std::string& arg);
  // The same with further channel settings (bulkDialOptions for reads).
  error open(App& app, const std::string& arg, const std::vector<client::ChannelArg>& dial);
};

// The flag values of move and copy.
struct transferOptions {
  bool overwrite = false;
  bool parents = false;
  bool recursive = false;  // copy only
  bool asRoot = false;
  std::string requestID;
};

// --as-root, --request-id, and the transfer flags (--recursive only when
// asked for), each on the command's own flag set.
void addAsRootFlag(command::Command& cmd, bool* asRoot);
void addRequestIDFlag(command::Command& cmd, std::string* requestID);
void addTransferFlags(command::Command& cmd, transferOptions& o, bool withRecursive);

// Permission bits given as octal text ("644", "0o600", "+755"), 0 to 07777;
// anything else is a usage error quoting the text as typed.
error parseMode(const std::string& text, int32_t& mode);

// One file's rows, or its proto JSON in JSON mode.
error writeFileInfo(App& app, const kovra::sandbox::v1::FileInfo& info);
// Entries as a table (text mode only).
error writeFileTable(App& app, const std::vector<kovra::sandbox::v1::FileInfo>& files);

struct fileGetInfoOptions {
  std::string sandbox, path;
  bool asRoot = false;
};
struct fileListOptions {
  std::string sandbox, directory;
  bool recursive = false;
  bool asRoot = false;
  int32_t pageSize = 0;
  std::string pageToken;
  bool all = false;
};
struct fileCreateDirectoryOptions {
  std::string sandbox, path;
  bool parents = false;
  std::string mode;
  bool asRoot = false;
  std::string requestID;
};
struct fileDeleteOptions {
  std::string sandbox, path;
  bool recursive = false;
  bool asRoot = false;
  std::string requestID;
};
struct fileMoveOptions {
  std::string sandbox, source, destination;
  transferOptions transfer;
};
struct fileSetPermissionsOptions {
  std::string sandbox, path, mode;
  bool recursive = false;
  bool asRoot = false;
  std::string requestID;
};
struct fileSearchOptions {
  std::string sandbox, path, pattern;
  bool recursive = false;
  bool asRoot = false;
  int32_t maxResults = 0;
  int32_t maxFiles = 0;
  int64_t maxBytes = 0;
};
struct fileFindOptions {
  std::string sandbox, directory, namePattern;
  bool recursive = false;
  bool asRoot = false;
  int32_t maxResults = 0;
};
struct fileReplaceOptions {
  std::string sandbox, path, pattern, replacement;
  bool recursive = false;
  bool asRoot = false;
  int32_t maxFiles = 0;
  int64_t maxBytes = 0;
  std::string requestID;
};

error fileGetInfo(App& app, const fileGetInfoOptions& o);
error fileList(App& app, const fileListOptions& o);
error fileCreateDirectory(App& app, const fileCreateDirectoryOptions& o);
error fileDelete(App& app, const fileDeleteOptions& o);
error fileMove(App& app, const fileMoveOptions& o);
// copy takes the same record as move, with its recursive flag.
error fileCopy(App& app, const fileMoveOptions& o);
error fileSetPermissions(App& app, const fileSetPermissionsOptions& o);
error fileSearch(App& app, const fileSearchOptions& o);
error fileFind(App& app, const fileFindOptions& o);
error fileReplace(App& app, const fileReplaceOptions& o);

std::unique_ptr<command::Command> fileGetInfoCommand(App& app);
std::unique_ptr<command::Command> fileListCommand(App& app);
std::unique_ptr<command::Command> fileCreateDirectoryCommand(App& app);
std::unique_ptr<command::Command> fileDeleteCommand(App& app);
std::unique_ptr<command::Command> fileMoveCommand(App& app);
std::unique_ptr<command::Command> fileCopyCommand(App& app);
std::unique_ptr<command::Command> fileSetPermissionsCommand(App& app);
std::unique_ptr<command::Command> fileSearchCommand(App& app);
std::unique_ptr<command::Command> fileFindCommand(App& app);
std::unique_ptr<command::Command> fileReplaceCommand(App& app);

// The `file` group with its thirteen commands.
std::unique_ptr<command::Command> fileCommand(App& app);

}  // namespace kovra::cli
