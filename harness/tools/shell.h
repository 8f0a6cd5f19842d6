// The bash tool: one shell command per call, run with `bash -c` in a session
// of its own (so in its own process group, without a controlling terminal),
// standard input from /dev/null, its standard output and error combined into
// one stream. A seccomp filter refuses pushing input into a terminal. The
// environment is qx's own without any provider key (OPENAI_API_KEY, and
// every variable holding a key of BashDeps::secrets), with the managed
// entries laid over it.
//
// Under any limit of the policy (writes, reads or both) a command runs in the
// Landlock sandbox built from FsPolicy::ShellProfile: the ruleset is prepared
// here and applied in the child before bash starts. The harness home is kept
// from sandboxed commands as home_guard.h describes: bound read-only in a
// private mount namespace, or, where that cannot be had, checked after every
// command and background job, with what changed put back and the model and
// the user told. A command the sandbox denied is offered to the user for one
// unsandboxed run: it failed, and a line of its output reports a refusal
// ("Permission denied" / "Operation not permitted") of a path that the
// ruleset refuses (sandbox::Refuses). Any other refusal (a script without +x,
// a server refusing a key) reaches the model as the command's plain result.
//
// Time limits: a command still running at its limit is not killed but handed
// over to a background job of the agent's JobManager, keeping the output it
// has produced (job_output continues from where the call left off). Without a
// job manager it is stopped instead.
//
// Stopping a command (the call's context is cancelled, a job is killed or
// closed) interrupts its whole process group with SIGINT and, if anything of
// the group is left 5 s later, kills the group with SIGKILL; so no part of a
// pipeline survives. Reading its output ends 5 s after the command itself has
// exited (a program it left running in the background may hold the pipe).
//
// Output goes into an OutputSpool: the last 64 KiB in memory and, when it is
// longer, the whole output in an artifact file "bash-<n>.txt". A command that
// prints gigabytes keeps memory small.
//
// Thread safety: a BashTool may run several calls at once; the last-denied
// slot is guarded by its own mutex. Host prompts are made without a lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/artifacts.h"
#include "harness/sandbox/home_guard.h"
#include "harness/tools/fspolicy.h"
#include "harness/tools/host.h"
#include "harness/tools/jobs.h"
#include "harness/tools/registry.h"
#include "harness/tools/result.h"

namespace qx::tools {

inline constexpr std::chrono::milliseconds kBashDefaultTimeout{120000};
inline constexpr std::chrono::milliseconds kBashMaxTimeout{600000};
// From SIGINT to SIGKILL of a stopped command's process group; also how long
// the output pipe is read after the command has exited.
inline constexpr std::chrono::seconds kBashKillGrace{5};

// The shell commands run with: resolved once per process.
struct ShellSpec {
  std::string name;  // "bash"
  std::string exe;   // looked up on the search path when a command starts
  std::function<std::vector<std::string>(std::string_view command)> args;
};
const ShellSpec& DetectedShell();
// DetectedShell().name, for the system prompt's platform note.
std::string ShellName();

struct BashDeps {
  std::string workspace;
  // May be null: commands then run unsandboxed.
  std::shared_ptr<FsPolicy> fs;
  // May be null: background runs fail and a command at its limit is stopped.
  std::shared_ptr<JobManager> jobs;
  // May be null: over-long output is shown as its tail only.
  std::shared_ptr<Artifacts> artifacts;
  // The agent's current host, looked up at each call; may be unset or
  // return null (escalations are then refused).
  std::function<std::shared_ptr<Host>()> host;
  // "KEY=value" entries laid over the inherited environment at each call
  // (VEL_WORKSPACE, VEL_MODEL, KIV_WORKSPACE, KIV_MODEL). Unset: the
  // workspace entries with an empty model.
  std::function<std::vector<std::string>()> env;
  // The provider keys the harness knows, looked up at each call; a variable
  // holding one never reaches a command. May be unset.
  std::function<std::vector<std::string>()> secrets;
  // The harness home kept from commands; empty: config::Home().
  std::string home;
  // How the home is kept; unset: sandbox::DetectHomeMode().
  std::optional<sandbox::HomeMode> home_mode;
};

// The file named by one output line that reports a refusal ("Permission
// denied" / "Operation not permitted", in either case), as printed: absolute
// or relative. Empty when the line names none ("Permission denied
// (publickey)."). Knows the common forms: "bash: line 1: /x: Permission
// denied", "touch: cannot touch '/x': ...", quotes of every kind coreutils
// uses, "python: can't open file '/x': [Errno 13] ...", "PermissionError:
// [Errno 13] Permission denied: '/x'", "open /x: permission denied" (Go) and
// "EACCES: permission denied, open '/x'" (Node).
std::string DeniedPath(std::string_view line);

// The effective limit for a timeoutMs argument: below 1 the default, at most
// the maximum.
std::chrono::milliseconds BashTimeLimit(long long timeout_ms);

class BashTool {
 public:
  explicit BashTool(BashDeps deps);
  ~BashTool();
  BashTool(const BashTool&) = delete;
  BashTool& operator=(const BashTool&) = delete;

  // The handler: `args` is the tool's JSON argument text.
  base::Result<Result> Call(const base::ContextPtr& ctx, std::string_view args);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Registers `bash` with a BashTool of its own (one last-denied slot per
// registry, that is per agent). registry.Execute("bash", {"command": ...})
// runs a command without the model.
void RegisterBash(Registry& registry, BashDeps deps);

}  // namespace qx::tools
