// The chat's Host: the agent's questions, tool approvals, plan reviews and
// sandbox escalations become forms on the chat screen.
//
// A request is posted to the chat's message queue with a one-slot reply
// queue and the calling thread waits for the reply. When the caller's
// context ends, or the chat's own life context ends, while posting or
// waiting, the wait stops: a question gets the context's error and an
// approval is refused. The form may still be answered later; that answer
// lands in the abandoned reply queue and is dropped.
//
// Every method may be called from any agent or tool thread, several at
// once. The chat calls Detach before it goes away; from then on requests
// are refused at once and no call reaches the chat.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "harness/tools/host.h"
#include "harness/tui/form.h"

namespace qx::tui {

// What the chat receives: the form to open and where its outcome goes.
struct HostRequest {
  std::vector<tools::Question> questions;
  std::string head;
  std::shared_ptr<base::BoundedQueue<FormOutcome>> reply;
};

class TuiHost : public tools::Host {
 public:
  // post: hands a request to the chat's queue, giving up when ctx ends;
  // false when it was not queued. life: the chat's context.
  using Post = std::function<bool(HostRequest, const base::ContextPtr& ctx)>;
  TuiHost(base::ContextPtr life, Post post);

  tools::EscalationDecision ApproveEscalation(const base::ContextPtr& ctx, std::string_view tool,
                                              std::string_view path, std::string_view permission,
                                              std::string_view justification) override;
  tools::PlanDecision ApprovePlan(const base::ContextPtr& ctx, std::string_view plan) override;
  tools::ApproveDecision ApproveTool(const base::ContextPtr& ctx, std::string_view tool,
                                     std::string_view args) override;
  base::Result<tools::Answers> AskUser(const base::ContextPtr& ctx,
                                       const std::vector<tools::Question>& questions) override;
  void NotifyEvent(std::string_view, std::string_view) override {}

  // Refuses every later request and waits for a post in progress to give
  // up (the chat cancels `life` first, so that is quick).
  void Detach();

 private:
  // The form's outcome; nullopt with *err set when the wait was abandoned.
  std::optional<FormOutcome> Ask(const base::ContextPtr& ctx, std::vector<tools::Question> qs,
                                 std::string head, base::Error* err);

  const base::ContextPtr life_;
  const Post post_;
  std::mutex mu_;
  std::condition_variable cv_;
  int posting_ = 0;
  bool detached_ = false;
};

}  // namespace qx::tui
