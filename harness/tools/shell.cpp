#include "harness/tools/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "harness/config/config.h"
#include "harness/sandbox/home_guard.h"
#include "harness/sandbox/sandbox.h"

namespace qx::tools {
namespace {

using base::Clock;

constexpr std::string_view kDenialMarker =
    "[sandbox: file access denied under write-workspace mode]";
constexpr std::string_view kDenialFinal =
    "\n\nthe command was blocked by the file sandbox and the user declined to grant it wider "
    "access \xE2\x80\x94 this is final for this command: stop and explain; do not try other ways "
    "around it (other commands may still be attempted)";
constexpr std::string_view kNoRecordedDenial =
    "sandbox_permissions is only valid as a one-shot retry of a command the sandbox just denied; "
    "there is no recorded denial for this exact command \xE2\x80\x94 run it without "
    "sandbox_permissions first and read the denial marker";
constexpr std::string_view kEscalationRejected =
    "the escalation was rejected (or no host is available to approve it) \xE2\x80\x94 this is "
    "final for this command: stop and explain; other commands may still be attempted";
constexpr std::string_view kTruncated = "\xE2\x80\xA6(truncated to tail)\n";

// What refusals look like in a command's output, in either case ("open /x:
// permission denied" from Go, "EACCES: permission denied" from Node).
constexpr std::string_view kDenialTexts[] = {"peration not permitted", "ermission denied"};
constexpr size_t kDenialCarry = 21;  // longest denial text minus one
// The output lines kept for the denial decision, and how much of each (the
// end of an over-long line, where the refusal is named).
constexpr size_t kMaxDenialLines = 32;
constexpr size_t kMaxDenialLine = 8192;

bool HasDenialText(std::string_view text) {
  for (std::string_view t : kDenialTexts) {
    if (text.find(t) != std::string_view::npos) return true;
  }
  return false;
}

constexpr size_t kReadChunk = 256 * 1024;

// Variables that hold a provider key whatever their value; their values are
// dropped from every other variable too.
constexpr const char* kKeyVariables[] = {"OPENAI_API_KEY"};

// ---- process-group helpers ---------------------------------------------------

// Whether a process of group `pgid` is alive. Zombies do not count: the
// processes a pipeline leaves behind are reparented to init, which may reap
// them only some time later.
bool GroupAlive(pid_t pgid) {
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool alive = false;
  char path[300];
  char buf[512];
  while (!alive) {
    struct dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) S ppid pgrp ..."; comm may hold anything, so parse after
    // the last ')'.
    const char* rp = std::strrchr(buf, ')');
    if (rp == nullptr) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(rp + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') alive = true;
  }
  ::closedir(proc);
  return alive;
}

// An eventfd written when a context is cancelled. The OnCancel callback may
// still run after it was removed, so it shares the descriptor.
struct WakeFd {
  explicit WakeFd(int f) : fd(f) {}
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

class CancelRegistration {
 public:
  CancelRegistration(const base::ContextPtr& ctx, const std::shared_ptr<WakeFd>& wake) {
    if (!ctx || ctx == base::Background() || !wake || wake->fd < 0) return;
    ctx_ = ctx;
    id_ = ctx->OnCancel([wake] {
      uint64_t one = 1;
      if (::write(wake->fd, &one, sizeof one) < 0) {
      }
    });
  }
  ~CancelRegistration() {
    if (ctx_ && id_ != 0) ctx_->RemoveOnCancel(id_);
  }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

 private:
  base::ContextPtr ctx_;
  uint64_t id_ = 0;
};

// ---- one running command -------------------------------------------------------

struct CommandOptions {
  std::string command;
  std::string dir;
  std::vector<std::string> env;  // the whole environment
  sandbox::Confinement confine;  // the ruleset is null when unsandboxed
  sandbox::Profile profile;      // what the ruleset was built from
  // The check mode's record of the harness home, compared after the
  // command; null when the home is bound read-only or the run is unconfined.
  std::shared_ptr<sandbox::HomeFiles> home_files;
};

// A started command and the state of reading it. Pump drives it (one thread
// at a time: the tool call, then the job it was handed to).
class ShellCommand {
 public:
  static base::Result<std::shared_ptr<ShellCommand>> Start(CommandOptions opts,
                                                           std::shared_ptr<OutputSpool> out) {
    const ShellSpec& shell = DetectedShell();
    base::Command c;
    c.program = shell.exe;
    c.args = shell.args(opts.command);
    c.inherit_env = false;
    c.env = std::move(opts.env);
    c.dir = std::move(opts.dir);
    c.std_in = base::Stdio::Null();
    c.std_out = base::Stdio::Pipe();
    c.std_err = base::Stdio::SameAsStdout();
    // A session of its own (and so its own process group) without a
    // controlling terminal: /dev/tty leads nowhere, and the terminal filter
    // refuses pushing input into any other terminal.
    c.new_session = true;
    c.child_setup = [conf = opts.confine]() { return sandbox::Confine(conf); };
    auto proc = base::Process::Start(std::move(c));
    if (!proc) return base::Fail(proc.error());
    auto cmd = std::shared_ptr<ShellCommand>(new ShellCommand(std::move(*proc), std::move(out)));
    cmd->watch_denials_ = opts.confine.ruleset != nullptr;
    return cmd;
  }

  ~ShellCommand() {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // Reads the output and waits for the command until it has ended (true) or
  // `deadline` passes first (false; the command keeps running). Cancelling
  // ctx stops the command; Pump then returns only once it has ended.
  bool Pump(const base::ContextPtr& ctx, std::optional<Clock::time_point> deadline) {
    CancelRegistration reg(ctx, wake_);
    const int out_fd = proc_.StdoutFd();
    for (;;) {
      const auto now = Clock::now();
      if (!interrupted_ && ctx && ctx->Done()) Interrupt(ctx->Err(), now);
      if (!exited_) Reap(now);
      if (interrupted_ && !killed_ && now >= interrupted_at_ + kBashKillGrace) Kill();
      if (exited_ && (eof_ || now >= exited_at_ + kBashKillGrace)) break;
      // A command that has exited is not handed over: at most the pipe's
      // grace is left.
      if (!interrupted_ && !exited_ && deadline && now >= *deadline) return false;

      int timeout = -1;
      auto cap = [&](Clock::time_point t) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
        int v = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
        timeout = timeout < 0 ? v : std::min(timeout, v);
      };
      if (!interrupted_ && !exited_ && deadline) cap(*deadline);
      if (interrupted_ && !killed_) cap(interrupted_at_ + kBashKillGrace);
      if (exited_ && !eof_) cap(exited_at_ + kBashKillGrace);
      if ((!exited_ && pidfd_ < 0) || (!interrupted_ && wake_->fd < 0)) {
        cap(now + std::chrono::milliseconds(50));  // no descriptor to wake on
      }

      pollfd fds[3];
      int n = 0, out_i = -1, wake_i = -1;
      if (!eof_) {
        out_i = n;
        fds[n++] = {out_fd, POLLIN, 0};
      }
      if (!exited_ && pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
      if (!interrupted_ && wake_->fd >= 0) {
        wake_i = n;
        fds[n++] = {wake_->fd, POLLIN, 0};
      }
      int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
      if (r < 0) {
        if (errno != EINTR) ::poll(nullptr, 0, 10);  // never spin hot
        continue;
      }
      if (out_i >= 0 && fds[out_i].revents != 0) ReadOnce(out_fd);
      if (wake_i >= 0 && fds[wake_i].revents != 0) {
        // A registration of an earlier Pump may have fired; the context of
        // this one is looked at on the next round.
        uint64_t v;
        if (::read(wake_->fd, &v, sizeof v) < 0) {
        }
      }
    }
    if (interrupted_) EndGroup();
    EndDenialLine();
    // Programs the command left behind that have ended since were reparented
    // here (qx is their subreaper): collect them.
    (void)base::ReapOrphans();
    return true;
  }

  bool interrupted() const { return interrupted_; }
  const base::Error& interrupt_err() const { return interrupt_err_; }
  const base::ExitStatus& status() const { return status_; }
  // The output lines that report a refusal (at most kMaxDenialLines, each
  // cut to its last kMaxDenialLine bytes).
  const std::vector<std::string>& denial_lines() const { return denial_lines_; }

 private:
  ShellCommand(base::Process proc, std::shared_ptr<OutputSpool> out)
      : proc_(std::move(proc)), out_(std::move(out)), buf_(new char[kReadChunk]) {
    // A larger pipe lets a chatty command run ahead in bigger steps.
    (void)::fcntl(proc_.StdoutFd(), F_SETPIPE_SZ, 1 << 20);
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, proc_.Pid(), 0u));
    if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
    wake_ = std::make_shared<WakeFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

  void Reap(Clock::time_point now) {
    if (auto st = proc_.TryWait()) {
      exited_ = true;
      exited_at_ = now;
      status_ = *st;
    }
  }

  void Interrupt(base::Error err, Clock::time_point now) {
    interrupted_ = true;
    interrupted_at_ = now;
    interrupt_err_ = std::move(err);
    (void)proc_.SignalGroup(SIGINT);
  }

  void Kill() {
    killed_ = true;
    if (GroupAlive(proc_.Pid())) (void)proc_.SignalGroup(SIGKILL);
  }

  // After an interruption nothing of the group may stay: what survived the
  // interrupt is killed when the grace is over. Then wait (briefly) until
  // the kernel has ended them, so the caller sees the group gone.
  void EndGroup() {
    const pid_t pgid = proc_.Pid();
    while (!killed_ && GroupAlive(pgid)) {
      if (Clock::now() >= interrupted_at_ + kBashKillGrace) {
        Kill();
        break;
      }
      ::poll(nullptr, 0, 20);
    }
    for (int i = 0; i < 50 && GroupAlive(pgid); i++) ::poll(nullptr, 0, 20);
  }

  void ReadOnce(int fd) {
    ssize_t n = ::read(fd, buf_.get(), kReadChunk);
    if (n > 0) {
      Deliver(std::string_view(buf_.get(), static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      eof_ = true;
    }
  }

  // Keeps the lines that report a refusal. Only the unfinished last line is
  // copied, unless the chunk holds a denial text: then its lines are split.
  void Deliver(std::string_view chunk) {
    out_->Append(chunk);
    if (!watch_denials_ || denial_lines_.size() >= kMaxDenialLines) return;
    // A denial text may be split between two reads: look at the end of the
    // unfinished line joined with the start of this chunk, then at the chunk.
    bool found = HasDenialText(chunk);
    if (!found && !line_.empty()) {
      std::string seam = line_.substr(line_.size() - std::min(line_.size(), kDenialCarry));
      seam.append(chunk.substr(0, std::min(chunk.size(), kDenialCarry)));
      found = HasDenialText(seam);
    }
    if (!found) {
      size_t nl = chunk.rfind('\n');
      if (nl != std::string_view::npos) {
        line_.clear();
        chunk.remove_prefix(nl + 1);
      }
      AppendToLine(chunk);
      return;
    }
    for (;;) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) break;
      std::string_view piece = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      if (line_.empty()) {
        KeepIfDenial(piece);
      } else {
        AppendToLine(piece);
        EndDenialLine();
      }
      if (denial_lines_.size() >= kMaxDenialLines) return;
    }
    AppendToLine(chunk);
  }

  void AppendToLine(std::string_view piece) {
    if (piece.size() >= kMaxDenialLine) {
      line_.assign(piece.substr(piece.size() - kMaxDenialLine));
      return;
    }
    line_.append(piece);
    if (line_.size() > kMaxDenialLine) line_.erase(0, line_.size() - kMaxDenialLine);
  }

  void KeepIfDenial(std::string_view line) {
    if (denial_lines_.size() >= kMaxDenialLines || !HasDenialText(line)) return;
    if (line.size() > kMaxDenialLine) line = line.substr(line.size() - kMaxDenialLine);
    denial_lines_.emplace_back(line);
  }

  void EndDenialLine() {
    KeepIfDenial(line_);
    line_.clear();
  }

  base::Process proc_;
  std::shared_ptr<OutputSpool> out_;
  std::unique_ptr<char[]> buf_;
  int pidfd_ = -1;
  std::shared_ptr<WakeFd> wake_;

  bool eof_ = false;
  bool exited_ = false;
  Clock::time_point exited_at_;
  base::ExitStatus status_;
  bool interrupted_ = false;
  Clock::time_point interrupted_at_;
  base::Error interrupt_err_;
  bool killed_ = false;

  bool watch_denials_ = false;
  std::string line_;  // the unfinished last line (its end)
  std::vector<std::string> denial_lines_;
};

// The outcome of one run of a command in the foreground.
struct Run {
  std::string handover;  // the hand-over message when it moved to a job
  bool timed_out = false;
  std::shared_ptr<OutputSpool> out;
  bool sandboxed = false;
  base::Error start_err;  // it could not be started
  bool interrupted = false;
  base::Error interrupt_err;
  base::ExitStatus status;
  std::vector<std::string> denial_lines;
  std::shared_ptr<const sandbox::Prepared> sandbox;  // the ruleset it ran under
  sandbox::Profile profile;
  std::vector<std::string> undone;  // guarded harness files put back afterwards

  bool Failed() const { return start_err || interrupted || !status.Success(); }
};

std::string ShownOutput(const OutputSpool& out) {
  if (out.Size() <= kOutputTail) return out.Tail(kOutputTail);
  std::string text;
  std::string path = out.Path();
  if (!path.empty()) text = "full output saved to " + path + "\n";
  text += kTruncated;
  text += out.Tail(kOutputTail);
  return text;
}

// Whether a refusal in the command's output is the sandbox's own: a line
// names a path (relative ones taken from the command's folder) that the
// ruleset refuses. A script without +x, a file without read bits or a server
// that refuses a key fail the same way unsandboxed and are none of its doing.
bool SandboxRefused(const Run& run, const std::string& dir) {
  if (!run.sandbox) return false;
  for (const auto& line : run.denial_lines) {
    std::string name = DeniedPath(line);
    if (name.empty()) continue;
    std::string abs = name.front() == '/' ? name : base::JoinPath(dir, name);
    std::string real = RealPath(CleanPath(abs));
    if (sandbox::Refuses(run.profile, run.sandbox->rules(), real, sandbox::Access::kAny)) {
      return true;
    }
  }
  return false;
}

// What the model reads when a command's changes to the harness home were
// undone.
std::string UndoneText(const std::vector<std::string>& names) {
  return fmt::format(
      "[sandbox: the command changed the harness's own {}; the change was undone. Commands may "
      "not change the harness settings or grants.]",
      base::Join(names, ", "));
}

// After a command: puts back what it changed of the guarded harness files
// and tells the user. Returns the names put back.
std::vector<std::string> CheckHome(const std::shared_ptr<sandbox::HomeFiles>& files,
                                   const std::shared_ptr<Host>& host) {
  if (!files) return {};
  auto undone = files->Restore();
  if (!undone.empty() && host) {
    host->NotifyEvent("notice", fmt::format("提示: shell 命令改动了 harness 主目录中的 {}，已撤销",
                                            base::Join(undone, ", ")));
  }
  return undone;
}

// The job side of a command: pump it to its end, check the harness home
// (`after`, may be unset), then the exit status line.
base::Status FinishInJob(ShellCommand& cmd, const base::ContextPtr& ctx, const Emit& emit,
                         const std::function<std::vector<std::string>()>& after = {}) {
  cmd.Pump(ctx, std::nullopt);
  if (after) {
    if (auto undone = after(); !undone.empty()) emit("\n" + UndoneText(undone) + "\n");
  }
  if (cmd.interrupted()) return base::Fail(cmd.interrupt_err());
  emit(fmt::format("\n[exit code: {}]\n", cmd.status().code));
  if (!cmd.status().Success()) return base::Fail(cmd.status().String());
  return base::Ok();
}

}  // namespace

// ---- shell resolution ------------------------------------------------------------

const ShellSpec& DetectedShell() {
  static const ShellSpec spec{"bash", "bash", [](std::string_view command) {
                                return std::vector<std::string>{"-c", std::string(command)};
                              }};
  return spec;
}

std::string ShellName() { return DetectedShell().name; }

std::chrono::milliseconds BashTimeLimit(long long timeout_ms) {
  if (timeout_ms < 1) return kBashDefaultTimeout;
  if (timeout_ms > kBashMaxTimeout.count()) return kBashMaxTimeout;
  return std::chrono::milliseconds(timeout_ms);
}

// ---- refusal lines ---------------------------------------------------------------

namespace {

// Quote pairs, the closing one first in each: ASCII, and the typographic
// single quotes of coreutils in UTF-8 locales (and its old `x' form).
struct QuotePair {
  std::string_view open, close;
};
constexpr QuotePair kQuotes[] = {
    {"'", "'"}, {"`", "'"}, {"\"", "\""}, {"\xE2\x80\x98", "\xE2\x80\x99"}};

// The last quoted text in `s` (the quote that closes last).
std::string_view LastQuoted(std::string_view s) {
  std::string_view best;
  size_t best_end = 0;
  bool found = false;
  for (const auto& q : kQuotes) {
    size_t close = s.rfind(q.close);
    if (close == std::string_view::npos || close == 0) continue;
    size_t open = s.rfind(q.open, close - 1);
    if (open == std::string_view::npos) continue;
    size_t start = open + q.open.size();
    if (start > close) continue;
    // On a tie (`x' against an earlier apostrophe) the nearer opening wins.
    if (!found || close > best_end ||
        (close == best_end && start > static_cast<size_t>(best.data() - s.data()))) {
      best = s.substr(start, close - start);
      best_end = close;
      found = true;
    }
  }
  return best;
}

// The first quoted text in `s` (the quote that opens first).
std::string_view FirstQuoted(std::string_view s) {
  std::string_view best;
  size_t best_open = std::string_view::npos;
  for (const auto& q : kQuotes) {
    size_t open = s.find(q.open);
    if (open == std::string_view::npos || open >= best_open) continue;
    size_t start = open + q.open.size();
    size_t close = s.find(q.close, start);
    if (close == std::string_view::npos) continue;
    best = s.substr(start, close - start);
    best_open = open;
  }
  return best;
}

// Whether nothing that could name a file follows the refusal: the line ends,
// or only an error number is left ("Permission denied (13)").
bool EndsLine(std::string_view rest) {
  rest = base::TrimSpace(rest);
  if (rest.size() >= 3 && rest.front() == '(' && rest.back() == ')') {
    std::string_view digits = rest.substr(1, rest.size() - 2);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return rest.empty() || rest == ".";
}

}  // namespace

std::string DeniedPath(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  for (std::string_view text : kDenialTexts) {
    size_t pos = line.find(text);
    if (pos == std::string_view::npos || pos == 0) continue;
    pos -= 1;  // the first letter, in either case
    std::string_view before = line.substr(0, pos);
    std::string_view after = line.substr(pos + 1 + text.size());
    // Named after the refusal: "Permission denied: '/x'" (Python),
    // "permission denied, open '/x'" (Node).
    if (after.starts_with(": ") || after.starts_with(", ")) {
      std::string_view q = FirstQuoted(after);
      if (!q.empty()) return std::string(q);
      continue;
    }
    // Anything else after it ("Permission denied (publickey).", "...,
    // please try again") is no file's refusal.
    if (!EndsLine(after)) continue;
    // Quoted before it: "cannot touch '/x': Permission denied",
    // "can't open file '/x': [Errno 13] Permission denied".
    std::string_view q = LastQuoted(before);
    if (!q.empty()) return std::string(q);
    // "bash: line 1: /x: Permission denied", "open /x: permission denied":
    // the last field before the refusal, its last word.
    std::string_view field = base::TrimSpace(before);
    if (!field.ends_with(':')) continue;
    field.remove_suffix(1);
    if (size_t colon = field.rfind(": "); colon != std::string_view::npos) {
      field.remove_prefix(colon + 2);
    }
    field = base::TrimSpace(field);
    if (size_t space = field.rfind(' '); space != std::string_view::npos) {
      field.remove_prefix(space + 1);
    }
    // An error name ("EACCES: permission denied") names no file.
    bool errno_name = field.size() > 1 && field.front() == 'E' &&
                      std::all_of(field.begin(), field.end(), [](char c) {
                        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                      });
    if (!field.empty() && !errno_name) return std::string(field);
  }
  return {};
}

// ---- the tool ------------------------------------------------------------------

struct BashTool::State {
  BashDeps deps;
  std::mutex denied_mu;
  std::string last_denied;  // the command the user is being asked about

  std::shared_ptr<Host> CurrentHost() const { return deps.host ? deps.host() : nullptr; }

  // The command's whole environment: the inherited one without any
  // provider key, with the managed entries laid over it.
  std::vector<std::string> Env() const {
    std::vector<std::string> secrets = deps.secrets ? deps.secrets() : std::vector<std::string>{};
    for (const char* name : kKeyVariables) {
      if (const char* v = std::getenv(name)) secrets.emplace_back(v);
    }
    std::vector<std::string> names(std::begin(kKeyVariables), std::end(kKeyVariables));
    auto env = base::WithoutSecrets(base::Environ(), names, secrets);
    if (deps.env) return base::MergeEnv(env, deps.env());
    return base::MergeEnv(env, {"VEL_WORKSPACE=" + deps.workspace,
                                "VEL_MODEL=", "KIV_WORKSPACE=" + deps.workspace, "KIV_MODEL="});
  }

  std::string Home() const { return deps.home.empty() ? config::Home() : deps.home; }

  sandbox::HomeMode HomeMode() const {
    return deps.home_mode ? *deps.home_mode : sandbox::DetectHomeMode();
  }

  // The options for one run; `sandboxed` says whether the ruleset applies.
  base::Result<CommandOptions> Options(std::string_view command, const std::string& dir,
                                       bool escalated, bool& sandboxed) const {
    CommandOptions o;
    o.command = std::string(command);
    o.dir = dir;
    o.env = Env();
    sandboxed = false;
    if (escalated || !deps.fs) return o;
    auto profile = deps.fs->ShellProfile();
    if (!profile) return o;
    // The harness home stays out of reach whichever limit is on.
    const sandbox::HomeMode mode = HomeMode();
    if (auto notice = sandbox::ModeNoticeOnce(mode)) {
      if (auto host = CurrentHost()) host->NotifyEvent("notice", *notice);
    }
    if (mode == sandbox::HomeMode::kNamespace) {
      auto bind = sandbox::PrepareHomeBind(Home());
      if (!bind) return base::Fail(base::Wrap(bind.error(), "sandbox"));
      o.confine.home = std::move(*bind);
    } else {
      o.home_files = sandbox::HomeFiles::For(Home());
    }
    auto prepared = sandbox::Prepare(*profile);
    if (!prepared) {
      if (!base::Is(prepared.error(), sandbox::kUnavailable)) {
        // Never run unconfined by accident.
        return base::Fail(base::Wrap(prepared.error(), "sandbox"));
      }
      if (auto notice = sandbox::UnavailableNoticeOnce()) {
        if (auto host = CurrentHost()) host->NotifyEvent("notice", *notice);
      }
      o.confine.home = nullptr;  // nothing would hold the bind in place
      o.home_files = sandbox::HomeFiles::For(Home());
      return o;
    }
    o.confine.ruleset = std::move(*prepared);
    o.profile = *profile;
    sandboxed = true;
    return o;
  }

  Run Foreground(const base::ContextPtr& ctx, std::string_view command, const std::string& dir,
                 bool escalated, std::chrono::milliseconds limit, const std::string& descr) {
    Run run;
    run.out = std::make_shared<OutputSpool>(deps.artifacts, "bash");
    auto opts = Options(command, dir, escalated, run.sandboxed);
    if (!opts) {
      run.start_err = opts.error();
      return run;
    }
    run.sandbox = opts->confine.ruleset;
    run.profile = opts->profile;
    auto home_files = opts->home_files;
    auto started = ShellCommand::Start(std::move(*opts), run.out);
    if (!started) {
      run.start_err = started.error();
      return run;
    }
    std::shared_ptr<ShellCommand> cmd = std::move(*started);
    if (!cmd->Pump(ctx, Clock::now() + limit)) {
      if (auto moved = HandOver(ctx, cmd, run.out, limit, descr, home_files)) {
        run.handover = std::move(*moved);
        return run;
      }
      // Nowhere to hand it to: stop it.
      auto [stop, cancel] = base::WithCancel(base::Background());
      cancel();
      cmd->Pump(stop, std::nullopt);
      run.out->Finish();
      run.timed_out = true;
      run.undone = CheckHome(home_files, CurrentHost());
      return run;
    }
    run.out->Finish();
    run.undone = CheckHome(home_files, CurrentHost());
    run.interrupted = cmd->interrupted();
    run.interrupt_err = cmd->interrupt_err();
    run.status = cmd->status();
    run.denial_lines = cmd->denial_lines();
    return run;
  }

  // Moves a command that outlived its limit to a background job that keeps
  // its output; returns the hand-over message, or nothing without a job
  // manager.
  std::optional<std::string> HandOver(const base::ContextPtr& ctx,
                                      const std::shared_ptr<ShellCommand>& cmd,
                                      const std::shared_ptr<OutputSpool>& out,
                                      std::chrono::milliseconds limit, const std::string& descr,
                                      const std::shared_ptr<sandbox::HomeFiles>& home_files) {
    if (!deps.jobs) return std::nullopt;
    auto host_of = deps.host;
    auto after = [home_files, host_of] {
      return CheckHome(home_files, host_of ? host_of() : nullptr);
    };
    auto id = deps.jobs->StartStream(
        descr,
        [cmd, after](const base::ContextPtr& jctx, const Emit& emit) {
          return FinishInJob(*cmd, jctx, emit, after);
        },
        out);
    if (!id) return std::nullopt;
    std::string so_far;
    if (auto text = deps.jobs->Output(ctx, *id, false, {})) {
      so_far = std::move(*text);
      constexpr std::string_view kRunningTail = "[status: running]";
      if (so_far.ends_with(kRunningTail)) so_far.resize(so_far.size() - kRunningTail.size());
      while (!so_far.empty() && so_far.back() == '\n') so_far.pop_back();
    }
    return fmt::format(
        "[still running after {}; moved to background job {}]\n{}\nfollow with "
        "job_output(job_id={}) \xE2\x80\x94 set wait: true to block until it settles; job_kill "
        "stops it",
        base::FormatDuration(limit), *id, so_far, base::Quote(*id));
  }
};

BashTool::BashTool(BashDeps deps) : state_(std::make_shared<State>()) {
  state_->deps = std::move(deps);
}

BashTool::~BashTool() = default;

base::Result<Result> BashTool::Call(const base::ContextPtr& ctx, std::string_view args) {
  std::string command, description, workdir, perms, justification;
  long long timeout_ms = 0;
  bool background = false;
  auto st = DecodeJSON(args, [&](const base::Json& j) -> base::Status {
    if (auto s = base::JsonGet(j, "command", command); !s) return s;
    if (auto s = base::JsonGet(j, "description", description); !s) return s;
    if (auto s = base::JsonGet(j, "timeoutMs", timeout_ms); !s) return s;
    if (auto s = base::JsonGet(j, "workdir", workdir); !s) return s;
    if (auto s = base::JsonGet(j, "run_in_background", background); !s) return s;
    if (auto s = base::JsonGet(j, "sandbox_permissions", perms); !s) return s;
    return base::JsonGet(j, "justification", justification);
  });
  if (!st) return base::Fail(st.error());
  if (base::TrimSpace(command).empty()) return base::Fail("command is required");

  State& s = *state_;
  const std::string& ws = s.deps.workspace;
  std::string dir = workdir.empty()          ? ws
                    : workdir.front() == '/' ? workdir
                                             : base::JoinPath(ws, workdir);

  bool escalated = false;
  if (!perms.empty()) {
    if (base::TrimSpace(justification).empty()) {
      return base::Fail("sandbox_permissions requires a one-sentence justification");
    }
    {
      std::lock_guard lock(s.denied_mu);
      if (s.last_denied != command) return base::Fail(std::string(kNoRecordedDenial));
    }
    auto host = s.CurrentHost();
    if (!host || !host->ApproveEscalation(ctx, "bash", command, perms, justification).approved) {
      return base::Fail(std::string(kEscalationRejected));
    }
    {
      std::lock_guard lock(s.denied_mu);
      s.last_denied.clear();
    }
    escalated = true;
  }

  const std::string descr = description.empty() ? command : description;

  if (background) {
    if (!s.deps.jobs) return base::Fail("background jobs are unavailable");
    auto out = std::make_shared<OutputSpool>(s.deps.artifacts, "bash");
    std::weak_ptr<State> weak = state_;
    auto id = s.deps.jobs->StartStream(
        descr,
        [weak, command, dir, escalated, out](const base::ContextPtr& jctx,
                                             const Emit& emit) -> base::Status {
          auto state = weak.lock();
          if (!state) return base::Fail("the shell tool is gone");
          bool sandboxed = false;
          auto opts = state->Options(command, dir, escalated, sandboxed);
          auto host_of = state->deps.host;
          state.reset();
          if (!opts) return base::Fail(opts.error());
          auto after = [files = opts->home_files, host_of] {
            return CheckHome(files, host_of ? host_of() : nullptr);
          };
          auto cmd = ShellCommand::Start(std::move(*opts), out);
          if (!cmd) return base::Fail(cmd.error());
          return FinishInJob(**cmd, jctx, emit, after);
        },
        out);
    if (!id) return base::Fail(id.error());
    return TextResult(
        fmt::format("background job started: {} (read with job_output, stop with job_kill)", *id));
  }

  const auto limit = BashTimeLimit(timeout_ms);
  Run run = s.Foreground(ctx, command, dir, escalated, limit, descr);
  if (!run.handover.empty()) return TextResult(std::move(run.handover));

  if (run.sandboxed && run.Failed() && !run.start_err && !run.interrupted &&
      (SandboxRefused(run, dir) || run.status.signal == SIGTRAP)) {
    {
      std::lock_guard lock(s.denied_mu);
      s.last_denied = command;
    }
    auto host = s.CurrentHost();
    bool approved =
        host && host->ApproveEscalation(ctx, "bash", command, "danger-full-access", descr).approved;
    {
      std::lock_guard lock(s.denied_mu);
      s.last_denied.clear();
    }
    if (!approved) {
      std::string text = run.out->Tail(kOutputTail);
      text += "\n";
      text += kDenialMarker;
      text += kDenialFinal;
      if (!run.undone.empty()) text += "\n" + UndoneText(run.undone);
      return TextResult(std::move(text));
    }
    auto undone = std::move(run.undone);
    run = s.Foreground(ctx, command, dir, true, limit, descr);
    run.undone.insert(run.undone.begin(), undone.begin(), undone.end());
    if (!run.handover.empty()) return TextResult(std::move(run.handover));
  }

  if (run.timed_out) {
    return base::Fail("command timed out after " + base::FormatDuration(limit) +
                      " (kill after SIGINT grace)" +
                      (run.undone.empty() ? "" : "\n" + UndoneText(run.undone)));
  }
  std::string text = ShownOutput(*run.out);
  if (!run.undone.empty()) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += UndoneText(run.undone);
  }
  if (run.Failed()) {
    if (run.interrupted) {
      if (ctx && ctx->Done()) return base::Fail(ctx->Err());
      return base::Fail(run.interrupt_err);
    }
    if (!run.start_err)
      return TextResult(fmt::format("{}\n[exit code: {}]", text, run.status.code));
    return TextResult(fmt::format("[exit code: -1] {}\n{}", run.start_err.Message(), text));
  }
  if (base::TrimSpace(text).empty()) return TextResult("(no output) [exit code: 0]");
  return TextResult(text + "\n[exit code: 0]");
}

void RegisterBash(Registry& registry, BashDeps deps) {
  auto tool = std::make_shared<BashTool>(std::move(deps));
  registry.Register("bash", [tool](const base::ContextPtr& ctx, std::string_view args) {
    return tool->Call(ctx, args);
  });
}

}  // namespace qx::tools
