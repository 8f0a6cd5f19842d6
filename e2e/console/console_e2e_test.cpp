// qx as a user runs it: the program with words or on a pipe, its
// environment pointing at the scripted provider program. The assertions
// read what qx printed and what the provider received.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_value.h"
#include "base/process.h"
#include "harness/sandbox/sandbox.h"
#include "harness/tools/fs_testutil.h"
#include "re2/re2.h"
#include "testing/qxrun/qx_run.h"

namespace qx {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::testutil::TempDir;

using testrun::BinDir;
using testrun::ListDir;
using testrun::ProviderProgram;

// Starts a real child process for each run and checks both ends of the conversation: the text it
// printed and the requests a scripted provider received. A test first builds the provider, because
// its URL goes into the child's environment, and writes any settings file before the run. Qx picks
// the binary and hands over to Exec, which sets the environment, feeds stdin and returns the exit
// status with both output streams. Scripted replies are consumed in order, so the request after a
// tool-call reply carries that tool's result as its last message. Runs within one test share the
// home and workspace folders, which is what lets a later run resume an earlier session.
struct QxRun {
  int status;
  std::string out, err;
};

// GoogleTest builds a new fixture object for each test, so sessions and settings never carry over
// from one test to another. Within a test both folders persist across runs.
class ConsoleTest : public ::testing::Test {
 protected:
  // Runs `program args` in the workspace with stdin from `input`.
  QxRun Exec(const std::string& program, const std::vector<std::string>& args,
             const std::string& input, const std::string& url) {
    // Without a URL the provider comes from settings.json alone.
    testrun::RunOptions opts;
    opts.dir = ws_.path();
    // An empty url also blanks the key and the model, so nothing in these variables can stand in
    // for a value missing from settings.json.
    opts.env = {"KIV_HOME=" + home_.path(), "OPENAI_BASE_URL=" + url,
                url.empty() ? "OPENAI_API_KEY=" : "OPENAI_API_KEY=sk-e2e",
                url.empty() ? "KIV_MODEL=" : "KIV_MODEL=fake-model", "TERM=dumb"};
    opts.input = input;
    auto r = testrun::RunProgram(program, args, opts);
    return QxRun{r.status, r.out, r.err};
  }
  // The terminal tests bypass this and call Exec with script(1) as the program, putting the path
  // of qx inside script's command string.
  QxRun Qx(const std::vector<std::string>& args, const std::string& input, const std::string& url) {
    return Exec(BinDir() + "/qx", args, input, url);
  }

  TempDir home_, ws_;
};

TEST_F(ConsoleTest, OneShotTaskStreamsTheAnswer) {
  // The answer is split over two text steps to show that the pieces are joined without a
  // separator: "All " and "tests pass.\n" must print as one line.
  ProviderProgram provider(base::Json::parse(R"({"replies":[
      {"steps":[{"reasoning":"let me think"},{"text":"All "},{"text":"tests pass.\n"}]}]})"));
  QxRun r = Qx({"fix", "the", "failing", "test"}, "", provider.URL());
  EXPECT_EQ(r.status, 0) << r.err;
  // The count 12 is the length of the reasoning text "let me think", spaces included. The reply
  // already ends in a newline and no second one is printed.
  EXPECT_EQ(r.out, "💭 已深度思考 0s，12 字\nAll tests pass.\n");
  EXPECT_EQ(r.err, "");

  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const base::Json& body = reqs[0];
  EXPECT_EQ(body["model"], "fake-model");
  std::string system = body["messages"][0]["content"];
  EXPECT_THAT(system, StartsWith("You are an AI agent powered by kiv-harness"));
  EXPECT_THAT(system, HasSubstr("Your working directory is " + ws_.path() + "."));
  EXPECT_THAT(system,
              ::testing::EndsWith("You are a coding agent powered by the fake-model model.\n"));
  EXPECT_EQ(body["messages"][1]["role"], "user");
  // The four command-line words reach the model as one user message, joined by single spaces.
  EXPECT_EQ(body["messages"][1]["content"], "fix the failing test");
  std::vector<std::string> tools;
  for (const auto& t : body["tools"]) tools.push_back(t["function"]["name"]);
  // Contains checks for these names one at a time, so registering further tools does not break the
  // test.
  for (const char* name : {"read", "write", "edit", "glob", "grep", "ask_user_question"}) {
    EXPECT_THAT(tools, Contains(name));
  }
  std::string key = body["prompt_cache_key"];
  // FullMatch anchors both ends: the key must be exactly "kiv-" followed by 32 lowercase hex
  // digits, with nothing after them.
  EXPECT_TRUE(RE2::FullMatch(key, "kiv-[0-9a-f]{32}")) << key;

  // The session was saved in the workspace with that key.
  auto names = ListDir(ws_.Join(".kiv/sessions"));
  ASSERT_EQ(names.size(), 1u);
  // ReadFile returns an optional that is dereferenced here; the name comes straight from the
  // directory listing above.
  auto saved = base::Json::parse(*base::ReadFile(ws_.Join(".kiv/sessions/" + names[0])));
  EXPECT_EQ(saved["cache_key"], key);
}

TEST_F(ConsoleTest, ProviderFromTheSettingsFile) {
  ProviderProgram provider(base::Json::parse(R"({"replies":["from settings"]})"));
  home_.Write(
      "settings.json",
      base::JsonWrite(base::Json{
          {"providers",
           {{"mine",
             {{"base_url", provider.URL()}, {"api_key", "sk-file"}, {"models", {"m1", "m2"}}}}}},
          {"default", "mine/m2"}}));
  // The empty url leaves the settings file written above as the source of the provider, key and
  // model.
  QxRun r = Qx({"hi"}, "", "");
  EXPECT_EQ(r.status, 0) << r.err;
  // This reply has no newline of its own, so the final one was added by qx.
  EXPECT_EQ(r.out, "from settings\n");
  // AllRequests wraps each request as headers plus body, whereas Requests gives the bodies alone.
  // The headers are needed here to see which API key was sent.
  auto recorded = provider.AllRequests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["headers"]["Authorization"], "Bearer sk-file");
  EXPECT_EQ(recorded[0]["body"]["model"], "m2");
}

TEST_F(ConsoleTest, ProviderFailureIsFatal) {
  ProviderProgram provider(base::Json::parse(
      R"({"replies":[{"status":400,"body":"{\"error\":{\"message\":\"model not found\"}}"}]})"));
  QxRun r = Qx({"hello"}, "", provider.URL());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("错误: "));
  EXPECT_THAT(r.err, HasSubstr("model not found"));
  // A task whose only request failed must not leave a session behind that a later -resume could
  // pick up.
  EXPECT_TRUE(ListDir(ws_.Join(".kiv/sessions")).empty());
}

TEST_F(ConsoleTest, LineModeOverAPipe) {
  ProviderProgram provider(base::Json::parse(R"({"replies":["first reply","second reply"]})"));
  QxRun r = Qx({}, "hello\nand again\n/exit\n", provider.URL());
  EXPECT_EQ(r.status, 0) << r.err;
  // Piped input is not echoed, so each reply follows the "> " prompt directly. After /exit the
  // farewell lands on the prompt's own line.
  EXPECT_EQ(r.out,
            "kiv-harness dev - 输入消息开始对话，/help 查看命令\n"
            "\n> first reply\n"
            "\n> second reply\n"
            "\n> 再见！\n");
  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The history grows with each turn: system, "hello", "first reply", "and again" make four
  // messages.
  EXPECT_EQ(reqs[1]["messages"].size(), 4u);
  EXPECT_EQ(reqs[0]["prompt_cache_key"], reqs[1]["prompt_cache_key"]);

  // -resume brings the conversation back in a new run.
  ProviderProgram again(base::Json::parse(R"({"replies":["third reply"]})"));
  // This input has no /exit, so the run ends at end of input. That is why the output below has a
  // newline between the last prompt and the farewell.
  QxRun r2 = Qx({"-resume"}, "one more\n", again.URL());
  EXPECT_EQ(r2.status, 0) << r2.err;
  EXPECT_THAT(r2.out, StartsWith("已恢复上一次会话的上下文\nkiv-harness"));
  EXPECT_THAT(r2.out, ::testing::EndsWith("\n> third reply\n\n> \n再见！\n"));
  auto reqs2 = again.Requests();
  ASSERT_EQ(reqs2.size(), 1u);
  // Two finished turns give the system message plus four, and "one more" is the sixth. Index 3 is
  // therefore the second user message.
  EXPECT_EQ(reqs2[0]["messages"].size(), 6u);
  EXPECT_EQ(reqs2[0]["messages"][3]["content"], "and again");
  // The cache key must survive the restart, since it belongs to the saved session and not to the
  // process.
  EXPECT_EQ(reqs2[0]["prompt_cache_key"], reqs[0]["prompt_cache_key"]);

  // A damaged newest file is named, and the newest readable one comes back.
  const std::string bad = ws_.Write(".kiv/sessions/session-29991231-235959.json", "{ cut");
  ProviderProgram third(base::Json::parse(R"({"replies":["fourth reply"]})"));
  QxRun r3 = Qx({"-resume"}, "last\n", third.URL());
  EXPECT_EQ(r3.status, 0) << r3.err;
  EXPECT_THAT(r3.err, StartsWith("最新的会话文件无法读取: 解析会话 " + bad + ": "));
  EXPECT_THAT(r3.out, StartsWith("改为恢复最近一个可读取的会话: "));
  EXPECT_THAT(r3.out, HasSubstr("\n已恢复上一次会话的上下文\nkiv-harness"));
  auto reqs3 = third.Requests();
  ASSERT_EQ(reqs3.size(), 1u);
  // The fallback must be the session as the second run left it: six messages, plus "third reply"
  // and "last", make eight.
  EXPECT_EQ(reqs3[0]["messages"].size(), 8u);
}

TEST_F(ConsoleTest, LineModeCompactsAutomaticallyAndOnRequest) {
  // The threshold has to be low enough for the pasted text below to cross it, yet the short
  // history left after compaction must not trigger another one, or the request count changes.
  home_.Write("settings.json", R"({"providers":{},"compact_threshold":20000})");
  ProviderProgram provider(base::Json::parse(R"({"replies":[
      "noted",
      "<summary>Summary: the user pasted a long text.</summary>",
      "after compaction",
      "summary of everything"]})"));
  std::string big;
  // Yields 100,000 characters (20,000 times five) on a single line, so line mode reads it as one
  // message.
  for (int i = 0; i < 20000; ++i) big += "word ";
  QxRun r = Qx({}, big + "\nnext\n/compact\n", provider.URL());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n> noted\n"));
  EXPECT_THAT(r.out, HasSubstr("\n> after compaction\n"));
  EXPECT_THAT(r.out, HasSubstr("\n> 已压缩会话: summary of everything\n"));
  auto reqs = provider.Requests();
  // One request per reply, in order: the long paste, the automatic compaction, the turn for
  // "next", and the compaction asked for by /compact. The later indexes rely on this order.
  ASSERT_EQ(reqs.size(), 4u);
  // The automatic compaction: no tools, the fixed instruction, the transcript.
  EXPECT_FALSE(reqs[1].contains("tools"));
  EXPECT_THAT(reqs[1]["messages"][0]["content"].get<std::string>(),
              StartsWith("You compact conversation transcripts."));
  // The transcript is sent as plain text with a role before each message, such as "user: ", inside
  // a single user message.
  EXPECT_THAT(reqs[1]["messages"][1]["content"].get<std::string>(), StartsWith("user: word word"));
  // The turn then went on with the summary in place of the old history.
  const base::Json& msgs = reqs[2]["messages"];
  // Only the system message, the summary and the new input remain. The summary tags and the
  // leading "Summary: " are stripped before the text gets its "[conversation summary]" prefix.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1]["content"], "[conversation summary] the user pasted a long text.");
  EXPECT_EQ(msgs[2]["content"], "next");
  EXPECT_THAT(reqs[3]["messages"][1]["content"].get<std::string>(),
              HasSubstr("assistant: after compaction"));
}

// A goal keeps the one-shot task and the line mode working round after
// round until the model completes it. A fresh process numbers its first
// goal goal_1_1.
TEST_F(ConsoleTest, GoalRoundsRunUntilComplete) {
  // Both cases share this reply. It works in both because each case starts its own process, where
  // the goal numbering begins again.
  const base::Json complete = testrun::ToolCallReply(
      "c9", "update_goal", {{"goal_id", "goal_1_1"}, {"revision", 1}, {"action", "complete"}});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    base::Json replies;
    std::vector<std::string> want;
    // In the one-shot case request 0 draws the create_goal call and request 1, with its result,
    // draws "goal set", so round one is request 2. In line mode request 0 draws "began", so round
    // one is request 1.
    size_t first_round;  // the request of the first continuation round
  };
  const std::vector<Case> cases = {
      {"one-shot task",
       {"tidy", "the", "docs"},
       "",
       base::Json::array({testrun::ToolCallReply(
                              "c1", "create_goal",
                              {{"objective", "tidy the docs"}, {"max_goal_rounds", 3}}),
                          "goal set", "round one", complete, "finished"}),
       {"[goal] created: tidy the docs\n", "goal set\n[goal] continuation round 1/3\nround one\n",
        "[goal] continuation round 2/3\n[tool] update_goal", "[goal] complete\n",
        "finished\n"},
       2},
      {"line mode",
       {},
       "/goal tidy the docs\n/goal\n/exit\n",
       base::Json::array({"began", "round one", complete, "finished"}),
       {"goal 已设定并进入自动推进（round_limit=10）：\n目标：tidy the docs\n",
        "began\n[goal] continuation round 1/10\nround one\n",
        "[goal] continuation round 2/10\n[tool] update_goal", "finished\n",
        "\"phase\": \"complete\"", "\"completed_continuation_rounds\": 2"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json script = base::Json::object();
    script["replies"] = c.replies;
    ProviderProgram provider(script);
    QxRun r = Qx(c.args, c.input, provider.URL());
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& w : c.want) EXPECT_THAT(r.out, HasSubstr(w));
    auto reqs = provider.Requests();
    // A loop that stopped early or ran on after completion would give a different count: five
    // requests for the one-shot case, four for line mode.
    ASSERT_EQ(reqs.size(), c.replies.size());
    // The text stops before the limit because it differs between the cases: 3 from
    // max_goal_rounds, 10 in line mode.
    EXPECT_THAT(testrun::LastMessage(reqs[c.first_round]),
                StartsWith("(automatic goal continuation, round 1 of"));
  }
}

// Plan mode in a one-shot task on a terminal: the model asks to enter it,
// mutating tools are refused, a plan is sent back with feedback and the
// next one is approved, after which the change runs.
TEST_F(ConsoleTest, PlanReviewedOnATerminal) {
  auto script = base::LookPath("script");
  if (!script) GTEST_SKIP() << "script(1) is not installed";
  // The same command is scripted twice, here while planning and again as c5 after approval, so
  // that only the mode explains the different outcomes.
  auto touch = testrun::ToolCallReply("c2", "bash", {{"command", "touch made"}});
  base::Json s = base::Json::object();
  s["replies"] = base::Json::array(
      {testrun::ToolCallReply("c1", "enter_plan_mode", {{"reason", "many files change"}}), touch,
       testrun::ToolCallReply("c3", "exit_plan_mode", {{"plan", "# Plan A\n1. touch"}}),
       testrun::ToolCallReply("c4", "exit_plan_mode", {{"plan", "# Plan B\n1. touch, tested"}}),
       testrun::ToolCallReply("c5", "bash", {{"command", "touch made"}}), "built"});
  ProviderProgram provider(s);
  // With script(1), -e passes on the exit status of the child, -c gives the command and /dev/null
  // discards the typescript. The three input lines approve entering plan mode, send feedback on
  // plan A and approve plan B.
  QxRun r = Exec(*script, {"-qec", BinDir() + "/qx build it", "/dev/null"},
                 "1\nneeds tests\n1\n", provider.URL());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("【计划模式】"));
  // The terminal turns each "\n" into "\r\n", so text spanning lines must be matched with the
  // carriage return.
  EXPECT_THAT(r.out, HasSubstr("【计划审批】\r\n# Plan A"));
  EXPECT_THAT(r.out, HasSubstr("built"));
  auto reqs = provider.Requests();
  // Request i carries the result of reply i-1, so requests 1 to 5 show, in turn, the entry, the
  // refused command, the rejected plan, the approved plan and the command that ran.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_THAT(testrun::LastMessage(reqs[1]), StartsWith("The user approved entering plan mode."));
  EXPECT_THAT(testrun::LastMessage(reqs[2]), StartsWith("[plan mode] 计划模式下禁止执行改动类工具（bash）"));
  EXPECT_EQ(testrun::LastMessage(reqs[3]),
            "The plan was NOT approved. The user's feedback:\n\nneeds tests\n\nRevise the plan "
            "and present it again with exit_plan_mode.");
  EXPECT_THAT(testrun::LastMessage(reqs[4]), StartsWith("The user approved the plan."));
  EXPECT_THAT(testrun::LastMessage(reqs[5]), HasSubstr("[exit code: 0]"));
  EXPECT_TRUE(base::ReadFile(ws_.Join("made")).has_value());
}

TEST_F(ConsoleTest, QuestionAnsweredOnATerminal) {
  // script(1) gives qx a pseudo-terminal on both sides and feeds it our
  // input.
  auto script = base::LookPath("script");
  if (!script) GTEST_SKIP() << "script(1) is not installed";
  ProviderProgram provider(base::Json::parse(R"({"replies":[
      {"steps":[{"tool":{"index":0,"id":"call_1","name":"ask_user_question",
        "arguments":"{\"questions\":[{\"id\":\"color\",\"question\":\"Which color?\",\"options\":[{\"label\":\"red\"},{\"label\":\"blue\"}]}]}"}}]},
      "You chose blue."]})"));
  // The input "2" selects the second option, blue, by its number.
  QxRun r =
      Exec(*script, {"-qec", BinDir() + "/qx pick a color", "/dev/null"}, "2\n", provider.URL());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Which color?\r\n  1. red\r\n  2. blue\r\n序号或自定义文字 > "));
  EXPECT_THAT(r.out, HasSubstr("You chose blue."));
  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const base::Json& msgs = reqs[1]["messages"];
  EXPECT_EQ(msgs[msgs.size() - 1]["role"], "tool");
  // The answer is keyed by the question's id and holds the label of the option, not the number
  // typed.
  EXPECT_EQ(msgs[msgs.size() - 1]["content"], R"({"color":"blue"})");
}

TEST_F(ConsoleTest, QuestionWithoutATerminalFailsTheCall) {
  ProviderProgram provider(base::Json::parse(R"({"replies":[
      {"steps":[{"tool":{"index":0,"id":"call_1","name":"ask_user_question",
        "arguments":"{\"questions\":[{\"id\":\"a\",\"question\":\"ok?\"}]}"}}]},
      "Assuming yes."]})"));
  // A line of input is waiting on stdin, so the call must fail for want of a terminal and not for
  // want of an answer.
  QxRun r = Qx({"go"}, "y\n", provider.URL());
  // The failure goes back to the model as a tool result and does not end the run: the model still
  // answers and the status is 0.
  EXPECT_EQ(r.status, 0) << r.err;
  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const base::Json& msgs = reqs[1]["messages"];
  EXPECT_THAT(msgs[msgs.size() - 1]["content"].get<std::string>(),
              HasSubstr("stdin is not interactive"));
}

TEST_F(ConsoleTest, BangRunsTheShellWithoutTheModel) {
  // The script has no replies, and the test ends by checking that neither run contacted the
  // provider.
  ProviderProgram provider(base::Json::parse(R"({"replies":[]})"));
  QxRun r = Qx({"!echo hi"}, "", provider.URL());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hi\n");
  // The second form puts the bang in a word of its own. A command that prints nothing must leave
  // stdout empty, with no status line added.
  QxRun quiet = Qx({"!", "true"}, "", provider.URL());
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_TRUE(provider.Requests().empty());
}

TEST_F(ConsoleTest, ShellBuildsInTheWorkspaceAndAsksToLeaveIt) {
  auto script = base::LookPath("script");
  if (!script) GTEST_SKIP() << "script(1) is not installed";
  if (sandbox::Abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
  home_.Write("settings.json", R"({"providers":{},"policy":"write-workspace"})");
  // Outside the workspace and outside the temporary folders the sandbox
  // leaves writable: in the home folder.
  std::string home = base::HomeDir();
  // A target under a temporary folder would be writable despite the sandbox, so the test could not
  // show a refusal there and is skipped.
  if (home.empty() || home == "/" || home.starts_with("/tmp") || home.starts_with("/var/tmp")) {
    GTEST_SKIP() << "no home folder outside the temporary folders";
  }
  // The process id keeps test processes running at the same time from sharing a target file.
  std::string outside = home + "/.qx-e2e-outside-" + std::to_string(::getpid()) + ".txt";
  auto call = [](const std::string& id, const std::string& command) {
    return testrun::ToolCallReply(id, "bash", base::Json{{"command", command}});
  };
  base::Json script_json{
      {"replies",
       base::Json::array(
           {call("call_1",
                 "printf 'int main(void){return 0;}\\n' > main.c && cc -o main main.c && "
                 "./main && echo built"),
            call("call_2", "echo leak > " + outside),
            "Built it; the write outside was refused."})}};
  ProviderProgram provider(script_json);
  // The "n" declines the request to rerun the refused command with full access. The first command
  // stays inside the workspace and needs no answer.
  QxRun r = Exec(*script, {"-qec", BinDir() + "/qx build it", "/dev/null"}, "n\n", provider.URL());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("⚠ 沙箱升级请求 [bash → danger-full-access]"));
  EXPECT_THAT(r.out, HasSubstr("Built it;"));
  EXPECT_EQ(::access(ws_.Join("main").c_str(), X_OK), 0);
  // The check must come before the unlink, which only clears up a file that did get written.
  EXPECT_NE(::access(outside.c_str(), F_OK), 0);
  ::unlink(outside.c_str());
  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto last_tool = testrun::LastMessage;
  EXPECT_THAT(last_tool(reqs[1]), HasSubstr("built"));
  EXPECT_THAT(last_tool(reqs[1]), HasSubstr("[exit code: 0]"));
  // After the refusal the model must see the sandbox's denial as the result of the second call.
  EXPECT_THAT(last_tool(reqs[2]),
              HasSubstr("[sandbox: file access denied under write-workspace mode]"));
}

}  // namespace
}  // namespace qx
