// ask_user_question: structured questions to the human through the agent's
// host, and the refusing form that agents without a human get.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/host.h"
#include "harness/tools/registry.h"
#include "harness/tools/result.h"

namespace qx::tools {

inline constexpr size_t kMaxQuestions = 4;
inline constexpr size_t kMaxQuestionOptions = 4;

// The host is looked up at each call (a front end may replace it).
using HostLookup = std::function<std::shared_ptr<Host>()>;

base::Result<Result> AskUserQuestionTool(const HostLookup& host, const base::ContextPtr& ctx,
                                         std::string_view args);

void RegisterAskUserQuestion(Registry& registry, HostLookup host);
// Every call fails with `refusal`.
void RegisterRefusingAskUserQuestion(Registry& registry, std::string refusal);

}  // namespace qx::tools
