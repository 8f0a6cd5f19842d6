/*
 * Turns blocking calls from agent threads into forms that another thread answers. The request
 * methods build a question list and hand it to Ask, which posts it with a one-slot reply queue and
 * sleeps until an outcome arrives or a context ends; the outcome is then mapped to that call's
 * result type. mu_ guards detached_ and posting_, through which Detach shuts out new posts and
 * waits for running ones.
 */
#include "harness/tui/tui_host.h"

#include "base/json_value.h"

namespace qx::tui {

TuiHost::TuiHost(base::ContextPtr life, Post post)
    : life_(std::move(life)), post_(std::move(post)) {}

void TuiHost::Detach() {
  std::unique_lock lock(mu_);
  detached_ = true;
  // Waiting releases mu_, so a thread coming back from post_ can lock it and lower posting_. Only
  // posts are waited for: callers already waiting for a reply end with their contexts.
  cv_.wait(lock, [&] { return posting_ == 0; });
}

std::optional<FormOutcome> TuiHost::Ask(const base::ContextPtr& ctx,
                                        std::vector<tools::Question> qs, std::string head,
                                        base::Error* err) {
  // One context for the whole wait: it ends with the caller's or the chat's.
  auto [wait_ctx, cancel] = base::WithCancel(ctx ? ctx : base::Background());
  const uint64_t life_reg = life_ ? life_->OnCancel(cancel) : 0;
  auto reply = std::make_shared<base::BoundedQueue<FormOutcome>>(1);
  // Closing the queue ends the wait below; an answer already in it is kept.
  const uint64_t reply_reg = wait_ctx->OnCancel([reply] { reply->Close(); });

  bool posted = false;
  {
    std::unique_lock lock(mu_);
    if (!detached_) {
      ++posting_;
      // post_ may block on a full queue, so it runs unlocked; holding mu_ would keep other
      // requests and Detach out meanwhile. posting_ stands in for the lock.
      lock.unlock();
      posted = post_(HostRequest{std::move(qs), std::move(head), reply}, wait_ctx);
      lock.lock();
      --posting_;
      cv_.notify_all();
    }
  }
  std::optional<FormOutcome> out;
  if (posted) out = reply->Pop();
  if (!out) {
    // Read before cancel() below, which would otherwise show up as the reason. A detached host can
    // get here with a live context, hence the kCanceled fallback.
    base::Error e = wait_ctx->Err();
    *err = e ? e : base::kCanceled;
  }
  if (reply_reg != 0) wait_ctx->RemoveOnCancel(reply_reg);
  if (life_reg != 0) life_->RemoveOnCancel(life_reg);
  cancel();
  // A form answered from now on finds the queue closed and its answer is
  // dropped.
  reply->Close();
  return out;
}

base::Result<tools::Answers> TuiHost::AskUser(const base::ContextPtr& ctx,
                                              const std::vector<tools::Question>& questions) {
  base::Error err;
  auto out = Ask(ctx, questions, "", &err);
  if (!out) return base::Fail(err);
  if (out->dismissed) return base::Fail(std::string(kDismissedQuestions));
  return std::move(out->answers);
}

tools::ApproveDecision TuiHost::ApproveTool(const base::ContextPtr& ctx, std::string_view tool,
                                            std::string_view args) {
  base::Error err;
  auto out = Ask(ctx, ToolApprovalQuestions(tool, args), std::string(kToolApprovalHead), &err);
  // Without an outcome the default decision is returned, which refuses.
  if (!out) return {};
  return ToolApprovalDecision(*out);
}

tools::PlanDecision TuiHost::ApprovePlan(const base::ContextPtr& ctx, std::string_view plan) {
  base::Error err;
  auto out = Ask(ctx, PlanApprovalQuestions(plan), std::string(kPlanApprovalHead), &err);
  if (!out) return {};
  return PlanApprovalDecision(*out);
}

tools::EscalationDecision TuiHost::ApproveEscalation(const base::ContextPtr& ctx,
                                                     std::string_view tool, std::string_view path,
                                                     std::string_view permission,
                                                     std::string_view justification) {
  base::Error err;
  auto out = Ask(ctx, EscalationQuestions(tool, path, permission, justification),
                 std::string(kEscalationHead), &err);
  if (!out) return {};
  return EscalationDecisionOf(*out, tool, path);
}

}  // namespace qx::tui
