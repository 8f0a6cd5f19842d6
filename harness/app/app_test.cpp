/*
 * Checks the console printer, the shell-output trimming, the terminal prompts and the App itself
 * through the text and requests they produce. The first tests drive their subjects directly. The
 * AppTest ones build an App over a temporary home and workspace, feed it typed lines through a
 * pipe, and queue model replies on a local scripted provider. Replies are used in the order they
 * were queued, so each test lists them in the order its turns will ask. Results are read back from
 * captured streams, recorded chat requests and the session store.
 */
#include "harness/app/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "harness/app/task_host.h"
#include "harness/tools/fs_testutil.h"
#include "testing/fakeprovider/fake_provider.h"

namespace qx::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tools::testutil::TempDir;

// A FILE* whose text the test reads back.
class Capture {
 public:
  // tmpfile gives an unnamed file that disappears when the destructor closes it, so nothing needs
  // cleaning up.
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  // Rereads everything from the start on each call. Reading stops at the end of the file, so text
  // written later is still appended after what is there.
  std::string Text() {
    std::fflush(f_);
    std::string out;
    std::rewind(f_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

// A line reader over a pipe holding `input` (then end of input).
std::shared_ptr<base::LineReader> InputOf(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The whole input is written before anyone reads it, so it must fit in the pipe's buffer; a
  // longer text would block here forever. Closing the write end afterwards is what lets the reader
  // see the end of input.
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  return std::make_shared<base::LineReader>(fds[0]);
}

// Newlines at the end of a chunk are held until more text follows. The two after "Hello" come out
// before "world", while the one after "world" is dropped and a single line end is written before
// the tool line. "done.\n\n" likewise ends in one newline. The four characters of reasoning count
// as 4, not as their 12 bytes, and the 0s expects the calls to finish within a second.
TEST(Printer, PlainOutputFoldsReasoningAndHoldsNewlines) {
  Capture out;
  StdoutUI ui(out.file(), /*tty=*/false);
  ui.OnReasoning("思考一下");
  ui.OnContent("Hello");
  ui.OnContent("\n\n");
  ui.OnContent("world\n");
  ui.OnEvent("tool", "bash ls");
  ui.OnEvent("result", "ok");
  ui.OnEvent("plan", "true");  // not shown
  ui.OnContent("done.\n\n");
  ui.OnEvent("done", "");
  EXPECT_EQ(out.Text(),
            "💭 已深度思考 0s，4 字\nHello\n\nworld\n[tool] bash ls\n[->]   ok\ndone.\n");
}

// On a terminal the progress line has no newline, so the folded line can return to column one,
// erase it and take its place. The notice triggers the fold; no body was open, so no blank line
// appears between them.
TEST(Printer, TerminalShowsProgressAndDimLines) {
  Capture out;
  StdoutUI ui(out.file(), /*tty=*/true);
  ui.OnReasoning("ab");
  ui.OnEvent("notice", "n");
  EXPECT_EQ(out.Text(),
            "\r\33[2K\33[2m💭 思考中… 0s · 2 字\33[0m"
            "\r\33[2K\33[2m💭 已深度思考 0s，2 字\33[0m\n"
            "\33[2m[info] n\33[0m\n");
}

// The last exit marker is removed whatever its code, along with the newlines before it. An earlier
// marker in the middle of the output stays, as the third case shows.
TEST(BangOutput, Forms) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"hi\n\n[exit code: 0]\n", "hi"},
      {"(no output) [exit code: 0]", ""},
      {"a\n[exit code: 1]\nb\n[exit code: 2]", "a\n[exit code: 1]\nb"},
      {"plain\n\n", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(BangOutput(c.in), c.want) << c.in;
}

// Numbers count options from 1. In a single choice, "4" is past the three options and is kept as
// free text, and an empty line picks the first option. In a multiple choice, "1, 3 extra" gives
// red, blue and the leftover word, a full-width comma separates too, and a line without numbers
// stays one answer.
TEST(TaskHost, ParseAnswer) {
  tools::Question single{"q", "pick", "", {{"red", ""}, {"green", ""}, {"blue", ""}}, false};
  tools::Question multi = single;
  multi.multi_select = true;
  tools::Question open{"q", "name?", "", {}, false};
  struct Case {
    const tools::Question* q;
    std::string line;
    base::Json want;
  };
  std::vector<Case> cases = {
      {&open, "  Ada  ", "Ada"},
      {&single, "2", "green"},
      {&single, "4", "4"},
      {&single, "teal", "teal"},
      {&single, "", "red"},
      {&multi, "1, 3 extra", base::Json::array({"red", "blue", "extra"})},
      {&multi, "1，2", base::Json::array({"red", "green"})},
      {&multi, "just words", base::Json::array({"just words"})},
      {&multi, "", base::Json::array({"red"})},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAnswer(*c.q, c.line), c.want) << c.line;
}

TEST(TaskHost, WithoutATerminalNothingBlocks) {
  Capture out;
  // Input that is never written: any read would block forever.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto in = std::make_shared<base::LineReader>(fds[0]);
  // Approvals simply return the configured setting when there is no terminal. A question has no
  // such default, so it fails under both settings, and no prompt is printed.
  for (bool auto_approve : {false, true}) {
    TaskHost host(auto_approve, in, out.file(), /*stdin_tty=*/false, /*stdout_tty=*/false);
    auto ctx = base::Background();
    EXPECT_EQ(host.ApproveTool(ctx, "bash", "{}").approved, auto_approve);
    EXPECT_EQ(host.ApproveEscalation(ctx, "write", "/x/y", "p", "j").approved, auto_approve);
    EXPECT_EQ(host.ApprovePlan(ctx, "plan").approved, auto_approve);
    auto ans = host.AskUser(ctx, {tools::Question{"a", "b", "", {}, false}});
    ASSERT_FALSE(ans);
    EXPECT_EQ(ans.error().Message(), "stdin is not interactive");
  }
  EXPECT_EQ(out.Text(), "");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TaskHost, AsksOnTheTerminal) {
  Capture out;
  // One input line is used for each request in turn: the question, the escalation, the tool call
  // and the plan. Adding or reordering a call below shifts every later answer.
  TaskHost host(false, InputOf("1,3 more\nd\nno thanks\n2\n"), out.file(), true, true);
  auto ctx = base::Background();
  tools::Question q{
      "colors", "Which?", "颜色", {{"red", "warm"}, {"green", ""}, {"blue", ""}}, true};
  auto ans = host.AskUser(ctx, {q});
  ASSERT_TRUE(ans) << ans.error().Message();
  EXPECT_EQ(ans->at("colors"), base::Json::array({"red", "blue", "more"}));
  auto esc = host.ApproveEscalation(ctx, "write", "/tmp/out/file.txt", "danger-full-access", "why");
  EXPECT_TRUE(esc.approved);
  // Answering "d" approves and also grants the directory holding the file, so /tmp/out/file.txt
  // yields /tmp/out.
  EXPECT_EQ(esc.grant_dir, "/tmp/out");
  auto tool = host.ApproveTool(ctx, "bash", "{\"command\":\"rm\"}");
  EXPECT_FALSE(tool.approved);
  // A line that is not an approval counts as a refusal, and its text goes back as feedback.
  EXPECT_EQ(tool.feedback, "no thanks");
  auto plan = host.ApprovePlan(ctx, "the plan");
  EXPECT_FALSE(plan.approved);
  // "2" refuses the plan, and with no feedback text given a fixed placeholder is returned instead
  // of an empty string.
  EXPECT_EQ(plan.feedback, "（用户未批准且无反馈）");
  // Input is over now.
  auto ended = host.AskUser(ctx, {tools::Question{"a", "b", "", {}, false}});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "user input ended");
  std::string text = out.Text();
  EXPECT_THAT(text, HasSubstr("\n【颜色】\nWhich?\n  1. red — warm\n  2. green\n  3. blue\n"
                              "多选（逗号分隔序号，可附自定义文字）> "));
  EXPECT_THAT(text,
              HasSubstr("\n⚠ 沙箱升级请求 [write → danger-full-access]\n资源: /tmp/out/file.txt\n"
                        "理由: why\n批准? [y]仅此一次  [d]批准并授权目录 /tmp/out  [N]拒绝: "));
  EXPECT_THAT(text, HasSubstr("\n⚠ 工具调用审批 [bash]\n参数: {\"command\":\"rm\"}\n"));
  EXPECT_THAT(text, HasSubstr("\n【计划审批】"));
}

// An App in a temporary workspace and home, talking to the scripted
// provider, with its console on pipes and files.
class AppTest : public ::testing::Test {
 protected:
  // Settings and sessions go to the temporary home, and model variables from the developer's shell
  // are cleared so they cannot change the results. The provider must be running before NewApp asks
  // for its URL.
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    ::setenv("KIV_HOME", home_.path().c_str(), 1);
    ::unsetenv("OPENAI_BASE_URL");
    ::unsetenv("OPENAI_API_KEY");
    ::unsetenv("KIV_MODEL");
  }
  void TearDown() override { ::unsetenv("KIV_HOME"); }

  // May be called more than once in a test: the Apps then share the home, workspace, provider and
  // captured output, which is how a second App can find the first one's sessions. The client is
  // passed in directly, so turns reach the scripted provider under the model name "fake-model".
  std::unique_ptr<App> NewApp(const std::string& input, agent::EventHook events = nullptr) {
    Options o;
    o.verbose_events = std::move(events);
    o.workspace = ws_.path();
    o.client = llm::NewClient("fake", provider_.BaseURL(), "", "fake-model");
    auto a = App::New(o);
    EXPECT_TRUE(a) << a.error().Message();
    Console c;
    c.in = InputOf(input);
    c.out = out_.file();
    c.err = err_.file();
    (*a)->SetConsole(c);
    return std::move(*a);
  }

  // Call it before NewApp, because the App is built from the settings.
  void WriteSettings(const std::string& json) { home_.Write("settings.json", json); }

  fake::Provider provider_;
  TempDir home_, ws_;
  // The Console holds plain FILE pointers to these. An App local to a test body is destroyed
  // before the fixture, so the files outlive it.
  Capture out_, err_;
};

// The star marks the default from the settings, not the model in use, which is why p/b is still
// reported active after the session has moved to p/a. A provider name alone picks its first model,
// and a provider without models is left out of the list.
TEST_F(AppTest, ModelCommand) {
  WriteSettings(R"({"providers":{"p":{"base_url":"http://127.0.0.1:9/v1","models":["a","b"]},
                    "e":{"base_url":"http://127.0.0.1:9/v1"}},"default":"p/b"})");
  auto app = NewApp("");
  auto list = app->ModelCmd("");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "当前模型: fake-model\n  p/a\n* p/b\n切换: /model <提供商/模型>");
  auto sw = app->ModelCmd(" p ");
  ASSERT_TRUE(sw) << sw.error().Message();
  EXPECT_EQ(*sw, "已切换会话模型（仅本次会话，不改默认）: p/a");
  EXPECT_EQ(app->Root().Model(), "a");
  struct Case {
    std::string arg, err;
  };
  std::vector<Case> cases = {
      {"nope/x", "提供商 \"nope\" 不存在，可用: [e p]"},
      {"e", "提供商 \"e\" 未配置任何模型"},
      {"p/c", "模型 \"c\" 未配置（p 可用: [a b]）"},
  };
  for (const auto& c : cases) {
    auto r = app->ModelCmd(c.arg);
    ASSERT_FALSE(r) << c.arg;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  auto [choices, active] = app->ListModelChoices();
  EXPECT_EQ(choices, (std::vector<std::string>{"p/a", "p/b"}));
  EXPECT_EQ(active, "p/b");
}

TEST_F(AppTest, LineModeTurnsCommandsAndSaves) {
  provider_.Enqueue(fake::Reply::Text("first answer"));
  provider_.Enqueue(fake::Reply::Text("second answer"));
  // The blank line starts no turn, and "/exit" ends the loop before the last line is sent. The two
  // bad resume commands and the bare "!" each put one message on the error stream.
  auto app = NewApp("hello\n\n/plan\n/resume 0\n/resume 9\n!\nagain\n/exit\nnever read\n");
  app->PlainREPL(base::Background());
  std::string out = out_.Text();
  EXPECT_THAT(out,
              ::testing::StartsWith("kiv-harness dev - 输入消息开始对话，/help 查看命令\n\n> "));
  EXPECT_THAT(out, HasSubstr("first answer\n"));
  EXPECT_THAT(out, HasSubstr("计划模式: true\n"));
  EXPECT_THAT(out, HasSubstr("second answer\n"));
  EXPECT_THAT(out, ::testing::EndsWith("再见！\n"));
  EXPECT_EQ(err_.Text(), "用法: /resume N\n错误: 序号超出范围（共 1 条会话）\n用法: !<命令>\n");
  // The second request carried the whole conversation.
  auto reqs = provider_.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  auto msgs = reqs[1].Json()["messages"];
  // The system message, "hello", its answer and "again".
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1]["content"], "hello");
  EXPECT_EQ(msgs[3]["content"], "again");
  // Saved after every turn, in one file.
  auto sessions = app->Harness().Store().ListSessions(0);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].title, "again");
}

// Five requests are expected: the objective, round one, round two with its tool call, the answer
// after the tool result, and "hi" after "/new".
TEST_F(AppTest, LineModeGoalRunsItsRoundsUntilCompleteAndNewSessionDisarms) {
  // The goal id is only known once it exists: the model reads it with
  // get_goal in the real flow; here the script is written when the second
  // round begins.
  provider_.Enqueue(fake::Reply::Text("began"));
  provider_.Enqueue(fake::Reply::Text("round one"));
  // The hook captures this by reference and needs the App, which does not exist until NewApp
  // returns. It is filled in before the loop starts, so it is set by the time a round begins.
  App* a = nullptr;
  auto app = NewApp("/goal  write the report \n/goal\n/new\nhi\n",
                    [&](std::string_view kind, std::string_view detail) {
    // The event arrives before the round's request is sent, so replies queued here are in time to
    // serve it.
    if (kind == "goal" && detail == "continuation round 2/10") {
      auto& app = a;
      auto g = app->Harness().Goals().Current();
      provider_.Enqueue(fake::Reply().ToolCall(
          0, "c1", "update_goal",
          R"({"goal_id":")" + g->id + R"(","revision":1,"action":"complete"})"));
      provider_.Enqueue(fake::Reply::Text("all done"));
      provider_.Enqueue(fake::Reply::Text("after new"));
    }
  });
  a = app.get();
  app->PlainREPL(base::Background());
  std::string out = out_.Text();
  EXPECT_THAT(out, HasSubstr("goal 已设定并进入自动推进（round_limit=10）：\n目标：write the report\n"));
  EXPECT_THAT(out, HasSubstr("began\n[goal] continuation round 1/10\nround one\n"
                             "[goal] continuation round 2/10\n[tool] update_goal"));
  EXPECT_THAT(out, HasSubstr("[goal] complete\n"));
  EXPECT_THAT(out, HasSubstr("all done\n"));
  EXPECT_THAT(out, HasSubstr("\"phase\": \"complete\""));
  // The input ends without "/exit", so the last prompt is followed by a newline and the farewell.
  EXPECT_THAT(out, HasSubstr("after new\n\n> \n再见！"));
  // The first turn's message is the objective; the finished goal runs no
  // more rounds.
  auto reqs = provider_.ChatRequests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].Json()["messages"][1]["content"], "write the report");
  EXPECT_EQ(err_.Text(), "");
}

// Restoring keeps the goal but disarms it. With one reply queued and one request counted, a
// continuation round would show up as a second request.
TEST_F(AppTest, RestoreDisarmsAWorkingGoal) {
  auto app = NewApp("");
  ASSERT_TRUE(app->SetGoal("long work"));
  app->Restore({}, "", "");
  EXPECT_FALSE(app->Harness().Goals().Current()->armed);
  provider_.Enqueue(fake::Reply::Text("only this"));
  ASSERT_TRUE(app->RunTask(base::Background(), "hello"));
  EXPECT_EQ(provider_.ChatRequests().size(), 1u);
}

// The first "/compact" finds nothing beyond the system message and uses no reply, so "answer"
// still goes to "hi". The summary loses its tags and its "Summary: " label; the console shows its
// first line, while the history keeps all of it.
TEST_F(AppTest, LineModeCompaction) {
  provider_.Enqueue(fake::Reply::Text("answer"));
  provider_.Enqueue(fake::Reply::Text("<summary>Summary: user said hi\nmore</summary>"));
  auto app = NewApp("/compact\nhi\n/compact\n");
  app->PlainREPL(base::Background());
  std::string out = out_.Text();
  EXPECT_THAT(out, HasSubstr("\n> 压缩失败: nothing to compact\n"));
  EXPECT_THAT(out, HasSubstr("\n> 已压缩会话: user said hi\n"));
  auto hist = app->Root().History();
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[1].content, "[conversation summary] user said hi\nmore");
}

TEST_F(AppTest, NewSessionAndResumeByIndex) {
  provider_.Enqueue(fake::Reply::Text("one"));
  provider_.Enqueue(fake::Reply::Text("two"));
  auto app = NewApp("");
  ASSERT_TRUE(app->RunTask(base::Background(), "first task"));
  // Read before NewSession, so it is the key the saved conversation ran under; resuming must bring
  // the same one back.
  std::string key = app->Harness().CacheKey();
  app->NewSession();
  EXPECT_EQ(app->Root().History().size(), 1u);
  auto again = NewApp("");
  auto title = again->ResumeByIndex(1);
  ASSERT_TRUE(title) << title.error().Message();
  EXPECT_EQ(*title, "first task");
  EXPECT_EQ(again->Harness().CacheKey(), key);
  auto hist = again->Root().History();
  // The system message, the task and its answer.
  ASSERT_EQ(hist.size(), 3u);
  EXPECT_EQ(hist[2].content, "one");
  // The restored conversation continues in a new file.
  ASSERT_TRUE(again->RunTask(base::Background(), "more"));
  EXPECT_EQ(again->Harness().Store().ListSessions(0).size(), 2u);
}

// The provider's own error text must reach the caller, and a failed first turn must leave no
// session behind.
TEST_F(AppTest, TaskErrorsAreReturnedAndNothingIsSaved) {
  provider_.Enqueue(fake::Reply::Error(400, R"({"error":{"message":"bad model"}})"));
  auto app = NewApp("");
  auto st = app->RunTask(base::Background(), "x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("bad model"));
  EXPECT_TRUE(app->Harness().Store().ListSessions(0).empty());
}

}  // namespace
}  // namespace qx::app
