// The shell sandbox: Landlock confinement of shell commands.
//
// When writes are limited, a shell command may write only to the workspace
// (both its given and its resolved path), /tmp, /var/tmp, the folder named by
// TMPDIR, /dev/shm (POSIX shared memory and semaphores), /dev/null and the
// terminal devices (to open, read and write them; never to drive them with
// ioctl). With the read limit, it may read everything except /home and
// /root, plus the workspace. Under either limit no device node can be made
// anywhere, and from Landlock ABI 6 on signals and abstract UNIX sockets do
// not reach processes outside the sandbox. Landlock only allows, so "everything
// except" is written as allow rules on every entry of / other than those two
// (descending where a path on the way to them is itself an allowed folder),
// computed when the ruleset is built. A rule covers a whole hierarchy, so
// under the read limit / itself cannot be listed, though everything in the
// allowed entries can. Landlock judges the file reached, not the name used:
// a symbolic link or /proc/*/root does not lead around the rules.
//
// The work is split so the child does the least: Prepare (in the parent)
// builds the ruleset — it creates it, opens each path with O_PATH, adds the
// rules and closes the paths again — and keeps only the ruleset descriptor.
// After fork, the child calls ApplyInChild (or Restrict from a child-setup
// hook), which sets no_new_privs and restricts itself with that descriptor,
// then execs bash. A Prepared ruleset may be reused for any number of
// commands; it holds the inodes it was built on, so build a new one when the
// workspace or the temporary folders were replaced.
//
// Where the kernel has no Landlock (Abi() is 0), Prepare fails with
// kUnavailable; the caller runs the command unsandboxed and shows
// UnavailableNoticeOnce() to the human the first time.
//
// Thread safety: Abi, Prepare and UnavailableNoticeOnce may be called from any
// thread. A Prepared is immutable and may be shared; ApplyInChild and
// Restrict are async-signal-safe and meant for the child between fork and
// exec.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qx::sandbox {

// The Landlock ABI version of the running kernel, asked once per process;
// 0 when the kernel has no Landlock (or it is disabled).
int Abi();

// Prepare's error when Abi() is 0: "landlock unavailable".
extern const base::Error kUnavailable;

// The notice for the human when commands cannot be confined.
extern const char kUnavailableNotice[];

// kUnavailableNotice the first time it is called in this process while the
// kernel has no Landlock; nothing otherwise.
std::optional<std::string> UnavailableNoticeOnce();

struct Profile {
  // The workspace, as given and with its symbolic links resolved. Every
  // entry must exist.
  std::vector<std::string> workspace_paths;
  // Writes only to the workspace and the temporary and terminal places.
  bool write_limit = true;
  // Reads everywhere except /home and /root, plus the workspace.
  bool read_limit = false;
};

// One allow rule: a path (symbolic links resolved) and its Landlock rights.
struct Rule {
  std::string path;
  uint64_t access = 0;
  bool is_dir = true;
};

// A built Landlock ruleset, ready to be applied in children.
class Prepared {
 public:
  Prepared() = default;
  ~Prepared();
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  // Nothing to apply (a profile without limits).
  bool Empty() const { return ruleset_fd_ < 0; }
  // The ABI the ruleset was built for.
  int abi() const { return abi_; }
  // The rules it holds, for diagnostics.
  const std::vector<Rule>& rules() const { return rules_; }
  // The Landlock scopes it sets (LANDLOCK_SCOPE_*), 0 before ABI 6.
  uint64_t scoped() const { return scoped_; }

 private:
  friend base::Result<std::shared_ptr<const Prepared>> PrepareForAbi(const Profile&, int);
  friend int Restrict(const Prepared&) noexcept;
  int ruleset_fd_ = -1;
  int abi_ = 0;
  uint64_t scoped_ = 0;
  std::vector<Rule> rules_;
};

// Builds the ruleset for `profile` with the rights the kernel knows. Fails
// with kUnavailable when the kernel has no Landlock, and with the cause when
// a workspace path cannot be opened or the kernel refuses the ruleset.
[[nodiscard]] base::Result<std::shared_ptr<const Prepared>> Prepare(const Profile& profile);

// Prepare as if the kernel's ABI were `abi` (at most the kernel's own):
// only the rights of that ABI are handled.
[[nodiscard]] base::Result<std::shared_ptr<const Prepared>> PrepareForAbi(const Profile& profile,
                                                                          int abi);

// In the child: sets no_new_privs and restricts the calling process (and
// everything it will exec) to the ruleset. Returns 0 or the errno of the
// failing call. Async-signal-safe; fits base::Command::child_setup.
int Restrict(const Prepared& prepared) noexcept;

// In the child: Restrict, and when that fails writes the cause to standard
// error and ends the child with status 126, so a command never runs
// unconfined by accident. Async-signal-safe.
void ApplyInChild(const Prepared& prepared) noexcept;

struct HomeBind;  // home_guard.h

// Everything the child of one shell command applies before exec.
struct Confinement {
  std::shared_ptr<const HomeBind> home;     // null: no private mount namespace
  std::shared_ptr<const Prepared> ruleset;  // null: no Landlock
};

// In the child, in this order: the private mount namespace with the harness
// home read-only, no_new_privs, the terminal filter, the Landlock ruleset.
// Returns 0 or the errno of the failing step. Without a ruleset (a command
// the user let out of the sandbox, or the policy off) the terminal filter is
// installed only where the process may without no_new_privs (it holds
// CAP_SYS_ADMIN, which also lets it push input into any terminal):
// no_new_privs would keep such a command from sudo, and without that
// capability a command outside its own session cannot push input anyway.
// Async-signal-safe.
int Confine(const Confinement& confinement) noexcept;

// The rules for `profile` under `abi`, looked up below `root` ("/" in use;
// another folder in tests, standing for /), with `tmpdir` as TMPDIR (empty
// for none). Paths that do not exist are left out.
std::vector<Rule> PlanRules(const Profile& profile, int abi, const std::string& root,
                            const std::string& tmpdir);

// What a command was refused, as far as its output tells: a read, a write,
// or either (the message does not say).
enum class Access { kRead, kWrite, kAny };

// Whether a command confined by `rules` (the plan for `profile`, as in
// Prepared::rules) is refused `access` to `path` by the sandbox itself: under
// the write limit, a write outside every rule that allows writing; under the
// read limit, a read outside every rule that allows reading. kAny asks
// whether either is refused. `path` is absolute, with symbolic links
// resolved as far as it exists (the rules hold resolved paths); "." and ".."
// are folded lexically. Pure: it looks at no file, so it may be asked about
// any path an untrusted command printed.
bool Refuses(const Profile& profile, const std::vector<Rule>& rules, std::string_view path,
             Access access);

}  // namespace qx::sandbox
