// Goals and Ralph loops: two ways to keep the root agent working toward one
// objective beyond a single turn.
//
// A goal is a session-level objective the root agent sets for itself when
// the human asks for long-running work. After each human turn the goal
// runner (Agent::RunAutoGoal) feeds automatic continuation turns while the
// goal is armed, working and below its round limit. The goal survives
// Reset of the agent and new sessions of the same harness; it is never saved
// in session files, and a restored or new session disarms it.
//
// A Ralph loop is a foreground tool call that runs a fresh sub-agent per
// round on an immutable objective, with the workspace as the only memory
// between rounds. One loop runs at a time in the whole process.
//
// Both belong to the direct human conversation: the tools refuse callers
// that are not the root agent in a human turn, and update_goal refuses to
// edit, pause or resume from an automatic round, so an unattended run cannot
// rewrite its own objective.
//
// Threads. GoalState is guarded by its own lock and may be used from any
// thread; the lock is never held across a turn or a tool call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "harness/tools/registry.h"

namespace qx::agent {

class Agent;
class Manager;

enum class GoalPhase { kWorking, kPaused, kComplete, kBlocked };
std::string_view GoalPhaseName(GoalPhase p);

inline constexpr int kDefaultGoalRounds = 10;
inline constexpr int kMaxGoalRounds = 50;
// Completed continuation rounds before a goal may be marked blocked.
inline constexpr int kMinRoundsBeforeBlocked = 3;
inline constexpr int kDefaultRalphRounds = 5;
inline constexpr int kMaxRalphRounds = 20;

struct Goal {
  std::string id;
  std::string objective;
  int revision = 1;
  GoalPhase phase = GoalPhase::kWorking;
  int rounds_completed = 0;  // continuation rounds started so far
  int round_limit = kDefaultGoalRounds;
  std::string blocked_reason;
  bool armed = true;
  std::string created_at;  // local time, RFC 3339 with offset
};

// The goal's JSON form, two-space indentation, keys in declaration order.
std::string GoalJson(const Goal& g);

// What update_goal asks for (the tool's arguments).
struct GoalUpdate {
  std::string goal_id;
  long long revision = 0;
  std::string action;
  std::string objective;
  long long max_goal_rounds = 0;
  std::string blocked_reason;
};

// An accepted update: the text for the model and the "goal" event detail.
struct GoalUpdated {
  std::string text;
  std::string event;
};

// One continuation round the runner is about to start.
struct GoalRound {
  int round = 0;
  int limit = 0;
  std::string objective;
};

class GoalState {
 public:
  std::optional<Goal> Current() const;
  // The current goal as JSON, or empty.
  std::string Marshal() const;
  // A working goal stops being armed (after a restore or a new session).
  void DisarmAfterResume();

  // A new goal replacing any finished one; `max_rounds` below 1 means 10,
  // above 50 means 50. Fails with "objective is required" or when a goal is
  // working or paused. The authority check is the caller's.
  base::Result<Goal> Create(std::string_view objective, long long max_rounds);
  // Applies one update_goal action. `human` is false in automatic rounds
  // and for sub-agents: edit, pause and resume are then refused. A refused
  // action leaves the goal unchanged.
  base::Result<GoalUpdated> Update(const GoalUpdate& u, bool human);
  // When the goal is armed, working and below its limit: counts one more
  // completed round and returns it.
  std::optional<GoalRound> BeginRound();

 private:
  mutable std::mutex mu_;
  std::optional<Goal> goal_;
  int seq_ = 0;
};

// The same creation as the create_goal tool, for front ends that take an
// objective from the user directly ("/goal <objective>"): emits the
// "goal" event on the root agent.
base::Result<Goal> CreateGoalFor(Agent& root, GoalState& goals, std::string_view objective,
                                 long long max_rounds);

// The goal texts the tools and the runner give the model.
std::string GoalContinuationPrompt(int round, int limit, std::string_view objective);
inline constexpr std::string_view kNoGoalText =
    "no goal exists in this session; create one with create_goal when the direct human request "
    "is a long-running objective";

// The worker report of a Ralph round: COMPLETE, BLOCKER or PROGRESS with
// the rest of the deciding line.
enum class RalphStatus { kProgress, kComplete, kBlocker };
struct RalphReport {
  RalphStatus status = RalphStatus::kProgress;
  std::string detail;
};
RalphReport ParseRalphReport(std::string_view final_text);

// create_goal, get_goal and update_goal for the root agent, and ralph on the
// sub-agent manager. `root`, `goals` and `mgr` must outlive the registry.
void RegisterGoalTools(tools::Registry& reg, Agent& root, std::shared_ptr<GoalState> goals);
void RegisterRalph(tools::Registry& reg, Agent& root, Manager& mgr);

}  // namespace qx::agent
