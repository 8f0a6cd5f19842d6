// The sub-agent Manager: the tree of child agents of one harness.
//
// An agent delegates work to a child agent that runs with a context of its
// own: a fresh child, or a fork seeded with the caller's completed turns.
// Children run in the background by default and report back through a
// notice to their creator when a run settles; the creator may give an idle
// child more work, list its children and cancel a child's turn. Children are
// never removed: an idle child stays continuable for the life of the
// manager. The root agent is the root of the tree.
//
// Ownership. The manager owns every child Agent (shared with the callers
// that hold one) and the threads of background runs; Close cancels every
// child's turn and joins those threads. The root agent is shared with the
// harness.
//
// Threads. Every method may be called from any thread, including tool
// handlers of the agents it manages. The lock guards the handle table and
// the sequence only; it is never held while a child runs or a notice is
// delivered.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/agent/agent.h"
#include "harness/agent/tasks.h"
#include "harness/llm/message.h"

namespace qx::agent {

// Builds a child of `parent` with `label` and the seed messages (the first
// one, the parent's system message, is replaced by the child's own).
using ChildFactory = std::function<std::shared_ptr<Agent>(
    Agent& parent, std::string label, const std::vector<llm::Message>& seed)>;

// A started child: its id and, for a foreground run, its final text.
struct Spawned {
  std::string id;
  std::string text;
};

class Manager {
 public:
  // `depth_limit` below 1 means 3.
  Manager(std::shared_ptr<Agent> root, int depth_limit, ChildFactory factory);
  ~Manager();  // Close
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  int DepthLimit() const { return depth_limit_; }
  const std::shared_ptr<Agent>& Root() const { return root_; }

  // A fresh child of `caller` that runs `prompt`: in the background (on a
  // task of the manager, with a context of its own; returns at once with
  // the id) or in the foreground (in ctx; returns the final text). A
  // foreground child that fails gives its error.
  base::Result<Spawned> Subagent(const base::ContextPtr& ctx, Agent& caller,
                                 std::string_view description, std::string prompt,
                                 bool background);
  // The same with the caller's completed turns as the child's seed.
  base::Result<Spawned> Fork(const base::ContextPtr& ctx, Agent& caller,
                             std::string_view description, std::string prompt, bool background);

  // Gives a direct child of `caller` more work: queued for its next step
  // when it is running, else a new background turn.
  base::Status SendMessage(Agent& caller, std::string_view id, std::string_view text);
  // Cancels the current turn of `caller` itself or of one of its
  // descendants; a target that is idle is left as it is.
  base::Status Interrupt(Agent& caller, std::string_view id);
  // Cancels the current turn of the root and of every child.
  void InterruptAll();
  // "children" or "descendants" of `caller`, as the list_agents tool
  // shows them.
  base::Result<std::string> ListAgents(const Agent& caller, std::string_view scope) const;
  // The agent with this id (the root for the root's id), or null.
  std::shared_ptr<Agent> Find(std::string_view id) const;
  // Whether any agent below `id` is running or about to run (the background
  // wait of the front ends).
  bool HasRunningDescendants(std::string_view id) const;

  // Refuses new background runs, cancels every child's turn and waits for
  // the background runs to end (their settle notices included). Idempotent.
  void Close();

 private:
  struct Handle {
    std::string id;
    std::string label;
    std::string parent;
    int depth = 0;
    std::shared_ptr<Agent> ag;  // null until built
    // Background runs started and not yet settled. A run counts from the
    // moment it is started, so nothing looks idle between the start and
    // the child's turn.
    int active = 0;
    // Cancels the current background run, from its start (before the
    // child's turn has begun, CancelTurn alone would miss it).
    base::CancelFunc run_cancel;
  };

  base::Result<Spawned> Start(const base::ContextPtr& ctx, Agent& caller,
                              std::string_view description, std::string prompt, bool background,
                              bool fork);
  base::Result<std::shared_ptr<Handle>> Register(Agent& caller, std::string label,
                                                 const std::vector<llm::Message>& seed);
  // Runs one background turn of `h` on a task; `active` was raised by the
  // caller under the lock.
  void RunBackground(std::shared_ptr<Handle> h, std::string text);
  // Queues the settle notice for the creator and ends the run's count.
  void Settle(Handle& h, const base::Result<TurnOutcome>& r);
  bool RunningLocked(const Handle& h) const;
  // Whether `id` is `ancestor` or lies below it.
  bool DescendsLocked(std::string_view id, std::string_view ancestor) const;
  void ListLocked(std::string& out, const std::string& parent) const;

  const std::shared_ptr<Agent> root_;
  const std::string root_id_;
  const int depth_limit_;
  const ChildFactory factory_;

  mutable std::mutex mu_;
  int seq_ = 0;
  std::map<std::string, std::shared_ptr<Handle>, std::less<>> handles_;
  bool closed_ = false;

  // Background runs derive their contexts from this one; Close cancels it.
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  TaskGroup tasks_;
};

// The next number of the process-wide counter that numbers sub-agents and
// goals (so ids of two harnesses in one process never meet).
uint64_t NextAgentSerial();

// The child's label: the description on one line, trimmed, cut to 60
// characters with "…".
std::string SubagentLabel(std::string_view description);

// The fork seed: the history before the caller's last user message that is
// not a notice (the completed turns); empty when there is none.
std::vector<llm::Message> ForkSeed(const std::vector<llm::Message>& history);

// Registers subagent, subagent_fork, send_message, list_agents and
// interrupt_agent for `agent`, bound to the manager. The manager must
// outlive the registry.
void RegisterSubagentTools(tools::Registry& reg, Manager& mgr, Agent& agent);

}  // namespace qx::agent
