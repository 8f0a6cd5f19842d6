/*
 * Runs each job on its own thread and lets callers poll, wait for, kill and list the jobs.
 * StartStream enters a job in the table and starts its thread, which appends output to the spool
 * and settles the status under the job's mutex. Output waits on the job's condition variable,
 * which the worker, Kill and a cancelled caller all notify, and then advances the shared read
 * offset. Close stops new starts, cancels everything and joins the threads.
 */
#include "harness/tools/jobs.h"

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "base/strings.h"

namespace qx::tools {

// Held by the table, by the start-order list and by the worker's closure, so it stays valid for as
// long as the thread runs.
struct JobManager::Job {
  std::string id;
  std::string kind = "stream";
  std::string descr;
  std::shared_ptr<OutputSpool> out;
  base::ContextPtr ctx;
  base::CancelFunc cancel;

  std::mutex mu;
  std::condition_variable cv;
  std::string status = "running";  // guarded by mu
  base::Error err;                 // guarded by mu
  uint64_t read = 0;               // guarded by mu; offset into out

  std::atomic<bool> finished{false};  // the thread is about to end
  std::jthread thread;                // joined by Close or StartStream
};

namespace {

constexpr std::string_view kRunning = "running";

}  // namespace

JobManager::~JobManager() { Close(); }

std::shared_ptr<JobManager::Job> JobManager::Find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

// Reclaims the threads of ended jobs, whose entries stay listed. `finished` is the worker's last
// store, so a join under the manager lock waits only for the thread to exit.
void JobManager::JoinFinishedLocked() {
  for (auto& job : order_) {
    if (job->finished.load() && job->thread.joinable()) job->thread.join();
  }
}

base::Result<std::string> JobManager::StartStream(std::string_view descr, JobWork work,
                                                  std::shared_ptr<OutputSpool> out) {
  // Held until the thread is stored in the job: Close either sees a complete entry or has already
  // set closed_. That also keeps JoinFinishedLocked from joining a thread that Close is joining.
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("background jobs are closed");
  JoinFinishedLocked();
  auto job = std::make_shared<Job>();
  job->id = fmt::format("job_{}", ++seq_);
  job->descr = std::string(descr);
  job->out = out ? std::move(out) : std::make_shared<OutputSpool>(nullptr, "job");
  std::tie(job->ctx, job->cancel) = base::WithCancel(base::Background());
  jobs_.emplace(job->id, job);
  order_.push_back(job);

  job->thread = std::jthread([job, work = std::move(work)] {
    Emit emit = [out = job->out](std::string_view chunk) { out->Append(chunk); };
    base::Status st;
    // An exception leaving a thread function would terminate the process, so it becomes the job's
    // error.
    try {
      st = work(job->ctx, emit);
    } catch (const std::exception& e) {
      st = base::Fail(std::string("job panicked: ") + e.what());
    } catch (...) {
      st = base::Fail("job panicked");
    }
    {
      std::lock_guard jl(job->mu);
      if (!st) job->err = st.error();
      // Kill may have set "killed" already, and that status stands. Otherwise a cancellation is
      // recognised by its message text, so an error that wraps it still counts.
      if (job->status == kRunning) {
        bool canceled = !st && st.error().Message().find("context canceled") != std::string::npos;
        job->status = canceled ? "killed" : "done";
      }
    }
    job->cv.notify_all();
    job->out->Finish();
    job->cancel();
    job->finished.store(true);
  });
  return job->id;
}

base::Result<std::string> JobManager::Output(const base::ContextPtr& ctx, std::string_view id,
                                             bool wait, base::Clock::duration timeout) {
  auto job = Find(id);
  if (!job) {
    return base::Fail(
        fmt::format("unknown job {}; use job_list to see your jobs", base::Quote(id)));
  }
  uint64_t wake_id = 0;
  const bool cancellable = wait && ctx && ctx != base::Background();
  if (cancellable) {
    // Registered before the job lock is taken: a context that is already
    // done runs the callback right here.
    wake_id = ctx->OnCancel([job] {
      // Taking the job lock keeps the notification from falling between the waiter's check of ctx
      // and its wait, where it would be lost.
      std::lock_guard jl(job->mu);
      job->cv.notify_all();
    });
  }
  std::unique_lock jl(job->mu);
  if (wait) {
    const bool limited = timeout > base::Clock::duration::zero();
    // Fixed once, so early wakeups do not extend the total wait.
    const auto deadline = base::Clock::now() + timeout;
    while (job->status == kRunning) {
      if (cancellable && ctx->Done()) {
        // The callback needs this lock, so it is released before the callback is removed.
        jl.unlock();
        ctx->RemoveOnCancel(wake_id);
        return base::Fail(ctx->Err());
      }
      if (!limited) {
        job->cv.wait(jl);
      } else if (job->cv.wait_until(jl, deadline) == std::cv_status::timeout) {
        // A timeout is no error: the output so far is returned, with the status still "running".
        break;
      }
    }
  }

  // Read and advanced under the job lock, so two concurrent readers do not receive the same bytes.
  auto slice = job->out->ReadFrom(job->read);
  std::string text;
  if (slice.Cut(job->read)) {
    std::string path = job->out->Path();
    if (!path.empty()) text = "full output saved to " + path + "\n";
    text += "\xE2\x80\xA6(truncated to tail)\n";
  }
  text += slice.bytes;
  // Bytes that were cut count as read too; later calls do not return to them.
  job->read = slice.end;
  // A killed job's error is left out, as the status already tells it. Trailing newlines are then
  // dropped, so "a\n\n" ends as "a\n[status: done]".
  if (job->err && job->status != "killed") text += "\n[error: " + job->err.Message() + "]";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += "\n[status: " + job->status + "]";
  jl.unlock();
  if (cancellable) ctx->RemoveOnCancel(wake_id);
  return text;
}

base::Status JobManager::Kill(std::string_view id, std::string_view reason) {
  auto job = Find(id);
  if (!job) return base::Fail(fmt::format("unknown job {}", base::Quote(id)));
  {
    // Marked before the cancellation, so the work cannot settle in between
    // and lose the reason.
    std::lock_guard jl(job->mu);
    if (job->status == kRunning) {
      job->status = "killed";
      if (!reason.empty()) {
        // Starts the note on a new line when there is output before it.
        if (job->out->Size() > 0) job->out->Append("\n");
        job->out->Append(fmt::format("[killed: {}]\n", reason));
      }
    }
  }
  // Also reached for settled jobs, so the cancel function must bear repeated calls; the worker and
  // Close call it as well.
  job->cancel();
  job->cv.notify_all();
  return base::Ok();
}

std::string JobManager::List() const {
  std::lock_guard lock(mu_);
  if (order_.empty()) return "no background jobs";
  std::string out;
  for (const auto& job : order_) {
    std::lock_guard jl(job->mu);
    if (!out.empty()) out += '\n';
    // Padded into columns, as in "job_1  stream  running  make".
    out += fmt::format("{}  {:<7} {:<8} {}", job->id, job->kind, job->status,
                       job->descr.empty() ? "-" : job->descr);
  }
  return out;
}

int JobManager::ActiveCount() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& job : order_) {
    std::lock_guard jl(job->mu);
    n += job->status == kRunning;
  }
  return n;
}

bool JobManager::NeedsAttention() const {
  std::lock_guard lock(mu_);
  for (const auto& job : order_) {
    std::lock_guard jl(job->mu);
    // Killed jobs do not count, even with unread output.
    if (job->status == "done" && job->read < job->out->Size()) return true;
  }
  return false;
}

void JobManager::Close() {
  std::lock_guard close_lock(close_mu_);
  std::vector<std::shared_ptr<Job>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Copied so that the joins below run without the manager lock, which a job's work may need if
    // it calls the manager while ending.
    all = order_;
  }
  // All are cancelled before the first join, so the jobs wind down side by side and not one after
  // another.
  for (auto& job : all) job->cancel();
  for (auto& job : all) {
    if (!job->thread.joinable()) continue;
    // Only if the last owner of the manager was a job's own work.
    if (job->thread.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself; its closure still holds the job, so detaching leaves the data
      // valid.
      job->thread.detach();
    } else {
      job->thread.join();
    }
  }
}

}  // namespace qx::tools
