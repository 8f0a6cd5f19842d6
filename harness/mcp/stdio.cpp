// The stdio transport: one child process, one reader thread for its
// standard output and one for its standard error.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/json_value.h"
#include "base/process.h"
#include "base/strings.h"
#include "harness/mcp/jsonrpc.h"
#include "harness/mcp/mcp.h"

namespace qx::mcp {
namespace {

using namespace std::chrono_literals;

// Starts children from a few threads that live as long as the process. The
// parent-death signal fires when the thread that forked the child ends, not
// the process, so forking on a connection task that finishes would kill the
// plugin it just started. Start waits until the child has exec'd, so several
// threads let plugins that connect in parallel also start in parallel.
class Launcher {
 public:
  static constexpr int kThreads = 4;

  static Launcher& Get() {
    static Launcher launcher;
    return launcher;
  }

  base::Result<base::Process> Start(base::Command cmd) {
    std::packaged_task<base::Result<base::Process>()> task(
        [&cmd] { return base::Process::Start(std::move(cmd)); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Launcher() {
    for (int i = 0; i < kThreads; i++) {
      threads_.emplace_back([this](std::stop_token stop) {
        std::unique_lock lock(mu_);
        for (;;) {
          cv_.wait(lock, stop, [this] { return !jobs_.empty(); });
          if (jobs_.empty()) return;  // stop requested
          auto job = std::move(jobs_.front());
          jobs_.pop_front();
          lock.unlock();
          job();
          lock.lock();
        }
      });
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;  // last: started once the queue exists
};

// A one-slot reply queue: the reader fills it at most once and never waits.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Message> msg;
  bool woken = false;  // the caller's context ended
};

// Blocks SIGPIPE on this thread while a write to a child that may be gone is
// under way, so a dead plugin is an EPIPE error and not the end of a program
// that left SIGPIPE at its default; a SIGPIPE raised meanwhile is taken back.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~PipeSignalGuard() {
    if (!was_pending_) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
};

class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(base::Process proc) : proc_(std::move(proc)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stop_ctx_ = ctx;
    stop_ = cancel;
    // Writes wait in poll with the caller's context, so a child that stops
    // reading cannot hold a call (and the write lock) for ever.
    int fd = proc_.StdinFd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    err_reader_ = std::jthread([this] { ReadStderr(); });
    reader_ = std::jthread([this] { ReadStdout(); });
  }

  ~StdioTransport() override { Close(); }

  base::Result<base::Json> Call(const base::ContextPtr& ctx, std::string_view method,
                                const base::Json& params) override {
    if (base::Error dead = Dead()) return base::Fail(DeadText(dead));
    long long id;
    {
      std::lock_guard lock(id_mu_);
      id = ++last_id_;
    }
    auto slot = std::make_shared<Slot>();
    {
      std::lock_guard lock(pending_mu_);
      if (done_) return base::Fail(DeadText(Dead()));
      pending_[id] = slot;
    }
    auto forget = [&] {
      std::lock_guard lock(pending_mu_);
      pending_.erase(id);
    };
    if (auto st = WriteLine(ctx, EncodeRequest(id, method, params)); !st) {
      // A caller that gave up before any byte of its line went out leaves
      // the connection as it was (WriteLine marks it dead otherwise).
      if (ctx->Done() && !Dead()) {
        forget();
        return base::Fail(st.error());
      }
      base::Error err("写插件 stdin: " + st.error().Message());
      MarkDead(err);
      FailPending();
      forget();
      return base::Fail(err);
    }
    uint64_t reg = ctx->OnCancel([slot] {
      std::lock_guard lock(slot->mu);
      slot->woken = true;
      slot->cv.notify_all();
    });
    std::optional<Message> msg;
    {
      std::unique_lock lock(slot->mu);
      slot->cv.wait(lock, [&] { return slot->msg.has_value() || slot->woken; });
      msg = std::move(slot->msg);
    }
    if (reg != 0) ctx->RemoveOnCancel(reg);
    forget();
    if (!msg) return base::Fail(ctx->Err());
    return AnswerOf(std::move(*msg));
  }

  base::Status Notify(const base::ContextPtr& ctx, std::string_view method,
                      const base::Json& params) override {
    if (auto st = WriteLine(ctx, EncodeNotification(method, params)); !st) {
      return base::Fail("写插件 stdin: " + st.error().Message());
    }
    return base::Ok();
  }

  // Ends the child: its standard input closed, 2 s to go by itself, then
  // SIGTERM to its group, 2 s, SIGKILL; it is reaped either way.
  void Close() override {
    std::call_once(close_once_, [this] {
      {
        std::lock_guard lock(write_mu_);
        stdin_closed_ = true;
        proc_.CloseStdin();
      }
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
      if (!proc_.Wait(ctx)) (void)proc_.Terminate(2s);
      cancel();
      stop_();
      if (reader_.joinable()) reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
    });
  }

 private:
  base::Error Dead() {
    std::lock_guard lock(dead_mu_);
    return dead_;
  }

  // The first fatal error stays.
  void MarkDead(const base::Error& err) {
    std::lock_guard lock(dead_mu_);
    if (!dead_) dead_ = err;
  }

  std::string Stderr() {
    std::lock_guard lock(err_mu_);
    return std::string(base::TrimSpace(stderr_));
  }

  std::string DeadText(const base::Error& dead) {
    std::string text = dead ? dead.Message() : std::string("插件进程已退出");
    return text + "（stderr: " + Stderr() + "）";
  }

  // Every waiting call gets the error answer the reader would give at the
  // end of the output.
  void FailPending() {
    base::Error dead = Dead();
    std::map<long long, std::shared_ptr<Slot>> pending;
    {
      std::lock_guard lock(pending_mu_);
      pending.swap(pending_);
    }
    for (auto& [id, slot] : pending) {
      Message m;
      m.id = id;
      m.error = {{"code", -32000}, {"message", dead ? dead.Message() : "connection closed"}};
      std::lock_guard lock(slot->mu);
      if (!slot->msg) slot->msg = std::move(m);
      slot->cv.notify_all();
    }
  }

  base::Status WriteLine(const base::ContextPtr& ctx, std::string line) {
    line += '\n';
    std::lock_guard lock(write_mu_);
    if (stdin_closed_) return base::Fail("file already closed");
    int fd = proc_.StdinFd();
    PipeSignalGuard no_sigpipe;
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(fd, line.data() + off, line.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return base::Fail(base::ErrnoError("write", errno));
      if (ctx->Done()) {
        // Half a line on the pipe would corrupt every later message.
        if (off > 0) MarkDead(base::Error("写插件 stdin: " + ctx->Err().Message()));
        return base::Fail(ctx->Err());
      }
      pollfd pfd{fd, POLLOUT, 0};
      (void)::poll(&pfd, 1, 50);
    }
    return base::Ok();
  }

  void HandleLine(std::string_view line) {
    if (base::TrimSpace(line).empty()) return;
    auto msg = DecodeMessage(line);
    // Log lines, notifications and requests of the server are not answers.
    if (!msg || msg->has_method || !msg->id) return;
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(pending_mu_);
      auto it = pending_.find(*msg->id);
      if (it == pending_.end()) return;
      slot = std::move(it->second);
      pending_.erase(it);
    }
    std::lock_guard lock(slot->mu);
    slot->msg = std::move(*msg);
    slot->cv.notify_all();
  }

  void ReadStdout() {
    std::string buf;
    size_t scanned = 0;  // bytes of buf known to hold no newline
    bool too_long = false;
    bool eof = false;
    std::vector<char> chunk(64 << 10);
    for (;;) {
      auto n = base::ReadCtx(stop_ctx_, proc_.StdoutFd(), chunk.data(), chunk.size());
      if (!n || *n == 0) {
        eof = n.has_value();
        break;
      }
      buf.append(chunk.data(), *n);
      size_t start = 0;
      for (size_t pos; (pos = buf.find('\n', scanned)) != std::string::npos; scanned = start) {
        HandleLine(std::string_view(buf).substr(start, pos - start));
        start = pos + 1;
      }
      buf.erase(0, start);
      scanned = buf.size();
      if (buf.size() > kMaxLine) {
        too_long = true;
        break;
      }
    }
    if (eof && !buf.empty()) HandleLine(buf);
    if (too_long) {
      MarkDead(base::Error("插件输出的一行超过 64 MiB 上限，已停止读取"));
      (void)proc_.SignalGroup(SIGKILL);
    } else {
      // The exit text carries what the child said last on stderr; give its
      // reader a moment to take in the final bytes.
      std::unique_lock lock(err_mu_);
      err_cv_.wait_for(lock, 500ms, [this] { return stderr_done_; });
      std::string text(base::TrimSpace(stderr_));
      lock.unlock();
      MarkDead(
          base::Error(text.empty() ? std::string("插件进程已退出") : "插件进程已退出: " + text));
    }
    {
      std::lock_guard lock(pending_mu_);
      done_ = true;
    }
    FailPending();
    // Reap the child once it ends (Close ends it if it outlives its output).
    (void)proc_.Wait(stop_ctx_);
  }

  void ReadStderr() {
    char chunk[8192];
    for (;;) {
      auto n = base::ReadCtx(stop_ctx_, proc_.StderrFd(), chunk, sizeof chunk);
      if (!n || *n == 0) break;
      std::lock_guard lock(err_mu_);
      stderr_.append(chunk, *n);
      if (stderr_.size() > 2 * kMaxStderr) stderr_.erase(0, stderr_.size() - kMaxStderr);
    }
    std::lock_guard lock(err_mu_);
    if (stderr_.size() > kMaxStderr) stderr_.erase(0, stderr_.size() - kMaxStderr);
    stderr_done_ = true;
    err_cv_.notify_all();
  }

  base::Process proc_;
  std::mutex write_mu_;
  bool stdin_closed_ = false;
  std::mutex id_mu_;
  long long last_id_ = 0;
  std::mutex pending_mu_;
  std::map<long long, std::shared_ptr<Slot>> pending_;
  bool done_ = false;  // the reader has stopped; guarded by pending_mu_
  std::mutex dead_mu_;
  base::Error dead_;
  std::mutex err_mu_;
  std::condition_variable err_cv_;
  std::string stderr_;
  bool stderr_done_ = false;
  base::ContextPtr stop_ctx_;
  base::CancelFunc stop_;
  std::once_flag close_once_;
  std::jthread err_reader_;
  std::jthread reader_;
};

}  // namespace

base::Result<std::unique_ptr<Transport>> StartStdio(const std::vector<std::string>& command,
                                                    const std::vector<std::string>& env) {
  if (command.empty() || command[0].empty()) return base::Fail("stdio 插件命令为空");
  base::Command cmd;
  cmd.program = command[0];
  cmd.args.assign(command.begin() + 1, command.end());
  cmd.env = env;
  cmd.std_in = base::Stdio::Pipe();
  cmd.std_out = base::Stdio::Pipe();
  cmd.std_err = base::Stdio::Pipe();
  cmd.new_process_group = true;
  const pid_t parent = ::getpid();
  // A plugin must not outlive qx, even when qx is killed.
  cmd.child_setup = [parent]() -> int {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
    if (::getppid() != parent) return ESRCH;
    return 0;
  };
  auto proc = Launcher::Get().Start(std::move(cmd));
  if (!proc) {
    return base::Fail(
        base::WrapWithText(proc.error(), "启动插件 " + command[0] + ": " + proc.error().Message()));
  }
  return std::unique_ptr<Transport>(new StdioTransport(std::move(*proc)));
}

base::Result<std::unique_ptr<Client>> Client::DialStdio(const base::ContextPtr& ctx,
                                                        const std::vector<std::string>& command,
                                                        const std::vector<std::string>& env) {
  auto t = StartStdio(command, env);
  if (!t) return base::Fail(t.error());
  return Connect(ctx, std::move(*t));
}

}  // namespace qx::mcp
