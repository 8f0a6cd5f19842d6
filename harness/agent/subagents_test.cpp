/*
 * Tests how an agent starts, lists, messages and interrupts subagents, in two settings.
 * ProviderTree builds a harness against a scripted model provider and reads the recorded requests
 * to see which messages a child was sent. The other tests use a Tree whose model is a function
 * called with the agent's label, its messages and its context, so one lambda plays both the root
 * and its children. That lambda also runs for background children, so state it shares with the
 * test is guarded, atomic or touched for one label alone. Settling is asynchronous: tests wait
 * through NoticeBox or Settle before they compare results.
 */
#include "harness/agent/subagents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "harness/agent/harness.h"
#include "harness/agent/subagent_testutil.h"
#include "harness/tools/fs_testutil.h"
#include "testing/fakeprovider/fake_provider.h"

namespace qx::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::CallReply;
using testutil::LastUser;
using testutil::TextReply;
using testutil::Tree;

// The tests compare this text for equality, so a change to the notice's wording or line breaks
// must be made here too.
std::string Notice(const std::string& id, const std::string& label, const std::string& outcome,
                   const std::string& text) {
  return "your background subagent settled — id: " + id + ", label: " + label +
         ", outcome: " + outcome + "\nfinal assistant message:\n" + text +
         "\nUse send_message(subagent_id=" + id +
         ", ...) to give it more work on the same conversation.";
}

// The notices an agent receives while idle, in order. The state is shared
// with the hook, which may still run on the agent's task after the box is
// gone.
class NoticeBox {
 public:
  explicit NoticeBox(Agent& a) : s_(std::make_shared<State>()) {
    a.SetOnIdleNotice([s = s_](const std::string& n) {
      std::lock_guard lock(s->mu);
      s->got.push_back(n);
    });
  }
  // Polls up to 5000 times with 2 ms between tries, so it gives up after roughly ten seconds. On a
  // timeout it returns what has arrived, which may be fewer than n, so callers check the size
  // before indexing. The result is a copy taken under the lock.
  std::vector<std::string> WaitFor(size_t n) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->got.size() >= n) return s_->got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard lock(s_->mu);
    return s_->got;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> got;
  };
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------
// Against the scripted provider: what a child's first request carries.

class ProviderTree : public ::testing::Test {
 protected:
  // The provider has to be listening before its URL goes into the client. A failed ASSERT here
  // makes gtest skip the test body, so tests may use h_ without a null check.
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    Options o;
    o.workspace = dir_.path();
    o.settings = config::Settings{};
    o.no_plugins = true;
    o.client = llm::NewClient("p", provider_.BaseURL(), "", "model-a");
    auto h = Harness::Build(std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    h_ = std::move(*h);
  }

  // Role and text of each message of a recorded request, the system message
  // shortened to its role.
  std::vector<std::string> Messages(size_t i) {
    std::vector<std::string> out;
    // A content that is not a string, as in a message that only carries tool calls, leaves the
    // text after the colon empty. at(i) throws when fewer than i + 1 requests were recorded, which
    // fails the test instead of reading past the end.
    auto body = provider_.ChatRequests().at(i).Json();
    for (const auto& m : body["messages"]) {
      std::string role = m["role"].get<std::string>();
      if (role == "system") {
        out.push_back(role);
      } else {
        out.push_back(role + ":" + (m["content"].is_string() ? m["content"].get<std::string>() : ""));
      }
    }
    return out;
  }

  // Members are destroyed in reverse order: the harness goes first, while the provider and the
  // workspace directory it was built with still exist.
  tools::testutil::TempDir dir_;
  fake::Provider provider_;
  std::unique_ptr<Harness> h_;
};

TEST_F(ProviderTree, FreshAndForkedChildrenCarryTheirSeed) {
  auto ctx = base::Background();
  llm::Message q1{.role = "user", .content = "first question"};
  llm::Message a1{.role = "assistant", .content = "first answer"};
  llm::Message notice{.role = "user", .content = "[system notice] something settled"};
  llm::Message q2{.role = "user", .content = "current request"};
  // Four messages but one completed turn: q1 and a1. The turn opened by q2 is still unanswered,
  // and the notice after it also has the user role, so a fork must leave out both and end its seed
  // at a1.
  h_->Root().RestoreFull({q1, a1, q2, notice}, "");
  provider_.SetDefault(fake::Reply::Text("child answer"));

  auto fork = h_->Subagents().Fork(ctx, h_->Root(), "forked", "new work", false);
  ASSERT_TRUE(fork) << fork.error().Message();
  EXPECT_EQ(fork->text, "child answer");
  auto fresh = h_->Subagents().Subagent(ctx, h_->Root(), "fresh", "standalone work", false);
  ASSERT_TRUE(fresh) << fresh.error().Message();

  // In its first turn the caller has no completed turns to hand down.
  h_->Root().RestoreFull({q2}, "");
  ASSERT_TRUE(h_->Subagents().Fork(ctx, h_->Root(), "early", "early work", false));

  EXPECT_EQ(Messages(0), (std::vector<std::string>{"system", "user:first question",
                                                    "assistant:first answer", "user:new work"}));
  EXPECT_EQ(Messages(1), (std::vector<std::string>{"system", "user:standalone work"}));
  EXPECT_EQ(Messages(2), (std::vector<std::string>{"system", "user:early work"}));
  // The child's system message is its own sub-agent prompt.
  auto body = provider_.ChatRequests()[0].Json();
  EXPECT_THAT(body["messages"][0]["content"].get<std::string>(),
              HasSubstr("You are running as a background subagent (label \"forked\")"));
}

TEST_F(ProviderTree, ForegroundToolReturnsTheChildsAnswerInline) {
  // Replies are used in the order queued. The first makes the root call the tool, the second
  // answers the child, which runs inside that call because run_in_background is false, and the
  // third ends the root's turn. Request 2 is thus the root's second one, and its last message is
  // the tool result.
  provider_.Enqueue(fake::Reply().ToolCall(
      0, "call_1", "subagent",
      R"({"description":"count files","prompt":"count them","run_in_background":false})"));
  provider_.Enqueue(fake::Reply::Text("there are 3"));
  provider_.Enqueue(fake::Reply::Text("done"));
  auto r = h_->Root().Run(base::Background(), "go");
  ASSERT_TRUE(r) << r.error().Message();
  auto body = provider_.ChatRequests().at(2).Json();
  std::string result = body["messages"].back()["content"].get<std::string>();
  EXPECT_THAT(result, StartsWith("subagent agent_1_"));
  EXPECT_THAT(result, HasSubstr(" (count files) result:\n\nthere are 3"));
}

// ---------------------------------------------------------------------------
// The tree with a scripted model per label.

TEST(Subagents, BackgroundRunSettlesWithANoticeToTheIdleCreator) {
  struct Case {
    std::string prompt;
    std::function<base::Result<llm::Message>()> reply;
    std::string outcome;
    std::string text;
  };
  // Each case fixes one rule of the notice text: line breaks become spaces, an empty answer and a
  // failed run both show a placeholder, a failure carries its error in the outcome, and 500
  // characters are cut to 400 plus an ellipsis.
  std::vector<Case> cases = {
      {"answer", [] { return TextReply("line one\nline two"); }, "completed", "line one line two"},
      {"silent", [] { return TextReply(""); }, "completed", "(no final message)"},
      {"fail", [] { return base::Result<llm::Message>(base::Fail("boom")); }, "failed: llm: boom",
       "(no final message)"},
      {"long", [] { return TextReply(std::string(500, 'x')); }, "completed",
       std::string(400, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    Tree t([&](const std::string&, const std::vector<llm::Message>&, const base::ContextPtr&) {
      return c.reply();
    });
    NoticeBox box(t.root());
    auto r = t.mgr().Subagent(base::Background(), t.root(), "  two\nlines  ", c.prompt, true);
    ASSERT_TRUE(r) << r.error().Message();
    auto got = box.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Notice(r->id, "two lines", c.outcome, c.text));
  }
}

TEST(Subagents, ToolTextsForBackgroundStartAndArgumentErrors) {
  Tree t([](const std::string&, const std::vector<llm::Message>&, const base::ContextPtr&) {
    return TextReply("ok");
  });
  auto ctx = base::Background();
  // run_in_background is left out, so this also shows that the tool starts in the background by
  // default. The quotes in the description must be escaped in the label, or the quoted label would
  // end early.
  auto r = t.root().registry().Execute(ctx, "subagent",
                                       R"({"description":"Scan \"docs\"","prompt":"scan"})");
  EXPECT_THAT(r.text, StartsWith("subagent started in the background: id=agent_1_"));
  EXPECT_THAT(r.text, HasSubstr(
                          " label=\"Scan \\\"docs\\\"\"\nYou will be notified when it settles; "
                          "recall continuable subagents with list_agents and give follow-up work "
                          "via send_message."));
  struct Bad {
    std::string args, text;
  };
  // Blank text counts as missing. The first case has both arguments blank and expects the prompt
  // error, so the prompt is checked before the description. Calling subagent_fork shows that the
  // checks hold for the forking tool.
  for (const Bad& b : std::vector<Bad>{
           {R"({"description":"","prompt":"  "})",
            "error: prompt is required (complete and self-contained — the subagent does not see "
            "this conversation)"},
           {R"({"description":" ","prompt":"x"})",
            "error: description is required (3-5 words, for display)"},
       }) {
    EXPECT_EQ(t.root().registry().Execute(ctx, "subagent_fork", b.args).text, b.text);
  }
  t.Settle();
}

TEST(Subagents, SettleNoticeReachesABusyCreatorAtItsNextStep) {
  std::vector<std::string> root_requests;
  // The lambda needs the tree it is passed to, which does not exist yet, so it captures this
  // pointer by reference. It must be set before Run, since the second root step dereferences it.
  Tree* tree = nullptr;
  Tree t([&](const std::string& label, const std::vector<llm::Message>& msgs,
             const base::ContextPtr&) -> base::Result<llm::Message> {
    if (label != "main") return TextReply("child finished");
    root_requests.push_back(LastUser(msgs));
    // The size after the push is the number of the root's step: 1 starts the child, 2 waits for it
    // to settle and then calls another tool, 3 ends the turn. Without the tool call in step 2 the
    // turn would end there and no later step could pick up the notice.
    switch (root_requests.size()) {
      case 1:
        return CallReply("subagent", R"({"description":"helper","prompt":"help"})");
      case 2:
        // Busy: the child settles while this turn still runs.
        tree->Settle();
        return CallReply("list_agents", "{}");
      default:
        return TextReply("all done");
    }
  });
  tree = &t;
  auto r = t.root().Run(base::Background(), "start");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(root_requests.size(), 3u);
  EXPECT_THAT(root_requests[2],
              StartsWith("[system notice] your background subagent settled — id: agent_1_"));
  EXPECT_THAT(root_requests[2], HasSubstr("outcome: completed\nfinal assistant message:\nchild finished"));
}

TEST(Subagents, SendMessageToIdleAndRunningChildren) {
  // A handshake with the child's thread: the model function sets holding once it is inside the
  // "hold" request, and stays there until the test sets release. Between the two the child is
  // certain to be running.
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  std::mutex mu;
  std::vector<std::string> child_saw;
  Tree t([&](const std::string& label, const std::vector<llm::Message>& msgs,
             const base::ContextPtr&) -> base::Result<llm::Message> {
    if (label == "main") return TextReply("root");
    {
      std::lock_guard lock(mu);
      child_saw.push_back(LastUser(msgs));
    }
    if (LastUser(msgs) == "hold") {
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return TextReply("did " + LastUser(msgs));
  });
  NoticeBox box(t.root());
  auto ctx = base::Background();
  auto& reg = t.root().registry();

  auto first = t.mgr().Subagent(ctx, t.root(), "worker", "first", true);
  ASSERT_TRUE(first);
  // The first settle notice must be in before the next message is sent, so that it meets an idle
  // child and a count of two can only mean the second turn has settled.
  box.WaitFor(1);
  // Idle: the message becomes a new background turn that settles again.
  auto sent = reg.Execute(ctx, "send_message",
                          R"({"subagent_id":")" + first->id + R"(","message":"second"})");
  EXPECT_EQ(sent.text, "message delivered to " + first->id +
                           "; it becomes the subagent's next turn (queued if it is still working). "
                           "No answer comes back through this call — the settle notice will "
                           "carry its outcome.");
  auto got = box.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[1], HasSubstr("did second"));

  // Running: the message waits for the child's next step.
  ASSERT_TRUE(t.mgr().SendMessage(t.root(), first->id, "hold"));
  for (int i = 0; i < 5000 && !holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(holding) << "the message to the idle child did not start a turn";
  EXPECT_THAT(*t.mgr().ListAgents(t.root(), "children"), HasSubstr("status=running"));
  ASSERT_TRUE(t.mgr().SendMessage(t.root(), first->id, "later"));
  release = true;
  t.Settle();
  // The "hold" reply calls no tool, so the turn ends without another step and nothing consumes
  // "later". The history therefore ends with "did hold", and the queued message is still there to
  // be taken, wrapped as a deferred instruction.
  auto history = t.agent(first->id).History();
  EXPECT_EQ(history.back().content, "did hold");
  auto queued = t.agent(first->id).TakeNotices();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], "deferred user instruction (deliver after the current turn finishes): later");

  struct Bad {
    std::string args, text;
  };
  // The id in the first case is unknown as well, so the blank message must be reported before the
  // id is looked up.
  for (const Bad& b : std::vector<Bad>{
           {R"({"subagent_id":"x","message":" "})", "error: message NOT delivered: message is required"},
           {R"({"subagent_id":"agent_9_9","message":"hi"})",
            "error: message NOT delivered: subagent \"agent_9_9\" is not your direct child "
            "(send_message works on depth-1 children only; use list_agents to recall them)"},
       }) {
    EXPECT_EQ(reg.Execute(ctx, "send_message", b.args).text, b.text);
  }
}

TEST(Subagents, TreeListingDepthLimitAndDescendantRules) {
  Tree t([](const std::string&, const std::vector<llm::Message>&, const base::ContextPtr&) {
    return TextReply("ok");
  });
  auto ctx = base::Background();
  auto& m = t.mgr();
  EXPECT_EQ(*m.ListAgents(t.root(), "children"),
            "no continuable background subagents; start one with subagent or subagent_fork");

  // A chain root -> d0 -> d1 -> d2 -> d3; the agent at depth 3 may not go on.
  std::vector<std::string> chain;
  Agent* caller = &t.root();
  // Depth counts from 0 for the root's direct child, so four nested children are allowed, at
  // depths 0 to 3. After the loop caller is the agent at depth 3, whose own child would be at
  // depth 4 and is refused.
  for (int depth = 0; depth <= 3; ++depth) {
    auto r = m.Subagent(ctx, *caller, "level " + std::to_string(depth), "x", false);
    ASSERT_TRUE(r) << r.error().Message();
    chain.push_back(r->id);
    caller = &t.agent(r->id);
  }
  auto refused = m.Subagent(ctx, *caller, "too deep", "x", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "subagent depth limit reached (3); delegate from a shallower agent instead");
  auto sibling = m.Subagent(ctx, t.root(), "sibling", "x", false);
  ASSERT_TRUE(sibling);

  EXPECT_EQ(*m.ListAgents(t.root(), "children"),
            chain[0] + "  status=idle label=\"level 0\"\n" + sibling->id +
                "  status=idle label=\"sibling\"\n"
                "\n(send_message works on these entries; the snapshot is not a delivery promise "
                "— send_message performs the authoritative check)");
  std::string tree = *m.ListAgents(t.root(), "descendants");
  EXPECT_THAT(tree, StartsWith(chain[0] + "  depth=0 parent=agent_root status=idle label=\"level 0\"\n" +
                               chain[1] + "  depth=1 parent=" + chain[0] +
                               " status=idle label=\"level 1\"\n"));
  EXPECT_THAT(tree, HasSubstr(chain[3] + "  depth=3 parent=" + chain[2]));
  EXPECT_EQ(m.ListAgents(t.root(), "all").error().Message(), "scope must be children or descendants");

  // send_message reaches direct children only; interrupt reaches any
  // descendant and nothing else.
  EXPECT_THAT(m.SendMessage(t.root(), chain[1], "hi").error().Message(),
              HasSubstr("is not your direct child"));
  EXPECT_TRUE(m.Interrupt(t.root(), chain[3]));  // idle: accepted, nothing changes
  EXPECT_TRUE(m.Interrupt(t.agent(chain[1]), chain[1]));
  EXPECT_EQ(m.Interrupt(t.agent(chain[1]), chain[0]).error().Message(),
            "agent \"" + chain[0] +
                "\" is not your descendant; you may only interrupt your direct child or deeper "
                "agents under you");
  EXPECT_EQ(m.Interrupt(t.root(), "agent_99_ff").error().Message(),
            "unknown agent id \"agent_99_ff\"");
  EXPECT_EQ(t.root().registry().Execute(ctx, "interrupt_agent", R"({"agent_id":")" + chain[0] + "\"}").text,
            "stop request accepted for " + chain[0] +
                "; only its current turn stops — queued messages stay parked and the agent stays "
                "available");
  EXPECT_EQ(m.Find(kRootID).get(), &t.root());
}

TEST(Subagents, InterruptAndCloseStopRunningChildren) {
  // The model answers only once the context is cancelled, so a child runs until it is interrupted
  // or the manager closes.
  Tree t([](const std::string&, const std::vector<llm::Message>&, const base::ContextPtr& ctx) {
    return testutil::UntilCancelled(ctx);
  });
  NoticeBox box(t.root());
  auto ctx = base::Background();
  auto a = t.mgr().Subagent(ctx, t.root(), "a", "think", true);
  auto b = t.mgr().Subagent(ctx, t.root(), "b", "think", true);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(t.mgr().HasRunningDescendants(kRootID));
  ASSERT_TRUE(t.mgr().Interrupt(t.root(), a->id));
  auto got = box.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Notice(a->id, "a", "interrupted", "(no final message)"));
  EXPECT_TRUE(t.mgr().HasRunningDescendants(kRootID));  // b still thinks

  // Close ends b's turn and returns only once its run has settled.
  t.mgr().Close();
  EXPECT_FALSE(t.mgr().HasRunningDescendants(kRootID));
  EXPECT_FALSE(t.agent(b->id).IsRunning());
  // After Close the manager refuses new subagents, so none can start once the running ones have
  // been waited for.
  EXPECT_FALSE(t.mgr().Subagent(ctx, t.root(), "late", "x", true));
}

}  // namespace
}  // namespace qx::agent
