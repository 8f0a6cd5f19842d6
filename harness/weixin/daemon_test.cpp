#include "harness/weixin/daemon.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/json_value.h"
#include "harness/llm/client.h"
#include "harness/weixin/state.h"
#include "testing/fakeprovider/fake_provider.h"
#include "testing/fakeweixin/fake_weixin.h"

namespace qx::weixin {
namespace {

using base::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;

Json TextMessage(const std::string& from, const std::string& text,
                 const std::string& token = "ctx") {
  return Json{{"message_type", 1},
              {"from_user_id", from},
              {"context_token", token},
              {"item_list", Json::array({Json{{"type", 1}, {"text_item", {{"text", text}}}}})}};
}

// The daemon against the fake iLink service and the scripted model, with
// the owner "owner" logged in and "friend" on the allow list.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-weixind-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KIV_HOME", (dir_ + "/home").c_str(), 1);
    workspace_ = dir_ + "/ws";
    ASSERT_TRUE(base::MkdirAll(workspace_, 0755));
    ASSERT_TRUE(base::MkdirAll(dir_ + "/home", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/home/settings.json",
                                      R"({"plugins":[],"weixin_allow":["friend"]})", 0600));
    ASSERT_TRUE(wx_.Start());
    ASSERT_TRUE(provider_.Start());
    wx_.AddToken("tok");
    wx_.SetHold(milliseconds(100));
    ASSERT_TRUE(SaveState({.bot_token = "tok", .baseurl = wx_.Base(), .ilink_bot_id = "bot",
                           .ilink_user_id = "owner"}));
  }
  void TearDown() override {
    Stop();
    std::system(("rm -rf " + dir_).c_str());
    unsetenv("KIV_HOME");
  }

  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    DaemonOptions o;
    o.workspace = workspace_;
    o.model = llm::NewClient("fake", provider_.BaseURL(), "", "fake-model");
    o.api_base = wx_.Base();
    o.cdn_base = wx_.Base();
    o.print = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      log_ += s;
    };
    o.debounce = milliseconds(300);
    o.answer_wait = seconds(20);
    o.retry_pause = milliseconds(50);
    o.login.poll_pause = milliseconds(5);
    runner_ = std::jthread([this, ctx = ctx, o = std::move(o)]() mutable {
      result_ = weixin::Run(ctx, std::move(o));
    });
  }
  void Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Waits until the log holds `text`.
  bool WaitLog(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(25));
    }
    return false;
  }
  std::vector<std::string> SentTexts(size_t n) {
    std::vector<std::string> out;
    for (const Json& j : wx_.WaitSent(n, seconds(10)))
      out.push_back(j["msg"]["item_list"][0]["text_item"]["text"].get<std::string>() + " -> " +
                    j["msg"]["to_user_id"].get<std::string>() + "/" +
                    j["msg"]["context_token"].get<std::string>());
    return out;
  }
  // The text of the last user message of a chat request.
  static std::string LastUserText(const fake::RecordedRequest& r) {
    Json body = r.Json();
    std::string out;
    for (const Json& m : body["messages"]) {
      if (m["role"] != "user") continue;
      out = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return out;
  }

  std::string dir_, workspace_;
  fake::FakeWeixin wx_;
  fake::Provider provider_;
  base::CancelFunc cancel_;
  std::jthread runner_;
  base::Status result_ = base::Ok();
  std::mutex mu_;
  std::string log_;
};

TEST_F(DaemonTest, AnswersOwnerAndAllowedAndRefusesStrangersOnce) {
  provider_.Enqueue(fake::Reply::Text("hello owner"));
  provider_.Enqueue(fake::Reply::Text("hello friend"));
  Start();
  ASSERT_TRUE(WaitLog("Bot 已上线"));
  wx_.PushMessage(TextMessage("owner", "hi", "t1"));
  wx_.PushMessage(TextMessage("stranger", "rm -rf ~", "s1"));
  wx_.PushMessage(TextMessage("stranger", "again", "s2"));
  ASSERT_TRUE(WaitLog("已回复: hello owner"));
  wx_.PushMessage(TextMessage("friend", "hey", "f1"));
  ASSERT_TRUE(WaitLog("已回复: hello friend"));
  auto sent = SentTexts(3);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"hello friend -> friend/f1",
                                            "hello owner -> owner/t1",
                                            std::string(kRefusalText) + " -> stranger/s1"}));
  EXPECT_EQ(provider_.ChatRequests().size(), 2u);
  std::string log = Log();
  EXPECT_NE(log.find("⛔ 拒绝未授权用户 stranger 的消息: rm -rf ~"), std::string::npos) << log;
  EXPECT_NE(log.find("⛔ 拒绝未授权用户 stranger 的消息: again"), std::string::npos) << log;
  EXPECT_NE(log.find("📩 收到消息: hi\n"), std::string::npos) << log;
  Stop();
  EXPECT_TRUE(result_);
  EXPECT_EQ(wx_.RequestsTo("notifystart").size(), 1u);
  EXPECT_EQ(wx_.RequestsTo("notifystop").size(), 1u);
  EXPECT_EQ(LoadState().get_updates_buf.empty(), false) << "the cursor is saved";
}

TEST_F(DaemonTest, RapidMessagesMakeOneTurn) {
  provider_.Enqueue(fake::Reply::Text("merged answer"));
  Start();
  ASSERT_TRUE(WaitLog("Bot 已上线"));
  for (const char* t : {"one", "two", "three"}) wx_.PushMessage(TextMessage("owner", t, t));
  ASSERT_TRUE(WaitLog("已回复: merged answer"));
  EXPECT_NE(Log().find("🧩 已合并 3 条消息(含 0 张图片)"), std::string::npos) << Log();
  auto chats = provider_.ChatRequests();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_NE(LastUserText(chats[0]).find("one\ntwo\nthree"), std::string::npos)
      << LastUserText(chats[0]);
  // The reply goes with the last message's token.
  EXPECT_EQ(SentTexts(1), (std::vector<std::string>{"merged answer -> owner/three"}));
}

TEST_F(DaemonTest, MessageDuringTurnIsFedIntoIt) {
  provider_.Enqueue(fake::Reply().DelayMs(1500).ToolCall(0, "c1", "no_such_tool", "{}"));
  provider_.Enqueue(fake::Reply::Text("done both"));
  Start();
  ASSERT_TRUE(WaitLog("Bot 已上线"));
  wx_.PushMessage(TextMessage("owner", "first task", "t1"));
  for (int i = 0; i < 400 && provider_.ChatRequests().empty(); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  wx_.PushMessage(TextMessage("owner", "also this", "t2"));
  ASSERT_TRUE(WaitLog("已回复: done both"));
  auto sent = SentTexts(2);
  EXPECT_EQ(sent, (std::vector<std::string>{"⏩ 已并入当前任务（当前步骤后生效） -> owner/t2",
                                            "done both -> owner/t1"}));
  auto chats = provider_.ChatRequests();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_NE(chats[1].body.find("also this"), std::string::npos);
}

TEST_F(DaemonTest, QuestionIsAnsweredInTheChat) {
  provider_.Enqueue(fake::Reply().ToolCall(
      0, "c1", "ask_user_question",
      R"({"questions":[{"id":"q1","question":"Which one?","options":[{"label":"Alpha","description":"first"},{"label":"Beta"}]}]})"));
  provider_.Enqueue(fake::Reply::Text("you chose"));
  Start();
  ASSERT_TRUE(WaitLog("Bot 已上线"));
  wx_.PushMessage(TextMessage("owner", "ask me", "t1"));
  ASSERT_TRUE(WaitLog("❓ 已发起到微信的提问: Which one?"));
  wx_.PushMessage(TextMessage("owner", "2", "t2"));
  ASSERT_TRUE(WaitLog("已回复: you chose"));
  auto sent = SentTexts(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            "❓ Which one?\n1. Alpha — first\n2. Beta\n请回复编号、选项文字或自定义内容 -> owner/t1");
  auto chats = provider_.ChatRequests();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_NE(chats[1].body.find(R"(\"q1\":\"Beta\")"), std::string::npos) << chats[1].body;
  EXPECT_NE(Log().find("💬 微信回复提问: 2"), std::string::npos);
}

TEST_F(DaemonTest, StaleTokenLogsInAgainAndKeepsServing) {
  wx_.ScriptStatus("qr-1", {R"({"status":"confirmed","bot_token":"tok2","ilink_bot_id":"bot","ilink_user_id":"owner"})"});
  provider_.Enqueue(fake::Reply::Text("after relogin"));
  Start();
  ASSERT_TRUE(WaitLog("Bot 已上线"));
  wx_.AddToken("tok2");
  wx_.RevokeToken("tok");
  ASSERT_TRUE(WaitLog("⚠️ token 已失效,需要重新扫码登录…"));
  wx_.PushMessage(TextMessage("owner", "still there?", "t1"));
  ASSERT_TRUE(WaitLog("已回复: after relogin"));
  State s = LoadState();
  EXPECT_EQ(s.bot_token, "tok2");
  auto sends = wx_.RequestsTo("sendmessage");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(base::HeaderValue(sends[0].headers, "Authorization"), "Bearer tok2");
}

TEST_F(DaemonTest, InboundFileIsSavedUnderItsBaseName) {
  wx_.SetBlob("f1", "file body");
  provider_.Enqueue(fake::Reply::Text("got the file"));
  Start();
  ASSERT_TRUE(WaitLog("Bot 已上线"));
  Json msg = TextMessage("owner", "see attachment", "t1");
  msg["item_list"].push_back(Json{
      {"type", 4},
      {"file_item",
       {{"media", {{"encrypt_query_param", "f1"}}}, {"file_name", "../../evil\n.txt"}}}});
  wx_.PushMessage(msg);
  ASSERT_TRUE(WaitLog("已回复: got the file"));
  auto chats = provider_.ChatRequests();
  ASSERT_EQ(chats.size(), 1u);
  std::string prompt = LastUserText(chats[0]);
  EXPECT_NE(prompt.find("see attachment\n用户发送了文件 " + workspace_ + "/weixin_files/"),
            std::string::npos)
      << prompt;
  auto dir = base::OpenDirNoFollow(workspace_ + "/weixin_files", false, 0);
  ASSERT_TRUE(dir);
  std::string listed;
  std::system(("ls " + workspace_ + "/weixin_files > " + dir_ + "/ls.txt").c_str());
  listed = *base::ReadFile(dir_ + "/ls.txt");
  EXPECT_NE(listed.find("_evil.txt\n"), std::string::npos) << listed;
  EXPECT_FALSE(base::PathExists(dir_ + "/evil.txt"));
}

TEST(MatchAnswerTest, NamesOptionsByNumberLabelOrText) {
  tools::Question single{.id = "q", .question = "?", .options = {{"A", ""}, {"B", ""}}};
  tools::Question multi = single;
  multi.multi_select = true;
  tools::Question free{.id = "q", .question = "?"};
  struct Case {
    const tools::Question* q;
    std::string reply;
    std::string want;  // JSON
  } cases[] = {
      {&single, "2", R"("B")"},
      {&single, "a", R"("A")"},
      {&single, "maybe", R"("maybe")"},
      {&single, " 3 ", R"("3")"},
      {&multi, "1，2", R"(["A","B"])"},
      {&multi, "b; a", R"(["B","A"])"},
      {&multi, "neither", R"(["neither"])"},
      {&free, "  free text ", R"("free text")"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(base::JsonWrite(MatchAnswer(*tc.q, tc.reply)), tc.want) << tc.reply;
}

TEST(MaskTokenTest, KeepsOnlyTheEnds) {
  EXPECT_EQ(MaskToken("abcdefgh"), "***");
  EXPECT_EQ(MaskToken("abcd12345wxyz"), "abcd…wxyz");
}

}  // namespace
}  // namespace qx::weixin
