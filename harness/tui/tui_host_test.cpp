/*
 * Drives TuiHost from background threads while the test thread plays the chat. FakeChat supplies
 * the post function and a queue of requests; a test starts a blocking call with std::async, takes
 * the request, and pushes a FormOutcome into its reply queue or ends a context. The cases cover
 * the round trip of each request kind, waits cut short, a post stuck until a deadline, and a
 * detached host.
 */
#include "base/json_value.h"
#include "harness/tui/tui_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qx::tui {
namespace {

using namespace std::chrono_literals;

// Stands in for the chat: requests land in a queue the test answers from.
struct FakeChat {
  base::BoundedQueue<HostRequest> inbox{4};
  int posts = 0;
  TuiHost::Post Poster() {
    // Captures this, so the FakeChat must outlive the host and its calls; the tests declare it
    // before the host.
    return [this](HostRequest r, const base::ContextPtr& ctx) {
      ++posts;
      return inbox.Push(std::move(r), ctx);
    };
  }
  HostRequest Take() { return *inbox.Pop(); }
};

// An outcome for one question: i is the index of the chosen option, and the tests pass -1 together
// with typed text.
FormOutcome Picked(const std::string& id, int i, base::Json answer) {
  FormOutcome o;
  o.picked[id] = i;
  o.answers[id] = std::move(answer);
  return o;
}

TEST(TuiHostTest, RequestsBecomeFormsAndAnswersComeBack) {
  auto [life, end] = base::WithCancel(base::Background());
  FakeChat chat;
  TuiHost host(life, chat.Poster());
  auto ctx = base::Background();

  tools::Question q;
  q.id = "color";
  q.question = "which?";
  // The call blocks until a reply is pushed, so it needs its own thread; run inline, Take below
  // would never be reached.
  auto asked = std::async(std::launch::async, [&] { return host.AskUser(ctx, {q}); });
  HostRequest r = chat.Take();
  EXPECT_EQ(r.head, "");
  ASSERT_EQ(r.questions.size(), 1u);
  EXPECT_EQ(r.questions[0].id, "color");
  r.reply->TryPush(Picked("color", -1, "blue"));
  auto answers = asked.get();
  ASSERT_TRUE(answers) << answers.error().Message();
  EXPECT_EQ((*answers)["color"], "blue");

  auto dismissed = std::async(std::launch::async, [&] { return host.AskUser(ctx, {q}); });
  FormOutcome gone;
  gone.dismissed = true;
  chat.Take().reply->TryPush(gone);
  auto d = dismissed.get();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "the user dismissed the questions");

  auto tool = std::async(std::launch::async, [&] { return host.ApproveTool(ctx, "bash", "{}"); });
  r = chat.Take();
  EXPECT_EQ(r.head, "工具审批");
  r.reply->TryPush(Picked("approve", 0, "批准执行"));
  EXPECT_TRUE(tool.get().approved);

  auto plan = std::async(std::launch::async, [&] { return host.ApprovePlan(ctx, "1. go"); });
  r = chat.Take();
  EXPECT_EQ(r.head, "计划审批");
  // No option picked, only text: the plan is refused and the text comes back as feedback.
  r.reply->TryPush(Picked("approve_plan", -1, "smaller steps"));
  auto pd = plan.get();
  EXPECT_FALSE(pd.approved);
  EXPECT_EQ(pd.feedback, "smaller steps");

  auto esc = std::async(std::launch::async, [&] {
    return host.ApproveEscalation(ctx, "write", "/srv/a/f", "danger-full-access", "why");
  });
  r = chat.Take();
  EXPECT_EQ(r.head, "沙箱升级审批");
  // Option 1 approves and also grants the directory holding the file, so path /srv/a/f gives
  // grant_dir /srv/a.
  r.reply->TryPush(Picked("approve_escalation", 1, "批准，并授权目录 /srv/a"));
  auto ed = esc.get();
  EXPECT_TRUE(ed.approved);
  EXPECT_EQ(ed.grant_dir, "/srv/a");
}

// The wait ends with the caller's context or the chat's life; a later
// answer is dropped.
TEST(TuiHostTest, EndedContextsRefuse) {
  struct Case {
    const char* name;
    bool end_life;  // else the caller's context ends
  };
  for (const Case& c : {Case{"caller", false}, Case{"chat", true}}) {
    auto [life, end_life] = base::WithCancel(base::Background());
    auto [ctx, end_ctx] = base::WithCancel(base::Background());
    FakeChat chat;
    TuiHost host(life, chat.Poster());
    auto ask = std::async(std::launch::async, [&, ctx = ctx] {
      tools::Question q;
      q.id = "x";
      return host.AskUser(ctx, {q});
    });
    auto approve =
        std::async(std::launch::async, [&, ctx = ctx] { return host.ApproveTool(ctx, "t", "{}"); });
    // Taking both requests first makes sure both posts got through before the context ends. Either
    // may belong to either call, so a and b get the same check below.
    HostRequest a = chat.Take();
    HostRequest b = chat.Take();
    (c.end_life ? end_life : end_ctx)();
    auto asked = ask.get();
    ASSERT_FALSE(asked) << c.name;
    EXPECT_EQ(asked.error().Message(), "context canceled") << c.name;
    auto d = approve.get();
    EXPECT_FALSE(d.approved) << c.name;
    EXPECT_EQ(d.feedback, "") << c.name;
    // The forms are answered after all: nobody takes those answers.
    EXPECT_FALSE(a.reply->TryPush(FormOutcome{})) << c.name;
    EXPECT_FALSE(b.reply->TryPush(Picked("approve", 0, "批准执行"))) << c.name;
  }
}

TEST(TuiHostTest, FullQueueGivesUpWithTheDeadline) {
  auto [life, end] = base::WithCancel(base::Background());
  FakeChat chat;
  // The chat's queue is full and nobody drains it.
  TuiHost host(life, [&](HostRequest, const base::ContextPtr& ctx) {
    // The only slot is taken and the queue is local, so Push can return only when ctx ends, and
    // then with false.
    base::BoundedQueue<int> full(1);
    full.TryPush(1);
    return full.Push(2, ctx);
  });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  auto r = host.AskUser(ctx, {tools::Question{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_FALSE(host.ApproveEscalation(ctx, "write", "/x", "m", "").approved);
}

TEST(TuiHostTest, DetachedHostAsksNobody) {
  auto [life, end] = base::WithCancel(base::Background());
  FakeChat chat;
  TuiHost host(life, chat.Poster());
  // Life ends first, then Detach, the order the host expects. The calls below pass live contexts,
  // and posts staying 0 shows that Ask skipped post_.
  end();
  host.Detach();
  EXPECT_FALSE(host.AskUser(base::Background(), {tools::Question{}}));
  EXPECT_FALSE(host.ApproveTool(base::Background(), "t", "{}").approved);
  EXPECT_FALSE(host.ApprovePlan(base::Background(), "p").approved);
  EXPECT_EQ(chat.posts, 0);
}

}  // namespace
}  // namespace qx::tui
