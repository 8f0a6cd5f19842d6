#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/strings.h"

extern char** environ;

namespace base {
namespace {

// waitid for `pid` without blocking, retried on EINTR. `info.si_pid` stays 0
// while the child runs.
int ReapNoHang(pid_t pid, siginfo_t& info) {
  std::memset(&info, 0, sizeof info);
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r;
}

// ---- small descriptor helpers ---------------------------------------------

void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// A descriptor at 3 or above, so the child's dup2 onto 0..2 cannot clobber it.
int Lift(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return lifted;
}

// ---- the children a Process owns --------------------------------------------

// The pids of children that a Process (or Start and StartDetached while they
// wait for a failed or middle child) will reap itself. ReapOrphans reaps only
// children outside this set, so it never takes an exit status someone waits
// for. A pid joins under the lock together with the fork that made it and
// leaves only after it has been reaped. It is counted: a pid reused by a new
// child between the reaping and the Disown keeps its entry.
struct OwnedChildren {
  std::mutex mu;
  std::unordered_map<pid_t, int> pids;
};

OwnedChildren& Owned() {
  // Never destroyed: children may still be reaped while statics go away.
  static auto* owned = new OwnedChildren;
  return *owned;
}

void Disown(pid_t pid) {
  std::lock_guard lock(Owned().mu);
  auto it = Owned().pids.find(pid);
  if (it != Owned().pids.end() && --it->second <= 0) Owned().pids.erase(it);
}

// Wakes a poll loop when a context ends. The eventfd is shared with the
// OnCancel callback, which may still be running after RemoveOnCancel, so it
// is closed only when both are done with it.
class CancelWake {
 public:
  explicit CancelWake(const ContextPtr& ctx) {
    if (!ctx || ctx.get() == Background().get()) return;
    ctx_ = ctx;
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;  // no wake-up: loops fall back to a short poll period
    holder_ = std::make_shared<Holder>(fd);
    id_ = ctx->OnCancel([h = holder_] {
      uint64_t one = 1;
      if (write(h->fd, &one, sizeof one) < 0) {
      }
    });
  }
  ~CancelWake() {
    if (ctx_ && id_ != 0) ctx_->RemoveOnCancel(id_);
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

  int fd() const { return holder_ ? holder_->fd : -1; }
  bool Done() const { return ctx_ && ctx_->Done(); }
  Error Err() const { return ctx_ ? ctx_->Err() : Error(); }
  // The poll period: unbounded when a wake-up fd exists or nothing can cancel.
  int PollPeriod() const { return ctx_ && !holder_ ? 20 : -1; }

 private:
  struct Holder {
    explicit Holder(int f) : fd(f) {}
    ~Holder() { close(fd); }
    int fd;
  };
  ContextPtr ctx_;
  std::shared_ptr<Holder> holder_;
  uint64_t id_ = 0;
};

// ---- what the child does between fork and exec -----------------------------

enum Stage : int32_t {
  kStageExec = 1,
  kStageChdir,
  kStageSetup,
  kStageStdio,
  kStageGroup,
  kStageFork,
  kStagePid,  // not a failure: the detached program's pid
};

struct Report {
  int32_t stage;
  int32_t value;
};

// Everything the child needs, prepared before fork so the child allocates
// nothing.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;
  int src[3] = {-1, -1, -1};  // descriptor for 0, 1, 2; -1 keeps the parent's
  bool err_to_out = false;
  bool new_session = false;
  bool new_group = false;
  bool close_fds = true;
  const std::function<int()>* setup = nullptr;
  int report_fd = -1;
};

void SendReport(int fd, int32_t stage, int32_t value) {
  Report r{stage, value};
  if (write(fd, &r, sizeof r) < 0) {
  }
}

void CloseFrom(int first, int keep) {
  auto close_range_sys = [](unsigned lo, unsigned hi) {
    return syscall(SYS_close_range, lo, hi, 0u);
  };
  bool ok;
  if (keep >= first) {
    ok = (keep == first || close_range_sys(first, keep - 1) == 0) &&
         close_range_sys(keep + 1, ~0u) == 0;
  } else {
    ok = close_range_sys(first, ~0u) == 0;
  }
  if (ok) return;
  struct rlimit rl;
  long max = 65536;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    max = std::min<long>(max, static_cast<long>(rl.rlim_cur));
  }
  for (long fd = first; fd < max; fd++) {
    if (fd != keep) close(static_cast<int>(fd));
  }
}

// Only async-signal-safe calls from here on.
[[noreturn]] void ChildMain(const ChildPlan& p) {
  int report = p.report_fd;
  if (report < 3) report = fcntl(report, F_DUPFD_CLOEXEC, 3);
  auto fail = [report](int32_t stage, int err) {
    SendReport(report, stage, err);
    _exit(127);
  };

  // Handlers of the parent (its signal self-pipe among them) must not run
  // here; ignored signals stay ignored, except SIGPIPE, which programs
  // expect at its default.
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction cur;
    if (sigaction(sig, nullptr, &cur) != 0) continue;
    if (cur.sa_handler == SIG_DFL) continue;
    if (cur.sa_handler == SIG_IGN && sig != SIGPIPE) continue;
    struct sigaction def;
    std::memset(&def, 0, sizeof def);
    def.sa_handler = SIG_DFL;
    sigemptyset(&def.sa_mask);
    sigaction(sig, &def, nullptr);
  }

  if (p.new_session) {
    if (setsid() < 0) fail(kStageGroup, errno);
  } else if (p.new_group) {
    if (setpgid(0, 0) < 0) fail(kStageGroup, errno);
  }

  int src[3] = {p.src[0], p.src[1], p.src[2]};
  for (int i = 0; i < 3; i++) {
    if (src[i] >= 0 && src[i] < 3) {
      src[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) fail(kStageStdio, errno);
    }
  }
  for (int i = 0; i < 3; i++) {
    if (src[i] >= 0 && dup2(src[i], i) < 0) fail(kStageStdio, errno);
  }
  if (p.err_to_out && dup2(1, 2) < 0) fail(kStageStdio, errno);

  if (p.dir != nullptr && chdir(p.dir) < 0) fail(kStageChdir, errno);

  if (p.setup != nullptr && *p.setup) {
    int err = (*p.setup)();
    if (err != 0) fail(kStageSetup, err);
  }

  if (p.close_fds) CloseFrom(3, report);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(p.path, p.argv, p.envp);
  fail(kStageExec, errno);
  _exit(127);  // not reached
}

// ---- the parent's preparation ----------------------------------------------

// Owns everything made for one start; closes what is left on the way out.
struct Spawn {
  std::string path;
  std::string dir;
  std::vector<std::string> argv_s, env_s;
  std::vector<char*> argv, envp;
  std::function<int()> setup;
  ChildPlan plan;
  std::vector<int> child_fds;       // ours to close once the child has them
  int parent_fd[3] = {-1, -1, -1};  // pipe ends kept by the Process
  int report[2] = {-1, -1};

  Spawn() = default;
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
  ~Spawn() {
    CloseChildSide();
    for (int& fd : parent_fd) CloseFd(fd);
    CloseFd(report[0]);
  }
  void CloseChildSide() {
    for (int& fd : child_fds) CloseFd(fd);
    child_fds.clear();
    CloseFd(report[1]);
  }
};

Status OpenStream(Spawn& sp, int i, const Stdio& s, int& null_fd) {
  auto opened = [&](int fd) {
    fd = Lift(fd);
    sp.child_fds.push_back(fd);
    return fd;
  };
  switch (s.kind) {
    case Stdio::Kind::kNull:
      if (null_fd < 0) {
        int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) return Fail(ErrnoError("open /dev/null", errno));
        null_fd = opened(fd);
      }
      sp.plan.src[i] = null_fd;
      return Ok();
    case Stdio::Kind::kInherit:
      sp.plan.src[i] = -1;
      return Ok();
    case Stdio::Kind::kPipe: {
      int p[2];
      if (pipe2(p, O_CLOEXEC) < 0) return Fail(ErrnoError("pipe", errno));
      int child_end = i == 0 ? p[0] : p[1];
      int parent_end = i == 0 ? p[1] : p[0];
      sp.plan.src[i] = opened(child_end);
      sp.parent_fd[i] = Lift(parent_end);
      return Ok();
    }
    case Stdio::Kind::kFd:
      if (s.fd < 0) return Fail(fmt::format("invalid descriptor {} for stream {}", s.fd, i));
      sp.plan.src[i] = s.fd;
      return Ok();
    case Stdio::Kind::kFile: {
      int flags = i == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND;
      int fd = open(s.path.c_str(), flags | O_CLOEXEC, 0644);
      if (fd < 0) return Fail(ErrnoError("open " + s.path, errno));
      sp.plan.src[i] = opened(fd);
      return Ok();
    }
    case Stdio::Kind::kSameAsStdout:
      if (i != 2) return Fail("only stderr can follow stdout");
      sp.plan.err_to_out = true;
      sp.plan.src[i] = -1;
      return Ok();
  }
  return Fail("unknown stream kind");
}

Status Prepare(Command& cmd, Spawn& sp) {
  if (cmd.program.empty()) return Fail("exec: no command");
  if (cmd.program.find('/') != std::string::npos) {
    sp.path = cmd.program;
  } else {
    auto found = LookPath(cmd.program);
    if (!found) return Fail(found.error());
    sp.path = std::move(*found);
  }

  sp.argv_s.reserve(cmd.args.size() + 1);
  sp.argv_s.push_back(cmd.arg0.empty() ? cmd.program : cmd.arg0);
  for (auto& a : cmd.args) sp.argv_s.push_back(std::move(a));
  sp.env_s = cmd.inherit_env ? MergeEnv(Environ(), cmd.env) : MergeEnv({}, cmd.env);
  for (auto& s : sp.argv_s) sp.argv.push_back(s.data());
  sp.argv.push_back(nullptr);
  for (auto& s : sp.env_s) sp.envp.push_back(s.data());
  sp.envp.push_back(nullptr);
  sp.dir = std::move(cmd.dir);
  sp.setup = std::move(cmd.child_setup);

  int null_fd = -1;
  const Stdio* streams[3] = {&cmd.std_in, &cmd.std_out, &cmd.std_err};
  for (int i = 0; i < 3; i++) {
    if (auto st = OpenStream(sp, i, *streams[i], null_fd); !st) {
      return Fail(
          WrapWithText(st.error(), fmt::format("start {}: {}", sp.path, st.error().Message())));
    }
  }
  if (pipe2(sp.report, O_CLOEXEC) < 0)
    return Fail(ErrnoError("start " + sp.path + ": pipe", errno));
  sp.report[0] = Lift(sp.report[0]);
  sp.report[1] = Lift(sp.report[1]);
  if (sp.report[0] < 0 || sp.report[1] < 0)
    return Fail(ErrnoError("start " + sp.path + ": pipe", errno));

  sp.plan.path = sp.path.c_str();
  sp.plan.argv = sp.argv.data();
  sp.plan.envp = sp.envp.data();
  sp.plan.dir = sp.dir.empty() ? nullptr : sp.dir.c_str();
  sp.plan.new_session = cmd.new_session;
  sp.plan.new_group = cmd.new_process_group;
  sp.plan.close_fds = cmd.close_other_fds;
  sp.plan.setup = &sp.setup;
  sp.plan.report_fd = sp.report[1];
  return Ok();
}

Error ReportError(const Spawn& sp, const Report& r) {
  switch (r.stage) {
    case kStageExec:
      return ErrnoError("exec " + sp.path, r.value);
    case kStageChdir:
      return ErrnoError(fmt::format("start {}: chdir {}", sp.path, sp.dir), r.value);
    case kStageSetup:
      return ErrnoError(fmt::format("start {}: child setup", sp.path), r.value);
    case kStageStdio:
      return ErrnoError(fmt::format("start {}: redirect", sp.path), r.value);
    case kStageGroup:
      return ErrnoError(fmt::format("start {}: new process group", sp.path), r.value);
    default:
      return ErrnoError(fmt::format("start {}: fork", sp.path), r.value);
  }
}

// Reads whole reports until the write ends are gone (every child has exec'd
// or exited).
std::vector<Report> ReadReports(int fd) {
  std::vector<Report> out;
  Report r;
  size_t got = 0;
  for (;;) {
    ssize_t n = read(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof r) {
      out.push_back(r);
      got = 0;
    }
  }
  return out;
}

void WaitBlocking(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

class BlockSignals {
 public:
  BlockSignals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~BlockSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

bool IsExecutable(const std::string& path, int* err) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if ((st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

std::string_view EnvKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// ---- ExitStatus --------------------------------------------------------------

std::string ExitStatus::String() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  const char* desc = sigdescr_np(signal);
  std::string name = desc ? desc : fmt::format("signal {}", signal);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
  std::string out = "signal: " + name;
  if (core_dumped) out += " (core dumped)";
  return out;
}

// ---- Process -----------------------------------------------------------------

struct Process::State {
  std::mutex mu;
  pid_t pid = -1;
  int pidfd = -1;  // -1 when the kernel has no pidfd_open
  bool own_group = false;
  bool kill_on_close = true;
  bool reaped = false;  // guarded by mu; once set the pid may be recycled
  bool closed = false;  // guarded by mu; the owner is gone
  ExitStatus status;    // guarded by mu
  std::string path;
  int fd[3] = {-1, -1, -1};
  std::vector<std::pair<std::weak_ptr<Context>, uint64_t>> cancel_regs;  // guarded by mu

  // Under mu. Never blocks.
  bool ReapLocked() {
    if (reaped) return true;
    siginfo_t info;
    int r = ReapNoHang(pid, info);
    if (r < 0) {
      // Someone else reaped it (or SIGCHLD is ignored): the status is lost.
      reaped = true;
      status = ExitStatus{};
      Disown(pid);
      return true;
    }
    if (info.si_pid == 0) return false;
    reaped = true;
    Disown(pid);
    status = ExitStatus{};
    if (info.si_code == CLD_EXITED) {
      status.code = info.si_status;
    } else {
      status.signal = info.si_status;
      status.core_dumped = info.si_code == CLD_DUMPED;
    }
    return true;
  }

  Status SignalProcess(int sig) {
    std::lock_guard lock(mu);
    if (reaped) return Fail("process already finished");
    long r = pidfd >= 0 ? syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u) : kill(pid, sig);
    if (r != 0) return Fail(ErrnoError(fmt::format("signal {}", pid), errno));
    return Ok();
  }

  Status SignalGroup(int sig) {
    if (!own_group) return SignalProcess(sig);
    std::lock_guard lock(mu);
    if (closed) return Fail("process already finished");
    if (killpg(pid, sig) == 0) return Ok();
    int err = errno;
    if (err == ESRCH && reaped) return Fail("process already finished");
    return Fail(ErrnoError(fmt::format("signal group {}", pid), err));
  }

  // Waits until the child is reaped (true), or until wake_fd fires or
  // timeout_ms passes (false). timeout_ms < 0 waits without limit.
  bool WaitUntil(const CancelWake* wake, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    int backoff = 1;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (ReapLocked()) return true;
      }
      if (wake && wake->Done()) return false;
      int period = -1;
      if (timeout_ms >= 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        period = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
      auto cap = [&](int limit) { period = period < 0 ? limit : std::min(period, limit); };
      if (wake) {
        if (int p = wake->PollPeriod(); p >= 0) cap(p);
      }
      pollfd fds[2];
      int n = 0;
      if (pidfd >= 0) {
        fds[n++] = {pidfd, POLLIN, 0};
      } else {
        cap(backoff);  // no pidfd: look again after a short, growing sleep
        backoff = std::min(backoff * 2, 50);
      }
      if (wake && wake->fd() >= 0) fds[n++] = {wake->fd(), POLLIN, 0};
      if (poll(fds, static_cast<nfds_t>(n), period) < 0 && errno != EINTR) {
        cap(10);  // should not happen; never spin hot
        poll(nullptr, 0, period);
      }
    }
  }
};

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() { Close(); }

void Process::Close() {
  if (!state_) return;
  std::shared_ptr<State> s = std::move(state_);
  std::vector<std::pair<std::weak_ptr<Context>, uint64_t>> regs;
  {
    std::lock_guard lock(s->mu);
    regs.swap(s->cancel_regs);
  }
  for (auto& [weak, id] : regs) {
    if (auto ctx = weak.lock()) ctx->RemoveOnCancel(id);
  }
  bool running;
  {
    std::lock_guard lock(s->mu);
    running = !s->ReapLocked();
  }
  if (running) {
    if (s->kill_on_close) (void)s->SignalGroup(SIGKILL);
    s->WaitUntil(nullptr, -1);
  }
  for (int& fd : s->fd) CloseFd(fd);
  // A StopOnCancel callback may still hold the state: it sees `closed`.
  std::lock_guard lock(s->mu);
  s->closed = true;
  CloseFd(s->pidfd);
}

Result<Process> Process::Start(Command cmd) {
  Spawn sp;
  if (auto st = Prepare(cmd, sp); !st) return Fail(st.error());

  pid_t pid;
  int fork_err = 0;
  {
    // The child is registered before anyone can look for orphans to reap.
    std::lock_guard owned(Owned().mu);
    BlockSignals blocked;
    pid = fork();
    if (pid == 0) ChildMain(sp.plan);
    fork_err = errno;
    if (pid > 0) Owned().pids[pid]++;
  }
  sp.CloseChildSide();
  if (pid < 0) return Fail(ErrnoError("start " + sp.path + ": fork", fork_err));
  bool own_group = cmd.new_session || cmd.new_process_group;
  // Also from this side, so a signal sent right after Start reaches the group.
  if (cmd.new_process_group && !cmd.new_session) setpgid(pid, pid);

  auto reports = ReadReports(sp.report[0]);
  if (!reports.empty()) {
    WaitBlocking(pid);
    Disown(pid);
    return Fail(ReportError(sp, reports.front()));
  }

  auto s = std::make_shared<State>();
  s->pid = pid;
  s->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
  if (s->pidfd >= 0) s->pidfd = Lift(s->pidfd);
  s->own_group = own_group;
  s->kill_on_close = cmd.kill_on_close;
  s->path = std::move(sp.path);
  for (int i = 0; i < 3; i++) std::swap(s->fd[i], sp.parent_fd[i]);
  Process p;
  p.state_ = std::move(s);
  return p;
}

pid_t Process::Pid() const { return state_ ? state_->pid : -1; }

const std::string& Process::Path() const {
  static const std::string kEmpty;
  return state_ ? state_->path : kEmpty;
}

int Process::StdinFd() const { return state_ ? state_->fd[0] : -1; }
int Process::StdoutFd() const { return state_ ? state_->fd[1] : -1; }
int Process::StderrFd() const { return state_ ? state_->fd[2] : -1; }

void Process::CloseStdin() {
  if (state_) CloseFd(state_->fd[0]);
}

Status Process::Signal(int sig) {
  if (!state_) return Fail("process not started");
  return state_->SignalProcess(sig);
}

Status Process::SignalGroup(int sig) {
  if (!state_) return Fail("process not started");
  return state_->SignalGroup(sig);
}

Result<ExitStatus> Process::Wait(const ContextPtr& ctx) {
  if (!state_) return Fail("process not started");
  State& s = *state_;
  CancelWake wake(ctx);
  if (!s.WaitUntil(&wake, -1)) return Fail(wake.Err());
  std::lock_guard lock(s.mu);
  return s.status;
}

std::optional<ExitStatus> Process::TryWait() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->ReapLocked()) return std::nullopt;
  return state_->status;
}

bool Process::Exited() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->ReapLocked();
}

Result<ExitStatus> Process::Terminate(Clock::duration grace) {
  if (!state_) return Fail("process not started");
  State& s = *state_;
  (void)s.SignalGroup(SIGTERM);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(grace).count();
  if (!s.WaitUntil(nullptr, static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX)))) {
    (void)s.SignalGroup(SIGKILL);
    s.WaitUntil(nullptr, -1);
  }
  std::lock_guard lock(s.mu);
  return s.status;
}

void Process::StopOnCancel(const ContextPtr& ctx, int sig) {
  if (!state_ || !ctx) return;
  std::weak_ptr<State> weak = state_;
  uint64_t id = ctx->OnCancel([weak, sig] {
    if (auto s = weak.lock()) (void)s->SignalGroup(sig);
  });
  if (id == 0) return;
  std::lock_guard lock(state_->mu);
  state_->cancel_regs.emplace_back(ctx, id);
}

// ---- detached programs -------------------------------------------------------

Result<pid_t> StartDetached(Command cmd) {
  cmd.new_session = true;
  Spawn sp;
  if (auto st = Prepare(cmd, sp); !st) return Fail(st.error());

  // A middle child forks the program and exits at once, so the program is
  // handed to init and this process has only the middle child to reap.
  pid_t middle;
  int fork_err = 0;
  {
    std::lock_guard owned(Owned().mu);
    BlockSignals blocked;
    middle = fork();
    if (middle == 0) {
      pid_t pid = _Fork();
      if (pid == 0) ChildMain(sp.plan);
      if (pid < 0) {
        SendReport(sp.plan.report_fd, kStageFork, errno);
        _exit(1);
      }
      SendReport(sp.plan.report_fd, kStagePid, pid);
      _exit(0);
    }
    fork_err = errno;
    if (middle > 0) Owned().pids[middle]++;
  }
  sp.CloseChildSide();
  if (middle < 0) return Fail(ErrnoError("start " + sp.path + ": fork", fork_err));
  auto reports = ReadReports(sp.report[0]);
  WaitBlocking(middle);
  Disown(middle);

  pid_t pid = -1;
  for (const auto& r : reports) {
    if (r.stage == kStagePid) {
      pid = r.value;
    } else {
      return Fail(ReportError(sp, r));
    }
  }
  if (pid <= 0) return Fail("start " + sp.path + ": the detached program did not start");
  return pid;
}

// ---- running to the end ------------------------------------------------------

Result<CommandOutput> RunCapture(const ContextPtr& ctx, Command cmd) {
  if (ctx && ctx->Done()) return Fail(ctx->Err());
  cmd.std_out = Stdio::Pipe();
  if (cmd.std_err.kind == Stdio::Kind::kNull) cmd.std_err = Stdio::Pipe();
  auto started = Process::Start(std::move(cmd));
  if (!started) return Fail(started.error());
  Process& proc = *started;

  CommandOutput res;
  CancelWake wake(ctx);
  int fds[2] = {proc.StdoutFd(), proc.StderrFd()};
  std::string* sinks[2] = {&res.out, &res.err};
  auto abort = [&]() -> Result<CommandOutput> {
    (void)proc.SignalGroup(SIGKILL);
    (void)proc.Wait(nullptr);
    return Fail(wake.Err());
  };

  std::string buf(64 * 1024, '\0');
  while (fds[0] >= 0 || fds[1] >= 0) {
    if (wake.Done()) return abort();
    pollfd pfd[3];
    int which[3];
    int n = 0;
    for (int i = 0; i < 2; i++) {
      if (fds[i] >= 0) {
        which[n] = i;
        pfd[n++] = {fds[i], POLLIN, 0};
      }
    }
    if (wake.fd() >= 0) {
      which[n] = -1;
      pfd[n++] = {wake.fd(), POLLIN, 0};
    }
    int r = poll(pfd, static_cast<nfds_t>(n), wake.PollPeriod());
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      (void)proc.SignalGroup(SIGKILL);
      return Fail(ErrnoError("poll", err));
    }
    for (int k = 0; k < n; k++) {
      if (which[k] < 0 || pfd[k].revents == 0) continue;
      int i = which[k];
      ssize_t got = read(fds[i], buf.data(), buf.size());
      if (got > 0) {
        sinks[i]->append(buf.data(), static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i] = -1;  // end of this stream; the Process closes the pipe
      }
    }
  }
  auto status = proc.Wait(ctx);
  if (!status) return abort();
  res.status = *status;
  return res;
}

Result<size_t> ReadCtx(const ContextPtr& ctx, int fd, char* buf, size_t n) {
  CancelWake wake(ctx);
  for (;;) {
    if (wake.Done()) return Fail(wake.Err());
    pollfd pfd[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int r = poll(pfd, wake.fd() >= 0 ? 2 : 1, wake.PollPeriod());
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (pfd[0].revents == 0) continue;
    ssize_t got = read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail(ErrnoError("read", errno));
  }
}

// ---- paths and environment ---------------------------------------------------

Result<std::string> LookPath(std::string_view name) {
  const char* path = getenv("PATH");
  return LookPath(name, path ? std::string_view(path) : std::string_view());
}

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    int err = 0;
    if (IsExecutable(n, &err)) return n;
    return Fail(fmt::format("exec: {}: {}", Quote(name), std::strerror(err)));
  }
  if (!n.empty()) {
    size_t start = 0;
    for (;;) {
      size_t end = path_list.find(':', start);
      std::string_view dir = path_list.substr(
          start, end == std::string_view::npos ? std::string_view::npos : end - start);
      std::string candidate = dir.empty() ? "./" + n : std::string(dir) + "/" + n;
      int err = 0;
      if (IsExecutable(candidate, &err)) return candidate;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return Fail(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)));
}

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(ErrnoError("readlink /proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // The link names a replaced file this way; the path itself is what counts.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() &&
      buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return buf;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) out.emplace_back(*e);
  return out;
}

std::vector<std::string> WithoutSecrets(const std::vector<std::string>& env,
                                        const std::vector<std::string>& names,
                                        const std::vector<std::string>& secrets) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& entry : env) {
    std::string_view key = EnvKey(entry);
    std::string_view value = std::string_view(entry).substr(std::min(entry.size(), key.size() + 1));
    bool drop = std::find(names.begin(), names.end(), key) != names.end();
    for (size_t i = 0; !drop && i < secrets.size(); i++) {
      const std::string& s = secrets[i];
      if (s.empty()) continue;
      drop = s.size() < 8 ? value == s : value.find(s) != std::string_view::npos;
    }
    if (!drop) out.push_back(entry);
  }
  return out;
}

void HideEnvFromProc(const std::vector<std::string>& names) {
  std::vector<std::string> values;
  for (const auto& n : names) {
    if (const char* v = std::getenv(n.c_str()); v != nullptr && *v != '\0') values.emplace_back(v);
  }
  if (values.empty()) return;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view entry(*e);
    std::string_view key = EnvKey(entry);
    if (key.size() >= entry.size()) continue;
    std::string_view value = entry.substr(key.size() + 1);
    bool hit = std::find(names.begin(), names.end(), key) != names.end() ||
               std::find(values.begin(), values.end(), value) != values.end();
    if (!hit) continue;
    char* original = *e;
    char* copy = strdup(original);
    if (copy == nullptr) continue;
    // Never freed: the entry lives as long as the program (and is kept here
    // too, since the environment array may lie where no leak check looks).
    static auto* kept = new std::vector<char*>();
    kept->push_back(copy);
    *e = copy;
    std::memset(original + key.size() + 1, '*', value.size());
  }
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  std::unordered_map<std::string_view, size_t> index;
  // Keys view into the arguments, which outlive the map.
  auto add = [&](const std::string& entry) {
    auto [it, fresh] = index.emplace(EnvKey(entry), out.size());
    if (fresh) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  };
  for (const auto& e : base) add(e);
  for (const auto& e : overrides) add(e);
  return out;
}

// ---- descendants ---------------------------------------------------------------

namespace {

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;
};

// The parent and state of one process, from /proc/<pid>/stat.
std::optional<ProcStat> ReadStat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (comm) S ppid ..."; comm may hold anything, so parse after the last
  // ')'.
  const char* rp = std::strrchr(buf, ')');
  if (rp == nullptr) return std::nullopt;
  ProcStat st;
  st.pid = pid;
  long ppid = 0;
  if (std::sscanf(rp + 1, " %c %ld", &st.state, &ppid) != 2) return std::nullopt;
  st.ppid = static_cast<pid_t>(ppid);
  return st;
}

bool Gone(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Every process in /proc (thread-group leaders only).
std::vector<ProcStat> AllProcesses() {
  std::vector<ProcStat> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (auto st = ReadStat(static_cast<pid_t>(std::atoi(e->d_name)))) out.push_back(*st);
  }
  closedir(d);
  return out;
}

// The direct children of this process, ended ones included. Each thread
// keeps its own list; without those lists (a kernel built without them) all
// of /proc is searched.
std::vector<pid_t> DirectChildren() {
  std::vector<pid_t> out;
  const pid_t self = getpid();
  DIR* tasks = opendir("/proc/self/task");
  bool listed = false;
  if (tasks != nullptr) {
    while (struct dirent* t = readdir(tasks)) {
      if (t->d_name[0] < '0' || t->d_name[0] > '9') continue;
      char path[300];
      std::snprintf(path, sizeof path, "/proc/self/task/%s/children", t->d_name);
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      listed = true;
      std::string text;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
      close(fd);
      // "12 34 ": pids separated by spaces.
      long v = 0;
      for (char c : text) {
        if (c >= '0' && c <= '9') {
          v = v * 10 + (c - '0');
          if (v > INT_MAX) v = 0;
        } else {
          if (v > 0) out.push_back(static_cast<pid_t>(v));
          v = 0;
        }
      }
      if (v > 0) out.push_back(static_cast<pid_t>(v));
    }
    closedir(tasks);
  }
  if (!listed) {
    for (const auto& st : AllProcesses()) {
      if (st.ppid == self) out.push_back(st.pid);
    }
  }
  return out;
}

// Signals one descendant found in an earlier look at /proc. The pid is
// pinned with a pidfd and then checked again to still have a parent inside
// `tree`, so a pid reused by an unrelated process in between is left alone.
void SignalDescendant(pid_t pid, const std::unordered_set<pid_t>& tree, int sig) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
  auto st = ReadStat(pid);
  if (st && !Gone(st->state) && tree.count(st->ppid) != 0) {
    if (pidfd >= 0) {
      (void)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u);
    } else {
      (void)kill(pid, sig);
    }
  }
  if (pidfd >= 0) close(pidfd);
}

}  // namespace

Status BecomeSubreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return Fail(ErrnoError("prctl(PR_SET_CHILD_SUBREAPER)", errno));
  }
  return Ok();
}

int ReapOrphans() {
  std::vector<pid_t> children = DirectChildren();
  int reaped = 0;
  std::lock_guard lock(Owned().mu);
  for (pid_t pid : children) {
    if (Owned().pids.count(pid) != 0) continue;
    siginfo_t info;
    int r = ReapNoHang(pid, info);
    if (r == 0 && info.si_pid == pid) reaped++;
  }
  return reaped;
}

std::vector<pid_t> Descendants() {
  const pid_t self = getpid();
  std::unordered_map<pid_t, std::vector<pid_t>> kids;
  std::unordered_map<pid_t, char> state;
  for (const auto& st : AllProcesses()) {
    kids[st.ppid].push_back(st.pid);
    state[st.pid] = st.state;
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{self};
  std::unordered_set<pid_t> seen{self};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto it = kids.find(p);
    if (it == kids.end()) continue;
    for (pid_t c : it->second) {
      if (!seen.insert(c).second) continue;
      todo.push_back(c);
      if (!Gone(state[c])) out.push_back(c);
    }
  }
  return out;
}

int EndDescendants(Clock::duration grace) {
  const pid_t self = getpid();
  const auto start = Clock::now();
  // After SIGKILL the kernel needs a moment; a process stuck in the kernel
  // is not waited for forever.
  constexpr auto kKillWait = std::chrono::seconds(2);
  std::unordered_set<pid_t> termed;
  bool killing = false;
  Clock::time_point killed_at;
  for (;;) {
    (void)ReapOrphans();
    std::vector<pid_t> live = Descendants();
    if (live.empty()) break;
    const auto now = Clock::now();
    if (killing && now - killed_at >= kKillWait) break;
    std::unordered_set<pid_t> tree(live.begin(), live.end());
    tree.insert(self);
    if (!killing && now - start >= grace) {
      killing = true;
      killed_at = now;
    }
    for (pid_t pid : live) {
      if (killing) {
        SignalDescendant(pid, tree, SIGKILL);
      } else if (termed.insert(pid).second) {
        SignalDescendant(pid, tree, SIGTERM);
        // A stopped process sees SIGTERM only once it runs again.
        SignalDescendant(pid, tree, SIGCONT);
      }
    }
    poll(nullptr, 0, 20);
  }
  (void)ReapOrphans();
  return static_cast<int>(termed.size());
}

bool ProcessExists(pid_t pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace base
