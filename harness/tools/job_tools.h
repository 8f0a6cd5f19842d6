// The job tools of one agent: job_output, job_list and job_kill, on the
// agent's own JobManager.
//
// Thread safety: the handlers may run on several threads at once; the
// manager is thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/jobs.h"
#include "harness/tools/registry.h"
#include "harness/tools/result.h"

namespace qx::tools {

inline constexpr std::chrono::seconds kJobOutputDefaultWait{30};
inline constexpr std::chrono::seconds kJobOutputMaxWait{600};

void RegisterJobTools(Registry& registry, std::shared_ptr<JobManager> jobs);

// The handlers, for callers without a registry.
base::Result<Result> JobOutputTool(JobManager& jobs, const base::ContextPtr& ctx,
                                   std::string_view args);
base::Result<Result> JobListTool(JobManager& jobs, const base::ContextPtr& ctx,
                                 std::string_view args);
base::Result<Result> JobKillTool(JobManager& jobs, const base::ContextPtr& ctx,
                                 std::string_view args);

}  // namespace qx::tools
