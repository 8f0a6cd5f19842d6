// Plan mode's two tools and the plan controller of an agent.
//
// In plan mode the agent may investigate but not change anything: the turn
// loop refuses the mutating tools before they run. The model can ask to
// switch plan mode on (enter_plan_mode, root agent only; the user decides
// through the host) and leaves it only by presenting a complete plan that
// the user approves (exit_plan_mode). A refused plan keeps plan mode on and
// hands the user's feedback back to the model.
//
// Threads. The controller and the tools may be called from any thread; they
// hold no lock while the host asks the user.
#pragma once

#include <string_view>

#include "harness/tools/host.h"
#include "harness/tools/registry.h"

namespace qx::agent {

class Agent;

// The question enter_plan_mode asks, and its two answers.
inline constexpr std::string_view kEnterPlanQuestionID = "enter_plan_mode";
inline constexpr std::string_view kEnterPlanAccept = "进入计划模式";
inline constexpr std::string_view kEnterPlanDecline = "直接执行";

// The plan controller of one agent: its own plan-mode flag and its current
// host. `agent` must outlive the controller.
class AgentPlanController : public tools::PlanController, public tools::PlanModeEnterer {
 public:
  explicit AgentPlanController(Agent& agent) : agent_(agent) {}

  bool InPlanMode() override;
  // Asks the host; an approval switches plan mode off.
  tools::PlanDecision SubmitPlan(const base::ContextPtr& ctx, std::string_view plan) override;
  // Asks the host whether to switch plan mode on; an acceptance switches it
  // on. `message` is the user's feedback on a refusal.
  tools::EnterDecision RequestEnterPlanMode(const base::ContextPtr& ctx,
                                            std::string_view reason) override;

 private:
  Agent& agent_;
};

// enter_plan_mode (root only) and exit_plan_mode (every agent) on the
// agent's plan controller. `agent` must outlive the registry.
void RegisterEnterPlanMode(tools::Registry& reg, Agent& agent);
void RegisterExitPlanMode(tools::Registry& reg, Agent& agent);

}  // namespace qx::agent
