/*
 * Checks the job manager through its public calls: starting jobs, reading output, killing, listing
 * and closing. Most tests hand it the function made by Scripted and then steer that function from
 * the test thread, so that output and the end of a job come at known points. Read turns either
 * outcome of Output into one string, which lets a single comparison cover both the text and the
 * status line. Scripted shares its queue, counter and result between the test thread and the
 * running work under one mutex.
 */
#include "harness/tools/jobs.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/context.h"

namespace qx::tools {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A job whose steps the test drives: each Say emits a chunk; Finish ends the
// work with the given result. The work also ends when its context is
// cancelled (with the cancellation).
class Scripted {
 public:
  JobWork Work() {
    // The returned function captures this, so the Scripted must outlive the run. The mutex is held
    // while emit is called and let go only in the wait below.
    return [this](const base::ContextPtr& ctx, const Emit& emit) -> base::Status {
      std::unique_lock lock(mu_);
      for (;;) {
        // The queue is drained before done_ is looked at, so chunks queued ahead of Finish are
        // still emitted.
        while (!pending_.empty()) {
          emit(pending_.front());
          pending_.erase(pending_.begin());
          ++said_;
          cv_.notify_all();
        }
        if (done_) return result_;
        // Tested after done_, so a result already given by Finish wins over a cancellation.
        if (ctx->Done()) return base::Fail(ctx->Err());
        // Nothing notifies cv_ when the context is cancelled, so the wait is cut into 5 ms slices
        // to look at it again.
        cv_.wait_for(lock, std::chrono::milliseconds(5));
      }
    };
  }
  // Returns once the chunk has been emitted.
  void Say(std::string chunk) {
    std::unique_lock lock(mu_);
    pending_.push_back(std::move(chunk));
    // With two chunks said and this one alone in the queue, want is 3. The lock is held from the
    // push to this count, so no emission can slip in between.
    int want = said_ + static_cast<int>(pending_.size());
    cv_.notify_all();
    cv_.wait(lock, [&] { return said_ >= want; });
  }
  // Does not wait for the work to return; a test that needs the job settled must wait for that
  // itself.
  void Finish(base::Status result = base::Ok()) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pending_;
  int said_ = 0;
  bool done_ = false;
  base::Status result_;
};

// With wait set, the tests count on a zero timeout meaning no time limit.
std::string Read(JobManager& jobs, const std::string& id, bool wait = false,
                 base::Clock::duration timeout = {}) {
  auto r = jobs.Output(base::Background(), id, wait, timeout);
  return r ? *r : "ERROR " + r.error().Message();
}

TEST(JobManagerTest, OutputReturnsOnlyWhatIsNew) {
  JobManager jobs;
  Scripted work;
  auto id = jobs.StartStream("count", work.Work());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "job_1");
  EXPECT_EQ(jobs.ActiveCount(), 1);

  work.Say("one\n");
  EXPECT_EQ(Read(jobs, *id), "one\n[status: running]");
  // Nothing is new, yet the status line keeps its leading newline. After "one\n" the two newlines
  // are expected to merge into one.
  EXPECT_EQ(Read(jobs, *id), "\n[status: running]");
  work.Say("two\n");
  work.Say("three\n");
  EXPECT_EQ(Read(jobs, *id), "two\nthree\n[status: running]");
  work.Say("four\n");
  work.Finish();
  EXPECT_EQ(Read(jobs, *id, true), "four\n[status: done]");
  EXPECT_EQ(jobs.ActiveCount(), 0);
  EXPECT_FALSE(jobs.NeedsAttention());
}

TEST(JobManagerTest, WaitEndsAtTheTimeoutOrTheCallersCancellation) {
  JobManager jobs;
  Scripted work;
  auto id = *jobs.StartStream("slow", work.Work());
  work.Say("partial");
  // Running out of time is a normal answer with the output so far, while the cancellation below is
  // an error.
  EXPECT_EQ(Read(jobs, id, true, std::chrono::milliseconds(50)), "partial\n[status: running]");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The jthread joins at the end of the test, before ctx and cancel, which were declared earlier,
  // are destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  // This context belongs to the caller and not to the job, which is still there to be finished
  // afterwards.
  auto r = jobs.Output(ctx, id, true, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  work.Finish();
}

TEST(JobManagerTest, KillRecordsTheReasonOnce) {
  JobManager jobs;
  Scripted work;
  auto id = *jobs.StartStream("server", work.Work());
  work.Say("listening");
  ASSERT_TRUE(jobs.Kill(id, "stop"));
  EXPECT_EQ(Read(jobs, id, true), "listening\n[killed: stop]\n[status: killed]");
  // A second Kill of the same job succeeds but adds no second reason line to the output.
  ASSERT_TRUE(jobs.Kill(id, "again"));
  EXPECT_EQ(Read(jobs, id, true), "\n[status: killed]");

  auto missing = jobs.Kill("job_9", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unknown job \"job_9\"");
  EXPECT_EQ(Read(jobs, "job_9"), "ERROR unknown job \"job_9\"; use job_list to see your jobs");
}

TEST(JobManagerTest, AFailedWorkIsDoneWithItsError) {
  JobManager jobs;
  Scripted work;
  auto id = *jobs.StartStream("", work.Work());
  work.Say("compiling\n\n");
  work.Finish(base::Fail("exit status 2"));
  // The two newlines of the work are kept and the error note brings its own, hence three in a row.
  EXPECT_EQ(Read(jobs, id, true), "compiling\n\n\n[error: exit status 2]\n[status: done]");
}

TEST(JobManagerTest, ListsOldestFirstAndFlagsUnreadOutput) {
  JobManager jobs;
  EXPECT_EQ(jobs.List(), "no background jobs");
  // Eleven jobs: job_10 and job_11 must come after job_9, not after job_1.
  std::vector<std::string> expected;
  for (int i = 1; i <= 11; i++) {
    std::string descr = i == 2 ? "" : "task " + std::to_string(i);
    auto id = jobs.StartStream(descr, [](const base::ContextPtr&, const Emit& emit) {
      emit("out");
      return base::Ok();
    });
    ASSERT_TRUE(id);
    Read(jobs, *id, true);  // settled and read
    expected.push_back(fmt::format("job_{}  stream  done     {}", i, descr.empty() ? "-" : descr));
  }
  EXPECT_EQ(jobs.List(), fmt::format("{}", fmt::join(expected, "\n")));
  EXPECT_FALSE(jobs.NeedsAttention());

  Scripted work;
  auto id = *jobs.StartStream("unread", work.Work());
  work.Say("result");
  EXPECT_FALSE(jobs.NeedsAttention());  // still running
  // The loop after this polls ActiveCount because a Read would take the output and so clear the
  // very flag under test.
  work.Finish();
  while (jobs.ActiveCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(jobs.NeedsAttention());
  EXPECT_EQ(Read(jobs, id), "result\n[status: done]");
  EXPECT_FALSE(jobs.NeedsAttention());
  EXPECT_THAT(jobs.List(), EndsWith("job_12  stream  done     unread"));
}

// More unread output than is kept: the tail, and where the rest went.
TEST(JobManagerTest, LongUnreadOutputShowsTheTail) {
  JobManager jobs;
  std::string big(kOutputTail + 100, 'x');
  big.replace(big.size() - 4, 4, "END\n");
  auto id = *jobs.StartStream("big", [&](const base::ContextPtr&, const Emit& emit) {
    emit(big);
    return base::Ok();
  });
  std::string out = Read(jobs, id, true);
  EXPECT_THAT(out, StartsWith("\xE2\x80\xA6(truncated to tail)\n"));
  EXPECT_THAT(out, EndsWith("END\n[status: done]"));
  // The kept tail loses one byte, its final newline, which gives way to the one before the status
  // line.
  EXPECT_EQ(out.size(), std::string("\xE2\x80\xA6(truncated to tail)\n").size() + kOutputTail - 1 +
                            std::string("\n[status: done]").size());
}

TEST(JobManagerTest, CloseStopsRunningJobsAndRefusesNewOnes) {
  auto jobs = std::make_unique<JobManager>();
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(jobs->StartStream("wait", [&](const base::ContextPtr& ctx, const Emit&) {
      // Blocks until cancellation, so these jobs can end only because Close stops them.
      ctx->Wait();
      ++stopped;
      return base::Fail(ctx->Err());
    }));
  }
  jobs->Close();
  // Checked with no further waiting: Close must not return until all three works have passed their
  // increment.
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_EQ(jobs->ActiveCount(), 0);
  EXPECT_THAT(jobs->List(), HasSubstr("job_3  stream  killed   wait"));
  EXPECT_FALSE(
      jobs->StartStream("late", [](const base::ContextPtr&, const Emit&) { return base::Ok(); }));
}

}  // namespace
}  // namespace qx::tools
