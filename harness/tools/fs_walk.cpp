/*
 * Walks a folder tree with a small pool of threads that share one stack of folders and one queue
 * of files. WalkTree opens the root, starts the helpers and runs a worker on the calling thread
 * too. Each worker takes a folder, lists it through raw directory reads and hands its entries to
 * the visit callback; paths that visit accepts are queued and later given to the process callback.
 * One mutex guards the stack, the queue, the busy count and the stop flag, and it is released
 * while listing or running callbacks. The walk ends when both containers are empty and no worker
 * is busy, or when the context is cancelled.
 */
#include "harness/tools/fs_walk.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"

namespace qx::tools {
namespace {

bool IsVcsDir(std::string_view name) { return name == ".git" || name == ".hg" || name == ".svn"; }

// Translates a stat mode into the DT_ codes of directory records, so entries whose file system
// reports no type are handled like the others.
unsigned char TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISFIFO(mode)) return DT_FIFO;
  if (S_ISSOCK(mode)) return DT_SOCK;
  if (S_ISCHR(mode)) return DT_CHR;
  if (S_ISBLK(mode)) return DT_BLK;
  return DT_UNKNOWN;
}

// The shared state of one walk: folders still to list (a stack, so the walk
// stays near the leaves and the open folders few) and queued entries.
class ParallelWalk {
 public:
  ParallelWalk(const base::ContextPtr& ctx, int root_fd, const WalkCallbacks& cb)
      : ctx_(ctx), root_fd_(root_fd), cb_(cb) {
    dirs_.emplace_back();  // the root, relative path ""
  }

  // Runs until the walk is finished or cancelled. The two vectors are local and reused, so List
  // can fill them without the lock and the results are merged in one short locked step.
  void Work(int worker) {
    std::vector<std::string> new_dirs;
    std::vector<std::string> new_files;
    std::unique_lock lock(mu_);
    while (true) {
      if (stop_) return;
      if (ctx_->Done()) {
        stop_ = true;
        cv_.notify_all();
        return;
      }
      if (!dirs_.empty()) {
        std::string rel = std::move(dirs_.back());
        dirs_.pop_back();
        // Counted before unlocking: a folder being listed may still produce work, and the count
        // keeps idle workers from concluding that the walk is over.
        ++busy_;
        lock.unlock();
        List(rel, worker, new_dirs, new_files);
        lock.lock();
        --busy_;
        for (auto& d : new_dirs) dirs_.push_back(std::move(d));
        for (auto& f : new_files) files_.push_back(std::move(f));
        // Wakes waiters for new work, and also when the last busy worker found nothing, since they
        // must then notice the end.
        if (!new_dirs.empty() || !new_files.empty() || busy_ == 0) cv_.notify_all();
        new_dirs.clear();
        new_files.clear();
        continue;
      }
      if (!files_.empty()) {
        std::string rel = std::move(files_.front());
        files_.pop_front();
        ++busy_;
        lock.unlock();
        cb_.process(rel, worker);
        lock.lock();
        --busy_;
        if (busy_ == 0 && dirs_.empty() && files_.empty()) cv_.notify_all();
        continue;
      }
      // Nothing is queued and nobody is busy, so no new work can appear. The notification lets the
      // waiting workers reach this same exit.
      if (busy_ == 0) {
        cv_.notify_all();
        return;
      }
      cv_.wait(lock);
    }
  }

 private:
  // The kernel's directory record (getdents64).
  struct Dirent64 {
    // The fields are laid over the kernel's buffer by a cast, so their order and types must match
    // its record layout.
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
  };

  void List(const std::string& rel, int worker, std::vector<std::string>& new_dirs,
            std::vector<std::string>& new_files) {
    // getdents64 on a plain descriptor: the directory stream functions would
    // add an fstat and two fcntl calls per folder.
    const int dfd = rel.empty() ? root_fd_
                                : ::openat(root_fd_, rel.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return;
    alignas(8) char buf[32768];
    std::string path = rel;
    const size_t base_len = path.size();
    while (true) {
      long got = ::syscall(SYS_getdents64, dfd, buf, sizeof buf);
      if (got <= 0) break;
      for (long off = 0; off < got;) {
        const auto* e = reinterpret_cast<const Dirent64*>(buf + off);
        // Advanced before any of the continue statements below, which would otherwise read the
        // same record forever.
        off += e->reclen;
        const char* n = e->name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        unsigned char type = e->type;
        if (type == DT_UNKNOWN) {
          struct stat st;
          if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = TypeOf(st.st_mode);
        }
        std::string_view name(n);
        // Reuses one string for all entries: in folder "a/b" base_len is 3, so after "a/b/x" it is
        // cut back to "a/b" and becomes "a/b/y".
        path.resize(base_len);
        if (base_len > 0) path += '/';
        path += name;
        if (type == DT_DIR) {
          if (!IsVcsDir(name)) new_dirs.push_back(path);
          continue;
        }
        WalkEntry entry;
        entry.rel = path;
        entry.name = name;
        // Points into buf, where the kernel ends each name with a NUL. The views in the entry are
        // valid only during the visit call, so a callback must copy what it keeps.
        entry.at = name;
        entry.type = type;
        entry.dir_fd = dfd;
        if (cb_.visit(entry, worker)) new_files.push_back(path);
      }
    }
    // The root descriptor is shared by the workers for their openat calls, so WalkTree closes it
    // after they have joined.
    if (dfd != root_fd_) ::close(dfd);
  }

  const base::ContextPtr& ctx_;
  const int root_fd_;
  const WalkCallbacks& cb_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> dirs_;
  std::deque<std::string> files_;
  int busy_ = 0;
  bool stop_ = false;
};

}  // namespace

bool WalkEntry::Stat(struct stat* st) const {
  return ::fstatat(dir_fd, at.data(), st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

// hardware_concurrency may return 0 when the count is unknown; the result is held between 1 and 4.
int DefaultWalkThreads() {
  return static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
}

base::Status WalkTree(const base::ContextPtr& ctx, const std::string& root, int threads,
                      const WalkCallbacks& cb) {
  struct stat st;
  // stat follows links, so a root that is itself a link is walked through its target, unlike links
  // found below it.
  if (::stat(root.c_str(), &st) != 0) return base::Ok();
  if (!S_ISDIR(st.st_mode)) {
    std::string name = base::Basename(root);
    WalkEntry entry;
    entry.rel = ".";
    entry.name = name;
    entry.at = root;
    entry.type = TypeOf(st.st_mode);
    entry.dir_fd = AT_FDCWD;
    entry.follow = true;
    if (cb.visit(entry, 0)) cb.process(".", 0);
    return base::Ok();
  }
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return base::Ok();
  ParallelWalk walk(ctx, root_fd, cb);
  {
    // The jthread destructors join at the end of this block, so walk and root_fd outlive each
    // helper.
    std::vector<std::jthread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back([&walk, t] { walk.Work(t); });
    walk.Work(0);
  }
  ::close(root_fd);
  if (ctx->Done()) return base::Fail(ctx->Err());
  return base::Ok();
}

// Treats "/" as the lowest byte: for "a/b" and "a.txt" the second position compares 0 with 46, so
// "a/b" comes first, whereas plain byte order would put "." (46) before "/" (47).
bool WalkOrderLess(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // The end of a name sorts before any byte that continues the other.
    unsigned char ca = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
    unsigned char cb = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
    return ca < cb;
  }
  return a.size() < b.size();
}

}  // namespace qx::tools
