// The file group and its one-call commands: information, listings, new
// directories, deletes, moves, copies, permissions, search, find and
// replace.
#include "cli/internal/cli/process/file.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/internal/base/url.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/process/file_transfer.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "kovra/sandbox/v1/file_service.grpc.pb.h"

#include <grpcpp/channel.h>

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;
using FileStub = sv1::FileService::Stub;

namespace {

// The word used in the type row and the TYPE column. enumSuffix is given the FILE_TYPE_ prefix of
// the enum's value names.
std::string typeWord(sv1::FileType type) { return enumSuffix<sv1::FileType>(type, "FILE_TYPE_"); }

// Zero-padded octal of at least four digits: 420 prints as "0644", 493 as "0755", 0 as "0000", and
// 2541 (04755) as "4755".
std::string modeText(int32_t mode) { return fmt::format("{:04o}", mode); }

// A request of a change, sent with the command's request id (a new UUID when
// none was given); a failure names the request id.
template <class Request, class Response>
error sendChange(App& app, const client::Client& c,
                 grpc::Status (FileStub::*method)(grpc::ClientContext*, const Request&, Response*), Request& req,
                 const std::string& requestIDFlag, Response& out) {
  // The id is put into the request before the call, so repeating a command with the same
  // --request-id sends the same id again.
  std::string requestID = client::RequestID(requestIDFlag);
  req.set_request_id(requestID);
  // A failed change comes back through MutationError together with the id, so the caller can
  // repeat it with the same --request-id.
  if (error err = client::call(c, app.ctx, method, req, &out)) return client::MutationError(err, requestID);
  return nullptr;
}

// A change that answers the path's information, which it prints.
template <class Request>
error changeFile(App& app, const client::Client& c,
                 grpc::Status (FileStub::*method)(grpc::ClientContext*, const Request&, sv1::FileInfo*), Request& req,
                 const std::string& requestIDFlag) {
  sv1::FileInfo info;
  // The information is printed only when the change succeeded. An error returns before anything is
  // written.
  if (error err = sendChange(app, c, method, req, requestIDFlag, info)) return err;
  return writeFileInfo(app, info);
}

// Opens the sandbox of a request on one path and fills in the sandbox's
// name, the path and --as-root.
template <class Request>
error openOnPath(App& app, fileSandbox& s, const std::string& sandbox, const std::string& path, bool asRoot,
                 Request& req) {
  // The sandbox is opened first because the request needs s.name, the name that open resolved from
  // the argument, which may have been an id.
  if (error err = s.open(app, sandbox)) return err;
  req.set_sandbox(s.name);
  req.set_path(path);
  req.set_as_root(asRoot);
  return nullptr;
}

// A command of exactly as many arguments as fields: they fill those fields of
// its options, in order, and run runs with them.
template <class Options>
std::unique_ptr<command::Command> argumentsCommand(App& app, const char* use, const char* summary,
                                                   std::shared_ptr<Options> o,
                                                   std::vector<std::string Options::*> fields,
                                                   error (*run)(App&, const Options&)) {
  auto cmd = std::make_unique<command::Command>(use, summary);
  // exactArgs makes the argument count equal the number of fields, which keeps args[i] in range in
  // the loop below.
  cmd->args = exactArgs(static_cast<int>(fields.size()));
  cmd->run = [&app, o, fields, run](command::Command&, const std::vector<std::string>& args) -> error {
    // Writes each argument through its pointer-to-member. For set-permissions, args[0] goes to
    // sandbox, args[1] to path and args[2] to mode.
    for (size_t i = 0; i < fields.size(); i++) (*o).*fields[i] = args[i];
    return run(app, *o);
  };
  return cmd;
}

}  // namespace

// Every function that holds a fileSandbox on the stack gets its client closed here on each return,
// early errors included. The result of Close is dropped.
fileSandbox::~fileSandbox() { (void)client::Close(c); }

error fileSandbox::open(App& app, const std::string& arg) { return clientAndName(app, arg, "sandboxes", c, name); }

// Same as the one-argument open, except that the dial channel arguments are passed through when
// the client is made.
error fileSandbox::open(App& app, const std::string& arg, const std::vector<client::ChannelArg>& dial) {
  return clientAndName(app, arg, "sandboxes", c, name, dial);
}

void addAsRootFlag(command::Command& cmd, bool* asRoot) {
  cmd.flags().Bool(asRoot, "as-root", 0, false, "act as root instead of the sandbox's user");
}

void addRequestIDFlag(command::Command& cmd, std::string* requestID) {
  cmd.flags().String(requestID, "request-id", 0, "", "makes the command safe to repeat (default: a new UUID)");
}

// --recursive is registered only for copy. For move, o.recursive keeps its default, and transfer
// never reads it for a move request.
void addTransferFlags(command::Command& cmd, transferOptions& o, bool withRecursive) {
  auto& f = cmd.flags();
  f.Bool(&o.overwrite, "overwrite", 0, false, "replace what is at the destination");
  f.Bool(&o.parents, "parents", 'p', false, "create missing parent directories of the destination");
  if (withRecursive) f.Bool(&o.recursive, "recursive", 'r', false, "copy a directory with everything in it");
  addAsRootFlag(cmd, &o.asRoot);
  addRequestIDFlag(cmd, &o.requestID);
}

error parseMode(const std::string& text, int32_t& mode) {
  std::string_view s = text;
  // Either a "0o" or a "0O" prefix is dropped, so "0o644" and "644" both parse to 420. A leading
  // "0" as in "0644" is just another octal digit.
  if (s.size() >= 2 && s.starts_with("0o")) s.remove_prefix(2);
  if (s.size() >= 2 && s.starts_with("0O")) s.remove_prefix(2);
  bool negative = false;
  // A sign is accepted here so that it can be judged below. "-5" becomes -5 and is rejected, while
  // "-0" becomes 0 and is kept.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // An empty string, and a bare "0o" that leaves nothing behind, fail here.
  bool ok = !s.empty();
  int64_t value = 0;
  for (char ch : s) {
    // Any non-octal character such as 8 or 9 ends the parse as invalid. "99" fails on its first
    // digit.
    if (ch < '0' || ch > '7') {
      ok = false;
      break;
    }
    value = value * 8 + (ch - '0');
    // Past 32 bits the text is no mode either way.
    if (value > (int64_t{1} << 32)) {
      ok = false;
      break;
    }
  }
  if (negative) value = -value;
  // Only 0 to 07777 (4095) is kept: "7777" passes, while "10000" (4096) is rejected.
  if (!ok || value < 0 || value > 07777) {
    return usageError(fmt::format("a mode is octal permission bits such as 644 or 0o600, not {}", quoteGiven(text)));
  }
  mode = static_cast<int32_t>(value);
  return nullptr;
}

error writeFileInfo(App& app, const sv1::FileInfo& info) {
  // JSON output writes the message as it is, without running checkTimes.
  if (app.json()) return writeMessage(app, info);
  // checkTimes runs before any row is built, so if it fails nothing is printed.
  if (error err = checkTimes(info)) return err;
  std::vector<row> rows = {
      {"path", info.path()},
      {"type", typeWord(info.type())},
      {"size", std::to_string(info.size_bytes())},
      {"mode", modeText(info.mode())},
      {"owner", info.owner() + ":" + info.group()},
  };
  // The modified and sha256 rows appear only when the response carries them.
  if (info.has_modify_time()) rows.push_back({"modified", timeText(info.modify_time())});
  if (!info.sha256().empty()) rows.push_back({"sha256", info.sha256()});
  return writeRows(appStdout(app), rows);
}

error writeFileTable(App& app, const std::vector<sv1::FileInfo>& files) {
  std::vector<std::vector<std::string>> items;
  for (const auto& f : files) {
    // Every entry is checked as its row is built, and all rows are built before writeTable runs.
    // One failing entry therefore fails the whole listing with nothing printed.
    if (error err = checkTimes(f)) return err;
    items.push_back({typeWord(f.type()), modeText(f.mode()), std::to_string(f.size_bytes()),
                     f.has_modify_time() ? timeText(f.modify_time()) : "", f.path()});
  }
  return writeTable(appStdout(app), {"TYPE", "MODE", "SIZE", "MODIFIED", "PATH"}, items);
}

error fileGetInfo(App& app, const fileGetInfoOptions& o) {
  fileSandbox s;
  sv1::GetFileInfoRequest req;
  if (error err = openOnPath(app, s, o.sandbox, o.path, o.asRoot, req)) return err;
  sv1::FileInfo info;
  if (error err = client::call(*s.c, app.ctx, &FileStub::GetFileInfo, req, &info)) return err;
  return writeFileInfo(app, info);
}

error fileList(App& app, const fileListOptions& o) {
  fileSandbox s;
  if (error err = s.open(app, o.sandbox)) return err;
  sv1::ListFilesResponse all;
  std::function<error(const std::string&, sv1::ListFilesResponse&)> fetch = [&](const std::string& token,
                                                                                sv1::ListFilesResponse& page) {
    sv1::ListFilesRequest req;
    req.set_sandbox(s.name);
    req.set_path(o.directory);
    req.set_recursive(o.recursive);
    req.set_as_root(o.asRoot);
    req.set_page_size(o.pageSize);
    req.set_page_token(token);
    return client::call(*s.c, app.ctx, &FileStub::ListFiles, req, &page);
  };
  // pageThrough starts from --page-token, follows --all, and collects the pages into all.
  if (error err = pageThrough(o.pageToken, o.all, fetch, all)) return err;
  if (app.json()) return writeMessage(app, all);
  if (error err = writeFileTable(app, {all.files().begin(), all.files().end()})) return err;
  // The hint is given the next page token left in all after paging, and is written after the
  // table.
  return nextPageHint(app, all.next_page_token());
}

error fileCreateDirectory(App& app, const fileCreateDirectoryOptions& o) {
  int32_t mode = 0;
  // The mode is parsed before the sandbox is opened, so a bad --mode fails without connecting. An
  // empty --mode sends 0.
  if (!o.mode.empty()) {
    if (error err = parseMode(o.mode, mode)) return err;
  }
  fileSandbox s;
  sv1::CreateDirectoryRequest req;
  if (error err = openOnPath(app, s, o.sandbox, o.path, o.asRoot, req)) return err;
  req.set_create_parents(o.parents);
  req.set_mode(mode);
  return changeFile(app, *s.c, &FileStub::CreateDirectory, req, o.requestID);
}

error fileDelete(App& app, const fileDeleteOptions& o) {
  fileSandbox s;
  sv1::DeleteFileRequest req;
  if (error err = openOnPath(app, s, o.sandbox, o.path, o.asRoot, req)) return err;
  req.set_recursive(o.recursive);
  google::protobuf::Empty empty;
  if (error err = sendChange(app, *s.c, &FileStub::DeleteFile, req, o.requestID, empty)) return err;
  // The deleted path is printed as it was given, not as the server resolved it. DeleteFile answers
  // with an Empty message.
  return write(app, nlohmann::ordered_json{{"path", o.path}}, {{"deleted", o.path}});
}

namespace {

// move and copy: the same request fields, copy with recursive as well.
template <class Request>
error transfer(App& app, const fileMoveOptions& o,
               grpc::Status (FileStub::*method)(grpc::ClientContext*, const Request&, sv1::FileInfo*)) {
  fileSandbox s;
  if (error err = s.open(app, o.sandbox)) return err;
  const transferOptions& t = o.transfer;
  Request req;
  req.set_sandbox(s.name);
  req.set_source_path(o.source);
  req.set_destination_path(o.destination);
  req.set_overwrite(t.overwrite);
  req.set_create_parents(t.parents);
  // if constexpr keeps set_recursive out of the move instantiation, so MoveFileRequest needs no
  // such field.
  if constexpr (std::is_same_v<Request, sv1::CopyFileRequest>) req.set_recursive(t.recursive);
  req.set_as_root(t.asRoot);
  return changeFile(app, *s.c, method, req, t.requestID);
}

}  // namespace

// Move and copy share fileMoveOptions and transfer. Only the stub method differs.
error fileMove(App& app, const fileMoveOptions& o) { return transfer(app, o, &FileStub::MoveFile); }

error fileCopy(App& app, const fileMoveOptions& o) { return transfer(app, o, &FileStub::CopyFile); }

error fileSetPermissions(App& app, const fileSetPermissionsOptions& o) {
  int32_t mode = 0;
  // As in create-directory, the mode is checked before any connection is made. Here it is a
  // required argument, so an empty one fails parseMode.
  if (error err = parseMode(o.mode, mode)) return err;
  fileSandbox s;
  sv1::SetFilePermissionsRequest req;
  if (error err = openOnPath(app, s, o.sandbox, o.path, o.asRoot, req)) return err;
  req.set_mode(mode);
  req.set_recursive(o.recursive);
  return changeFile(app, *s.c, &FileStub::SetFilePermissions, req, o.requestID);
}

error fileSearch(App& app, const fileSearchOptions& o) {
  fileSandbox s;
  sv1::SearchFilesRequest req;
  if (error err = openOnPath(app, s, o.sandbox, o.path, o.asRoot, req)) return err;
  req.set_pattern(o.pattern);
  req.set_recursive(o.recursive);
  // Limit flags left at 0 are sent as 0.
  req.set_max_results(o.maxResults);
  req.set_max_files(o.maxFiles);
  req.set_max_bytes(o.maxBytes);
  sv1::SearchFilesResponse resp;
  if (error err = client::call(*s.c, app.ctx, &FileStub::SearchFiles, req, &resp)) return err;
  // In JSON mode the whole response is written, the truncated flag included, and no note is added.
  if (app.json()) return writeMessage(app, resp);
  for (const auto& m : resp.matches()) {
    // One line per match, whatever the path and the matched text hold.
    if (error err = appStdout(app).write(
            fmt::format("{}:{}:{}\n", escapeControls(m.path()), m.line_number(), escapeControls(m.line()))))
      return err;
  }
  // The limit note goes to stderr, so stdout holds only path:line:text lines.
  if (resp.truncated()) {
    return appStderr(app).write(
        fmt::format("kovra: a limit ended the search after {} files; raise --{}, --{} or --{}\n", resp.files_scanned(),
                    "max-results", "max-files", "max-bytes"));
  }
  return nullptr;
}

error fileFind(App& app, const fileFindOptions& o) {
  fileSandbox s;
  sv1::FindFilesRequest req;
  // The directory argument goes into the request's path field.
  if (error err = openOnPath(app, s, o.sandbox, o.directory, o.asRoot, req)) return err;
  req.set_name_pattern(o.namePattern);
  req.set_recursive(o.recursive);
  req.set_max_results(o.maxResults);
  sv1::FindFilesResponse resp;
  if (error err = client::call(*s.c, app.ctx, &FileStub::FindFiles, req, &resp)) return err;
  if (app.json()) return writeMessage(app, resp);
  if (error err = writeFileTable(app, {resp.files().begin(), resp.files().end()})) return err;
  // The note is printed after the table, and only when the server reports truncation.
  if (resp.truncated()) {
    return appStderr(app).write(fmt::format("kovra: a limit ended the search; raise --{}\n", "max-results"));
  }
  return nullptr;
}

error fileReplace(App& app, const fileReplaceOptions& o) {
  fileSandbox s;
  sv1::ReplaceInFilesRequest req;
  if (error err = openOnPath(app, s, o.sandbox, o.path, o.asRoot, req)) return err;
  req.set_pattern(o.pattern);
  req.set_replacement(o.replacement);
  req.set_recursive(o.recursive);
  req.set_max_files(o.maxFiles);
  req.set_max_bytes(o.maxBytes);
  sv1::ReplaceInFilesResponse resp;
  // Replace is a change, so it carries a request id, unlike search and find.
  if (error err = sendChange(app, *s.c, &FileStub::ReplaceInFiles, req, o.requestID, resp)) return err;
  if (app.json()) return writeMessage(app, resp);
  std::string text;
  // One line per entry in files, then a total. For example, "a.txt: 3", then "3 replacements in 1
  // files of 5 read".
  for (const auto& f : resp.files()) text += fmt::format("{}: {}\n", escapeControls(f.path()), f.replacements());
  text += fmt::format("{} replacements in {} files of {} read\n", resp.replacements(), resp.files_size(),
                      resp.files_scanned());
  return appStdout(app).write(text);
}

std::unique_ptr<command::Command> fileGetInfoCommand(App& app) {
  // The options record is made before the command, so the flags registered below bind to the same
  // object that the run closure fills.
  auto o = std::make_shared<fileGetInfoOptions>();
  auto cmd = argumentsCommand(app, "get-info <sandbox> <path>", "Show a file's or a directory's information", o,
                              {&fileGetInfoOptions::sandbox, &fileGetInfoOptions::path}, fileGetInfo);
  cmd->aliases = {"info"};
  addAsRootFlag(*cmd, &o->asRoot);
  return cmd;
}

std::unique_ptr<command::Command> fileListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list <sandbox> [directory]",
                                                "List a directory, in path order (default: the sandbox user's home)");
  cmd->description =
      "List a directory, in path order (default: the sandbox user's home), one page at a\n"
      "time; --all lists every page. A directory of any size lists.";
  // One or two arguments. args[1] is read only when present, otherwise the directory is left
  // empty.
  cmd->args = rangeArgs(1, 2);
  auto o = std::make_shared<fileListOptions>();
  auto& f = cmd->flags();
  f.Bool(&o->recursive, "recursive", 'r', false, "list the whole tree below the directory");
  addAsRootFlag(*cmd, &o->asRoot);
  // 0 is the default sent when --page-size is not given.
  f.Int32(&o->pageSize, "page-size", 0, 0, "at most this many on a page, 1 to 200 (default 50)");
  f.String(&o->pageToken, "page-token", 0, "", "the next page token a previous list printed");
  f.Bool(&o->all, "all", 0, false, "every page, not only the first");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    // The record is reused between runs, so the directory is reset when only the sandbox is given.
    o->directory = args.size() > 1 ? args[1] : "";
    return fileList(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> fileCreateDirectoryCommand(App& app) {
  auto o = std::make_shared<fileCreateDirectoryOptions>();
  auto cmd =
      argumentsCommand(app, "create-directory <sandbox> <path>", "Create a directory", o,
                       {&fileCreateDirectoryOptions::sandbox, &fileCreateDirectoryOptions::path}, fileCreateDirectory);
  cmd->aliases = {"mkdir"};
  auto& f = cmd->flags();
  f.Bool(&o->parents, "parents", 'p', false, "create missing parent directories");
  f.String(&o->mode, "mode", 0, "", "the directory's mode in octal (default 755)");
  addAsRootFlag(*cmd, &o->asRoot);
  addRequestIDFlag(*cmd, &o->requestID);
  return cmd;
}

std::unique_ptr<command::Command> fileDeleteCommand(App& app) {
  auto o = std::make_shared<fileDeleteOptions>();
  auto cmd = argumentsCommand(app, "delete <sandbox> <path>", "Delete a file, or a directory with --recursive", o,
                              {&fileDeleteOptions::sandbox, &fileDeleteOptions::path}, fileDelete);
  cmd->flags().Bool(&o->recursive, "recursive", 'r', false, "delete a directory with everything in it");
  addAsRootFlag(*cmd, &o->asRoot);
  addRequestIDFlag(*cmd, &o->requestID);
  return cmd;
}

namespace {

// copy selects the use line, the summary, the run function and whether --recursive is registered.
// Both commands share fileMoveOptions.
std::unique_ptr<command::Command> transferCommand(App& app, bool copy) {
  auto o = std::make_shared<fileMoveOptions>();
  auto cmd = argumentsCommand(
      app, copy ? "copy <sandbox> <source> <destination>" : "move <sandbox> <source> <destination>",
      copy ? "Copy a file, or a directory with --recursive" : "Move a file or a directory", o,
      {&fileMoveOptions::sandbox, &fileMoveOptions::source, &fileMoveOptions::destination}, copy ? fileCopy : fileMove);
  addTransferFlags(*cmd, o->transfer, copy);
  return cmd;
}

}  // namespace

std::unique_ptr<command::Command> fileMoveCommand(App& app) { return transferCommand(app, false); }

std::unique_ptr<command::Command> fileCopyCommand(App& app) { return transferCommand(app, true); }

std::unique_ptr<command::Command> fileSetPermissionsCommand(App& app) {
  auto o = std::make_shared<fileSetPermissionsOptions>();
  auto cmd = argumentsCommand(
      app, "set-permissions <sandbox> <path> <mode>",
      "Set the permission bits of a file or a directory, in octal (600)", o,
      {&fileSetPermissionsOptions::sandbox, &fileSetPermissionsOptions::path, &fileSetPermissionsOptions::mode},
      fileSetPermissions);
  cmd->aliases = {"chmod"};
  cmd->flags().Bool(&o->recursive, "recursive", 'r', false, "set them on everything in a directory as well");
  addAsRootFlag(*cmd, &o->asRoot);
  addRequestIDFlag(*cmd, &o->requestID);
  return cmd;
}

std::unique_ptr<command::Command> fileSearchCommand(App& app) {
  auto o = std::make_shared<fileSearchOptions>();
  auto cmd = argumentsCommand(app, "search <sandbox> <path> <pattern>",
                              "Print the lines of a file, or of a directory's files, that match a regular expression",
                              o, {&fileSearchOptions::sandbox, &fileSearchOptions::path, &fileSearchOptions::pattern},
                              fileSearch);
  auto& f = cmd->flags();
  f.Bool(&o->recursive, "recursive", 'r', false, "search the whole tree below a directory");
  addAsRootFlag(*cmd, &o->asRoot);
  f.Int32(&o->maxResults, "max-results", 0, 0, "at most this many matches (default 1000)");
  f.Int32(&o->maxFiles, "max-files", 0, 0, "at most this many files read (default 10000)");
  f.Int64(&o->maxBytes, "max-bytes", 0, 0, "at most this many bytes read (default 64 MiB)");
  return cmd;
}

std::unique_ptr<command::Command> fileFindCommand(App& app) {
  auto o = std::make_shared<fileFindOptions>();
  auto cmd = argumentsCommand(app, "find <sandbox> <directory> <name-pattern>",
                              "List the files in a directory whose names match a glob pattern, such as '*.py'", o,
                              {&fileFindOptions::sandbox, &fileFindOptions::directory, &fileFindOptions::namePattern},
                              fileFind);
  auto& f = cmd->flags();
  f.Bool(&o->recursive, "recursive", 'r', false, "look in the whole tree below the directory");
  addAsRootFlag(*cmd, &o->asRoot);
  f.Int32(&o->maxResults, "max-results", 0, 0, "at most this many files (default 1000)");
  return cmd;
}

std::unique_ptr<command::Command> fileReplaceCommand(App& app) {
  auto o = std::make_shared<fileReplaceOptions>();
  auto cmd =
      argumentsCommand(app, "replace <sandbox> <path> <pattern> <replacement>",
                       "Replace each match of a regular expression, per line, in a file or a directory's files", o,
                       {&fileReplaceOptions::sandbox, &fileReplaceOptions::path, &fileReplaceOptions::pattern,
                        &fileReplaceOptions::replacement},
                       fileReplace);
  auto& f = cmd->flags();
  f.Bool(&o->recursive, "recursive", 'r', false, "change the whole tree below a directory");
  addAsRootFlag(*cmd, &o->asRoot);
  f.Int32(&o->maxFiles, "max-files", 0, 0, "at most this many files read (default 10000)");
  f.Int64(&o->maxBytes, "max-bytes", 0, 0, "at most this many bytes read (default 64 MiB)");
  addRequestIDFlag(*cmd, &o->requestID);
  return cmd;
}

std::unique_ptr<command::Command> fileCommand(App& app) {
  // The subcommands are added in this order. The last four are built by functions defined outside
  // this file.
  auto cmd = std::make_unique<command::Command>("file", "Read, write, list, search and change the files of a sandbox");
  cmd->description =
      "Read, write, list, search and change the files of a sandbox. Every command\n"
      "takes the sandbox first, by its id or its name, then paths in the sandbox.";
  cmd->add(fileGetInfoCommand(app));
  cmd->add(fileListCommand(app));
  cmd->add(fileCreateDirectoryCommand(app));
  cmd->add(fileDeleteCommand(app));
  cmd->add(fileMoveCommand(app));
  cmd->add(fileCopyCommand(app));
  cmd->add(fileSetPermissionsCommand(app));
  cmd->add(fileSearchCommand(app));
  cmd->add(fileFindCommand(app));
  cmd->add(fileReplaceCommand(app));
  cmd->add(fileReadCommand(app));
  cmd->add(fileWriteCommand(app));
  cmd->add(fileCopyFromSandboxCommand(app));
  return cmd;
}

}  // namespace kovra::cli
