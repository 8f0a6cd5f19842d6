#include "harness/tools/fs_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/files.h"

namespace qx::tools {
namespace {

bool IsVcsDir(std::string_view name) { return name == ".git" || name == ".hg" || name == ".svn"; }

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

struct Child {
  std::string name;
  unsigned char type;
};

class Walker {
 public:
  Walker(const base::ContextPtr& ctx, const std::function<void(const WalkEntry&)>& visit)
      : ctx_(ctx), visit_(visit) {}

  // Walks the open folder `fd` (taken over) whose relative path is rel_.
  base::Status Dir(int fd) {
    if (ctx_->Done()) {
      ::close(fd);
      return base::Fail(ctx_->Err());
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return base::Ok();
    }
    std::vector<Child> children;
    while (struct dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      children.push_back(Child{n, e->d_type});
    }
    std::sort(children.begin(), children.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    const int dfd = ::dirfd(d);
    const size_t base_len = rel_.size();
    base::Status status = base::Ok();
    for (Child& c : children) {
      unsigned char type = c.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dfd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = TypeOf(st.st_mode);
      }
      if (base_len > 0) rel_ += '/';
      rel_ += c.name;
      if (type == DT_DIR) {
        if (!IsVcsDir(c.name)) {
          int cfd = ::openat(dfd, c.name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (cfd >= 0) status = Dir(cfd);
        }
      } else {
        WalkEntry entry;
        entry.rel = rel_;
        entry.name = c.name;
        entry.at = c.name;
        entry.type = type;
        entry.dir_fd = dfd;
        visit_(entry);
      }
      rel_.resize(base_len);
      if (!status) break;
    }
    ::closedir(d);
    return status;
  }

 private:
  const base::ContextPtr& ctx_;
  const std::function<void(const WalkEntry&)>& visit_;
  std::string rel_;
};

}  // namespace

bool WalkEntry::Stat(struct stat* st) const {
  return ::fstatat(dir_fd, at.data(), st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

base::Status WalkTree(const base::ContextPtr& ctx, const std::string& root,
                      const std::function<void(const WalkEntry&)>& visit) {
  struct stat st;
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
    visit(entry);
    return base::Ok();
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Ok();
  Walker w(ctx, visit);
  return w.Dir(fd);
}

}  // namespace qx::tools
