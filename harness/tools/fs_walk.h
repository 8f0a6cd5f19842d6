// The tree walk shared by glob and grep.
//
// Depth-first from a root, the entries of each folder in byte order of their
// names, without following symbolic links below the root. Folders named
// .git, .hg or .svn are passed over with everything below them, unless the
// root itself is one. Entries that cannot be read (an unreadable folder, a
// vanished file) are passed over silently; a root that does not exist yields
// nothing. Every entry that is not a folder, links included, is offered with
// its path relative to the root; a root that is a file is the only entry,
// with the relative path ".".
//
// Thread safety: a walk runs on the calling thread; separate walks may run
// at once.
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
  // The entry's folder, open during the callback; with `name` it reaches
  // the entry without walking the path again.
  int dir_fd = -1;
  // The root that is a file is reached through its link, if it is one.
  bool follow = false;

  // The entry's own metadata (of the link itself, not its target).
  bool Stat(struct stat* st) const;
};

// Walks `root` (absolute). Stops early with the context's error when it is
// cancelled; otherwise succeeds, whatever could not be read.
base::Status WalkTree(const base::ContextPtr& ctx, const std::string& root,
                      const std::function<void(const WalkEntry&)>& visit);

}  // namespace qx::tools
