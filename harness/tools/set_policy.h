// The set_policy tool: the model asks the user to change this session's
// file-system policy. The model only gives a reason; the user picks one of
// fixed presets (keep, workspace access, full access), so the model never
// names a policy itself. The change lasts for the session only.
//
// Registered only for the agent that talks directly with the human.
// Thread safety: the handler may run on any thread; the policy and the host
// serialise themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/fspolicy.h"
#include "harness/tools/host.h"
#include "harness/tools/registry.h"
#include "harness/tools/result.h"

namespace qx::tools {

struct SetPolicyDeps {
  std::shared_ptr<FsPolicy> fs;
  // The agent's current host; an empty function or a null host means none.
  std::function<std::shared_ptr<Host>()> host;
  // Applies a policy text to the session (the settings record in memory and
  // the policy's flags). Empty: only the flags, through FsPolicy::SetPolicy.
  std::function<void(const std::string& policy)> apply;
};

// The question's option labels, in the order offered.
inline constexpr std::string_view kKeepPolicyLabel = "保持当前 policy";
inline constexpr std::string_view kWorkspacePolicyLabel = "工作区访问（write-workspace）";
inline constexpr std::string_view kFullAccessLabel = "完全访问（off）";

base::Result<Result> SetPolicyTool(const SetPolicyDeps& deps, const base::ContextPtr& ctx,
                                   std::string_view args);

void RegisterSetPolicy(Registry& registry, SetPolicyDeps deps);

}  // namespace qx::tools
