/*
 * Lets the model ask for plan mode and leave it with an approved plan, with the user deciding
 * through the host. Each tool decodes and checks its arguments, looks at the agent's plan-mode
 * flag, then goes through a short-lived AgentPlanController that asks the host and flips the flag
 * on approval. Bad arguments come back as failures, while refusals and calls in the wrong mode
 * come back as text results that tell the model how to go on.
 */
#include "harness/agent/plan_tools.h"

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/strings.h"
#include "harness/agent/agent.h"

namespace qx::agent {

bool AgentPlanController::InPlanMode() { return agent_.InPlanMode(); }

tools::PlanDecision AgentPlanController::SubmitPlan(const base::ContextPtr& ctx,
                                                    std::string_view plan) {
  // Fetched once, so the null check and the call below use the same host.
  auto host = agent_.Host();
  if (!host) return {false, "no host available to review the plan"};
  tools::PlanDecision d = host->ApprovePlan(ctx, plan);
  // A refusal leaves the flag alone, so the agent goes on planning.
  if (d.approved) agent_.SetPlanMode(false);
  return d;
}

tools::EnterDecision AgentPlanController::RequestEnterPlanMode(const base::ContextPtr& ctx,
                                                               std::string_view reason) {
  auto host = agent_.Host();
  if (!host) return {false, "no host available for approval"};
  tools::Question q;
  q.id = std::string(kEnterPlanQuestionID);
  q.header = "计划模式";
  q.question = "模型请求进入计划模式，先只读调研再呈交实施计划供你审批。理由：\n" + std::string(reason);
  q.options = {{std::string(kEnterPlanAccept), "切换到计划模式：改动类工具被硬拦截，直到计划批准"},
               {std::string(kEnterPlanDecline), "不进入计划模式，按当前方式继续执行"}};
  auto answers = host->AskUser(ctx, {q});
  // Failing to ask counts as a refusal: plan mode stays off and the error text travels in the
  // message.
  if (!answers) {
    return {false, fmt::format("no interactive user available ({})", answers.error().Message())};
  }
  std::string answer;
  if (auto it = answers->find(q.id); it != answers->end()) {
    // The answer may be a plain string or a list, of which the first entry counts. Any other
    // shape, like a missing id, leaves answer empty and ends as a decline.
    const base::Json& v = it->second;
    if (v.is_string()) {
      answer = v.get<std::string>();
    } else if (v.is_array() && !v.empty() && v.front().is_string()) {
      answer = v.front().get<std::string>();
    }
  }
  std::string_view a = base::TrimSpace(answer);
  // The empty message marks a decline without feedback; EnterPlanModeTool then reports "no reason
  // given".
  if (a.empty() || a == kEnterPlanDecline) return {false, ""};
  // The option label doubles as the answer value, so the text shown to the user and the text
  // compared here must be the same constant.
  if (a == kEnterPlanAccept) {
    agent_.SetPlanMode(true);
    return {true, ""};
  }
  // Text that matches neither option is the user's own wording. An answer such as "later" refuses
  // the request and is handed to the model as feedback.
  return {false, std::string(a)};
}

namespace {

base::Result<tools::Result> EnterPlanModeTool(Agent& agent, const base::ContextPtr& ctx,
                                              std::string_view args) {
  std::string reason;
  auto st = tools::DecodeJSON(
      args, [&](const base::Json& j) { return base::JsonGet(j, "reason", reason); });
  if (!st) return base::Fail(st.error());
  // r is a view into reason, which therefore has to live until the request below returns.
  std::string_view r = base::TrimSpace(reason);
  if (r.empty()) {
    return base::Fail(
        "reason is required: one or two sentences on why this task warrants a plan first");
  }
  // Checked before the host is involved, so the user is not asked about a mode that is already on.
  if (agent.InPlanMode()) {
    return tools::TextResult(
        "Already in plan mode. Investigate with read-only tools and present your plan with "
        "exit_plan_mode.");
  }
  AgentPlanController controller(agent);
  tools::PlanModeEnterer& enterer = controller;
  tools::EnterDecision d = enterer.RequestEnterPlanMode(ctx, r);
  if (d.entered) {
    return tools::TextResult(
        "The user approved entering plan mode. From now on investigate freely but change nothing "
        "— mutating tools (write/edit/bash/ralph/workflow) are rejected outright. Present your "
        "implementation plan with exit_plan_mode and wait for approval before executing it.");
  }
  return tools::TextResult("The user declined plan mode. Feedback: " +
                           (d.message.empty() ? std::string("no reason given") : d.message) +
                           "\n\nContinue executing the task directly.");
}

base::Result<tools::Result> ExitPlanModeTool(Agent& agent, const base::ContextPtr& ctx,
                                             std::string_view args) {
  std::string plan;
  auto st =
      tools::DecodeJSON(args, [&](const base::Json& j) { return base::JsonGet(j, "plan", plan); });
  if (!st) return base::Fail(st.error());
  std::string_view p = base::TrimSpace(plan);
  if (p.empty()) {
    return base::Fail(
        "plan is required (the COMPLETE plan as markdown, starting with a # heading)");
  }
  // Trimming came first, so leading blank lines do no harm. One # is enough to pass, which means
  // "## Steps" is accepted as well.
  if (!p.starts_with("#")) {
    return base::Fail("the plan must be markdown starting with a # heading that names it");
  }
  // The agent's own flag: a sub-agent follows the root's plan mode but is
  // never in it itself, so it cannot end it.
  if (!agent.InPlanMode()) {
    return tools::TextResult("not in plan mode; exit_plan_mode is only usable in plan mode");
  }
  // SubmitPlan would report a missing host as a refusal, and its text would then be presented
  // below as the user's feedback.
  if (!agent.Host()) return tools::TextResult("no host available to review the plan");
  AgentPlanController controller(agent);
  tools::PlanDecision d = controller.SubmitPlan(ctx, p);
  if (d.approved) {
    return tools::TextResult(
        "The user approved the plan. You are now out of plan mode — carry out the plan from your "
        "next step.");
  }
  // Feedback made of blanks is treated like none, so the model still gets an instruction to act
  // on.
  std::string feedback(base::TrimSpace(d.feedback));
  if (feedback.empty()) {
    feedback =
        "The user kept planning without written feedback. Ask what to adjust or revise the plan.";
  }
  return tools::TextResult("The plan was NOT approved. The user's feedback:\n\n" + feedback +
                           "\n\nRevise the plan and present it again with exit_plan_mode.");
}

}  // namespace

void RegisterEnterPlanMode(tools::Registry& reg, Agent& agent) {
  Agent* a = &agent;
  reg.Register("enter_plan_mode", [a](const base::ContextPtr& ctx, std::string_view args) {
    return EnterPlanModeTool(*a, ctx, args);
  });
}

void RegisterExitPlanMode(tools::Registry& reg, Agent& agent) {
  Agent* a = &agent;
  // The body runs at each call of the tool, so plan mode and host are read then and not at
  // registration.
  reg.Register("exit_plan_mode", [a](const base::ContextPtr& ctx, std::string_view args) {
    return ExitPlanModeTool(*a, ctx, args);
  });
}

}  // namespace qx::agent
