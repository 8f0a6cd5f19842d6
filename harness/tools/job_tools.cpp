/*
 * Adapts the job manager to the tool interface: each handler decodes its JSON arguments, makes one
 * JobManager call and turns the outcome into a text result or passes the error on.
 * RegisterJobTools binds the handlers to a shared manager under their tool names.
 */
#include "harness/tools/job_tools.h"

#include <fmt/format.h>

#include "base/json.h"

namespace qx::tools {

base::Result<Result> JobOutputTool(JobManager& jobs, const base::ContextPtr& ctx,
                                   std::string_view args) {
  std::string job_id;
  bool wait = false;
  long long timeout_ms = 0;
  auto st = DecodeJSON(args, [&](const base::Json& j) -> base::Status {
    if (auto s = base::JsonGet(j, "job_id", job_id); !s) return s;
    if (auto s = base::JsonGet(j, "wait", wait); !s) return s;
    return base::JsonGet(j, "timeout_ms", timeout_ms);
  });
  if (!st) return base::Fail(st.error());
  base::Clock::duration timeout = kJobOutputDefaultWait;
  // Zero and negative values keep the 30 s default, so Output never gets the non-positive timeout
  // that would make it wait without limit.
  if (timeout_ms > 0) {
    // Compared in milliseconds before converting, so a huge value cannot overflow the clock's
    // finer unit: 900000 exceeds 600000 and becomes 600 s.
    timeout = timeout_ms > std::chrono::milliseconds(kJobOutputMaxWait).count()
                  ? base::Clock::duration(kJobOutputMaxWait)
                  : std::chrono::milliseconds(timeout_ms);
  }
  auto text = jobs.Output(ctx, job_id, wait, timeout);
  if (!text) return base::Fail(text.error());
  return TextResult(std::move(*text));
}

base::Result<Result> JobListTool(JobManager& jobs, const base::ContextPtr&, std::string_view) {
  return TextResult(jobs.List());
}

base::Result<Result> JobKillTool(JobManager& jobs, const base::ContextPtr&, std::string_view args) {
  std::string job_id, reason;
  auto st = DecodeJSON(args, [&](const base::Json& j) -> base::Status {
    if (auto s = base::JsonGet(j, "job_id", job_id); !s) return s;
    return base::JsonGet(j, "reason", reason);
  });
  if (!st) return base::Fail(st.error());
  // Returns without waiting for the work to end, hence the wording of the reply.
  if (auto killed = jobs.Kill(job_id, reason); !killed) return base::Fail(killed.error());
  return TextResult(fmt::format(
      "kill request accepted for {}; it settles as killed once it actually stops", job_id));
}

void RegisterJobTools(Registry& registry, std::shared_ptr<JobManager> jobs) {
  // Capturing by reference is enough here, as `bind` is used only within this call; each handler
  // it returns copies the shared_ptr and so keeps the manager alive.
  auto bind = [&jobs](auto fn) -> Handler {
    return [jobs, fn](const base::ContextPtr& ctx, std::string_view args) {
      return fn(*jobs, ctx, args);
    };
  };
  registry.Register("job_output", bind(JobOutputTool));
  registry.Register("job_list", bind(JobListTool));
  registry.Register("job_kill", bind(JobKillTool));
}

}  // namespace qx::tools
