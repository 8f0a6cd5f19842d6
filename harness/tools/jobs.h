// Background jobs of one agent: shell commands started in the background or
// handed over when they outlived their time limit.
//
// A job runs its work on a thread of its own with a context of its own
// (derived from no tool call, so it outlives the call that started it). Its
// output is an OutputSpool: the last 64 KiB in memory and the whole stream in
// an artifact file once it is longer. How far the model has read is an
// absolute offset into that stream; when more than the kept tail is unread,
// a read shows the tail with a pointer to the file.
//
// Status: "running" from StartStream; "killed" at Kill (at once) or when the
// work ends with a cancellation; otherwise "done" when the work ends. Settled
// jobs stay listed for the life of the manager.
//
// Close (and the destructor) cancels every running job and waits for all of
// them: a shell job's cancellation interrupts its command's whole process
// group and kills it after the grace, so no job outlives the manager.
//
// Thread safety: every method may be called from any thread. The manager's
// mutex guards the table; each job has its own mutex and condition variable
// guarding its status, error and read offset (its output has its own lock).
// The manager lock is taken before a job lock, never the other way round.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/artifacts.h"

namespace qx::tools {

// Appends a chunk to the job's output.
using Emit = std::function<void(std::string_view)>;
// A job's work: runs until done or until ctx is cancelled.
using JobWork = std::function<base::Status(const base::ContextPtr& ctx, const Emit& emit)>;

class JobManager {
 public:
  JobManager() = default;
  // Close().
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // Starts a "stream" job and returns its id ("job_<n>", n from 1). Its
  // output is `out` when given (a shell command handed over keeps the spool
  // it has been writing), else a spool kept in memory only. Fails once the
  // manager is closed.
  base::Result<std::string> StartStream(std::string_view descr, JobWork work,
                                        std::shared_ptr<OutputSpool> out = nullptr);

  // The output since the previous read, then "\n[status: <status>]". With
  // `wait`, first blocks while the job runs, until `timeout` (when positive)
  // passes or ctx ends (its error is returned).
  base::Result<std::string> Output(const base::ContextPtr& ctx, std::string_view id, bool wait,
                                   base::Clock::duration timeout);

  // Cancels the job. A running job becomes "killed" at once; a non-empty
  // reason is recorded in its output. Killing a settled job changes nothing.
  base::Status Kill(std::string_view id, std::string_view reason);

  // One line per job, oldest first, or "no background jobs".
  std::string List() const;

  // Jobs still running.
  int ActiveCount() const;

  // Some job is done and its output has not been read to the end.
  bool NeedsAttention() const;

  // Cancels every running job and waits until all have ended. Later
  // StartStream calls fail. Idempotent.
  void Close();

 private:
  struct Job;
  std::shared_ptr<Job> Find(std::string_view id) const;
  void JoinFinishedLocked();

  std::mutex close_mu_;  // one Close at a time
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
  std::vector<std::shared_ptr<Job>> order_;  // start order
  int seq_ = 0;
  bool closed_ = false;
};

}  // namespace qx::tools
