#include "harness/tui/chat.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/app/app.h"
#include "harness/term/text.h"
#include "harness/tools/fs_testutil.h"
#include "testing/fakeprovider/fake_provider.h"

namespace qx::tui {

// Drives a chat off-screen: keys and messages go through the same handlers
// the loop calls, and the frame is read back as text.
class ChatPeer {
 public:
  explicit ChatPeer(Chat& c) : c_(c) {}
  void Open() { c_.Open(base::Background()); }
  // True when the key quits the chat.
  bool Key(const std::string& name, char32_t rune = 0) {
    return c_.HandleKey(term::KeyEv{name, rune});
  }
  void Type(const std::string& text) {
    for (char ch : text) Key(std::string(1, ch), static_cast<char32_t>(ch));
  }
  void Submit(const std::string& text) {
    Type(text);
    Key("enter");
  }
  bool Running() const { return c_.running_; }
  // Handles the chat's messages until `done` holds (at most 10 s).
  bool PumpUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      c_.waker_.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      while (auto m = c_.msgs_.TryPop()) c_.HandleMsg(*m);
    }
    return true;
  }
  bool PumpIdle() {
    return PumpUntil([&] { return !c_.running_; });
  }
  // Every transcript line of the frame, without escapes.
  std::vector<std::string> Transcript() {
    c_.view_.width = 200;
    c_.view_.height = 200;
    c_.Paint(true);
    std::vector<std::string> out;
    for (int i = 0; i < c_.last_frame_.transcript_rows; ++i) {
      out.push_back(term::StripANSI(c_.last_frame_.lines[static_cast<size_t>(i)]));
    }
    return out;
  }
  std::string Status() {
    c_.Paint(true);
    const auto& f = c_.last_frame_;
    return term::StripANSI(f.lines[static_cast<size_t>(f.cursor_row - 1)]);
  }
  void Post(const std::string& version) { c_.Post(Chat::UpdateMsg{version}); }

 private:
  Chat& c_;
};

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tools::testutil::TempDir;

// A chat on an App in a temporary workspace and home, talking to the
// scripted provider, with a clock the test moves.
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    ::setenv("KIV_HOME", home_.path().c_str(), 1);
    ::setenv("KIV_MOUSE", "0", 1);
    app::Options o;
    o.workspace = ws_.path();
    o.client = llm::NewClient("fake", provider_.BaseURL(), "", "fake-model");
    auto a = app::App::New(o);
    ASSERT_TRUE(a) << a.error().Message();
    app_ = std::move(*a);
    ChatOptions co;
    co.now = [this] { return now_; };
    chat_ = std::make_unique<Chat>(*app_, co);
    peer_ = std::make_unique<ChatPeer>(*chat_);
    peer_->Open();
  }
  void TearDown() override {
    peer_.reset();
    chat_.reset();
    if (app_) app_->Close();
    ::unsetenv("KIV_HOME");
    ::unsetenv("KIV_MOUSE");
  }

  // The user messages of chat request i.
  std::vector<std::string> UserTexts(size_t i) {
    std::vector<std::string> out;
    auto reqs = provider_.ChatRequests();
    if (i >= reqs.size()) return out;
    const base::Json body = reqs[i].Json();
    for (const auto& m : body["messages"]) {
      if (m["role"] == "user") out.push_back(m["content"].get<std::string>());
    }
    return out;
  }

  fake::Provider provider_;
  TempDir home_, ws_;
  std::unique_ptr<app::App> app_;
  Clock::time_point now_ = Clock::now();
  std::unique_ptr<Chat> chat_;
  std::unique_ptr<ChatPeer> peer_;
};

TEST_F(ChatTest, FinishedTurns) {
  struct Case {
    const char* name;
    fake::Reply reply;
    std::vector<std::string> tail;  // prefixes of the last transcript lines
  };
  const Case cases[] = {
      {"an answer is followed by a blank line", fake::Reply::Text("the answer"),
       {"> hello", "the answer", ""}},
      {"a failed turn shows its error",
       fake::Reply::Error(400, R"({"error":{"message":"bad model"}})"),
       {"> hello", "", "错误: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.Enqueue(c.reply);
    peer_->Submit("hello");
    EXPECT_TRUE(peer_->Running());
    ASSERT_TRUE(peer_->PumpIdle());
    auto lines = peer_->Transcript();
    ASSERT_GE(lines.size(), c.tail.size());
    for (size_t i = 0; i < c.tail.size(); ++i) {
      EXPECT_THAT(lines[lines.size() - c.tail.size() + i], ::testing::StartsWith(c.tail[i]));
    }
  }
  EXPECT_THAT(peer_->Transcript().back(), HasSubstr("bad model"));
}

TEST_F(ChatTest, QueuedMessagesFollowTheTurnOrAreDropped) {
  // Text typed while the turn waits for the model joins that turn; text
  // that arrives after its last model call starts the next turn.
  provider_.Enqueue(fake::Reply().DelayMs(300).Content("first"));
  provider_.Enqueue(fake::Reply::Text("second"));
  peer_->Submit("one");
  ASSERT_TRUE(peer_->PumpUntil([&] { return provider_.ChatRequests().size() == 1; }));
  peer_->Submit("two");
  peer_->Submit("three");
  auto lines = peer_->Transcript();
  EXPECT_THAT(lines, Contains("· 已并入当前任务（当前步骤后生效）"));
  ASSERT_TRUE(peer_->PumpUntil([&] { return provider_.ChatRequests().size() == 2; }));
  ASSERT_TRUE(peer_->PumpIdle());
  lines = peer_->Transcript();
  EXPECT_THAT(lines, Contains("· 排队消息转入新一轮"));
  EXPECT_THAT(UserTexts(1), ElementsAre("one", "two\n\nthree"));

  // Interrupted with two queued: both are dropped and counted.
  provider_.Enqueue(fake::Reply().DelayMs(2000).Content("never"));
  peer_->Submit("four");
  ASSERT_TRUE(peer_->PumpUntil([&] { return provider_.ChatRequests().size() == 3; }));
  peer_->Submit("five");
  peer_->Submit("six");
  EXPECT_FALSE(peer_->Key("ctrl+c"));
  ASSERT_TRUE(peer_->PumpIdle());
  lines = peer_->Transcript();
  EXPECT_THAT(lines, Contains("· 已丢弃 2 条排队消息"));
  EXPECT_EQ(lines.back(), "(已中断)");
  EXPECT_EQ(provider_.ChatRequests().size(), 3u);
}

TEST_F(ChatTest, CtrlCTwiceWithinThreeSecondsQuits) {
  struct Case {
    int gap_ms;
    bool quits;
  };
  const Case cases[] = {{2000, true}, {2999, true}, {3000, false}, {4000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap_ms);
    now_ += std::chrono::seconds(10);
    EXPECT_FALSE(peer_->Key("ctrl+c"));
    EXPECT_THAT(peer_->Status(), HasSubstr("再按一次 Ctrl+C 退出"));
    now_ += std::chrono::milliseconds(c.gap_ms);
    EXPECT_EQ(peer_->Key("ctrl+c"), c.quits);
  }
}

TEST_F(ChatTest, UpdateNotice) {
  peer_->Post("1.2.3");
  ASSERT_TRUE(peer_->PumpUntil([&] {
    auto lines = peer_->Transcript();
    return !lines.empty() && lines.back().find("1.2.3") != std::string::npos;
  }));
  EXPECT_EQ(peer_->Transcript().back(), "✨ 有新版本 1.2.3：退出后运行 qx update 更新");
}

}  // namespace
}  // namespace qx::tui
