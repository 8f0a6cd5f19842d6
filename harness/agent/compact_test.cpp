// History compaction against the scripted provider: what the model is asked,
// what the history becomes, and when the check before a turn compacts.
#include "harness/agent/compact.h"

#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/agent/agent.h"
#include "harness/agent/history.h"
#include "harness/llm/client.h"
#include "testing/fakeprovider/fake_provider.h"
#include "harness/llm/message_testutil.h"

namespace qx::agent {
namespace {

using fake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The system text given to every test agent; the tests compare it with the first message of the
// history and of the requests, and count its tokens when they size a history.
constexpr char kSystem[] = "You are a test.";

using llm::testutil::Msg;

// Builds an assistant message with empty text and one function call whose arguments are "{}". Pair
// it with Result using the same id; without that result the call counts as paused and compaction
// is refused.
llm::Message CallMsg(std::string id, std::string name) {
  llm::Message m = Msg("assistant", "");
  m.tool_calls = {llm::ToolCall{std::move(id), "function", {std::move(name), "{}"}}};
  return m;
}

llm::Message Result(std::string id, std::string content) {
  llm::Message m = Msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  // The tool name is the same whatever call the id belongs to, so the token estimate test uses it
  // to answer a grep call too.
  m.name = "read";
  return m;
}

// "role:content" of each message of a request body, "@id" for tool results.
std::vector<std::string> BriefBody(const base::Json& body) {
  std::vector<std::string> out;
  for (const auto& m : body["messages"]) {
    // Content that is not a string, such as a list of parts, leaves the text after the colon
    // empty.
    std::string s = m.value("role", "") + ":" +
                    (m["content"].is_string() ? m["content"].get<std::string>() : "");
    if (m.contains("tool_call_id")) s += "@" + m["tool_call_id"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

// Runs an agent against a local scripted provider. Replies are queued before the call that
// consumes them, and afterwards the tests look at the recorded requests, the history and the
// events.
class CompactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    client_ = llm::NewClient("fake", provider_.BaseURL(), "key", "test-model");
    // Keeps the pause between attempts tiny so that a retried request does not slow the tests.
    client_->SetRetryPause(1ms);
    AgentOptions opts;
    opts.client = client_;
    opts.system_text = kSystem;
    agent_ = std::make_unique<Agent>(std::move(opts));
    agent_->SetOnEvent([this](std::string_view kind, std::string_view detail) {
      // The callback can run on a turn's own thread, as in NoCompactionWhileATurnRuns, so writing
      // here and copying in Events() take the same lock.
      std::lock_guard lock(mu_);
      events_.push_back(std::string(kind) + "|" + std::string(detail));
    });
  }

  // Counts from zero over the recorded requests, compaction requests included. A missing request
  // makes at() throw, which fails the test instead of reading out of range.
  base::Json Request(size_t n) { return provider_.ChatRequests().at(n).Json(); }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Declared first and so destroyed last: the client and the agent that talk to it are gone before
  // the provider is.
  fake::Provider provider_;
  std::shared_ptr<llm::Client> client_;
  std::unique_ptr<Agent> agent_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(CompactTest, ManualCompactionAsksForASummaryAndKeepsOnlyIt) {
  llm::Message parts = Msg("user", "");
  // Text lives only in the parts while content stays empty, which makes the transcript show a
  // placeholder with the part count.
  parts.content_parts = {llm::Part::Text("look"), llm::Part::Image("image/png", "AAAA")};
  agent_->RestoreFull({Msg("user", "fix the build"), CallMsg("c1", "read"),
                       Result("c1", "main.go: 3 errors"), parts, Msg("assistant", "Fixed.")},
                      "");
  provider_.Enqueue(
      Reply::Text("<summary>\nSummary: built fixed\nnext: run tests\n</summary> trailing"));

  auto summary = agent_->Compact(base::Background());
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(*summary, "built fixed\nnext: run tests");

  // The request: the fixed instruction and the transcript, no tools, not
  // streamed.
  base::Json req = Request(0);
  // The whole transcript travels as one user message, so the first "user:" comes from BriefBody
  // and the second from the transcript. A message with text is copied as it is; one without text
  // becomes a placeholder such as "<user parts=2>".
  EXPECT_THAT(BriefBody(req), ElementsAre(std::string("system:") + std::string(kCompactInstruction),
                                      "user:user: fix the build\n"
                                      "assistant: <assistant parts=0>\n"
                                      "tool: main.go: 3 errors\n"
                                      "user: <user parts=2>\n"
                                      "assistant: Fixed.\n"));
  EXPECT_FALSE(req.contains("tools"));
  // An absent stream field counts as false here, so leaving it out passes as well.
  EXPECT_NE(req.value("stream", false), true);

  auto h = agent_->History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].role, "system");
  EXPECT_EQ(h[0].content, kSystem);
  EXPECT_EQ(h[1].role, "user");
  EXPECT_EQ(h[1].content, "[conversation summary] built fixed\nnext: run tests");
  // The event carries only the first line of the summary, while the history keeps both lines.
  EXPECT_THAT(Events(), ElementsAre("compact|built fixed"));
  EXPECT_FALSE(agent_->IsRunning());
}

TEST_F(CompactTest, RefusalsAndFailuresLeaveTheHistoryAlone) {
  // Only the system message.
  auto out = agent_->Compact(base::Background());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "nothing to compact");

  // A paused turn: the last call has no result yet.
  std::vector<llm::Message> paused = {Msg("user", "ask me"), CallMsg("q1", "ask_user_question")};
  // The call q1 has no matching tool message, which is what makes this history count as paused.
  agent_->RestoreFull(paused, "");
  out = agent_->Compact(base::Background());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "paused tool calls present; resume or dismiss them before compacting");

  std::vector<llm::Message> done = {Msg("user", "hi"), Msg("assistant", "hello")};
  agent_->RestoreFull(done, "");
  // Taken after the restore, so the comparison at the end covers the two failures that follow.
  // Those reach the model, and their messages carry a "compact: " prefix that the two refusals
  // above lack.
  const auto before = agent_->History();
  provider_.Enqueue(Reply::Error(400, R"({"error":{"message":"context too long"}})"));
  out = agent_->Compact(base::Background());
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), ::testing::StartsWith("compact: api error 400: "));
  // Without its tags and its "Summary:" prefix this reply has nothing left. That must be an error,
  // or the history would be replaced by an empty summary.
  provider_.Enqueue(Reply::Text("<summary> Summary: </summary>"));
  out = agent_->Compact(base::Background());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "compact: empty summary");

  auto after = agent_->History();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); i++) EXPECT_EQ(after[i].content, before[i].content);
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(agent_->IsRunning());
}

TEST_F(CompactTest, NoCompactionWhileATurnRuns) {
  // The delay is far longer than the test needs, so the turn is still waiting for its reply when
  // Compact is called.
  provider_.Enqueue(Reply().DelayMs(20000).Content("slow"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread turn([&, ctx = ctx] { (void)agent_->Run(ctx, "first"); });
  while (provider_.ChatRequests().empty()) std::this_thread::sleep_for(1ms);
  // The wait above ended because the provider has seen the request, so the turn is certainly in
  // progress and the refusal does not depend on thread timing.
  auto out = agent_->Compact(base::Background());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "agent is running; compact at an idle boundary instead");
  // The jthread joins when the scope ends, so without this the test would sit through the delayed
  // reply.
  cancel();
}

// The check before a turn: at the threshold the turn compacts first, and the
// model then sees the system message, the summary and the new message.
TEST_F(CompactTest, AutomaticCompactionAtTheThreshold) {
  struct Case {
    int configured;
    int64_t tokens;  // estimate of the history before the turn
    bool compacts;
  };
  // The threshold is inclusive: with 50 configured, 49 tokens do not compact and 50 do. Zero
  // selects the default of 100000, and a negative value turns the check off even at 400000 tokens.
  const std::vector<Case> cases = {
      {50, 49, false}, {50, 50, true}, {0, 99999, false}, {0, 100000, true}, {-1, 400000, false},
  };
  const int64_t system_tokens = llm::EstimateTokens(kSystem);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "threshold " << c.configured << ", " << c.tokens << " tokens");
    // All cases share one agent and one provider, so old requests are cleared to make the count
    // below belong to this case alone.
    provider_.ClearRequests();
    agent_->SetCompactThreshold(c.configured);
    // Four characters a token.
    std::string big(static_cast<size_t>(4 * (c.tokens - system_tokens)), 'x');
    agent_->RestoreFull({Msg("user", big), Msg("assistant", "ok")}, "");
    // Guards the sizing above: if the estimate worked differently, the cases would no longer sit
    // exactly at or just below the threshold.
    ASSERT_EQ(llm::EstimateMessageTokens(agent_->History()), c.tokens);
    // Replies are used in order, and the summary request goes out before the turn's own, so this
    // one must be queued first.
    if (c.compacts) provider_.Enqueue(Reply::Text("SUMMARY: the story so far"));
    provider_.Enqueue(Reply::Text("answer"));

    auto out = agent_->Run(base::Background(), "next");
    ASSERT_TRUE(out) << out.error().Message();
    auto reqs = provider_.ChatRequests();
    // A compaction adds one request: index 0 asks for the summary and index 1 is the turn.
    ASSERT_EQ(reqs.size(), c.compacts ? 2u : 1u);
    if (c.compacts) {
      EXPECT_THAT(BriefBody(reqs[1].Json()),
                  ElementsAre(std::string("system:") + kSystem,
                              "user:[conversation summary] the story so far", "user:next"));
    } else {
      EXPECT_EQ(BriefBody(reqs[0].Json()).size(), 4u);  // system, big, ok, next
    }
  }
}

// A failed automatic compaction is reported and the turn goes on with the
// whole history.
TEST_F(CompactTest, FailedAutomaticCompactionIsANotice) {
  // With a threshold of 1 the short history below is already large enough to trigger the check.
  agent_->SetCompactThreshold(1);
  agent_->RestoreFull({Msg("user", "earlier"), Msg("assistant", "reply")}, "");
  provider_.Enqueue(Reply::Error(400, R"({"error":{"message":"no"}})"));
  provider_.Enqueue(Reply::Text("answer"));
  auto out = agent_->Run(base::Background(), "next");
  ASSERT_TRUE(out) << out.error().Message();
  // Request 0 was the failed compaction; request 1 is the turn, which still carries both earlier
  // messages.
  EXPECT_THAT(BriefBody(Request(1)), ElementsAre(std::string("system:") + kSystem, "user:earlier",
                                             "assistant:reply", "user:next"));
  auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(events[0],
              ::testing::StartsWith("notice|auto-compact failed (continuing uncompacted): compact: "
                                    "api error 400: "));
  EXPECT_EQ(events.back(), "done|");
}

// A restored session whose last call never got its result: a new turn sends
// the model a well-formed history (the call answered as interrupted), and
// once that turn has begun the call no longer blocks compaction.
TEST_F(CompactTest, ResumedSessionWithACallCutOff) {
  llm::Message asst = CallMsg("x1", "bash");
  asst.content = "Running the tests.";
  agent_->RestoreFull({Msg("user", "run the tests"), asst}, "");
  EXPECT_TRUE(agent_->HasPausedCalls());
  agent_->SetCompactThreshold(1);

  // The check before this turn refuses (the call looks paused) and says so.
  provider_.SetDefault(Reply::Text("I could not tell whether they ran."));
  auto out = agent_->Run(base::Background(), "did they pass?");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_THAT(Events()[0], HasSubstr("paused tool calls present"));
  // Request 0 is already the turn itself, because the refused compaction never reached the
  // provider.
  base::Json req = Request(0);
  EXPECT_THAT(BriefBody(req),
              ElementsAre(std::string("system:") + kSystem, "user:run the tests",
                          "assistant:Running the tests.",
                          "tool:" + std::string(kOutcomeUnknown) + "@x1", "user:did they pass?"));
  // The inserted result takes its name from the call it answers, "bash", and its id matches that
  // call's "x1".
  EXPECT_EQ(req["messages"][3]["name"], "bash");
  EXPECT_EQ(req["messages"][2]["tool_calls"][0]["id"], "x1");

  // The history now holds a result for x1, so nothing looks paused any more. The default reply set
  // above also serves as the summary.
  auto summary = agent_->Compact(base::Background());
  ASSERT_TRUE(summary) << summary.error().Message();
}

TEST(CompactText, SummaryNormalisation) {
  struct Case {
    std::string reply;
    std::string summary;
  };
  // Tags are removed only when the trimmed reply starts with the opening one, and a missing
  // closing tag is tolerated. The prefix is matched in any letter case, only at the start, with
  // either an ASCII or a full-width colon.
  const std::vector<Case> cases = {
      {"  plain text \n", "plain text"},
      {"<summary>\n Summary: the gist \n</summary>", "the gist"},
      {"<summary>a</summary> b </summary> c", "a</summary> b"},  // the last closing tag
      {"<summary> open only", "open only"},
      {"Summary: x", "x"},
      {"summary:x", "x"},
      {"SUMMARY:\n\ty", "y"},
      {"总结：要点", "要点"},
      {"总结: 要点", "要点"},
      {"摘要：要点", "要点"},
      {"摘要:要点", "要点"},
      {"Summary: summary: twice", "summary: twice"},  // one prefix only
      {"In summary: no", "In summary: no"},
      {"text <summary>x</summary>", "text <summary>x</summary>"},
      {"<summary></summary>", ""},
      {"  ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeSummary(c.reply), c.summary) << c.reply;

  EXPECT_EQ(EffectiveCompactThreshold(1), 1);
  EXPECT_EQ(EffectiveCompactThreshold(0), 100000);
  // A negative setting becomes 0, which stands for no automatic compaction.
  EXPECT_EQ(EffectiveCompactThreshold(-5), 0);
}

// The running estimate equals a full count after every kind of change.
TEST(CompactText, RunningTokenEstimateStaysExact) {
  std::vector<llm::Message> h = {Msg("system", "sys"), Msg("user", "hello 你好")};
  // One counter is kept through all the steps, so each check also tests what it remembered from
  // the one before.
  HistoryTokens tokens;
  auto check = [&] { ASSERT_EQ(tokens.Count(h), llm::EstimateMessageTokens(h)); };
  check();
  llm::Message call = CallMsg("c", "grep");
  call.tool_calls[0].function.arguments = R"({"pattern":"TODO"})";
  h.push_back(call);
  h.push_back(Result("c", std::string(1000, 'r')));
  check();
  h.pop_back();  // rolled back and replaced by a message of the same size
  // Three messages remain after the pop, so this reports that everything from index 3 on is stale.
  // The replacement also has 1000 characters, so its length alone would not reveal the change.
  tokens.Forget(h.size());
  h.push_back(Result("c", std::string(1000, ' ')));
  check();
  h[0].content = "a new system text";  // changed in place, not reported
  check();
  h[1].content = "hello 你好!";  // nor this one
  check();
  // The later messages move down one place, so counts remembered by index no longer match them.
  h.erase(h.begin() + 1);  // shorter, not reported
  check();
  h.clear();
  check();
}

}  // namespace
}  // namespace qx::agent
