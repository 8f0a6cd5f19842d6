/*
 * Checks signal subscription end to end by sending real signals to the test process with kill,
 * then looking at what the watcher or context reports and which handler is installed. Dispositions
 * belong to the whole process, so a test has to release its watchers before another can rely on
 * finding SIG_DFL. Delivery passes through the watcher's own thread, so a received signal is
 * waited for rather than expected as soon as kill returns.
 */
#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_previous_hits{0};
// Runs in signal context, so it does nothing but bump an atomic.
void PreviousHandler(int) { g_previous_hits.fetch_add(1); }

// Installs a counting handler for the test's duration and puts back
// whatever was there before.
class PreviousDisposition {
 public:
  // Zeroes the shared counter as well, so a test counts from 0 whatever ran before it.
  explicit PreviousDisposition(int sig) : sig_(sig) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = PreviousHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig_, &sa, &saved_);
    g_previous_hits = 0;
  }
  ~PreviousDisposition() { sigaction(sig_, &saved_, nullptr); }

  // Takes a signal number and returns its handler, a pointer to void(int). With a null new action
  // sigaction only reports, so nothing is changed.
  static void (*Current(int sig))(int) {
    struct sigaction cur;
    sigaction(sig, nullptr, &cur);
    return cur.sa_handler;
  }

 private:
  int sig_;
  struct sigaction saved_;
};

TEST(SignalsTest, NotifyContextCancelsOnFirstSignalAndReleaseRestores) {
  PreviousDisposition prev(SIGUSR1);
  auto bound = NotifyContext(Background(), {SIGUSR1, SIGUSR2});
  ASSERT_TRUE(bound) << bound.error().Message();
  auto [ctx, release] = *bound;
  EXPECT_FALSE(ctx->Done());
  EXPECT_NE(PreviousDisposition::Current(SIGUSR1), &PreviousHandler);

  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(ctx->WaitFor(20s));
  EXPECT_TRUE(Is(ctx->Err(), kCanceled));
  // A second signal is still caught by the binding, not the old handler.
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  EXPECT_EQ(g_previous_hits.load(), 0);

  release();
  release();  // idempotent
  EXPECT_EQ(PreviousDisposition::Current(SIGUSR1), &PreviousHandler);
  EXPECT_EQ(PreviousDisposition::Current(SIGUSR2), SIG_DFL);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  EXPECT_EQ(g_previous_hits.load(), 1);
}

TEST(SignalsTest, ReleaseCancelsAndParentCancels) {
  auto bound = NotifyContext(Background(), {SIGUSR2});
  ASSERT_TRUE(bound);
  bound->second();
  EXPECT_TRUE(bound->first->Done());

  auto [parent, cancel_parent] = WithCancel(Background());
  auto child = NotifyContext(parent, {SIGUSR2});
  ASSERT_TRUE(child);
  cancel_parent();
  EXPECT_TRUE(child->first->Done());
  // Cancelling the parent does not unsubscribe from SIGUSR2; the release function does.
  child->second();
}

TEST(SignalsTest, EveryWatcherOfASignalReceivesIt) {
  // Declared before the watchers, so they are destroyed after them: the callbacks use these by
  // reference until a watcher's thread is joined.
  std::mutex mu;
  std::vector<int> a, b;
  auto wa = SignalWatcher::Start({SIGUSR1}, [&](int sig) {
    std::lock_guard lock(mu);
    a.push_back(sig);
  });
  auto wb = SignalWatcher::Start({SIGUSR1, SIGUSR2}, [&](int sig) {
    std::lock_guard lock(mu);
    b.push_back(sig);
  });
  ASSERT_TRUE(wa);
  ASSERT_TRUE(wb);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  // Release drains what has arrived before it joins the thread.
  for (int i = 0; i < 2000; i++) {
    std::lock_guard lock(mu);
    if (a.size() == 1 && b.size() == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  (*wa)->Release();
  // The other watcher still holds SIGUSR1.
  EXPECT_NE(PreviousDisposition::Current(SIGUSR1), SIG_DFL);
  (*wb)->Release();
  // SIGUSR1 had two subscribers; only the second release brings its count to 0 and restores the
  // disposition.
  EXPECT_EQ(PreviousDisposition::Current(SIGUSR1), SIG_DFL);
  EXPECT_EQ(a, std::vector<int>{SIGUSR1});
  EXPECT_EQ(b, (std::vector<int>{SIGUSR1, SIGUSR2}));
}

TEST(SignalsTest, OneSlotWatcher) {
  auto w = SignalWatcher::Start({SIGWINCH});
  ASSERT_TRUE(w);
  SignalWatcher& watcher = **w;
  EXPECT_EQ(watcher.TryTake(), 0);

  auto [short_ctx, stop] = WithTimeout(Background(), 20ms);
  auto none = watcher.Next(short_ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kDeadlineExceeded));
  stop();

  ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
  auto got = watcher.Next(Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, SIGWINCH);

  watcher.Release();
  // With nothing pending, the released flag makes Next fail at once instead of waiting.
  auto after = watcher.Next(Background());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "signal watcher released");
}

TEST(SignalsTest, RejectsSignalsThatCannotBeCaught) {
  EXPECT_FALSE(SignalWatcher::Start({SIGKILL}));
  EXPECT_FALSE(SignalWatcher::Start({0}));
  EXPECT_FALSE(SignalWatcher::Start(std::vector<int>{}));
  // A start that fails half-way takes back what it installed.
  EXPECT_FALSE(SignalWatcher::Start({SIGUSR1, 32}));  // 32 is reserved by the C library
  // 32 passes the 1 to 64 range check and fails only in sigaction. Signals are installed in
  // ascending order, so SIGUSR1 was already caught by then and had to be put back.
  EXPECT_EQ(PreviousDisposition::Current(SIGUSR1), SIG_DFL);
}

}  // namespace
}  // namespace base
