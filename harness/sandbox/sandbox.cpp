#include "harness/sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"

#include "harness/sandbox/home_guard.h"
#include "harness/sandbox/terminal_filter.h"

// The system headers may predate the kernel: rights of later ABIs are
// spelled out here.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace qx::sandbox {

const base::Error kUnavailable("landlock unavailable");

const char kUnavailableNotice[] = "提示: 此内核不支持 Landlock，shell 命令将不受沙箱限制运行";

namespace {

constexpr uint64_t kRead =
    LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_EXECUTE;

// Device nodes are never made: a node made by root in the workspace would
// reach a disk (or any device) past every rule.
constexpr uint64_t kMakeDevice = LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK;

// Everything that changes the file system, plus device ioctls (a device
// opened for reading can still be driven through ioctl). Handled, so
// refused where no rule grants them; the making of device nodes is in here
// so that it is refused everywhere.
constexpr uint64_t kWrite =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    kMakeDevice | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM |
    LANDLOCK_ACCESS_FS_REFER | LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV;

// What a rule may grant: everything but making device nodes.
constexpr uint64_t kGrantable = (kRead | kWrite) & ~kMakeDevice;

// The only rights a rule on a non-directory may carry.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                 LANDLOCK_ACCESS_FS_IOCTL_DEV;

// The file-system rights a kernel of this ABI knows.
uint64_t KnownRights(int abi) {
  if (abi < 1) return 0;
  uint64_t r = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: bits 0..12
  if (abi >= 2) r |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) r |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) r |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return r;
}

// Device nodes are refused under either limit: a node made for a disk
// would read around the read limit as well as write around the write limit.
uint64_t Handled(const Profile& p, int abi) {
  uint64_t h = 0;
  if (p.write_limit) h |= kWrite;
  if (p.read_limit) h |= kRead | kMakeDevice;
  return h & KnownRights(abi);
}

// The scopes a kernel of this ABI knows: signals and abstract UNIX sockets
// stay inside the sandbox from ABI 6 on.
uint64_t Scoped(int abi) {
  return abi >= 6 ? LANDLOCK_SCOPE_SIGNAL | LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET : 0;
}

// The ruleset attribute as of ABI 6; older kernels are given only the
// leading part they know.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// `path` is `base` or lies below it.
bool Under(const std::string& path, const std::string& base) {
  if (base == "/") return true;
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          path[base.size()] == '/');
}

class Planner {
 public:
  explicit Planner(uint64_t handled) : handled_(handled) {}

  // Allows `access` below `path` (symbolic links resolved); a missing path
  // is skipped.
  void Allow(const std::string& path, uint64_t access) {
    auto real = RealPath(path);
    if (!real) return;
    struct stat st;
    if (::stat(real->c_str(), &st) != 0) return;
    bool is_dir = S_ISDIR(st.st_mode);
    access &= handled_ & kGrantable;
    if (!is_dir) access &= kFileRights;
    if (access == 0) return;
    auto& r = rules_[*real];
    r.first |= access;
    r.second = is_dir;
  }

  // Allows reading everything below `dir` except the `excluded` folders:
  // entries that lead into an excluded folder are left out, and folders on
  // the way to one are descended into so their other entries stay readable.
  void AllowAllBut(const std::string& dir, const std::vector<std::string>& excluded) {
    if (!visited_.insert(dir).second) return;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    for (const auto& name : names) {
      std::string full = Join(dir, name);
      auto real = RealPath(full);
      if (!real) continue;
      bool inside = false, above = false;
      for (const auto& ex : excluded) {
        if (Under(*real, ex))
          inside = true;
        else if (Under(ex, *real))
          above = true;
      }
      if (inside) continue;
      if (above) {
        AllowAllBut(*real, excluded);
      } else {
        Allow(*real, kRead);
      }
    }
  }

  // The rules, without those that a rule on a folder above already covers.
  std::vector<Rule> Rules() const {
    std::vector<Rule> out;
    for (const auto& [path, r] : rules_) {  // sorted: parents come first
      bool covered = false;
      for (const auto& kept : out) {
        if (kept.is_dir && Under(path, kept.path) && (r.first & ~kept.access) == 0) {
          covered = true;
          break;
        }
      }
      if (!covered) out.push_back({path, r.first, r.second});
    }
    return out;
  }

 private:
  uint64_t handled_;
  std::map<std::string, std::pair<uint64_t, bool>> rules_;
  std::set<std::string> visited_;
};

// Async-signal-safe decimal text of a non-negative number.
size_t FormatUint(unsigned v, char* out) {
  char tmp[16];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < sizeof tmp);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

}  // namespace

int Abi() {
  static const int abi = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

std::optional<std::string> UnavailableNoticeOnce() {
  if (Abi() > 0) return std::nullopt;
  static std::atomic<bool> shown{false};
  if (shown.exchange(true)) return std::nullopt;
  return std::string(kUnavailableNotice);
}

std::vector<Rule> PlanRules(const Profile& profile, int abi, const std::string& root,
                            const std::string& tmpdir) {
  uint64_t handled = Handled(profile, abi);
  if (handled == 0) return {};
  Planner plan(handled);
  const uint64_t kAll = kGrantable;
  for (const auto& ws : profile.workspace_paths) plan.Allow(ws, kAll);
  // Temporary places; what a command writes there it must read back too.
  for (const char* t : {"tmp", "var/tmp", "dev/shm"}) plan.Allow(Join(root, t), kAll);
  if (!tmpdir.empty() && tmpdir.front() == '/') plan.Allow(tmpdir, kAll);
  plan.Allow(Join(root, "dev/null"), kAll);
  // Terminals may be opened, read and written, never driven by ioctl: a
  // terminal a command opens is one it could push input into.
  for (const char* t : {"dev/tty", "dev/ptmx", "dev/pts"}) {
    plan.Allow(Join(root, t), kAll & ~LANDLOCK_ACCESS_FS_IOCTL_DEV);
  }
  if (handled & kRead) {
    std::vector<std::string> excluded;
    for (const char* h : {"home", "root"}) {
      std::string p = Join(root, h);
      excluded.push_back(p);
      if (auto real = RealPath(p); real && *real != p) excluded.push_back(*real);
    }
    if (auto real_root = RealPath(root)) plan.AllowAllBut(*real_root, excluded);
  }
  return plan.Rules();
}

base::Result<std::shared_ptr<const Prepared>> Prepare(const Profile& profile) {
  return PrepareForAbi(profile, Abi());
}

base::Result<std::shared_ptr<const Prepared>> PrepareForAbi(const Profile& profile, int abi) {
  int kernel = Abi();
  if (kernel == 0) return base::Fail(kUnavailable);
  if (abi < 1 || abi > kernel) {
    return base::Fail(
        fmt::format("sandbox: landlock ABI {} is not available (the kernel has {})", abi, kernel));
  }
  for (const auto& ws : profile.workspace_paths) {
    struct stat st;
    if (::stat(ws.c_str(), &st) != 0) {
      return base::Fail(base::Wrap(base::ErrnoError("stat " + ws, errno), "sandbox: workspace"));
    }
  }
  auto prepared = std::make_shared<Prepared>();
  prepared->abi_ = abi;
  uint64_t handled = Handled(profile, abi);
  if (handled == 0) return std::shared_ptr<const Prepared>(std::move(prepared));

  const char* tmpdir = std::getenv("TMPDIR");
  prepared->rules_ = PlanRules(profile, abi, "/", tmpdir ? tmpdir : "");

  RulesetAttr attr = {};
  attr.handled_access_fs = handled;
  attr.scoped = Scoped(abi);
  prepared->scoped_ = attr.scoped;
  size_t attr_size = attr.scoped != 0 ? sizeof attr : sizeof attr.handled_access_fs;
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("sandbox: landlock_create_ruleset", errno));
  // Owned from here on: the destructor closes it on every error path.
  prepared->ruleset_fd_ = static_cast<int>(fd);

  for (const auto& rule : prepared->rules_) {
    int pfd = ::open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    if (pfd < 0) {
      if (errno == ENOENT) continue;  // gone since the plan was made
      return base::Fail(base::ErrnoError("sandbox: open " + rule.path, errno));
    }
    struct landlock_path_beneath_attr pb = {};
    pb.allowed_access = rule.access;
    pb.parent_fd = pfd;
    long rc =
        ::syscall(SYS_landlock_add_rule, prepared->ruleset_fd_, LANDLOCK_RULE_PATH_BENEATH, &pb, 0);
    int err = errno;
    ::close(pfd);
    if (rc != 0)
      return base::Fail(base::ErrnoError("sandbox: landlock_add_rule " + rule.path, err));
  }
  return std::shared_ptr<const Prepared>(std::move(prepared));
}

Prepared::~Prepared() {
  if (ruleset_fd_ >= 0) ::close(ruleset_fd_);
}

int Restrict(const Prepared& prepared) noexcept {
  if (prepared.ruleset_fd_ < 0) return 0;
  // Required for an unprivileged process, and keeps set-user-id programs
  // from regaining what the ruleset takes away.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, prepared.ruleset_fd_, 0) != 0) return errno;
  return 0;
}

int Confine(const Confinement& c) noexcept {
  if (c.home) {
    if (int err = EnterHomeBind(*c.home)) return err;
  }
  const bool landlock = c.ruleset && !c.ruleset->Empty();
  if (landlock && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (int err = InstallTerminalFilter(); err != 0 && (landlock || err != EACCES)) return err;
  return c.ruleset ? Restrict(*c.ruleset) : 0;
}

void ApplyInChild(const Prepared& prepared) noexcept {
  int err = Restrict(prepared);
  if (err == 0) return;
  static const char kHead[] = "qx: the shell sandbox could not be applied (errno ";
  static const char kTail[] = "); the command was not run\n";
  char msg[sizeof kHead + sizeof kTail + 16];
  size_t n = 0;
  for (size_t i = 0; i + 1 < sizeof kHead; ++i) msg[n++] = kHead[i];
  n += FormatUint(static_cast<unsigned>(err), msg + n);
  for (size_t i = 0; i + 1 < sizeof kTail; ++i) msg[n++] = kTail[i];
  ssize_t w = ::write(STDERR_FILENO, msg, n);
  (void)w;
  ::_exit(126);
}

bool Refuses(const Profile& profile, const std::vector<Rule>& rules, std::string_view path,
             Access access) {
  if (path.empty() || path.front() != '/') return false;
  const std::string p = base::CleanPath(path);
  uint64_t allowed = 0;
  for (const auto& rule : rules) {
    if (Under(p, rule.path)) allowed |= rule.access;
  }
  const bool write = access != Access::kRead;
  const bool read = access != Access::kWrite;
  if (write && profile.write_limit && (allowed & kWrite) == 0) return true;
  constexpr uint64_t kReadData = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  return read && profile.read_limit && (allowed & kReadData) == 0;
}

}  // namespace qx::sandbox
