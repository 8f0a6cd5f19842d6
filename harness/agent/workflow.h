// The workflow tool: a short script that fans work out to many sub-agents.
//
// Each call builds a fresh interpreter and run context. The script reaches
// the rest of the program only through the host functions agent, parallel,
// pipeline, phase and log and the `args` global. Every sub-agent is a
// foreground child of the calling agent started through the Manager; at
// most kWorkflowGate run at once and at most kWorkflowCap start per call.
// When the call ends, sub-agents the script started but never awaited are
// cancelled and waited for, so nothing it started outlives it.
//
// Threads. The script runs on the tool call's thread; each promise a host
// function returns runs on a worker of the interpreter; sub-agent turns run
// with the script lock released.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "harness/agent/agent.h"
#include "harness/agent/subagents.h"

namespace qx::agent {

inline constexpr int kWorkflowGate = 8;
inline constexpr int kWorkflowCap = 64;
// The engine's budget for one workflow script: loop iterations and calls,
// and bytes of strings and arrays built over the whole run.
inline constexpr int64_t kWorkflowMaxSteps = 20'000'000;
inline constexpr size_t kWorkflowMaxAllocBytes = size_t{256} << 20;

inline constexpr std::string_view kSchemaPromptSuffix =
    "\n\n(End your final message with a single JSON object — no prose around it — satisfying "
    "the requested schema.)";

// Checks a value against the small schema language of agent() opts.schema:
// type, properties, required, additionalProperties, items, enum, const,
// oneOf (and description). An empty schema accepts everything. The error
// says why the value failed.
base::Status ValidateSchema(const base::Json& value, const base::Json& schema);

// The answer object in a final text: the whole text, then each fenced
// block, then the first balanced object; the first candidate that decodes,
// passes the schema and is an object. Null when there is none.
base::Json ExtractAnswer(std::string_view text, const base::Json& schema);

// The workflow handler for `caller`, whose sub-agents the manager starts.
base::Result<tools::Result> RunWorkflow(Manager& mgr, Agent& caller, const base::ContextPtr& ctx,
                                        std::string_view args);

// Registers the workflow tool for `agent`. The manager must outlive the
// registry.
void RegisterWorkflowTool(tools::Registry& reg, Manager& mgr, Agent& agent);

}  // namespace qx::agent
