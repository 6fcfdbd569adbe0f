/*
 * File-system helpers for the configuration layer: system error text, creating a directory chain,
 * and replacing a file whole. replaceFile first resolves symbolic links with followLinks, then
 * writes a temporary file in the target's own directory so that the final rename stays within one
 * directory and replaces the file in one step. A TemporaryFileMark tracks the temporary name so
 * that each failure path removes it. Every message builds on systemErrorText, whose reason passes
 * through systemReason.
 */
#include "cli/internal/config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/internal/base/temp_files.h"
#include "cli/internal/config/error.h"

namespace kovra::config {
namespace {

// "a/b" gives "a", "/x" gives "/", and a name without a slash gives ".".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "d/name" gives "name"; a path without a slash is returned whole.
std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The most links followed from one name, as the system allows.
constexpr int kMaxLinks = 40;

}  // namespace

int followLinks(const std::string& path, std::string& out) {
  out = path;
  for (int hops = 0;; hops++) {
    struct stat st {};
    // The loop ends with 0 at the first name that lstat cannot read or that is not a link, so a
    // missing final target is accepted and later created.
    if (::lstat(out.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    // Checked only after the name proved to be a link: 40 links are followed, and the 41st gives
    // ELOOP.
    if (hops == kMaxLinks) return ELOOP;
    // A link's st_size is its target's length but can read as 0, so 255 is used then; the extra
    // byte lets a result that fills the buffer be seen as possibly cut short.
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    for (;;) {
      n = ::readlink(out.c_str(), buf.data(), buf.size());
      // EINVAL means the name is no longer a link, so the chain ends there.
      if (n < 0) return errno == EINVAL ? 0 : errno;
      // readlink truncates without saying so, so a result that fills the whole buffer doubles it
      // and reads again.
      if (static_cast<size_t>(n) < buf.size()) break;
      buf.resize(buf.size() * 2);
    }
    std::string link(buf.data(), static_cast<size_t>(n));
    if (link.empty()) return ENOENT;
    if (link[0] == '/') {
      out = link;
    } else {
      // A relative target is joined to the link's directory: link "d/l" pointing to "t" gives
      // "d/t".
      auto slash = out.rfind('/');
      out = slash == std::string::npos ? link : out.substr(0, slash + 1) + link;
    }
  }
}

std::string systemReason(int errnum) {
  std::string reason = std::strerror(errnum);
  // Only a capital followed by a non-capital is lowered, so "Permission denied" becomes
  // "permission denied" while a reason opening with two capitals keeps them.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

std::string systemErrorText(std::string_view op, std::string_view path, int errnum) {
  return std::string(op) + " " + std::string(path) + ": " + systemReason(errnum);
}

error createDirectory(const std::string& dir) {
  auto fail = [&](const std::string& at, int errnum) {
    return userError("Cannot create " + dir + ": " + systemErrorText("mkdir", at, errnum) + ".");
  };
  struct stat st {};
  // An existing directory returns at once without touching its mode; any other existing kind fails
  // as ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return fail(dir, ENOTDIR);
  }
  // Every prefix that ends before a "/", then the whole path.
  std::vector<std::string> prefixes;
  // Starting at 1 skips a leading "/", and a slash after a slash adds nothing: "/a//b/c" gives
  // "/a", "/a//b", "/a//b/c".
  for (size_t i = 1; i < dir.size(); i++) {
    if (dir[i] == '/' && dir[i - 1] != '/') prefixes.push_back(dir.substr(0, i));
  }
  prefixes.push_back(dir);
  for (const auto& p : prefixes) {
    // Each missing level is made with 0700 (less the umask); EEXIST goes on only when that name is
    // a directory.
    if (::mkdir(p.c_str(), 0700) == 0) continue;
    int e = errno;
    if (e == EEXIST) {
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(p, ENOTDIR);
    }
    return fail(p, e);
  }
  return nullptr;
}

error replaceFile(const std::string& path, std::string_view data) {
  // A link is written through: the file it leads to is replaced, beside
  // itself, and the link stays.
  std::string target;
  if (int e = followLinks(path, target))
    return userError("Cannot write " + path + ": " + systemErrorText("open", path, e) + ".");
  // For target "d/cfg" the template is "d/.cfg.XXXXXX"; mkostemp replaces the six X characters
  // with a unique suffix.
  const std::string tmpl = dirOf(target) + "/." + baseOf(target) + ".XXXXXX";
  std::string tmp = tmpl;
  TemporaryFileMark mark;
  int fd = mark.create(tmp, [](char* name) { return ::mkostemp(name, O_CLOEXEC); });
  if (fd < 0) return userError("Cannot write " + path + ": " + systemErrorText("open", tmpl, errno) + ".");
  auto fail = [&](const std::string& cause) {
    mark.remove([&tmp] { ::unlink(tmp.c_str()); });
    return userError("Cannot write " + path + ": " + cause + ".");
  };
  (void)::fchmod(fd, 0600);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // An interrupted write is retried; a short write advances done and writes the rest.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(systemErrorText("write", tmp, e));
    }
    done += static_cast<size_t>(n);
  }
  // EINVAL means this kind of file cannot be synced, which is not treated as a failure.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    int e = errno;
    ::close(fd);
    return fail(systemErrorText("sync", tmp, e));
  }
  // close can report a delayed write error, so it is checked before the rename makes the data
  // visible.
  if (::close(fd) != 0) return fail(systemErrorText("close", tmp, errno));
  // Readers of target see either the old or the new content; on failure fail removes the temporary
  // file and target is left unchanged.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    return fail("rename " + tmp + " " + target + ": " + systemReason(e));
  }
  return nullptr;
}

}  // namespace kovra::config
