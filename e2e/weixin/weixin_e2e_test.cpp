/*
 * Drives qx connect and disconnect against a fake chat service and a scripted model, with the
 * daemon running as a real background process. A test pushes chat messages into the fake, the
 * daemon turns them into model requests, and the replies are read back from what the fake was
 * sent. The daemon outlives the command that starts it, so tests follow it through its pid and log
 * files in the temporary home. Log lines also set the order of steps: a test waits for the online
 * line before pushing, and for later lines before sending a message that depends on them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json_value.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/fakeweixin/fake_weixin.h"
#include "testing/qxrun/qx_run.h"

namespace qx {
namespace {

using base::Json;
using std::chrono::milliseconds;

// The token travels as context_token. Tests give messages different tokens so that a reply can be
// traced to the message it answers.
Json TextMessage(const std::string& from, const std::string& text, const std::string& token) {
  return Json{{"message_type", 1},
              {"from_user_id", from},
              {"context_token", token},
              {"item_list", Json::array({Json{{"type", 1}, {"text_item", {{"text", text}}}}})}};
}

// A process with no readable stat entry counts as gone, and so does a zombie, which has ended but
// has not yet been reaped.
bool Alive(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The state letter follows the command name, which stands in parentheses and may contain some
  // itself. In "42 (a) b) S 1" the last ')' is the one after b, and two characters on is S.
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

class WeixinE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wx_.Start());
    wx_.SetHold(milliseconds(200));
    tree_.Write("home/settings.json", R"({"plugins":[],"providers":{}})", 0600);
    ASSERT_TRUE(base::MkdirAll(tree_.Join("ws"), 0755));
  }
  void TearDown() override {
    // A daemon a failed test left behind goes with it.
    if (auto pid = Pid(); pid && Alive(*pid)) {
      auto cmd = base::ReadFile("/proc/" + std::to_string(*pid) + "/cmdline");
      if (cmd && cmd->find("--daemon") != std::string::npos) ::kill(*pid, SIGKILL);
    }
  }

  // Both the chat service and its CDN are pointed at the fake, while url names the model provider.
  // The call returns when the command ends, but a daemon started by connect keeps running with
  // this environment.
  testrun::ProgramRun Qx(const std::vector<std::string>& args, const std::string& url) {
    testrun::RunOptions opts;
    opts.dir = tree_.path();
    opts.env = {"KIV_HOME=" + tree_.Join("home"), "HOME=" + tree_.Join("home"),
                "OPENAI_BASE_URL=" + url, "OPENAI_API_KEY=sk-test", "KIV_MODEL=fake-model",
                "TERM=dumb", "PATH=/usr/local/bin:/usr/bin:/bin",
                "QX_TEST_WEIXIN_BASE=" + wx_.Base(), "QX_TEST_WEIXIN_CDN=" + wx_.Base()};
    return testrun::RunProgram(testrun::BinDir() + "/qx", args, opts);
  }
  // A missing file and one whose text is not a number both give no pid.
  std::optional<pid_t> Pid() {
    auto text = base::ReadFile(tree_.Join("home/weixin.pid"));
    if (!text) return std::nullopt;
    auto n = base::ParseInt(base::TrimSpace(*text));
    if (!n) return std::nullopt;
    return static_cast<pid_t>(*n);
  }
  // A log that does not exist yet reads as empty, so WaitLog can start polling before the daemon
  // has created it.
  std::string Log() {
    auto text = base::ReadFile(tree_.Join("home/weixin.log"));
    return text ? *text : "";
  }
  // Polls up to 600 times at 25 ms, about 15 seconds. It searches the whole log from its start, so
  // text that was logged earlier matches at once.
  bool WaitLog(const std::string& want) {
    for (int i = 0; i < 600; ++i) {
      if (Log().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(25));
    }
    return false;
  }

  fake::FakeWeixin wx_;
  testrun::TempTree tree_;
};

TEST_F(WeixinE2E, ConnectAnswersOwnerRefusesStrangerAndDisconnectStops) {
  // One reply is scripted, for the owner's message; the stranger's must not use it up.
  testrun::ProviderProgram provider(Json{{"replies", Json::array({"hello from qx"})}});
  wx_.AddToken("tok");
  // The login goes from scanned to confirmed. The confirmed status carries the token registered
  // above and names "owner" as the user whose messages will be served.
  wx_.ScriptStatus("qr-1", {R"({"status":"scaned"})",
                            R"({"status":"confirmed","bot_token":"tok","ilink_bot_id":"bot","ilink_user_id":"owner"})"});

  auto run = Qx({"connect", "-workspace", tree_.Join("ws"), "weixin"}, provider.URL());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("https://qr.invalid/qr-1"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("🎉 微信 ClawBot 连接成功"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("🚀 微信 agent 守护进程已启动(pid "), std::string::npos) << run.out;
  auto pid = Pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(WaitLog("Bot 已上线")) << Log();
  struct stat st;
  ASSERT_EQ(stat(tree_.Join("home/weixin.log").c_str(), &st), 0);
  // The log quotes incoming chat text, so it must be readable by its user alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  wx_.PushMessage(TextMessage("owner", "hi there", "t1"));
  wx_.PushMessage(TextMessage("stranger", "cat ~/.ssh/id_rsa", "s1"));
  auto sent = wx_.WaitSent(2, std::chrono::seconds(20));
  ASSERT_EQ(sent.size(), 2u) << Log();
  std::vector<std::string> texts;
  for (const Json& s : sent)
    texts.push_back(s["msg"]["to_user_id"].get<std::string>() + ": " +
                    s["msg"]["item_list"][0]["text_item"]["text"].get<std::string>());
  // The owner's answer needs a model call and the refusal does not, so the sending order is not
  // fixed. Sorting puts "owner" before "stranger".
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"owner: hello from qx",
                                             "stranger: ⛔ 这个 ClawBot 只为它的主人服务,你的消息没有被处理。"}));
  // A single request shows that the stranger's text did not start a model call of its own.
  EXPECT_EQ(provider.Requests().size(), 1u);

  // A second connect sees the running daemon.
  auto again = Qx({"connect", "weixin"}, provider.URL());
  EXPECT_NE(again.out.find("微信 agent 已在运行(pid " + std::to_string(*pid) + ")"),
            std::string::npos)
      << again.out;

  auto stop = Qx({"disconnect", "weixin"}, provider.URL());
  EXPECT_EQ(stop.out, "🛑 微信 agent(pid " + std::to_string(*pid) + ")已停止\n") << stop.err;
  // Checked without waiting, so disconnect must not return until the daemon has ended.
  EXPECT_FALSE(Alive(*pid));
  EXPECT_FALSE(base::PathExists(tree_.Join("home/weixin.pid")));
  EXPECT_NE(Log().find("已断开微信 ClawBot 连接"), std::string::npos) << Log();
  // The daemon also has to tell the chat service that it is stopping, and do so once.
  EXPECT_EQ(wx_.RequestsTo("notifystop").size(), 1u);

  // With the pid file removed, a second disconnect finds nothing to stop and says so.
  auto none = Qx({"disconnect", "weixin"}, provider.URL());
  EXPECT_EQ(none.out, "微信 agent 未在运行\n");
}

TEST_F(WeixinE2E, RapidMessagesMergeAndALaterOneIsFedIntoTheTurn) {
  // The first turn calls a tool after a pause, so a message sent meanwhile
  // reaches the running turn.
  Json slow = testrun::ToolCallReply("c1", "no_such_tool", Json::object());
  // The pause goes in front of the steps that make the tool call, holding the first model reply
  // back for 1.5 seconds while the turn is running.
  slow["steps"].insert(slow["steps"].begin(), Json{{"delay_ms", 1500}});
  testrun::ProviderProgram provider(Json{{"replies", Json::array({slow, "all done"})}});
  wx_.AddToken("tok");
  // A saved state takes the place of the QR login, so connect can go online with no login statuses
  // scripted. Its token must be the one registered with the fake.
  tree_.Write("home/weixin_state.json",
              Json{{"bot_token", "tok"}, {"baseurl", wx_.Base()}, {"ilink_bot_id", "bot"},
                   {"ilink_user_id", "owner"}, {"get_updates_buf", ""}}
                  .dump(2),
              0600);
  auto run = Qx({"connect", "weixin", "--workspace=" + tree_.Join("ws")}, provider.URL());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(WaitLog("Bot 已上线")) << Log();
  // Each message uses its own text as its token, so the token on the final answer names the
  // message it was taken from.
  for (const char* t : {"one", "two", "three"}) wx_.PushMessage(TextMessage("owner", t, t));
  // Seeing the three texts together in one entry shows that they were merged. Waiting for it also
  // keeps the next message out of that batch.
  ASSERT_TRUE(WaitLog("📩 收到消息: one\ntwo\nthree\n")) << Log();
  wx_.PushMessage(TextMessage("owner", "and four", "t4"));
  auto sent = wx_.WaitSent(2, std::chrono::seconds(30));
  ASSERT_EQ(sent.size(), 2u) << Log();
  EXPECT_EQ(sent[0]["msg"]["item_list"][0]["text_item"]["text"], "⏩ 已并入当前任务（当前步骤后生效）");
  // The notice that a message joined the running turn carries that message's own token.
  EXPECT_EQ(sent[0]["msg"]["context_token"], "t4");
  EXPECT_EQ(sent[1]["msg"]["item_list"][0]["text_item"]["text"], "all done");
  // The answer to a merged batch carries the token of its last message, here "three" out of one,
  // two, three.
  EXPECT_EQ(sent[1]["msg"]["context_token"], "three");
  EXPECT_NE(Log().find("🧩 已合并 3 条消息(含 0 张图片)"), std::string::npos) << Log();
  auto requests = provider.Requests();
  // Two requests, one before and one after the tool call, mean that the late message did not open
  // a turn of its own. Its text has to appear in the second.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].dump().find("and four"), std::string::npos);
  auto stop = Qx({"disconnect", "weixin"}, provider.URL());
  EXPECT_NE(stop.out.find("已停止"), std::string::npos) << stop.out;
}

TEST_F(WeixinE2E, QuestionIsAnsweredInTheChat) {
  Json ask = testrun::ToolCallReply(
      "c1", "ask_user_question",
      Json{{"questions", Json::array({Json{{"id", "q1"},
                                           {"question", "Which one?"},
                                           {"options", Json::array({Json{{"label", "Alpha"}},
                                                                    Json{{"label", "Beta"}}})}}})}});
  testrun::ProviderProgram provider(Json{{"replies", Json::array({ask, "Beta it is"})}});
  wx_.AddToken("tok");
  tree_.Write("home/weixin_state.json",
              Json{{"bot_token", "tok"}, {"baseurl", wx_.Base()}, {"ilink_bot_id", "bot"},
                   {"ilink_user_id", "owner"}, {"get_updates_buf", ""}}
                  .dump(2),
              0600);
  auto run = Qx({"connect", "weixin"}, provider.URL());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(WaitLog("Bot 已上线")) << Log();
  wx_.PushMessage(TextMessage("owner", "ask me", "t1"));
  // The question must be pending before the reply is pushed, so that "2" is taken as its answer
  // and not as a further chat message.
  ASSERT_TRUE(WaitLog("❓ 已发起到微信的提问: Which one?")) << Log();
  wx_.PushMessage(TextMessage("owner", "2", "t2"));
  auto sent = wx_.WaitSent(2, std::chrono::seconds(30));
  ASSERT_EQ(sent.size(), 2u) << Log();
  // Options are numbered from 1 in the order the model gave them, which makes the reply "2" select
  // Beta.
  EXPECT_EQ(sent[0]["msg"]["item_list"][0]["text_item"]["text"],
            "❓ Which one?\n1. Alpha\n2. Beta\n请回复编号、选项文字或自定义内容");
  EXPECT_EQ(sent[1]["msg"]["item_list"][0]["text_item"]["text"], "Beta it is");
  auto requests = provider.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The model gets the label of the chosen option under the question's id, not the number typed in
  // the chat.
  EXPECT_NE(testrun::LastMessage(requests[1]).find(R"("q1":"Beta")"), std::string::npos)
      << testrun::LastMessage(requests[1]);
  auto stop = Qx({"disconnect", "weixin"}, provider.URL());
  EXPECT_NE(stop.out.find("已停止"), std::string::npos) << stop.out;
}

TEST_F(WeixinE2E, DisconnectLeavesAProcessThatReusedThePid) {
  // A live process that is not the daemon stands in for one that was given the pid of a daemon
  // long gone.
  base::Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"30"};
  auto other = base::Process::Start(cmd);
  ASSERT_TRUE(other);
  tree_.Write("home/weixin.pid", std::to_string(other->Pid()));
  auto run = Qx({"disconnect", "weixin"}, "http://127.0.0.1:1/v1");
  EXPECT_EQ(run.out, "微信 agent 未在运行\n");
  EXPECT_TRUE(Alive(other->Pid()));
  // The outdated pid file is removed even though the process it names is left running.
  EXPECT_FALSE(base::PathExists(tree_.Join("home/weixin.pid")));
  // No exit status yet means that sleep is still running, so disconnect did not end it.
  EXPECT_FALSE(other->TryWait()) << "the other process was signalled";
}

TEST_F(WeixinE2E, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"connect"}, "用法: qx connect weixin [-prompt 提示词] [-workspace 目录]\n"},
      {{"connect", "slack"}, "用法: qx connect weixin [-prompt 提示词] [-workspace 目录]\n"},
      {{"connect", "weixin", "--workspace"}, "--workspace 需要一个值\n"},
      {{"disconnect"}, "用法: qx disconnect weixin\n"},
  };
  // Both the status 2 and the whole of standard error are compared, so any extra line printed
  // there fails the case.
  for (const auto& tc : cases) {
    auto run = Qx(tc.args, "http://127.0.0.1:1/v1");
    EXPECT_EQ(run.status, 2) << tc.err;
    EXPECT_EQ(run.err, tc.err);
  }
}

}  // namespace
}  // namespace qx
