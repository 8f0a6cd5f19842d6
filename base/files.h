// File helpers. Writes that replace a file go through WriteFileAtomic so a
// reader sees either the old or the new file whole, never a torn one.
//
// The descriptor helpers serve code that must act on the file it checked:
// a folder is opened once without following links and everything after
// happens relative to that descriptor, so a link swapped in later (by a
// command the model ran, say) changes nothing.
//
// Safe from any thread (no shared state).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// "<op> <path>: <strerror>"; ENOENT passes IsNotExist.
Error PathError(std::string_view op, const std::string& path, int err);

// Writes `data` to a temporary file "." + base name + ".new-" + random suffix
// beside `path`, sets `mode`, and renames it over `path`. On any failure the
// temporary file is removed and the error returned.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The same inside the folder held by `dir`: the temporary file is made and
// renamed there, so the file lands in that folder whatever its path names
// by then. `shown_dir` names the folder in errors. With `uid`/`gid` other
// than -1 the file is given that owner (before its mode, which a change of
// owner may clear).
Status WriteFileAtomicAt(int dir, std::string_view name, std::string_view data, mode_t mode,
                         std::string_view shown_dir, uid_t uid = static_cast<uid_t>(-1),
                         gid_t gid = static_cast<gid_t>(-1));

// Takes an exclusive advisory lock (flock) on `path`, created with mode 0644
// when missing; the lock lasts until the descriptor is closed. Processes that
// update one file take the lock on a file beside it around their
// read-modify-write, so none loses another's change. Blocks until the lock
// is free.
Result<UniqueFd> LockFileExclusive(const std::string& path);

// Errors read like "open /x: No such file or directory"; IsNotExist tells a
// missing file apart.
Result<std::string> ReadFile(const std::string& path);
bool IsNotExist(const Error& err);

// Opens `name` in the folder `dir` (AT_FDCWD: a path) for reading without
// blocking, and refuses whatever is not a regular file ("read <shown>: not a
// regular file") or is larger than `max_size` bytes, so a FIFO, a device or
// a huge file costs nothing. `follow` false refuses a link as the last
// component. `st` receives the file's status.
Result<UniqueFd> OpenRegularAt(int dir, const std::string& name, const std::string& shown,
                               bool follow, uint64_t max_size, struct stat* st);
// The rest of an open file, at most `max_size` bytes (more is an error).
Result<std::string> ReadAllFd(int fd, const std::string& shown, uint64_t max_size);

// Opens the folder at the absolute `path` as an O_PATH descriptor without
// following a symbolic link in any component (openat2 RESOLVE_NO_SYMLINKS,
// else a walk with O_NOFOLLOW). With `create`, missing folders are made
// with `mode` on the way. A link in the path fails with "open <path>: a
// symbolic link is in the way (<component>)"; the kernel may also refuse
// other magic links.
Result<UniqueFd> OpenDirNoFollow(const std::string& path, bool create, mode_t mode);

// The current path of an open descriptor (from /proc/self/fd), empty when
// unknown.
std::string FdPath(int fd);

// Opens the program's own folder `rel` (relative, "a/b") below `root`: the
// root is opened as given (the user named it), every component below it
// without following links, made with `mode` when missing and `create` is
// set. Each must be a real folder owned by this user; a planted link or a
// foreign folder is refused with a clear error, so files created relative
// to the returned descriptor never land elsewhere.
Result<UniqueFd> OpenOwnDir(const std::string& root, std::string_view rel, bool create,
                            mode_t mode);

// Removes everything inside the folder held by `dir` (links themselves, not
// what they point at). The folder stays.
Status RemoveContentsAt(int dir);

// Creates the folder and its missing parents with `mode`.
Status MkdirAll(const std::string& path, mode_t mode);

bool PathExists(const std::string& path);
bool IsDir(const std::string& path);

// The user's home folder ($HOME, else the password database); empty when unknown.
std::string HomeDir();

// The lexical clean form of a path: repeated slashes collapsed, "." removed,
// ".." folded into its parent ("/.." is "/"), no trailing slash; "" is ".".
std::string CleanPath(std::string_view path);

// The path made absolute against the process's working directory, cleaned.
// Returns the text unchanged when the working directory is unknown.
std::string AbsPath(std::string_view path);

std::string JoinPath(std::string_view a, std::string_view b);
std::string Dirname(std::string_view path);
std::string Basename(std::string_view path);

// n random bytes from the kernel's cryptographic source, as lower-case hex.
std::string RandomHex(size_t n_bytes);

}  // namespace base
