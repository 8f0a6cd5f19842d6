#include "harness/sandbox/home_guard.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "harness/sandbox/sandbox.h"

namespace qx::sandbox {
namespace {

// Larger files are not settings the harness wrote; they are not recorded.
constexpr size_t kMaxGuarded = 1 << 20;

int WriteProcFile(const char* path, const char* text) noexcept {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t n = std::strlen(text);
  ssize_t w = ::write(fd, text, n);
  int err = errno;
  ::close(fd);
  if (w == static_cast<ssize_t>(n)) return 0;
  return w < 0 ? err : EIO;
}

bool CopyTo(char* out, size_t cap, std::string_view text) {
  if (text.size() + 1 > cap) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

// Whether a read-only bind of a scratch folder works in a child here.
bool NamespaceWorks() {
  char tmpl[] = "/tmp/qx-home-probe-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  bool ok = false;
  if (auto bind = PrepareHomeBind(tmpl)) {
    base::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", "exit 0"};
    c.child_setup = [b = *bind]() -> int {
      if (int err = EnterHomeBind(*b)) return err;
      // The bind must really refuse writes, or the mode is no use.
      if (::access(b->path, W_OK) == 0) return EPERM;
      return errno == EROFS ? 0 : errno;
    };
    auto out = base::RunCapture(base::Background(), std::move(c));
    ok = out && out->status.Success();
  }
  ::rmdir(tmpl);
  return ok;
}

}  // namespace

HomeMode DetectHomeMode() {
  static const HomeMode mode = [] {
    if (const char* f = std::getenv("KIV_SANDBOX_HOME"); f && std::string_view(f) == "check") {
      return HomeMode::kCheck;
    }
    // Without Landlock a command could simply unmount the bind.
    if (Abi() == 0) return HomeMode::kCheck;
    return NamespaceWorks() ? HomeMode::kNamespace : HomeMode::kCheck;
  }();
  return mode;
}

std::optional<std::string> ModeNoticeOnce(HomeMode mode) {
  static std::atomic<bool> shown{false};
  if (shown.exchange(true)) return std::nullopt;
  if (mode == HomeMode::kNamespace) {
    return std::string("提示: shell 命令在私有挂载命名空间中运行，harness 主目录对其只读");
  }
  return std::string(
      "提示: 此系统无法为 shell 命令建立私有挂载命名空间；每条命令结束后检查 harness 主目录的 "
      "settings.json 与 grants.json，命令对它们的改动将被撤销");
}

base::Result<std::shared_ptr<const HomeBind>> PrepareHomeBind(const std::string& home) {
  if (auto st = base::MkdirAll(home, 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "sandbox: harness home"));
  }
  char real[PATH_MAX];
  if (::realpath(home.c_str(), real) == nullptr) {
    return base::Fail(base::ErrnoError("sandbox: harness home " + home, errno));
  }
  auto b = std::make_shared<HomeBind>();
  CopyTo(b->path, sizeof b->path, real);
  struct statvfs vfs;
  if (::statvfs(real, &vfs) != 0) {
    return base::Fail(base::ErrnoError(std::string("sandbox: statvfs ") + real, errno));
  }
  // A remount inside a user namespace must keep the flags the mount was
  // locked with; as root keeping them is right as well.
  const std::pair<unsigned long, unsigned long> kFlags[] = {
      {ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
      {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
  for (auto [st, ms] : kFlags) {
    if (vfs.f_flag & st) b->keep_flags |= ms;
  }
  b->user_namespace = ::geteuid() != 0;
  CopyTo(b->uid_map, sizeof b->uid_map, fmt::format("{0} {0} 1", ::geteuid()));
  CopyTo(b->gid_map, sizeof b->gid_map, fmt::format("{0} {0} 1", ::getegid()));
  return std::shared_ptr<const HomeBind>(std::move(b));
}

int EnterHomeBind(const HomeBind& b) noexcept {
  if (b.user_namespace) {
    // qx is not dumpable, and neither is this child until it execs: its
    // /proc files would belong to root and the maps could not be written.
    if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return errno;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
    if (int err = WriteProcFile("/proc/self/setgroups", "deny")) return err;
    if (int err = WriteProcFile("/proc/self/uid_map", b.uid_map)) return err;
    if (int err = WriteProcFile("/proc/self/gid_map", b.gid_map)) return err;
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return errno;
  }
  // Mounts made here stay here; mounts made outside still show up.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return errno;
  if (::mount(b.path, b.path, nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
  if (::mount(nullptr, b.path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | b.keep_flags, nullptr) !=
      0) {
    return errno;
  }
  return 0;
}

// ---- the check mode ----------------------------------------------------------

namespace {

std::shared_ptr<HomeFiles> Registered(const std::string& home, bool create) {
  static std::mutex mu;
  // Never destroyed: jobs may still check while the program ends.
  static auto* all = new std::map<std::string, std::shared_ptr<HomeFiles>>();
  std::lock_guard lock(mu);
  auto it = all->find(home);
  if (it != all->end()) return it->second;
  if (!create) return nullptr;
  auto files = std::make_shared<HomeFiles>(home);
  all->emplace(home, files);
  return files;
}

}  // namespace

std::shared_ptr<HomeFiles> HomeFiles::For(const std::string& home) {
  return Registered(home, true);
}

std::shared_ptr<HomeFiles> HomeFiles::Existing(const std::string& home) {
  return Registered(home, false);
}

HomeFiles::HomeFiles(std::string home) : home_(std::move(home)) {
  for (const char* name : kGuardedFiles) record_[name] = Read(base::JoinPath(home_, name));
}

HomeFiles::State HomeFiles::Read(const std::string& path) {
  State s;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    s.exists = errno != ENOENT;
    s.regular = false;
    return s;
  }
  s.exists = true;
  s.mode = st.st_mode & 07777;
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxGuarded) {
    s.regular = false;
    return s;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    s.regular = false;
    return s;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.data.append(buf, static_cast<size_t>(n));
    if (s.data.size() > kMaxGuarded) {
      s.regular = false;
      s.data.clear();
      break;
    }
  }
  ::close(fd);
  return s;
}

std::vector<std::string> HomeFiles::Restore() {
  std::vector<std::string> restored;
  std::lock_guard lock(mu_);
  for (auto& [name, rec] : record_) {
    std::string path = base::JoinPath(home_, name);
    State now = Read(path);
    if (now == rec) continue;
    if (rec.exists && !rec.regular) {
      // Not a file the harness wrote: there is nothing to put back.
      rec = now;
      continue;
    }
    restored.push_back(name);
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
      std::filesystem::remove_all(path, ec);
    }
    if (rec.exists) {
      // The rename replaces a link itself, never the file it points to.
      (void)base::WriteFileAtomic(path, rec.data, rec.mode);
    } else {
      ::unlink(path.c_str());
    }
  }
  return restored;
}

void HomeFiles::Accept(const std::string& path) {
  if (base::Dirname(path) != home_) return;
  std::string name = base::Basename(path);
  std::lock_guard lock(mu_);
  auto it = record_.find(name);
  if (it != record_.end()) it->second = Read(path);
}

}  // namespace qx::sandbox
