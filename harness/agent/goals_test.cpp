/*
 * Runs a complete harness against a scripted model provider and checks goals, the ralph loop and
 * plan mode through what comes out: tool results, events, chat requests and goal state. A test
 * queues model replies first, then runs a turn or executes a tool directly. Replies are taken in
 * queue order, so a script must follow the model calls of the run, including the plain text that
 * ends a turn. Harness callbacks record events and results under one mutex, and the test reads
 * them back as copies. Table tests that need a clean start rebuild harness and host for each case
 * while the provider stays up.
 */
#include "harness/agent/goals.h"

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_value.h"
#include "harness/agent/harness.h"
#include "harness/tools/fs_testutil.h"
#include "testing/fakeprovider/fake_provider.h"

namespace qx::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::testutil::TempDir;

// The counter is static, so ids keep rising over the whole test binary: call_1, call_2 and so on,
// and two calls in one conversation cannot share an id. It has no lock, so build replies on the
// test thread before the run starts.
fake::Reply Call(std::string_view name, std::string_view args) {
  static int n = 0;
  return fake::Reply().ToolCall(0, "call_" + std::to_string(++n), name, args);
}
fake::Reply Text(std::string_view t) { return fake::Reply::Text(t); }

// A host whose answers the test sets; it records the plans it reviewed.
class ScriptedHost : public tools::Host {
 public:
  tools::PlanDecision plan_decision;
  // The default is a successful but empty answer set. A test plays an absent user by storing a
  // base::Fail here instead.
  base::Result<tools::Answers> answers = tools::Answers{};
  std::vector<std::string> plans;
  // Questions pile up over calls and are not cleared, so index 0 stays the first question asked of
  // this host.
  std::vector<tools::Question> asked;

  tools::EscalationDecision ApproveEscalation(const base::ContextPtr&, std::string_view,
                                              std::string_view, std::string_view,
                                              std::string_view) override {
    return {};
  }
  tools::PlanDecision ApprovePlan(const base::ContextPtr&, std::string_view plan) override {
    plans.emplace_back(plan);
    return plan_decision;
  }
  tools::ApproveDecision ApproveTool(const base::ContextPtr&, std::string_view,
                                     std::string_view) override {
    // Approves whatever it is asked, so a denied tool in these tests was not denied by this host.
    return {true, ""};
  }
  base::Result<tools::Answers> AskUser(const base::ContextPtr&,
                                       const std::vector<tools::Question>& qs) override {
    asked.insert(asked.end(), qs.begin(), qs.end());
    return answers;
  }
  void NotifyEvent(std::string_view, std::string_view) override {}
};

// A harness on the scripted provider, recording the root's events and the
// tool results the model got.
class GoalsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The provider starts once per test and must be up before Fresh, which puts its base URL into
    // the client.
    ASSERT_TRUE(provider_.Start());
    Fresh();
  }
  void TearDown() override {
    // Closing here, not in the destructor, matters because mu_, events_, results_ and on_event_
    // are declared after h_ and so are destroyed before it, while the harness callbacks still
    // point at them. The pointer is null when SetUp failed early.
    if (h_) h_->Close();
  }

  // A new harness (and host) on the same provider, with nothing recorded.
  void Fresh() {
    // The old harness is closed before its records are wiped, so that its children and jobs have
    // ended and do not write into the next case.
    if (h_) h_->Close();
    h_.reset();
    host_ = std::make_shared<ScriptedHost>();
    provider_.ClearRequests();
    {
      std::lock_guard lock(mu_);
      events_.clear();
      results_.clear();
      // Hooks capture locals of the test by reference, so one left over from an earlier case must
      // not reach the new harness.
      on_event_ = nullptr;
    }
    Options o;
    o.workspace = dir_.path();
    // Explicit empty settings make Build skip loading the configuration file, which keeps the
    // user's own setup out of the tests.
    o.settings = config::Settings{};
    o.client = llm::NewClient("p", provider_.BaseURL(), "", "m");
    o.no_plugins = true;
    o.host = host_;
    auto h = Harness::Build(std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    h_ = std::move(*h);
    Root().SetOnEvent([this](std::string_view kind, std::string_view detail) {
      // The hook is copied under the lock and called after it is released. A hook may run a tool,
      // and if that led to another event on the same thread, mu_ would be locked twice, which
      // std::mutex does not allow.
      std::function<void(std::string_view, std::string_view)> hook;
      {
        std::lock_guard lock(mu_);
        events_.push_back(std::string(kind) + ":" + std::string(detail));
        hook = on_event_;
      }
      if (hook) hook(kind, detail);
    });
    Root().SetOnToolEvent([this](const ToolEvent& ev) {
      // Start notices are dropped, so the entries hold outcomes, such as "update_goal done: goal
      // paused; ...".
      if (ev.status == kToolRunning) return;
      std::lock_guard lock(mu_);
      results_.push_back(ev.name + " " + ev.status + ": " + ev.output);
    });
  }

  Agent& Root() { return h_->Root(); }
  GoalState& Goals() { return h_->Goals(); }
  // Replies are appended to the queue, so two Script calls in a row form one longer script.
  void Script(const std::vector<fake::Reply>& replies) {
    for (const auto& r : replies) provider_.Enqueue(r);
  }
  // The goal events, without their kind.
  std::vector<std::string> GoalEvents() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      // The prefix "goal:" is five characters long, so "goal:paused" comes back as "paused".
      if (e.starts_with("goal:")) out.push_back(e.substr(5));
    }
    return out;
  }
  std::vector<std::string> Results() {
    std::lock_guard lock(mu_);
    return results_;
  }
  // The last user message of chat request i.
  std::string LastUser(size_t i) {
    // Requests count from zero since the last ClearRequests. An index past the end yields a marker
    // text, so a failed expectation shows which request was absent instead of reading out of
    // bounds.
    auto reqs = provider_.ChatRequests();
    if (i >= reqs.size()) return "(no request " + std::to_string(i) + ")";
    const base::Json body = reqs[i].Json();
    const base::Json& msgs = body["messages"];
    // Searches from the end because a request carries the conversation so far, and the newest user
    // message is the one that started the current turn.
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      if ((*it)["role"] == "user") return (*it)["content"].get<std::string>();
    }
    return "";
  }
  std::string UpdateArgs(std::string_view action, int revision, std::string extra = "") {
    // The goal must exist, since its id is read here. The extra text is spliced in unescaped
    // before the closing brace, so it has to bring its own leading comma: action edit, revision 1
    // and extra ,"objective":"x" give
    // {"goal_id":"...","revision":1,"action":"edit","objective":"x"}.
    return fmt::format(R"({{"goal_id":"{}","revision":{},"action":"{}"{}}})",
                       Goals().Current()->id, revision, action, extra);
  }
  tools::Result Exec(std::string_view name, std::string_view args) {
    // Goes straight to the root's registry, with no model call and no turn. A refusal comes back
    // as text beginning "error: ", whereas Results() puts name and status in front, giving
    // "update_goal error: error: ...".
    return Root().registry().Execute(base::Background(), name, args);
  }

  TempDir dir_;
  fake::Provider provider_;
  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
  std::unique_ptr<Harness> h_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> results_;
  std::function<void(std::string_view, std::string_view)> on_event_;
};

TEST_F(GoalsTest, AGoalFromAHumanTurnRunsItsRoundsToTheLimit) {
  // The first two replies belong to the human turn, a tool call and the text that ends it. The
  // other two are one round each, and the limit of 2 stops the loop there.
  Script({Call("create_goal", R"({"objective":"port the parser\nto C++","max_goal_rounds":2})"),
          Text("started"), Text("round one"), Text("round two")});
  GoalRunResult r = Root().RunAutoGoal(base::Background(), "port the parser");
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.text, "round two");
  // Two requests for the human turn, numbers 0 and 1, and one for each round, numbers 2 and 3.
  EXPECT_EQ(provider_.ChatRequests().size(), 4u);
  EXPECT_THAT(LastUser(2), StartsWith("(automatic goal continuation, round 1 of 2 — this is not a "
                                      "new human message)\nContinue working toward the goal "
                                      "objective: port the parser\nto C++\n"));
  EXPECT_THAT(LastUser(3), StartsWith("(automatic goal continuation, round 2 of 2"));
  // The event shows the objective on one line, with its newline turned into a space, while the
  // continuation prompt above keeps the newline.
  EXPECT_THAT(GoalEvents(), ElementsAre("created: port the parser to C++",
                                        "continuation round 1/2", "continuation round 2/2"));
  auto g = Goals().Current();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->rounds_completed, 2);
  // Running out of rounds ends the loop but does not change the phase; that takes an update_goal
  // call.
  EXPECT_EQ(g->phase, GoalPhase::kWorking);
  EXPECT_THAT(Results()[0], HasSubstr("goal created:\n\n{goal_id: \"" + g->id +
                                      "\", revision: 1, objective: \"port the parser\\nto C++\", "
                                      "phase: \"working\", round_limit: 2}"));
}

TEST_F(GoalsTest, CompleteAndBlockedEndTheRounds) {
  struct Case {
    std::string name;
    // The replies after the human turn's answer, given the goal id.
    std::function<std::vector<fake::Reply>(GoalsTest&)> rounds;
    // Counts the round in which the goal was closed, so completing in the first round gives 1.
    int want_rounds;
    GoalPhase want_phase;
    std::vector<std::string> want_results;
  };
  const std::vector<Case> cases = {
      {"complete in the first round",
       [](GoalsTest& t) {
         // One round with two model calls: the update, then the text that ends the turn.
         return std::vector<fake::Reply>{Call("update_goal", t.UpdateArgs("complete", 1)),
                                         Text("done")};
       },
       1, GoalPhase::kComplete,
       {"update_goal done: goal marked complete; no further automatic continuation"}},
      {"blocked refused in round 2, accepted in round 3",
       [](GoalsTest& t) {
         // "r1" ends round 1. The first blocked call comes in round 2 and is refused with "now 2",
         // which shows that the round under way is counted. The same arguments pass in round 3
         // because the minimum is 3 and the refusal left the revision at 1.
         std::string blocked = t.UpdateArgs("blocked", 1, R"(,"blocked_reason":"no network")");
         return std::vector<fake::Reply>{Text("r1"), Call("update_goal", blocked), Text("r2"),
                                         Call("update_goal", blocked), Text("r3")};
       },
       3, GoalPhase::kBlocked,
       {"update_goal error: error: blocked is rejected before the minimum of 3 completed goal "
        "rounds (now 2); the same blocking condition must persist across rounds — keep working "
        "other angles meanwhile",
        "update_goal done: goal marked blocked; report the concrete blocking condition to the "
        "user in your final answer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // The goal is created ahead of the script, because the round replies embed its id. The limit
    // of 5 lies above both expected round counts, so the phase and not the limit has to end the
    // loop.
    ASSERT_TRUE(CreateGoalFor(Root(), Goals(), "ship it", 5));
    // This one reply is the whole human turn; the replies queued next belong to the automatic
    // rounds.
    Script({Text("working on it")});
    Script(c.rounds(*this));
    GoalRunResult r = Root().RunAutoGoal(base::Background(), "go");
    ASSERT_TRUE(r.status) << r.status.error().Message();
    // An empty queue proves that the rounds went as far as the script; a loop that stopped early
    // would leave replies behind.
    EXPECT_EQ(provider_.Pending(), 0u);
    auto g = Goals().Current();
    EXPECT_EQ(g->rounds_completed, c.want_rounds);
    EXPECT_EQ(g->phase, c.want_phase);
    EXPECT_FALSE(g->armed);
    EXPECT_EQ(Results(), c.want_results);
  }
}

TEST_F(GoalsTest, UpdateRefusalsLeaveTheGoalUnchanged) {
  // A limit of 0 selects the default, which the end of the test reads back as 10.
  ASSERT_TRUE(CreateGoalFor(Root(), Goals(), "ship it", 0));
  const std::string id = Goals().Current()->id;
  struct Case {
    std::string args;
    std::string want;
  };
  // The goal has to exist before this table, as UpdateArgs reads its id. Rows that break two rules
  // also pin the order of the checks: blocked without a reason at zero rounds reports the missing
  // reason, not the round minimum. Actions are matched exactly, so "resume " with a trailing space
  // is unknown.
  const std::vector<Case> cases = {
      {R"({"goal_id":"goal_9_ff","revision":1,"action":"pause"})",
       "error: goal_id \"goal_9_ff\" does not match the current goal \"" + id +
           "\"; call get_goal and copy the exact id"},
      {UpdateArgs("pause", 4),
       "error: revision 4 does not match the current revision 1; call get_goal and copy the "
       "exact revision"},
      {UpdateArgs("edit", 1), "error: edit requires objective and/or max_goal_rounds"},
      {UpdateArgs("resume ", 1),
       "error: unknown action \"resume \" (use edit|pause|resume|complete|blocked)"},
      {UpdateArgs("blocked", 1), "error: blocked_reason is required with action blocked"},
      {UpdateArgs("blocked", 1, R"(,"blocked_reason":"x")"),
       "error: blocked is rejected before the minimum of 3 completed goal rounds (now 0); the "
       "same blocking condition must persist across rounds — keep working other angles "
       "meanwhile"},
      {"", "error: invalid arguments: unexpected end of JSON input"},
      {UpdateArgs("pause", 1, R"(,"extra":1)"), "error: invalid arguments: unknown field \"extra\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Exec("update_goal", c.args).text, c.want) << c.args;
  }
  auto g = Goals().Current();
  // Eight refused calls later the revision is still 1, so a model that copied it before a refusal
  // can go on using it.
  EXPECT_EQ(g->revision, 1);
  EXPECT_EQ(g->round_limit, 10);
  EXPECT_EQ(g->phase, GoalPhase::kWorking);
}

TEST_F(GoalsTest, ActionsMoveThePhaseAndTheRevision) {
  struct Step {
    std::string action;
    std::string extra;
    std::string want_prefix;
    GoalPhase phase;
    bool armed;
  };
  ASSERT_TRUE(CreateGoalFor(Root(), Goals(), "ship it", 80));
  // Creation caps the limit, so 80 becomes 50. The edit step below sets 80 again, and there it is
  // kept.
  EXPECT_EQ(Goals().Current()->round_limit, 50);
  const std::vector<Step> steps = {
      {"pause", "", "goal paused; automatic continuation is disarmed", GoalPhase::kPaused, false},
      {"pause", "", "error: cannot pause a goal in phase \"paused\"", GoalPhase::kPaused, false},
      {"resume", "", "goal rearmed;", GoalPhase::kWorking, true},
      {"edit", R"(,"max_goal_rounds":80)", "goal updated; the objective now reads:\n{\n  \"goal_id\"",
       GoalPhase::kWorking, true},
      {"complete", "", "goal marked complete", GoalPhase::kComplete, false},
      {"complete", "", "error: goal is already complete", GoalPhase::kComplete, false},
      {"resume", "", "error: cannot resume a goal in phase \"complete\"", GoalPhase::kComplete,
       false},
  };
  for (const Step& s : steps) {
    // Read afresh because only a successful step moves it. The run goes pause 1 to 2, a refused
    // pause stays at 2, resume gives 3, edit 4 and complete 5, and the last two refusals leave it
    // at 5.
    int rev = Goals().Current()->revision;
    tools::Result r = Exec("update_goal", UpdateArgs(s.action, rev, s.extra));
    EXPECT_THAT(r.text, StartsWith(s.want_prefix)) << s.action;
    auto g = Goals().Current();
    EXPECT_EQ(g->revision, rev + (r.err.empty() ? 1 : 0)) << s.action;
    EXPECT_EQ(g->phase, s.phase) << s.action;
    EXPECT_EQ(g->armed, s.armed) << s.action;
  }
  EXPECT_EQ(Goals().Current()->round_limit, 80);
  // The five events are the creation and the four accepted steps; the three refused steps emit
  // none. The "r4" in the edit event is the revision after the edit.
  EXPECT_THAT(GoalEvents(), ElementsAre("created: ship it", "paused", "resumed/armed",
                                        "edited (r4)", "complete"));
  // A finished goal makes room for a new one; an active one does not.
  EXPECT_THAT(Exec("create_goal", R"({"objective":"next","max_goal_rounds":0})").text,
              HasSubstr("round_limit: 10}"));
  EXPECT_THAT(Exec("create_goal", R"({"objective":"third"})").text,
              StartsWith("error: an active goal already exists (goal_id=goal_"));
  // The goal "next" is still active here, yet the complaint is about the blank objective, so that
  // check runs before the one for an active goal.
  EXPECT_EQ(Exec("create_goal", R"({"objective":"  "})").text, "error: objective is required");
}

TEST_F(GoalsTest, EditIsRefusedInAnAutomaticRoundAndAllowedInAHumanOne) {
  ASSERT_TRUE(CreateGoalFor(Root(), Goals(), "ship it", 1));
  // The first two replies form the human turn and the last three the single automatic round. The
  // second edit names revision 2, which the first edit will have produced by then, so a stale
  // revision cannot be what refuses it and the test really reaches the authority check.
  Script({Call("update_goal", UpdateArgs("edit", 1, R"(,"objective":"ship it twice")")),
          Text("edited"),
          Call("update_goal", UpdateArgs("edit", 2, R"(,"objective":"ship nothing")")),
          Call("create_goal", R"({"objective":"another"})"), Text("tried")});
  GoalRunResult r = Root().RunAutoGoal(base::Background(), "make it twice");
  ASSERT_TRUE(r.status) << r.status.error().Message();
  auto results = Results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_THAT(results[0], StartsWith("update_goal done: goal updated;"));
  // The first "error:" is the recorded status and the second begins the tool's own text.
  EXPECT_EQ(results[1],
            "update_goal error: error: update_goal action \"edit\" is rejected for non-human or "
            "subagent authority; edit, pause and resume need a direct top-level human request "
            "(an automatic continuation may only complete or block the goal)");
  EXPECT_EQ(results[2],
            "create_goal error: error: create_goal is rejected for non-human or subagent "
            "authority; goals belong to the direct human conversation");
  // Objective and revision are those of the human edit, so neither refused call in the round left
  // a trace.
  EXPECT_EQ(Goals().Current()->objective, "ship it twice");
  EXPECT_EQ(Goals().Current()->revision, 2);
}

TEST_F(GoalsTest, ARestoredGoalWaitsForResume) {
  ASSERT_TRUE(CreateGoalFor(Root(), Goals(), "ship it", 1));
  // Puts the goal in the state it has after a session is loaded: still there, but with no
  // automatic rounds until a human turn resumes it.
  Goals().DisarmAfterResume();
  Script({Text("hello again")});
  GoalRunResult r = Root().RunAutoGoal(base::Background(), "hi");
  ASSERT_TRUE(r.status);
  // One request means that only the human message was answered and no round followed it.
  EXPECT_EQ(provider_.ChatRequests().size(), 1u);
  EXPECT_EQ(Exec("get_goal", "").text, Goals().Marshal());
  EXPECT_THAT(Goals().Marshal(), HasSubstr("\"another_continuation_armed\": false"));

  // Revision 1 is still accepted, so disarming did not count as a change. The resume happens
  // inside the human turn, and the single round the limit allows follows in the same run, which
  // makes "round" the final text.
  Script({Call("update_goal", UpdateArgs("resume", 1)), Text("resumed"), Text("round")});
  r = Root().RunAutoGoal(base::Background(), "continue the goal");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.text, "round");
  EXPECT_EQ(Goals().Current()->rounds_completed, 1);
}

TEST_F(GoalsTest, CancellingBetweenOrInRoundsKeepsTheLastText) {
  struct Case {
    std::string name;
    // Compared with kind and detail joined by a colon, so "done:" is a done event with an empty
    // detail.
    std::string cancel_on;  // the event that cancels the run
    bool want_error;
  };
  // The first row cancels once the human turn is done, and the run reports the cancellation. The
  // second cancels when round 1 has been announced, and the run ends without an error. Both keep
  // the human turn's text.
  const std::vector<Case> cases = {
      {"between rounds", "done:", true},
      {"as a round starts", "goal:continuation round 1/3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_TRUE(CreateGoalFor(Root(), Goals(), "ship it", 3));
    Script({Text("first answer")});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    {
      std::lock_guard lock(mu_);
      // The cancel function is copied into the hook, but the case is held by reference, so the
      // hook is good only for this iteration.
      on_event_ = [&, cancel = cancel](std::string_view kind, std::string_view detail) {
        if (std::string(kind) + ":" + std::string(detail) == c.cancel_on) cancel();
      };
    }
    GoalRunResult r = Root().RunAutoGoal(ctx, "go");
    EXPECT_EQ(r.text, "first answer");
    EXPECT_EQ(!r.status, c.want_error);
    if (!r.status) {
      EXPECT_TRUE(base::Is(r.status.error(), base::kCanceled));
    }
    // Only the human turn reached the provider; in the second case the announced round was
    // cancelled before its model call.
    EXPECT_EQ(provider_.ChatRequests().size(), 1u);
  }
}

TEST_F(GoalsTest, RalphRunsEachRoundOnAFreshAgent) {
  // Request 0 is the human turn calling ralph, 1 and 2 are the round workers, and 3 is the human
  // turn again, answering after the tool result. The blocker in round 2 ends the loop, so the
  // third allowed round does not run.
  Script({Call("ralph", R"({"objective":"  tidy the docs ","maxRounds":3})"),
          Text("did part\nPROGRESS: half"), Text("BLOCKER: disk full\nCOMPLETE: no"),
          Text("reported")});
  // A second loop asked for while the first runs is refused.
  std::string second;
  {
    std::lock_guard lock(mu_);
    // Runs in the middle of the first loop, which is the moment when a second request has to be
    // turned away.
    on_event_ = [&](std::string_view kind, std::string_view detail) {
      if (kind == "phase" && detail == "ralph round 1/3") {
        second = Exec("ralph", R"({"objective":"other"})").text;
      }
    };
  }
  GoalRunResult r = Root().RunAutoGoal(base::Background(), "ralph the docs");
  EXPECT_EQ(second, "error: a ralph loop is already running in this session");
  ASSERT_TRUE(r.status) << r.status.error().Message();
  auto reqs = provider_.ChatRequests();
  ASSERT_EQ(reqs.size(), 4u);
  for (int round : {1, 2}) {
    const base::Json body = reqs[round].Json();
    const base::Json& msgs = body["messages"];
    // Just the system text and the round prompt: round 2 sees neither the parent's conversation
    // nor the report of round 1.
    ASSERT_EQ(msgs.size(), 2u) << "round " << round << " saw earlier history";
    EXPECT_EQ(msgs[0]["role"], "system");
    EXPECT_THAT(msgs[1]["content"].get<std::string>(),
                StartsWith(fmt::format("Ralph round {} of 3.\nObjective (immutable): tidy the "
                                       "docs\n\nYou are a Ralph round worker.",
                                       round)));
  }
  // The worker wrote both markers, and BLOCKER wins because its line comes first.
  EXPECT_EQ(Results().back(),
            "ralph done: Ralph loop stopped: a worker reported a concrete blocker at round "
            "2/3.\n\nBlocker: disk full\n\nWorker report:\n\nBLOCKER: disk full\nCOMPLETE: no");
  // The flag is cleared when the loop ends.
  Script({Text("COMPLETE: tidy")});
  // Reaching a worker at all proves that the running flag was reset. One reply is enough, as the
  // loop makes one round and the direct call needs no closing answer from a parent.
  EXPECT_EQ(Exec("ralph", R"({"objective":"again","maxRounds":1})").text,
            "Ralph loop finished: a worker reported completion at round 1/1.\n\nWorker "
            "report:\n\nCOMPLETE: tidy");
  // Outside a human turn the loop is refused.
  Script({Call("ralph", R"({"objective":"again"})"), Text("no")});
  // The flag passed to RunTurn marks the turn as not human, and that alone makes the tool refuse.
  ASSERT_TRUE(Root().RunTurn(base::Background(), "auto", /*human=*/false));
  EXPECT_EQ(Results().back(),
            "ralph error: error: ralph is reserved for the direct human conversation (explicitly "
            "requested fresh-agent iteration)");
}

TEST(RalphReport, TheFirstMarkedLineDecides) {
  struct Case {
    std::string text;
    RalphStatus status;
    std::string detail;
  };
  // A marker counts only at the start of a line, after optional blanks, so "not COMPLETE: yet" is
  // ignored. The detail is trimmed, and for progress it stays empty even though text follows the
  // marker.
  const std::vector<Case> cases = {
      {"work\n  COMPLETE:  all done \n", RalphStatus::kComplete, "all done"},
      {"BLOCKER: x\nCOMPLETE: y", RalphStatus::kBlocker, "x"},
      {"PROGRESS: some\nnot COMPLETE: yet", RalphStatus::kProgress, ""},
  };
  for (const Case& c : cases) {
    RalphReport r = ParseRalphReport(c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.detail, c.detail) << c.text;
  }
}

TEST_F(GoalsTest, PlanModeHoldsUntilAPlanIsApproved) {
  struct Case {
    std::string name;
    tools::PlanDecision decision;
    std::string want_result;
    bool want_plan_mode;
  };
  const std::vector<Case> cases = {
      {"approved", {true, ""},
       "The user approved the plan. You are now out of plan mode — carry out the plan from your "
       "next step.",
       false},
      {"refused with feedback", {false, " add tests "},
       "The plan was NOT approved. The user's feedback:\n\nadd tests\n\nRevise the plan and "
       "present it again with exit_plan_mode.",
       true},
      {"refused silently", {false, ""},
       "The plan was NOT approved. The user's feedback:\n\nThe user kept planning without "
       "written feedback. Ask what to adjust or revise the plan.\n\nRevise the plan and present "
       "it again with exit_plan_mode.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Set after Fresh, because Fresh replaces the host and with it any decision stored earlier.
    host_->plan_decision = c.decision;
    Root().SetPlanMode(true);
    // Three mutating calls meet the denial, then a plan without a heading fails and a proper one
    // goes to the user. The second bash call repeats the first to show whether the decision lifted
    // the block. Seven replies give six results, since the last is plain text.
    Script({Call("bash", R"({"command":"touch made"})"),
            Call("write", R"({"path":"a.txt","content":"x"})"),
            Call("edit", R"({"path":"a.txt","old_string":"x","new_string":"y"})"),
            Call("exit_plan_mode", R"({"plan":"no heading"})"),
            Call("exit_plan_mode", R"({"plan":"\n# Plan\n1. touch"})"),
            Call("bash", R"({"command":"touch made"})"), Text("end")});
    GoalRunResult r = Root().RunAutoGoal(base::Background(), "plan it");
    ASSERT_TRUE(r.status) << r.status.error().Message();
    auto results = Results();
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0], "bash denied: " + PlanModeDenialText("bash"));
    EXPECT_EQ(results[1], "write denied: " + PlanModeDenialText("write"));
    EXPECT_EQ(results[2], "edit denied: " + PlanModeDenialText("edit"));
    EXPECT_EQ(results[3],
              "exit_plan_mode error: error: the plan must be markdown starting with a # heading "
              "that names it");
    EXPECT_EQ(results[4], "exit_plan_mode done: " + c.want_result);
    EXPECT_THAT(results[5], StartsWith(c.want_plan_mode ? "bash denied" : "bash done"));
    EXPECT_EQ(Root().InPlanMode(), c.want_plan_mode);
    // Only one plan reached the host: the one without a heading was refused before review, and the
    // other lost its leading newline.
    EXPECT_THAT(host_->plans, ElementsAre("# Plan\n1. touch"));
  }
}

TEST_F(GoalsTest, EnterPlanModeFollowsTheUsersAnswer) {
  struct Case {
    std::string name;
    base::Result<tools::Answers> answers;
    std::string want;
    bool want_plan_mode;
  };
  const std::string declined = "The user declined plan mode. Feedback: ";
  const std::string direct = "\n\nContinue executing the task directly.";
  // Only the label of the accept option, alone or in a list, turns plan mode on. The label for
  // carrying on directly counts as declining without a reason, any other text is trimmed and
  // passed on as feedback, and a failed question is reported as having no user.
  const std::vector<Case> cases = {
      {"accepted", tools::Answers{{"enter_plan_mode", "进入计划模式"}},
       "The user approved entering plan mode. From now on investigate freely but change nothing "
       "— mutating tools (write/edit/bash/ralph/workflow) are rejected outright. Present your "
       "implementation plan with exit_plan_mode and wait for approval before executing it.",
       true},
      {"accepted as a list", tools::Answers{{"enter_plan_mode", base::Json::array({"进入计划模式"})}},
       "", true},
      {"declined", tools::Answers{{"enter_plan_mode", "直接执行"}},
       declined + "no reason given" + direct, false},
      {"free text", tools::Answers{{"enter_plan_mode", " just do it "}},
       declined + "just do it" + direct, false},
      {"no user", base::Fail("stdin is not interactive"),
       declined + "no interactive user available (stdin is not interactive)" + direct, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one harness here, so the mode an accepted case left on must be cleared, or
    // the tool would answer that it is already planning.
    Root().SetPlanMode(false);
    host_->answers = c.answers;
    tools::Result r = Exec("enter_plan_mode", R"({"reason":"many files change"})");
    // An empty text means that only the resulting mode is checked.
    if (!c.want.empty()) {
      EXPECT_EQ(r.text, c.want);
    }
    EXPECT_EQ(Root().InPlanMode(), c.want_plan_mode);
  }
  ASSERT_FALSE(host_->asked.empty());
  EXPECT_EQ(host_->asked[0].header, "计划模式");
  EXPECT_EQ(host_->asked[0].question,
            "模型请求进入计划模式，先只读调研再呈交实施计划供你审批。理由：\nmany files change");
  // Plan mode is off after the last case, so the call gets as far as checking the reason, and
  // blanks do not count as one.
  EXPECT_EQ(Exec("enter_plan_mode", R"({"reason":" "})").text,
            "error: reason is required: one or two sentences on why this task warrants a plan "
            "first");
  Root().SetPlanMode(true);
  EXPECT_THAT(Exec("enter_plan_mode", R"({"reason":"again"})").text,
              StartsWith("Already in plan mode."));
}

}  // namespace
}  // namespace qx::agent
