/*
 * Starts child agents, tracks them in one table and reports their results to their creators. Start
 * registers a child through Register, then runs its turn either on the calling thread or through
 * RunBackground, whose task ends in Settle; SendMessage sends an idle child down the same
 * background path. The table, each handle's `active` count and `closed_` are shared under `mu_`.
 * Methods ending in Locked expect the caller to hold that lock, while Find and
 * HasRunningDescendants take it themselves and must not be called with it held.
 */
#include "harness/agent/subagents.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace qx::agent {

namespace {

// Child ids carry a process-wide number too, so ids of two harnesses in one
// process (the service, the WeChat daemon) never meet.
std::atomic<uint64_t> g_child_counter{0};

constexpr size_t kLabelRunes = 60;
constexpr size_t kSettleRunes = 400;

// The text on one line, trimmed, cut to `max` characters with "…".
std::string OneLine(std::string_view text, size_t max) {
  std::string flat;
  flat.reserve(text.size());
  // Replaced one for one, so "\r\n" becomes two spaces. No byte of a multi-byte UTF-8 character
  // equals either value, so working on bytes is fine here.
  for (char c : text) flat.push_back(c == '\n' || c == '\r' ? ' ' : c);
  std::string_view t = base::TrimSpace(flat);
  std::string out;
  size_t runes = 0;
  while (!t.empty()) {
    // Tested only while text remains, so with max 60 a text of exactly 60 characters stays whole
    // and one of 61 becomes 60 plus "…".
    if (runes == max) {
      out += "…";
      break;
    }
    auto [r, n] = base::DecodeRune(t);
    out.append(t.substr(0, n));
    t.remove_prefix(n);
    ++runes;
  }
  return out;
}

std::string MessageText(const llm::Message& m) {
  // Content parts, when present, take the place of `content`; the two are not joined.
  if (m.content_parts.empty()) return m.content;
  std::string out;
  for (const auto& p : m.content_parts) out += p.text;
  return out;
}

}  // namespace

uint64_t NextAgentSerial() { return ++g_child_counter; }

std::string SubagentLabel(std::string_view description) { return OneLine(description, kLabelRunes); }

// Walks back to the user message that opened the caller's current turn and keeps what precedes it.
// For system, user A, assistant, user B it stops at index 3 and returns the first three messages,
// so the unfinished turn is left out.
std::vector<llm::Message> ForkSeed(const std::vector<llm::Message>& history) {
  for (size_t i = history.size(); i-- > 0;) {
    const llm::Message& m = history[i];
    if (m.role != "user") continue;
    // Notices also have the user role but do not open a turn the user asked for, so the search
    // goes past them.
    if (MessageText(m).starts_with("[system notice]")) continue;
    // Only the system message before it: the caller is in its first turn.
    if (i <= 1) return {};
    return std::vector<llm::Message>(history.begin(), history.begin() + i);
  }
  return {};
}

// `root` is moved from, so the id is read through `root_`. This relies on `root_` being declared
// before `root_id_` in the class, as members are initialized in that order.
Manager::Manager(std::shared_ptr<Agent> root, int depth_limit, ChildFactory factory)
    : root_(std::move(root)),
      root_id_(root_->ID()),
      depth_limit_(depth_limit < 1 ? 3 : depth_limit),
      factory_(std::move(factory)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

// Background tasks hold a raw `this`, so they must be joined before the members go away.
Manager::~Manager() { Close(); }

void Manager::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Cancelling the shared parent context also reaches runs whose turn has not begun, which
  // CancelTurn in InterruptAll would miss. The lock is already released: Settle needs it, so
  // waiting with it held would deadlock.
  cancel_();
  InterruptAll();
  tasks_.Wait();
}

base::Result<Spawned> Manager::Subagent(const base::ContextPtr& ctx, Agent& caller,
                                        std::string_view description, std::string prompt,
                                        bool background) {
  return Start(ctx, caller, description, std::move(prompt), background, /*fork=*/false);
}

base::Result<Spawned> Manager::Fork(const base::ContextPtr& ctx, Agent& caller,
                                    std::string_view description, std::string prompt,
                                    bool background) {
  return Start(ctx, caller, description, std::move(prompt), background, /*fork=*/true);
}

base::Result<Spawned> Manager::Start(const base::ContextPtr& ctx, Agent& caller,
                                     std::string_view description, std::string prompt,
                                     bool background, bool fork) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("subagent manager is closed");
  }
  std::vector<llm::Message> seed;
  // An empty seed, as when the caller is still in its first turn, makes the fork start like a
  // fresh child.
  if (fork) seed = ForkSeed(caller.History());
  auto h = Register(caller, SubagentLabel(description), seed);
  if (!h) return base::Fail(h.error());
  std::shared_ptr<Handle> handle = std::move(*h);
  if (background) {
    {
      // Checked again because Close may have run while the factory was building the child. The
      // count goes up under the same lock as the check.
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail("subagent manager is closed");
      ++handle->active;
    }
    RunBackground(handle, std::move(prompt));
    return Spawned{handle->id, ""};
  }
  {
    // A foreground run is counted too, so the child shows as running and a message sent meanwhile
    // is queued. It sets no `run_cancel` and sends no settle notice, since the result goes
    // straight back.
    std::lock_guard lock(mu_);
    ++handle->active;
  }
  auto r = handle->ag->RunTurn(ctx, std::move(prompt), /*human=*/false);
  {
    // Lowered before the result is examined, so a failed or paused turn does not leave the child
    // looking busy.
    std::lock_guard lock(mu_);
    --handle->active;
  }
  if (!r) return base::Fail(r.error());
  if (r->paused) return base::Fail("subagent paused awaiting input it cannot get");
  return Spawned{handle->id, std::move(r->text)};
}

// Works in two steps: the handle enters the table with a null `ag`, then the built agent is filled
// in. Between them SendMessage and Interrupt find the id but answer "not found".
base::Result<std::shared_ptr<Manager::Handle>> Manager::Register(
    Agent& caller, std::string label, const std::vector<llm::Message>& seed) {
  auto h = std::make_shared<Handle>();
  const std::string caller_id = caller.ID();
  {
    std::lock_guard lock(mu_);
    int depth = 0;
    if (caller_id != root_id_) {
      auto it = handles_.find(caller_id);
      if (it == handles_.end()) return base::Fail(fmt::format("parent {} not registered", caller_id));
      depth = it->second->depth + 1;
    }
    // Children of the root have depth 0, so a limit of 3 admits depths 0 to 3, and an agent at
    // depth 3 is refused a child of its own.
    if (depth > depth_limit_) {
      return base::Fail(fmt::format(
          "subagent depth limit reached ({}); delegate from a shallower agent instead",
          depth_limit_));
    }
    ++seq_;
    // The second number is hexadecimal: sequence 2 with serial 26 gives "agent_2_1a".
    h->id = fmt::format("agent_{}_{:x}", seq_, NextAgentSerial());
    h->label = label;
    h->parent = caller_id;
    h->depth = depth;
    handles_[h->id] = h;
  }
  // Built outside the lock: the factory registers tools and writes a
  // prompt, and may itself look agents up.
  auto child = factory_(caller, label, seed);
  // The child must report the same id as its table key, because a caller is looked up by its ID()
  // when it creates, messages or interrupts others.
  child->SetIdentity(h->id, label);
  // The child's tool events reach the front end through the root's hook,
  // tagged with the child's id and label (the child emits them).
  std::weak_ptr<Agent> root = root_;
  // The weak pointer keeps the hook from holding the root alive; events that come after the root
  // is gone are dropped.
  child->SetOnToolEvent([root](const ToolEvent& ev) {
    if (auto r = root.lock()) r->ForwardToolEvent(ev);
  });
  std::lock_guard lock(mu_);
  h->ag = std::move(child);
  return h;
}

void Manager::RunBackground(std::shared_ptr<Handle> h, std::string text) {
  // Derived from the manager's context, not the creator's, so the end of the creator's turn does
  // not cancel this run.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  {
    std::lock_guard lock(mu_);
    h->run_cancel = cancel;
  }
  // The task shares ownership of the handle. It must end in exactly one Settle, which takes back
  // the one count raised before RunBackground was called.
  tasks_.Go([this, h = std::move(h), text = std::move(text), ctx = ctx, cancel = cancel]() mutable {
    auto r = h->ag->RunTurn(ctx, std::move(text), /*human=*/false);
    cancel();
    Settle(*h, r);
  });
}

void Manager::Settle(Handle& h, const base::Result<TurnOutcome>& r) {
  std::string outcome = "completed";
  std::string text;
  if (!r) {
    // Cancellation and an expired deadline both count as interrupted; other errors are reported as
    // failed with their message.
    if (base::Is(r.error(), base::kCanceled) || base::Is(r.error(), base::kDeadlineExceeded)) {
      outcome = "interrupted";
    } else {
      outcome = "failed: " + r.error().Message();
    }
  } else if (r->paused) {
    outcome = "failed: paused awaiting input it cannot get";
  } else {
    text = r->text;
  }
  std::string final_text = OneLine(text, kSettleRunes);
  // Failed, interrupted and paused runs leave `text` empty, so they get this placeholder as well.
  if (final_text.empty()) final_text = "(no final message)";
  std::string notice = fmt::format(
      "your background subagent settled — id: {}, label: {}, outcome: {}\nfinal assistant "
      "message:\n{}\nUse send_message(subagent_id={}, ...) to give it more work on the same "
      "conversation.",
      h.id, h.label, outcome, final_text, h.id);
  // Must come before the lock below, since Find takes `mu_` itself and the mutex is not recursive.
  auto creator = Find(h.parent);
  // The run stops counting and the notice is queued in one step: a front
  // end that waits for background work finds the notice when its wait
  // ends, and a creator that answers the notice at once finds the child
  // idle, so its message starts a new turn instead of being parked.
  std::lock_guard lock(mu_);
  --h.active;
  // Runs with `mu_` held, so EnqueueNotice must not call back into the manager.
  if (creator) creator->EnqueueNotice(std::move(notice));
}

bool Manager::RunningLocked(const Handle& h) const {
  // `active` covers runs started here, including the time before the turn begins; IsRunning covers
  // a turn the count does not know of. A child still being built has no agent yet and counts as
  // idle.
  return h.active > 0 || (h.ag && h.ag->IsRunning());
}

bool Manager::DescendsLocked(std::string_view id, std::string_view ancestor) const {
  std::string cur(id);
  // Parent links only point to earlier handles, so the walk ends.
  for (;;) {
    // Compared before the lookup because the root has no handle: a walk that climbs to the root's
    // id matches here if the root is the ancestor, and otherwise ends as not found. An id also
    // counts as descending from itself.
    if (cur == ancestor) return true;
    auto it = handles_.find(cur);
    if (it == handles_.end()) return false;
    cur = it->second->parent;
  }
}

base::Status Manager::SendMessage(Agent& caller, std::string_view id, std::string_view text) {
  std::string_view msg = base::TrimSpace(text);
  if (msg.empty()) return base::Fail("message is required");
  std::shared_ptr<Handle> h;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(id);
    if (it == handles_.end() || it->second->parent != caller.ID()) {
      return base::Fail(fmt::format(
          "subagent {} is not your direct child (send_message works on depth-1 children only; "
          "use list_agents to recall them)",
          base::Quote(id)));
    }
    h = it->second;
    if (!h->ag) return base::Fail(fmt::format("subagent {} not found", base::Quote(id)));
    running = RunningLocked(*h);
    // Testing and claiming the idle child under one lock keeps two senders from both starting a
    // turn: the second sees `active` at 1 and queues its message instead.
    if (!running) {
      if (closed_) return base::Fail("subagent manager is closed");
      ++h->active;
    }
  }
  if (running) {
    h->ag->EnqueueNotice(
        "deferred user instruction (deliver after the current turn finishes): " +
        std::string(text));
    return {};
  }
  RunBackground(std::move(h), std::string(text));
  return {};
}

base::Status Manager::Interrupt(Agent& caller, std::string_view id) {
  std::shared_ptr<Agent> target;
  base::CancelFunc run_cancel;
  {
    std::lock_guard lock(mu_);
    // The root has no table entry, so it is handled apart, and only the root may stop itself.
    if (id == root_id_) {
      if (caller.ID() != root_id_) {
        return base::Fail(fmt::format(
            "agent {} is not your descendant; you may only interrupt your direct child or deeper "
            "agents under you",
            base::Quote(id)));
      }
      target = root_;
    } else {
      auto it = handles_.find(id);
      if (it == handles_.end()) return base::Fail(fmt::format("unknown agent id {}", base::Quote(id)));
      if (!DescendsLocked(id, caller.ID())) {
        return base::Fail(fmt::format(
            "agent {} is not your descendant; you may only interrupt your direct child or deeper "
            "agents under you",
            base::Quote(id)));
      }
      target = it->second->ag;
      if (!target) return base::Fail(fmt::format("agent {} not found", base::Quote(id)));
      // May be empty, as for a child that has only had a foreground run, hence the test before it
      // is called. CancelTurn then reaches a turn already in progress.
      if (it->second->active > 0) run_cancel = it->second->run_cancel;
    }
  }
  if (run_cancel) run_cancel();
  target->CancelTurn();
  return {};
}

void Manager::InterruptAll() {
  // Copied under the lock and cancelled after it is released; the shared pointers keep the agents
  // alive meanwhile.
  std::vector<std::shared_ptr<Agent>> all{root_};
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, h] : handles_) {
      if (h->ag) all.push_back(h->ag);
    }
  }
  for (auto& a : all) a->CancelTurn();
}

// Depth first: each child's line is followed by its own subtree. Ids sort as strings, so
// "agent_10_…" comes before "agent_2_…".
void Manager::ListLocked(std::string& out, const std::string& parent) const {
  // handles_ is ordered by id, so children come out sorted.
  for (const auto& [id, h] : handles_) {
    if (h->parent != parent) continue;
    out += fmt::format("{}  depth={} parent={} status={} label={}\n", id, h->depth, h->parent,
                       RunningLocked(*h) ? "running" : "idle", base::Quote(h->label));
    ListLocked(out, id);
  }
}

base::Result<std::string> Manager::ListAgents(const Agent& caller, std::string_view scope) const {
  const std::string caller_id = caller.ID();
  std::string out;
  {
    std::lock_guard lock(mu_);
    if (scope.empty() || scope == "children") {
      for (const auto& [id, h] : handles_) {
        if (h->parent != caller_id) continue;
        out += fmt::format("{}  status={} label={}\n", id, RunningLocked(*h) ? "running" : "idle",
                           base::Quote(h->label));
      }
    } else if (scope == "descendants") {
      ListLocked(out, caller_id);
    } else {
      return base::Fail("scope must be children or descendants");
    }
  }
  // Having no children is a normal answer, not an error; only an unknown scope fails.
  if (out.empty()) {
    return std::string("no continuable background subagents; start one with subagent or subagent_fork");
  }
  out +=
      "\n(send_message works on these entries; the snapshot is not a delivery promise — "
      "send_message performs the authoritative check)";
  return out;
}

std::shared_ptr<Agent> Manager::Find(std::string_view id) const {
  // Needs no lock, since `root_` and `root_id_` are const. Below, null can mean an unknown id or a
  // child still being built.
  if (id == root_id_) return root_;
  std::lock_guard lock(mu_);
  auto it = handles_.find(id);
  return it == handles_.end() ? nullptr : it->second->ag;
}

bool Manager::HasRunningDescendants(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& [hid, h] : handles_) {
    // Tests the parent rather than the handle itself, so a run of `id` does not count as its own
    // descendant while a direct child matches at the first step.
    if (RunningLocked(*h) && DescendsLocked(h->parent, id)) return true;
  }
  return false;
}

}  // namespace qx::agent
