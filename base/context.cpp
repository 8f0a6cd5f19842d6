/*
 * Runs cancellation down a tree of contexts. A child registers a callback in its parent, so
 * CancelWith on the parent marks it done, wakes its waiters and then reaches the child with the
 * parent's error. Deadlines take the same path from a timer thread, which holds weak references in
 * a map ordered by time. A context that ends or is destroyed first takes its registration and
 * timer entry back out.
 */
#include "base/context.h"

#include <stop_token>
#include <thread>
#include <vector>

namespace base {
namespace {

// One process-wide thread fires deadlines. It starts with the first deadline
// context, so programs that never use one pay nothing.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
    }
    uint64_t id = next_id_++;
    entries_.emplace(std::make_pair(when, id), std::move(ctx));
    cv_.notify_all();
    return id;
  }

  // `when` must be the value given to Add, as it is half of the key. An entry that has already
  // fired is not found, and nothing happens.
  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, st, [&] { return !entries_.empty(); });
        continue;
      }
      auto first = entries_.begin()->first.first;
      if (Clock::now() < first) {
        // A sooner entry ends the wait: if the first is due in 1 h and one due in 20 ms is added,
        // begin() changes and the loop starts over with the new time.
        cv_.wait_until(lock, st, first,
                       [&] { return entries_.empty() || entries_.begin()->first.first < first; });
        continue;
      }
      std::vector<std::shared_ptr<Context>> due;
      auto now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        if (auto c = entries_.begin()->second.lock()) due.push_back(std::move(c));
        entries_.erase(entries_.begin());
      }
      // CancelWith may call Remove, and a callback may call Add. Both lock mu_, so holding it here
      // would deadlock.
      lock.unlock();
      for (auto& c : due) c->CancelWith(kDeadlineExceeded);
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t next_id_ = 1;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Context>> entries_;
  std::jthread thread_;  // declared last: joined before the members it uses go
};

}  // namespace

Context::~Context() {
  if (auto p = parent_.lock(); p && parent_reg_ != 0) p->RemoveOnCancel(parent_reg_);
  if (timer_id_ != 0) DeadlineTimer::Get().Remove(*deadline_, timer_id_);
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return done_; });
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs without mu_, because fn may call back into this context, as Attach's callback does with
  // Err().
  fn();
  return 0;
}

void Context::RemoveOnCancel(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

void Context::CancelWith(const Error& cause) {
  std::map<uint64_t, std::function<void()>> callbacks;
  std::weak_ptr<Context> parent;
  uint64_t parent_reg = 0, timer_id = 0;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = cause;
    // Taking everything out under the lock leaves one thread to act on it; later callers return
    // above. The callbacks then run in order of registration, since ids only rise.
    callbacks.swap(callbacks_);
    parent.swap(parent_);
    std::swap(parent_reg, parent_reg_);
    std::swap(timer_id, timer_id_);
  }
  cv_.notify_all();
  if (auto p = parent.lock(); p && parent_reg != 0) p->RemoveOnCancel(parent_reg);
  if (timer_id != 0) DeadlineTimer::Get().Remove(*deadline_, timer_id);
  for (auto& [id, fn] : callbacks) fn();
}

void Context::Attach(const ContextPtr& parent) {
  if (!parent) return;
  std::weak_ptr<Context> self = weak_from_this();
  // Weak captures keep the parent's callback from owning the child. If the parent is already done,
  // the callback runs inside this call and locks this context's mu_, so mu_ is taken only
  // afterwards.
  uint64_t reg = parent->OnCancel([self, parent_weak = std::weak_ptr<Context>(parent)] {
    auto me = self.lock();
    auto p = parent_weak.lock();
    if (me && p) me->CancelWith(p->Err());
  });
  std::lock_guard lock(mu_);
  if (reg != 0) {
    parent_ = parent;
    parent_reg_ = reg;
  }
}

ContextPtr Background() {
  static ContextPtr bg(new Context());
  return bg;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  ContextPtr ctx(new Context());
  if (parent) {
    ctx->deadline_ = parent->Deadline();
    ctx->Attach(parent);
  }
  // The cancel function does not keep the context alive, and does nothing once it is gone.
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->CancelWith(kCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               Clock::time_point deadline) {
  // With a parent due in 10 ms and a request for 1 h, the child takes the parent's deadline and
  // needs no timer entry of its own.
  if (parent && parent->Deadline() && *parent->Deadline() <= deadline) return WithCancel(parent);
  ContextPtr ctx(new Context());
  ctx->deadline_ = deadline;
  if (parent) ctx->Attach(parent);
  if (Clock::now() >= deadline) {
    ctx->CancelWith(kDeadlineExceeded);
  } else if (!ctx->Done()) {
    uint64_t id = DeadlineTimer::Get().Add(deadline, ctx);
    std::lock_guard lock(ctx->mu_);
    // The context may have ended since Add. CancelWith then found timer_id_ still 0 and left the
    // entry in place, so it is removed here.
    if (ctx->done_) {
      DeadlineTimer::Get().Remove(deadline, id);
    } else {
      ctx->timer_id_ = id;
    }
  }
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->CancelWith(kCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Status SleepCtx(const ContextPtr& ctx, Clock::duration d) {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return Ok();
  }
  if (ctx->WaitFor(d)) return Fail(ctx->Err());
  return Ok();
}

}  // namespace base
