// The turn loop driven against the scripted provider over loopback, with
// small fake tools. Assertions look at what the model was sent next, not
// only at what came back.
#include "harness/agent/agent.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/agent/history.h"
#include "harness/llm/client.h"
#include "testing/fakeprovider/fake_provider.h"

namespace qx::agent {
namespace {

using fake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A host whose answers the test sets; records what it was asked.
class TestHost : public tools::DeferredHost {
 public:
  // The flags are atomic because the agent may call the host from several tool threads while the
  // test thread owns the object.
  std::atomic<bool> defer{false};
  std::atomic<bool> approve{true};
  // A plain string, so a test must set it while no turn runs: ApproveTool reads it from whichever
  // thread dispatches the call.
  std::string feedback;

  // Default decisions are enough for escalations and plans; the tests below look at neither
  // answer.
  tools::EscalationDecision ApproveEscalation(const base::ContextPtr&, std::string_view,
                                              std::string_view, std::string_view,
                                              std::string_view) override {
    return {};
  }
  tools::PlanDecision ApprovePlan(const base::ContextPtr&, std::string_view) override { return {}; }
  // Records the tool name before answering, under the lock because calls of one parallel group can
  // ask at the same time. The same flag and feedback answer each question, so a test that wants
  // another answer has to change them between turns.
  tools::ApproveDecision ApproveTool(const base::ContextPtr&, std::string_view tool,
                                     std::string_view) override {
    std::lock_guard lock(mu_);
    asked_.emplace_back(tool);
    return {approve.load(), feedback};
  }
  // Fails instead of waiting, so a turn that asked a question synchronously would carry on with an
  // error instead of hanging the test.
  base::Result<tools::Answers> AskUser(const base::ContextPtr&,
                                       const std::vector<tools::Question>&) override {
    return base::Fail("not asked in these tests");
  }
  // Uses the same "kind|detail" form as the fixture's event hook, which lets ToolRoundTrip compare
  // the two records directly.
  void NotifyEvent(std::string_view kind, std::string_view detail) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::string(kind) + "|" + std::string(detail));
  }
  // When true, a call that needs an answer pauses the turn and is settled through Resume;
  // ApproveTool is then not consulted, which Asked() can prove.
  bool DeferInteractions() override { return defer.load(); }

  // Returns a copy made under the lock, so the caller can go through it while tool threads still
  // add entries.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::vector<std::string> events_;
};

// A compact view of a message as sent: "role:content", "@call_id" for tool
// results, " calls=name,name" for assistant calls, "<parts N>" for parts.
std::string Brief(const base::Json& m) {
  std::string s = m.value("role", "") + ":";
  if (auto c = m.find("content"); c != m.end()) {
    // Null or missing content adds nothing after the colon. A reply that holds just a call to read
    // therefore comes out as "assistant: calls=read", the blank belonging to " calls=".
    if (c->is_string()) {
      s += c->get<std::string>();
    } else if (c->is_array()) {
      s += "<parts " + std::to_string(c->size()) + ">";
    }
  }
  // The id follows the content directly, so the result "match" of call g0 reads "tool:match@g0".
  if (m.contains("tool_call_id")) s += "@" + m["tool_call_id"].get<std::string>();
  if (m.contains("tool_calls")) {
    s += " calls=";
    for (size_t i = 0; i < m["tool_calls"].size(); ++i) {
      if (i > 0) s += ",";
      s += m["tool_calls"][i]["function"]["name"].get<std::string>();
    }
  }
  return s;
}

// Gives each test its own scripted provider, client, host and agent. A test queues replies, runs
// turns, then reads back the requests the provider received to see what the model was told. Agent
// events are recorded twice, through the hook here and through the host, so that both paths can be
// checked.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // started provider.
    ASSERT_TRUE(provider_.Start());
    client_ = llm::NewClient("fake", provider_.BaseURL(), "key", "test-model");
    // Keeps a retried request from slowing the tests down.
    client_->SetRetryPause(1ms);
    host_ = std::make_shared<TestHost>();
    AgentOptions opts;
    opts.client = client_;
    opts.host = host_;
    // The second line is the model sentence that SystemTextUpkeep has rewritten. kSys repeats the
    // whole text, so the two must change together.
    opts.system_text = "You are a test.\nYou are a coding agent powered by the test-model model.\n";
    agent_ = std::make_unique<Agent>(std::move(opts));
    // Hooks may be called from several threads at once, so both recorders take the fixture's lock.
    agent_->SetOnEvent([this](std::string_view kind, std::string_view detail) {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(kind) + "|" + std::string(detail));
    });
    agent_->SetOnToolEvent([this](const ToolEvent& ev) {
      std::lock_guard lock(mu_);
      tool_events_.push_back(ev);
    });
  }

  // Wraps a plain function from argument text to result text as a tool. The wrapper hides the
  // context and cannot report an error or return images; tests that need those register their
  // handler directly. The function is captured by copy, but whatever it refers to in the test must
  // still exist when a turn calls it.
  void Register(const std::string& name, std::function<std::string(std::string_view)> fn) {
    agent_->registry().Register(
        name, [fn](const base::ContextPtr&, std::string_view args) -> base::Result<tools::Result> {
          return tools::TextResult(fn(args));
        });
  }

  // The messages of the n-th chat request, briefly.
  std::vector<std::string> Sent(size_t n) {
    auto reqs = provider_.ChatRequests();
    // EXPECT records the failure but does not leave the function, so the check after it is what
    // prevents an index past the end.
    EXPECT_GT(reqs.size(), n);
    if (reqs.size() <= n) return {};
    std::vector<std::string> out;
    // The parsed body needs a name: looping over a member of a temporary would leave the loop with
    // a reference to a destroyed object.
    base::Json body = reqs[n].Json();
    for (const auto& m : body["messages"]) out.push_back(Brief(m));
    return out;
  }
  // Indexes count from 0 with the system message first, so after one tool round 1 is the user
  // message, 2 the assistant's and 3 the first result. There is no range check; request n must
  // exist. Returning by value takes the copy before the temporary body is gone.
  base::Json SentMessage(size_t n, size_t i) {
    return provider_.ChatRequests()[n].Json()["messages"][i];
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<ToolEvent> ToolEvents() {
    std::lock_guard lock(mu_);
    return tool_events_;
  }
  // Filters by call id because events of calls running in parallel can interleave. Within one id
  // the order of emission is kept, so a normal call yields running, then done.
  std::vector<std::string> StatusesOf(const std::string& call_id) {
    std::vector<std::string> out;
    for (const auto& ev : ToolEvents()) {
      if (ev.call_id == call_id) out.push_back(ev.status);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the agent goes before the host, client and provider
  // it works with.
  fake::Provider provider_;
  std::shared_ptr<llm::Client> client_;
  std::shared_ptr<TestHost> host_;
  std::unique_ptr<Agent> agent_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<ToolEvent> tool_events_;
};

// The fixture's system text in the form Brief gives it; the expected message lists below start
// with it.
const std::string kSys =
    "system:You are a test.\nYou are a coding agent powered by the test-model model.\n";

// One tool round needs two requests: the reply to the first asks for the call, and the second
// carries its result back.
TEST_F(AgentTest, ToolRoundTrip) {
  Register("read", [](std::string_view args) { return "contents of " + std::string(args); });
  // The reply has both text and a call. The text must stay in the assistant message of the next
  // request, but it is not the turn's answer.
  provider_.Enqueue(
      Reply().Content("Let me look.").ToolCall(0, "c1", "read", R"({"file_path":"a.txt"})"));
  provider_.Enqueue(Reply::Text("It says hello."));

  auto out = agent_->Run(base::Background(), "what is in a.txt?");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "It says hello.");

  EXPECT_THAT(Sent(0), ElementsAre(kSys, "user:what is in a.txt?"));
  // The second request repeats the whole history, with the result tied to its call by the id c1.
  EXPECT_THAT(Sent(1),
              ElementsAre(kSys, "user:what is in a.txt?", "assistant:Let me look. calls=read",
                          R"(tool:contents of {"file_path":"a.txt"}@c1)"));
  // Index 3 is the tool message, after system, user and assistant.
  EXPECT_EQ(SentMessage(1, 3)["name"], "read");
  // The tools offered are the registry's definitions.
  auto tools = provider_.ChatRequests()[0].Json()["tools"];
  // Just "read" was registered, so one definition is offered.
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["function"]["name"], "read");

  // Two model calls still give a single "done", at the end of the turn and with an empty detail,
  // hence the trailing bar.
  EXPECT_THAT(Events(), ElementsAre(R"(tool|read {"file_path":"a.txt"})",
                                    R"(result|contents of {"file_path":"a.txt"})", "done|"));
  EXPECT_EQ(host_->Events(), Events());  // the host hears every event too
  auto evs = ToolEvents();
  // One event when the call starts and one when it ends, both under the same call id.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].status, kToolRunning);
  EXPECT_EQ(evs[1].status, kToolDone);
  EXPECT_EQ(evs[1].output, R"(contents of {"file_path":"a.txt"})");
  EXPECT_EQ(evs[1].agent_id, "agent_root");
  EXPECT_EQ(evs[1].label, "main");
  EXPECT_EQ(agent_->ToolStats().calls, 1);
  EXPECT_FALSE(agent_->IsRunning());
}

// Proves parallelism by making it a condition for progress: a grep does not return until four have
// overlapped, or until its wait times out.
TEST_F(AgentTest, ReadOnlyCallsRunInParallelGroups) {
  // Four greps must all be in flight at once before any may finish; the
  // edit after them must run alone.
  std::mutex m;
  std::condition_variable cv;
  // The -1 values mean the edit never ran, which neither expected value (0 and 4) can be mistaken
  // for. The mutex guards the counters during the turn; they are read without it once Run has
  // returned.
  int in_flight = 0, max_in_flight = 0, greps_done = 0, edit_saw_in_flight = -1, edit_saw_done = -1;
  agent_->registry().Register(
      "grep", [&](const base::ContextPtr&, std::string_view) -> base::Result<tools::Result> {
        std::unique_lock lock(m);
        ++in_flight;
        max_in_flight = std::max(max_in_flight, in_flight);
        cv.notify_all();
        // Waits on the maximum, which never falls, and not on in_flight. A thread that wakes after
        // another grep has left would see in_flight at 3 and wait on, while the maximum is still
        // 4. The timeout turns a serial run into a failed expectation instead of a hang.
        cv.wait_for(lock, 10s, [&] { return max_in_flight >= 4; });
        --in_flight;
        ++greps_done;
        return tools::TextResult("match");
      });
  agent_->registry().Register(
      "edit", [&](const base::ContextPtr&, std::string_view) -> base::Result<tools::Result> {
        std::lock_guard lock(m);
        // Snapshots both counters as the edit runs: 0 in flight and 4 done show that the whole
        // group ended before the edit began.
        edit_saw_in_flight = in_flight;
        edit_saw_done = greps_done;
        return tools::TextResult("edited");
      });
  Reply calls;
  // Each grep gets a different pattern, since identical calls in a row would trigger the repeat
  // guard and add a notice to the next request.
  for (int i = 0; i < 4; ++i)
    calls.ToolCall(i, "g" + std::to_string(i), "grep",
                   "{\"pattern\":\"p" + std::to_string(i) + "\"}");
  calls.ToolCall(4, "e", "edit", "{}");
  provider_.Enqueue(calls);
  provider_.Enqueue(Reply::Text("ok"));

  ASSERT_TRUE(agent_->Run(base::Background(), "go"));
  EXPECT_EQ(max_in_flight, 4);
  EXPECT_EQ(edit_saw_in_flight, 0);
  EXPECT_EQ(edit_saw_done, 4);
  // Results reach the model in call order whatever order they finished in.
  EXPECT_THAT(Sent(1), ElementsAre(kSys, "user:go", "assistant: calls=grep,grep,grep,grep,edit",
                                   "tool:match@g0", "tool:match@g1", "tool:match@g2",
                                   "tool:match@g3", "tool:edited@e"));
}

// Five calls under a limit of 2, an odd number, so that one call may be left without a partner.
TEST_F(AgentTest, ParallelGroupsRespectTheLimit) {
  agent_->SetMaxParallelTools(2);
  std::mutex m;
  std::condition_variable cv;
  int in_flight = 0, max_in_flight = 0, started = 0;
  agent_->registry().Register(
      "read", [&](const base::ContextPtr&, std::string_view) -> base::Result<tools::Result> {
        std::unique_lock lock(m);
        ++in_flight;
        // Counts starts and is never lowered. The last call may find no partner to overlap with;
        // being the fifth start, it satisfies the second half of the wait below and returns at
        // once instead of after ten seconds.
        ++started;
        max_in_flight = std::max(max_in_flight, in_flight);
        cv.notify_all();
        // Wait for a partner, or for the last call to have started.
        cv.wait_for(lock, 10s, [&] { return in_flight >= 2 || started == 5; });
        --in_flight;
        return tools::TextResult("r");
      });
  Reply calls;
  for (int i = 0; i < 5; ++i)
    calls.ToolCall(i, "r" + std::to_string(i), "read", "{\"n\":" + std::to_string(i) + "}");
  provider_.Enqueue(calls);
  provider_.Enqueue(Reply::Text("ok"));
  ASSERT_TRUE(agent_->Run(base::Background(), "go"));
  // Exactly 2 checks both sides: calls did overlap, and never more than the limit allowed.
  EXPECT_EQ(max_in_flight, 2);
  // System, user and assistant messages make 3, plus one result per call; a notice would make it
  // 9.
  EXPECT_EQ(Sent(1).size(), 3u + 5u);
}

// Three identical calls inside a single reply are enough for a warning. Same name and same
// arguments count as identical; the call ids differ.
TEST_F(AgentTest, RepeatGuardWarnsBeforeTheNextCall) {
  Register("read", [](std::string_view) { return "same"; });
  provider_.Enqueue(Reply()
                        .ToolCall(0, "a", "read", R"({"file_path":"x"})")
                        .ToolCall(1, "b", "read", R"({"file_path":"x"})")
                        .ToolCall(2, "c", "read", R"({"file_path":"x"})"));
  provider_.Enqueue(Reply::Text("fine"));
  ASSERT_TRUE(agent_->Run(base::Background(), "go"));
  auto sent = Sent(1);
  // System, user, assistant and three results fill 0 to 5, so the notice is the last message, at
  // 6. It comes after the results, which stay directly behind the reply that asked for them.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[6],
            "user:[system notice] you just called read 3 times in a row with identical arguments. "
            "If it keeps failing or changes nothing, repeating it unchanged will not help — "
            "analyze the latest result above and change the arguments or the approach");
}

// The count runs on from one reply to the next within a turn, with warnings at 3, 5 and 8 that
// grow firmer each time.
TEST_F(AgentTest, RepeatGuardCountsAcrossReplies) {
  Register("bash", [](std::string_view) { return "fail"; });
  // One identical call per reply. The ninth reply, queued after the loop, ends the turn.
  for (int i = 0; i < 8; ++i)
    provider_.Enqueue(
        Reply().ToolCall(0, "b" + std::to_string(i), "bash", R"({"command":"make"})"));
  provider_.Enqueue(Reply::Text("gave up"));
  ASSERT_TRUE(agent_->Run(base::Background(), "build"));
  // Request n is sent after n calls have run, so its last message is the notice for the n-th call
  // if there was one, and otherwise that call's result.
  auto last = [&](size_t n) { return Sent(n).back(); };
  EXPECT_THAT(last(3), StartsWith("user:[system notice] you just called bash 3 times"));
  EXPECT_EQ(last(5),
            "user:[system notice] this is the 5th identical bash call in a row. Do not issue the "
            "same call again — it will keep producing the same result. Change strategy, use a "
            "different tool, or report the blocker");
  EXPECT_EQ(last(8),
            "user:[system notice] the identical bash call has now been made 8 times. Stop "
            "repeating it: move on to different work, or ask the user how to proceed with "
            "ask_user_question");
  EXPECT_THAT(last(4), StartsWith("tool:"));  // 4 gives no notice
}

// Each case runs one turn with one call and checks three things: the text the model gets, the
// status the front end gets, and whether the handler ran.
TEST_F(AgentTest, ApprovalAndPlanGuards) {
  std::atomic<int> runs{0};
  Register("bash", [&](std::string_view) {
    ++runs;
    return "ran";
  });
  Register("read", [&](std::string_view) {
    ++runs;
    return "read";
  });

  struct Case {
    std::string name;
    bool approve_each;
    bool approve;
    std::string feedback;
    bool plan;
    std::string tool;
    std::string want_result;
    // Also decides the expected number of runs: 1 for done and 0 for denied, since a refused call
    // must never reach its handler.
    std::string want_status;
  };
  // Taken from the function for use in the table; the check after the loop pins the wording
  // itself, so a change of text fails there.
  const std::string plan_text = PlanModeDenialText("bash");
  const Case cases[] = {
      {"refused", true, false, "", false, "bash",
       "[denied] 用户在审批模式下拒绝了本次工具调用；请换一种方式继续，或向用户说明并询问",
       kToolDenied},
      {"refused with feedback", true, false, "use make", false, "bash",
       "[denied] 用户在审批模式下拒绝了本次工具调用，反馈: use "
       "make；请换一种方式继续，或向用户说明并询问",
       kToolDenied},
      {"approved", true, true, "", false, "bash", "ran", kToolDone},
      {"plan blocks bash", false, true, "", true, "bash", plan_text, kToolDenied},
      {"plan lets read run", false, true, "", true, "read", "read", kToolDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One agent serves all cases. Without the reset, the history of earlier cases would be sent
    // again.
    agent_->Reset();
    // Makes request indexes start over, so Sent(1) is this case's second request and not the first
    // case's.
    provider_.ClearRequests();
    runs = 0;
    // Both modes are set in each case because they stay on the agent from one turn to the next.
    agent_->SetApproveMode(c.approve_each);
    agent_->SetPlanMode(c.plan);
    host_->approve = c.approve;
    host_->feedback = c.feedback;
    provider_.Enqueue(Reply().ToolCall(0, "t", c.tool, "{}"));
    provider_.Enqueue(Reply::Text("ok"));
    ASSERT_TRUE(agent_->Run(base::Background(), "go"));
    EXPECT_EQ(Sent(1).back(), "tool:" + c.want_result + "@t");
    EXPECT_EQ(StatusesOf("t").back(), c.want_status);
    EXPECT_EQ(runs.load(), c.want_status == kToolDone ? 1 : 0);
  }
  EXPECT_EQ(plan_text,
            "[plan mode] 计划模式下禁止执行改动类工具（bash）。继续用只读工具（read/grep/glob 等）"
            "把计划落到真实代码库上，然后把决策完备的计划经 exit_plan_mode 呈交审批；不要用正文或 "
            "ask_user_question 征求\"可以开始吗\"——用户在对话里的同意不构成批准，批准只发生在 "
            "exit_plan_mode 的评审里（被拒会带回反馈，修改后重新呈交）");
  // Events pile up over the cases, so this looks for one entry among them and not for the full
  // list.
  EXPECT_THAT(Events(), ::testing::Contains("plan|true"));
}

TEST_F(AgentTest, PlanGuardAndExtraNames) {
  // A sub-agent follows its root's plan mode through the guard; plugin
  // tools that change things are blocked as well.
  std::atomic<bool> root_planning{true};
  // The guard stands in for the agent's own plan flag, which this test never sets.
  agent_->SetPlanGuard([&] { return root_planning.load(); });
  agent_->SetPlanExtra({"plugin_write"});
  ASSERT_TRUE(agent_->registry().RegisterCustom(
      "plugin_write", "", "{}",
      [](const base::ContextPtr&, std::string_view) -> base::Result<tools::Result> {
        return tools::TextResult("wrote");
      }));
  provider_.Enqueue(Reply().ToolCall(0, "p", "plugin_write", "{}"));
  provider_.Enqueue(Reply::Text("ok"));
  ASSERT_TRUE(agent_->Run(base::Background(), "go"));
  EXPECT_EQ(Sent(1).back(), "tool:" + PlanModeDenialText("plugin_write") + "@p");

  // Changing just the root's flag, without touching the agent, shows that the guard is asked again
  // for a later call and its first answer is not kept.
  root_planning = false;
  provider_.Enqueue(Reply().ToolCall(0, "q", "plugin_write", "{}"));
  provider_.Enqueue(Reply::Text("ok"));
  ASSERT_TRUE(agent_->Run(base::Background(), "again"));
  // Requests were not cleared: the first turn made 0 and 1, the second 2 and 3.
  EXPECT_EQ(Sent(3).back(), "tool:wrote@q");
}

// A client tool has no handler here; its result has to come from the caller through Resume.
TEST_F(AgentTest, ClientToolPausesAndResumes) {
  ASSERT_TRUE(agent_->registry().RegisterClient("lookup", "looks up", R"({"type":"object"})"));
  Register("read", [](std::string_view) { return "local"; });
  // The reply mixes a local call with a client call. The local one runs before the pause, so just
  // L1 is left to be answered.
  provider_.Enqueue(
      Reply().ToolCall(0, "r1", "read", "{}").ToolCall(1, "L1", "lookup", R"({"q":"x"})"));
  provider_.Enqueue(Reply::Text("found it"));

  // Run has no way to return a pause as a value, so it comes back as an error that carries the
  // paused calls.
  auto paused = agent_->Run(base::Background(), "find x");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().Message(), "turn paused awaiting function:lookup");
  const PausedTurn* turn = AsPausedTurn(paused.error());
  ASSERT_NE(turn, nullptr);
  ASSERT_EQ(turn->calls.size(), 1u);
  EXPECT_EQ(turn->calls[0].call_id, "L1");
  EXPECT_EQ(turn->calls[0].arguments, R"({"q":"x"})");
  // One model call had been made when the turn paused.
  EXPECT_EQ(turn->steps, 1);
  EXPECT_TRUE(agent_->HasPausedCalls());
  // The model must not be called again while a result is missing.
  EXPECT_EQ(provider_.ChatRequests().size(), 1u);

  // An empty call id is accepted because exactly one call is waiting; with two it would be
  // ambiguous, as ResumeInputErrors shows.
  auto resumed = agent_->Resume(base::Background(), {ResumeInput{"", "x is 42"}});
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->text, "found it");
  EXPECT_FALSE(resumed->paused);
  EXPECT_FALSE(agent_->HasPausedCalls());
  // The local result, made before the pause, and the answer given afterwards stand together in
  // call order.
  EXPECT_THAT(Sent(1), ElementsAre(kSys, "user:find x", "assistant: calls=read,lookup",
                                   "tool:local@r1", "tool:x is 42@L1"));
  // Taken over both halves of the turn, the call still has one start and one end.
  EXPECT_THAT(StatusesOf("L1"), ElementsAre(kToolRunning, kToolDone));
}

// With deferral on, questions and approvals pause the turn instead of blocking in the host. The
// four cases cover both possible answers to each kind of pause.
TEST_F(AgentTest, DeferredQuestionsAndApprovals) {
  host_->defer = true;
  agent_->SetApproveMode(true);
  std::atomic<int> bash_runs{0};
  Register("bash", [&](std::string_view) {
    ++bash_runs;
    return "built";
  });
  // A question is answered from the resume input alone. Were this handler called, its text would
  // turn up in the result and fail the comparison.
  Register("ask_user_question", [](std::string_view) { return "must not run"; });
  Register("write", [](std::string_view) { return "must not run"; });

  struct Case {
    std::string name;
    std::string tool;
    std::string kind;
    // Filled by position in the table: call id, output, answers, approval, feedback, dismissal.
    // Trailing members that are left out keep their defaults.
    ResumeInput input;
    std::string want;
    std::string want_status;
  };
  tools::Answers answers;
  // Set before "areas" on purpose or not, it comes second in the expected JSON, which lists the
  // keys in alphabetical order.
  answers["mode"] = "fast";
  answers["areas"] = base::Json::array({"ui", "db"});
  const Case cases[] = {
      {"answered", "ask_user_question", kPauseQuestion, ResumeInput{"c", "", answers},
       R"({"areas":["ui","db"],"mode":"fast"})", kToolDone},
      {"question dismissed", "ask_user_question", kPauseQuestion,
       ResumeInput{"c", "", {}, false, "", true},
       "error: the user could not answer: dismissed by the caller; proceed with reasonable "
       "assumptions and state them",
       kToolError},
      {"approved", "bash", kPauseApproval, ResumeInput{"c", "", {}, true}, "built", kToolDone},
      {"refused", "write", kPauseApproval, ResumeInput{"c", "", {}, false, "not now"},
       ApprovalDenialText("not now"), kToolDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_->Reset();
    provider_.ClearRequests();
    provider_.Enqueue(Reply().ToolCall(0, "c", c.tool, "{}"));
    provider_.Enqueue(Reply::Text("next"));
    // RunTurn returns a pause as a value, so success alone does not mean the turn finished; the
    // paused member has to be looked at too.
    auto first = agent_->RunTurn(base::Background(), "go", true);
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_TRUE(first->paused);
    ASSERT_EQ(first->paused->calls.size(), 1u);
    EXPECT_EQ(first->paused->calls[0].kind, c.kind);

    // An approved call runs now, inside Resume, before the model is called again with its result.
    auto second = agent_->Resume(base::Background(), {c.input});
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(second->text, "next");
    EXPECT_EQ(Sent(1).back(), "tool:" + c.want + "@c");
    EXPECT_EQ(StatusesOf("c").back(), c.want_status);
  }
  // The one approved bash call ran, and it ran once: neither the pause nor the resume executed it
  // a second time.
  EXPECT_EQ(bash_runs.load(), 1);
  // Approve-each mode was on throughout, so an empty list shows that deferral bypasses
  // ApproveTool.
  EXPECT_TRUE(host_->Asked().empty());  // nothing was asked synchronously
}

TEST_F(AgentTest, ParallelGroupPausesAndResumes) {
  // Approvals deferred for a group of read-only calls: all pause (in call
  // order), then run in parallel-safe fashion on resume.
  host_->defer = true;
  agent_->SetApproveMode(true);
  std::atomic<int> runs{0};
  Register("read", [&](std::string_view args) {
    ++runs;
    return "read " + std::string(args);
  });
  Reply calls;
  // Different arguments keep the repeat guard out of the expected messages.
  for (int i = 0; i < 3; ++i)
    calls.ToolCall(i, "r" + std::to_string(i), "read", "{\"n\":" + std::to_string(i) + "}");
  provider_.Enqueue(calls);
  auto first = agent_->RunTurn(base::Background(), "go", true);
  ASSERT_TRUE(first && first->paused);
  ASSERT_EQ(first->paused->calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first->paused->calls[i].call_id, "r" + std::to_string(i));
    EXPECT_EQ(first->paused->calls[i].kind, kPauseApproval);
  }
  // Read-only calls wait for approval as well; nothing has run yet.
  EXPECT_EQ(runs.load(), 0);

  // Queued this late without harm, because a paused turn does not call the model until it is
  // resumed.
  provider_.Enqueue(Reply::Text("ok"));
  // The answers come in the order r2, r0, r1 and are matched by id. The results still go to the
  // model as r0, r1, r2, with the refusal in the middle.
  auto done = agent_->Resume(base::Background(),
                             {ResumeInput{"r2", "", {}, true}, ResumeInput{"r0", "", {}, true},
                              ResumeInput{"r1", "", {}, false}});
  ASSERT_TRUE(done) << done.error().Message();
  // r0 and r2 were approved; r1 was refused and never reached the handler.
  EXPECT_EQ(runs.load(), 2);
  EXPECT_THAT(
      Sent(1),
      ElementsAre(kSys, "user:go", "assistant: calls=read,read,read", R"(tool:read {"n":0}@r0)",
                  "tool:" + ApprovalDenialText("") + "@r1", R"(tool:read {"n":2}@r2)"));
}

TEST_F(AgentTest, ResumeInputErrors) {
  // A fresh agent has no calls to answer, so Resume fails before any request is made.
  auto none = agent_->Resume(base::Background(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "resume input error: no paused tool calls to resume");
  EXPECT_TRUE(base::Is(none.error(), kResumeInputError));

  ASSERT_TRUE(agent_->registry().RegisterClient("a_tool", "", "{}"));
  ASSERT_TRUE(agent_->registry().RegisterClient("b_tool", "", "{}"));
  provider_.Enqueue(Reply().ToolCall(0, "A", "a_tool", "{}").ToolCall(1, "B", "b_tool", "{}"));
  auto paused = agent_->RunTurn(base::Background(), "go", true);
  ASSERT_TRUE(paused && paused->paused);
  EXPECT_EQ(paused->paused->calls.size(), 2u);
  EXPECT_EQ(paused->paused->steps, 1);

  // One input without an id cannot answer two calls.
  auto missing = agent_->Resume(base::Background(), {ResumeInput{"", "out"}});
  // The error names every call still unanswered. The failed attempt uses nothing up: the turn
  // stays paused and the next Resume can settle it.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "resume input error: missing results for paused calls: a_tool, b_tool");
  EXPECT_TRUE(base::Is(missing.error(), kResumeInputError));
  EXPECT_TRUE(agent_->HasPausedCalls());

  provider_.Enqueue(Reply::Text("done"));
  // Again in reverse order, to show that the ids and not the positions pair answers with calls.
  auto ok =
      agent_->Resume(base::Background(), {ResumeInput{"B", "b out"}, ResumeInput{"A", "a out"}});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_THAT(Sent(1), ElementsAre(kSys, "user:go", "assistant: calls=a_tool,b_tool",
                                   "tool:a out@A", "tool:b out@B"));
}

// A reply cut off after some text had been shown must stay in the history, so that the model knows
// what the user has already read.
TEST_F(AgentTest, CancelMidStreamKeepsWhatWasShown) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::string shown;
  // Cancels from inside the streaming callback, once the text has arrived. The search goes over
  // everything received so far, because the words may come in several pieces. The explicit capture
  // takes a copy of the structured binding.
  agent_->SetOnContent([&, cancel = cancel](std::string_view t) {
    shown += t;
    if (shown.find("sent") != std::string::npos) cancel();
  });
  // The long delay holds back the second piece, so the cancellation comes well before "ence."
  // could be sent.
  provider_.Enqueue(Reply().Content("Half a sent").DelayMs(20000).Content("ence."));
  auto out = agent_->Run(ctx, "tell me");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "context canceled");
  // The note that InterruptedReply adds goes into the history alone; the content hook never
  // receives it.
  EXPECT_EQ(shown, "Half a sent");

  // The next call sees the partial reply with the note, after the user's
  // message (which stays because something followed it).
  agent_->SetOnContent(nullptr);
  provider_.Enqueue(Reply::Text("continuing"));
  ASSERT_TRUE(agent_->Run(base::Background(), "go on"));
  EXPECT_THAT(Sent(1), ElementsAre(kSys, "user:tell me",
                                   "assistant:" + InterruptedReply("Half a sent"), "user:go on"));
}

// The counterpart of the previous test: nothing followed the user's message, so it is taken out
// again and the next turn starts as if it had never been sent.
TEST_F(AgentTest, CancelBeforeAnyTextRollsBackTheMessage) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  provider_.Enqueue(Reply().DelayMs(20000).Content("late"));
  // Waits for the provider to have the request, so the cancel hits a model call in flight and not
  // a turn that has yet to start.
  std::jthread canceller([&, cancel = cancel] {
    while (provider_.ChatRequests().empty()) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto out = agent_->Run(ctx, "never mind");
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::kCanceled));
  auto h = agent_->History();
  ASSERT_EQ(h.size(), 1u);  // only the system message is left
  EXPECT_EQ(h[0].role, "system");
  // A cancelled turn still emits "done", which tells a front end that it is over.
  EXPECT_THAT(Events(), ElementsAre("done|"));
}

// Even when a batch is cut short, each of its calls must end up with a result, or the next request
// would hold a call without an answer.
TEST_F(AgentTest, CancelMidToolAbortsTheRestOfTheBatch) {
  // The first tool blocks until the turn is cancelled; the call after it
  // never starts; the model later sees both outcomes.
  std::atomic<bool> second_ran{false}, first_started{false};
  // Blocks until the turn's context ends, then returns the context's error; the agent turns that
  // into the text "error: context canceled".
  agent_->registry().Register(
      "bash", [&](const base::ContextPtr& ctx, std::string_view) -> base::Result<tools::Result> {
        first_started = true;
        ctx->Wait();
        return base::Fail(ctx->Err());
      });
  Register("write", [&](std::string_view) {
    second_ran = true;
    return "written";
  });
  provider_.Enqueue(Reply()
                        .ToolCall(0, "b", "bash", R"({"command":"sleep 100"})")
                        .ToolCall(1, "w", "write", "{}"));
  std::jthread canceller([&] {
    while (!first_started) std::this_thread::sleep_for(1ms);
    // Ends the turn through the agent itself; the context passed to Run is never cancelled.
    agent_->CancelTurn();
  });
  auto out = agent_->Run(base::Background(), "build it");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "context canceled");
  EXPECT_FALSE(second_ran);
  EXPECT_THAT(StatusesOf("b"), ElementsAre(kToolRunning, kToolError));
  // The call reports running and then error although its handler never started, so a front end
  // that follows the events is not left with an open call.
  EXPECT_THAT(StatusesOf("w"), ElementsAre(kToolRunning, kToolError));
  // After a cancellation the results are recorded but not sent; they reach the model with the next
  // user message.
  EXPECT_EQ(provider_.ChatRequests().size(), 1u);

  provider_.Enqueue(Reply::Text("ok"));
  ASSERT_TRUE(agent_->Run(base::Background(), "status?"));
  EXPECT_THAT(Sent(1),
              ElementsAre(kSys, "user:build it", "assistant: calls=bash,write",
                          "tool:error: context canceled@b",
                          "tool:" + std::string(kAbortedBeforeDispatch) + "@w", "user:status?"));
}

TEST_F(AgentTest, LongResultsArePruned) {
  Register("read", [](std::string_view) {
    // Three letters mark the regions: 5000 + 3976 + 1024 = 10000 characters. Pruning keeps the
    // first 4096 and the last 1024, which drops 904 of the h and all 3976 m, together the 4880
    // named in the marker.
    return std::string(5000, 'h') + std::string(3976, 'm') + std::string(1024, 't');
  });
  provider_.Enqueue(Reply().ToolCall(0, "r", "read", "{}"));
  provider_.Enqueue(Reply::Text("ok"));
  ASSERT_TRUE(agent_->Run(base::Background(), "go"));
  std::string sent = SentMessage(1, 3)["content"];
  EXPECT_EQ(sent,
            PruneResult(std::string(5000, 'h') + std::string(3976, 'm') + std::string(1024, 't')));
  EXPECT_EQ(sent.substr(0, 4096), std::string(4096, 'h'));
  EXPECT_EQ(sent.substr(sent.size() - 1024), std::string(1024, 't'));
  EXPECT_THAT(sent, HasSubstr("[middle omitted: 4880 characters"));
}

// The model asks for a tool each time, so only the limit can end this turn.
TEST_F(AgentTest, StepLimit) {
  Register("read", [](std::string_view) { return "again"; });
  // Zero must leave the old limit in place. The next call sets the value that is checked.
  agent_->SetMaxSteps(0);  // ignored
  agent_->SetMaxSteps(2);
  EXPECT_EQ(agent_->MaxSteps(), 2);
  // The default reply serves every request because nothing is queued in this test.
  provider_.SetDefault(Reply().ToolCall(0, "r", "read", "{}"));
  auto out = agent_->Run(base::Background(), "loop");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "reached max tool steps (2), aborting");
  // A step is one model call, so a limit of 2 lets exactly two requests through before the turn
  // fails.
  EXPECT_EQ(provider_.ChatRequests().size(), 2u);
}

// A call the model writes as markup in its text is run like a regular one, and the markup is
// removed from what is shown and from what is stored.
TEST_F(AgentTest, CallsWrittenIntoTheTextAreRun) {
  Register("read", [](std::string_view args) { return "read " + std::string(args); });
  provider_.Enqueue(Reply().Content(
      "Checking.<tool_call>{\"name\":\"read\",\"arguments\":{\"file_path\":\"b\"}}</tool_call>"));
  provider_.Enqueue(Reply::Text("done"));
  std::string shown;
  agent_->SetOnContent([&](std::string_view t) { shown += t; });
  ASSERT_TRUE(agent_->Run(base::Background(), "go"));
  // The markup must be held back while streaming; text already handed to the hook could not be
  // taken back.
  EXPECT_EQ(shown.find("<tool_call"), std::string::npos);
  auto sent = Sent(1);
  ASSERT_EQ(sent.size(), 4u);
  // The stored message has the text before the markup as its content and the call as a proper tool
  // call. The markup carries no id, so one is generated.
  EXPECT_EQ(sent[2], "assistant:Checking. calls=read");
  EXPECT_THAT(sent[3], StartsWith(R"(tool:read {"file_path":"b"}@call_fallback_)"));
}

// Results are matched to calls by id, so two calls that both arrive with an empty id need
// different ones before they are stored.
TEST_F(AgentTest, CallsWithoutIdsGetGeneratedOnes) {
  Register("read", [](std::string_view args) { return std::string(args); });
  provider_.Enqueue(
      Reply().ToolCall(0, "", "read", "{\"n\":1}").ToolCall(1, "", "read", "{\"n\":2}"));
  provider_.Enqueue(Reply::Text("ok"));
  ASSERT_TRUE(agent_->Run(base::Background(), "go"));
  auto call0 = SentMessage(1, 2)["tool_calls"][0]["id"].get<std::string>();
  auto call1 = SentMessage(1, 2)["tool_calls"][1]["id"].get<std::string>();
  EXPECT_THAT(call0, StartsWith("call_gen_"));
  EXPECT_NE(call0, call1);
  // Each result answers its own call.
  EXPECT_EQ(Brief(SentMessage(1, 3)), "tool:{\"n\":1}@" + call0);
  EXPECT_EQ(Brief(SentMessage(1, 4)), "tool:{\"n\":2}@" + call1);
}

// An API error that complains about images leads to one more attempt with each image replaced by a
// text part.
TEST_F(AgentTest, ImageRejectionDegradesOnce) {
  provider_.Enqueue(
      Reply::Error(400, R"({"error":{"message":"model does not support image input"}})"));
  provider_.Enqueue(Reply::Text("described"));
  auto out = agent_->RunWithImages(base::Background(), "what is this?",
                                   {tools::Image{"image/png", "AAAA"}});
  ASSERT_TRUE(out) << out.error().Message();
  // Part 0 is the question and part 1 the image. The retry keeps the part's position and changes
  // what it holds.
  EXPECT_EQ(SentMessage(0, 1)["content"][1]["type"], "image_url");
  EXPECT_EQ(SentMessage(1, 1)["content"][1]["text"], kImageOmitted);

  // Without images left to drop, the same error ends the turn and the
  // turn's message is rolled back.
  provider_.Enqueue(Reply::Error(400, "vision unsupported"));
  auto failed = agent_->Run(base::Background(), "and this?");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "llm: api error 400: vision unsupported");
  // The last message is the answer of the earlier turn, so the failed question is gone while the
  // successful turn stays.
  EXPECT_EQ(agent_->History().back().content, "described");
}

TEST_F(AgentTest, ImageResultsFollowAsAUserMessage) {
  agent_->registry().Register(
      "read_image", [](const base::ContextPtr&, std::string_view) -> base::Result<tools::Result> {
        // A result with an image and no text. The tool message gets a placeholder, and the image
        // travels in a user message right after it.
        tools::Result r;
        r.images.push_back(tools::Image{"image/png", "QUJD"});
        return r;
      });
  provider_.Enqueue(Reply().ToolCall(0, "i", "read_image", "{}"));
  provider_.Enqueue(Reply::Text("a cat"));
  ASSERT_TRUE(agent_->Run(base::Background(), "look"));
  EXPECT_EQ(Brief(SentMessage(1, 3)),
            "tool:(image-only result; the image is attached in the next message)@i");
  auto follow = SentMessage(1, 4);
  EXPECT_EQ(follow["content"][0]["text"], "[tool result: read_image] ");
  // The data is already base64 and goes into the URL unchanged, behind its media type.
  EXPECT_EQ(follow["content"][1]["image_url"]["url"], "data:image/png;base64,QUJD");
}

// Four replies make up one turn: two are cut off by the token limit, the third would be final but
// sets off the reminder about unread jobs, and the fourth ends the turn.
TEST_F(AgentTest, TruncatedRepliesAndTheBackgroundReminder) {
  std::atomic<int> probes{0};
  agent_->SetUnreadJobsProbe([&] {
    ++probes;
    return true;
  });
  // Text that was cut off asks for a short complete answer. The next reply has reasoning but
  // neither text nor calls, so the model is told to issue its call again.
  provider_.Enqueue(Reply().Content("The answer is").FinishReason("length"));
  provider_.Enqueue(Reply().Reasoning("thinking...").FinishReason("length"));
  provider_.Enqueue(Reply::Text("first final"));
  provider_.Enqueue(Reply::Text("second final"));
  auto out = agent_->Run(base::Background(), "q");
  ASSERT_TRUE(out);
  // The reminder comes after a finished answer, so the turn returns the later reply and not "first
  // final".
  EXPECT_EQ(*out, "second final");
  EXPECT_EQ(Sent(1).back(), "user:[system notice] " + std::string(kTruncatedWithText));
  EXPECT_EQ(Sent(2).back(), "user:[system notice] " + std::string(kTruncatedEmpty));
  EXPECT_EQ(Sent(3).back(), "user:[system notice] " + std::string(kBackgroundReminder));

  // Given once per agent.
  provider_.Enqueue(Reply::Text("plain"));
  // No reminder follows this time, though the probe would still say yes. The count stays at 1:
  // once the reminder is spent, the probe is not even asked.
  ASSERT_EQ(*agent_->Run(base::Background(), "q2"), "plain");
  EXPECT_EQ(probes.load(), 1);
}

TEST_F(AgentTest, SteeringAndNotices) {
  // The handler calls back into the agent in the middle of a turn. That works because the agent's
  // lock is not held during a tool call; otherwise Steer would block forever.
  agent_->registry().Register(
      "read", [&](const base::ContextPtr&, std::string_view) -> base::Result<tools::Result> {
        // Surrounding blanks are trimmed, and the second text, being nothing but blanks, is
        // dropped.
        agent_->Steer("  also check b  ");
        agent_->Steer("   ");
        agent_->EnqueueNotice("job 7 finished");
        return tools::TextResult("a");
      });
  provider_.Enqueue(Reply().ToolCall(0, "r", "read", "{}"));
  provider_.Enqueue(Reply::Text("ok"));
  ASSERT_TRUE(agent_->Run(base::Background(), "check a"));
  auto sent = Sent(1);
  // System, user, assistant and tool result, then the steering text, then the notice. The steering
  // text goes in as the user's own words, without the notice prefix.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[4], "user:also check b");
  EXPECT_EQ(sent[5], "user:[system notice] job 7 finished");

  // While idle a notice also goes to the idle hook, on another thread.
  std::mutex m;
  std::condition_variable cv;
  std::string got;
  agent_->SetOnIdleNotice([&](const std::string& n) {
    std::lock_guard lock(m);
    got = n;
    cv.notify_all();
  });
  agent_->EnqueueNotice("subagent settled");
  {
    std::unique_lock lock(m);
    // The predicate covers a hook that fires before the wait begins, and the time limit keeps a
    // hook that never fires from hanging the test.
    cv.wait_for(lock, 10s, [&] { return !got.empty(); });
  }
  // The hook gets the bare text; the "[system notice]" prefix is added just for the model.
  EXPECT_EQ(got, "subagent settled");
  // The steering text was taken by the turn above, so nothing is left to be sent twice.
  EXPECT_TRUE(agent_->DrainSteer().empty());
}

TEST_F(AgentTest, UnknownOutcomeForACallWithoutResult) {
  // A restored session whose last call never got its result.
  llm::Message user;
  user.role = "user";
  user.content = "do it";
  llm::Message asst;
  asst.role = "assistant";
  // Two calls, of which x1 gets its result below and x2 does not.
  asst.tool_calls = {llm::ToolCall{"x1", "function", {"read", "{}"}},
                     llm::ToolCall{"x2", "function", {"bash", "{}"}}};
  llm::Message res;
  res.role = "tool";
  res.content = "read ok";
  res.tool_call_id = "x1";
  res.name = "read";
  llm::Message stale_system;
  stale_system.role = "system";
  stale_system.content = "old";
  // The stale system message is dropped, and since the second argument is empty, the agent's
  // current system text takes its place.
  agent_->RestoreFull({stale_system, user, asst, res}, "");
  EXPECT_TRUE(agent_->HasPausedCalls());

  // Not a paused turn from the model's point of view: a new message is sent
  // with the synthetic outcome in place of the missing result.
  provider_.Enqueue(Reply::Text("ok"));
  // Calls without a result do not block a new message, even though HasPausedCalls is true here.
  ASSERT_TRUE(agent_->Run(base::Background(), "continue"));
  // The made-up result for x2 stands directly after the real one and before the new message, so
  // both calls are answered ahead of the user's text.
  EXPECT_THAT(Sent(0),
              ElementsAre(kSys, "user:do it", "assistant: calls=read,bash", "tool:read ok@x1",
                          "tool:" + std::string(kOutcomeUnknown) + "@x2", "user:continue"));
}

TEST_F(AgentTest, SystemTextUpkeep) {
  // Changes just the model's name in its sentence; the first line of the text stays as it was.
  agent_->UpdateModelIdentity("other-model");
  EXPECT_EQ(agent_->SystemText(),
            "You are a test.\nYou are a coding agent powered by the other-model model.\n");
  // The system text is kept on its own and as the first history message, and a change must reach
  // both.
  EXPECT_EQ(agent_->History()[0].content, agent_->SystemText());

  agent_->SetSystemText("");  // ignored
  EXPECT_THAT(agent_->SystemText(), StartsWith("You are a test."));
  agent_->SetSystemText("new system");
  EXPECT_EQ(agent_->History()[0].content, "new system");

  llm::Message u;
  u.role = "user";
  u.content = "hi";
  // A system text given here also becomes the agent's own, which is why the Reset below returns to
  // it and not to "new system".
  agent_->RestoreFull({u}, "restored system");
  auto h = agent_->History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].content, "restored system");
  EXPECT_EQ(agent_->SystemText(), "restored system");

  bool reset_hook = false;
  agent_->SetOnReset([&] { reset_hook = true; });
  agent_->Reset();
  h = agent_->History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].content, "restored system");
  EXPECT_TRUE(reset_hook);
}

// The slow reply keeps the first turn open while a second one is tried from another thread.
TEST_F(AgentTest, OneTurnAtATime) {
  provider_.Enqueue(Reply().DelayMs(20000).Content("slow"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread first([&, ctx = ctx] { (void)agent_->Run(ctx, "first"); });
  while (!agent_->IsRunning() || provider_.ChatRequests().empty()) std::this_thread::sleep_for(1ms);
  // False during a turn, whatever the history holds, so a front end cannot take a working agent
  // for a paused one.
  EXPECT_FALSE(agent_->HasPausedCalls());
  auto second = agent_->Run(base::Background(), "second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "agent is already running");
  // Cancelling lets the join return promptly instead of after the reply's 20 seconds; the running
  // mark is checked after the join, when the turn is surely over.
  cancel();
  first.join();
  EXPECT_FALSE(agent_->IsRunning());
}

TEST_F(AgentTest, WaitForBackgroundWorkThenDropNotices) {
  std::atomic<int> polls{0};
  // Busy on polls 1 and 2, idle on 3. The wait therefore ends after the third poll, long before
  // its limit of ten seconds.
  agent_->SetBackgroundBusyProbe([&] { return ++polls < 3; });
  agent_->EnqueueNotice("stale");
  agent_->RunAndWaitBackground(base::Background(), 10s);
  EXPECT_EQ(polls.load(), 3);
  provider_.Enqueue(Reply::Text("ok"));
  ASSERT_TRUE(agent_->Run(base::Background(), "hi"));
  // Had the wait kept the queued notice, it would appear here as a third message.
  EXPECT_THAT(Sent(0), ElementsAre(kSys, "user:hi"));
}

// The turn fails before anything follows the user's message, so the message is removed and a
// repeated attempt does not send it twice.
TEST_F(AgentTest, ModelFailureRollsBackTheMessage) {
  provider_.Enqueue(Reply::Error(401, R"({"error":"bad key"})"));
  auto out = agent_->Run(base::Background(), "hello");
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), StartsWith("llm: api error 401: "));
  EXPECT_EQ(agent_->History().size(), 1u);
}

}  // namespace
}  // namespace qx::agent
