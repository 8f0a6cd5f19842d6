// The goal runner: a human turn followed by automatic continuation rounds.
#include <fmt/format.h>

#include "harness/agent/agent.h"

namespace qx::agent {

void Agent::SetGoals(std::shared_ptr<GoalState> goals) {
  std::lock_guard lock(mu_);
  goals_ = std::move(goals);
}

// Returns a shared copy, so the state stays alive for the caller even if SetGoals replaces it.
std::shared_ptr<GoalState> Agent::Goals() const {
  std::lock_guard lock(mu_);
  return goals_;
}

// Continuation starts only after the human turn has finished; a failed or paused turn returns at
// once with an error status and no text.
GoalRunResult Agent::RunAutoGoal(const base::ContextPtr& ctx, std::string text) {
  GoalRunResult out;
  auto first = RunTurn(ctx, std::move(text), /*human=*/true);
  if (!first) {
    out.status = base::Fail(first.error());
    return out;
  }
  if (first->paused) {
    out.status = base::Fail(MakePausedError(std::move(*first->paused)));
    return out;
  }
  return ContinueGoal(ctx, std::move(first->text));
}

GoalRunResult Agent::ContinueGoal(const base::ContextPtr& ctx, std::string text) {
  GoalRunResult out;
  out.text = std::move(text);
  // Fetched once, so a later SetGoals does not affect a run in progress. A null pointer skips the
  // loop and returns the text unchanged.
  std::shared_ptr<GoalState> goals = Goals();
  while (goals) {
    if (ctx->Done()) {
      out.status = base::Fail(ctx->Err());
      return out;
    }
    // The round is counted before its turn runs, so a failed or cancelled round still uses one up.
    // On those exits out.text keeps the previous turn's answer.
    std::optional<GoalRound> round = goals->BeginRound();
    if (!round) break;
    Emit("goal", fmt::format("continuation round {}/{}", round->round, round->limit));
    auto r = RunTurn(ctx, GoalContinuationPrompt(round->round, round->limit, round->objective),
                     /*human=*/false);
    if (!r) {
      // An interrupted round ends the run quietly with what was said last.
      if (base::Is(r.error(), base::kCanceled) || base::Is(r.error(), base::kDeadlineExceeded) ||
          ctx->Done()) {
        return out;
      }
      out.status = base::Fail(r.error());
      return out;
    }
    if (r->paused) {
      out.status = base::Fail(MakePausedError(std::move(*r->paused)));
      return out;
    }
    out.text = std::move(r->text);
  }
  return out;
}

}  // namespace qx::agent
