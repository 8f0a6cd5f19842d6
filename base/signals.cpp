#include "base/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <condition_variable>

#include <fmt/format.h>

namespace base {
namespace {

// The handler's view of the subscribers, readable without locks: slot i
// forwards the signals in g_mask[i] to the pipe g_fd[i]. A slot is
// published by writing its fd before its mask and withdrawn by clearing the
// mask first; g_inflight counts running handlers so a withdrawn pipe is
// closed only after no handler can still write to it.
constexpr int kSlots = 64;
std::atomic<uint64_t> g_mask[kSlots];
std::atomic<int> g_fd[kSlots];
std::atomic<int> g_inflight{0};

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

// Subscriber bookkeeping, never touched by the handler.
std::mutex g_mu;
bool g_slot_used[kSlots];
struct Disposition {
  int refs = 0;
  struct sigaction previous;
};
Disposition g_disp[65];

uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

void OnSignal(int sig) {
  int saved_errno = errno;
  g_inflight.fetch_add(1);
  uint64_t bit = Bit(sig);
  for (int i = 0; i < kSlots; i++) {
    if ((g_mask[i].load() & bit) == 0) continue;
    int fd = g_fd[i].load();
    if (fd < 0) continue;
    unsigned char b = static_cast<unsigned char>(sig);
    if (write(fd, &b, 1) < 0) {
      // A full pipe already holds plenty of wake-ups.
    }
  }
  g_inflight.fetch_sub(1);
  errno = saved_errno;
}

// Under g_mu. Undoes the subscriptions of `sigs`.
void Unsubscribe(const std::vector<int>& sigs) {
  for (int sig : sigs) {
    Disposition& d = g_disp[sig];
    if (d.refs > 0 && --d.refs == 0) sigaction(sig, &d.previous, nullptr);
  }
}

}  // namespace

struct SignalWatcher::Slot {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;        // guarded by mu
  bool released = false;  // guarded by mu
};

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::vector<int> signals,
                                                            Callback on_signal) {
  std::sort(signals.begin(), signals.end());
  signals.erase(std::unique(signals.begin(), signals.end()), signals.end());
  if (signals.empty()) return Fail("signal watcher: no signals");
  uint64_t mask = 0;
  for (int sig : signals) {
    if (sig < 1 || sig > 64 || sig == SIGKILL || sig == SIGSTOP) {
      return Fail(fmt::format("signal watcher: signal {} cannot be caught", sig));
    }
    mask |= Bit(sig);
  }

  std::unique_ptr<SignalWatcher> w(new SignalWatcher());
  w->signals_ = signals;
  w->callback_ = std::move(on_signal);
  w->slot_state_ = std::make_shared<Slot>();
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return Fail(ErrnoError("signal watcher: pipe", errno));
  w->read_fd_ = p[0];
  w->write_fd_ = p[1];
  // The handler must never block.
  fcntl(w->write_fd_, F_SETFL, fcntl(w->write_fd_, F_GETFL) | O_NONBLOCK);

  {
    std::lock_guard lock(g_mu);
    int slot = -1;
    for (int i = 0; i < kSlots; i++) {
      if (!g_slot_used[i]) {
        slot = i;
        break;
      }
    }
    if (slot < 0) return Fail("signal watcher: too many watchers");
    g_slot_used[slot] = true;
    w->slot_ = slot;
    g_fd[slot].store(w->write_fd_);
    g_mask[slot].store(mask);

    std::vector<int> done;
    for (int sig : signals) {
      Disposition& d = g_disp[sig];
      if (d.refs == 0) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (sigaction(sig, &sa, &d.previous) != 0) {
          int err = errno;
          Unsubscribe(done);
          g_mask[slot].store(0);
          g_fd[slot].store(-1);
          g_slot_used[slot] = false;
          w->slot_ = -1;
          return Fail(ErrnoError(fmt::format("signal watcher: sigaction {}", sig), err));
        }
      }
      d.refs++;
      done.push_back(sig);
    }
  }

  SignalWatcher* self = w.get();
  w->thread_ = std::jthread([self] { self->Loop(); });
  return w;
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::vector<int> signals) {
  return Start(std::move(signals), nullptr);
}

SignalWatcher::~SignalWatcher() { Release(); }

void SignalWatcher::Loop() {
  unsigned char buf[64];
  for (;;) {
    ssize_t n = read(read_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the write end is closed: released
    for (ssize_t i = 0; i < n; i++) Deliver(buf[i]);
  }
}

void SignalWatcher::Deliver(int sig) {
  if (callback_) {
    callback_(sig);
    return;
  }
  Slot& st = *slot_state_;
  {
    std::lock_guard lock(st.mu);
    st.pending = sig;
  }
  st.cv.notify_all();
}

Result<int> SignalWatcher::Next(const ContextPtr& ctx) {
  std::shared_ptr<Slot> st = slot_state_;
  uint64_t id = 0;
  if (ctx) {
    // Notify under the lock so the wake-up cannot slip in between the
    // waiter's check of ctx and its wait.
    id = ctx->OnCancel([st] {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
  }
  Result<int> out = Fail("signal watcher released");
  {
    std::unique_lock lock(st->mu);
    for (;;) {
      if (st->pending != 0) {
        out = std::exchange(st->pending, 0);
        break;
      }
      if (st->released) break;
      if (ctx && ctx->Done()) {
        out = Fail(ctx->Err());
        break;
      }
      st->cv.wait(lock);
    }
  }
  if (ctx) ctx->RemoveOnCancel(id);
  return out;
}

int SignalWatcher::TryTake() {
  std::lock_guard lock(slot_state_->mu);
  return std::exchange(slot_state_->pending, 0);
}

void SignalWatcher::Release() {
  std::call_once(release_once_, [this] {
    if (slot_ >= 0) {
      {
        std::lock_guard lock(g_mu);
        g_mask[slot_].store(0);
        g_fd[slot_].store(-1);
        Unsubscribe(signals_);
        g_slot_used[slot_] = false;
      }
      // A handler that saw the slot before it was withdrawn may still write.
      while (g_inflight.load() != 0) std::this_thread::yield();
    }
    if (write_fd_ >= 0) close(write_fd_);  // the loop drains the pipe, then sees its end
    write_fd_ = -1;
    if (thread_.joinable()) thread_.join();
    if (read_fd_ >= 0) close(read_fd_);
    read_fd_ = -1;
    {
      std::lock_guard lock(slot_state_->mu);
      slot_state_->released = true;
    }
    slot_state_->cv.notify_all();
  });
}

namespace {

struct Binding {
  std::unique_ptr<SignalWatcher> watcher;
  CancelFunc cancel;
  std::once_flag once;

  void Release() {
    std::call_once(once, [this] {
      watcher->Release();
      cancel();
    });
  }
  ~Binding() { Release(); }
};

}  // namespace

Result<std::pair<ContextPtr, CancelFunc>> NotifyContext(const ContextPtr& parent,
                                                        std::vector<int> signals) {
  auto [ctx, cancel] = WithCancel(parent);
  auto watcher = SignalWatcher::Start(std::move(signals), [cancel = cancel](int) { cancel(); });
  if (!watcher) {
    cancel();
    return Fail(watcher.error());
  }
  auto binding = std::make_shared<Binding>();
  binding->watcher = std::move(*watcher);
  binding->cancel = cancel;
  CancelFunc release = [binding] { binding->Release(); };
  return std::make_pair(ctx, std::move(release));
}

}  // namespace base
