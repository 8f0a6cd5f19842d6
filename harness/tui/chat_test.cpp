/*
 * Tests the chat without a terminal, by feeding keys, pastes and messages into its private
 * handlers and reading the painted frame back as text. The fixture builds a fresh App and chat for
 * each fixture test against a scripted local model provider, so a test queues its replies first
 * and then submits lines. Turns and shell commands run on another thread and report through the
 * chat's message queue, so their results appear once the test thread pumps that queue. Cases in
 * one table share a single chat, so transcript, input history and modes carry over from one to the
 * next.
 */
#include "harness/tui/chat.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/agent/agent.h"
#include "harness/app/app.h"
#include "harness/term/input.h"
#include "harness/term/text.h"
#include "harness/tools/fs_testutil.h"
#include "testing/fakeprovider/fake_provider.h"

namespace qx::tui {

// Drives a chat off-screen: keys and messages go through the same handlers
// the loop calls, and the frame is read back as text.
class ChatPeer {
 public:
  explicit ChatPeer(Chat& c) : c_(c) {}
  // Does the part of Run that needs no terminal, so neither the screen nor the input reader is
  // started.
  void Open() { c_.Open(base::Background()); }
  // True when the key quits the chat.
  bool Key(const std::string& name, char32_t rune = 0) {
    return c_.HandleKey(term::KeyEv{name, rune});
  }
  // Sends one key event per byte, so the text must be ASCII; a multi-byte character would arrive
  // as several wrong runes.
  void Type(const std::string& text) {
    for (char ch : text) Key(std::string(1, ch), static_cast<char32_t>(ch));
  }
  // True when the line quits the chat.
  bool Submit(const std::string& text) {
    // The text is typed key by key rather than set in the editor, so hints, completion and the "!"
    // switch react as they do for a user. It is added to whatever the input line already holds.
    Type(text);
    return Key("enter");
  }
  bool Running() const { return c_.running_; }
  // Handles the chat's messages until `done` holds (at most 10 s).
  bool PumpUntil(const std::function<bool()>& done) {
    // This deadline uses the real clock, not the one the test moves, so it also ends a wait while
    // the chat's own time stands still.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // The wait is cut to 20 ms because `done` may depend on something that does not wake the
      // chat, such as the number of requests the provider has seen.
      c_.waker_.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      while (auto m = c_.msgs_.TryPop()) c_.HandleMsg(*m);
    }
    return true;
  }
  bool PumpIdle() {
    // The chat stays running until the done message is handled, so waiting without pumping would
    // not end.
    return PumpUntil([&] { return !c_.running_; });
  }
  // Every transcript line of the frame, without escapes.
  std::vector<std::string> Transcript() {
    // A large view keeps the short test lines unwrapped and on screen. The size stays set for
    // later Status and Panel calls.
    c_.view_.width = 200;
    c_.view_.height = 200;
    // The frame is as old as the last paint, so it is repainted before it is read.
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
    // The status separator is the row at index cursor_row - 1; Panel stops just before that same
    // index.
    return term::StripANSI(f.lines[static_cast<size_t>(f.cursor_row - 1)]);
  }
  // Goes through the queue like a message from another thread, so nothing changes until the test
  // pumps.
  void Post(const std::string& version) { c_.Post(Chat::UpdateMsg{version}); }
  void Paste(const std::string& text) {
    term::Event ev = term::PasteEv{text};
    c_.HandleInput(ev);
  }
  std::string Input() const { return c_.view_.editor.Value(); }
  std::string Prompt() const { return c_.view_.editor.Prompt(); }
  const std::vector<std::string>& Hints() const { return c_.view_.hints; }
  int HintIdx() const { return c_.view_.hint_idx; }
  bool PopupOpen() const { return c_.view_.popup.has_value(); }
  std::vector<std::string> PopupLines() {
    std::vector<std::string> out;
    // No popup gives an empty list, which a test's size check then reports instead of reading an
    // absent value.
    if (!c_.view_.popup) return out;
    for (const auto& l : c_.view_.popup->Render(200, 20)) out.push_back(term::StripANSI(l));
    return out;
  }
  // The rows between the transcript and the status separator, as painted.
  std::vector<std::string> Panel() {
    // The escapes are kept here, unlike in Transcript, so tests can check which hint is
    // highlighted and which are dimmed.
    c_.Paint(true);
    const auto& f = c_.last_frame_;
    return std::vector<std::string>(f.lines.begin() + f.transcript_rows,
                                    f.lines.begin() + f.cursor_row - 1);
  }
  const std::vector<std::string>& HistoryItems() const { return c_.hist_.Items(); }
  // Whether the newest answer block holds the history's copy of its text.
  bool NewestAnswerShared() {
    // Counts down with an unsigned index: the test comes before the decrement takes effect in the
    // body, so an empty list ends at once and the last round has i equal to 0.
    for (size_t i = c_.view_.blocks.size(); i-- > 0;) {
      const Block& b = c_.view_.blocks.at(i);
      // Skips other kinds of block and the echoed user lines, which start with "> ", so the first
      // block left is the newest answer.
      if (b.kind != BlockKind::kPlain || b.text.starts_with("> ")) continue;
      // Compares buffer addresses, not text: equal text in two buffers must count as not shared.
      // The null check keeps two missing buffers from passing as shared.
      return b.text.Buffer() != nullptr &&
             b.text.Buffer() == c_.app_.Root().LastAssistantContent().Buffer();
    }
    return false;
  }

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
    // The provider starts first because the client below is built from its URL.
    ASSERT_TRUE(provider_.Start());
    ::setenv("KIV_HOME", home_.path().c_str(), 1);
    ::setenv("KIV_MOUSE", "0", 1);
    app::Options o;
    o.workspace = ws_.path();
    // The client is handed over directly and the temporary home has no settings file, so /model
    // finds no configured provider until a test writes one.
    o.client = llm::NewClient("fake", provider_.BaseURL(), "", "fake-model");
    auto a = app::App::New(o);
    // A failure here leaves SetUp with app_ still null, which is why TearDown checks it.
    ASSERT_TRUE(a) << a.error().Message();
    app_ = std::move(*a);
    ChatOptions co;
    // Reads now_ at each call, so a test moves the chat's time by changing the field, without
    // sleeping.
    co.now = [this] { return now_; };
    chat_ = std::make_unique<Chat>(*app_, co);
    peer_ = std::make_unique<ChatPeer>(*chat_);
    peer_->Open();
  }
  void TearDown() override {
    // The peer refers to the chat and the chat to the App, so they are released in that order; the
    // App must outlive the chat.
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
    // A request that was not made gives an empty list, so the caller's comparison fails instead of
    // indexing past the end.
    if (i >= reqs.size()) return out;
    const base::Json body = reqs[i].Json();
    for (const auto& m : body["messages"]) {
      if (m["role"] == "user") out.push_back(m["content"].get<std::string>());
    }
    return out;
  }

  // Members are destroyed in reverse order, so the provider and the directories outlast the App,
  // and now_ outlasts the chat whose clock reads it.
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
      {"an answer is followed by a blank line",
       fake::Reply::Text("the answer"),
       {"> hello", "the answer", ""}},
      {"a failed turn shows its error",
       fake::Reply::Error(400, R"({"error":{"message":"bad model"}})"),
       {"> hello", "", "错误: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.Enqueue(c.reply);
    peer_->Submit("hello");
    // This cannot race with a fast reply: the turn's end is a queued message, and nothing is
    // handled before PumpIdle.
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

TEST_F(ChatTest, AnswersShownAsSentShareTheHistorysText) {
  // The answer streams in two pieces, yet the finished block must hold the history's single buffer
  // rather than text joined on the side.
  provider_.Enqueue(fake::Reply().Content("line one\n").Content("line two\n"));
  peer_->Submit("hello");
  ASSERT_TRUE(peer_->PumpIdle());
  EXPECT_TRUE(peer_->NewestAnswerShared());
  // Text the screen shows differently (a control sequence removed) keeps
  // its own copy.
  provider_.Enqueue(fake::Reply::Text("a \x1b]0;title\x07 b"));
  peer_->Submit("again");
  ASSERT_TRUE(peer_->PumpIdle());
  EXPECT_FALSE(peer_->NewestAnswerShared());
  // Removing the sequence leaves the space before it and the space after it, hence two spaces.
  EXPECT_THAT(peer_->Transcript(), Contains("a  b"));
}

TEST_F(ChatTest, QueuedMessagesFollowTheTurnOrAreDropped) {
  // Text typed while the turn waits for the model joins that turn; text
  // that arrives after its last model call starts the next turn.
  provider_.Enqueue(fake::Reply().DelayMs(300).Content("first"));
  provider_.Enqueue(fake::Reply::Text("second"));
  peer_->Submit("one");
  // Waits until the first request has arrived, so it can carry just "one"; the 300 ms delay then
  // leaves time to queue the next two lines.
  ASSERT_TRUE(peer_->PumpUntil([&] { return provider_.ChatRequests().size() == 1; }));
  peer_->Submit("two");
  peer_->Submit("three");
  auto lines = peer_->Transcript();
  EXPECT_THAT(lines, Contains("· 已并入当前任务（当前步骤后生效）"));
  ASSERT_TRUE(peer_->PumpUntil([&] { return provider_.ChatRequests().size() == 2; }));
  ASSERT_TRUE(peer_->PumpIdle());
  lines = peer_->Transcript();
  EXPECT_THAT(lines, Contains("· 排队消息转入新一轮"));
  // Both queued lines reach the model as one user message, joined by a blank line, after the
  // original "one".
  EXPECT_THAT(UserTexts(1), ElementsAre("one", "two\n\nthree"));

  // Interrupted with two queued: both are dropped and counted.
  provider_.Enqueue(fake::Reply().DelayMs(2000).Content("never"));
  peer_->Submit("four");
  ASSERT_TRUE(peer_->PumpUntil([&] { return provider_.ChatRequests().size() == 3; }));
  peer_->Submit("five");
  peer_->Submit("six");
  // During a turn the first Ctrl+C interrupts it and does not quit.
  EXPECT_FALSE(peer_->Key("ctrl+c"));
  ASSERT_TRUE(peer_->PumpIdle());
  lines = peer_->Transcript();
  EXPECT_THAT(lines, Contains("· 已丢弃 2 条排队消息"));
  EXPECT_EQ(lines.back(), "(已中断)");
  // Still three requests, so the dropped lines did not start a turn of their own.
  EXPECT_EQ(provider_.ChatRequests().size(), 3u);
}

TEST_F(ChatTest, CtrlCTwiceWithinThreeSecondsQuits) {
  struct Case {
    int gap_ms;
    bool quits;
  };
  // The limit is exclusive: a second press after 2999 ms quits, one after exactly 3000 ms does
  // not.
  const Case cases[] = {{2000, true}, {2999, true}, {3000, false}, {4000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap_ms);
    // Moves past any window the previous case left open, so the next press counts as a first one.
    // The loop can go on after a quitting case because the handler merely returns the decision.
    now_ += std::chrono::seconds(10);
    EXPECT_FALSE(peer_->Key("ctrl+c"));
    EXPECT_THAT(peer_->Status(), HasSubstr("再按一次 Ctrl+C 退出"));
    now_ += std::chrono::milliseconds(c.gap_ms);
    EXPECT_EQ(peer_->Key("ctrl+c"), c.quits);
  }
}

TEST_F(ChatTest, UpdateNotice) {
  peer_->Post("1.2.3");
  // The fixture sets no latest_version probe, so the posted message is the sole source of this
  // notice.
  ASSERT_TRUE(peer_->PumpUntil([&] {
    auto lines = peer_->Transcript();
    return !lines.empty() && lines.back().find("1.2.3") != std::string::npos;
  }));
  EXPECT_EQ(peer_->Transcript().back(), "✨ 有新版本 1.2.3：退出后运行 qx update 更新");
}

// Key names typed one by one; a single character is typed as itself.
void Keys(ChatPeer& p, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    if (k.size() == 1) {
      p.Type(k);
    } else {
      p.Key(k);
    }
  }
}

TEST_F(ChatTest, HintsAndCompletion) {
  struct Case {
    std::vector<std::string> keys;
    std::string input;
    std::vector<std::string> hints;
    int hint_idx;
  };
  // Hints match aliases too, but completion writes the main name: "/cl" matches /clear and becomes
  // "/new". With nine hints, two ups from the first go 0, 8, 7; with a single hint, up stays at 0.
  const Case cases[] = {
      {{"/", "c", "l", "tab"}, "/new", {"/new /clear  保存当前会话并开新会话"}, 0},
      {{"/", "e"}, "/e", {"/exit /quit  退出"}, 0},
      {{"/", "r", "e", "tab"}, "/resume", {"/resume  恢复历史会话"}, 0},
      // A space ends the hints: the rest is the command's argument.
      {{"/", "m", "o", "d", "e", "l", " ", "x"}, "/model x", {}, 0},
      {{"/", "x"}, "/x", {}, 0},
      // Up and down go round the hints; editing goes back to the first.
      {{"/", "p", "up"}, "/p", {"/plan  进入/退出计划模式"}, 0},
      {{"/", "up", "up"}, "/", {}, 7},
      {{"/", "down", "down", "backspace", "/"}, "/", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.size());
    Keys(*peer_, c.keys);
    EXPECT_EQ(peer_->Input(), c.input);
    if (c.input == "/") {
      EXPECT_EQ(peer_->Hints().size(), 9u);
    } else {
      EXPECT_EQ(peer_->Hints(), c.hints);
    }
    EXPECT_EQ(peer_->HintIdx(), c.hint_idx);
    // Clears the line so the next case starts with an empty input.
    peer_->Key("ctrl+u");
  }
  // The selected hint is marked, the others dimmed.
  Keys(*peer_, {"/", "e"});
  EXPECT_THAT(peer_->Panel(), ElementsAre("\x1b[36m❯ /exit /quit  退出\x1b[0m"));
  // "/c" matches /compact by name and /new through its alias /clear, so one step down selects
  // /new.
  Keys(*peer_, {"ctrl+u", "/", "c", "down"});
  EXPECT_THAT(peer_->Panel(), ElementsAre("  \x1b[2m/compact  压缩会话历史为摘要\x1b[0m",
                                          "\x1b[36m❯ /new /clear  保存当前会话并开新会话\x1b[0m"));
  // Enter completes the selected hint first, then runs it.
  peer_->Key("enter");
  EXPECT_EQ(peer_->Transcript().back(), "已保存当前会话并开启新会话");
}

TEST_F(ChatTest, SubmitRules) {
  struct Case {
    std::string line;
    std::string want;  // the transcript's last line
  };
  // Session numbers start at 1, so 0 is refused as bad usage like "x", while 3 is a valid number
  // beyond an empty list. "/cl" comes last because it clears the transcript.
  const Case cases[] = {
      {"/help", "鼠标：滚轮滚动 · 单击展开 · 拖选复制"},
      {"/bogus", "未知指令 /bogus（/help 查看可用指令）"},
      {"/goal", "（当前无 goal）"},
      {"/resume 0", "用法: /resume N（N 为列表序号）"},
      {"/resume x", "用法: /resume N（N 为列表序号）"},
      {"/resume 3", "序号超出范围（共 0 条会话）"},
      {"/resume", "（没有可恢复的历史会话）"},
      {"/model", "（尚未配置任何提供商，先运行 qx model 添加）"},
      {"/model nope/x", "切换模型失败: 提供商 \"nope\" 不存在，可用: []"},
      {"/cl", "已保存当前会话并开启新会话"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    peer_->Submit(c.line);
    EXPECT_FALSE(peer_->PopupOpen());
    EXPECT_EQ(peer_->Transcript().back(), c.want);
  }
  auto lines = peer_->Transcript();
  ASSERT_EQ(lines.size(), 1u);  // /new cleared the screen
  peer_->Submit("/help");
  lines = peer_->Transcript();
  EXPECT_EQ(lines[1], "> /help");
  EXPECT_EQ(lines[2], "/help   显示本帮助");
  // Fifteen rows: the notice left by /new, the echoed line, and thirteen rows of help.
  EXPECT_EQ(lines.size(), 3u + 12u);
  // Submitting the same line twice records it once.
  EXPECT_EQ(peer_->HistoryItems().back(), "/help");
  // Ten different lines from the table plus this /help make eleven; the earlier /help is not
  // adjacent, so it does not suppress the new one.
  EXPECT_EQ(peer_->HistoryItems().size(), 11u);
  peer_->Submit("/help");
  EXPECT_EQ(peer_->HistoryItems().size(), 11u);
  // "!" enters command mode; Enter on the empty line asks for a command.
  peer_->Submit("!");
  EXPECT_EQ(peer_->Transcript().back(), "用法: !<命令>");
  // Command mode is still on after the usage message, so this "!" leaves it. Otherwise "/quit"
  // would be taken as a shell command.
  peer_->Type("!");
  EXPECT_TRUE(peer_->Submit("/quit"));
}

TEST_F(ChatTest, BusyCommandsWait) {
  // The long delay keeps the turn running while all the cases below are submitted.
  provider_.Enqueue(fake::Reply().DelayMs(1500).Content("late"));
  peer_->Submit("work");
  ASSERT_TRUE(peer_->PumpUntil([&] { return provider_.ChatRequests().size() == 1; }));
  const std::pair<std::string, std::string> cases[] = {
      {"/model p/a", "当前有任务在执行，等空闲后再切换模型"},
      {"/compact", "当前有任务在执行，等空闲后再压缩"},
      {"/new", "当前有任务在执行，等空闲后再开新会话"},
      {"/init", "当前有任务在执行，等空闲后再 /init"},
      {"!ls", "当前有任务在执行，等空闲后再执行命令"},
  };
  for (const auto& [line, want] : cases) {
    peer_->Submit(line);
    EXPECT_EQ(peer_->Transcript().back(), want);
  }
  // Interrupts the delayed turn so the test need not wait for its reply.
  peer_->Key("ctrl+c");
  ASSERT_TRUE(peer_->PumpIdle());
}

TEST_F(ChatTest, CommandModeAndItsHistory) {
  peer_->Type("!");
  EXPECT_EQ(peer_->Prompt(), "! ");
  EXPECT_EQ(peer_->Input(), "");
  EXPECT_THAT(peer_->Status(), HasSubstr("命令模式：回车直接执行，再按 ! 退出"));
  peer_->Submit("echo hi");
  // A shell command counts as a running task, so the same wait serves for commands and model
  // turns.
  ASSERT_TRUE(peer_->PumpIdle());
  auto lines = peer_->Transcript();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "> !echo hi");
  EXPECT_EQ(lines[lines.size() - 2], "hi");
  EXPECT_EQ(lines.back(), "");
  // The mode stays; a command without output says so.
  EXPECT_EQ(peer_->Prompt(), "! ");
  peer_->Submit("true");
  ASSERT_TRUE(peer_->PumpIdle());
  lines = peer_->Transcript();
  EXPECT_EQ(lines[lines.size() - 2], "（无输出）");
  // Entries are stored with their "!", which is how recall can tell commands from messages in
  // either mode.
  EXPECT_EQ(peer_->HistoryItems(), (std::vector<std::string>{"!echo hi", "!true"}));
  // Recalled without its "!" in command mode, with it outside.
  peer_->Key("up");
  EXPECT_EQ(peer_->Input(), "true");
  peer_->Key("up");
  EXPECT_EQ(peer_->Input(), "echo hi");
  // Two steps down go from "echo hi" to "true" and then past the newest entry, back to the empty
  // line the browsing started from.
  peer_->Key("down");
  peer_->Key("down");
  EXPECT_EQ(peer_->Input(), "");
  peer_->Type("!");
  EXPECT_EQ(peer_->Prompt(), "> ");
  peer_->Type("dr");
  peer_->Key("up");
  EXPECT_EQ(peer_->Input(), "!true");
  peer_->Key("down");
  // The unfinished text is kept while browsing and comes back after the newest entry.
  EXPECT_EQ(peer_->Input(), "dr");
  // A paste starting with "!" into an empty line enters the mode too.
  peer_->Key("ctrl+u");
  peer_->Paste("!ls\n-la");
  EXPECT_EQ(peer_->Prompt(), "! ");
  // The leading "!" is consumed by the mode switch, and the line break becomes a space so the
  // command stays on one line.
  EXPECT_EQ(peer_->Input(), "ls -la");
  // Ctrl+D does not quit in command mode.
  peer_->Key("ctrl+u");
  EXPECT_FALSE(peer_->Key("ctrl+d"));
}

TEST_F(ChatTest, ModelPopupSwitchesTheSessionModel) {
  ::setenv("KIV_HOME", home_.path().c_str(), 1);
  // Written after the App was created, so the command must read the settings when it runs. The
  // provider entry points at the same fake server, so the switched model's requests still arrive
  // there.
  home_.Write("settings.json", R"({"providers":{"p":{"base_url":")" + provider_.BaseURL() +
                                   R"(","models":["a","b"]}},"default":"p/a"})");
  peer_->Submit("/model");
  ASSERT_TRUE(peer_->PopupOpen());
  auto lines = peer_->PopupLines();
  ASSERT_EQ(lines.size(), 3u);
  // The first row is the title. "❯" marks the selected row, and "✓" sits on p/a, the file's
  // default.
  EXPECT_EQ(lines[1], "❯ p/a ✓");
  EXPECT_EQ(lines[2], "  p/b");
  // Keys go to the popup while it is open.
  peer_->Key("down");
  peer_->Key("enter");
  EXPECT_FALSE(peer_->PopupOpen());
  EXPECT_EQ(peer_->Transcript().back(), "已切换会话模型（仅本次会话，不改默认）: p/b");
  EXPECT_EQ(app_->Root().Model(), "b");
  provider_.Enqueue(fake::Reply::Text("ok"));
  peer_->Submit("hi");
  ASSERT_TRUE(peer_->PumpIdle());
  // Checks the request itself, since the agent could report the new model while still sending the
  // old one.
  EXPECT_EQ(provider_.ChatRequests().back().Json()["model"], "b");
  // Esc closes without a change.
  peer_->Submit("/model");
  // Moving the selection before Esc shows that moving alone applies nothing.
  peer_->Key("up");
  peer_->Key("esc");
  EXPECT_FALSE(peer_->PopupOpen());
  EXPECT_EQ(app_->Root().Model(), "b");
}

TEST_F(ChatTest, SessionPopupResumes) {
  provider_.Enqueue(fake::Reply::Text("first answer"));
  peer_->Submit("first task");
  ASSERT_TRUE(peer_->PumpIdle());
  // Starting a new session saves the finished one, which gives the resume list its single entry.
  peer_->Submit("/new");
  peer_->Submit("/resume");
  ASSERT_TRUE(peer_->PopupOpen());
  auto lines = peer_->PopupLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "恢复会话（↑↓ 选择 · 回车确认 · Esc 取消）");
  // The start time comes from the real clock, so the row is matched by shape, not by value.
  EXPECT_THAT(lines[1],
              ::testing::MatchesRegex("❯ [0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} · first task"));
  peer_->Key("enter");
  lines = peer_->Transcript();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "已恢复会话: first task");
  EXPECT_EQ(lines[1], "> first task");
  EXPECT_EQ(lines[2], "first answer");
  // Looks at the agent as well as the screen: replayed lines alone would not give the next turn
  // its context.
  EXPECT_EQ(app_->Root().History().size(), 3u);
}

TEST_F(ChatTest, SubAgentCallsAndPhasesShowInTheToolGroup) {
  const std::string script =
      "phase('gathering'); const r = await agent('look around', {label: 'reader'}); return r;";
  base::Json args = {{"script", script},
                     {"meta", {{"name", "look"}, {"description", "looks around"}}}};
  // Replies are handed out in the order queued, across agents: the root's workflow call, the
  // sub-agent's glob, the sub-agent's answer, then the root's answer. Changing the order would
  // give a reply to the wrong agent.
  provider_.Enqueue(fake::Reply().ToolCall(0, "call_1", "workflow", base::JsonWrite(args)));
  // The sub-agent's two rounds, then the root's answer.
  provider_.Enqueue(fake::Reply().ToolCall(0, "call_2", "glob", R"({"pattern":"*.txt"})"));
  provider_.Enqueue(fake::Reply::Text("child done"));
  provider_.Enqueue(fake::Reply::Text("all done"));
  peer_->Submit("fan out");
  ASSERT_TRUE(peer_->PumpIdle());
  // The finished group is folded; Ctrl+O unfolds it.
  EXPECT_THAT(peer_->Transcript(), Contains(HasSubstr("共调用 1 次工具")));
  // The folded summary counts one call, the root's workflow; the sub-agent's glob is listed inside
  // the group but not counted.
  peer_->Key("ctrl+o");
  auto lines = peer_->Transcript();
  EXPECT_THAT(lines, Contains(::testing::StartsWith("[tool] workflow ")));
  EXPECT_THAT(lines, Contains("[flow] gathering"));
  EXPECT_THAT(lines, Contains(R"([reader] glob {"pattern":"*.txt"})"));
  EXPECT_THAT(lines, Contains("all done"));
}

TEST(ChildToolLineTest, OneLinePerStartOrFailure) {
  struct Case {
    const char* status;
    const char* err;
    const char* output;
    std::string want;
  };
  // A failure shows just the first line of err, or the output when err is empty; a refusal needs
  // neither. Success gives an empty string, since its start was already listed.
  const Case cases[] = {
      {"running", "", "", R"([reader] read {"path":"a.txt"})"},
      {"done", "", "contents", ""},
      {"error", "no such file\nsecond line", "", "[reader] ✗ read: no such file"},
      {"error", "", "error: refused", "[reader] ✗ read: error: refused"},
      {"denied", "", "", "[reader] ✗ read denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    agent::ToolEvent ev;
    ev.name = "read";
    ev.status = c.status;
    ev.input = R"({"path":"a.txt"})";
    ev.err = c.err;
    ev.output = c.output;
    ev.agent_id = "agent_1_1";
    ev.label = "reader";
    EXPECT_EQ(ChildToolLine(ev), c.want);
  }
  // Without a label the agent's id takes its place. The input is empty too, which leaves the space
  // after the name at the end of the line.
  agent::ToolEvent unlabelled;
  unlabelled.agent_id = "agent_2_5";
  unlabelled.name = "glob";
  unlabelled.status = "running";
  EXPECT_EQ(ChildToolLine(unlabelled), "[agent_2_5] glob ");
}

}  // namespace
}  // namespace qx::tui
