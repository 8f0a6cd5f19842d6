// The five tools over the sub-agent manager: subagent, subagent_fork,
// send_message, list_agents and interrupt_agent.
#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "harness/agent/subagents.h"

namespace qx::agent {

namespace {

// Shared body of subagent and subagent_fork; `fork` decides only which Manager method is called.
// Errors from decoding, from the checks here and from the manager all come back as a failed
// Result, before any success text is built.
base::Result<tools::Result> CreateTool(Manager& mgr, Agent& caller, bool fork,
                                       const base::ContextPtr& ctx, std::string_view args) {
  std::string description, prompt;
  // Stays true unless decoding overwrites it, so the background is the default.
  bool background = true;
  auto st = tools::DecodeJSON(args, [&](const base::Json& j) -> base::Status {
    if (auto s = base::JsonGet(j, "description", description); !s) return s;
    if (auto s = base::JsonGet(j, "prompt", prompt); !s) return s;
    return base::JsonGet(j, "run_in_background", background);
  });
  if (!st) return base::Fail(st.error());
  // Trimming serves the emptiness test alone; the child gets the prompt with its whitespace as
  // given.
  if (base::TrimSpace(prompt).empty()) {
    return base::Fail(
        "prompt is required (complete and self-contained — the subagent does not see this "
        "conversation)");
  }
  if (base::TrimSpace(description).empty()) {
    return base::Fail("description is required (3-5 words, for display)");
  }
  // With `background` false this call blocks until the child's turn ends, and `ctx` governs that
  // turn. A background run does not use `ctx`, so it can outlast this tool call.
  auto r = fork ? mgr.Fork(ctx, caller, description, prompt, background)
                : mgr.Subagent(ctx, caller, description, prompt, background);
  if (!r) return base::Fail(r.error());
  if (background) {
    return tools::TextResult(fmt::format(
        "subagent started in the background: id={} label={}\nYou will be notified when it "
        "settles; recall continuable subagents with list_agents and give follow-up work via "
        "send_message.",
        r->id, base::Quote(description)));
  }
  return tools::TextResult(fmt::format("subagent {} ({}) result:\n\n{}", r->id, description, r->text));
}

base::Result<tools::Result> SendMessageTool(Manager& mgr, Agent& caller, const base::ContextPtr&,
                                            std::string_view args) {
  std::string id, message;
  auto st = tools::DecodeJSON(args, [&](const base::Json& j) -> base::Status {
    if (auto s = base::JsonGet(j, "subagent_id", id); !s) return s;
    return base::JsonGet(j, "message", message);
  });
  if (!st) return base::Fail(st.error());
  // SendMessage makes its checks before it queues or starts anything, so an error here means the
  // child has received nothing.
  if (auto s = mgr.SendMessage(caller, id, message); !s) {
    return base::Fail("message NOT delivered: " + s.error().Message());
  }
  return tools::TextResult(fmt::format(
      "message delivered to {}; it becomes the subagent's next turn (queued if it is still "
      "working). No answer comes back through this call — the settle notice will carry its "
      "outcome.",
      id));
}

base::Result<tools::Result> InterruptTool(Manager& mgr, Agent& caller, const base::ContextPtr&,
                                          std::string_view args) {
  std::string id;
  auto st = tools::DecodeJSON(
      args, [&](const base::Json& j) -> base::Status { return base::JsonGet(j, "agent_id", id); });
  if (!st) return base::Fail(st.error());
  // Success means that the target exists and the caller may stop it. An idle target is accepted
  // too, hence "request accepted" rather than "stopped".
  if (auto s = mgr.Interrupt(caller, id); !s) return base::Fail(s.error());
  return tools::TextResult(fmt::format(
      "stop request accepted for {}; only its current turn stops — queued messages stay parked "
      "and the agent stays available",
      id));
}

base::Result<tools::Result> ListAgentsTool(Manager& mgr, Agent& caller, const base::ContextPtr&,
                                           std::string_view args) {
  std::string scope;
  auto st = tools::DecodeJSON(
      args, [&](const base::Json& j) -> base::Status { return base::JsonGet(j, "scope", scope); });
  if (!st) return base::Fail(st.error());
  // An empty scope is passed on as it is; ListAgents treats it as "children" and refuses unknown
  // words.
  auto text = mgr.ListAgents(caller, scope);
  if (!text) return base::Fail(text.error());
  return tools::TextResult(std::move(*text));
}

}  // namespace

// The handlers keep raw pointers to the manager and the agent, so both must outlive their use. The
// caller is fixed at registration: each agent needs its own call with its own registry, and the
// model cannot name another agent as the caller.
void RegisterSubagentTools(tools::Registry& reg, Manager& mgr, Agent& agent) {
  Manager* m = &mgr;
  Agent* a = &agent;
  // Adapts a function taking manager, caller, context and arguments to the two-argument Handler.
  // CreateTool has an extra `fork` parameter, so it gets its own lambdas below.
  auto bind = [m, a](auto fn) -> tools::Handler {
    return [m, a, fn](const base::ContextPtr& ctx, std::string_view args) {
      return fn(*m, *a, ctx, args);
    };
  };
  reg.Register("subagent", [m, a](const base::ContextPtr& ctx, std::string_view args) {
    return CreateTool(*m, *a, /*fork=*/false, ctx, args);
  });
  reg.Register("subagent_fork", [m, a](const base::ContextPtr& ctx, std::string_view args) {
    return CreateTool(*m, *a, /*fork=*/true, ctx, args);
  });
  reg.Register("send_message", bind(SendMessageTool));
  reg.Register("list_agents", bind(ListAgentsTool));
  reg.Register("interrupt_agent", bind(InterruptTool));
}

}  // namespace qx::agent
