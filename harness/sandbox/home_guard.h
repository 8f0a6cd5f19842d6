// The harness home kept from shell commands: a command must never change
// the harness's own settings (settings.json: the policy, auto-approval) or
// its grants (grants.json), or the next run would obey what the model wrote.
// The home may lie inside a folder the sandbox lets commands write (the
// workspace at $HOME, or a home under /tmp), so the Landlock rules alone do
// not cover it. Two ways, chosen once per process:
//
//  - kNamespace: the command runs in a private mount namespace (inside a new
//    user namespace when not root) where the harness home is bound
//    read-only. The Landlock ruleset applied afterwards forbids mount and
//    umount, so the command cannot undo the bind, and it refuses /proc/<pid>/
//    root and /proc/<pid>/ns of processes outside the sandbox, so it cannot
//    reach the writable tree through another process either.
//  - kCheck: where no namespace can be made (or Landlock is missing, which
//    leaves nothing to hold the bind in place), HomeFiles compares the files
//    with the harness's own last known contents after every command and puts
//    back whatever changed, appeared or vanished; the caller tells the model
//    and the user.
//
// Setting KIV_SANDBOX_HOME=check in qx's environment forces the check mode
// (for tests and benchmarks).
//
// Thread safety: DetectHomeMode, ModeNoticeOnce, PrepareHomeBind and
// HomeFiles may be used from any thread. EnterHomeBind is async-signal-safe
// and meant for the child between fork and exec.
#pragma once

#include <sys/types.h>

#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qx::sandbox {

enum class HomeMode { kNamespace, kCheck };

// The files of the harness home that decide what commands may do.
inline constexpr const char* kGuardedFiles[] = {"settings.json", "grants.json"};

// The mode of this process: kNamespace when a private mount namespace with a
// read-only bind works here (tried once, in a short-lived child) and the
// kernel has Landlock; kCheck otherwise or when forced.
HomeMode DetectHomeMode();

// The notice naming `mode`, for the human the first time a confined command
// runs in this process; nothing after the first call.
std::optional<std::string> ModeNoticeOnce(HomeMode mode);

// What the child needs to bind the harness home read-only, prepared in the
// parent so the child allocates nothing.
struct HomeBind {
  char path[PATH_MAX] = {};      // the home, links resolved
  unsigned long keep_flags = 0;  // MS_NOSUID etc. of its mount, which a remount must keep
  bool user_namespace = false;   // not root: the mount namespace needs a user namespace
  char uid_map[32] = {};         // "<uid> <uid> 1"
  char gid_map[32] = {};
};

// Prepares the bind of `home` (created when missing, so a command cannot
// create it first).
[[nodiscard]] base::Result<std::shared_ptr<const HomeBind>> PrepareHomeBind(
    const std::string& home);

// In the child: enters a private mount namespace and binds the home
// read-only there. Returns 0 or the errno of the failing step.
// Async-signal-safe.
int EnterHomeBind(const HomeBind& bind) noexcept;

// The check mode's record of the guarded files of one harness home.
class HomeFiles {
 public:
  // The record of `home` shared by the whole process; the first call takes
  // the files as they are as the harness's own contents.
  static std::shared_ptr<HomeFiles> For(const std::string& home);
  // The record of `home` when For made one (the check mode is in use).
  static std::shared_ptr<HomeFiles> Existing(const std::string& home);

  explicit HomeFiles(std::string home);

  // Puts back every guarded file that differs from the record (changed,
  // created, removed, replaced by a link or a folder) and returns their
  // names. A file that cannot be put back is named all the same.
  std::vector<std::string> Restore();

  // The harness itself has written `path`: its content now is the record.
  // Paths that are not guarded files of this home are ignored.
  void Accept(const std::string& path);

  const std::string& home() const { return home_; }

 private:
  struct State {
    bool exists = false;
    bool regular = true;  // false: something else than a plain file stands there
    std::string data;
    mode_t mode = 0600;
    bool operator==(const State&) const = default;
  };
  static State Read(const std::string& path);

  const std::string home_;
  std::mutex mu_;
  std::map<std::string, State> record_;  // by file name
};

}  // namespace qx::sandbox
