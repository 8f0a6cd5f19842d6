// A tree of agents for sub-agent and workflow tests: a root and children
// built by a plain factory, every agent answering through one scripted
// model function that sees the agent's label, so concurrent children get
// the replies meant for them whatever order their calls arrive in.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness/agent/agent.h"
#include "harness/agent/subagents.h"
#include "harness/agent/workflow.h"

namespace qx::agent::testutil {

// The model: (agent label, messages, context) -> reply.
using Model = std::function<base::Result<llm::Message>(
    const std::string& label, const std::vector<llm::Message>& messages,
    const base::ContextPtr& ctx)>;

inline llm::Message TextReply(std::string text) {
  llm::Message m;
  m.role = "assistant";
  m.content = std::move(text);
  m.finish_reason = "stop";
  return m;
}

inline llm::Message CallReply(std::string name, std::string args) {
  static std::atomic<int> n{0};
  llm::Message m;
  m.role = "assistant";
  llm::ToolCall c;
  c.id = "call_t" + std::to_string(++n);
  c.function.name = std::move(name);
  c.function.arguments = std::move(args);
  m.tool_calls.push_back(std::move(c));
  m.finish_reason = "tool_calls";
  return m;
}

// The text of the last user message.
inline std::string LastUser(const std::vector<llm::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") return it->content;
  }
  return "";
}

// Blocks until the context ends and fails with its error: a child that
// thinks until it is cancelled.
inline base::Result<llm::Message> UntilCancelled(const base::ContextPtr& ctx) {
  while (!ctx->Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return base::Fail(ctx->Err());
}

class Tree {
 public:
  explicit Tree(Model model, int depth_limit = 3) : model_(std::make_shared<Model>(std::move(model))) {
    root_ = std::make_shared<Agent>(AgentOptions{});
    Install(*root_, "main");
    mgr_ = std::make_unique<Manager>(
        root_, depth_limit,
        [this](Agent&, std::string label, const std::vector<llm::Message>& seed) {
          AgentOptions o;
          o.id = "pending";
          auto child = std::make_shared<Agent>(std::move(o));
          if (!seed.empty()) child->RestoreFull({seed.begin() + 1, seed.end()}, "");
          Install(*child, label);
          return child;
        });
    RegisterSubagentTools(root_->registry(), *mgr_, *root_);
    RegisterWorkflowTool(root_->registry(), *mgr_, *root_);
  }
  ~Tree() { mgr_->Close(); }

  Agent& root() { return *root_; }
  Manager& mgr() { return *mgr_; }
  Agent& agent(const std::string& id) { return *mgr_->Find(id); }

  // Waits until nothing below the root runs.
  void Settle() {
    while (mgr_->HasRunningDescendants(kRootID)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  void Install(Agent& a, std::string label) {
    std::weak_ptr<Model> model = model_;
    a.SetModelCall([model, label](const base::ContextPtr& ctx,
                                  const std::vector<llm::Message>& messages,
                                  const std::vector<llm::Tool>&, const llm::TextHook&,
                                  const llm::TextHook&, const llm::ToolArgsHook&)
                       -> base::Result<llm::Message> {
      auto m = model.lock();
      if (!m) return base::Fail("no model");
      return (*m)(label, messages, ctx);
    });
    if (&a != root_.get()) {
      RegisterSubagentTools(a.registry(), *mgr_, a);
      RegisterWorkflowTool(a.registry(), *mgr_, a);
    }
  }

  std::shared_ptr<Model> model_;
  std::shared_ptr<Agent> root_;
  std::unique_ptr<Manager> mgr_;
};

}  // namespace qx::agent::testutil
