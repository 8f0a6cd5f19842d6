// Cancellation contexts.
//
// A Context is cancelled once, by its cancel function, by its deadline, or by
// its parent; children are cancelled with their parent. Err() is empty until
// then and afterwards one of the sentinels kCanceled ("context canceled") or
// kDeadlineExceeded ("context deadline exceeded"), which callers match on.
// OnCancel callbacks run once, on the thread that cancels (or at once, on the
// caller's thread, when the context is already done); they must be quick and
// must not block (abort a transfer, signal a process group).
//
// Every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // Empty (false) while running; afterwards kCanceled or kDeadlineExceeded.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until the context is done. WaitFor returns true when it is done,
  // false when the duration passed first.
  void Wait() const;
  bool WaitFor(Clock::duration d) const;

  // Registers a callback for cancellation. Returns 0 when the context was
  // already done (the callback has then run already), else an id for
  // RemoveOnCancel.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveOnCancel(uint64_t id);

  // Internal: cancel with the given sentinel (first cause wins).
  void CancelWith(const Error& cause);

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline);
  Context() = default;
  void Attach(const ContextPtr& parent);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  bool done_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  std::optional<Clock::time_point> deadline_;
  // Registration in the parent, removed when this context ends first.
  std::weak_ptr<Context> parent_;
  uint64_t parent_reg_ = 0;
  uint64_t timer_id_ = 0;
};

// The root: never cancelled.
ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

// Sleeps for d unless ctx ends first; returns ctx's error in that case.
Status SleepCtx(const ContextPtr& ctx, Clock::duration d);

}  // namespace base
