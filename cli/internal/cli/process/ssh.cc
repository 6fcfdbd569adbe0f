// The ssh family: the connection through the broker, the access commands,
// the child processes (ssh and ssh-keygen) and the askpass mode.
#include "cli/internal/cli/process/ssh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/util/time_util.h>
#include <nlohmann/json.hpp>

#include <re2/re2.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <grpcpp/channel.h>
#include "cli/internal/base/url.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/client/status.h"
#include "cli/internal/command/command.h"
#include "kovra/sandbox/v1/sandbox_service.grpc.pb.h"
#include "kovra/sandbox/v1/ssh_access_service.grpc.pb.h"

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/exit_status.h"
#include "cli/internal/cli/frame/flag_file.h"
#include "cli/internal/cli/frame/operation.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/frame/settings.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

namespace {

using Stub = sv1::SshAccessService::Stub;

// The user ssh signs in as when a key is used; the password branch replaces it with the
// credential's user.
constexpr char keyUser[] = "tolvik";
// The host name ssh is given; the ProxyCommand receives it as %h, and HostKeyAlias keeps host keys
// per sandbox even though this name is the same for all of them.
constexpr char destination[] = "tolvik-sandbox";
constexpr char hostKeyAlgorithm[] = "ecdsa-sha2-nistp384";
// How long sshConnect waits for its own update of the access to be applied.
constexpr Duration connectionWait = std::chrono::minutes(5);

// "%" doubled, so that ssh's token expansion gives the text back.
std::string escapePercent(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Wraps a path containing a space or tab in double quotes, so that ssh's option parser reads it as
// one value; quotes inside the path are not escaped.
std::string quoteIfBlank(const std::string& path) {
  return path.find_first_of(" \t") != std::string::npos ? "\"" + path + "\"" : path;
}

// Brackets a host containing ":", so an IPv6 literal stays apart from its port: ("::1", 22) gives
// "[::1]:22".
std::string hostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The broker host, user and the ports to try (one or two).
struct brokerHops {
  std::string host, user;
  std::vector<int> ports;
};

// Port 0 means 22. The fallback is added only when it is nonzero and differs from the first port:
// port 0 with fallback 22 gives {22}, and port 2222 with fallback 22 gives {2222, 22}.
brokerHops hopsOf(const sv1::SshRoute& route) {
  brokerHops h;
  h.host = std::string(trimSpace(route.host()));
  h.user = std::string(trimSpace(route.user()));
  int first = route.port() == 0 ? 22 : route.port();
  h.ports.push_back(first);
  if (route.fallback_port() != 0 && route.fallback_port() != first) h.ports.push_back(route.fallback_port());
  return h;
}

std::string lowerFirst(std::string s) {
  // Only the first byte is lowered, so that system messages read well in the middle of a sentence.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string errnoText(int e) { return lowerFirst(std::strerror(e)); }

// The access state's enum name without its prefix.
std::string accessState(int v) { return enumSuffix<sv1::SshAccessState>(v, "SSH_ACCESS_STATE_"); }

}  // namespace

// Runs when ssh calls this binary as its askpass program, with the prompt as arguments. The words
// are joined with spaces. The environment's password is printed only when it is nonempty and the
// prompt contains "password" in any case. Any other prompt, such as a question about a host key,
// is refused with exit 1, as is a failed write.
int runAskpass(const std::vector<std::string>& words, Environment& env) {
  std::string prompt;
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) prompt += ' ';
    prompt += words[i];
  }
  std::string password = env.Getenv ? env.Getenv("KOVRA_SSH_ASKPASS_PASSWORD") : std::string();
  if (!password.empty() && lower(prompt).find("password") != std::string::npos) {
    if (env.Stdout->write(password + "\n")) return 1;
    return 0;
  }
  (void)env.Stderr->write("kovra: the SSH prompt " + quote(prompt) + " is not answered\n");
  return 1;
}

// Wraps text in single quotes for a POSIX shell, closing the quote around each embedded quote:
// it's becomes 'it'"'"'s'.
std::string singleQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out + "'";
}

// Words made only of the listed safe characters stay bare; every other word, including an empty
// one, which the pattern cannot match, is single-quoted. For example, {ssh, -o, A=b c} gives ssh
// -o 'A=b c'.
std::string shellJoin(const std::vector<std::string>& words) {
  static const RE2 bare("^[A-Za-z0-9_@%+=:,./-]+$");
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) out += ' ';
    out += RE2::FullMatch(words[i], bare) ? words[i] : singleQuote(words[i]);
  }
  return out;
}

// Derives "kovra-" plus 16 hex digits from the first 8 bytes of the SHA-256 of the sandbox's uid,
// or of its name when the uid is blank, so each sandbox gets its own known_hosts entry that stays
// stable across runs.
std::string sshHostKeyAlias(const sv1::Sandbox& s) {
  std::string uid(trimSpace(s.uid()));
  const std::string& text = uid.empty() ? s.name() : uid;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char hex[] = "0123456789abcdef";
  std::string out = "kovra-";
  for (int i = 0; i < 8; i++) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Builds one hop: an ssh to the broker on the given port with no authentication and the fixed host
// key algorithm, which forwards its stdio to %h:%p. ssh fills in %h and %p itself. The user and
// host are single-quoted so the shell keeps each as one word. The known-hosts options are added
// only when a file is given.
std::string sshBrokerProxyHop(const std::string& host, const std::string& user, int port,
                              const std::string& knownHosts) {
  // The hop is percent-expanded twice on its way (as the outer ProxyCommand,
  // then by the hop's own option parser) where it names the known-hosts
  // file, once where it names the broker.
  std::string knownHostsOptions;
  if (!knownHosts.empty())
    knownHostsOptions = " -o StrictHostKeyChecking=accept-new -o " +
                        singleQuote("UserKnownHostsFile=" + quoteIfBlank(escapePercent(escapePercent(knownHosts))));
  return "ssh -p " + std::to_string(port) + " -o HostKeyAlgorithms=" + hostKeyAlgorithm +
         " -o PreferredAuthentications=none -o PubkeyAuthentication=no" + knownHostsOptions + " -W %h:%p " +
         singleQuote(escapePercent(user)) + "@" + singleQuote(escapePercent(host));
}

// With one port, the hop is the whole ProxyCommand. With two, the hops are joined with "||" inside
// one "sh -c", and singleQuote escapes the hops' own quotes.
std::string sshBrokerProxyCommand(const sv1::SshRoute& route, const std::string& knownHosts) {
  brokerHops h = hopsOf(route);
  if (h.ports.size() == 1) return sshBrokerProxyHop(h.host, h.user, h.ports[0], knownHosts);
  // Both hops inside one shell, so that the second runs when the first fails
  // (ssh runs the ProxyCommand with exec).
  return "sh -c " + singleQuote(sshBrokerProxyHop(h.host, h.user, h.ports[0], knownHosts) + " || " +
                                sshBrokerProxyHop(h.host, h.user, h.ports[1], knownHosts));
}

// Without an identity file, only keyboard-interactive and password sign-in are offered, with a
// single prompt. With one, only that key is used, in batch mode, so ssh never prompts. accept-new
// records a sandbox's first host key in the file. Any command words follow "--".
std::vector<std::string> sshArgv(const sv1::SshRoute& route, const std::string& user, const std::string& knownHosts,
                                 const std::string& alias, const std::string& identityFile,
                                 const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"ssh"};
  if (identityFile.empty()) {
    argv.insert(argv.end(), {"-o", "PreferredAuthentications=keyboard-interactive,password", "-o",
                             "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"});
  } else {
    argv.insert(argv.end(), {"-i", escapePercent(identityFile), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes"});
  }
  if (!knownHosts.empty())
    argv.insert(argv.end(), {"-o", "StrictHostKeyChecking=accept-new", "-o",
                             "UserKnownHostsFile=" + quoteIfBlank(escapePercent(knownHosts)), "-o", "LogLevel=ERROR"});
  if (!alias.empty()) argv.insert(argv.end(), {"-o", "HostKeyAlias=" + alias});
  argv.insert(argv.end(), {"-o", std::string("HostKeyAlgorithms=") + hostKeyAlgorithm});
  argv.insert(argv.end(), {"-o", "ProxyCommand=" + sshBrokerProxyCommand(route, knownHosts)});
  argv.push_back(user + "@" + destination);
  if (!words.empty()) {
    argv.push_back("--");
    argv.insert(argv.end(), words.begin(), words.end());
  }
  return argv;
}

// Trims each key, drops empty keys and repeats, and keeps the order in which keys were first seen,
// a before b. For example, a = {k1, " k1 "} and b = {k2, k1} give {k1, k2}.
std::vector<std::string> mergePublicKeys(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  auto add = [&](const std::vector<std::string>& keys) {
    for (const auto& k : keys) {
      std::string key(trimSpace(k));
      if (key.empty() || std::find(out.begin(), out.end(), key) != out.end()) continue;
      out.push_back(key);
    }
  };
  add(a);
  add(b);
  return out;
}

// Expands only "~" and "~/…"; "~user" and every other path come back trimmed but unchanged. HOME
// is used first, then the password database. When neither gives a home, the path is returned as it
// is. For example, with HOME=/h, "~/.ssh/id" becomes "/h/.ssh/id".
std::string expandHomePath(App& app, const std::string& path) {
  std::string p(trimSpace(path));
  if (p != "~" && p.rfind("~/", 0) != 0) return p;
  std::string home = app.env.Getenv ? app.env.Getenv("HOME") : "";
  if (home.empty()) {
    if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) return p;
  if (p == "~") return home;
  return (std::filesystem::path(home) / p.substr(2)).string();
}

// Collects the flag values trimmed (empty ones skipped, repeats kept), then each file's lines. A
// usage error from readFlagFile is returned as it is; any other failure names the file as the user
// wrote it.
error collectPublicKeys(App& app, const std::vector<std::string>& values, const std::vector<std::string>& files,
                        std::vector<std::string>& out) {
  out.clear();
  for (const auto& v : values) {
    std::string key(trimSpace(v));
    if (!key.empty()) out.push_back(key);
  }
  for (const auto& f : files) {
    std::string content;
    if (error err = readFlagFile("public-key-file", expandHomePath(app, f), flagFileLimit, content)) {
      if (holdsUsageError(err)) return err;
      return newError("Cannot read the public key file " + f + ": " + err->message() + ".");
    }
    size_t start = 0;
    // The "<=" also visits the text after the last newline; a trailing newline yields an empty
    // line, which is skipped. For example, "k1\n# c\n\nk2" gives k1 and k2.
    while (start <= content.size()) {
      size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      std::string line(trimSpace(std::string_view(content).substr(start, end - start)));
      if (!line.empty() && line[0] != '#') out.push_back(line);
      start = end + 1;
    }
  }
  return nullptr;
}

namespace {

// A child program found on the search path, with the given environment and
// standard streams (-1: the program's own), its signals at their defaults.
error spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out, int err,
                 pid_t& pid) {
  // A stream of -1 is not redirected, so the child inherits the program's own.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  // The child starts with these signals at their defaults and an empty mask, so it does not
  // inherit the SIGINT and SIGQUIT that runDefault ignores while it waits.
  for (int s : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) sigaddset(&defaults, s);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // posix_spawnp returns an error number instead of setting errno; errnoText turns that number
  // into text.
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return newError("exec: " + quote(argv[0]) + ": " + errnoText(rc));
  return nullptr;
}

// Waits for a child; its exit status, or -1 when it did not exit by itself.
int waitChild(pid_t pid) {
  // Waits again when a signal interrupts waitpid; a child killed by a signal, or a waitpid
  // failure, gives -1.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The path of the running program.
error ownExecutable(std::string& out) {
  std::string buf(4096, '\0');
  // readlink does not add a terminating NUL, so exactly n bytes are taken.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return newError("readlink /proc/self/exe: " + errnoText(errno));
  out.assign(buf.data(), static_cast<size_t>(n));
  return nullptr;
}

// The default runner: ssh with the program's own standard streams (handed
// over as they are when they are files, so that ssh sees the terminal),
// kovra itself ignoring Ctrl-C and Ctrl-\ while it waits, as a shell does.
error runDefault(App& app, const ContextPtr& ctx, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env) {
  // -2 marks a stream that is not a file descriptor; a missing environment stream falls back to
  // the standard descriptor 0, 1 or 2.
  auto fdOfReader = [](Reader* r) {
    auto* f = dynamic_cast<FdReader*>(r);
    return f ? f->fd() : -2;
  };
  auto fdOfWriter = [](Writer* w) {
    auto* f = dynamic_cast<FdWriter*>(w);
    return f ? f->fd() : -2;
  };
  int fds[3] = {app.env.Stdin ? fdOfReader(app.env.Stdin) : 0, app.env.Stdout ? fdOfWriter(app.env.Stdout) : 1,
                app.env.Stderr ? fdOfWriter(app.env.Stderr) : 2};
  // An input that is no file is not handed on; outputs that are no files
  // are copied through pipes.
  int devNull = -1;
  // An input that is not a file is replaced by /dev/null, so ssh reads end of input instead of the
  // program's input.
  if (fds[0] == -2) {
    devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    fds[0] = devNull;
  }
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  // Each output that is not a file gets a pipe: the child writes into one end, and a thread below
  // copies the other end into the Writer.
  for (int i = 1; i < 3; i++) {
    if (fds[i] != -2) continue;
    if (::pipe2(pipes[i], O_CLOEXEC) != 0) return newError("pipe: " + errnoText(errno));
    fds[i] = pipes[i][1];
  }
  struct sigaction ignore {
  }, oldInt{}, oldQuit{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &oldInt);
  sigaction(SIGQUIT, &ignore, &oldQuit);
  pid_t pid = 0;
  error startErr = spawnChild(argv, env, fds[0], fds[1], fds[2], pid);
  if (devNull >= 0) ::close(devNull);
  std::vector<std::thread> copies;
  for (int i = 1; i < 3; i++) {
    if (pipes[i][0] < 0) continue;
    ::close(pipes[i][1]);
    int r = pipes[i][0];
    Writer* to = i == 1 ? app.env.Stdout : app.env.Stderr;
    copies.emplace_back([r, to] {
      char buf[32768];
      for (;;) {
        ssize_t n = ::read(r, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        (void)to->write(std::string_view(buf, static_cast<size_t>(n)));
      }
      ::close(r);
    });
  }
  int code = -1;
  if (!startErr) {
    // If the context ends while ssh runs, ssh is killed; the callback is removed once the wait
    // returns.
    int kill = ctx->onDone([pid] { ::kill(pid, SIGKILL); });
    code = waitChild(pid);
    ctx->removeCallback(kill);
  }
  // The copy threads are joined before the handlers are restored and before returning, so all of
  // ssh's output has been written by then.
  for (auto& t : copies) t.join();
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
  if (startErr) return startErr;
  if (code == 0) return nullptr;
  // A nonzero exit becomes the command's exit code; a death by signal becomes 255.
  return make<exitError>(code < 0 ? 255 : code, nullptr);
}

}  // namespace

error sshEnvironment(App& app, const std::optional<std::string>& password, std::vector<std::string>& out) {
  // Neither ssh nor what it starts (the broker hop, a user's ProxyCommand
  // or LocalCommand, variables sent with SendEnv) gets the program's API
  // key; the only credential it gets is this connection's password, for the
  // askpass program.
  out = childEnvironment();
  // Without a password, ssh gets only the child environment.
  if (!password) return nullptr;
  std::string self;
  // Environment::Executable takes precedence when set; otherwise the path is read from
  // /proc/self/exe.
  error err = app.env.Executable ? app.env.Executable(self) : ownExecutable(self);
  if (err) return wrapError("cannot find the kovra binary to answer ssh's password prompt: " + err->message(), err);
  // An inherited entry of one of these names would win over ours (the first
  // of two entries is the one a program reads): drop them first.
  const std::vector<std::string> names = {"SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", "KOVRA_SSH_ASKPASS",
                                          "KOVRA_SSH_ASKPASS_PASSWORD"};
  // An entry without "=" is compared as a whole name.
  std::erase_if(out, [&](const std::string& e) {
    auto eq = e.find('=');
    return std::find(names.begin(), names.end(), e.substr(0, eq)) != names.end();
  });
  out.push_back("SSH_ASKPASS=" + self);
  // force makes ssh ask the askpass program even when a terminal is present.
  out.push_back("SSH_ASKPASS_REQUIRE=force");
  out.push_back("KOVRA_SSH_ASKPASS=1");
  out.push_back("KOVRA_SSH_ASKPASS_PASSWORD=" + *password);
  return nullptr;
}

// The runner gets the program name apart from its arguments.
error runSSH(App& app, const ContextPtr& ctx, const std::vector<std::string>& argv,
             const std::vector<std::string>& env) {
  error err;
  if (app.env.RunCommand) {
    err = app.env.RunCommand(ctx, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), env);
  } else {
    err = runDefault(app, ctx, argv, env);
  }
  // An exitError passes unchanged, so ssh's exit code becomes the command's; any other failure is
  // reported as ssh not running.
  if (!err || find<exitError>(err)) return err;
  return wrapError("cannot run ssh: " + err->message(), err);
}

// Reads the first key of path + ".pub", or of the path itself when it ends in ".pub". A bare
// ".pub" does not count, because the name must be longer than the suffix. For example,
// "/h/.ssh/id" reads "/h/.ssh/id.pub". A ".pub" path without a readable key is refused; a private
// key without a .pub file is passed to ssh-keygen.
error publicKeyForIdentityFile(App& app, const std::string& path, std::string& out) {
  const std::string suffix = ".pub";
  bool isPub = path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  std::string pubFile = isPub ? path : path + suffix;
  std::vector<std::string> keys;
  if (!collectPublicKeys(app, {}, {pubFile}, keys) && !keys.empty()) {
    out = keys[0];
    return nullptr;
  }
  if (isPub) return newError("--identity-file takes the private key, not " + path + ".");
  // ssh-keygen derives it; a passphrase prompt reaches the terminal.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return newError("pipe: " + errnoText(errno));
  pid_t pid = 0;
  // Only stdout is piped; stdin and stderr stay the program's own.
  error err = spawnChild({"ssh-keygen", "-y", "-f", path}, childEnvironment(), -1, p[1], -1, pid);
  ::close(p[1]);
  std::string text;
  if (!err) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    int code = waitChild(pid);
    // A death by signal is reported as "signal: killed" whatever the signal.
    if (code != 0) err = newError(code < 0 ? std::string("signal: killed") : "exit status " + std::to_string(code));
  }
  ::close(p[0]);
  if (err)
    return newError("Cannot derive the public key of " + path + " (add " + pubFile + "): " + err->message() + ".");
  out = std::string(trimSpace(text));
  if (out.empty()) return newError("ssh-keygen gave no public key for " + path + ".");
  return nullptr;
}

// Creates the file's directories and then the file, without ever truncating an existing file:
// O_APPEND together with O_CREAT only creates it when it is missing. Directories that already
// exist keep their modes. For an absolute path, the first part "/" yields EEXIST, which is
// accepted.
error ensureKnownHostsFile(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    // Each missing directory is made private.
    std::string sofar;
    for (const auto& part : std::filesystem::path(dir)) {
      sofar = sofar.empty() ? part.string() : (std::filesystem::path(sofar) / part).string();
      if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST)
        return newError("Cannot create " + dir + ": mkdir " + sofar + ": " + errnoText(errno) + ".");
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return newError("Cannot create " + path + ": open " + path + ": " + errnoText(errno) + ".");
  ::close(fd);
  return nullptr;
}

error checkBrokerRoute(const ContextPtr& ctx, const sv1::SshRoute& route) {
  // Everything, the lookup and every port, shares one 5-second deadline.
  brokerHops h = hopsOf(route);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The lookup runs on a task of its own, so that the budget bounds it.
  struct lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::pair<sockaddr_storage, socklen_t>> addrs;
    std::vector<std::string> texts;
  };
  // The state is shared through a shared_ptr, so a lookup that outlives the wait below still
  // writes into live memory after this function has returned.
  auto l = std::make_shared<lookup>();
  std::thread([l, host = h.host] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::lock_guard<std::mutex> lock(l->mu);
    l->rc = rc;
    // Results are read only on success. Addresses are deduplicated by their text, because
    // getaddrinfo can return the same address more than once.
    for (addrinfo* ai = rc == 0 ? res : nullptr; ai; ai = ai->ai_next) {
      sockaddr_storage s{};
      std::memcpy(&s, ai->ai_addr, ai->ai_addrlen);
      char text[INET6_ADDRSTRLEN] = "";
      // Any family other than AF_INET is read as IPv6.
      const void* raw = ai->ai_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      inet_ntop(ai->ai_family, raw, text, sizeof text);
      if (std::find(l->texts.begin(), l->texts.end(), text) != l->texts.end()) continue;
      l->addrs.emplace_back(s, ai->ai_addrlen);
      l->texts.emplace_back(text);
    }
    if (res) freeaddrinfo(res);
    l->done = true;
    l->cv.notify_all();
  }).detach();
  std::vector<std::pair<sockaddr_storage, socklen_t>> addrs;
  std::vector<std::string> texts;
  {
    std::unique_lock<std::mutex> lock(l->mu);
    // Waits under the lock until the lookup is done or the deadline has passed.
    if (!l->cv.wait_until(lock, deadline, [&] { return l->done; }))
      return newError("The SSH broker's host " + h.host + " does not resolve here: lookup " + h.host +
                      ": the lookup took longer than 5s.");
    if (l->rc != 0)
      return newError("The SSH broker's host " + h.host + " does not resolve here: lookup " + h.host + ": " +
                      lowerFirst(gai_strerror(l->rc)) + ".");
    // Copied so that the connects below run without holding the lock.
    addrs = l->addrs;
    texts = l->texts;
  }
  std::vector<std::string> failures;
  for (int port : h.ports) {
    // Each port gets at most 2 seconds, and never more than the deadline allows; for example, a
    // lookup that took 4s leaves the first port 1s.
    auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    std::string why = "no address";
    bool ok = false;
    // The first address that connects ends the port; otherwise why holds the last address's
    // failure.
    for (size_t i = 0; i < addrs.size() && !ok; i++) {
      auto addr = addrs[i].first;
      if (addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
      else
        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(port));
      std::string target = "dial tcp " + hostPort(texts[i], port) + ": ";
      int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        why = target + "socket: " + errnoText(errno);
        continue;
      }
      int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), addrs[i].second);
      if (rc != 0 && errno == EINPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        // With no time left, poll is skipped and the attempt counts as a timeout.
        int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (n == 1) {
          int soerr = 0;
          socklen_t len = sizeof soerr;
          // Once the socket is writable, SO_ERROR gives the result of the non-blocking connect.
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
          rc = soerr == 0 ? 0 : -1;
          errno = soerr;
          if (rc != 0) why = target + "connect: " + errnoText(soerr);
        } else {
          rc = -1;
          why = target + "i/o timeout";
        }
      } else if (rc != 0) {
        why = target + "connect: " + errnoText(errno);
      }
      ::close(fd);
      ok = rc == 0;
    }
    if (ok) return nullptr;
    // When the context has ended, its message replaces the port's own reason.
    if (ctx->done()) why = ctx->err()->message();
    failures.push_back(std::to_string(port) + ": " + why);
  }
  std::string joinedAddrs, joinedFailures;
  for (const auto& t : texts) joinedAddrs += (joinedAddrs.empty() ? "" : ", ") + t;
  for (const auto& f : failures) joinedFailures += (joinedFailures.empty() ? "" : "; ") + f;
  return newError("The SSH broker's host " + h.host + " (" + joinedAddrs +
                  ") took no connection on its ports: " + joinedFailures + ".");
}

// Refuses a leading "-" and any byte up to and including the space, or DEL. An empty value passes,
// and bytes at or above 0x80 pass.
error checkSSHWord(const std::string& sandbox, const std::string& what, const std::string& value) {
  bool bad = !value.empty() && value[0] == '-';
  for (unsigned char c : value) bad = bad || c <= ' ' || c == 0x7f;
  if (!bad) return nullptr;
  return newError("The SSH access of " + sandbox + " answered the " + what + " " + quote(value) +
                  ", which ssh would not take as one word: it begins with \"-\" or holds white space or control "
                  "characters.");
}

// dashAt is negative without "--". "ssh sb" gives no words; "ssh sb --" is refused for lacking a
// command; "ssh sb -- ls -l" gives {ls, -l}; "ssh sb x" is refused because the sandbox must stand
// alone before "--".
error sshArgs(const std::string& commandPath, const std::vector<std::string>& args, int dashAt, std::string& sandbox,
              std::vector<std::string>& words) {
  size_t before = dashAt < 0 ? args.size() : static_cast<size_t>(dashAt);
  if (before == 1 && dashAt >= 0 && args.size() == 1)
    return usageError(quote(commandPath) + " takes a command after --");
  if (before != 1)
    return usageError(quote(commandPath) + " takes the sandbox, then the command to run after -- (default: a shell)");
  sandbox = args[0];
  words.assign(args.begin() + 1, args.end());
  return nullptr;
}

// JSON prints the whole message. Otherwise checkTimes runs before any row is written. The fallback
// port appears only when it is nonzero and the route command only when it is nonempty.
error writeSSHAccess(App& app, const sv1::SshAccess& a) {
  if (app.json()) return writeMessage(app, a);
  if (error err = checkTimes(a)) return err;
  std::vector<row> rows;
  rows.push_back({"name", a.name()});
  rows.push_back({"state", accessState(a.state())});
  rows.push_back({"enabled", a.enabled() ? "true" : "false"});
  rows.push_back({"password-mode", enumSuffix<sv1::SshPasswordMode>(a.password_mode(), "SSH_PASSWORD_MODE_")});
  for (const auto& k : a.public_keys()) rows.push_back({"public-key", k});
  if (a.has_route()) {
    const auto& r = a.route();
    std::string broker = hostPort(r.host(), r.port());
    if (r.fallback_port() != 0) broker += " (fallback port " + std::to_string(r.fallback_port()) + ")";
    rows.push_back({"broker", broker});
    rows.push_back({"route-user", r.user()});
    if (!r.command().empty()) rows.push_back({"command", r.command()});
  }
  if (a.has_expire_time()) rows.push_back({"expires", timeText(a.expire_time())});
  if (a.has_last_use_time()) rows.push_back({"last-used", timeText(a.last_use_time())});
  if (a.has_update_time()) rows.push_back({"updated", timeText(a.update_time())});
  rows.push_back({"etag", a.etag()});
  return writeRows(appStdout(app), rows);
}

error writeSSHCredential(App& app, const sv1::SshCredential& c) {
  if (app.json()) return writeMessage(app, c);
  if (error err = checkTimes(c)) return err;
  std::vector<row> rows = {
      {"user", c.user()}, {"password", c.password()}, {"host", c.host()}, {"port", std::to_string(c.port())}};
  if (c.fallback_port() != 0) rows.push_back({"fallback-port", std::to_string(c.fallback_port())});
  if (c.has_expire_time()) rows.push_back({"expires", timeText(c.expire_time())});
  return writeRows(appStdout(app), rows);
}

// Fills a partial SshAccess and its update-mask paths from the flags, after clearing both. Each
// check returns before anything is dialed. A clear flag adds its path without a value, so the
// masked field is emptied. At least one path is required.
error sshUpdateOptions::update(App& app, sv1::SshAccess& out, std::vector<std::string>& paths) const {
  out.Clear();
  paths.clear();
  out.set_etag(etag);
  if (enable && disable) return usageError("--enable and --disable exclude each other");
  if (enable || disable) {
    out.set_enabled(enable);
    paths.push_back("enabled");
  }
  if (!publicKeys.empty() || !publicKeyFiles.empty() || clearPublicKeys) {
    if (clearPublicKeys && (!publicKeys.empty() || !publicKeyFiles.empty()))
      return usageError("--clear-public-keys excludes --public-key and --public-key-file");
    std::vector<std::string> keys;
    if (error err = collectPublicKeys(app, publicKeys, publicKeyFiles, keys)) return err;
    // When the files only held blanks or comments, nothing would be written; this is refused
    // unless the keys are being cleared.
    if (keys.empty() && !clearPublicKeys) return usageError("--public-key and --public-key-file gave no public key");
    for (const auto& k : keys) out.add_public_keys(k);
    paths.push_back("public_keys");
  }
  std::string mode = passwordMode;
  // For example, --password-stdin alone implies "provided", while --password-mode disabled
  // together with --password-stdin fails the check below.
  if (mode.empty() && passwordStdin) mode = "provided";
  if (!mode.empty()) {
    int v = 0;
    if (error err = enumFlag("password-mode", mode, "SSH_PASSWORD_MODE_", sv1::SshPasswordMode_descriptor(), v))
      return err;
    out.set_password_mode(static_cast<sv1::SshPasswordMode>(v));
    paths.push_back("password_mode");
  }
  if (passwordStdin) {
    if (out.password_mode() != sv1::SSH_PASSWORD_MODE_PROVIDED)
      return usageError("--password-stdin goes with --password-mode provided");
    // A password typed at a terminal would be shown as it is typed.
    if (app.env.StdinIsTerminal && app.env.StdinIsTerminal())
      return newError("Pipe the password on stdin, so it is not shown: ... --password-stdin < password.txt.");
    std::string text;
    if (error err = readFlagInput("password-stdin", *app.env.Stdin, flagFileLimit, text)) {
      if (holdsUsageError(err)) return err;
      return newError("Cannot read the password from stdin: " + err->message() + ".");
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return usageError("--password-stdin read an empty password");
    out.set_password(text);
    paths.push_back("password");
  }
  if (!expireTime.empty() && clearExpireTime)
    return usageError("--expire-time and --clear-expire-time exclude each other");
  if (!expireTime.empty()) {
    if (!google::protobuf::util::TimeUtil::FromString(expireTime, out.mutable_expire_time()))
      return usageError("--expire-time takes an RFC 3339 time such as 2026-12-31T23:00:00Z, not " + quoteGiven(expireTime));
  }
  if (!expireTime.empty() || clearExpireTime) paths.push_back("expire_time");
  if (paths.empty())
    return usageError(quote(commandPath) +
                      " writes at least one of --enable, --disable, --public-key, --public-key-file, "
                      "--clear-public-keys, --password-mode, --password-stdin, --expire-time and --clear-expire-time");
  return nullptr;
}

namespace {

// The sandbox client, the sandbox's full name and its access's name.
error clientAndSSHAccess(App& app, const std::string& arg, std::unique_ptr<client::Client>& c, std::string& sandbox,
                         std::string& access) {
  // Both "<sandbox>" and "<sandbox>/sshAccess" are accepted; the access name is always the
  // sandbox's full name plus "/sshAccess".
  std::string value = arg;
  const std::string suffix = "/sshAccess";
  if (value.size() >= suffix.size() && value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0)
    value.resize(value.size() - suffix.size());
  if (error err = clientAndName(app, value, "sandboxes", c, sandbox)) return err;
  access = sandbox + suffix;
  return nullptr;
}

// The access of a finished update operation.
error waitSSHAccess(const ContextPtr& ctx, client::Client& c, google::longrunning::Operation& op, Duration wait,
                    const std::string& requestID, sv1::SshAccess& out) {
  // The operation's response must unpack as an SshAccess; any other type is an error that names
  // its type URL.
  if (error err = client::Wait(c, ctx, op, wait, requestID)) return err;
  if (!op.response().UnpackTo(&out))
    return newError("the operation " + op.name() + " answered " + op.response().type_url() + ", not an SSH access");
  return nullptr;
}

// A connection's own update or credential call that may have taken effect:
// kovra ssh takes no request id, so it is told to run again, which reads
// the access afresh.
error uncertain(const error& err, const std::string& what) {
  // Only a ResumeError, a call whose outcome is unknown, is rewritten; other errors pass as they
  // are.
  auto resume = findShared<client::ResumeError>(err);
  if (!resume) return err;
  std::string cause = resume->Err ? resume->Err->message() : "no answer";
  std::string op = resume->Operation.empty() ? "" : " (operation " + resume->Operation + ")";
  return wrapError(what + " did not end for certain" + op + ": " + withoutFinalPeriod(cause) +
                       ". Run kovra ssh again: it reads the access afresh and changes it only when still needed.",
                   err);
}

}  // namespace

// Derives the key before any network call, so a bad --identity-file fails early. It then reads the
// sandbox and its access, updates the access only when this way of signing in needs it, gets a
// password credential when there is no key, and either prints the ssh command or prepares
// known_hosts, checks the broker and runs ssh.
error sshConnect(App& app, const sshConnectOptions& o) {
  std::optional<std::string> publicKey;
  std::string identity;
  if (!o.identityFile.empty()) {
    identity = expandHomePath(app, o.identityFile);
    std::string key;
    if (error err = publicKeyForIdentityFile(app, identity, key)) return err;
    publicKey = key;
  }
  config::Store st;
  if (error err = store(app, st)) return err;
  std::unique_ptr<client::Client> c;
  std::string sandboxName, accessName;
  if (error err = clientAndSSHAccess(app, o.sandbox, c, sandboxName, accessName)) return err;
  clientCloser closer{c};

  sv1::GetSandboxRequest getSandbox;
  getSandbox.set_name(sandboxName);
  sv1::Sandbox sandbox;
  if (error err = client::call(*c, app.ctx, &sv1::SandboxService::Stub::GetSandbox, getSandbox, &sandbox)) return err;
  sv1::GetSshAccessRequest getAccess;
  getAccess.set_name(accessName);
  sv1::SshAccess access;
  if (error err = client::call(*c, app.ctx, &Stub::GetSshAccess, getAccess, &access)) return err;
  const std::string& shown = sandbox.name();

  // What the access must become for this way of signing in.
  sv1::UpdateSshAccessRequest change;
  // With a key, nothing changes when the access is enabled, already holds the key and has
  // passwords disabled. Without a key, only a disabled access is changed; an enabled access that
  // allows keys only is left alone and is refused further down.
  bool needed;
  if (publicKey) {
    bool hasKey =
        std::find(access.public_keys().begin(), access.public_keys().end(), *publicKey) != access.public_keys().end();
    needed = !(access.state() == sv1::SSH_ACCESS_STATE_ENABLED && hasKey &&
               access.password_mode() == sv1::SSH_PASSWORD_MODE_DISABLED);
    if (needed) {
      std::vector<std::string> current(access.public_keys().begin(), access.public_keys().end());
      // The existing keys are kept and the new one is added last.
      for (const auto& k : mergePublicKeys(current, {*publicKey})) change.mutable_ssh_access()->add_public_keys(k);
      change.mutable_ssh_access()->set_password_mode(sv1::SSH_PASSWORD_MODE_DISABLED);
    }
  } else {
    needed = access.state() != sv1::SSH_ACCESS_STATE_ENABLED;
    if (needed) change.mutable_ssh_access()->set_password_mode(sv1::SSH_PASSWORD_MODE_GENERATE_IF_NO_KEYS);
  }
  if (needed) {
    change.mutable_ssh_access()->set_enabled(true);
    change.mutable_ssh_access()->set_etag(access.etag());
    change.mutable_ssh_access()->set_name(access.name().empty() ? accessName : access.name());
    // The mask names public_keys in both branches, so in the password branch the empty key list
    // removes the access's keys.
    for (const char* p : {"enabled", "public_keys", "password_mode"}) change.mutable_update_mask()->add_paths(p);
    if (!app.json())
      if (error err =
              appStderr(app).write("Updating the SSH access of " + escapeControls(shown) + " for this connection...\n"))
        return err;
    std::string requestID = client::RequestID("");
    change.set_request_id(requestID);
    google::longrunning::Operation op;
    if (error err = client::call(*c, app.ctx, &Stub::UpdateSshAccess, change, &op))
      return uncertain(client::MutationError(err, requestID), "The update of the SSH access of " + shown);
    // access is replaced by the operation's result, so the checks below see the applied state.
    if (error err = waitSSHAccess(app.ctx, *c, op, connectionWait, requestID, access))
      return uncertain(err, "The update of the SSH access of " + shown);
  }
  // Checked even after a successful update.
  if (access.state() != sv1::SSH_ACCESS_STATE_ENABLED)
    return newError("The SSH access of " + shown + " is " + accessState(access.state()) +
                    ", not ENABLED: kovra ssh get " + shown + " shows it.");
  if (trimSpace(access.route().host()).empty() || trimSpace(access.route().user()).empty())
    return newError("The SSH access of " + shown + " has no route through the broker.");

  // known_hosts lives in the configuration store's directory.
  std::string knownHosts = (std::filesystem::path(st.Dir) / "known_hosts").string();
  std::string alias = sshHostKeyAlias(sandbox);
  std::string user = keyUser;
  std::optional<std::string> password;
  if (!publicKey) {
    if (access.password_mode() == sv1::SSH_PASSWORD_MODE_DISABLED)
      return newError("The SSH access of " + shown +
                      " signs in with public keys only: pass --identity-file with one of its keys, or let a password "
                      "sign in with kovra ssh update " +
                      shown + " --password-mode generate-if-no-keys --clear-public-keys.");
    sv1::IssueSshCredentialRequest issue;
    issue.set_name(accessName);
    std::string requestID = client::RequestID("");
    issue.set_request_id(requestID);
    sv1::SshCredential cred;
    if (error err = client::call(*c, app.ctx, &Stub::IssueSshCredential, issue, &cred))
      return uncertain(client::MutationError(err, requestID), "Issuing an SSH credential for " + shown);
    user = cred.user();
    password = cred.password();
  }
  // Words of the service that ssh would read as options or split.
  if (error err = checkSSHWord(shown, "user", user)) return err;
  if (error err = checkSSHWord(shown, "broker host", std::string(trimSpace(access.route().host())))) return err;
  if (error err = checkSSHWord(shown, "route user", std::string(trimSpace(access.route().user())))) return err;

  std::vector<std::string> argv = sshArgv(access.route(), user, knownHosts, alias, identity, o.command);
  // The printed command holds no password, because the password reaches ssh only through the
  // environment.
  if (o.print) {
    if (app.json()) {
      nlohmann::ordered_json record;
      record["command"] = shellJoin(argv);
      record["argv"] = argv;
      return writeJSON(appStdout(app), record);
    }
    return appStdout(app).write(shellJoin(argv) + "\n");
  }
  // --print returns above, so it creates no file and makes no broker check.
  if (error err = ensureKnownHostsFile(knownHosts)) return err;
  // Checks the broker before ssh starts, so an unreachable broker is reported in the program's own
  // words.
  if (error err = checkBrokerRoute(app.ctx, access.route())) return err;
  std::vector<std::string> env;
  if (error err = sshEnvironment(app, password, env)) return err;
  return runSSH(app, app.ctx, argv, env);
}

error sshUpdate(App& app, const sshUpdateOptions& o) {
  // A negative --wait is refused, and the flags are checked by update(), before any connection
  // opens.
  if (o.wait < Duration::zero()) return usageError("--wait takes a duration of 0 or more, not " + durationText(o.wait));
  sv1::UpdateSshAccessRequest req;
  std::vector<std::string> paths;
  if (error err = o.update(app, *req.mutable_ssh_access(), paths)) return err;
  std::unique_ptr<client::Client> c;
  std::string sandbox;
  if (error err = clientAndSSHAccess(app, o.sandbox, c, sandbox, *req.mutable_ssh_access()->mutable_name())) return err;
  clientCloser closer{c};
  for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
  std::string requestID = client::RequestID(o.requestID);
  req.set_request_id(requestID);
  google::longrunning::Operation op;
  if (error err = client::call(*c, app.ctx, &Stub::UpdateSshAccess, req, &op))
    return client::MutationError(err, requestID);
  // An operation that is already done is unpacked and printed as the access even with --wait 0.
  if (o.wait > Duration::zero() || op.done()) {
    sv1::SshAccess access;
    if (error err = waitSSHAccess(app.ctx, *c, op, o.wait, requestID, access)) return err;
    return writeSSHAccess(app, access);
  }
  return writeOperation(app, op);
}

// Reads and prints the sandbox's SSH access.
error sshGet(App& app, const sshGetOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string sandbox;
  sv1::GetSshAccessRequest req;
  if (error err = clientAndSSHAccess(app, o.sandbox, c, sandbox, *req.mutable_name())) return err;
  clientCloser closer{c};
  sv1::SshAccess access;
  if (error err = client::call(*c, app.ctx, &Stub::GetSshAccess, req, &access)) return err;
  return writeSSHAccess(app, access);
}

// Each failure passes through MutationError with the request id it used, so the same id can repeat
// the call.
error sshIssueCredential(App& app, const sshIssueCredentialOptions& o) {
  std::unique_ptr<client::Client> c;
  std::string sandbox;
  sv1::IssueSshCredentialRequest req;
  if (error err = clientAndSSHAccess(app, o.sandbox, c, sandbox, *req.mutable_name())) return err;
  clientCloser closer{c};
  std::string requestID = client::RequestID(o.requestID);
  req.set_request_id(requestID);
  sv1::SshCredential cred;
  if (error err = client::call(*c, app.ctx, &Stub::IssueSshCredential, req, &cred))
    return client::MutationError(err, requestID);
  return writeSSHCredential(app, cred);
}

std::unique_ptr<command::Command> sshGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "get <sandbox>", "Show the SSH access of a sandbox: whether it is enabled, how to sign in, and its route");
  cmd->args = exactArgs(1);
  auto o = std::make_shared<sshGetOptions>();
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    return sshGet(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> sshUpdateCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "update <sandbox>", "Enable, change or disable the SSH access of a sandbox and wait until it is applied");
  cmd->description =
      "Enable, change or disable the SSH access of a sandbox, and wait until the sandbox\n"
      "applied it. Only the fields of the flags given are written; the public keys given\n"
      "replace all the access's. The sandbox must be running. With --wait 0 it prints the\n"
      "operation at once; kovra operation wait waits for it.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<sshUpdateOptions>();
  auto& f = cmd->flags();
  f.Bool(&o->enable, "enable", 0, false, "let callers connect");
  f.Bool(&o->disable, "disable", 0, false, "let no caller connect");
  f.StringArray(&o->publicKeys, "public-key", 0,
                "a public key in OpenSSH's one-line form; the keys given replace all the access's");
  f.StringArray(&o->publicKeyFiles, "public-key-file", 0, "a file of public keys, one per line; repeat for more");
  f.Bool(&o->clearPublicKeys, "clear-public-keys", 0, false, "remove every public key");
  f.String(&o->passwordMode, "password-mode", 0, "",
           "whether a password signs in: disabled, generate-if-no-keys or provided");
  f.Bool(&o->passwordStdin, "password-stdin", 0, false, "read the password from stdin (password mode provided)");
  f.String(&o->expireTime, "expire-time", 0, "", "when the access ends, in RFC 3339 (2026-12-31T23:00:00Z)");
  f.Bool(&o->clearExpireTime, "clear-expire-time", 0, false, "let the access not end by itself");
  f.String(&o->etag, "etag", 0, "", "the etag the access must still have");
  addMutationFlags(*cmd, &o->requestID, &o->wait);
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    o->commandPath = self.commandPath();
    return sshUpdate(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> sshIssueCredentialCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "issue-credential <sandbox>",
      "Print the password credential of a sandbox's SSH access: user, password and broker");
  cmd->description =
      "Print the password credential of a sandbox's SSH access: the user to sign in as,\n"
      "the password, and the broker's host and ports. An access without a password, or\n"
      "one that is not enabled, is refused with FAILED_PRECONDITION.";
  cmd->args = exactArgs(1);
  auto o = std::make_shared<sshIssueCredentialOptions>();
  cmd->flags().String(&o->requestID, "request-id", 0, "", "makes the command safe to repeat (default: a new UUID)");
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>& args) -> error {
    o->sandbox = args[0];
    return sshIssueCredential(app, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> sshCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "ssh <sandbox> [flags] [-- command [args...]]",
      "Connect to a sandbox with SSH through the platform's broker, and manage its SSH access");
  cmd->description =
      "Connect to a sandbox with the system ssh through the platform's SSH broker.\n\n"
      "Without --identity-file it signs in with a password: a sandbox whose SSH access is\n"
      "not enabled gets it enabled first, without public keys and with a generated\n"
      "password, and the command waits until the sandbox applied it. The password comes\n"
      "from IssueSshCredential and reaches ssh through SSH_ASKPASS, which runs this\n"
      "binary; it never appears on a command line. With --identity-file the key's public\n"
      "half is added to the access's public keys, the access signs in with keys only, and\n"
      "ssh runs in batch mode with that key.\n\n"
      "A command after -- runs in the sandbox instead of a shell, joined with spaces as\n"
      "ssh does; ssh's exit code is the command's. --print prints the ssh command\n"
      "instead of running it, without the password (kovra ssh issue-credential shows\n"
      "it). Host keys are kept in known_hosts under the CLI's configuration directory,\n"
      "each sandbox's under an alias of its uid.\n\n"
      "The words get, update and issue-credential are the subcommands below, so a\n"
      "sandbox with one of these ids is written by its full name.";
  // Any arguments: sshArgs checks them.
  cmd->args = [](const command::Command&, const std::vector<std::string>&) -> error { return nullptr; };
  auto o = std::make_shared<sshConnectOptions>();
  auto& f = cmd->flags();
  f.String(&o->identityFile, "identity-file", 0, "",
           "sign in with this private key instead of a password; its public key is added to the access");
  f.Bool(&o->print, "print", 0, false, "print the ssh command instead of running it, without the password");
  cmd->run = [&app, o](command::Command& self, const std::vector<std::string>& args) -> error {
    // sshArgs fills the options' sandbox and command from the arguments before sshConnect reads
    // them.
    if (error err = sshArgs(self.commandPath(), args, self.argsLenAtDash(), o->sandbox, o->command)) return err;
    return sshConnect(app, *o);
  };
  // Subcommands take their names first, so a sandbox with one of these ids must be given by its
  // full name.
  cmd->add(sshGetCommand(app));
  cmd->add(sshUpdateCommand(app));
  cmd->add(sshIssueCredentialCommand(app));
  return cmd;
}

}  // namespace kovra::cli
