// The tree walk shared by glob and grep.
//
// The walk covers a root without following symbolic links below it. Folders
// named .git, .hg or .svn are passed over with everything below them, unless
// the root itself is one. Entries that cannot be read (an unreadable folder,
// a vanished file) are passed over silently; a root that does not exist
// yields nothing. Every entry that is not a folder, links included, is
// offered with its path relative to the root; a root that is a file is the
// only entry, with the relative path ".".
//
// The walk order is depth-first with the entries of each folder in byte
// order of their names. Folders are listed by several threads at once, so
// entries are offered in no fixed order; WalkOrderLess sorts relative paths
// back into walk order.
//
// Thread safety: the callbacks run on the walk's worker threads, several at
// once; each gets its worker index (0 .. threads-1) for per-thread state.
// The walk joins its threads before it returns.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qx::tools {

struct WalkEntry {
  // "/"-separated, relative to the root ("." for a root that is a file).
  std::string_view rel;
  // The base name.
  std::string_view name;
  // The name to use with dir_fd (openat, fstatat): the base name, or the
  // root's full path for a root that is a file (dir_fd is then AT_FDCWD).
  // Always followed by a NUL byte.
  std::string_view at;
  // DT_REG, DT_LNK, DT_FIFO, ... (never DT_DIR or DT_UNKNOWN).
  unsigned char type = DT_UNKNOWN;
  // The entry's folder, open during the callback.
  int dir_fd = -1;
  // The root that is a file is reached through its link, if it is one.
  bool follow = false;

  // The entry's own metadata (of the link itself, not its target).
  bool Stat(struct stat* st) const;
};

struct WalkCallbacks {
  // Called for every entry on the thread that listed its folder. Returning
  // true queues the entry's relative path for `process`.
  std::function<bool(const WalkEntry& entry, int worker)> visit;
  // Runs queued entries on any worker; folders still to be listed go first,
  // so the queue fills while it drains. May be empty when visit never
  // queues.
  std::function<void(const std::string& rel, int worker)> process;
};

// Walks `root` (absolute) on `threads` threads (the caller's among them).
// Stops early with the context's error when it is cancelled; otherwise
// succeeds, whatever could not be read.
base::Status WalkTree(const base::ContextPtr& ctx, const std::string& root, int threads,
                      const WalkCallbacks& callbacks);

// Walk order of two relative paths: component by component, each in byte
// order.
bool WalkOrderLess(std::string_view a, std::string_view b);

// The number of walk threads for this machine.
int DefaultWalkThreads();

}  // namespace qx::tools
