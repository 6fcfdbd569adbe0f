// The secret group: secrets, their versions, the reading of a value and the
// views.
#include "cli/internal/cli/sandbox/secret.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "cli/internal/config/error.h"
#include "cli/internal/config/files.h"
#include "kovra/sandbox/v1/secret_service.grpc.pb.h"
#include "kovra/sandbox/v1/secret_version_service.grpc.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

namespace {

// Lends a value's buffer to a request field for as long as it lives, and
// takes it back, so the bytes stay in the one buffer that is zeroed.
struct lendValue {
  // The request field receives the value's bytes by swapping buffers, so sending the value never
  // copies it into a second allocation.
  secretValue& value;
  std::string* field;
  // The swap moves the bytes out of value and into the field. value.bytes takes whatever the field
  // held before.
  lendValue(secretValue& v, std::string* f) : value(v), field(f) { field->swap(value.bytes); }
  // Runs when the enclosing block ends, right after the call returns or fails. The bytes go back
  // to value before any error is handled.
  ~lendValue() {
    // The swap back leaves the field with its earlier content, and explicit_bzero then zeroes
    // that. explicit_bzero is used because a plain memset on memory that is about to go unused may
    // be optimised away.
    field->swap(value.bytes);
    explicit_bzero(field->data(), field->size());
  }
};

// Printed dimmed on stderr by readSecretValue when a value's last byte is '\n', since that byte is
// sent as part of the secret.
const char* const lineBreakNote =
    "The value ends with a line break, which is kept as part of it; printf %s writes a value without one.";

// A secret with no enabled version has an empty latest_version and shows "none enabled". Otherwise
// only the last path segment is shown, the version's number or id.
std::string latestText(const sv1::Secret& s) {
  return s.latest_version().empty() ? "none enabled" : lastSegment(s.latest_version());
}

// Turns the enum number into its name without the common prefix, so the table shows ENABLED rather
// than SECRET_VERSION_STATE_ENABLED.
std::string stateText(int state) { return enumSuffix<sv1::SecretVersionState>(state, "SECRET_VERSION_STATE_"); }

// Parses every key=value into an ordered map first, so a malformed label fails the whole set
// before anything reaches the request. Only then are all the pairs copied into the proto map.
error labelMap(const std::vector<std::string>& values, google::protobuf::Map<std::string, std::string>& out) {
  std::map<std::string, std::string> parsed;
  // parseLabels is given the flag name "label", so its errors can name the flag the user typed.
  if (error err = parseLabels("label", values, parsed)) return err;
  out.insert(parsed.begin(), parsed.end());
  return nullptr;
}

// Reads a value file; a failure names the file, as the system reports it.
class valueFileReader final : public Reader {
 public:
  // The reader does not own fd; the closeFd guard in readSecretValue closes it. path_ is used only
  // in error text.
  valueFileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Returns the count read, with 0 meaning end of input. On failure it returns 0 and sets err, so
  // a caller must check err before treating 0 as end of file.
  size_t read(char* buf, size_t n, error& err) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A read interrupted by a signal before any byte arrived is retried rather than reported as
      // a failure.
      if (errno == EINTR) continue;
      // The system error text names the operation, the path and errno, so the user sees which file
      // failed and why.
      err = newError(config::systemErrorText("read", path_, errno));
      return 0;
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Reads from in into out's buffer, at most limit bytes.
error readCapped(Reader& in, std::string& out, size_t limit) {
  // The string is sized to the full limit up front and written in place through data(). It is
  // shrunk to the bytes actually read on every exit. For example, with limit 5, reads of 3 and
  // then 0 bytes leave n = 3 and a size of 3.
  out.resize(limit);
  size_t n = 0;
  while (n < limit) {
    error err;
    // Each read asks only for the room still left, so n can never pass limit and the buffer never
    // reallocates.
    size_t got = in.read(out.data() + n, limit - n, err);
    n += got;
    // Bytes read before a failure are kept in the size, so the caller's wipe still covers them.
    if (err) {
      out.resize(n);
      return err;
    }
    // A read of 0 without an error is end of input, and it ends the loop before the limit is
    // reached.
    if (got == 0) break;
  }
  out.resize(n);
  return nullptr;
}

}  // namespace

// Zeroes the whole allocation, not just the current size, because an earlier longer content may
// still sit past size() within the capacity.
void secretValue::wipe() {
  if (bytes.capacity() > 0) {
    // Growing to the capacity never reallocates, so explicit_bzero covers exactly the buffer that
    // held the bytes.
    bytes.resize(bytes.capacity());
    explicit_bzero(bytes.data(), bytes.size());
  }
  // clear keeps the capacity, so a later read into the same string reuses the zeroed buffer.
  bytes.clear();
}

// Fills out with the raw value from --value-file or stdin. On every error path that read bytes,
// out is wiped. On success out holds 1 to secretValueLimit bytes, exactly as read, with a final
// line break kept. usage is the command line shown in the hint for a terminal on stdin.
error readSecretValue(App& app, const std::string& valueFile, const std::string& usage, secretValue& out) {
  // Starting from an empty, zeroed buffer means a value left over from an earlier call never mixes
  // into this one.
  out.wipe();
  // An empty flag and "-" both mean stdin.
  bool fromStdin = valueFile.empty() || valueFile == "-";
  std::string where;
  int fd = -1;
  if (fromStdin) {
    where = "on stdin";
    // A terminal on stdin would have the user type the value, so the call is refused and the hint
    // names both ways to supply the value. The check is skipped when the environment provides no
    // StdinIsTerminal.
    if (app.env.StdinIsTerminal && app.env.StdinIsTerminal())
      return config::userError(
          fmt::format("Pipe the value on stdin or name a file with --{}, so that it is in neither the command line "
                      "nor the shell's history: {} --{} ./value.txt, or printf %s \"$VALUE\" | {}.",
                      "value-file", usage, "value-file", usage));
  } else {
    where = "in " + valueFile;
    // O_CLOEXEC keeps the descriptor from leaking into any process started while it is open.
    fd = ::open(valueFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return config::userError(
          fmt::format("Cannot read --{}: {}.", "value-file", config::systemErrorText("open", valueFile, errno)));
  }
  // Closes the file on every return below, including the error returns. It stays -1 for stdin,
  // which is then left open.
  struct closeFd {
    int fd;
    ~closeFd() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  // For stdin, this reader reads descriptor 0 and names it /dev/stdin in errors. It is used only
  // when the environment supplies no Stdin reader of its own.
  valueFileReader fileReader(fd >= 0 ? fd : 0, fd >= 0 ? valueFile : "/dev/stdin");
  Reader& in = fd >= 0 ? static_cast<Reader&>(fileReader)
                       : (app.env.Stdin != nullptr ? *app.env.Stdin : static_cast<Reader&>(fileReader));

  // One byte more than the largest value tells a larger input without
  // reading it whole; the buffer never grows past it.
  out.bytes.reserve(secretValueLimit + 1);
  // Reads limit + 1 bytes at most. For example, if the limit were 10, an 11-byte input fills the
  // buffer and is rejected below, and a 10-byte input stops at end of file and passes.
  if (error err = readCapped(in, out.bytes, secretValueLimit + 1)) {
    out.wipe();
    // The reader's message loses its final period so it can sit inside this sentence, which ends
    // with its own.
    return config::userError(fmt::format("Cannot read the value {}: {}.", where, withoutFinalPeriod(err->message())));
  }
  // A size of limit + 1 can only mean the input had more. The bytes read are wiped before the
  // error returns.
  if (out.bytes.size() > secretValueLimit) {
    out.wipe();
    return config::userError(
        fmt::format("The value {} is larger than 64 KiB, the most a secret's version holds.", where));
  }
  // An empty value is refused, since a secret's value must be at least 1 byte. There are no bytes
  // to wipe here.
  if (out.bytes.empty())
    return config::userError(fmt::format("No value {}: a secret's value is 1 byte to 64 KiB.", where));
  // Only a note: the value is still accepted with its line break. A failure to write the note is
  // ignored.
  if (out.bytes.back() == '\n') (void)appStderr(app).write(dim(app, lineBreakNote) + "\n");
  return nullptr;
}

// A version containing '/' is taken as a full version name as written. Anything else is appended
// to the secret's name. For example, for a secret named S, "3" gives S/versions/3 and "latest"
// gives S/versions/latest.
error secretVersionName(const std::string& secretName, const std::string& version, std::string& out) {
  if (version.empty()) return usageError("an empty version names nothing: write its number or latest");
  out = version.find('/') != std::string::npos ? version : secretName + "/versions/" + version;
  return nullptr;
}

// Resolves the secret through clientAndName, then builds the version name. On success c is open
// and the caller closes it.
error secretAndVersion(App& app, const std::string& secret, const std::string& version,
                       std::unique_ptr<client::Client>& c, std::string& name) {
  std::string secretName;
  if (error err = clientAndName(app, secret, "secrets", c, secretName)) return err;
  // On a bad version, the client opened just before is closed and reset here, because the caller
  // returns at once without a closer of its own.
  if (error err = secretVersionName(secretName, version, name)) {
    (void)client::Close(c);  // closing a channel cannot fail
    c.reset();
    return err;
  }
  return nullptr;
}

// Used by the calls that change a version. They must target a fixed version, because latest can
// point to a different one by the time the request arrives.
error versionNumberOnly(const command::Command& cmd, const std::string& version) {
  constexpr std::string_view suffix = "/versions/latest";
  // Catches both the bare word and a full name ending in /versions/latest. A number or another
  // full name passes.
  if (version == "latest" || (version.size() >= suffix.size() && version.ends_with(suffix)))
    return usageError(quotedPath(cmd) + " names a version by its number, not latest, which moves");
  return nullptr;
}

// In JSON mode the whole message is written as it came back. Otherwise checkTimes validates the
// timestamps before any row is printed, so a bad time yields an error rather than a partial table.
error writeSecret(App& app, const sv1::Secret& s) {
  if (app.json()) return writeMessage(app, s);
  if (error err = checkTimes(s)) return err;
  std::vector<row> rows;
  // Name and latest version are always shown. Description, labels and creator get a row only when
  // set, and the etag row always comes last.
  rows.push_back({"name", s.name()});
  rows.push_back({"latest version", latestText(s)});
  if (!s.description().empty()) rows.push_back({"description", s.description()});
  if (!s.labels().empty()) rows.push_back({"labels", labelsText(s.labels())});
  if (!s.creator().empty()) rows.push_back({"creator", s.creator()});
  for (auto& r : timeRows({{"created", timeOf(s.has_create_time(), s.create_time())},
                           {"updated", timeOf(s.has_update_time(), s.update_time())}}))
    rows.push_back(std::move(r));
  rows.push_back({"etag", s.etag()});
  return writeRows(appStdout(app), rows);
}

// The version view follows the same pattern as writeSecret, with state and size in place of the
// description. The size is the service's size_bytes, not a value held by the CLI.
error writeSecretVersion(App& app, const sv1::SecretVersion& v) {
  if (app.json()) return writeMessage(app, v);
  if (error err = checkTimes(v)) return err;
  std::vector<row> rows;
  rows.push_back({"name", v.name()});
  rows.push_back({"state", stateText(v.state())});
  rows.push_back({"size", std::to_string(v.size_bytes()) + " bytes"});
  if (!v.labels().empty()) rows.push_back({"labels", labelsText(v.labels())});
  if (!v.creator().empty()) rows.push_back({"creator", v.creator()});
  for (auto& r : timeRows({{"created", timeOf(v.has_create_time(), v.create_time())},
                           {"destroyed", timeOf(v.has_destroy_time(), v.destroy_time())}}))
    rows.push_back(std::move(r));
  rows.push_back({"etag", v.etag()});
  return writeRows(appStdout(app), rows);
}

// Each row shows the id (the name's last segment), the latest version, and the created and updated
// times. nextPageHint then uses the response's next page token, after the table is written.
error writeSecretList(App& app, const sv1::ListSecretsResponse& list) {
  if (app.json()) return writeMessage(app, list);
  if (error err = checkTimes(list)) return err;
  std::vector<std::vector<std::string>> items;
  for (const auto& s : list.secrets())
    items.push_back({lastSegment(s.name()), latestText(s), timeText(timeOf(s.has_create_time(), s.create_time())),
                     timeText(timeOf(s.has_update_time(), s.update_time()))});
  if (error err = writeTable(appStdout(app), {"ID", "LATEST", "CREATED", "UPDATED"}, items)) return err;
  return nextPageHint(app, list.next_page_token());
}

// Like writeSecretList, but for versions: number, state, size and creation time, then the
// next-page hint.
error writeSecretVersionList(App& app, const sv1::ListSecretVersionsResponse& list) {
  if (app.json()) return writeMessage(app, list);
  if (error err = checkTimes(list)) return err;
  std::vector<std::vector<std::string>> items;
  for (const auto& v : list.secret_versions())
    items.push_back({lastSegment(v.name()), stateText(v.state()), std::to_string(v.size_bytes()) + " bytes",
                     timeText(timeOf(v.has_create_time(), v.create_time()))});
  if (error err = writeTable(appStdout(app), {"VERSION", "STATE", "SIZE", "CREATED"}, items)) return err;
  return nextPageHint(app, list.next_page_token());
}

// The order of steps matters here. Labels are parsed first, then the value is read, and only then
// is a connection opened. A bad label therefore fails before stdin is consumed, and a bad value
// fails before any network work.
error secretCreate(App& app, const secretCreateOptions& o) {
  sv1::CreateSecretRequest req;
  auto* secret = req.mutable_secret();
  if (error err = labelMap(o.labels, *secret->mutable_labels())) return err;
  secretValue value;
  // With --no-value, value stays empty and the request carries no bytes. Combining it with
  // --value-file is a usage error.
  if (o.noValue) {
    if (!o.valueFile.empty()) return usageError("--no-value and --value-file exclude each other");
  } else if (error err = readSecretValue(app, o.valueFile, "kovra secret create <secret-id>", value)) {
    return err;
  }
  std::unique_ptr<client::Client> c;
  if (error err = sandboxClient(app, c)) return err;
  // Closes the client on every return from here on.
  clientCloser closer{c};
  // The request id is fixed once, so the same id goes into the request and into MutationError's
  // message. That lets the user repeat the call with it.
  std::string requestID = client::RequestID(o.requestID);
  // The parent is the project the client was opened for, not anything read from the options.
  req.set_parent(c->Project);
  secret->set_description(o.description);
  req.set_secret_id(o.id);
  req.set_request_id(requestID);
  sv1::Secret answer;
  error err;
  {
    // The value is lent only for the duration of the call. The block's end swaps it back out of
    // the request before the error is even checked.
    lendValue lent(value, req.mutable_value());
    err = client::call(*c, app.ctx, &sv1::SecretService::Stub::CreateSecret, req, &answer);
  }
  if (err) return client::MutationError(err, requestID);
  return writeSecret(app, answer);
}

// Takes a secret id or a full name; clientAndName turns either into the name the request needs.
error secretGet(App& app, const secretGetOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndName(app, o.secret, "secrets", c, name)) return err;
  clientCloser closer{c};
  sv1::GetSecretRequest req;
  req.set_name(name);
  sv1::Secret answer;
  if (error err = client::call(*c, app.ctx, &sv1::SecretService::Stub::GetSecret, req, &answer)) return err;
  return writeSecret(app, answer);
}

// fetch builds one ListSecrets request per page token, with the same size, filter and order every
// time. pageThrough calls it starting from o.pageToken, with o.all, and leaves in kept the
// response that is printed.
error secretList(App& app, const listOptions& o) {
  std::unique_ptr<client::Client> c;
  if (error err = sandboxClient(app, c)) return err;
  clientCloser closer{c};
  sv1::ListSecretsResponse kept;
  // The lambda captures c by reference, so it must run only while closer keeps the client open,
  // which holds because pageThrough runs within this function.
  std::function<error(const std::string&, sv1::ListSecretsResponse&)> fetch = [&](const std::string& token,
                                                                                  sv1::ListSecretsResponse& page) {
    sv1::ListSecretsRequest req;
    req.set_parent(c->Project);
    req.set_page_size(o.pageSize);
    req.set_page_token(token);
    req.set_filter(o.filter);
    req.set_order_by(o.orderBy);
    return client::call(*c, app.ctx, &sv1::SecretService::Stub::ListSecrets, req, &page);
  };
  if (error err = pageThrough(o.pageToken, o.all, fetch, kept)) return err;
  return writeSecretList(app, kept);
}

// Builds the field mask from the flags cmd was given, so a field whose flag is absent keeps its
// value on the server. The description is always set in the message but counts only when masked.
error secretUpdate(App& app, command::Command& cmd, const secretUpdateOptions& o) {
  sv1::UpdateSecretRequest req;
  auto* secret = req.mutable_secret();
  secret->set_description(o.description);
  secret->set_etag(o.etag);
  std::vector<std::string> paths;
  if (cmd.changed("description")) paths.push_back("description");
  // --clear-labels alone masks "labels" with an empty map, which removes every label. --label
  // alone replaces the whole set with the labels given.
  bool labels = cmd.changed("label"), clear = o.clearLabels;
  if (labels || clear) {
    if (labels && clear) return usageError("--label and --clear-labels exclude each other");
    if (error err = labelMap(o.labels, *secret->mutable_labels())) return err;
    paths.push_back("labels");
  }
  // A call that would change nothing is refused before any connection is made.
  if (paths.empty())
    return usageError(quotedPath(cmd) + " writes at least one of --description, --label and --clear-labels");
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndName(app, o.secret, "secrets", c, name)) return err;
  clientCloser closer{c};
  secret->set_name(name);
  // Paths enter the mask in the order they were collected: description first, then labels.
  for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
  std::string requestID = client::RequestID(o.requestID);
  req.set_request_id(requestID);
  sv1::Secret answer;
  if (error err = client::call(*c, app.ctx, &sv1::SecretService::Stub::UpdateSecret, req, &answer))
    return client::MutationError(err, requestID);
  return writeSecret(app, answer);
}

// The etag, empty if the flag was not given, goes with the request. On success only the name is
// printed, as a JSON record or as a "deleted" row.
error secretDelete(App& app, const secretDeleteOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndName(app, o.secret, "secrets", c, name)) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  sv1::DeleteSecretRequest req;
  req.set_name(name);
  req.set_etag(o.etag);
  req.set_request_id(requestID);
  google::protobuf::Empty answer;
  if (error err = client::call(*c, app.ctx, &sv1::SecretService::Stub::DeleteSecret, req, &answer))
    return client::MutationError(err, requestID);
  nlohmann::ordered_json record;
  record["name"] = name;
  return write(app, record, {{"deleted", name}});
}

// Labels, then the value, then the connection, in the same order as secretCreate and for the same
// reasons. The parent of the new version is the secret's full name.
error secretVersionAdd(App& app, const secretVersionAddOptions& o) {
  sv1::AddSecretVersionRequest req;
  if (error err = labelMap(o.labels, *req.mutable_labels())) return err;
  secretValue value;
  if (error err = readSecretValue(app, o.valueFile, "kovra secret version add <secret>", value)) return err;
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndName(app, o.secret, "secrets", c, name)) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  req.set_parent(name);
  req.set_request_id(requestID);
  sv1::SecretVersion answer;
  error err;
  {
    // The bytes sit in the request only while AddSecretVersion runs, then return to value.
    lendValue lent(value, req.mutable_value());
    err = client::call(*c, app.ctx, &sv1::SecretVersionService::Stub::AddSecretVersion, req, &answer);
  }
  if (err) return client::MutationError(err, requestID);
  return writeSecretVersion(app, answer);
}

// The version may be a number, latest or a full name. Unlike the mutating commands, latest is
// allowed here.
error secretVersionGet(App& app, const secretVersionGetOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = secretAndVersion(app, o.secret, o.version, c, name)) return err;
  clientCloser closer{c};
  sv1::GetSecretVersionRequest req;
  req.set_name(name);
  sv1::SecretVersion answer;
  if (error err = client::call(*c, app.ctx, &sv1::SecretVersionService::Stub::GetSecretVersion, req, &answer))
    return err;
  return writeSecretVersion(app, answer);
}

// The secret is resolved once. Every page request then uses its name as the parent, with the same
// size, filter and order.
error secretVersionList(App& app, const secretVersionListOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = clientAndName(app, o.secret, "secrets", c, name)) return err;
  clientCloser closer{c};
  sv1::ListSecretVersionsResponse kept;
  std::function<error(const std::string&, sv1::ListSecretVersionsResponse&)> fetch =
      [&](const std::string& token, sv1::ListSecretVersionsResponse& page) {
        sv1::ListSecretVersionsRequest req;
        req.set_parent(name);
        req.set_page_size(o.list.pageSize);
        req.set_page_token(token);
        req.set_filter(o.list.filter);
        req.set_order_by(o.list.orderBy);
        return client::call(*c, app.ctx, &sv1::SecretVersionService::Stub::ListSecretVersions, req, &page);
      };
  if (error err = pageThrough(o.list.pageToken, o.list.all, fetch, kept)) return err;
  return writeSecretVersionList(app, kept);
}

// The label flags are parsed and the version is checked before connecting, so usage errors cost no
// connection.
error secretVersionUpdate(App& app, command::Command& cmd, const secretVersionUpdateOptions& o) {
  std::map<std::string, std::string> labels;
  if (error err = o.labels.parse(cmd, labels)) return err;
  if (error err = versionNumberOnly(cmd, o.version)) return err;
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = secretAndVersion(app, o.secret, o.version, c, name)) return err;
  clientCloser closer{c};
  sv1::UpdateSecretVersionRequest req;
  auto* version = req.mutable_secret_version();
  version->set_name(name);
  version->mutable_labels()->insert(labels.begin(), labels.end());
  version->set_etag(o.labels.etag);
  // The mask is always "labels", so the labels given replace the version's whole set. An empty set
  // removes them all.
  req.mutable_update_mask()->add_paths("labels");
  std::string requestID = client::RequestID(o.labels.requestID);
  req.set_request_id(requestID);
  sv1::SecretVersion answer;
  if (error err = client::call(*c, app.ctx, &sv1::SecretVersionService::Stub::UpdateSecretVersion, req, &answer))
    return client::MutationError(err, requestID);
  return writeSecretVersion(app, answer);
}

namespace {

using versionStub = sv1::SecretVersionService::Stub;

// Sends one state change of a version (enable, disable and destroy take the
// same request shape) and prints the version answered.
template <class Request>
error changeVersionState(App& app, const command::Command& cmd, const secretVersionStateOptions& o,
                         grpc::Status (versionStub::*method)(grpc::ClientContext*, const Request&,
                                                             sv1::SecretVersion*)) {
  // The version must be a number, checked before any connection is opened.
  if (error err = versionNumberOnly(cmd, o.version)) return err;
  std::unique_ptr<client::Client> c;
  std::string name;
  if (error err = secretAndVersion(app, o.secret, o.version, c, name)) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  // Request is one of the three request types. Each has name, etag and request_id setters, which
  // is all this template uses.
  Request req;
  req.set_name(name);
  req.set_etag(o.etag);
  req.set_request_id(requestID);
  sv1::SecretVersion answer;
  // method is the stub member chosen by the caller. client::call invokes it like any other RPC,
  // and failures carry the request id.
  if (error err = client::call(*c, app.ctx, method, req, &answer)) return client::MutationError(err, requestID);
  return writeSecretVersion(app, answer);
}

}  // namespace

// Each of the three commands is one instantiation, differing only in request type and stub method.
error secretVersionEnable(App& app, const command::Command& cmd, const secretVersionStateOptions& o) {
  return changeVersionState<sv1::EnableSecretVersionRequest>(app, cmd, o, &versionStub::EnableSecretVersion);
}

error secretVersionDisable(App& app, const command::Command& cmd, const secretVersionStateOptions& o) {
  return changeVersionState<sv1::DisableSecretVersionRequest>(app, cmd, o, &versionStub::DisableSecretVersion);
}

error secretVersionDestroy(App& app, const command::Command& cmd, const secretVersionStateOptions& o) {
  return changeVersionState<sv1::DestroySecretVersionRequest>(app, cmd, o, &versionStub::DestroySecretVersion);
}

namespace {

using versionStateRun = error (*)(App&, const command::Command&, const secretVersionStateOptions&);

// Builds enable, disable or destroy from one shape: two arguments, --etag and the mutation flags.
// run picks the operation.
std::unique_ptr<command::Command> secretVersionStateCommand(App& app, const std::string& verb,
                                                            const std::string& summary, const std::string& description,
                                                            versionStateRun run) {
  auto cmd = std::make_unique<command::Command>(verb + " <secret> <version>", summary);
  cmd->description = description;
  cmd->args = exactArgs(2);
  // The options live in a shared_ptr owned by the run lambda, so the flag pointers bound to its
  // fields stay valid after this function returns. app is captured by reference and must outlive
  // the command.
  auto o = std::make_shared<secretVersionStateOptions>();
  cmd->flags().String(&o->etag, "etag", 0, "", "the etag the version must still have");
  addMutationFlags(*cmd, &o->requestID, nullptr);
  // The arguments are stored into the shared options just before run. Flag values were written
  // into the same object while the flags were parsed.
  cmd->run = [&app, o, run](command::Command& c, const std::vector<std::string>& args) -> error {
    o->secret = args[0];
    o->version = args[1];
    return run(app, c, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> secretCreateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("create [secret-id] [--value-file <path>]",
                                                "Create a secret with its first value, read from a file or stdin");
  cmd->description =
      "Create a secret in the project with its value as version 1. The value is read\n"
      "from the file --value-file names, or from stdin, never from the command line, so\n"
      "it is in neither the shell's history nor the process list. It is taken as it\n"
      "is, 1 byte to 64 KiB of any bytes: a final line break in the file is part of it\n"
      "(printf %s writes a value without one). --no-value creates the secret with no\n"
      "version; kovra secret version add adds one. Without an id the service generates\n"
      "one. The value is never shown, and no command reads it back. The command is\n"
      "safe to repeat with the same --request-id.";
  cmd->example =
      "  kovra secret create openai-key --value-file ./key.txt\n"
      "  printf %s \"$OPENAI_API_KEY\" | kovra secret create openai-key";
  // Zero or one argument is accepted. With none, the id is left empty, and the command's own
  // description says the service then generates one.
  cmd->args = rangeArgs(0, 1);
  auto o = std::make_shared<secretCreateOptions>();
  auto& f = cmd->flags();
  // An empty default means stdin, the same as "-", as readSecretValue decides.
  f.String(&o->valueFile, "value-file", 0, "",
           "a file whose bytes are the value, as they are (default: stdin; - is stdin)");
  f.Bool(&o->noValue, "no-value", 0, false, "create the secret with no version, reading no value");
  f.String(&o->description, "description", 0, "",
           "what the secret is for, in plain text that every reader of the project sees: never the value");
  f.StringArray(&o->labels, "label", 0, "a label as key=value; repeat for more");
  addMutationFlags(*cmd, &o->requestID, nullptr);
  // The id is set on every run, so an earlier run's id can never carry over in the shared options.
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->id = args.empty() ? "" : args[0];
    return secretCreate(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> secretGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <secret>",
                                                "Show a secret, by its id or its name; its value is never shown");
  cmd->args = exactArgs(1);
  auto o = std::make_shared<secretGetOptions>();
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->secret = args[0];
    return secretGet(app, *o);
  };
  return cmd;
}

// Lists the project's secrets. The page flags come from addListFlags, and the filter help is
// replaced with the fields this list accepts.
std::unique_ptr<command::Command> secretListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list", "List the secrets of the project, without their values");
  cmd->description =
      "List the secrets of the project, newest first, without their values. --filter\n"
      "takes labels.<key> and create_time.";
  auto o = std::make_shared<listOptions>();
  addListFlags(*cmd, *o, true);
  // lookup("filter") is dereferenced directly, relying on addListFlags having registered that flag
  // on this command.
  cmd->flags().lookup("filter")->usage =
      "a filter over labels.<key> and create_time, for example 'labels.team = \"ml\"'";
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>&) -> error { return secretList(app, *o); };
  return cmd;
}

std::unique_ptr<command::Command> secretUpdateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "update <secret>", "Update a secret's description or labels; kovra secret version add changes its value");
  cmd->description =
      "Update the fields of a secret the flags write; every other keeps its value. The\n"
      "--label flags given are its labels afterwards. A new value is a new version:\n"
      "kovra secret version add.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<secretUpdateOptions>();
  auto& f = cmd->flags();
  f.String(&o->description, "description", 0, "",
           "what the secret is for, in plain text that every reader of the project sees: never the value");
  f.StringArray(&o->labels, "label", 0, "a label as key=value; the labels given replace all the secret's");
  f.Bool(&o->clearLabels, "clear-labels", 0, false, "remove every label");
  f.String(&o->etag, "etag", 0, "", "the etag the secret must still have");
  addMutationFlags(*cmd, &o->requestID, nullptr);
  // The command itself is passed on so secretUpdate can ask which flags were given, and not only
  // read their values.
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    o->secret = args[0];
    return secretUpdate(app, self, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> secretDeleteCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("delete <secret>",
                                                "Delete a secret and destroy all its versions at once and for good");
  cmd->description =
      "Delete a secret and destroy every one of its versions at once and for good; its\n"
      "id may then be used by a new secret. A sandbox that references it fails its next\n"
      "process start that delivers it. A secret that a revision carrying traffic pins is\n"
      "refused with SECRET_IN_USE, naming the revisions: roll their workloads out to\n"
      "revisions that do not pin it first.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<secretDeleteOptions>();
  // Delete takes only --etag and the mutation flags. All arguments and flags are bound into the
  // shared options read by secretDelete.
  cmd->flags().String(&o->etag, "etag", 0, "", "the etag the secret must still have");
  addMutationFlags(*cmd, &o->requestID, nullptr);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->secret = args[0];
    return secretDelete(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> secretVersionAddCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("add <secret> [--value-file <path>]",
                                                "Add a version to a secret, with its value read from a file or stdin");
  cmd->description =
      "Add a version to a secret: the next number, ENABLED, which latest then names.\n"
      "The value is read as kovra secret create reads it: from --value-file or stdin,\n"
      "never from the command line, as it is. A process started after it, and a\n"
      "sandbox's files written after it, that reference the secret and not one of its\n"
      "versions get the new value; a running process keeps the one it started with,\n"
      "and a revision the version it pinned until a new revision (kovra deploy). The\n"
      "command is safe to repeat with the same --request-id.";
  cmd->example =
      "  kovra secret version add openai-key --value-file ./new-key.txt\n"
      "  printf %s \"$NEW_KEY\" | kovra secret version add openai-key";
  // Exactly one argument, the secret. The version number is assigned by the service, as the
  // description states.
  cmd->args = exactArgs(1);
  auto o = std::make_shared<secretVersionAddOptions>();
  auto& f = cmd->flags();
  f.String(&o->valueFile, "value-file", 0, "",
           "a file whose bytes are the value, as they are (default: stdin; - is stdin)");
  f.StringArray(&o->labels, "label", 0, "a label as key=value; repeat for more");
  addMutationFlags(*cmd, &o->requestID, nullptr);
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->secret = args[0];
    return secretVersionAdd(app, *o);
  };
  return cmd;
}

// Two arguments; the version is passed on as typed, and latest is allowed here.
std::unique_ptr<command::Command> secretVersionGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <secret> <version>",
                                                "Show a version, by its number or latest; its value is never shown");
  cmd->args = exactArgs(2);
  auto o = std::make_shared<secretVersionGetOptions>();
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->secret = args[0];
    o->version = args[1];
    return secretVersionGet(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> secretVersionListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list <secret>",
                                                "List the versions of a secret, newest first, destroyed ones included");
  cmd->description =
      "List the versions of a secret, newest first, destroyed ones included, without\n"
      "their values. --filter takes state, labels.<key> and create_time.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<secretVersionListOptions>();
  // The list flags are bound to the options' list member, which secretVersionList reads for each
  // page request.
  addListFlags(*cmd, o->list, true);
  cmd->flags().lookup("filter")->usage =
      "a filter over state, labels.<key> and create_time, for example 'state = ENABLED'";
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->secret = args[0];
    return secretVersionList(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> secretVersionUpdateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("update <secret> <version>", "Replace the labels of a version");
  cmd->args = exactArgs(2);
  auto o = std::make_shared<secretVersionUpdateOptions>();
  // addLabelUpdateFlags binds the label flags, etag and request id into o->labels. The parse in
  // secretVersionUpdate reads them back through the command.
  addLabelUpdateFlags(*cmd, o->labels, "version");
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    o->secret = args[0];
    o->version = args[1];
    return secretVersionUpdate(app, self, *o);
  };
  return cmd;
}

// Groups the seven version commands. The three state commands share one builder and differ in
// verb, help text and the function run.
std::unique_ptr<command::Command> secretVersionCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "version", "Add, read, list, label, enable, disable and destroy the versions of a secret");
  group->description =
      "A secret's versions are numbered from 1 and never reused; latest names the\n"
      "newest ENABLED one. Disabling the newest makes latest fall back to the previous\n"
      "enabled one, which undoes a bad rotation for sandboxes without a redeploy.";
  group->add(secretVersionAddCommand(app));
  group->add(secretVersionGetCommand(app));
  group->add(secretVersionListCommand(app));
  group->add(secretVersionUpdateCommand(app));
  group->add(
      secretVersionStateCommand(app, "enable", "Enable a disabled version, so latest may name it again",
                                "Enable a disabled version, so latest may name it again. A destroyed version cannot\n"
                                "be enabled (SECRET_VERSION_NOT_ENABLED): add a new one.",
                                secretVersionEnable));
  group->add(
      secretVersionStateCommand(app, "disable", "Disable a version: kept, but latest no longer names it",
                                "Disable a version. Its value is kept and it can be enabled again; latest falls\n"
                                "back to the newest version still enabled, for every process started from now\n"
                                "on. A revision that pins it fails to start an instance, and a rollout to it is\n"
                                "refused, with SECRET_VERSION_NOT_ENABLED.",
                                secretVersionDisable));
  group->add(
      secretVersionStateCommand(app, "destroy", "Destroy a version's value at once and for good",
                                "Destroy a version at once and for good: its value is gone, the version is kept\n"
                                "as DESTROYED, and its number is never used again. Disable it instead to keep\n"
                                "it. A version that a revision carrying traffic pins is refused with\n"
                                "SECRET_IN_USE, naming the revisions.",
                                secretVersionDestroy));
  return group;
}

}  // namespace

// The top-level secret group: the five secret commands, then the version group as a sixth child.
std::unique_ptr<command::Command> secretCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "secret", "Create, read, update and delete secrets, and add, enable, disable and destroy their versions");
  group->description =
      "Secrets keep sensitive values in the project in numbered versions. A value is\n"
      "written once and never read back: no command shows one. A sandbox, a process\n"
      "and a revision reference a secret with --secret NAME=secret[@version] (an\n"
      "environment variable) or --secret-file path=secret[@version] (a file under\n"
      "/run/secrets), and receive its value when the platform starts them.";
  group->add(secretCreateCommand(app));
  group->add(secretGetCommand(app));
  group->add(secretListCommand(app));
  group->add(secretUpdateCommand(app));
  group->add(secretDeleteCommand(app));
  group->add(secretVersionCommand(app));
  return group;
}

}  // namespace kovra::cli
