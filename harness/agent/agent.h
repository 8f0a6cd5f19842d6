// The Agent: one conversation with the model and its tool loop.
//
// A turn starts with a user message (or with the answers to paused calls),
// calls the model, runs the tool calls it asks for, feeds the results back
// and repeats until the model answers without tool calls, the step limit is
// reached, the turn is cancelled, or calls must wait for an answer from
// outside (the turn pauses and is resumed later).
//
// Threads. A front end runs turns from one thread at a time (a second turn
// while one runs fails with "agent is already running"). Steer,
// EnqueueNotice, IsRunning, CancelTurn, History and every setter may be
// called from any thread. Read-only tool calls of one reply run on up to
// MaxParallelTools threads, so the hooks and the host are called from
// several threads at once and must be safe for that.
//
// Locks. `mu_` (the main lock) guards everything that changes after
// construction except the client, which `client_mu_` guards. Neither lock is
// held across a model call, a tool call, a host question or a hook.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/agent/compact.h"
#include "harness/agent/goals.h"
#include "harness/agent/pause.h"
#include "harness/agent/tasks.h"
#include "harness/llm/client.h"
#include "harness/llm/message.h"
#include "harness/tools/host.h"
#include "harness/tools/registry.h"
#include "harness/tools/result.h"

namespace qx::agent {

inline constexpr char kRootID[] = "agent_root";
inline constexpr char kRootLabel[] = "main";
inline constexpr int kDefaultMaxSteps = 100;
inline constexpr int kDefaultMaxParallel = 8;

// Tool-event statuses.
inline constexpr char kToolRunning[] = "running";
inline constexpr char kToolDone[] = "done";
inline constexpr char kToolError[] = "error";
inline constexpr char kToolDenied[] = "denied";

struct ToolEvent {
  std::string call_id;
  std::string name;
  std::string status;  // running, done, error or denied
  std::string input;   // the arguments text
  std::string output;  // the result text as the model sees it
  std::string err;
  std::string agent_id;  // always the emitting agent's
  std::string label;
};

// Agent events: kind ("tool", "result", "done", "notice", "compact", "plan",
// "todos", "goal", "phase") and a text detail.
using EventHook = std::function<void(std::string_view kind, std::string_view detail)>;
using ToolEventHook = std::function<void(const ToolEvent&)>;
using TextHook = llm::TextHook;
using IdleNoticeHook = std::function<void(const std::string& notice)>;

// How a turn ended: the final text, or the calls it paused on.
struct TurnOutcome {
  std::string text;
  std::optional<PausedTurn> paused;
};

// The model call of one step, with the arguments of llm::Client::ChatStream.
using ModelCall = std::function<base::Result<llm::Message>(
    const base::ContextPtr& ctx, const std::vector<llm::Message>& messages,
    const std::vector<llm::Tool>& tools, const llm::TextHook& on_content,
    const llm::TextHook& on_reasoning, const llm::ToolArgsHook& on_tool_args)>;

// How the goal runner ended: the last final text and the error that ended
// it (success when the goal settled, ran out of rounds or a round was
// cancelled; the context's error when it ended between rounds).
struct GoalRunResult {
  std::string text;
  base::Status status;
};

struct ToolStatsSnapshot {
  int64_t calls = 0;
  std::chrono::nanoseconds time{0};
};

struct AgentOptions {
  std::string id = kRootID;
  std::string label = kRootLabel;
  std::shared_ptr<llm::Client> client;
  // Absent: nothing can be asked and approve-each mode approves nothing
  // through a host (calls run unasked).
  std::shared_ptr<tools::Host> host;
  std::string system_text;
  int max_steps = kDefaultMaxSteps;
  int max_parallel = kDefaultMaxParallel;
  bool human_turn = true;
};

class Agent {
 public:
  explicit Agent(AgentOptions opts);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- Turns ----

  // A turn with a user message; keeps the current human-turn flag. A paused
  // turn comes back as an error carrying a PausedError payload.
  base::Result<std::string> Run(const base::ContextPtr& ctx, std::string text);
  // The same with images: one "text" part and one "image_url" part each.
  base::Result<std::string> RunWithImages(const base::ContextPtr& ctx, std::string text,
                                          const std::vector<tools::Image>& images);
  // Turns that set the human-turn flag and return paused calls as a value.
  base::Result<TurnOutcome> RunTurn(const base::ContextPtr& ctx, std::string text, bool human);
  base::Result<TurnOutcome> RunTurnParts(const base::ContextPtr& ctx, std::vector<llm::Part> parts,
                                         bool human);
  // Continues a paused turn with the answers to its calls. Failures to match
  // the inputs wrap kResumeInputError.
  base::Result<TurnOutcome> Resume(const base::ContextPtr& ctx, std::vector<ResumeInput> inputs);
  // False while running; otherwise whether the last assistant message with
  // tool calls has calls without a result.
  bool HasPausedCalls() const;

  // ---- Goals ----

  // The front ends' way to run a human message: the human turn, then one
  // automatic (non-human) continuation turn after another while the goal is
  // armed, working and below its round limit, each announced by a "goal"
  // event. A failed or paused human turn returns its error at once.
  GoalRunResult RunAutoGoal(const base::ContextPtr& ctx, std::string text);
  // The continuation rounds alone, after a human turn that ended with `text`
  // some other way (a paused turn resumed to its end).
  GoalRunResult ContinueGoal(const base::ContextPtr& ctx, std::string text);
  // The goal state (shared with the harness); null until set.
  void SetGoals(std::shared_ptr<GoalState> goals);
  std::shared_ptr<GoalState> Goals() const;

  // ---- Control ----

  bool IsRunning() const;
  // Cancels the running turn, if any.
  void CancelTurn();
  // Queues a steering text from the user for the next model call.
  void Steer(std::string_view text);
  std::vector<std::string> DrainSteer();
  // Queues a notice for the next model call; while no turn runs the idle
  // notice hook also gets it, on a background task.
  void EnqueueNotice(std::string text);
  // Waits (polling every 100 ms) until no background work is busy, the
  // limit passes or ctx ends; then drops the queued notices.
  void RunAndWaitBackground(const base::ContextPtr& ctx, std::chrono::milliseconds limit);
  // The same wait, keeping the queued notices.
  void WaitBackground(const base::ContextPtr& ctx, std::chrono::milliseconds limit);
  // The queued notices, taken from the queue (front ends that show them
  // before handing them back with EnqueueNotice).
  std::vector<std::string> TakeNotices();

  // ---- History ----

  std::vector<llm::Message> History() const;
  // The content of the newest assistant message, shared rather than copied
  // (empty when there is none): a front end showing the answer as sent
  // holds it once.
  base::SharedText LastAssistantContent() const;
  // Replaces the history: the messages without their system messages, after
  // one system message with `system` (or the current text when empty).
  void RestoreFull(std::vector<llm::Message> messages, std::string system);
  // Leaves only the system message and runs the reset hook (the todo list).
  void Reset();
  // Ignored when empty.
  void SetSystemText(std::string text);
  std::string SystemText() const;
  // Rewrites the model sentence of the system text.
  void UpdateModelIdentity(std::string_view model);

  // ---- Compaction ----

  // Replaces the history by a summary the model writes of it: the system
  // message and one user message "[conversation summary] " + summary.
  // Returns the summary. Refused while a turn runs ("agent is running;
  // compact at an idle boundary instead"), and while calls are paused; no
  // turn can start while it runs (CancelTurn cancels it). Every failure
  // leaves the history as it was.
  base::Result<std::string> Compact(const base::ContextPtr& ctx);
  // The estimated size of the history at which a turn that begins with a
  // message compacts it first: positive as it is, 0 for 100000, negative
  // for never.
  void SetCompactThreshold(int value);
  int CompactThreshold() const;

  // ---- Settings ----

  int MaxSteps() const;
  void SetMaxSteps(int n);  // below 1: ignored
  int MaxParallelTools() const;
  void SetMaxParallelTools(int n);  // below 1: 8
  bool ApproveEach() const;
  void SetApproveMode(bool each);
  bool InPlanMode() const;
  // Emits "plan" with "true" or "false".
  void SetPlanMode(bool on);
  // A predicate that replaces the plan-mode flag in the guard (sub-agents
  // follow the root).
  void SetPlanGuard(std::function<bool()> guard);
  // Further tool names blocked in plan mode.
  void SetPlanExtra(std::set<std::string> names);
  bool HumanTurn() const;

  // ---- Model ----

  void SetClient(std::shared_ptr<llm::Client> client);
  std::shared_ptr<llm::Client> Client() const;
  std::string Model() const;
  std::string ModelRef() const;
  void SetReasoningEffort(std::string effort);
  llm::StatsSnapshot LLMStats() const;
  ToolStatsSnapshot ToolStats() const;
  // Replaces the client's streaming call in the turn loop (benchmarks of the
  // loop itself); empty restores it.
  void SetModelCall(ModelCall call);

  // ---- Identity, tools, host ----

  std::string ID() const;
  std::string Label() const;
  void SetIdentity(std::string id, std::string label);
  tools::Registry& registry() { return registry_; }
  const tools::Registry& registry() const { return registry_; }
  std::shared_ptr<tools::Host> Host() const;
  void SetHost(std::shared_ptr<tools::Host> host);

  // ---- Hooks (any thread; called from several threads) ----

  void SetOnEvent(EventHook hook);
  void SetOnToolEvent(ToolEventHook hook);
  void SetOnContent(TextHook hook);
  void SetOnReason(TextHook hook);
  void SetOnToolArgs(llm::ToolArgsHook hook);
  void SetOnIdleNotice(IdleNoticeHook hook);
  // Whether the job manager has finished jobs whose output was never read
  // (for the one-time background reminder).
  void SetUnreadJobsProbe(std::function<bool()> probe);
  // Whether background work (running jobs, running descendant sub-agents)
  // is busy, for RunAndWaitBackground.
  void SetBackgroundBusyProbe(std::function<bool()> probe);
  // Called by Reset after the history is cut (empties the todo list).
  void SetOnReset(std::function<void()> hook);

  // Reports an event through the event hook and the host.
  void Emit(std::string_view kind, std::string_view detail);
  // Hands another agent's tool event, as it is, to this agent's tool-event
  // hook (sub-agents report through the root's).
  void ForwardToolEvent(const ToolEvent& ev);

 private:
  struct TurnHooks;
  struct TurnInput;

  base::Result<TurnOutcome> RunTurnImpl(const base::ContextPtr& ctx, TurnInput input);
  base::Result<TurnOutcome> Loop(const base::ContextPtr& tctx, int& steps,
                                 const std::optional<llm::Message>& turn_msg);
  base::Status ApplyResume(const base::ContextPtr& tctx, const std::vector<ResumeInput>& inputs);

  std::vector<PauseCall> DispatchBatch(const base::ContextPtr& tctx,
                                       const std::vector<llm::ToolCall>& calls);
  std::optional<PauseCall> DispatchOne(const base::ContextPtr& tctx, const llm::ToolCall& call);
  void ExecuteCall(const base::ContextPtr& tctx, const llm::ToolCall& call);
  void FinishCall(const llm::ToolCall& call, std::string text, std::string_view status,
                  std::string err, bool emit_result);
  void AppendResult(const llm::ToolCall& call, const tools::Result& result);
  void EmitToolEvent(ToolEvent ev);

  std::string PauseKind(std::string_view name) const;
  bool PlanBlocked(std::string_view name) const;
  void RepeatGuard(const llm::ToolCall& call);
  void QueueNoticeLocked(std::string text);
  // Cancels the turn's (or compaction's) context and clears the running
  // mark.
  void EndRunning(const base::CancelFunc& cancel);
  void RollbackOrphanLocked(const llm::Message& turn_msg);
  // Whether the last assistant message with tool calls has calls without a
  // result.
  bool UnansweredCallsLocked() const;
  // The same, unless a turn began after that message (compaction's test).
  bool PausedCallsLocked() const;
  // The compaction itself; the caller holds the running mark.
  base::Result<std::string> RunCompaction(const base::ContextPtr& ctx);
  // The check before a turn's message joins the history.
  void AutoCompact(const base::ContextPtr& tctx);
  void SetSystemMessageLocked();

  tools::Registry registry_;

  mutable std::mutex client_mu_;
  std::shared_ptr<llm::Client> client_;

  mutable std::mutex mu_;
  std::string id_;
  std::string label_;
  std::shared_ptr<tools::Host> host_;
  std::string system_;
  std::vector<llm::Message> history_;
  int max_steps_;
  int max_parallel_;
  bool human_turn_;
  bool running_ = false;
  base::CancelFunc turn_cancel_;
  std::vector<std::string> notices_;
  std::vector<std::string> steer_;
  bool plan_mode_ = false;
  bool approve_each_ = false;
  std::function<bool()> plan_guard_;
  std::set<std::string, std::less<>> plan_extra_;
  int64_t tool_calls_ = 0;
  std::chrono::nanoseconds tool_time_{0};
  bool bg_reminded_ = false;
  int paused_steps_ = 0;
  std::string repeat_key_;
  int repeat_count_ = 0;
  int compact_threshold_ = 0;  // as configured
  std::shared_ptr<GoalState> goals_;
  // Token estimate of history_; every change but an append calls Forget.
  HistoryTokens tokens_;

  EventHook on_event_;
  ToolEventHook on_tool_event_;
  TextHook on_content_;
  TextHook on_reason_;
  llm::ToolArgsHook on_tool_args_;
  IdleNoticeHook on_idle_notice_;
  std::function<bool()> unread_jobs_probe_;
  std::function<bool()> busy_probe_;
  std::function<void()> on_reset_;
  ModelCall model_call_;

  // Idle-notice callbacks; joined by the destructor before anything else
  // goes away.
  TaskGroup tasks_;
};

// Texts the turn loop gives the model.
inline constexpr std::string_view kTruncatedWithText =
    "your previous reply was truncated by the output token limit mid-sentence. Produce a "
    "concise, complete final answer now";
inline constexpr std::string_view kTruncatedEmpty =
    "your previous reply was truncated by the output token limit before any tool call or final "
    "answer was produced. Re-issue the intended tool call now, with much shorter reasoning";
inline constexpr std::string_view kBackgroundReminder =
    "some background jobs finished but their output was never read; collect any still-relevant "
    "results with job_output now, or ignore them if they no longer matter";
inline constexpr std::string_view kAbortedBeforeDispatch =
    "[aborted before dispatch] the turn was cancelled before this tool call started, so it "
    "never ran and had no effect; re-issue it now if its outcome is still needed";

// The refusal texts of the approval and plan guards.
std::string ApprovalDenialText(std::string_view feedback);
std::string PlanModeDenialText(std::string_view tool);
// Whether a tool belongs to the fixed read-only set that runs in parallel.
bool IsReadOnlyTool(std::string_view name);

}  // namespace qx::agent
