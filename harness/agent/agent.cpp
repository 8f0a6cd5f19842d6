/*
 * Drives a conversation with a language model in turns: a user message joins the history, the
 * model is called, the tools it asks for are run, and this repeats until it answers in text,
 * pauses, fails or uses up its steps. The turn entry points build a TurnInput for RunTurnImpl,
 * which claims the running flag, and Loop then alternates model calls with DispatchBatch. Calls
 * that need an outside answer end the turn as paused, and their missing tool results in the
 * history are what Resume later finds and fills in. mu_ guards the history, queues and settings,
 * while hooks, probes and hosts are copied out and called with mu_ released. Turns and compaction
 * exclude one another through the same running flag.
 */
#include "harness/agent/agent.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "harness/agent/history.h"

namespace qx::agent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kQuestionTool[] = "ask_user_question";

// Process-wide numbering of calls the model sent without an id.
std::atomic<int64_t> g_call_gen{0};

// Pre-increment makes the first id call_gen_1, and the atomic counter keeps generated ids distinct
// across agents and threads of the process.
std::string NextCallID() { return fmt::format("call_gen_{}", ++g_call_gen); }

// A passed deadline counts as cancellation, so a timed-out turn takes the path that keeps the
// partial reply instead of being wrapped as an llm error.
bool IsCancellation(const base::Error& err) {
  return base::Is(err, base::kCanceled) || base::Is(err, base::kDeadlineExceeded);
}

// Provider errors that mean "this endpoint takes no images".
bool IsImageError(std::string_view text) {
  // Compiled once, on first use. The pattern is broad and unrelated errors can match it, so Loop
  // retries only if DegradeImages reports a change and otherwise treats the error as an ordinary
  // failure.
  static const RE2 re("(?i)image|multimodal|vision|多模态|图片");
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

llm::Message UserMessage(std::string text) {
  llm::Message m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}

llm::Message SystemMessage(std::string text) {
  llm::Message m;
  m.role = "system";
  m.content = std::move(text);
  return m;
}

// Only counts 3, 5 and 8 give text, so a run of six identical calls produces notices at the third
// and the fifth. The empty string tells RepeatGuard to queue nothing.
std::string RepeatNotice(const std::string& name, int count) {
  switch (count) {
    case 3:
      return fmt::format(
          "you just called {} {} times in a row with identical arguments. If it keeps failing or "
          "changes nothing, repeating it unchanged will not help — analyze the latest result "
          "above and change the arguments or the approach",
          name, count);
    case 5:
      return fmt::format(
          "this is the {}th identical {} call in a row. Do not issue the same call again — it "
          "will keep producing the same result. Change strategy, use a different tool, or report "
          "the blocker",
          count, name);
    case 8:
      return fmt::format(
          "the identical {} call has now been made {} times. Stop repeating it: move on to "
          "different work, or ask the user how to proceed with ask_user_question",
          name, count);
    default:
      return "";
  }
}

// Membership lets DispatchBatch run calls side by side and record them in completion order, so a
// tool with side effects must not be listed here.
constexpr std::string_view kReadOnlyTools[] = {"read",     "read_image",  "glob",
                                               "grep",     "web_search",  "skill",
                                               "job_list", "list_agents", "get_goal"};
// Not the complement of the read-only list: a tool in neither list runs serially and is not
// refused in plan mode unless plan_extra_ names it.
constexpr std::string_view kPlanBlockedTools[] = {"write", "edit", "bash", "ralph", "workflow"};

}  // namespace

// The text becomes the tool result the model reads, both for a denial given at once in DispatchOne
// and for one that arrives through ApplyResume.
std::string ApprovalDenialText(std::string_view feedback) {
  std::string out = "[denied] 用户在审批模式下拒绝了本次工具调用";
  if (!feedback.empty()) {
    out += "，反馈: ";
    out += feedback;
  }
  out += "；请换一种方式继续，或向用户说明并询问";
  return out;
}

std::string PlanModeDenialText(std::string_view tool) {
  std::string out = "[plan mode] 计划模式下禁止执行改动类工具（";
  out += tool;
  out +=
      "）。继续用只读工具（read/grep/glob 等）把计划落到真实代码库上，"
      "然后把决策完备的计划经 exit_plan_mode 呈交审批；不要用正文或 "
      "ask_user_question 征求\"可以开始吗\"——用户在对话里的同意不构成批准，"
      "批准只发生在 exit_plan_mode 的评审里（被拒会带回反馈，修改后重新呈交）";
  return out;
}

bool IsReadOnlyTool(std::string_view name) {
  return std::find(std::begin(kReadOnlyTools), std::end(kReadOnlyTools), name) !=
         std::end(kReadOnlyTools);
}

// What a turn starts with: a message (a new turn) or resume inputs.
struct Agent::TurnInput {
  std::optional<llm::Message> message;
  std::optional<bool> human;  // set the human-turn flag to this
  // Borrowed, so the vector must outlive the RunTurnImpl call; null means there is nothing to
  // resume.
  const std::vector<ResumeInput>* resume = nullptr;
};

// The hooks of one model call, copied out of the lock.
struct Agent::TurnHooks {
  TextHook content;
  TextHook reason;
  llm::ToolArgsHook tool_args;
  ModelCall model_call;
};

// Limits below 1 fall back to the defaults, so Loop gets at least one step and DispatchBatch at
// least one worker. The history starts with the system message, which later rebuilds keep at index
// 0.
Agent::Agent(AgentOptions opts)
    : client_(std::move(opts.client)),
      id_(std::move(opts.id)),
      label_(std::move(opts.label)),
      host_(std::move(opts.host)),
      system_(std::move(opts.system_text)),
      max_steps_(opts.max_steps >= 1 ? opts.max_steps : kDefaultMaxSteps),
      max_parallel_(opts.max_parallel >= 1 ? opts.max_parallel : kDefaultMaxParallel),
      human_turn_(opts.human_turn) {
  history_.push_back(SystemMessage(system_));
}

// EnqueueNotice hands idle hooks to tasks_; waiting lets those still running finish before the
// members are torn down.
Agent::~Agent() { tasks_.Wait(); }

// ---------------------------------------------------------------------------
// Turns

base::Result<std::string> Agent::Run(const base::ContextPtr& ctx, std::string text) {
  // Leaves human unset, so human_turn_ keeps its previous value. A plain string cannot express a
  // pause, so a paused turn comes back as an error that carries the paused calls.
  TurnInput in;
  in.message = UserMessage(std::move(text));
  auto out = RunTurnImpl(ctx, std::move(in));
  if (!out) return base::Fail(out.error());
  if (out->paused) return base::Fail(MakePausedError(std::move(*out->paused)));
  return std::move(out->text);
}

base::Result<std::string> Agent::RunWithImages(const base::ContextPtr& ctx, std::string text,
                                               const std::vector<tools::Image>& images) {
  TurnInput in;
  // Without images the text goes into content; with images content stays empty and the text
  // becomes the first part.
  if (images.empty()) {
    in.message = UserMessage(std::move(text));
  } else {
    llm::Message m;
    m.role = "user";
    m.content_parts.push_back(llm::Part::Text(std::move(text)));
    for (const auto& img : images) m.content_parts.push_back(llm::Part::Image(img.mime, img.b64));
    in.message = std::move(m);
  }
  auto out = RunTurnImpl(ctx, std::move(in));
  if (!out) return base::Fail(out.error());
  if (out->paused) return base::Fail(MakePausedError(std::move(*out->paused)));
  return std::move(out->text);
}

base::Result<TurnOutcome> Agent::RunTurn(const base::ContextPtr& ctx, std::string text,
                                         bool human) {
  TurnInput in;
  in.message = UserMessage(std::move(text));
  in.human = human;
  return RunTurnImpl(ctx, std::move(in));
}

base::Result<TurnOutcome> Agent::RunTurnParts(const base::ContextPtr& ctx,
                                              std::vector<llm::Part> parts, bool human) {
  TurnInput in;
  llm::Message m;
  m.role = "user";
  m.content_parts = std::move(parts);
  in.message = std::move(m);
  in.human = human;
  return RunTurnImpl(ctx, std::move(in));
}

base::Result<TurnOutcome> Agent::Resume(const base::ContextPtr& ctx,
                                        std::vector<ResumeInput> inputs) {
  TurnInput in;
  // The pointer to the parameter stays valid because RunTurnImpl finishes with it before
  // returning.
  in.resume = &inputs;
  return RunTurnImpl(ctx, std::move(in));
}

base::Result<TurnOutcome> Agent::RunTurnImpl(const base::ContextPtr& ctx, TurnInput input) {
  base::ContextPtr tctx;
  base::CancelFunc cancel;
  int steps = 0;
  {
    std::lock_guard lock(mu_);
    // Test and set happen under one lock, so of two threads starting together one fails here. This
    // return comes before end_of_turn exists, so the loser neither clears the winner's flag nor
    // emits "done".
    if (running_) return base::Fail("agent is already running");
    running_ = true;
    if (input.message && input.human) human_turn_ = *input.human;
    // The step limit spans a pause: with max_steps_ at 10 and a pause after step 4, the resumed
    // turn has six model calls left.
    steps = paused_steps_;
    paused_steps_ = 0;
    std::tie(tctx, cancel) = base::WithCancel(ctx);
    turn_cancel_ = cancel;
  }

  // Every way out of the turn ends here.
  struct EndOfTurn {
    Agent* agent;
    base::CancelFunc cancel;
    ~EndOfTurn() {
      // running_ is cleared before "done" goes out, so a listener that reacts to "done" can start
      // the next turn.
      agent->EndRunning(cancel);
      agent->Emit("done", "");
    }
  } end_of_turn{this, cancel};

  if (input.message) {
    // Compaction runs before the new message is appended, so the message stays verbatim instead of
    // being folded into the summary.
    AutoCompact(tctx);
    std::lock_guard lock(mu_);
    history_.push_back(*input.message);
  }

  if (input.resume != nullptr) {
    auto st = ApplyResume(tctx, *input.resume);
    if (!st) {
      if (base::Is(st.error(), kResumeInputError)) {
        // Nothing was applied: the turn stays paused as it was.
        std::lock_guard lock(mu_);
        // Puts the count taken above back, so a corrected Resume continues from the same step.
        paused_steps_ = steps;
      }
      return base::Fail(st.error());
    }
  }

  return Loop(tctx, steps, input.message);
}

// Returns on a text answer, a pause or an error; the other outcomes go round again. steps rises
// after each model call, failed ones included, so image retries and reminder rounds also count
// against max_steps_ and cannot loop without end.
base::Result<TurnOutcome> Agent::Loop(const base::ContextPtr& tctx, int& steps,
                                      const std::optional<llm::Message>& turn_msg_in) {
  // The turn's own message as it stands in the history, for the orphan
  // rollback; degraded along with the history.
  std::optional<llm::Message> turn_msg = turn_msg_in;

  for (;;) {
    std::vector<llm::Message> request;
    TurnHooks hooks;
    {
      std::lock_guard lock(mu_);
      if (steps >= max_steps_) break;
      // Steered text and notices join the history under the same lock that builds the request, so
      // this call sees them. What is queued later waits for the next round.
      for (auto& s : steer_) history_.push_back(UserMessage(std::move(s)));
      steer_.clear();
      for (auto& n : notices_) history_.push_back(UserMessage("[system notice] " + n));
      notices_.clear();
      request = BuildRequest(history_);
      // The copies fix the hooks for this one call; a setter used while the reply streams takes
      // effect in the next round.
      hooks.content = on_content_;
      hooks.reason = on_reason_;
      hooks.tool_args = on_tool_args_;
      hooks.model_call = model_call_;
    }
    auto defs = registry_.SharedDefs();
    auto client = Client();
    // A model_call_ override can stand in for the client, so a null client is an error only when
    // there is no override.
    if (!client && !hooks.model_call) {
      std::lock_guard lock(mu_);
      if (turn_msg) RollbackOrphanLocked(*turn_msg);
      return base::Fail("llm: no model client");
    }

    // What the user has seen of this step's reply.
    std::string delivered;
    // Captures locals of this round by reference, so it must not be kept beyond the call below.
    // Text is gathered even without a content hook, because the cancellation branch needs it.
    TextHook on_content = [&delivered, &hooks](std::string_view text) {
      delivered.append(text);
      if (hooks.content) hooks.content(text);
    };
    auto reply =
        hooks.model_call
            ? hooks.model_call(tctx, request, *defs, on_content, hooks.reason, hooks.tool_args)
            : client->ChatStream(tctx, request, *defs, on_content, hooks.reason, hooks.tool_args);
    ++steps;

    if (!reply) {
      const base::Error& err = reply.error();
      // tctx is checked as well because a cancelled request can surface as some other error; the
      // context's own error is returned in that case.
      if (IsCancellation(err) || tctx->Done()) {
        std::lock_guard lock(mu_);
        std::string kept = InterruptedReply(delivered);
        if (!kept.empty()) {
          llm::Message m;
          m.role = "assistant";
          m.content = std::move(kept);
          history_.push_back(std::move(m));
        }
        // If partial text was kept, the history now ends with an assistant message and nothing is
        // rolled back, so question and partial reply both stay. Otherwise the turn's message goes,
        // provided it is still the last entry.
        if (turn_msg) RollbackOrphanLocked(*turn_msg);
        return base::Fail(IsCancellation(err) ? err : tctx->Err());
      }
      if (IsImageError(err.Message())) {
        std::lock_guard lock(mu_);
        if (DegradeImages(history_)) {
          tokens_.Forget(0);
          // The local copy must be degraded like the history, or RollbackOrphanLocked would no
          // longer recognise the message after a later failure.
          if (turn_msg) {
            std::vector<llm::Message> one{*turn_msg};
            DegradeImages(one);
            turn_msg = std::move(one[0]);
          }
          continue;
        }
      }
      std::lock_guard lock(mu_);
      if (turn_msg) RollbackOrphanLocked(*turn_msg);
      return base::Fail(base::Wrap(err, "llm"));
    }

    llm::Message reply_msg = std::move(*reply);
    // Results are matched to calls by id, so every call needs one.
    for (auto& call : reply_msg.tool_calls) {
      if (call.id.empty()) call.id = NextCallID();
    }
    {
      std::lock_guard lock(mu_);
      history_.push_back(reply_msg);
    }

    if (!reply_msg.tool_calls.empty()) {
      std::vector<PauseCall> paused = DispatchBatch(tctx, reply_msg.tool_calls);
      // One paused call is enough to end the turn, although the other calls of the batch already
      // have their results in the history.
      if (!paused.empty()) {
        std::lock_guard lock(mu_);
        paused_steps_ = steps;
        return TurnOutcome{"", PausedTurn{std::move(paused), steps}};
      }
      continue;
    }

    // A cut-off reply is not taken as the answer. The notice becomes a user message in the next
    // round, with wording that depends on whether text arrived.
    if (reply_msg.finish_reason == "length") {
      std::lock_guard lock(mu_);
      QueueNoticeLocked(
          std::string(reply_msg.content.empty() ? kTruncatedEmpty : kTruncatedWithText));
      continue;
    }

    std::function<bool()> unread;
    {
      std::lock_guard lock(mu_);
      if (!bg_reminded_) unread = unread_jobs_probe_;
    }
    // The probe runs without the lock, so the flag is tested again before it is set. Once set,
    // later answers skip the probe, which keeps a job that stays unread from blocking the final
    // reply.
    if (unread && unread()) {
      std::lock_guard lock(mu_);
      if (!bg_reminded_) {
        bg_reminded_ = true;
        QueueNoticeLocked(std::string(kBackgroundReminder));
        continue;
      }
    }
    return TurnOutcome{std::move(reply_msg.content), std::nullopt};
  }
  // Reached only through the break at the step check. The history is left as it is, so the work
  // done so far remains visible to the next turn.
  return base::Fail(fmt::format("reached max tool steps ({}), aborting", MaxSteps()));
}

// The caller holds mu_. Removes the turn's message only while it is the last entry, so that
// sending it again after a failure does not leave it in the history twice. Parts are compared by
// number, not by content.
void Agent::RollbackOrphanLocked(const llm::Message& turn_msg) {
  if (history_.empty()) return;
  const llm::Message& last = history_.back();
  if (last.role == "user" && last.content == turn_msg.content &&
      last.content_parts.size() == turn_msg.content_parts.size()) {
    history_.pop_back();
    tokens_.Forget(history_.size());
  }
}

// ---------------------------------------------------------------------------
// Dispatch

std::vector<PauseCall> Agent::DispatchBatch(const base::ContextPtr& tctx,
                                            const std::vector<llm::ToolCall>& calls) {
  // Read-only calls gather in group, and another kind of call flushes the group first, so reads do
  // not drift across a change. For read, grep, edit, read, the first two run side by side, then
  // the edit, then the last read alone.
  std::vector<PauseCall> paused;
  std::vector<const llm::ToolCall*> group;

  auto flush = [&] {
    if (group.empty()) return;
    if (group.size() == 1) {
      if (auto p = DispatchOne(tctx, *group[0])) paused.push_back(std::move(*p));
      group.clear();
      return;
    }
    // Each call of the group on its own thread, at most MaxParallelTools at
    // once; results go into the history in completion order and paused
    // calls are kept in call order.
    const size_t n = group.size();
    // Five calls with a limit of three give three threads. The limit must be at least 1, since no
    // workers would leave the whole group unrun; the constructor and the setter see to that.
    const size_t workers = std::min<size_t>(n, static_cast<size_t>(MaxParallelTools()));
    std::vector<std::optional<PauseCall>> slots(n);
    std::atomic<size_t> next{0};
    {
      std::vector<std::jthread> threads;
      threads.reserve(workers);
      for (size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
          // fetch_add hands out each index once, so a slot has a single writer and needs no lock.
          // DispatchOne runs on these threads, so hooks and the host can be entered by several
          // calls at once.
          for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
            slots[i] = DispatchOne(tctx, *group[i]);
          }
        });
      }
    }  // joins
    for (auto& s : slots) {
      if (s) paused.push_back(std::move(*s));
    }
    group.clear();
  };

  for (const auto& call : calls) {
    // Counted here, on the calling thread, because the workers would lose the order that makes
    // calls consecutive.
    RepeatGuard(call);
    // After cancellation read-only calls take the serial path too, where ExecuteCall records an
    // aborted result instead of running the tool.
    if (IsReadOnlyTool(call.Name()) && !tctx->Done()) {
      group.push_back(&call);
      continue;
    }
    flush();
    if (auto p = DispatchOne(tctx, call)) paused.push_back(std::move(*p));
  }
  flush();
  return paused;
}

// Checks in a fixed order: client-side tool, deferred interaction, live approval, plan mode,
// execution. A returned PauseCall means the history holds no result for the call yet; nullopt
// means a tool message was appended.
std::optional<PauseCall> Agent::DispatchOne(const base::ContextPtr& tctx,
                                            const llm::ToolCall& call) {
  const std::string& name = call.Name();
  const std::string& args = call.Arguments();
  Emit("tool", name + " " + llm::CompactArgs(args, 100));
  EmitToolEvent(ToolEvent{call.id, name, kToolRunning, args, "", "", "", ""});

  std::string kind = PauseKind(name);
  if (kind == kPauseFunction) return PauseCall{call.id, name, args, kind};

  std::shared_ptr<tools::Host> host = Host();
  bool approve_each = ApproveEach();
  // The cast of a null host gives null, so an agent without a host goes on to the later checks. A
  // call paused here has not passed the plan mode check; ApplyResume makes it when the approval
  // arrives.
  if (auto* deferred = dynamic_cast<tools::DeferredHost*>(host.get());
      deferred != nullptr && deferred->DeferInteractions()) {
    if (kind == kPauseQuestion || approve_each) return PauseCall{call.id, name, args, kind};
  }

  if (approve_each && host) {
    tools::ApproveDecision d = host->ApproveTool(tctx, name, args);
    if (!d.approved) {
      FinishCall(call, ApprovalDenialText(d.feedback), kToolDenied, "", true);
      return std::nullopt;
    }
  }
  if (PlanBlocked(name)) {
    FinishCall(call, PlanModeDenialText(name), kToolDenied, "", true);
    return std::nullopt;
  }
  ExecuteCall(tctx, call);
  return std::nullopt;
}

// An aborted call gets a tool message as well, because a call without one would look paused to
// HasPausedCalls and ApplyResume.
void Agent::ExecuteCall(const base::ContextPtr& tctx, const llm::ToolCall& call) {
  const auto start = Clock::now();
  tools::Result result;
  if (tctx->Done()) {
    result.text = std::string(kAbortedBeforeDispatch);
    result.err = "aborted before dispatch";
  } else {
    result = registry_.Execute(tctx, call.Name(), call.Arguments());
  }
  const auto took = Clock::now() - start;
  // Pruning comes before the events and the append, so listeners and the model get the same text.
  result.text = PruneResult(std::move(result.text));
  {
    std::lock_guard lock(mu_);
    ++tool_calls_;
    // Sums the time of the single calls, not elapsed time: two parallel calls of 2 s each add 4 s.
    tool_time_ += std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  }
  Emit("result", ResultSummary(result.text));
  EmitToolEvent(ToolEvent{call.id, call.Name(), result.err.empty() ? kToolDone : kToolError,
                          call.Arguments(), result.text, result.err, "", ""});
  AppendResult(call, result);
}

// Records an outcome reached without running the tool here, so tool_calls_ and tool_time_ stay
// unchanged. With emit_result false the "result" event is skipped, but the tool event is still
// sent.
void Agent::FinishCall(const llm::ToolCall& call, std::string text, std::string_view status,
                       std::string err, bool emit_result) {
  tools::Result result;
  result.text = PruneResult(std::move(text));
  result.err = std::move(err);
  if (emit_result) Emit("result", ResultSummary(result.text));
  EmitToolEvent(ToolEvent{call.id, call.Name(), std::string(status), call.Arguments(), result.text,
                          result.err, "", ""});
  AppendResult(call, result);
}

void Agent::AppendResult(const llm::ToolCall& call, const tools::Result& result) {
  llm::Message tool_msg;
  tool_msg.role = "tool";
  tool_msg.tool_call_id = call.id;
  tool_msg.name = call.Name();
  if (result.images.empty()) {
    tool_msg.content = result.text;
    std::lock_guard lock(mu_);
    history_.push_back(std::move(tool_msg));
    return;
  }
  tool_msg.content = result.text.empty()
                         ? "(image-only result; the image is attached in the next message)"
                         : result.text;
  llm::Message images;
  images.role = "user";
  // PausedCallsLocked recognises this message by its empty content and the "[tool result: "
  // prefix, so the two places must change together.
  images.content_parts.push_back(
      llm::Part::Text(fmt::format("[tool result: {}] {}", call.Name(), result.text)));
  for (const auto& img : result.images) {
    images.content_parts.push_back(llm::Part::Image(img.mime, img.b64));
  }
  // Both messages go in under one lock, so the result of a parallel call cannot land between the
  // tool message and its images.
  std::lock_guard lock(mu_);
  history_.push_back(std::move(tool_msg));
  history_.push_back(std::move(images));
}

void Agent::EmitToolEvent(ToolEvent ev) {
  ToolEventHook hook;
  {
    std::lock_guard lock(mu_);
    // Stamps this agent's current identity on the event, replacing what the caller passed.
    ev.agent_id = id_;
    ev.label = label_;
    hook = on_tool_event_;
  }
  if (hook) hook(ev);
}

// Leaves agent_id and label as they came, so an event that arose in another agent keeps its own
// identity.
void Agent::ForwardToolEvent(const ToolEvent& ev) {
  ToolEventHook hook;
  {
    std::lock_guard lock(mu_);
    hook = on_tool_event_;
  }
  if (hook) hook(ev);
}

// The copied pointer keeps the host alive through the call even if SetHost replaces it meanwhile.
void Agent::Emit(std::string_view kind, std::string_view detail) {
  EventHook hook;
  std::shared_ptr<tools::Host> host;
  {
    std::lock_guard lock(mu_);
    hook = on_event_;
    host = host_;
  }
  if (hook) hook(kind, detail);
  if (host) host->NotifyEvent(kind, detail);
}

// The approval kind is the default and does not mean that the call will pause; DispatchOne decides
// that. Registration as a client tool outranks the question name.
std::string Agent::PauseKind(std::string_view name) const {
  if (registry_.IsClient(name)) return kPauseFunction;
  if (name == kQuestionTool) return kPauseQuestion;
  return kPauseApproval;
}

bool Agent::PlanBlocked(std::string_view name) const {
  std::function<bool()> guard;
  bool on = false;
  bool blocked = false;
  {
    std::lock_guard lock(mu_);
    guard = plan_guard_;
    on = plan_mode_;
    blocked = std::find(std::begin(kPlanBlockedTools), std::end(kPlanBlockedTools), name) !=
                  std::end(kPlanBlockedTools) ||
              plan_extra_.count(name) != 0;
  }
  if (!blocked) return false;
  // A guard, when set, replaces plan_mode_ entirely. It is asked only about blocked names and runs
  // without the lock.
  return guard ? guard() : on;
}

void Agent::RepeatGuard(const llm::ToolCall& call) {
  std::string key = call.Name();
  // The NUL separator keeps name "a" with arguments "bc" apart from name "ab" with arguments "c".
  key.push_back('\0');
  key += call.Arguments();
  std::lock_guard lock(mu_);
  // Only an unbroken run counts: after A, A, B, A the count is 1. Arguments are compared as raw
  // text, so a change of spacing starts a new run.
  if (key == repeat_key_) {
    ++repeat_count_;
  } else {
    repeat_key_ = std::move(key);
    repeat_count_ = 1;
  }
  std::string notice = RepeatNotice(call.Name(), repeat_count_);
  // Queued rather than appended, since a user message here would sit between the assistant's tool
  // calls and their results.
  if (!notice.empty()) QueueNoticeLocked(std::move(notice));
}

// ---------------------------------------------------------------------------
// Resume

bool Agent::HasPausedCalls() const {
  std::lock_guard lock(mu_);
  // During a turn, calls without results may simply be in progress, so a running agent reports
  // none as paused.
  return !running_ && UnansweredCallsLocked();
}

// The caller holds mu_. Only the newest assistant message with tool calls is examined. Writing the
// loop as i-- > 0 lets the unsigned index reach 0 without wrapping.
bool Agent::UnansweredCallsLocked() const {
  for (size_t i = history_.size(); i-- > 0;) {
    const llm::Message& m = history_[i];
    if (m.role != "assistant" || m.tool_calls.empty()) continue;
    for (const auto& call : m.tool_calls) {
      bool answered = false;
      for (size_t j = i + 1; j < history_.size() && !answered; ++j) {
        answered = history_[j].role == "tool" && history_[j].tool_call_id == call.id;
      }
      if (!answered) return true;
    }
    return false;
  }
  return false;
}

// Stricter than UnansweredCallsLocked: an open call followed by a user message "hi" no longer
// counts as paused, while one followed only by tool results and their image messages does.
bool Agent::PausedCallsLocked() const {
  for (size_t i = history_.size(); i-- > 0;) {
    const llm::Message& m = history_[i];
    if (m.role != "assistant" || m.tool_calls.empty()) continue;
    // A turn that began after them (as after restoring a session whose last
    // call was cut off) sent them to the model as interrupted: nothing is
    // waiting for them any more, and refusing to compact would leave such a
    // session without a way to shrink.
    for (size_t j = i + 1; j < history_.size(); ++j) {
      const llm::Message& later = history_[j];
      if (later.role != "user") continue;
      // Images of a tool result follow it as a user message of parts.
      bool tool_images = later.content.empty() && !later.content_parts.empty() &&
                         later.content_parts[0].text.starts_with("[tool result: ");
      if (!tool_images) return false;
    }
    return UnansweredCallsLocked();
  }
  return false;
}

base::Status Agent::ApplyResume(const base::ContextPtr& tctx,
                                const std::vector<ResumeInput>& inputs) {
  // Holds copies, because the results appended below can reallocate history_ and the lock is not
  // held throughout.
  std::vector<llm::ToolCall> pending;
  {
    std::lock_guard lock(mu_);
    for (size_t i = history_.size(); i-- > 0;) {
      const llm::Message& m = history_[i];
      if (m.role != "assistant" || m.tool_calls.empty()) continue;
      for (const auto& call : m.tool_calls) {
        bool answered = false;
        for (size_t j = i + 1; j < history_.size() && !answered; ++j) {
          answered = history_[j].role == "tool" && history_[j].tool_call_id == call.id;
        }
        if (!answered) pending.push_back(call);
      }
      break;
    }
  }
  if (pending.empty()) {
    return base::Fail(base::WrapWithText(kResumeInputError,
                                         "resume input error: no paused tool calls to resume"));
  }

  std::vector<const ResumeInput*> matched(pending.size(), nullptr);
  // The id may be left out when one input meets one pending call. Otherwise ids must match: the
  // first input with the id wins, and inputs that fit no pending call are ignored.
  if (inputs.size() == 1 && inputs[0].call_id.empty() && pending.size() == 1) {
    matched[0] = &inputs[0];
  } else {
    for (size_t k = 0; k < pending.size(); ++k) {
      for (const auto& in : inputs) {
        if (in.call_id == pending[k].id) {
          matched[k] = &in;
          break;
        }
      }
    }
  }
  std::vector<std::string> missing;
  for (size_t k = 0; k < pending.size(); ++k) {
    if (matched[k] == nullptr) missing.push_back(pending[k].Name());
  }
  // This check comes before the first result is written, so an incomplete set of inputs leaves the
  // history untouched. The kResumeInputError tag is how RunTurnImpl knows to keep the pause.
  if (!missing.empty()) {
    return base::Fail(base::WrapWithText(
        kResumeInputError,
        "resume input error: missing results for paused calls: " + base::Join(missing, ", ")));
  }

  for (size_t k = 0; k < pending.size(); ++k) {
    const llm::ToolCall& call = pending[k];
    const ResumeInput& in = *matched[k];
    std::string kind = PauseKind(call.Name());
    if (kind == kPauseFunction) {
      if (in.dismiss) {
        FinishCall(call,
                   "[client tool] the caller dismissed this call without executing it; proceed "
                   "without it or offer an alternative",
                   kToolDone, "", true);
      } else {
        FinishCall(call, in.output, kToolDone, "", true);
      }
    } else if (kind == kPauseQuestion) {
      if (in.dismiss) {
        std::string text =
            "error: the user could not answer: dismissed by the caller; proceed with reasonable "
            "assumptions and state them";
        FinishCall(call, text, kToolError, text, true);
      } else {
        auto json = tools::MarshalAnswers(in.answers);
        if (!json) return base::Fail(base::Wrap(json.error(), "marshal answers"));
        FinishCall(call, std::move(*json), kToolDone, "", false);
      }
    } else {
      // A dismissal outranks an approval. An approved call goes straight to ExecuteCall, so the
      // host is not asked a second time.
      if (!in.approved || in.dismiss) {
        FinishCall(call, ApprovalDenialText(in.feedback), kToolDenied, "", true);
      } else if (PlanBlocked(call.Name())) {
        // An approval does not lift plan mode: mutating tools stay refused.
        FinishCall(call, PlanModeDenialText(call.Name()), kToolDenied, "", true);
      } else {
        ExecuteCall(tctx, call);
      }
    }
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Control

bool Agent::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Agent::CancelTurn() {
  // Works for a turn and for Compact, since both store their cancel function here; when idle it is
  // null and nothing happens. The call does not wait, so IsRunning can stay true for a while.
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = turn_cancel_;
  }
  if (cancel) cancel();
}

// Blank text is dropped. The rest is read before the next model call; if the turn ends first, it
// stays queued for the next turn unless DrainSteer takes it.
void Agent::Steer(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return;
  std::lock_guard lock(mu_);
  steer_.emplace_back(t);
}

std::vector<std::string> Agent::DrainSteer() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.swap(steer_);
  return out;
}

// The caller holds mu_. Unlike EnqueueNotice, this does not trigger the idle hook.
void Agent::QueueNoticeLocked(std::string text) { notices_.push_back(std::move(text)); }

void Agent::EnqueueNotice(std::string text) {
  IdleNoticeHook hook;
  {
    std::lock_guard lock(mu_);
    notices_.push_back(text);
    // During a turn Loop can pick the notice up by itself, so the hook is taken only when idle.
    // The notice stays queued in both cases, and the hook gets a copy of its text.
    if (!running_) hook = on_idle_notice_;
  }
  if (hook) {
    tasks_.Go([hook = std::move(hook), text = std::move(text)] { hook(text); });
  }
}

// Starts nothing itself: it waits, then discards the queued notices, including those queued before
// the wait, so a later turn does not receive them.
void Agent::RunAndWaitBackground(const base::ContextPtr& ctx, std::chrono::milliseconds limit) {
  WaitBackground(ctx, limit);
  std::lock_guard lock(mu_);
  notices_.clear();
}

// Polls about every 100 ms: a limit of 250 ms with work still busy sleeps 100, 100 and roughly 50.
// The probe is fetched anew each round, and without one the wait ends at once.
void Agent::WaitBackground(const base::ContextPtr& ctx, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::function<bool()> busy;
    {
      std::lock_guard lock(mu_);
      busy = busy_probe_;
    }
    if (!busy || !busy()) break;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    if (!base::SleepCtx(ctx, std::min<Clock::duration>(left, std::chrono::milliseconds(100)))) {
      break;
    }
  }
}

std::vector<std::string> Agent::TakeNotices() {
  std::lock_guard lock(mu_);
  return std::exchange(notices_, {});
}

// ---------------------------------------------------------------------------
// History

std::vector<llm::Message> Agent::History() const {
  std::lock_guard lock(mu_);
  return history_;
}

// Takes the newest assistant message even if its content is empty, as it can be when the model
// sent only tool calls.
base::SharedText Agent::LastAssistantContent() const {
  std::lock_guard lock(mu_);
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (it->role == "assistant") return it->content;
  }
  return {};
}

// System messages in the input are dropped and a single one is placed first. An empty system
// argument keeps the current text.
void Agent::RestoreFull(std::vector<llm::Message> messages, std::string system) {
  std::lock_guard lock(mu_);
  if (!system.empty()) system_ = std::move(system);
  std::vector<llm::Message> h;
  h.reserve(messages.size() + 1);
  h.push_back(SystemMessage(system_));
  for (auto& m : messages) {
    if (m.role != "system") h.push_back(std::move(m));
  }
  history_ = std::move(h);
  tokens_.Forget(0);
  paused_steps_ = 0;
}

void Agent::Reset() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    history_.clear();
    history_.push_back(SystemMessage(system_));
    tokens_.Forget(0);
    paused_steps_ = 0;
    repeat_key_.clear();
    repeat_count_ = 0;
    hook = on_reset_;
  }
  // Runs after the lock is released, so the hook finds the history already reset.
  if (hook) hook();
}

// The caller holds mu_ and has updated system_. The message is edited in place, or inserted at the
// front if missing; as index 0 changes, the token counts are forgotten from there on.
void Agent::SetSystemMessageLocked() {
  if (!history_.empty() && history_.front().role == "system") {
    history_.front().content = system_;
  } else {
    history_.insert(history_.begin(), SystemMessage(system_));
  }
  tokens_.Forget(0);
}

void Agent::SetSystemText(std::string text) {
  if (text.empty()) return;
  std::lock_guard lock(mu_);
  system_ = std::move(text);
  SetSystemMessageLocked();
}

std::string Agent::SystemText() const {
  std::lock_guard lock(mu_);
  return system_;
}

void Agent::UpdateModelIdentity(std::string_view model) {
  std::lock_guard lock(mu_);
  std::string updated = RewriteModelSentence(system_, model);
  // An unchanged text returns early, which keeps the token counts that a rewrite would discard.
  if (updated == system_) return;
  system_ = std::move(updated);
  SetSystemMessageLocked();
}

// ---------------------------------------------------------------------------
// Compaction

void Agent::EndRunning(const base::CancelFunc& cancel) {
  cancel();
  std::lock_guard lock(mu_);
  running_ = false;
  turn_cancel_ = nullptr;
}

base::Result<std::string> Agent::Compact(const base::ContextPtr& ctx) {
  base::ContextPtr cctx;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (running_) return base::Fail("agent is running; compact at an idle boundary instead");
    // Marked running so that no turn starts meanwhile.
    running_ = true;
    std::tie(cctx, cancel) = base::WithCancel(ctx);
    turn_cancel_ = cancel;
  }
  struct Idle {
    Agent* agent;
    base::CancelFunc cancel;
    // Clears the flag on success and on failure alike. Unlike a turn, this emits no "done".
    ~Idle() { agent->EndRunning(cancel); }
  } idle{this, cancel};
  return RunCompaction(cctx);
}

// The caller must have set running_. The lock is released during the model call, and the flag
// keeps turns from adding messages that the replacement would lose. Errors return before history_
// is replaced, so a failed compaction loses nothing.
base::Result<std::string> Agent::RunCompaction(const base::ContextPtr& ctx) {
  std::string transcript;
  {
    std::lock_guard lock(mu_);
    if (PausedCallsLocked()) {
      return base::Fail("paused tool calls present; resume or dismiss them before compacting");
    }
    transcript = CompactTranscript(history_);
  }
  if (transcript.empty()) return base::Fail("nothing to compact");
  // Compaction goes to the client directly; a model_call_ override is not used here and does not
  // make up for a missing client.
  auto client = Client();
  if (!client) return base::Fail("compact: no model client");

  std::vector<llm::Message> request = {SystemMessage(std::string(kCompactInstruction)),
                                       UserMessage(std::move(transcript))};
  auto reply = client->Chat(ctx, request, {});
  if (!reply) return base::Fail(base::Wrap(reply.error(), "compact"));
  // Reasoning text serves as the summary when the reply has no content.
  std::string summary =
      NormalizeSummary(reply->content.empty() ? reply->reasoning : reply->content.str());
  if (summary.empty()) return base::Fail("compact: empty summary");

  {
    std::lock_guard lock(mu_);
    // Prefers the system message in use over system_. Afterwards the history has exactly two
    // entries, this one and the summary as a user message.
    std::string system =
        !history_.empty() && history_.front().role == "system" ? history_.front().content.str() : system_;
    std::vector<llm::Message> compacted;
    compacted.push_back(SystemMessage(std::move(system)));
    compacted.push_back(UserMessage(std::string(kSummaryPrefix) + summary));
    history_ = std::move(compacted);
    tokens_.Forget(0);
  }
  Emit("compact", ResultSummary(summary));
  return summary;
}

void Agent::AutoCompact(const base::ContextPtr& tctx) {
  {
    std::lock_guard lock(mu_);
    const int threshold = EffectiveCompactThreshold(compact_threshold_);
    // Zero turns automatic compaction off. With a threshold of 1000, a count of 999 is left alone
    // and 1000 is compacted.
    if (threshold == 0 || tokens_.Count(history_) < threshold) return;
  }
  auto out = RunCompaction(tctx);
  // Failure is only reported, and the turn goes on with the full history.
  if (!out) Emit("notice", std::string(kAutoCompactFailed) + out.error().Message());
}

void Agent::SetCompactThreshold(int value) {
  std::lock_guard lock(mu_);
  compact_threshold_ = value;
}

int Agent::CompactThreshold() const {
  std::lock_guard lock(mu_);
  return compact_threshold_;
}

// ---------------------------------------------------------------------------
// Settings

int Agent::MaxSteps() const {
  std::lock_guard lock(mu_);
  return max_steps_;
}

void Agent::SetMaxSteps(int n) {
  // Values below 1 are ignored, whereas SetMaxParallelTools resets to its default. Loop reads the
  // limit each round, so a change applies within a running turn.
  if (n < 1) return;
  std::lock_guard lock(mu_);
  max_steps_ = n;
}

int Agent::MaxParallelTools() const {
  std::lock_guard lock(mu_);
  return max_parallel_;
}

void Agent::SetMaxParallelTools(int n) {
  std::lock_guard lock(mu_);
  max_parallel_ = n >= 1 ? n : kDefaultMaxParallel;
}

bool Agent::ApproveEach() const {
  std::lock_guard lock(mu_);
  return approve_each_;
}

void Agent::SetApproveMode(bool each) {
  std::lock_guard lock(mu_);
  approve_each_ = each;
}

bool Agent::InPlanMode() const {
  std::lock_guard lock(mu_);
  return plan_mode_;
}

void Agent::SetPlanMode(bool on) {
  {
    std::lock_guard lock(mu_);
    plan_mode_ = on;
  }
  Emit("plan", on ? "true" : "false");
}

void Agent::SetPlanGuard(std::function<bool()> guard) {
  std::lock_guard lock(mu_);
  plan_guard_ = std::move(guard);
}

void Agent::SetPlanExtra(std::set<std::string> names) {
  std::lock_guard lock(mu_);
  // Rebuilt with a transparent comparator, which lets PlanBlocked look up a string_view without
  // making a string.
  plan_extra_ = std::set<std::string, std::less<>>(names.begin(), names.end());
}

bool Agent::HumanTurn() const {
  std::lock_guard lock(mu_);
  return human_turn_;
}

// ---------------------------------------------------------------------------
// Model

void Agent::SetClient(std::shared_ptr<llm::Client> client) {
  // The client has its own mutex. Loop holds a shared pointer for the round, so a swap during a
  // reply lets that call finish on the old client and takes effect in the next round.
  std::lock_guard lock(client_mu_);
  client_ = std::move(client);
}

std::shared_ptr<llm::Client> Agent::Client() const {
  std::lock_guard lock(client_mu_);
  return client_;
}

std::string Agent::Model() const {
  auto c = Client();
  return c ? std::string(c->Model()) : std::string();
}

std::string Agent::ModelRef() const {
  auto c = Client();
  return c ? std::string(c->ModelRef()) : std::string();
}

void Agent::SetReasoningEffort(std::string effort) {
  // Applies to the current client only; SetClient does not carry the setting over to a new one.
  if (auto c = Client()) c->SetReasoningEffort(std::move(effort));
}

llm::StatsSnapshot Agent::LLMStats() const {
  auto c = Client();
  return c ? c->Stats() : llm::StatsSnapshot{};
}

void Agent::SetModelCall(ModelCall call) {
  // In Loop this takes precedence over the client, even when one is set.
  std::lock_guard lock(mu_);
  model_call_ = std::move(call);
}

ToolStatsSnapshot Agent::ToolStats() const {
  std::lock_guard lock(mu_);
  return ToolStatsSnapshot{tool_calls_, tool_time_};
}

// ---------------------------------------------------------------------------
// Identity, host, hooks

std::string Agent::ID() const {
  std::lock_guard lock(mu_);
  return id_;
}

std::string Agent::Label() const {
  std::lock_guard lock(mu_);
  return label_;
}

void Agent::SetIdentity(std::string id, std::string label) {
  // Both fields change under one lock, so a tool event cannot pair the new id with the old label.
  std::lock_guard lock(mu_);
  id_ = std::move(id);
  label_ = std::move(label);
}

std::shared_ptr<tools::Host> Agent::Host() const {
  std::lock_guard lock(mu_);
  return host_;
}

void Agent::SetHost(std::shared_ptr<tools::Host> host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}

void Agent::SetOnEvent(EventHook hook) {
  std::lock_guard lock(mu_);
  on_event_ = std::move(hook);
}

void Agent::SetOnToolEvent(ToolEventHook hook) {
  std::lock_guard lock(mu_);
  on_tool_event_ = std::move(hook);
}

void Agent::SetOnContent(TextHook hook) {
  std::lock_guard lock(mu_);
  on_content_ = std::move(hook);
}

void Agent::SetOnReason(TextHook hook) {
  std::lock_guard lock(mu_);
  on_reason_ = std::move(hook);
}

void Agent::SetOnToolArgs(llm::ToolArgsHook hook) {
  std::lock_guard lock(mu_);
  on_tool_args_ = std::move(hook);
}

void Agent::SetOnIdleNotice(IdleNoticeHook hook) {
  std::lock_guard lock(mu_);
  on_idle_notice_ = std::move(hook);
}

void Agent::SetUnreadJobsProbe(std::function<bool()> probe) {
  std::lock_guard lock(mu_);
  unread_jobs_probe_ = std::move(probe);
}

void Agent::SetBackgroundBusyProbe(std::function<bool()> probe) {
  std::lock_guard lock(mu_);
  busy_probe_ = std::move(probe);
}

void Agent::SetOnReset(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  on_reset_ = std::move(hook);
}

}  // namespace qx::agent
