// Small blocking queues between threads, and the Waker one consumer waits on
// when it serves several queues.
//
// A BoundedQueue holds at most `capacity` items. Push waits while it is full
// and gives up when the queue is closed or the given context ends; TryPush
// never waits (a full queue drops the item, which is how one-slot
// notifications absorb bursts). Every successful push notifies the queue's
// Waker, if it has one, so a loop that waits on the Waker and then drains
// each of its queues with TryPop misses nothing.
//
// Thread safety: every method may be called from any thread. A Waker must
// outlive the queues that notify it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace base {

class Waker {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }
  // Returns once notified since the last return, or at the deadline (true
  // when notified).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    bool woken = cv_.wait_until(lock, deadline, [&] { return pending_; });
    pending_ = false;
    return woken;
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return pending_; });
    pending_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity, Waker* waker = nullptr)
      : capacity_(capacity < 1 ? 1 : capacity), waker_(waker) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while full. False when the queue is closed or ctx (if given) ends
  // first; the item is then dropped.
  bool Push(T item, const ContextPtr& ctx = nullptr) {
    uint64_t id = 0;
    if (ctx) {
      // Wakes the wait below; taking the lock orders it after the check.
      id = ctx->OnCancel([this] {
        std::lock_guard<std::mutex> lock(mu_);
        not_full_.notify_all();
      });
    }
    bool ok;
    {
      std::unique_lock<std::mutex> lock(mu_);
      not_full_.wait(lock,
                     [&] { return closed_ || items_.size() < capacity_ || (ctx && ctx->Done()); });
      ok = !closed_ && items_.size() < capacity_;
      if (ok) items_.push_back(std::move(item));
    }
    if (ctx) ctx->RemoveOnCancel(id);
    if (ok) Pushed();
    return ok;
  }

  // Never waits; false when full or closed.
  bool TryPush(T item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    Pushed();
    return true;
  }

  std::optional<T> TryPop() {
    std::optional<T> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_all();
    return out;
  }

  // Waits for an item; nullopt once the queue is closed and drained.
  std::optional<T> Pop() {
    std::optional<T> out;
    {
      std::unique_lock<std::mutex> lock(mu_);
      not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_all();
    return out;
  }

  // Refuses further pushes and releases every waiter; queued items can
  // still be taken.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    if (waker_) waker_->Notify();
  }

  // Closed and nothing left to take.
  bool Drained() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ && items_.empty();
  }

 private:
  void Pushed() {
    not_empty_.notify_one();
    if (waker_) waker_->Notify();
  }

  const size_t capacity_;
  Waker* const waker_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
