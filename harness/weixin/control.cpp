/*
 * Keeps a daemon's pid file and log in the harness home and tells from /proc whether a pid still
 * belongs to that daemon. IsDaemonProcess goes through ProcessMatches, which asks ProcessAlive
 * first and then compares owner, arguments and executable. The two lean opposite ways when /proc
 * can't be read: an unreadable stat file counts as alive, an unreadable cmdline as no match.
 */
#include "harness/weixin/control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "harness/config/config.h"

namespace qx::weixin {
namespace {

// The link text of /proc/<pid>/exe without the mark of a replaced file.
std::string ExeOf(pid_t pid, int* err) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    *err = errno;
    return "";
  }
  std::string out(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // "/usr/bin/qx (deleted)" becomes "/usr/bin/qx", so a daemon whose binary was replaced on disk
  // still matches.
  if (out.size() > kDeleted.size() && out.ends_with(kDeleted)) out.resize(out.size() - kDeleted.size());
  return out;
}

}  // namespace

std::string PidPath() { return base::JoinPath(config::Home(), "weixin.pid"); }
std::string LogPath() { return base::JoinPath(config::Home(), "weixin.log"); }

std::optional<pid_t> ReadPid() {
  auto text = base::ReadFile(PidPath());
  if (!text) return std::nullopt;
  auto n = base::ParseInt(base::TrimSpace(*text));
  // The upper bound keeps the cast to pid_t from wrapping. Zero and negative values address
  // process groups in kill, so they must not come out as a pid.
  if (!n || *n <= 0 || *n > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(*n);
}

base::Status WritePid(pid_t pid) {
  if (auto st = base::MkdirAll(config::Home(), 0755); !st) return st;
  return base::WriteFileAtomic(PidPath(), std::to_string(pid), 0644);
}

void RemovePid() { ::unlink(PidPath().c_str()); }

base::Result<int> OpenLog() {
  if (auto st = base::MkdirAll(config::Home(), 0755); !st) return base::Fail(st.error());
  const std::string path = LogPath();
  // The mode argument counts only when the file is created, which is why fchmod follows for an
  // existing one. O_NOFOLLOW makes a symlink at this path fail the open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::PathError("open", path, EINVAL));
  }
  if ((st.st_mode & 0777) != 0600) (void)::fchmod(fd, 0600);
  return fd;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0 || !base::ProcessExists(pid)) return false;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The state follows the parenthesised command name, which may hold spaces.
  size_t close = stat->rfind(')');
  // In "7 (a b) S 1" the last ')' is at index 6 and the state at 8, two further on.
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  return (*stat)[close + 2] != 'Z';
}

bool ProcessMatches(pid_t pid, const std::string& exe, const std::vector<std::string>& args) {
  if (!ProcessAlive(pid)) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  auto cmdline = base::ReadFile(dir + "/cmdline");
  if (!cmdline) return false;
  // Each argument ends in a zero byte, so "sleep\0" "30\0" splits into "sleep", "30" and an empty
  // piece that is dropped.
  std::vector<std::string> argv = base::Split(*cmdline, std::string_view("\0", 1));
  if (!argv.empty() && argv.back().empty()) argv.pop_back();
  // The extra one is argv[0]; passing this check also makes the argv[0] access at the end valid.
  if (argv.size() < args.size() + 1) return false;
  for (size_t i = 0; i < args.size(); ++i)
    if (argv[i + 1] != args[i]) return false;
  int err = 0;
  std::string running = ExeOf(pid, &err);
  if (!running.empty()) return running == exe;
  // A process that is not dumpable (qx makes itself so) hides its exe link
  // from other processes without the ptrace capability; its argv[0] is
  // then the evidence, and it is one of this user's processes.
  return err == EACCES && argv[0] == exe;
}

bool IsDaemonProcess(pid_t pid) {
  auto exe = base::ExecutablePath();
  if (!exe) return false;
  return ProcessMatches(pid, *exe, {"connect", "weixin", "--daemon"});
}

}  // namespace qx::weixin
