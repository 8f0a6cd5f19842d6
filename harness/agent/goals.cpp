/*
 * Holds the state of one session goal and the model tools that create, read and update it, plus a
 * loop that runs a new sub-agent per round. Tool arguments are decoded first, then authority is
 * checked, then GoalState changes under its lock, and events are emitted once that lock is
 * released. The goal runner calls BeginRound before each automatic turn, and the model ends the
 * goal through update_goal, quoting the exact id and revision. The Ralph loop keeps no goal state:
 * it reads each worker's final text for a marker line and is guarded by a process-wide flag.
 */
#include "harness/agent/goals.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <initializer_list>

#include "base/json.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "harness/agent/agent.h"
#include "harness/agent/subagents.h"

namespace qx::agent {

namespace {

constexpr size_t kEventRunes = 80;

// The text on one line, trimmed and cut to 80 characters: event details
// are single status lines.
std::string EventLine(std::string_view text) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Trimming comes before the cut, so leading blanks do not use up the 80 characters.
  return base::ClipRunes(base::TrimSpace(flat), kEventRunes);
}

// Formats local time with its UTC offset. The offset is written by hand because strftime's %z has
// no colon: 19800 seconds gives 5 hours and 1800 seconds left, so "+05:30".
std::string NowRFC3339() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  std::array<char, 32> buf{};
  size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf.data(), n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already saved; dividing a negative offset would put a minus sign into both the
  // hours and the minutes.
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// Compares in the wide type before narrowing, so a huge request such as 5000000000 becomes 50 and
// cannot wrap around in the cast to int.
int ClampCreateRounds(long long n) {
  if (n < 1) return kDefaultGoalRounds;
  if (n > kMaxGoalRounds) return kMaxGoalRounds;
  return static_cast<int>(n);
}

// Strict decoding of the goal tools: the arguments must be one JSON object
// with only the known keys; an empty text is an error too.
base::Status DecodeStrict(std::string_view args, std::initializer_list<std::string_view> keys,
                          const std::function<base::Status(const base::Json&)>& read) {
  auto invalid = [](const base::Error& cause) {
    return base::Fail(base::Wrap(cause, "invalid arguments"));
  };
  std::string_view trimmed = base::TrimSpace(args);
  if (trimmed.empty()) return invalid(base::Error("unexpected end of JSON input"));
  auto parsed = base::JsonParse(trimmed);
  if (!parsed) return invalid(parsed.error());
  if (!parsed->is_object()) return invalid(base::Error("arguments must be a JSON object"));
  // Keys are compared without regard to ASCII case. The check runs before `read`, so an object
  // with an unknown key is refused before any of the caller's variables are touched.
  for (const auto& [k, v] : parsed->items()) {
    bool known = false;
    for (std::string_view want : keys) known = known || base::EqualFoldAscii(k, want);
    if (!known) return invalid(base::Error("unknown field " + base::Quote(k)));
  }
  // A failing `read` may already have filled some of the caller's variables, so callers must
  // return on error without using them.
  if (auto st = read(*parsed); !st) return invalid(st.error());
  return base::Ok();
}

// Whether `a` speaks for the human: the root agent in a human turn.
bool HumanAuthority(const Agent& a) { return a.ID() == kRootID && a.HumanTurn(); }

}  // namespace

std::string_view GoalPhaseName(GoalPhase p) {
  switch (p) {
    case GoalPhase::kWorking:
      return "working";
    case GoalPhase::kPaused:
      return "paused";
    case GoalPhase::kComplete:
      return "complete";
    case GoalPhase::kBlocked:
      return "blocked";
  }
  // Reached only by a value outside the enumerators; the switch has no default so that compilers
  // can warn when a phase is added.
  return "working";
}

std::string GoalJson(const Goal& g) {
  base::Json j = base::Json::object();
  j["goal_id"] = g.id;
  j["objective"] = g.objective;
  j["revision"] = g.revision;
  j["phase"] = std::string(GoalPhaseName(g.phase));
  j["completed_continuation_rounds"] = g.rounds_completed;
  j["round_limit"] = g.round_limit;
  // The key is left out entirely when there is no reason, so readers must treat it as optional.
  if (!g.blocked_reason.empty()) j["blocked_reason"] = g.blocked_reason;
  j["another_continuation_armed"] = g.armed;
  j["created_at"] = g.created_at;
  return base::JsonWrite(j, 2);
}

std::optional<Goal> GoalState::Current() const {
  std::lock_guard lock(mu_);
  return goal_;
}

std::string GoalState::Marshal() const {
  std::lock_guard lock(mu_);
  // Formatted under the lock, so the id, revision and phase in the text belong to the same moment.
  // Empty means that no goal exists.
  return goal_ ? GoalJson(*goal_) : std::string();
}

void GoalState::DisarmAfterResume() {
  std::lock_guard lock(mu_);
  // Phase and revision stay as they are, so the goal still reads as working and a revision copied
  // earlier still matches. BeginRound refuses it until a resume arms it again.
  if (goal_ && goal_->phase == GoalPhase::kWorking) goal_->armed = false;
}

base::Result<Goal> GoalState::Create(std::string_view objective, long long max_rounds) {
  std::string obj(base::TrimSpace(objective));
  if (obj.empty()) return base::Fail("objective is required");
  std::lock_guard lock(mu_);
  // A working goal blocks a new one even when it is disarmed or out of rounds; only a complete or
  // blocked goal is replaced.
  if (goal_ && (goal_->phase == GoalPhase::kWorking || goal_->phase == GoalPhase::kPaused)) {
    return base::Fail(fmt::format(
        "an active goal already exists (goal_id={}, phase={}); use update_goal to edit or "
        "complete it first",
        goal_->id, GoalPhaseName(goal_->phase)));
  }
  Goal g;
  ++seq_;
  // The sequence number is decimal and the serial hexadecimal: sequence 2 with serial 26 gives
  // "goal_2_1a".
  g.id = fmt::format("goal_{}_{:x}", seq_, NextAgentSerial());
  g.objective = std::move(obj);
  g.round_limit = ClampCreateRounds(max_rounds);
  g.created_at = NowRFC3339();
  goal_ = g;
  return g;
}

// Checks run in a fixed order: goal present, id, revision, authority, then the rules of the
// action. Each branch finishes its checks before its first assignment to the goal, and each
// accepted action raises the revision by one.
base::Result<GoalUpdated> GoalState::Update(const GoalUpdate& u, bool human) {
  std::lock_guard lock(mu_);
  if (!goal_) return base::Fail("no goal exists in this session");
  Goal& g = *goal_;
  if (u.goal_id != g.id) {
    return base::Fail(fmt::format(
        "goal_id {} does not match the current goal {}; call get_goal and copy the exact id",
        base::Quote(u.goal_id), base::Quote(g.id)));
  }
  // Stops an update based on an old view. After an edit moves revision 1 to 2, a second update
  // still quoting 1 is refused and must read the goal again.
  if (u.revision != g.revision) {
    return base::Fail(fmt::format(
        "revision {} does not match the current revision {}; call get_goal and copy the exact "
        "revision",
        u.revision, g.revision));
  }
  const std::string& a = u.action;
  // Unknown actions are not caught here; they fall through to the last branch whoever the caller
  // is.
  if (!human && (a == "edit" || a == "pause" || a == "resume")) {
    return base::Fail(fmt::format(
        "update_goal action {} is rejected for non-human or subagent authority; edit, pause and "
        "resume need a direct top-level human request (an automatic continuation may only "
        "complete or block the goal)",
        base::Quote(a)));
  }
  GoalUpdated out;
  if (a == "edit") {
    std::string obj(base::TrimSpace(u.objective));
    // A round limit of zero or below counts as not given, so an edit needs a non-blank objective
    // or a positive limit.
    if (obj.empty() && u.max_goal_rounds <= 0) {
      return base::Fail("edit requires objective and/or max_goal_rounds");
    }
    if (!obj.empty()) g.objective = std::move(obj);
    if (u.max_goal_rounds > 0) {
      // Bounded before the cast so that the value fits an int. Raising the limit gives an
      // exhausted goal more rounds: with 10 done, a new limit of 15 allows 5 more while the goal
      // is armed and working.
      g.round_limit = static_cast<int>(std::min<long long>(u.max_goal_rounds, INT32_MAX));
    }
    ++g.revision;
    out.event = fmt::format("edited (r{})", g.revision);
    out.text = "goal updated; the objective now reads:\n" + GoalJson(g);
  } else if (a == "pause") {
    if (g.phase != GoalPhase::kWorking) {
      return base::Fail(
          fmt::format("cannot pause a goal in phase {}", base::Quote(GoalPhaseName(g.phase))));
    }
    g.phase = GoalPhase::kPaused;
    g.armed = false;
    ++g.revision;
    out.event = "paused";
    out.text = "goal paused; automatic continuation is disarmed until update_goal action resume";
  } else if (a == "resume") {
    // A working goal is accepted too, since this is how one disarmed by DisarmAfterResume gets
    // armed again. The count of rounds already used is kept.
    if (g.phase != GoalPhase::kWorking && g.phase != GoalPhase::kPaused) {
      return base::Fail(
          fmt::format("cannot resume a goal in phase {}", base::Quote(GoalPhaseName(g.phase))));
    }
    g.phase = GoalPhase::kWorking;
    g.armed = true;
    ++g.revision;
    out.event = "resumed/armed";
    out.text = "goal rearmed; automatic continuation will proceed toward the objective";
  } else if (a == "complete") {
    if (g.phase == GoalPhase::kComplete) return base::Fail("goal is already complete");
    g.phase = GoalPhase::kComplete;
    g.armed = false;
    ++g.revision;
    out.event = "complete";
    out.text = "goal marked complete; no further automatic continuation";
  } else if (a == "blocked") {
    std::string reason(base::TrimSpace(u.blocked_reason));
    if (reason.empty()) return base::Fail("blocked_reason is required with action blocked");
    // BeginRound counts a round when it starts, so the current round is included: blocked is
    // refused during round 2 and accepted during round 3.
    if (g.rounds_completed < kMinRoundsBeforeBlocked) {
      return base::Fail(fmt::format(
          "blocked is rejected before the minimum of {} completed goal rounds (now {}); the same "
          "blocking condition must persist across rounds — keep working other angles meanwhile",
          kMinRoundsBeforeBlocked, g.rounds_completed));
    }
    g.phase = GoalPhase::kBlocked;
    g.armed = false;
    g.blocked_reason = reason;
    ++g.revision;
    // The event gets a shortened single line, while the goal keeps the full reason.
    out.event = "blocked: " + EventLine(reason);
    out.text =
        "goal marked blocked; report the concrete blocking condition to the user in your final "
        "answer";
  } else {
    return base::Fail(fmt::format("unknown action {} (use edit|pause|resume|complete|blocked)",
                                  base::Quote(a)));
  }
  return out;
}

// Checks and counts under one lock, so two callers cannot get the same round. With a limit of 10
// it hands out 1 to 10 and then nothing; the phase stays working after that.
std::optional<GoalRound> GoalState::BeginRound() {
  std::lock_guard lock(mu_);
  if (!goal_ || !goal_->armed || goal_->phase != GoalPhase::kWorking ||
      goal_->rounds_completed >= goal_->round_limit) {
    return std::nullopt;
  }
  ++goal_->rounds_completed;
  return GoalRound{goal_->rounds_completed, goal_->round_limit, goal_->objective};
}

base::Result<Goal> CreateGoalFor(Agent& root, GoalState& goals, std::string_view objective,
                                 long long max_rounds) {
  auto g = goals.Create(objective, max_rounds);
  if (!g) return g;
  // Create has released the state lock by now, so an event listener may read the goal without a
  // deadlock.
  root.Emit("goal", "created: " + EventLine(g->objective));
  return g;
}

// Sends the model to get_goal first because update_goal refuses a stale revision, and an earlier
// turn may have changed it.
std::string GoalContinuationPrompt(int round, int limit, std::string_view objective) {
  return fmt::format(
      "(automatic goal continuation, round {} of {} — this is not a new human message)\n"
      "Continue working toward the goal objective: {}\n"
      "Call get_goal first to refresh the exact id/revision; keep working autonomously, then "
      "complete the goal with update_goal action complete when achieved, or blocked after the "
      "condition persisted across rounds.",
      round, limit, objective);
}

// The first line that starts with a marker decides, even if a different marker follows. Markers
// are case-sensitive and may be indented: "  BLOCKER: no key" gives kBlocker with "no key". Text
// without either marker, PROGRESS lines included, returns the default kProgress with an empty
// detail.
RalphReport ParseRalphReport(std::string_view text) {
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with("COMPLETE:")) {
      // The 9 here and the 8 below are the lengths of the markers including the colon, so they
      // must change together with the marker texts.
      return {RalphStatus::kComplete, std::string(base::TrimSpace(line.substr(9)))};
    }
    if (line.starts_with("BLOCKER:")) {
      return {RalphStatus::kBlocker, std::string(base::TrimSpace(line.substr(8)))};
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Tools

namespace {

// The COMPLETE and BLOCKER spellings must match what ParseRalphReport looks for, or the loop would
// run on to its round limit.
constexpr std::string_view kRalphWorkerRules =
    "\nYou are a Ralph round worker. The workspace is your only long-term memory: write progress "
    "notes, partial results and findings to files so that later rounds can build on them, and "
    "read what earlier rounds left there before redoing any work. When the objective is fully "
    "achieved, end your final message with a line exactly \"COMPLETE: <one-line summary>\". When "
    "you hit a concrete blocker you cannot work around, end it with \"BLOCKER: <the concrete "
    "blocking condition>\". Otherwise end it with \"PROGRESS: <what got done and what "
    "remains>\". Do not ask questions; keep working on reasonable assumptions.";

// One Ralph loop at a time in the whole process.
std::atomic<bool> g_ralph_running{false};

base::Result<tools::Result> CreateGoalTool(Agent& root, GoalState& goals, std::string_view args) {
  std::string objective;
  long long rounds = 0;
  auto st = DecodeStrict(args, {"objective", "max_goal_rounds"}, [&](const base::Json& j) {
    if (auto s = base::JsonGet(j, "objective", objective); !s) return s;
    return base::JsonGet(j, "max_goal_rounds", rounds);
  });
  if (!st) return base::Fail(st.error());
  if (base::TrimSpace(objective).empty()) return base::Fail("objective is required");
  // GoalState::Create does not check who is asking, so the refusal has to happen here.
  if (!HumanAuthority(root)) {
    return base::Fail(
        "create_goal is rejected for non-human or subagent authority; goals belong to the direct "
        "human conversation");
  }
  auto g = CreateGoalFor(root, goals, objective, rounds);
  if (!g) return base::Fail(g.error());
  // The doubled braces are fmt's escape for literal ones. The reply quotes the id and revision
  // because update_goal demands both.
  return tools::TextResult(fmt::format(
      "goal created:\n\n{{goal_id: {}, revision: {}, objective: {}, phase: {}, round_limit: "
      "{}}}\n\nuse get_goal before update_goal and copy the exact goal_id and revision; mark "
      "complete only when the objective is actually achieved",
      base::Quote(g->id), g->revision, base::Quote(g->objective),
      base::Quote(GoalPhaseName(g->phase)), g->round_limit));
}

base::Result<tools::Result> UpdateGoalTool(Agent& root, GoalState& goals, std::string_view args) {
  GoalUpdate u;
  auto st = DecodeStrict(
      args, {"goal_id", "revision", "action", "objective", "max_goal_rounds", "blocked_reason"},
      [&](const base::Json& j) -> base::Status {
        if (auto s = base::JsonGet(j, "goal_id", u.goal_id); !s) return s;
        if (auto s = base::JsonGet(j, "revision", u.revision); !s) return s;
        if (auto s = base::JsonGet(j, "action", u.action); !s) return s;
        if (auto s = base::JsonGet(j, "objective", u.objective); !s) return s;
        if (auto s = base::JsonGet(j, "max_goal_rounds", u.max_goal_rounds); !s) return s;
        return base::JsonGet(j, "blocked_reason", u.blocked_reason);
      });
  if (!st) return base::Fail(st.error());
  // Authority is passed on rather than required, because an automatic round may still complete or
  // block the goal.
  auto r = goals.Update(u, HumanAuthority(root));
  if (!r) return base::Fail(r.error());
  root.Emit("goal", r->event);
  return tools::TextResult(std::move(r->text));
}

// Runs the workers one after another inside the tool call and returns at the first COMPLETE or
// BLOCKER, or with the last report when the rounds run out.
base::Result<tools::Result> RalphTool(Agent& root, Manager& mgr, const base::ContextPtr& ctx,
                                      std::string_view args) {
  std::string objective;
  long long max_rounds = 0;
  auto st = tools::DecodeJSON(args, [&](const base::Json& j) -> base::Status {
    if (auto s = base::JsonGet(j, "objective", objective); !s) return s;
    return base::JsonGet(j, "maxRounds", max_rounds);
  });
  if (!st) return base::Fail(st.error());
  std::string obj(base::TrimSpace(objective));
  if (obj.empty()) return base::Fail("objective is required");
  if (!HumanAuthority(root)) {
    return base::Fail(
        "ralph is reserved for the direct human conversation (explicitly requested fresh-agent "
        "iteration)");
  }
  bool expected = false;
  // Testing and setting the flag is one atomic step, so of two simultaneous calls one wins and the
  // other is refused at once instead of waiting.
  if (!g_ralph_running.compare_exchange_strong(expected, true)) {
    return base::Fail("a ralph loop is already running in this session");
  }
  // Clears the flag on every return path below. It must come after the successful exchange, or a
  // refused call would release the flag held by the running loop.
  struct Clear {
    ~Clear() { g_ralph_running.store(false); }
  } clear;
  // Below 1 means 5 rounds and anything above 20 means 20; the minimum is taken in the wide type
  // before the cast.
  int rounds = max_rounds < 1 ? kDefaultRalphRounds
                              : static_cast<int>(std::min<long long>(max_rounds, kMaxRalphRounds));
  std::string last;
  for (int r = 1; r <= rounds; ++r) {
    // Cancellation is checked before each round, so no new worker starts once the context is done.
    if (ctx->Done()) return base::Fail(ctx->Err());
    root.Emit("phase", fmt::format("ralph round {}/{}", r, rounds));
    std::string prompt =
        fmt::format("Ralph round {} of {}.\nObjective (immutable): {}\n{}", r, rounds, obj,
                    kRalphWorkerRules);
    // Not in the background, so the call returns with the worker's final text, which the parser
    // needs before the loop can decide on another round.
    auto out = mgr.Subagent(ctx, root, fmt::format("ralph-r{}", r), std::move(prompt),
                            /*background=*/false);
    if (!out) {
      return base::Fail(base::Wrap(out.error(), fmt::format("ralph round {} failed to start", r)));
    }
    last = out->text;
    RalphReport rep = ParseRalphReport(last);
    if (rep.status == RalphStatus::kComplete) {
      return tools::TextResult(fmt::format(
          "Ralph loop finished: a worker reported completion at round {}/{}.\n\nWorker "
          "report:\n\n{}",
          r, rounds, last));
    }
    if (rep.status == RalphStatus::kBlocker) {
      return tools::TextResult(fmt::format(
          "Ralph loop stopped: a worker reported a concrete blocker at round {}/{}.\n\nBlocker: "
          "{}\n\nWorker report:\n\n{}",
          r, rounds, rep.detail, last));
    }
  }
  return tools::TextResult(fmt::format(
      "Ralph loop reached its round limit ({}) without COMPLETE or BLOCKER. Last worker "
      "report:\n\n{}",
      rounds, last));
}

}  // namespace

// The handlers share ownership of the goal state but hold the root agent by plain pointer, so the
// agent must outlive the registry.
void RegisterGoalTools(tools::Registry& reg, Agent& root, std::shared_ptr<GoalState> goals) {
  Agent* a = &root;
  reg.Register("create_goal", [a, goals](const base::ContextPtr&, std::string_view args) {
    return CreateGoalTool(*a, *goals, args);
  });
  // Reading needs no human authority, so automatic rounds can refresh the id and revision; the
  // arguments are ignored.
  reg.Register("get_goal",
               [goals](const base::ContextPtr&, std::string_view) -> base::Result<tools::Result> {
                 std::string j = goals->Marshal();
                 return tools::TextResult(j.empty() ? std::string(kNoGoalText) : std::move(j));
               });
  reg.Register("update_goal", [a, goals](const base::ContextPtr&, std::string_view args) {
    return UpdateGoalTool(*a, *goals, args);
  });
}

// Both pointers are borrowed: the handler uses the agent and the manager at each call and keeps
// neither alive.
void RegisterRalph(tools::Registry& reg, Agent& root, Manager& mgr) {
  Agent* a = &root;
  Manager* m = &mgr;
  reg.Register("ralph", [a, m](const base::ContextPtr& ctx, std::string_view args) {
    return RalphTool(*a, *m, ctx, args);
  });
}

}  // namespace qx::agent
