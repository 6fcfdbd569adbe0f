// The fake FileService over in-memory trees.
#include "testing/fake_file_service.h"

#include <fnmatch.h>
#include <google/protobuf/util/time_util.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <chrono>
#include <thread>

#include "testing/fake.h"
#include "testing/fake_archive.h"
#include "testing/fake_resource_support.h"

namespace kovra::fake {

namespace sv1 = kovra::sandbox::v1;
using Entry = FakeFileService::Entry;
using Tree = FakeFileService::Tree;
using Blob = FakeFileService::Blob;

namespace {

// Defaults used when a request gives 0 for a limit: 1000 results, 10000 files and 64 << 20 =
// 67,108,864 bytes.
constexpr int kDefaultResults = 1000;
constexpr int kDefaultFiles = 10000;
constexpr int64_t kDefaultBytes = int64_t{64} << 20;

// Owns an OpenSSL EVP digest context for SHA-256; Hex finishes the digest and so is called once,
// giving 64 lowercase hex characters. Not copyable, because copies would free the same context
// twice.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string Hex() {
    unsigned char d[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
      out += digits[d[i] >> 4];
      out += digits[d[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Wall-clock seconds since the Unix epoch, stamped on entries the RPCs change; seeded entries get
// kSeedTime instead.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every error of this service goes through ResourceError with a reason such as PATH_NOT_FOUND.
grpc::Status Fail(grpc::StatusCode code, const std::string& message, const std::string& reason) {
  return ResourceError(code, message, reason);
}
grpc::Status NotFound(const std::string& path) {
  return Fail(grpc::StatusCode::NOT_FOUND, path + ": no such file or directory", "PATH_NOT_FOUND");
}
grpc::Status Denied(const std::string& path) {
  return Fail(grpc::StatusCode::PERMISSION_DENIED, path + ": permission denied", "PATH_PERMISSION_DENIED");
}
grpc::Status Exists(const std::string& path) {
  return Fail(grpc::StatusCode::ALREADY_EXISTS, path + " exists; overwrite replaces it", "PATH_EXISTS");
}
grpc::Status Invalid(const std::string& message) {
  return Fail(grpc::StatusCode::INVALID_ARGUMENT, message, "INVALID_ARGUMENT");
}
grpc::Status Precondition(const std::string& message) {
  return Fail(grpc::StatusCode::FAILED_PRECONDITION, message, "PATH_STATE");
}

// An absolute, clean path: relative paths start at the home directory; "."
// and ".." are resolved by name.
bool Normalize(const std::string& path, std::string* out) {
  // An empty path is the only failure.
  if (path.empty()) return false;
  std::string full = path[0] == '/' ? path : std::string(FakeFileService::kHome) + "/" + path;
  std::vector<std::string> parts;
  size_t at = 0;
  // The loop runs through at == size so a last segment is still read; empty and "." segments are
  // dropped, and ".." at the root stays at the root. With home H, "a/./b/../c" gives H + "/a/c"
  // and "/../x" gives "/x".
  while (at <= full.size()) {
    size_t slash = full.find('/', at);
    if (slash == std::string::npos) slash = full.size();
    std::string part = full.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  out->clear();
  for (const auto& p : parts) *out += "/" + p;
  // A path that resolves to nothing, such as "/..", is the root.
  if (out->empty()) *out = "/";
  return true;
}

// Parent("/a/b") is "/a"; both Parent("/a") and Parent("/") are "/".
std::string Parent(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

std::string Base(const std::string& p) { return p == "/" ? "/" : p.substr(p.rfind('/') + 1); }

// Avoids "//" when joining under the root.
std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// The paths below a directory, in path order: its children, or with
// recursive everything under it.
std::vector<std::string> Under(const Tree& tree, const std::string& dir, bool recursive) {
  // Tree is ordered by path and every descendant of dir begins with "dir/", so the scan starts at
  // lower_bound and ends at the first key without that prefix. The trailing slash keeps "/a-b" out
  // of the listing of "/a".
  std::string prefix = dir == "/" ? "/" : dir + "/";
  std::vector<std::string> out;
  for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.starts_with(prefix); ++it) {
    // For "/" the prefix is the root's own key, which is not its own child.
    if (it->first == prefix) continue;
    // Without recursive, a key with another slash after the prefix is a grandchild and is skipped.
    if (!recursive && it->first.find('/', prefix.size()) != std::string::npos) continue;
    out.push_back(it->first);
  }
  return out;
}

// as_root passes every check. Otherwise an entry owned by kUser uses the owner bits and any other
// entry the "other" bits; group bits are never read, so 0640 owned by root is unreadable.
bool CanRead(const Entry& e, bool root) {
  return root || (e.owner == FakeFileService::kUser ? (e.mode & 0400) : (e.mode & 0004));
}
bool CanWrite(const Entry& e, bool root) {
  return root || (e.owner == FakeFileService::kUser ? (e.mode & 0200) : (e.mode & 0002));
}

// Size by type: a file its blob size and hash, a directory 4096, a link the length of its target;
// other types keep size 0. The time is set only when the entry has one.
sv1::FileInfo InfoOf(const std::string& path, const Entry& e) {
  sv1::FileInfo info;
  info.set_path(path);
  info.set_type(e.type);
  if (e.type == sv1::FILE_TYPE_FILE && e.content) {
    info.set_size_bytes(e.content->size);
    info.set_sha256(e.content->sha256);
  } else if (e.type == sv1::FILE_TYPE_DIRECTORY) {
    info.set_size_bytes(4096);
  } else if (e.type == sv1::FILE_TYPE_SYMLINK) {
    info.set_size_bytes(static_cast<int64_t>(e.link.size()));
  }
  info.set_mode(e.mode);
  if (e.mtime) *info.mutable_modify_time() = google::protobuf::util::TimeUtil::SecondsToTimestamp(*e.mtime);
  info.set_owner(e.owner);
  info.set_group(e.group);
  return info;
}

// The entry at a path; with follow, the end of its chain of links. The
// resolved path goes to *at.
const Entry* Find(const Tree& tree, const std::string& path, bool follow, std::string* at = nullptr) {
  // At most 16 links are followed; a longer or circular chain yields nullptr, as a missing path
  // does. Relative targets resolve from the link's directory, and *at is written only on success.
  std::string p = path;
  for (int hops = 0; hops < 16; hops++) {
    auto it = tree.find(p);
    if (it == tree.end()) return nullptr;
    if (!follow || it->second.type != sv1::FILE_TYPE_SYMLINK) {
      if (at) *at = p;
      return &it->second;
    }
    const std::string& target = it->second.link;
    if (!Normalize(target[0] == '/' ? target : Join(Parent(p), target), &p)) return nullptr;
  }
  return nullptr;
}

// A new directory owned by owner in both owner and group, stamped with the current time.
Entry Directory(const std::string& owner, int mode = 0755) {
  Entry e;
  e.type = sv1::FILE_TYPE_DIRECTORY;
  e.mode = mode;
  e.owner = e.group = owner;
  e.mtime = Now();
  return e;
}

// Owner and group given to entries that an RPC creates.
std::string Actor(bool root) { return root ? "root" : FakeFileService::kUser; }

// Makes sure the directory dir exists: with parents, missing ones are made
// (the nearest existing one must be writable); without, it must exist.
grpc::Status EnsureDirectory(Tree& tree, const std::string& dir, bool parents, bool root) {
  // Walks up to the nearest existing ancestor, at the latest "/", which every tree is seeded with.
  std::vector<std::string> missing;
  std::string p = dir;
  while (!tree.count(p)) {
    missing.push_back(p);
    p = Parent(p);
  }
  const Entry& have = tree.at(p);
  // A file in the way fails even with parents.
  if (have.type != sv1::FILE_TYPE_DIRECTORY) return Precondition(p + " is not a directory");
  if (missing.empty()) return grpc::Status::OK;
  if (!parents) return NotFound(dir);
  // Only the nearest existing ancestor's write bit is checked; the missing ones are then made from
  // the outermost down, owned by the actor with mode 0755.
  if (!CanWrite(have, root)) return Denied(p);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) tree[*it] = Directory(Actor(root));
  return grpc::Status::OK;
}

// A new path's place: its parent exists (or is made) and may be written.
grpc::Status MayCreate(Tree& tree, const std::string& path, bool parents, bool root) {
  // Creating a path means writing its parent, and the root has none.
  if (path == "/") return Precondition("/ cannot be replaced");
  auto st = EnsureDirectory(tree, Parent(path), parents, root);
  if (!st.ok()) return st;
  // Rechecked after EnsureDirectory because the parent may have existed already and not be
  // writable.
  if (!CanWrite(tree.at(Parent(path)), root)) return Denied(Parent(path));
  return grpc::Status::OK;
}

// Moves or copies the subtree at from to to.
void Transplant(Tree& tree, const std::string& from, const std::string& to, bool keep_source,
                const std::string& owner) {
  // The source subtree is gathered before anything is erased, so the copies survive the removal of
  // a moved source. Whatever lay below the destination is erased before the new entries land.
  // Copies are given the new owner and the current time; moved entries keep theirs.
  std::vector<std::pair<std::string, Entry>> moved;
  moved.emplace_back(to, tree.at(from));
  // Rewrites each key: moving "/a" to "/b" turns "/a/x" into "/b/x".
  for (const auto& p : Under(tree, from, true)) moved.emplace_back(to + p.substr(from.size()), tree.at(p));
  if (!keep_source) {
    for (const auto& p : Under(tree, from, true)) tree.erase(p);
    tree.erase(from);
  }
  for (const auto& p : Under(tree, to, true)) tree.erase(p);
  for (auto& [p, e] : moved) {
    if (keep_source) {
      e.owner = e.group = owner;
      e.mtime = Now();
    }
    tree[p] = std::move(e);
  }
}

// The end of a move or a copy: what is at the destination is replaced only
// with overwrite and never when it is a directory; then the subtree goes
// there (Transplant) and out is the destination's information.
grpc::Status TransplantTo(Tree& tree, const std::string& from, const std::string& to, bool overwrite, bool parents,
                          bool root, bool keep_source, const std::string& owner, sv1::FileInfo* out) {
  if (auto it = tree.find(to); it != tree.end()) {
    if (!overwrite) return Exists(to);
    // An existing directory is never replaced, even with overwrite.
    if (it->second.type == sv1::FILE_TYPE_DIRECTORY) return Precondition(to + " is a directory");
  }
  auto st = MayCreate(tree, to, parents, root);
  if (!st.ok()) return st;
  Transplant(tree, from, to, keep_source, owner);
  *out = InfoOf(to, tree.at(to));
  return grpc::Status::OK;
}

// The files a search or replace reads: the path itself, or a directory's
// files (with recursive, every file below it), in path order.
grpc::Status FilesOf(const Tree& tree, const std::string& path, bool recursive, bool root,
                     std::vector<std::string>* out) {
  // Links are followed only for the path itself; below a directory, Under lists links as links and
  // only entries typed as files are kept, so links there are skipped.
  std::string p;
  if (!Normalize(path, &p)) return Invalid("path is required");
  std::string at;
  const Entry* e = Find(tree, p, true, &at);
  if (!e) return NotFound(p);
  if (!CanRead(*e, root)) return Denied(p);
  if (e->type == sv1::FILE_TYPE_FILE) {
    out->push_back(p);
    return grpc::Status::OK;
  }
  if (e->type != sv1::FILE_TYPE_DIRECTORY) return Precondition(p + " is neither a file nor a directory");
  // Listed under the resolved path, so a link to a directory reads the target's files.
  for (const auto& c : Under(tree, at, recursive)) {
    if (tree.at(c).type == sv1::FILE_TYPE_FILE) out->push_back(c);
  }
  return grpc::Status::OK;
}

// Splits on '\n' with no empty last line for a trailing newline: "" gives none, "a\n\nb\n" gives
// "a", "", "b". The views point into text, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// An archive needs TAR or TAR_GZ; a file, or an unspecified kind, needs the format left
// unspecified.
bool ValidPair(sv1::FileContentKind kind, sv1::ArchiveFormat format) {
  if (kind == sv1::FILE_CONTENT_KIND_ARCHIVE) {
    return format == sv1::ARCHIVE_FORMAT_TAR || format == sv1::ARCHIVE_FORMAT_TAR_GZ;
  }
  return (kind == sv1::FILE_CONTENT_KIND_UNSPECIFIED || kind == sv1::FILE_CONTENT_KIND_FILE) &&
         format == sv1::ARCHIVE_FORMAT_UNSPECIFIED;
}

// The archive entries of one path, named from its base name down.
grpc::Status Pack(const Tree& tree, const std::string& path, bool follow, bool root, std::vector<TarEntry>* out) {
  // Reads the entry (following links when follow is set) and checks read permission on it; entries
  // of other types are skipped without error.
  auto add = [&](const std::string& p, const std::string& name) -> grpc::Status {
    const Entry* e = Find(tree, p, follow);
    if (!e) return NotFound(p);
    if (!CanRead(*e, root)) return Denied(p);
    TarEntry t;
    t.name = name;
    t.mode = e->mode;
    t.owner = e->owner;
    t.group = e->group;
    t.mtime = e->mtime.value_or(0);
    if (e->type == sv1::FILE_TYPE_DIRECTORY) {
      t.type = '5';
    } else if (e->type == sv1::FILE_TYPE_SYMLINK) {
      t.type = '2';
      t.link = e->link;
    } else if (e->type == sv1::FILE_TYPE_FILE) {
      t.content = e->content ? e->content->Flat() : "";
    } else {
      return grpc::Status::OK;
    }
    out->push_back(std::move(t));
    return grpc::Status::OK;
  };
  std::string at;
  const Entry* top = Find(tree, path, follow, &at);
  if (!top) return NotFound(path);
  // Names are relative to the packed path: packing "/h/d" gives "d", "d/x", and packing "/" gives
  // "." then "./home" and so on.
  std::string name = path == "/" ? "." : Base(path);
  auto st = add(path, name);
  // Only a directory brings its subtree; a followed link to a directory lists the target's entries
  // under the link's name.
  if (!st.ok() || top->type != sv1::FILE_TYPE_DIRECTORY) return st;
  for (const auto& p : Under(tree, at, true)) {
    st = add(p, name + p.substr(at == "/" ? 0 : at.size()));
    if (!st.ok()) return st;
  }
  return grpc::Status::OK;
}

// Unpacks archive entries into dir of a copy of the tree.
grpc::Status Unpack(Tree& tree, const std::string& dir, const std::vector<TarEntry>& entries,
                    const sv1::FileWriteOptions& o, sv1::WriteFileResponse* out) {
  // Entries are applied in archive order, and the first refusal returns at once; the caller works
  // on a copy and drops it, so a refusal changes nothing.
  bool root = o.as_root();
  for (const auto& t : entries) {
    if (t.name.empty() || t.name == ".") continue;
    // Absolute names and any ".." segment are refused, so no entry lands outside dir; "a/../b" is
    // refused too.
    bool leaves = t.name[0] == '/';
    size_t at = 0;
    while (at <= t.name.size()) {
      size_t slash = t.name.find('/', at);
      if (slash == std::string::npos) slash = t.name.size();
      if (t.name.substr(at, slash - at) == "..") leaves = true;
      at = slash + 1;
    }
    if (leaves) return Invalid("the archive entry " + t.name + " leaves the directory");
    std::string p;
    // The joined path is never empty, so Normalize cannot fail here.
    Normalize(Join(dir, t.name), &p);
    Entry e;
    e.owner = e.group = Actor(root);
    // Ownership comes from the actor, not the archive; time and mode come from the archive, a 0
    // mode replaced by a default.
    e.mtime = t.mtime;
    e.mode = t.mode;
    if (t.type == '5') {
      e.type = sv1::FILE_TYPE_DIRECTORY;
      if (e.mode == 0) e.mode = 0755;
    } else if (t.type == '0' || t.type == '7') {
      e.type = sv1::FILE_TYPE_FILE;
      e.content = FakeFileService::MakeBlob(t.content);
      if (e.mode == 0) e.mode = 0644;
    } else if (t.type == '2') {
      e.type = sv1::FILE_TYPE_SYMLINK;
      e.link = t.link;
      e.mode = 0777;
    } else {
      // FIFOs, devices and other types are skipped only with allow_special_entries; otherwise the
      // whole write fails.
      if (!o.allow_special_entries()) {
        return Invalid("the archive entry " + t.name + " is neither a file, a directory nor a symbolic link");
      }
      continue;
    }
    // Parents are made for each entry whether or not create_parents was set, as long as the
    // nearest existing ancestor is writable.
    auto st = EnsureDirectory(tree, Parent(p), true, root);
    if (!st.ok()) return st;
    auto it = tree.find(p);
    if (it != tree.end()) {
      // A directory entry over an existing directory needs neither overwrite nor write permission;
      // it replaces only that entry's mode, time and owner, and the children stay.
      bool both_dirs = it->second.type == sv1::FILE_TYPE_DIRECTORY && e.type == sv1::FILE_TYPE_DIRECTORY;
      if (!both_dirs) {
        if (it->second.type == sv1::FILE_TYPE_DIRECTORY) return Precondition(p + " is a directory");
        if (!o.overwrite()) return Exists(p);
        if (!CanWrite(it->second, root)) return Denied(p);
      }
    } else if (!CanWrite(tree.at(Parent(p)), root)) {
      return Denied(Parent(p));
    }
    tree[p] = e;
    *out->add_files() = InfoOf(p, e);
    // Counts entries applied; skipped ones are not counted.
    out->set_entries_written(out->entries_written() + 1);
  }
  return grpc::Status::OK;
}

}  // namespace

// The content in one string; the reserve avoids regrowing while pieces are appended.
std::string Blob::Flat() const {
  std::string out;
  out.reserve(static_cast<size_t>(size));
  for (const auto& p : pieces) out += p;
  return out;
}

// Empty content gives a blob with no pieces, size 0 and the SHA-256 of empty input.
std::shared_ptr<const Blob> FakeFileService::MakeBlob(std::string content) {
  auto b = std::make_shared<Blob>();
  Sha256 sha;
  sha.Add(content);
  b->sha256 = sha.Hex();
  b->size = static_cast<int64_t>(content.size());
  if (!content.empty()) b->pieces.push_back(std::move(content));
  return b;
}

FakeFileService::FakeFileService(Platform& platform) : platform_(platform) {}

// The next access to this sandbox seeds a fresh default tree.
void FakeFileService::DropSandbox(const std::string& key) {
  std::lock_guard lock(mu_);
  trees_.erase(key);
}

// The caller holds mu_. A tree is made on first access, keyed by ResourceKey so every form of the
// sandbox name finds it, and seeded with the default layout stamped with kSeedTime so seeded
// FileInfos are stable.
Tree& FakeFileService::TreeLocked(const std::string& sandbox) {
  auto [it, made] = trees_.try_emplace(ResourceKey(sandbox));
  if (made) {
    Tree& t = it->second;
    auto dir = [](const std::string& owner, int mode) {
      Entry e = Directory(owner, mode);
      e.mtime = kSeedTime;
      return e;
    };
    // Open to the user, so that tests may write anywhere but in /root.
    t["/"] = dir("root", 0777);
    t["/home"] = dir("root", 0755);
    t[kHome] = dir(kUser, 0755);
    t["/root"] = dir("root", 0700);
    t["/tmp"] = dir("root", 01777);
  }
  return it->second;
}

// Replaces whatever is at the path. Missing ancestors are made as kUser directories with no
// permission checks, and an empty path is dropped silently. A file without content gets an empty
// blob so readers find one.
void FakeFileService::Put(const std::string& sandbox, const std::string& path, Entry entry) {
  std::lock_guard lock(mu_);
  Tree& t = TreeLocked(sandbox);
  std::string p;
  if (!Normalize(path, &p)) return;
  // Stops at "/" at the latest, which every tree holds.
  for (std::string d = Parent(p); !t.count(d); d = Parent(d)) {
    Entry e = Directory(kUser);
    e.mtime = kSeedTime;
    t[d] = e;
  }
  if (entry.type == sv1::FILE_TYPE_FILE && !entry.content) entry.content = MakeBlob("");
  t[p] = std::move(entry);
}

// The content is hashed once here, and owner becomes both owner and group.
void FakeFileService::PutFile(const std::string& sandbox, const std::string& path, std::string content, int mode,
                              const std::string& owner) {
  Entry e;
  e.content = MakeBlob(std::move(content));
  e.mode = mode;
  e.owner = e.group = owner;
  Put(sandbox, path, std::move(e));
}

void FakeFileService::PutDirectory(const std::string& sandbox, const std::string& path, int mode,
                                   const std::string& owner) {
  Entry e = Directory(owner, mode);
  e.mtime = kSeedTime;
  Put(sandbox, path, std::move(e));
}

// The target is stored as given; Find resolves it on each lookup.
void FakeFileService::PutSymlink(const std::string& sandbox, const std::string& path, const std::string& target) {
  Entry e;
  e.type = sv1::FILE_TYPE_SYMLINK;
  e.link = target;
  e.mode = 0777;
  Put(sandbox, path, std::move(e));
}

// Unlike TreeLocked this never creates a tree, so an untouched sandbox gives nullopt. Links are
// not followed and a copy is returned.
std::optional<Entry> FakeFileService::Get(const std::string& sandbox, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto t = trees_.find(ResourceKey(sandbox));
  std::string p;
  if (t == trees_.end() || !Normalize(path, &p)) return std::nullopt;
  auto it = t->second.find(p);
  if (it == t->second.end()) return std::nullopt;
  return it->second;
}

// The bytes of a file; nullopt for a missing path or one that is not a file.
std::optional<std::string> FakeFileService::Content(const std::string& sandbox, const std::string& path) const {
  auto e = Get(sandbox, path);
  if (!e || e->type != sv1::FILE_TYPE_FILE) return std::nullopt;
  return e->content ? e->content->Flat() : "";
}

// Canned responses are queued per method name and answered first in, first out. Each RPC looks
// here right after SandboxAvailable, before validating its request, so a canned answer skips every
// check. The bytes are parsed into the RPC's response type, so a test queues a message of that
// type.
void FakeFileService::Answer(const std::string& method, const google::protobuf::Message& response) {
  std::lock_guard lock(mu_);
  answers_[method].push_back(response.SerializeAsString());
}

bool FakeFileService::TakeAnswer(const std::string& method, google::protobuf::Message* out) {
  std::lock_guard lock(mu_);
  auto it = answers_.find(method);
  if (it == answers_.end() || it->second.empty()) return false;
  out->ParseFromString(it->second.front());
  it->second.pop_front();
  return true;
}

// Each ReadScript is taken by the next ReadFile call in order, whatever it asks for; this one
// sends at most after_bytes of content, then ends with status.
void FakeFileService::BreakNextRead(int64_t after_bytes, grpc::Status status) {
  std::lock_guard lock(mu_);
  reads_.push_back(ReadScript{after_bytes, {}, false, std::move(status)});
}

// Sends at most after_bytes, then holds the call open until the reader cancels or a minute passes.
void FakeFileService::StallNextRead(int64_t after_bytes) {
  std::lock_guard lock(mu_);
  ReadScript script{after_bytes, {}, false, grpc::Status::OK};
  script.stall = true;
  reads_.push_back(std::move(script));
}

// A negative times repeats the chunk until the reader cancels or stops reading.
void FakeFileService::RepeatNextRead(std::string chunk, int64_t times) {
  std::lock_guard lock(mu_);
  ReadScript script{std::nullopt, {}, false, grpc::Status::OK};
  script.repeat_chunk = std::move(chunk);
  script.repeat_times = times;
  reads_.push_back(std::move(script));
}

// The messages are sent verbatim and the call ends with status; the request is not validated at
// all.
void FakeFileService::ScriptNextRead(std::vector<sv1::ReadFileResponse> messages, grpc::Status status) {
  std::lock_guard lock(mu_);
  reads_.push_back(ReadScript{std::nullopt, std::move(messages), true, std::move(status)});
}

// The next write stops reading after after_chunks chunk messages and ends with status, or with OK
// answers as if complete without touching the tree.
void FakeFileService::EndNextWrite(int after_chunks, grpc::Status status) {
  std::lock_guard lock(mu_);
  write_ends_.push_back(WriteEnd{after_chunks, std::move(status)});
}

void FakeFileService::DenyCopiesFrom(const std::string& sandbox) {
  std::lock_guard lock(mu_);
  denied_.insert(ResourceKey(sandbox));
}

std::vector<FakeFileService::WriteRecord> FakeFileService::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

grpc::Status FakeFileService::GetFileInfo(grpc::ServerContext*, const sv1::GetFileInfoRequest* req,
                                          sv1::FileInfo* out) {
  // Each RPC runs in this order: sandbox availability, any canned answer, request checks, then the
  // tree under mu_.
  if (auto st = SandboxAvailable(platform_, req->sandbox(), true); !st.ok()) return st;
  if (TakeAnswer("GetFileInfo", out)) return grpc::Status::OK;
  std::string p;
  if (!Normalize(req->path(), &p)) return Invalid("path is required");
  std::lock_guard lock(mu_);
  const Tree& t = TreeLocked(req->sandbox());
  const Entry* e = Find(t, p, false);
  if (!e) return NotFound(p);
  // Links are not followed, and read permission is checked on the parent directory rather than the
  // entry; the root has no parent to check.
  if (p != "/" && !CanRead(t.at(Parent(p)), req->as_root())) return Denied(p);
  *out = InfoOf(p, *e);
  return grpc::Status::OK;
}

grpc::Status FakeFileService::ListFiles(grpc::ServerContext*, const sv1::ListFilesRequest* req,
                                        sv1::ListFilesResponse* out) {
  if (auto st = SandboxAvailable(platform_, req->sandbox(), true); !st.ok()) return st;
  if (TakeAnswer("ListFiles", out)) return grpc::Status::OK;
  // Page sizes are capped at 200 below.
  if (req->page_size() < 0) return Invalid("page_size must not be negative");
  size_t offset = 0;
  if (!req->page_token().empty() && !PageOffset(req->page_token(), offset))
    return Invalid("page_token is not one of ours");
  std::string p;
  // An empty path lists the home directory; the path is never empty here, so Normalize succeeds.
  Normalize(req->path().empty() ? std::string(kHome) : req->path(), &p);
  std::lock_guard lock(mu_);
  const Tree& t = TreeLocked(req->sandbox());
  std::string at;
  // A link to a directory is followed and its children are listed under the target's path.
  const Entry* e = Find(t, p, true, &at);
  if (!e) return NotFound(p);
  if (e->type != sv1::FILE_TYPE_DIRECTORY) return Precondition(p + " is not a directory");
  if (!CanRead(*e, req->as_root())) return Denied(p);
  std::vector<sv1::FileInfo> items;
  // Every child's FileInfo is built before paging, so each page call walks the whole listing.
  for (const auto& c : Under(t, at, req->recursive())) items.push_back(InfoOf(c, t.at(c)));
  Page(
      items, offset, std::min(req->page_size(), 200), [&] { return out->add_files(); }, out->mutable_next_page_token());
  return grpc::Status::OK;
}

grpc::Status FakeFileService::CreateDirectory(grpc::ServerContext*, const sv1::CreateDirectoryRequest* req,
                                              sv1::FileInfo* out) {
  if (auto st = SandboxAvailable(platform_, req->sandbox(), true); !st.ok()) return st;
  if (TakeAnswer("CreateDirectory", out)) return grpc::Status::OK;
  std::string p;
  if (!Normalize(req->path(), &p)) return Invalid("path is required");
  if (req->mode() < 0 || req->mode() > 07777) return Invalid("mode must be 0 to 07777");
  std::lock_guard lock(mu_);
  Tree& t = TreeLocked(req->sandbox());
  // Any existing entry fails, a directory included.
  if (t.count(p)) return Exists(p);
  auto st = MayCreate(t, p, req->create_parents(), req->as_root());
  if (!st.ok()) return st;
  // A mode of 0 means 0755.
  t[p] = Directory(Actor(req->as_root()), req->mode() ? req->mode() : 0755);
  *out = InfoOf(p, t[p]);
  return grpc::Status::OK;
}

grpc::Status FakeFileService::DeleteFile(grpc::ServerContext*, const sv1::DeleteFileRequest* req,
                                         google::protobuf::Empty* out) {
  if (auto st = SandboxAvailable(platform_, req->sandbox(), true); !st.ok()) return st;
  if (TakeAnswer("DeleteFile", out)) return grpc::Status::OK;
  std::string p;
  if (!Normalize(req->path(), &p)) return Invalid("path is required");
  std::lock_guard lock(mu_);
  Tree& t = TreeLocked(req->sandbox());
  auto it = t.find(p);
  if (it == t.end()) return NotFound(p);
  if (p == "/") return Precondition("/ cannot be deleted");
  // Only the parent must be writable; nothing is checked on the entry or below it, and a link is
  // deleted as itself.
  if (!CanWrite(t.at(Parent(p)), req->as_root())) return Denied(p);
  auto below = Under(t, p, true);
  // A file or an empty directory has nothing below, so recursive is needed only for a non-empty
  // directory.
  if (!below.empty() && !req->recursive()) return Precondition(p + " is a directory that is not empty");
  for (const auto& c : below) t.erase(c);
  t.erase(p);
  return grpc::Status::OK;
}

grpc::Status FakeFileService::MoveFile(grpc::ServerContext*, const sv1::MoveFileRequest* req, sv1::FileInfo* out) {
  if (auto st = SandboxAvailable(platform_, req->sandbox(), true); !st.ok()) return st;
  if (TakeAnswer("MoveFile", out)) return grpc::Status::OK;
  std::string from, to;
  if (!Normalize(req->source_path(), &from) || !Normalize(req->destination_path(), &to)) {
    return Invalid("source_path and destination_path are required");
  }
  std::lock_guard lock(mu_);
  Tree& t = TreeLocked(req->sandbox());
  if (!t.count(from)) return NotFound(from);
  // Moving "/a" to "/a/b" would nest the subtree in itself; "/ab" is a different path and passes.
  if (from == "/" || to == from || to.starts_with(from + "/")) return Invalid("cannot move " + from + " into itself");
  // The destination's parent is checked later by TransplantTo through MayCreate.
  if (!CanWrite(t.at(Parent(from)), req->as_root())) return Denied(from);
  return TransplantTo(t, from, to, req->overwrite(), req->create_parents(), req->as_root(), false, "", out);
}

grpc::Status FakeFileService::CopyFile(grpc::ServerContext*, const sv1::CopyFileRequest* req, sv1::FileInfo* out) {
  if (auto st = SandboxAvailable(platform_, req->sandbox(), true); !st.ok()) return st;
  if (TakeAnswer("CopyFile", out)) return grpc::Status::OK;
  std::string from, to;
  if (!Normalize(req->source_path(), &from) || !Normalize(req->destination_path(), &to)) {
    return Invalid("source_path and destination_path are required");
  }
  std::lock_guard lock(mu_);
  Tree& t = TreeLocked(req->sandbox());
  auto src = t.find(from);
  if (src == t.end()) return NotFound(from);
  // Only the top entry's read permission is checked, and links are not followed, so copying a link
  // copies the link.
  if (!CanRead(src->second, req->as_root())) return Denied(from);
  if (src->second.type == sv1::FILE_TYPE_DIRECTORY && !req->recursive()) {
    return Precondition(from + " is a directory; copy it with recursive");
  }
  if (to == from || to.starts_with(from + "/")) return Invalid("cannot copy " + from + " into itself");
  // Copies are owned by the actor and stamped now; modes are kept.
  return TransplantTo(t, from, to, req->overwrite(), req->create_parents(), req->as_root(), true, Actor(req->as_root()),
                      out);
}

grpc::Status FakeFileService::SetFilePermissions(grpc::ServerContext*, const sv1::SetFilePermissionsRequest* req,
                                                 sv1::FileInfo* out) {
  if (auto st = SandboxAvailable(platform_, req->sandbox(), true); !st.ok()) return st;
  if (TakeAnswer("SetFilePermissions", out)) return grpc::Status::OK;
  std::string p;
  if (!Normalize(req->path(), &p)) return Invalid("path is required");
  if (req->mode() < 0 || req->mode() > 07777) return Invalid("mode must be 0 to 07777");
  std::lock_guard lock(mu_);
  Tree& t = TreeLocked(req->sandbox());
  auto it = t.find(p);
  if (it == t.end()) return NotFound(p);
  // Ownership of every affected path is checked before any mode changes, so a refusal changes
  // nothing.
  std::vector<std::string> paths{p};
  if (req->recursive()) {
    for (const auto& c : Under(t, p, true)) paths.push_back(c);
  }
  for (const auto& c : paths) {
    if (!req->as_root() && t.at(c).owner != kUser) return Denied(c);
  }
  for (const auto& c : paths) {
    // Links keep 0777; the response describes the top path only.
    if (t.at(c).type != sv1::FILE_TYPE_SYMLINK) t.at(c).mode = req->mode();
  }
  *out = InfoOf(p, it->second);
  return grpc::Status::OK;
}

grpc::Status FakeFileService::SearchFiles(grpc::ServerContext*, const sv1::SearchFilesRequest* req,
                                          sv1::SearchFilesResponse* out) {
  if (auto st = SandboxAvailable(platform_, req->sandbox(), true); !st.ok()) return st;
  if (TakeAnswer("SearchFiles", out)) return grpc::Status::OK;
  if (req->max_results() < 0 || req->max_files() < 0 || req->max_bytes() < 0)
    return Invalid("limits must not be negative");
  // RE2::Quiet keeps a bad pattern from being logged; its error text goes into the status instead.
  // An empty pattern compiles but is refused too.
  RE2 re(req->pattern(), RE2::Quiet);
  if (req->pattern().empty() || !re.ok()) return Invalid("pattern is not a regular expression: " + re.error());
  int max_results = req->max_results() ? req->max_results() : kDefaultResults;
  int max_files = req->max_files() ? req->max_files() : kDefaultFiles;
  int64_t max_bytes = req->max_bytes() ? req->max_bytes() : kDefaultBytes;
  std::lock_guard lock(mu_);
  const Tree& t = TreeLocked(req->sandbox());
  std::vector<std::string> files;
  auto st = FilesOf(t, req->path(), req->recursive(), req->as_root(), &files);
  if (!st.ok()) return st;
  int64_t bytes = 0;
  for (const auto& f : files) {
    const Entry& e = t.at(f);
    // Unreadable files below the path are skipped without error and not counted.
    if (!CanRead(e, req->as_root())) continue;
    // Limits are checked before a file is read, and a file that would go over max_bytes stops the
    // scan even when later files are smaller: with max_bytes 100 and files of 60 and 50 bytes,
    // only the first is scanned.
    if (out->files_scanned() >= max_files || bytes + e.content->size > max_bytes) {
      out->set_truncated(true);
      break;
    }
    out->set_files_scanned(out->files_scanned() + 1);
    bytes += e.content->size;
    std::string text = e.content->Flat();
    int64_t number = 0;
    for (auto line : Lines(text)) {
      number++;
      // PartialMatch finds the pattern anywhere in the line, which excludes its newline.
      if (!RE2::PartialMatch(line, re)) continue;
      // The scan stops at the first match beyond the cap, so reaching exactly max_results with no
      // further match is not truncated.
      if (out->matches_size() >= max_results) {
        out->set_truncated(true);
        return grpc::Status::OK;
      }
      auto* m = out->add_matches();
      m->set_path(f);
      m->set_line_number(number);
      // The offset of the line's first byte within the file.
      m->set_byte_offset(line.data() - text.data());
      m->set_line(std::string(line));
    }
  }
  return grpc::Status::OK;
}

grpc::Status FakeFileService::FindFiles(grpc::ServerContext*, const sv1::FindFilesRequest* req,
                                        sv1::FindFilesResponse* out) {
  if (auto st = SandboxAvailable(platform_, req->sandbox(), true); !st.ok()) return st;
  if (TakeAnswer("FindFiles", out)) return grpc::Status::OK;
  if (req->name_pattern().empty()) return Invalid("name_pattern is required");
  if (req->max_results() < 0) return Invalid("max_results must not be negative");
  int max_results = req->max_results() ? req->max_results() : kDefaultResults;
  std::string p;
  if (!Normalize(req->path(), &p)) return Invalid("path is required");
  std::lock_guard lock(mu_);
  const Tree& t = TreeLocked(req->sandbox());
  std::string at;
  const Entry* e = Find(t, p, true, &at);
  if (!e) return NotFound(p);
  if (e->type != sv1::FILE_TYPE_DIRECTORY) return Precondition(p + " is not a directory");
  if (!CanRead(*e, req->as_root())) return Denied(p);
  for (const auto& c : Under(t, at, req->recursive())) {
    // Flags 0: the pattern is matched against the base name only, and "*" also matches a leading
    // dot. Directories and links match as files do.
    if (fnmatch(req->name_pattern().c_str(), Base(c).c_str(), 0) != 0) continue;
    if (out->files_size() >= max_results) {
      out->set_truncated(true);
      break;
    }
    *out->add_files() = InfoOf(c, t.at(c));
  }
  return grpc::Status::OK;
}

grpc::Status FakeFileService::ReplaceInFiles(grpc::ServerContext*, const sv1::ReplaceInFilesRequest* req,
                                             sv1::ReplaceInFilesResponse* out) {
  if (auto st = SandboxAvailable(platform_, req->sandbox(), true); !st.ok()) return st;
  if (TakeAnswer("ReplaceInFiles", out)) return grpc::Status::OK;
  if (req->max_files() < 0 || req->max_bytes() < 0) return Invalid("limits must not be negative");
  RE2 re(req->pattern(), RE2::Quiet);
  if (req->pattern().empty() || !re.ok()) return Invalid("pattern is not a regular expression: " + re.error());
  std::string rewrite_error;
  // Refuses a replacement that refers to groups the pattern does not have.
  if (!re.CheckRewriteString(req->replacement(), &rewrite_error)) return Invalid("replacement: " + rewrite_error);
  int max_files = req->max_files() ? req->max_files() : kDefaultFiles;
  int64_t max_bytes = req->max_bytes() ? req->max_bytes() : kDefaultBytes;
  std::lock_guard lock(mu_);
  Tree& t = TreeLocked(req->sandbox());
  std::vector<std::string> files;
  auto st = FilesOf(t, req->path(), req->recursive(), req->as_root(), &files);
  if (!st.ok()) return st;
  std::vector<std::pair<std::string, std::string>> changed;
  int64_t bytes = 0;
  for (const auto& f : files) {
    const Entry& e = t.at(f);
    if (!CanRead(e, req->as_root())) continue;
    // Unlike SearchFiles, a limit here ends the scan without marking anything truncated.
    if (out->files_scanned() >= max_files || bytes + e.content->size > max_bytes) break;
    out->set_files_scanned(out->files_scanned() + 1);
    bytes += e.content->size;
    std::string text = e.content->Flat(), result;
    int64_t n = 0;
    size_t at = 0;
    // Replacing line by line keeps matches from crossing newlines and keeps every newline:
    // replacing "foo" in "foo foo\nfoo" counts 3.
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      size_t end = nl == std::string::npos ? text.size() : nl;
      std::string line = text.substr(at, end - at);
      n += RE2::GlobalReplace(&line, re, req->replacement());
      result += line;
      if (nl != std::string::npos) result += '\n';
      at = end + 1;
    }
    // A file without matches needs no write permission.
    if (n == 0) continue;
    // Changes are only held in changed, so an unwritable file with matches fails the call before
    // any file is written.
    if (!CanWrite(e, req->as_root())) return Denied(f);
    auto* r = out->add_files();
    r->set_path(f);
    r->set_replacements(n);
    out->set_replacements(out->replacements() + n);
    changed.emplace_back(f, std::move(result));
  }
  for (auto& [f, text] : changed) {
    // Each changed file gets a new blob and time; mode and owner stay.
    t.at(f).content = MakeBlob(std::move(text));
    t.at(f).mtime = Now();
  }
  return grpc::Status::OK;
}

grpc::Status FakeFileService::ReadFile(grpc::ServerContext* ctx, const sv1::ReadFileRequest* req,
                                       grpc::ServerWriter<sv1::ReadFileResponse>* writer) {
  if (auto st = SandboxAvailable(platform_, req->sandbox(), true); !st.ok()) return st;
  // The script is taken under the lock and applies to this call, whatever it asks for.
  std::optional<ReadScript> script;
  {
    std::lock_guard lock(mu_);
    if (!reads_.empty()) {
      script = std::move(reads_.front());
      reads_.pop_front();
    }
  }
  // Scripted messages ignore the request, even an invalid one.
  if (script && script->scripted_messages) {
    for (const auto& m : script->messages) {
      if (!writer->Write(m)) return grpc::Status(grpc::StatusCode::CANCELLED, "the reader went away");
    }
    return script->status;
  }
  if (script && script->repeat_chunk) {
    sv1::ReadFileResponse m;
    m.set_chunk(*script->repeat_chunk);
    // A negative count repeats until the reader cancels or a write fails.
    for (int64_t i = 0; script->repeat_times < 0 || i < script->repeat_times; i++) {
      if (ctx->IsCancelled() || !writer->Write(m))
        return grpc::Status(grpc::StatusCode::CANCELLED, "the reader went away");
    }
    return grpc::Status::OK;
  }
  if (req->paths().empty()) return Invalid("paths is required");
  if (!ValidPair(req->kind(), req->archive_format())) return Invalid("kind and archive_format do not go together");
  const auto& o = req->options();
  if (o.offset() < 0 || o.limit_bytes() < 0 || o.chunk_size_bytes() < 0)
    return Invalid("offset, limit_bytes and chunk_size_bytes must not be negative");
  bool archive = req->kind() == sv1::FILE_CONTENT_KIND_ARCHIVE;
  if (!archive && req->paths_size() != 1) return Invalid("a file read takes one path; read several as an archive");

  sv1::ReadFileResponse info_msg;
  auto* info = info_msg.mutable_info();
  std::shared_ptr<const Blob> data;
  int64_t start = 0, length = 0;
  {
    std::lock_guard lock(mu_);
    const Tree& t = TreeLocked(req->sandbox());
    if (!archive) {
      std::string p, at;
      if (!Normalize(req->paths(0), &p)) return Invalid("a path is empty");
      const Entry* e = Find(t, p, o.follow_symlinks(), &at);
      if (!e) return NotFound(p);
      if (e->type == sv1::FILE_TYPE_SYMLINK)
        return Precondition(p + " is a symbolic link; follow_symlinks reads its target");
      if (e->type != sv1::FILE_TYPE_FILE) return Precondition(p + " is not a file; read a directory as an archive");
      if (!CanRead(*e, o.as_root())) return Denied(p);
      data = e->content;
      // The offset is clamped to the size and a limit of 0 means no limit: size 10, offset 4,
      // limit 3 reads bytes 4 to 6; offset 20 reads nothing.
      start = std::min(o.offset(), data->size);
      length = data->size - start;
      if (o.limit_bytes() > 0) length = std::min(length, o.limit_bytes());
      info->set_kind(sv1::FILE_CONTENT_KIND_FILE);
      *info->add_files() = InfoOf(at, *e);
    } else {
      std::vector<TarEntry> entries;
      for (const auto& path : req->paths()) {
        std::string p;
        if (!Normalize(path, &p)) return Invalid("a path is empty");
        // All paths go into one archive; info gets one FileInfo per requested path. Archive reads
        // ignore offset and limit, so start stays 0.
        auto st = Pack(t, p, o.follow_symlinks(), o.as_root(), &entries);
        if (!st.ok()) return st;
        *info->add_files() = InfoOf(p, *Find(t, p, o.follow_symlinks()));
      }
      std::string bytes = WriteTar(entries);
      if (req->archive_format() == sv1::ARCHIVE_FORMAT_TAR_GZ) bytes = Gzip(bytes);
      // The archive becomes a one-piece blob, so its stored hash is the archive's.
      data = MakeBlob(std::move(bytes));
      length = data->size;
      info->set_kind(sv1::FILE_CONTENT_KIND_ARCHIVE);
      info->set_archive_format(req->archive_format());
    }
  }
  info->set_size_bytes(length);
  // A whole read reuses the stored hash; a range is hashed by walking the pieces over [start,
  // start + length). The hash and size describe that range even when a script cuts the stream
  // short.
  if (start == 0 && length == data->size) {
    info->set_sha256(data->sha256);
  } else {
    Sha256 sha;
    int64_t skip = start, left = length;
    for (const auto& piece : data->pieces) {
      if (left == 0) break;
      int64_t n = static_cast<int64_t>(piece.size());
      if (skip >= n) {
        skip -= n;
        continue;
      }
      int64_t take = std::min(n - skip, left);
      sha.Add(std::string_view(piece).substr(static_cast<size_t>(skip), static_cast<size_t>(take)));
      left -= take;
      skip = 0;
    }
    info->set_sha256(sha.Hex());
  }
  // The info message always goes first, before any chunk.
  if (!writer->Write(info_msg)) return grpc::Status(grpc::StatusCode::CANCELLED, "the reader went away");

  // A requested chunk size is capped at 4 << 20 = 4,194,304 bytes; 0 means kReadChunk.
  int64_t chunk = o.chunk_size_bytes() > 0 ? std::min(o.chunk_size_bytes(), 4 << 20) : kReadChunk;
  int64_t limit = length;
  // A break lowers what is sent but not the size announced in info.
  if (script && script->break_after) limit = std::min(limit, *script->break_after);
  sv1::ReadFileResponse msg;
  std::string* buf = msg.mutable_chunk();
  int64_t skip = start, sent = 0;
  // msg and its chunk string are reused for every chunk; clearing after each write starts the next
  // one empty.
  auto flush = [&]() {
    bool ok = writer->Write(msg);
    buf->clear();
    return ok;
  };
  for (const auto& piece : data->pieces) {
    int64_t n = static_cast<int64_t>(piece.size());
    if (skip >= n) {
      skip -= n;
      continue;
    }
    for (int64_t at = skip; at < n && sent < limit;) {
      // Each take is bounded by the rest of the piece, the rest of the limit and the room left in
      // the chunk, so chunks span pieces: with chunk 4 and pieces "abc", "defgh" the chunks are
      // "abcd" and "efgh".
      int64_t take = std::min({n - at, limit - sent, chunk - static_cast<int64_t>(buf->size())});
      buf->append(piece, static_cast<size_t>(at), static_cast<size_t>(take));
      at += take;
      sent += take;
      if (static_cast<int64_t>(buf->size()) == chunk && !flush()) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "the reader went away");
      }
    }
    skip = 0;
    // Cancellation is checked only between pieces.
    if (sent >= limit || ctx->IsCancelled()) break;
  }
  // The last chunk may be short.
  if (!buf->empty() && !flush()) return grpc::Status(grpc::StatusCode::CANCELLED, "the reader went away");
  // Checked in 10 ms steps; the call ends CANCELLED even when the minute passes without a cancel.
  if (script && script->stall) {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return grpc::Status(grpc::StatusCode::CANCELLED, "the reader went away");
  }
  // A break's status is returned only after the limited bytes were sent.
  if (script && script->break_after) return script->status;
  return grpc::Status::OK;
}

grpc::Status FakeFileService::WriteFile(grpc::ServerContext* ctx, grpc::ServerReader<sv1::WriteFileRequest>* reader,
                                        sv1::WriteFileResponse* out) {
  sv1::WriteFileRequest msg;
  // The first message must be the target; it is checked before any record is made, so a refused
  // target leaves no record.
  if (!reader->Read(&msg)) return Invalid("a write begins with its target");
  if (!msg.has_target()) return Invalid("a write begins with its target");
  const sv1::WriteFileTarget target = msg.target();
  const auto& o = target.options();
  std::string p;
  if (target.sandbox().empty()) return Invalid("sandbox is required");
  if (auto st = SandboxAvailable(platform_, target.sandbox(), true); !st.ok()) return st;
  if (!Normalize(target.path(), &p)) return Invalid("path is required");
  if (!ValidPair(target.kind(), target.archive_format())) return Invalid("kind and archive_format do not go together");
  if (o.mode() < 0 || o.mode() > 07777) return Invalid("mode must be 0 to 07777");

  size_t record;
  std::optional<WriteEnd> end;
  {
    std::lock_guard lock(mu_);
    writes_.push_back(WriteRecord{target, {}, 0, 0, false});
    record = writes_.size() - 1;
    if (!write_ends_.empty()) {
      end = std::move(write_ends_.front());
      write_ends_.pop_front();
    }
  }
  // Every return after this point, errors included, marks the record ended.
  struct MarkEnded {
    FakeFileService* self;
    size_t record;
    ~MarkEnded() {
      std::lock_guard lock(self->mu_);
      self->writes_[record].ended = true;
    }
  } mark_ended{this, record};
  auto blob = std::make_shared<Blob>();
  Sha256 sha;
  int chunks = 0;
  // Only with a scripted end: once after_chunks chunk messages are in, reading stops without
  // waiting for the half-close; after_chunks 0 reads none.
  auto ended = [&]() { return end && chunks >= end->after_chunks; };
  while (!ended() && reader->Read(&msg)) {
    // Any non-chunk message is counted and fails the whole write.
    if (msg.payload_case() != sv1::WriteFileRequest::kChunk) {
      std::lock_guard lock(mu_);
      writes_[record].odd_messages++;
      return Invalid("after the target every message carries a chunk");
    }
    std::string* c = msg.mutable_chunk();
    {
      std::lock_guard lock(mu_);
      writes_[record].chunk_sizes.push_back(c->size());
      writes_[record].bytes += static_cast<int64_t>(c->size());
    }
    chunks++;
    // Empty chunks are recorded and counted but add nothing to the content.
    if (c->empty()) continue;
    sha.Add(*c);
    blob->size += static_cast<int64_t>(c->size());
    blob->pieces.push_back(std::move(*c));
  }
  blob->sha256 = sha.Hex();
  // A failed read is either the client's half-close or the end of the call
  // (cancelled, or its connection gone). Only the half-close says the content
  // is whole; anything else leaves the tree as it was, as on the platform.
  if (!ended() && ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "the write was not finished");
  if (ended()) {
    // A scripted failure returns its status; a scripted OK answers with what arrived, leaves the
    // tree as it was and never marks the record committed.
    if (!end->status.ok()) return end->status;
    // Answered as if the content were whole.
    out->set_bytes_written(blob->size);
    out->set_sha256(blob->sha256);
    return grpc::Status::OK;
  }
  // The expected hash is checked before anything touches the tree.
  if (!o.expected_sha256().empty() && o.expected_sha256() != blob->sha256) {
    return Fail(grpc::StatusCode::FAILED_PRECONDITION,
                "the content's SHA-256 is " + blob->sha256 + ", not " + o.expected_sha256(), "CHECKSUM_MISMATCH");
  }

  // Held to the end, which also covers the final update of writes_.
  std::lock_guard lock(mu_);
  Tree& tree = TreeLocked(target.sandbox());
  bool root = o.as_root();
  if (target.kind() == sv1::FILE_CONTENT_KIND_ARCHIVE) {
    std::string bytes = blob->Flat(), error;
    if (target.archive_format() == sv1::ARCHIVE_FORMAT_TAR_GZ) {
      std::string plain;
      if (!Gunzip(bytes, &plain, &error)) return Invalid(error);
      bytes = std::move(plain);
    }
    std::vector<TarEntry> entries;
    if (!ReadTar(bytes, &entries, &error)) return Invalid(error);
    // The archive is unpacked into a copy that replaces the tree only on success, so any failure
    // leaves the sandbox unchanged. The target must be a directory or creatable as one.
    Tree copy = tree;
    if (auto it = copy.find(p); it != copy.end()) {
      if (it->second.type != sv1::FILE_TYPE_DIRECTORY) return Precondition(p + " is not a directory");
      if (!CanWrite(it->second, root)) return Denied(p);
    } else {
      auto st = MayCreate(copy, p, o.create_parents(), root);
      if (!st.ok()) return st;
      // A new target directory gets mode 0755.
      copy[p] = Directory(Actor(root));
    }
    auto st = Unpack(copy, p, entries, o, out);
    if (!st.ok()) return st;
    tree = std::move(copy);
  } else {
    // An explicit mode wins; overwriting without one keeps the old file's mode; a new file gets
    // 0644.
    int mode = o.mode() ? o.mode() : 0644;
    if (auto it = tree.find(p); it != tree.end()) {
      if (it->second.type == sv1::FILE_TYPE_DIRECTORY) return Precondition(p + " is a directory");
      if (!o.overwrite()) return Exists(p);
      if (!CanWrite(it->second, root)) return Denied(p);
      if (!o.mode()) mode = it->second.mode;
    } else {
      auto st = MayCreate(tree, p, o.create_parents(), root);
      if (!st.ok()) return st;
    }
    Entry e;
    // The received blob is shared by the entry as it is, pieces and all.
    e.content = blob;
    e.mode = mode;
    e.owner = e.group = Actor(root);
    e.mtime = Now();
    tree[p] = e;
    *out->add_files() = InfoOf(p, e);
  }
  out->set_bytes_written(blob->size);
  out->set_sha256(blob->sha256);
  // Committed only when the tree was changed.
  writes_[record].committed = true;
  return grpc::Status::OK;
}

// Failures of a single path are recorded in its result and the call still returns OK.
grpc::Status FakeFileService::CopyFilesFromSandbox(grpc::ServerContext*, const sv1::CopyFilesFromSandboxRequest* req,
                                                   sv1::CopyFilesFromSandboxResponse* out) {
  if (req->sandbox().empty() || req->source_sandbox().empty())
    return Invalid("sandbox and source_sandbox are required");
  for (const std::string& sandbox : {req->source_sandbox(), req->sandbox()})
    if (auto st = SandboxAvailable(platform_, sandbox, true); !st.ok()) return st;
  if (TakeAnswer("CopyFilesFromSandbox", out)) return grpc::Status::OK;
  if (req->source_paths().empty()) return Invalid("source_paths is required");
  if (!ValidPair(req->kind(), req->archive_format())) return Invalid("kind and archive_format do not go together");
  std::string dest;
  if (!Normalize(req->destination_path(), &dest)) return Invalid("destination_path is required");
  bool archive = req->kind() == sv1::FILE_CONTENT_KIND_ARCHIVE;
  const auto& w = req->write_options();
  std::lock_guard lock(mu_);
  // Only the source sandbox can be denied.
  if (denied_.count(ResourceKey(req->source_sandbox()))) {
    return Fail(grpc::StatusCode::PERMISSION_DENIED, "you cannot read the sandbox " + req->source_sandbox(),
                "SANDBOX_PERMISSION_DENIED");
  }
  // The source tree is copied, so when source and target are the same sandbox, writes below do not
  // change what is being read.
  Tree source = TreeLocked(req->source_sandbox());
  Tree& target = TreeLocked(req->sandbox());
  for (const auto& path : req->source_paths()) {
    auto* r = out->add_results();
    r->set_source_path(path);
    auto fail = [&](const std::string& why) {
      r->set_state(sv1::FILE_COPY_STATE_FAILED);
      r->set_error_message(why);
    };
    std::string p, at;
    if (!Normalize(path, &p)) {
      fail("the path is empty");
      continue;
    }
    const Entry* e = Find(source, p, req->read_options().follow_symlinks(), &at);
    if (!e) {
      fail("no such file or directory");
      continue;
    }
    // Read permission is checked as the user, whatever the write options say, and only on the top
    // entry.
    if (!CanRead(*e, false)) {
      fail("permission denied");
      continue;
    }
    if (!archive && e->type != sv1::FILE_TYPE_FILE) {
      fail("not a file; copy it as an archive");
      continue;
    }
    std::string to = dest;
    // An archive copy always lands under dest by base name; a file copy lands under dest when dest
    // is an existing directory, else at dest itself. Copying "/a/f.txt" to the directory
    // "/tmp/out" gives "/tmp/out/f.txt".
    if (archive || (target.count(dest) && target.at(dest).type == sv1::FILE_TYPE_DIRECTORY)) {
      to = Join(dest, Base(p));
    }
    r->set_destination_path(to);
    if (archive) {
      // In archive mode dest itself must exist or be creatable as a directory.
      auto st = EnsureDirectory(target, dest, w.create_parents(), w.as_root());
      if (!st.ok()) {
        fail(st.error_message());
        continue;
      }
    }
    // With overwrite, whatever is at the destination is replaced, including a directory and
    // everything below it.
    if (target.count(to) && !w.overwrite()) {
      fail(to + " exists");
      continue;
    }
    auto st = MayCreate(target, to, w.create_parents(), w.as_root());
    if (!st.ok()) {
      fail(st.error_message());
      continue;
    }
    int64_t bytes = 0;
    // A directory brings its whole subtree, read from the resolved path at.
    std::vector<std::pair<std::string, Entry>> copied{{to, *e}};
    if (e->type == sv1::FILE_TYPE_DIRECTORY) {
      // Rewrites keys from the source path to the destination: at "/s" and to "/d" turn "/s/x"
      // into "/d/x".
      for (const auto& c : Under(source, at, true)) copied.emplace_back(to + c.substr(at.size()), source.at(c));
    }
    for (const auto& c : Under(target, to, true)) target.erase(c);
    for (auto& [cp, ce] : copied) {
      if (ce.type == sv1::FILE_TYPE_FILE && ce.content) bytes += ce.content->size;
      // Copies are owned by the actor and stamped now; modes are kept, and bytes counts file
      // content only.
      ce.owner = ce.group = Actor(w.as_root());
      ce.mtime = Now();
      target[cp] = std::move(ce);
    }
    r->set_state(sv1::FILE_COPY_STATE_COPIED);
    r->set_bytes_copied(bytes);
  }
  return grpc::Status::OK;
}

namespace {
// The service takes the Platform so that each RPC can ask whether its sandbox is available.
const Installer install("files", [](Platform& p) { p.AddService("sandbox", std::make_unique<FakeFileService>(p)); });
}  // namespace

}  // namespace kovra::fake
