// The Host: the only channel from an agent and its tools to a person.
//
// Every front end (one-shot console, terminal chat, the service, the WeChat
// daemon) implements Host. Host operations are called from several tool
// threads at once (read-only tools run in parallel, sub-agents run on their
// own threads); implementations serialise their own user interaction. No
// caller holds a lock while it waits on a host.
//
// A DeferredHost can say that interactions are deferred right now: questions
// (and approvals in approve-each mode) then pause the turn instead of being
// asked synchronously, and the caller answers later through the agent's
// Resume.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "harness/tools/result.h"

namespace qx::tools {

struct Option {
  std::string label;
  std::string description;  // omitted from JSON when empty
};

// A question as the ask_user_question tool receives it.
struct Question {
  std::string id;
  std::string question;
  std::string header;           // omitted from JSON when empty
  std::vector<Option> options;  // omitted from JSON when empty
  bool multi_select = false;    // omitted from JSON when false
};

// JSON form with the keys id, question, header, options (label,
// description), multi_select.
base::Json QuestionToJson(const Question& q);
// Reads the keys above; other keys are ignored. Fails only on wrong types:
// which fields are required is the asking tool's rule.
base::Result<Question> QuestionFromJson(const base::Json& j);

struct EscalationDecision {
  bool approved = false;
  // A folder to grant for the rest of the session, or empty.
  std::string grant_dir;
};

struct ApproveDecision {
  bool approved = false;
  std::string feedback;
};

// The answer of a plan review.
struct PlanDecision {
  bool approved = false;
  std::string feedback;
};

class Host {
 public:
  virtual ~Host() = default;

  // A sandbox escalation: `permission` is the mode asked for (for example
  // "danger-full-access"), `path` the resource the tool wanted.
  virtual EscalationDecision ApproveEscalation(const base::ContextPtr& ctx, std::string_view tool,
                                               std::string_view path, std::string_view permission,
                                               std::string_view justification) = 0;
  virtual PlanDecision ApprovePlan(const base::ContextPtr& ctx, std::string_view plan) = 0;
  virtual ApproveDecision ApproveTool(const base::ContextPtr& ctx, std::string_view tool,
                                      std::string_view args) = 0;
  virtual base::Result<Answers> AskUser(const base::ContextPtr& ctx,
                                        const std::vector<Question>& questions) = 0;
  // Agent events (kind, detail); must not block for long.
  virtual void NotifyEvent(std::string_view kind, std::string_view detail) = 0;
};

class DeferredHost : public Host {
 public:
  // True while questions and approve-each approvals must pause the turn
  // instead of being asked now.
  virtual bool DeferInteractions() = 0;
};

// The host used when a front end gives none: nobody can answer questions,
// approvals follow `auto_approve`.
class NoopHost : public Host {
 public:
  explicit NoopHost(bool auto_approve = false,
                    std::function<void(std::string_view, std::string_view)> on_event = nullptr)
      : auto_approve_(auto_approve), on_event_(std::move(on_event)) {}

  EscalationDecision ApproveEscalation(const base::ContextPtr& ctx, std::string_view tool,
                                       std::string_view path, std::string_view permission,
                                       std::string_view justification) override;
  PlanDecision ApprovePlan(const base::ContextPtr& ctx, std::string_view plan) override;
  ApproveDecision ApproveTool(const base::ContextPtr& ctx, std::string_view tool,
                              std::string_view args) override;
  base::Result<Answers> AskUser(const base::ContextPtr& ctx,
                                const std::vector<Question>& questions) override;
  void NotifyEvent(std::string_view kind, std::string_view detail) override;

  bool auto_approve() const { return auto_approve_; }

 private:
  const bool auto_approve_;
  const std::function<void(std::string_view, std::string_view)> on_event_;
};

// What the plan-mode tools need from their agent: the mode and the review of
// a submitted plan.
class PlanController {
 public:
  virtual ~PlanController() = default;
  virtual bool InPlanMode() = 0;
  virtual PlanDecision SubmitPlan(const base::ContextPtr& ctx, std::string_view plan) = 0;
};

// The outcome of asking to enter plan mode.
struct EnterDecision {
  bool entered = false;
  std::string message;
};

// A plan controller that can also switch plan mode on at the model's request.
class PlanModeEnterer {
 public:
  virtual ~PlanModeEnterer() = default;
  virtual EnterDecision RequestEnterPlanMode(const base::ContextPtr& ctx,
                                             std::string_view reason) = 0;
};

}  // namespace qx::tools
