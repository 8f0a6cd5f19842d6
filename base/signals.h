// Signals delivered to threads that want them.
//
// A SignalWatcher subscribes to a set of signals: while it lives, those
// signals are caught (sigaction with a handler that only writes the signal
// number to the watcher's own pipe) and its own thread hands them on, either
// to a callback or into a one-slot notification that Next/TryTake take.
// Several watchers may share a signal; each receives it. When the last
// watcher of a signal is released the disposition that was in force before
// the first one is restored.
//
// NotifyContext binds signals to a context: the first one cancels it.
//
// Thread safety: every method may be called from any thread, except that a
// watcher must not be released or destroyed from its own callback.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

class SignalWatcher {
 public:
  using Callback = std::function<void(int sig)>;

  // Calls on_signal on the watcher's thread for every signal received.
  [[nodiscard]] static Result<std::unique_ptr<SignalWatcher>> Start(std::vector<int> signals,
                                                                    Callback on_signal);
  // One-slot mode: a received signal is kept until taken; a burst of them
  // leaves one notification (the latest signal number).
  [[nodiscard]] static Result<std::unique_ptr<SignalWatcher>> Start(std::vector<int> signals);

  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // One-slot mode: blocks until a signal is pending and takes it. Fails with
  // ctx's error, or "signal watcher released" after Release.
  [[nodiscard]] Result<int> Next(const ContextPtr& ctx);
  // The pending signal, taken, or 0 when none.
  int TryTake();

  // Unsubscribes, restores dispositions when it was the last subscriber,
  // delivers what had arrived and joins the thread. Idempotent.
  void Release();

 private:
  SignalWatcher() = default;
  void Loop();
  void Deliver(int sig);

  std::vector<int> signals_;
  Callback callback_;
  int slot_ = -1;
  int read_fd_ = -1;
  int write_fd_ = -1;

  // The one slot; shared with Next's cancel callback, which may outlive a
  // Next call by a moment.
  struct Slot;
  std::shared_ptr<Slot> slot_state_;
  std::once_flag release_once_;
  std::jthread thread_;
};

// A context derived from parent that is cancelled by the first of `signals`.
// The release function stops catching them (restoring the previous
// dispositions) and cancels the context; call it once done, typically on the
// way out of main. Dropping every copy of it without a call releases too.
[[nodiscard]] Result<std::pair<ContextPtr, CancelFunc>> NotifyContext(const ContextPtr& parent,
                                                                      std::vector<int> signals);

}  // namespace base
