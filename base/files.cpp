/*
 * Wraps Linux file calls for reading, locking, replacing and removing files, and for opening
 * folders by descriptor, and adds path text helpers. System call failures mostly become an Error
 * through PathError, which tags ENOENT so that IsNotExist can recognise it later. WriteFileAtomic
 * opens the parent folder and hands its descriptor to WriteFileAtomicAt. OpenDirNoFollow and
 * OpenOwnDir walk a path one component at a time, each step relative to the descriptor of the step
 * before. Because errno is overwritten by later calls, code here copies it before any cleanup that
 * could change it.
 */
#include "base/files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/encoding.h"

namespace base {
namespace {

// An empty marker type: its presence as the payload of an Error is the whole message. PathError
// attaches it and IsNotExist looks for it, so callers need not compare error texts.
struct NotExist : ErrorPayload {};

// Folders nested below one removed folder before RemoveContentsAt gives up.
constexpr int kMaxRemoveDepth = 64;

// Works depth first: each entry is tried as a file, and only a folder is entered, emptied and then
// removed. A failure does not stop the loop, so the remaining entries are still tried; a later
// failure replaces an earlier one in the result. The caller's descriptor stays open and belongs to
// the caller.
Status RemoveContentsDepth(int dir, int depth) {
  if (depth > kMaxRemoveDepth) return Fail(ErrnoError("remove", ELOOP));
  // Reopening "." gives a readable descriptor with its own read position. The one passed in may be
  // O_PATH, as sub is below, and such a descriptor cannot list entries.
  int rd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rd < 0) return Fail(ErrnoError("open folder", errno));
  // On success the stream owns rd and closedir closes it; on failure rd is still ours and must be
  // closed here.
  DIR* d = ::fdopendir(rd);
  if (d == nullptr) {
    ::close(rd);
    return Fail(ErrnoError("open folder", errno));
  }
  // Names first: removing while reading may skip entries.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  Status result = Ok();
  for (const auto& name : names) {
    // Unlinking without AT_REMOVEDIR removes a link itself, not its target. ENOENT counts as done,
    // since the entry is gone either way, and Linux answers EISDIR for a folder, which leads to
    // the steps below.
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) {
      result = Fail(ErrnoError("remove " + name, errno));
      continue;
    }
    // O_NOFOLLOW matters even though the entry was a folder a moment ago: if it is swapped for a
    // link in between, the open fails instead of emptying the link's target.
    UniqueFd sub(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      result = Fail(ErrnoError("open " + name, errno));
      continue;
    }
    if (auto st = RemoveContentsDepth(sub.get(), depth + 1); !st) result = st;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      result = Fail(ErrnoError("remove " + name, errno));
    }
  }
  return result;
}

// A folder reached without links: openat2 where the kernel has it.
int OpenAt2NoSymlinks(int dir, const char* path, int flags) {
  // Zeroed because the kernel reads the whole structure and rejects stray values, such as a mode
  // given without a creating flag.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

Error LinkInTheWay(const std::string& path, std::string_view component) {
  return Error("open " + path + ": a symbolic link is in the way (" + std::string(component) + ")");
}

}  // namespace

// The payload is added for ENOENT alone. Code that builds its error with ErrnoError directly, as
// the rename step of WriteFileAtomicAt does, yields one that IsNotExist does not recognise by this
// marker.
Error PathError(std::string_view op, const std::string& path, int err) {
  Error e = ErrnoError(std::string(op) + " " + path, err);
  if (err == ENOENT) return WrapWithPayload(e, e.Message(), std::make_shared<NotExist>());
  return e;
}

// The caller must keep the returned descriptor for as long as it needs the lock, because dropping
// it closes the file and frees the lock. O_CLOEXEC keeps a program started meanwhile from
// inheriting the descriptor and holding the lock longer.
Result<UniqueFd> LockFileExclusive(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  // A signal can interrupt the wait; that is no failure, so the wait starts again.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(PathError("lock", path, errno));
  }
  return fd;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool IsNotExist(const Error& err) { return As<NotExist>(err) != nullptr; }

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = Dirname(path);
  UniqueFd dfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) {
    // The error names the file that could not be made, as it always has.
    return Fail(PathError("open", JoinPath(dir, "." + Basename(path) + ".new-"), errno));
  }
  return WriteFileAtomicAt(dfd.get(), Basename(path), data, mode, dir);
}

// Creates the temporary file, writes it, sets owner and mode, closes it, and renames it last, so
// the target name changes only once the content is in place. Both names are relative to the same
// folder descriptor, which also keeps the rename within one folder.
Status WriteFileAtomicAt(int dir, std::string_view name, std::string_view data, mode_t mode,
                         std::string_view shown_dir, uid_t uid, gid_t gid) {
  // RandomHex(6) adds 12 hex digits, so writers of the same file work on separate temporaries.
  // O_EXCL below turns a clash into an error rather than a shared file.
  const std::string tmp_name = "." + std::string(name) + ".new-" + RandomHex(6);
  const std::string tmp = JoinPath(shown_dir, tmp_name);
  int fd =
      ::openat(dir, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  // Takes err by value, so the close and unlink here cannot change the reported cause. It closes
  // fd only while fd is not negative.
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, tmp_name.c_str(), 0);
    return Fail(PathError(op, tmp, err));
  };
  const char* p = data.data();
  size_t left = data.size();
  // write may accept fewer bytes than asked, so the pointer and the count advance by what was
  // taken.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Only root may hand a file to someone else; others keep their own.
  if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) (void)!::fchown(fd, uid, gid);
  // The file starts as 0600, so other users cannot open it while it is being filled. fchmod also
  // sets the exact mode, which the umask does not reduce.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  int rc = ::close(fd);
  // Marks the descriptor as closed before fail can run; otherwise it would close the same number
  // twice.
  fd = -1;
  if (rc != 0) return fail("close", errno);
  const std::string target(name);
  if (::renameat(dir, tmp_name.c_str(), dir, target.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp_name.c_str(), 0);
    return Fail(ErrnoError("rename " + tmp + " " + JoinPath(shown_dir, name), err));
  }
  return Ok();
}

Result<UniqueFd> OpenRegularAt(int dir, const std::string& name, const std::string& shown,
                               bool follow, uint64_t max_size, struct stat* st) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  // The checks below use fstat on this descriptor, not on the name, so they describe the very file
  // that the caller will read.
  UniqueFd fd(::openat(dir, name.c_str(), flags));
  if (!fd.valid()) return Fail(PathError("open", shown, errno));
  struct stat local;
  if (st == nullptr) st = &local;
  if (::fstat(fd.get(), st) != 0) return Fail(PathError("stat", shown, errno));
  if (S_ISDIR(st->st_mode)) return Fail(PathError("read", shown, EISDIR));
  if (!S_ISREG(st->st_mode)) return Fail(Error("read " + shown + ": not a regular file"));
  // The limit is inclusive: 5 bytes pass with a limit of 5 and fail with 4. Some files, such as
  // those in /proc, report size 0 and pass here, which is why ReadAllFd counts the bytes again.
  if (static_cast<uint64_t>(st->st_size) > max_size) {
    return Fail(Error("read " + shown + ": file too large (" + std::to_string(st->st_size) +
                      " bytes, the limit is " + std::to_string(max_size) + ")"));
  }
  // Reads of a regular file never block; plain flags keep later reads simple.
  (void)::fcntl(fd.get(), F_SETFL, 0);
  return fd;
}

// Reads from the current position and leaves fd open for its owner. The measured size only serves
// to reserve memory; the loop ends at end of file, and a file of exactly max_size bytes is
// accepted.
Result<std::string> ReadAllFd(int fd, const std::string& shown, uint64_t max_size) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= max_size) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", shown, errno));
    }
    if (n == 0) break;
    // The file may grow after it was measured.
    if (out.size() + static_cast<size_t>(n) > max_size) {
      // The count is checked before the block is appended. With a limit of 100000, a first read of
      // 65536 bytes is kept, and a second of 40000 makes 105536 and fails.
      return Fail(Error("read " + shown + ": file too large (the limit is " +
                        std::to_string(max_size) + " bytes)"));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Tries openat2 first and walks the path only when that fails in a way the walk can handle: the
// call is unavailable or refused, a folder is missing and may be made, or a link was met and
// should be named.
Result<UniqueFd> OpenDirNoFollow(const std::string& path, bool create, mode_t mode) {
  if (path.empty() || path.front() != '/') return Fail(PathError("open", path, EINVAL));
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  UniqueFd fd(OpenAt2NoSymlinks(AT_FDCWD, path.c_str(), flags));
  if (fd.valid()) return fd;
  const int err = errno;
  if (err != ENOSYS && err != ENOENT && err != ELOOP && err != EPERM && err != E2BIG &&
      err != EAGAIN) {
    return Fail(PathError("open", path, err));
  }
  if (err == ENOENT && !create) return Fail(PathError("open", path, err));
  // Component by component: a link anywhere is refused, missing folders
  // are made when asked. This also names the link in the error.
  fd = UniqueFd(::open("/", flags));
  if (!fd.valid()) return Fail(PathError("open", "/", errno));
  size_t i = 1;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string comp = path.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") return Fail(PathError("open", path, EINVAL));
    UniqueFd next(::openat(fd.get(), comp.c_str(), flags | O_NOFOLLOW));
    if (!next.valid() && errno == ENOENT && create) {
      // EEXIST means someone else made the entry in the meantime. The open that follows decides
      // whether it is a real folder.
      if (::mkdirat(fd.get(), comp.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(PathError("mkdir", path.substr(0, j), errno));
      }
      next = UniqueFd(::openat(fd.get(), comp.c_str(), flags | O_NOFOLLOW));
    }
    if (!next.valid()) {
      // Saved because fstatat below may overwrite errno. With O_DIRECTORY and O_NOFOLLOW a link
      // typically shows up as ENOTDIR, just like a plain file, so the entry is examined to tell
      // them apart.
      const int e = errno;
      struct stat st;
      if ((e == ENOTDIR || e == ELOOP) &&
          ::fstatat(fd.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        // The prefix up to j names the link: for "/t/link/sub" it is "/t/link".
        return Fail(LinkInTheWay(path, path.substr(0, j)));
      }
      return Fail(PathError("open", path, e));
    }
    fd = std::move(next);
  }
  return fd;
}

std::string FdPath(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long result silently, so a completely filled buffer is treated as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The ownership test covers the components below root, not root itself, so an empty rel returns
// root without that test. The variable shown grows with each component so that errors name the
// exact folder.
Result<UniqueFd> OpenOwnDir(const std::string& root, std::string_view rel, bool create,
                            mode_t mode) {
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  UniqueFd fd(::open(root.c_str(), flags));
  if (!fd.valid()) {
    if (errno == ENOENT && create) {
      if (auto made = MkdirAll(root, mode); !made) return Fail(made.error());
      fd = UniqueFd(::open(root.c_str(), flags));
    }
    if (!fd.valid()) return Fail(PathError("open", root, errno));
  }
  std::string shown = root;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string comp(rel.substr(i, j - i));
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") return Fail(PathError("open", JoinPath(root, rel), EINVAL));
    shown = JoinPath(shown, comp);
    UniqueFd next(::openat(fd.get(), comp.c_str(), flags | O_NOFOLLOW));
    if (!next.valid() && errno == ENOENT && create) {
      if (::mkdirat(fd.get(), comp.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(PathError("mkdir", shown, errno));
      }
      next = UniqueFd(::openat(fd.get(), comp.c_str(), flags | O_NOFOLLOW));
    }
    if (!next.valid()) {
      const int e = errno;
      struct stat st;
      if (::fstatat(fd.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
          return Fail(Error(shown + " is a symbolic link, not a folder; refusing to use it"));
        }
        if (!S_ISDIR(st.st_mode)) return Fail(Error(shown + " is not a folder"));
      }
      return Fail(PathError("open", shown, e));
    }
    struct stat st;
    // Ownership is read from the opened descriptor, so what is checked is what gets used. Folders
    // just made by mkdirat pass through the same test.
    if (::fstat(next.get(), &st) != 0) return Fail(PathError("stat", shown, errno));
    if (st.st_uid != ::geteuid()) {
      return Fail(Error(shown + " belongs to user " + std::to_string(st.st_uid) +
                        ", not to this user; refusing to use it"));
    }
    fd = std::move(next);
  }
  return fd;
}

Status RemoveContentsAt(int dir) { return RemoveContentsDepth(dir, 0); }

// Has no size limit and follows links, unlike OpenRegularAt with ReadAllFd.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Recurses towards the first existing ancestor, then creates folders on the way back. With only
// "/a" present, "/a/b/c" makes "/a/b" first and "/a/b/c" second. A link to a folder counts as a
// folder, since stat follows it.
Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir " + path, ENOTDIR));
  }
  std::string parent = Dirname(path);
  if (parent != path && parent != "." && parent != "/") {
    auto st2 = MkdirAll(parent, mode);
    if (!st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(PathError("mkdir", path, errno));
  return Ok();
}

// lstat looks at the entry itself, so a link whose target is missing still exists here, while
// IsDir follows links and reports false for it.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// Purely textual, so ".." removes the previous name even if that name is a link on disk.
// "/a/../../b/./c//" pushes a, pops it, drops the second ".." at the root and gives "/b/c"; the
// relative "../x/.." keeps its leading ".." and gives "..".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    out.push_back(part);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  if (s.empty()) return ".";
  return s;
}

std::string AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::string(path);
  return CleanPath(JoinPath(buf, path));
}

// An absolute b replaces a altogether, so joining "/x" and "/y" gives "/y".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  if (b.front() == '/') return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

// Trailing slashes are dropped before and after the cut: "/a//b/" becomes "/a//b", then "/a/",
// then "/a".
std::string Dirname(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t p = path.rfind('/');
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  std::string_view d = path.substr(0, p);
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  return std::string(d);
}

std::string Basename(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t p = path.rfind('/');
  // The test for "/" keeps the root as its own base name; the cut below would leave an empty
  // string.
  if (p == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(p + 1));
}

// The result has two characters per byte. getrandom may return fewer bytes than asked, so the loop
// fills the rest.
std::string RandomHex(size_t n_bytes) {
  std::string raw(n_bytes, '\0');
  size_t got = 0;
  while (got < n_bytes) {
    ssize_t n = ::getrandom(raw.data() + got, n_bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source never fails on Linux 3.17+
    }
    got += static_cast<size_t>(n);
  }
  return HexEncode(raw);
}

}  // namespace base
