// Child processes: start, signal, wait, reap.
//
// Start forks and execs a program with its arguments, environment, working
// folder and standard streams, by default in a process group of its own so
// that stopping signals reach everything it started. An optional setup hook
// runs in the child between fork and exec (the shell sandbox applies its
// Landlock ruleset there). A failed exec, chdir or hook is reported to the
// parent through a close-on-exec pipe, so Start returns an error naming the
// program and the cause instead of a child that exits 127.
//
// Every child is reaped: a Process that still runs when it is destroyed is
// killed (unless kill_on_close is off) and waited for. Wait takes a Context;
// when the context ends first Wait returns its error and the process stays
// owned by the Process object, which reaps it later.
//
// Thread safety: a Process may be signalled and waited for from several
// threads at once (Wait, TryWait, Signal, SignalGroup, StopOnCancel). Moving,
// closing the pipes and destroying it belong to its owner alone; readers of
// its pipes must be finished before it is destroyed.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind {
    kNull,          // /dev/null (the default for all three streams)
    kInherit,       // the parent's own stream
    kPipe,          // a pipe whose other end the Process owns
    kFd,            // a descriptor of the caller, duplicated into the child
    kFile,          // a file: read for stdin, created (0644) and appended to otherwise
    kSameAsStdout,  // stderr only: wherever stdout goes (combined output)
  };
  Kind kind = Kind::kNull;
  int fd = -1;       // kFd: borrowed; it only has to stay open until Start returns
  std::string path;  // kFile

  static Stdio Null() { return {}; }
  static Stdio Inherit() { return {Kind::kInherit, -1, {}}; }
  static Stdio Pipe() { return {Kind::kPipe, -1, {}}; }
  static Stdio Fd(int fd) { return {Kind::kFd, fd, {}}; }
  static Stdio File(std::string path) { return {Kind::kFile, -1, std::move(path)}; }
  static Stdio SameAsStdout() { return {Kind::kSameAsStdout, -1, {}}; }
};

struct Command {
  // A path (anything with a "/"), or a name looked up in the parent's PATH.
  std::string program;
  // The arguments after argv[0].
  std::vector<std::string> args;
  // argv[0]; empty means `program` as given.
  std::string arg0;

  // With inherit_env the child gets the parent's environment with `env`
  // ("KEY=VALUE") laid over it; without, exactly `env`. A later entry for
  // the same key wins.
  bool inherit_env = true;
  std::vector<std::string> env;

  // Working folder; empty keeps the parent's.
  std::string dir;

  Stdio std_in, std_out, std_err;

  // A process group of its own (the child leads it). SignalGroup, StopOnCancel
  // and the destructor then reach the whole group.
  bool new_process_group = true;
  // A new session (implies its own group); detaches from the terminal.
  bool new_session = false;
  // The destructor kills a child that still runs (the group with SIGKILL).
  // When off, the destructor waits for the child to end by itself.
  bool kill_on_close = true;
  // Close every descriptor above 2 in the child before exec, so a command
  // never inherits the parent's sockets or files.
  bool close_other_fds = true;

  // Runs in the child after fork, after the streams, group and folder are set
  // up and before exec. It must be async-signal-safe: no allocation, no
  // locks, only system calls on data prepared before Start. It returns 0 or
  // an errno value, which fails Start with "child setup: <cause>".
  std::function<int()> child_setup;
};

struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended the process
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool core_dumped = false;

  bool Success() const { return signal == 0 && code == 0; }
  bool Signaled() const { return signal != 0; }
  // "exit status 3", "signal: killed".
  std::string String() const;
};

class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept = default;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills (when kill_on_close) and reaps a child that still runs.
  ~Process();

  [[nodiscard]] static Result<Process> Start(Command cmd);

  explicit operator bool() const { return state_ != nullptr; }
  pid_t Pid() const;
  // The resolved program path that was executed.
  const std::string& Path() const;

  // Parent ends of kPipe streams, -1 otherwise. Owned by the Process.
  int StdinFd() const;
  int StdoutFd() const;
  int StderrFd() const;
  // Closes the parent's end of the stdin pipe (the child reads EOF).
  void CloseStdin();

  // Signals the process itself. Fails with "process already finished" once
  // it has been reaped, so a recycled pid is never hit.
  Status Signal(int sig);
  // Signals the process group when the child leads one, else the process.
  // The group is still signalled after the leader has been reaped, so
  // leftovers of a pipeline can be stopped.
  Status SignalGroup(int sig);

  // Waits for the child to end. Returns ctx's error when ctx ends first (the
  // child keeps running and is still owned here). A null ctx waits forever.
  [[nodiscard]] Result<ExitStatus> Wait(const ContextPtr& ctx);
  // The exit status when the child has ended (reaping it), else nothing.
  // Never blocks.
  std::optional<ExitStatus> TryWait();
  bool Exited() const;

  // SIGTERM to the group, up to `grace` for it to end, then SIGKILL; waits
  // and returns the exit status.
  [[nodiscard]] Result<ExitStatus> Terminate(Clock::duration grace);

  // Sends `sig` to the group (SignalGroup) when ctx is cancelled while the
  // child runs. The registration ends with the Process.
  void StopOnCancel(const ContextPtr& ctx, int sig = SIGKILL);

 private:
  struct State;
  void Close();
  std::shared_ptr<State> state_;
};

// Starts a program detached from this one: a new session, not a child of
// this process (it is handed to init, or to this process when it is a
// subreaper, where ReapOrphans collects it; EndDescendants ends it then).
// Streams default to /dev/null; Stdio::File appends to a log. Returns the
// program's pid once it has exec'd, or the exec error like Start.
[[nodiscard]] Result<pid_t> StartDetached(Command cmd);

struct CommandOutput {
  ExitStatus status;
  std::string out;  // standard output (and stderr when it is SameAsStdout)
  std::string err;  // standard error, unless the command sends it elsewhere
};

// Runs the command to its end and captures its output. stdout is always
// captured; stderr is captured into `err` when it is left at its default
// (Null), merged into `out` with SameAsStdout, or goes where it is told. A
// non-zero exit is not an error (see status). When ctx ends first the
// process (its group) is killed and reaped and ctx's error returned.
[[nodiscard]] Result<CommandOutput> RunCapture(const ContextPtr& ctx, Command cmd);

// Reads up to n bytes from fd, giving up when ctx ends (its error). 0 means
// end of input.
[[nodiscard]] Result<size_t> ReadCtx(const ContextPtr& ctx, int fd, char* buf, size_t n);

// The path of an executable: `name` itself when it holds a "/", else the
// first executable regular file `name` in the folders of PATH (an empty
// entry is the current folder). Errors read
// `exec: "name": executable file not found in $PATH`.
[[nodiscard]] Result<std::string> LookPath(std::string_view name);
[[nodiscard]] Result<std::string> LookPath(std::string_view name, std::string_view path_list);

// The running program's file (/proc/self/exe), also after it was replaced.
[[nodiscard]] Result<std::string> ExecutablePath();

// A copy of this process's environment, "KEY=VALUE" entries.
std::vector<std::string> Environ();
// `base` with `overrides` laid over it; a later entry for a key wins and
// keeps the position of the first.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& overrides);

// `env` without the entries that would hand a secret to a child: those named
// in `names`, and those whose value holds one of `secrets` (empty ones are
// ignored; a secret shorter than 8 bytes only counts when it is the whole
// value, so a short key cannot empty the environment).
std::vector<std::string> WithoutSecrets(const std::vector<std::string>& env,
                                        const std::vector<std::string>& names,
                                        const std::vector<std::string>& secrets);

// Keeps the named variables, and every other holding one of their values,
// out of /proc/<pid>/environ: each such entry moves to memory of its own
// (getenv and children still see it) and its value in the block the program
// started with is overwritten. Call early in main, before threads start.
void HideEnvFromProc(const std::vector<std::string>& names);

// True when a process with this pid exists (it may belong to another user).
bool ProcessExists(pid_t pid);

// ---- descendants ----
//
// A child that leaves its process group (setsid, nohup ... &, a double fork)
// is out of reach of group signals. A program that must outlive none of its
// descendants makes itself their subreaper at start: orphans below it are
// then reparented to it instead of to init, stay findable as descendants,
// and become its own zombies, which ReapOrphans collects.

// Marks this process as the reaper of its orphaned descendants
// (PR_SET_CHILD_SUBREAPER). Call it once at program start.
[[nodiscard]] Status BecomeSubreaper();

// Reaps every ended child of this process that no Process owns (orphans
// reparented to this subreaper). Never blocks, and never takes the exit
// status of a child that a Process waits for. Returns how many it reaped.
int ReapOrphans();

// The pids of this process's live descendants (children, their children,
// ...), from one look at /proc; zombies are left out.
std::vector<pid_t> Descendants();

// Ends every descendant of this process, whatever group or session it is in:
// SIGTERM (with SIGCONT, so a stopped one sees it), up to `grace` for them
// to go, then SIGKILL; descendants that appear meanwhile are ended too.
// Orphans are reaped; children that a Process owns stay its to reap. Returns
// how many processes were asked to end.
int EndDescendants(Clock::duration grace);

}  // namespace base
