// The full-screen chat as a user meets it: qx in a 100x30 tmux pane,
// typing, a streamed answer, a folded tool block opened with a mouse click,
// a selection copied to the clipboard, a resize, Ctrl+C during a turn and
// the way out. The screen is read back with capture-pane.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_value.h"
#include "testing/qxrun/qx_run.h"

namespace qx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kTmux[] = "/usr/bin/tmux";

// A separator's rule of n cells.
std::string Rule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "─";
  return out;
}

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    sock_ = tmp_.Join("tmux.sock");
  }
  void TearDown() override {
    if (!sock_.empty()) Tmux({"kill-server"});
  }

  testrun::ProgramRun Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", sock_, "-f", "/dev/null"});
    testrun::RunOptions opts;
    opts.dir = tmp_.path();
    opts.env = {"PATH=/usr/bin:/bin", "TERM=xterm-256color", "HOME=" + tmp_.path()};
    opts.timeout = std::chrono::seconds(20);
    return testrun::RunProgram(kTmux, args, opts);
  }

  // Starts qx (with `args`) in the pane; after it ends the shell records
  // the terminal settings and stays, so the pane's modes can be read.
  void StartQx(const std::string& url, const std::string& args = "") {
    ws_ = tmp_.Join("ws");
    home_ = tmp_.Join("home");
    tmp_.Write("ws/.keep", "");
    tmp_.Write("home/.keep", "");
    std::string cmd = testrun::BinDir() + "/qx" + args + "; /bin/stty -a > " +
                      tmp_.Join("stty.txt") + "; echo QX-EXITED; exec sleep 600";
    auto r = Tmux({"new-session",
                   "-d",
                   "-x",
                   "100",
                   "-y",
                   "30",
                   "-s",
                   "chat",
                   "-c",
                   ws_,
                   "-e",
                   "KIV_HOME=" + home_,
                   "-e",
                   "OPENAI_BASE_URL=" + url,
                   "-e",
                   "OPENAI_API_KEY=sk-e2e",
                   "-e",
                   "KIV_MODEL=fake-model",
                   "-e",
                   "KIV_MOUSE=",
                   "/bin/sh",
                   "-c",
                   cmd});
    ASSERT_EQ(r.status, 0) << r.err;
    Tmux({"set-option", "-g", "set-clipboard", "on"});
  }

  std::string Screen(bool escapes = false) {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "chat"};
    if (escapes) args.push_back("-e");
    return Tmux(args).out;
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::string s = Screen();
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      if (nl == std::string::npos) nl = s.size();
      out.push_back(s.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

  // Waits (up to 20 s) until the screen satisfies `ok`; returns the screen.
  std::string WaitFor(const std::function<bool(const std::string&)>& ok, const std::string& what) {
    std::string s;
    for (int i = 0; i < 400; ++i) {
      s = Screen();
      if (ok(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "never saw " << what << "; screen:\n" << s;
    return s;
  }
  std::string WaitText(const std::string& text) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, text);
  }

  void Type(const std::string& text) {
    Tmux({"send-keys", "-t", "chat", "-l", text});
    Tmux({"send-keys", "-t", "chat", "Enter"});
  }
  // Raw bytes into the pane's input, as the terminal would send them.
  void SendBytes(const std::string& bytes) {
    std::vector<std::string> args = {"send-keys", "-t", "chat", "-H"};
    for (unsigned char c : bytes) {
      char hex[4];
      snprintf(hex, sizeof hex, "%02x", c);
      args.push_back(hex);
    }
    Tmux(args);
  }
  int RowOf(const std::string& text) {
    auto lines = Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  std::string Mouse(int b, int col, int row, char final) {
    return "\x1b[<" + std::to_string(b) + ";" + std::to_string(col + 1) + ";" +
           std::to_string(row + 1) + final;
  }
  std::string Flags() {
    return Tmux({"display-message", "-p", "-t", "chat",
                 "#{alternate_on} #{cursor_flag} #{mouse_any_flag} #{mouse_button_flag} "
                 "#{mouse_sgr_flag}"})
        .out;
  }

  // Bytes qx has written (the shell in the pane is its parent).
  long QxBytesWritten() {
    std::string pane = Tmux({"display-message", "-p", "-t", "chat", "#{pane_pid}"}).out;
    while (!pane.empty() && pane.back() == '\n') pane.pop_back();
    auto children = base::ReadFile("/proc/" + pane + "/task/" + pane + "/children");
    if (!children || children->empty()) return -1;
    std::string pid = children->substr(0, children->find(' '));
    auto io = base::ReadFile("/proc/" + pid + "/io");
    if (!io) return -1;
    size_t at = io->find("wchar: ");
    return at == std::string::npos ? -1 : std::stol(io->substr(at + 7));
  }

  testrun::TempTree tmp_;
  std::string sock_, ws_, home_;
};

TEST_F(ChatTest, ConversationFoldsCopiesResizesInterruptsAndQuits) {
  testrun::ProviderProgram provider(base::Json::parse(R"({"replies":[
      {"steps":[{"reasoning":"pondering"},{"text":"Hello "},{"delay_ms":50},
                {"text":"from the \u001b]0;pwned\u0007model"}]},
      {"steps":[{"tool":{"index":0,"id":"call_1","name":"bash",
                 "arguments":"{\"command\":\"printf 'out\\\\033]52;c;aGk=\\\\007put'\"}"}}]},
      "tool done",
      {"steps":[{"text":"starting"},{"delay_ms":30000},{"text":"never"}]}
  ]})"));
  StartQx(provider.URL());
  WaitText(Rule(43) + " fake-model " + Rule(44));
  EXPECT_EQ(Flags(), "1 1 1 1 1\n");

  // A message and its streamed answer; the title sequence is not obeyed.
  Type("hello");
  WaitText("Hello from the model");
  EXPECT_THAT(Screen(/*escapes=*/true), Not(HasSubstr("pwned")));

  // A tool call: its group folds once the turn ends, and a click opens it.
  Type("run it");
  WaitText("tool done");
  std::string s = WaitText("共调用 1 次工具");
  int row = RowOf("共调用 1 次工具");
  ASSERT_GE(row, 0) << s;
  SendBytes(Mouse(0, 4, row, 'M') + Mouse(0, 4, row, 'm'));
  s = WaitText("[tool] bash");
  // The tool printed a clipboard write; it shows inert.
  EXPECT_THAT(s, HasSubstr("output"));

  // A diffed frame looks exactly like a full repaint of the same state
  // (Ctrl+L redraws everything).
  std::string diffed = Screen(/*escapes=*/true);
  long before = QxBytesWritten();
  Tmux({"send-keys", "-t", "chat", "C-l"});
  for (int i = 0; i < 400 && QxBytesWritten() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(QxBytesWritten(), before) << "no repaint";
  std::string full = Screen(/*escapes=*/true);
  EXPECT_EQ(full, diffed);

  // Drag over two lines copies them to the clipboard (tmux keeps a buffer);
  // the tool's own clipboard write never made one.
  int a = RowOf("> hello");
  ASSERT_GE(a, 0);
  SendBytes(Mouse(0, 2, a, 'M') + Mouse(32, 2, a + 1, 'M') + Mouse(0, 2, a + 1, 'm'));
  WaitText("已复制 2 行");
  auto buffers = Tmux({"list-buffers", "-F", "#{buffer_name}"}).out;
  EXPECT_EQ(std::count(buffers.begin(), buffers.end(), '\n'), 1) << buffers;
  EXPECT_THAT(Tmux({"show-buffer"}).out, HasSubstr("> hello\n"));

  // A smaller window: the layout follows.
  Tmux({"resize-window", "-t", "chat", "-x", "60", "-y", "20"});
  WaitText(Rule(23) + " fake-model " + Rule(24));

  // Ctrl+C stops a turn in progress.
  Type("slow");
  WaitText("starting");
  Tmux({"send-keys", "-t", "chat", "C-c"});
  WaitText("(已中断)");

  // Two Ctrl+C while idle quit; the terminal is back to normal.
  Tmux({"send-keys", "-t", "chat", "C-c"});
  WaitText("再按一次 Ctrl+C 退出");
  Tmux({"send-keys", "-t", "chat", "C-c"});
  WaitText("QX-EXITED");
  EXPECT_EQ(Flags(), "0 1 0 0 0\n");
  auto stty = base::ReadFile(tmp_.Join("stty.txt"));
  ASSERT_TRUE(stty) << "no terminal settings recorded";
  EXPECT_THAT(*stty, HasSubstr(" icanon"));
  EXPECT_THAT(*stty, HasSubstr(" echo "));
  EXPECT_THAT(*stty, Not(HasSubstr("-icanon")));
}

// The agent's question is answered in the form; the answer reaches the model.
TEST_F(ChatTest, QuestionAnsweredThroughTheForm) {
  base::Json args = base::Json::parse(R"({"questions":[{"id":"lang","question":"Which language?",
      "options":[{"label":"C++"},{"label":"Go","description":"simple"}]}]})");
  base::Json script = base::Json::object();
  script["replies"] = base::Json::array(
      {testrun::ToolCallReply("call_1", "ask_user_question", args), "noted the answer"});
  testrun::ProviderProgram provider(script);
  StartQx(provider.URL());
  WaitText(" fake-model ");
  Type("ask me");
  // The tool line names the question too: wait for the form itself.
  std::string s = WaitText("○ Go — simple");
  EXPECT_THAT(s, HasSubstr("── ask_user_question · 问题 1/1 ──"));
  Tmux({"send-keys", "-t", "chat", "Down"});
  Tmux({"send-keys", "-t", "chat", "Enter"});
  s = WaitText("noted the answer");
  EXPECT_THAT(s, Not(HasSubstr("Which language?")));
  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(testrun::LastMessage(reqs[1]), HasSubstr("Go"));
  EXPECT_THAT(testrun::LastMessage(reqs[1]), Not(HasSubstr("C++")));
}

// A write outside the workspace under a policy that limits writes is put to
// the user: approved once, then declined for another file.
TEST_F(ChatTest, EscalationApprovedThenDeclined) {
  tmp_.Write("home/settings.json", R"({"policy":"write-workspace"})");
  tmp_.Write("outside/.keep", "");
  const std::string a = tmp_.Join("outside/a.txt");
  const std::string b = tmp_.Join("outside/b.txt");
  auto write = [](const std::string& id, const std::string& path) {
    return testrun::ToolCallReply(id, "write", {{"file_path", path}, {"content", "data"}});
  };
  base::Json script = base::Json::object();
  script["replies"] = base::Json::array({write("c1", a), "wrote it", write("c2", b), "left it"});
  testrun::ProviderProgram provider(script);
  StartQx(provider.URL());
  WaitText(" fake-model ");

  Type("write a");
  std::string s = WaitText("沙箱升级审批");
  EXPECT_THAT(s, HasSubstr("工具 write 申请越权（模式 danger-full-access）"));
  EXPECT_THAT(s, HasSubstr("批准，仅此一次"));
  EXPECT_THAT(s, HasSubstr("批准，并授权目录 " + tmp_.Join("outside")));
  Tmux({"send-keys", "-t", "chat", "Enter"});
  WaitText("wrote it");
  EXPECT_EQ(base::ReadFile(a).value_or(""), "data");

  Type("write b");
  WaitText("沙箱升级审批");
  // "拒绝" is the third option when a directory is offered.
  Tmux({"send-keys", "-t", "chat", "Down"});
  Tmux({"send-keys", "-t", "chat", "Down"});
  Tmux({"send-keys", "-t", "chat", "Enter"});
  s = WaitText("left it");
  EXPECT_THAT(s, Not(HasSubstr("沙箱升级审批")));
  EXPECT_FALSE(base::ReadFile(b).has_value());
  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_THAT(testrun::LastMessage(reqs[3]), HasSubstr("approval is required and was not granted"));
}

// "/goal <objective>" sets a goal and the chat keeps working round after
// round, each round marked, until the model completes it. A fresh process
// numbers its first goal goal_1_1.
TEST_F(ChatTest, GoalRunsRoundsUntilComplete) {
  base::Json script = base::Json::object();
  script["replies"] = base::Json::array(
      {"began the notes", "round one done",
       testrun::ToolCallReply("c1", "update_goal",
                              {{"goal_id", "goal_1_1"}, {"revision", 1}, {"action", "complete"}}),
       "all notes written"});
  testrun::ProviderProgram provider(script);
  StartQx(provider.URL());
  WaitText(" fake-model ");
  Type("/goal write the release notes");
  std::string s = WaitText("all notes written");
  EXPECT_THAT(s, HasSubstr("goal 已设定并进入自动推进（round_limit=10）："));
  EXPECT_THAT(s, HasSubstr("[goal] continuation round 1/10"));
  EXPECT_THAT(s, HasSubstr("[goal] continuation round 2/10"));
  WaitText("goal: complete");
  Type("/goal");
  s = WaitText("\"phase\": \"complete\"");
  EXPECT_THAT(s, HasSubstr("\"completed_continuation_rounds\": 2"));
  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["messages"][1]["content"], "write the release notes");
  EXPECT_THAT(testrun::LastMessage(reqs[1]),
              ::testing::StartsWith("(automatic goal continuation, round 1 of 10"));
}

// Plan mode from F2: the plan-review form refuses a plan with typed
// feedback (the block holds), then approves the next one (the change runs).
TEST_F(ChatTest, PlanReviewFormRefusesThenApproves) {
  auto touch = testrun::ToolCallReply("c2", "bash", {{"command", "touch made"}});
  base::Json script = base::Json::object();
  script["replies"] = base::Json::array(
      {testrun::ToolCallReply("c1", "exit_plan_mode", {{"plan", "# Plan A\n1. touch it"}}),
       touch, testrun::ToolCallReply("c3", "exit_plan_mode", {{"plan", "# Plan B\n1. touch it"}}),
       testrun::ToolCallReply("c4", "bash", {{"command", "touch made"}}), "built it"});
  testrun::ProviderProgram provider(script);
  StartQx(provider.URL());
  WaitText(" fake-model ");
  Tmux({"send-keys", "-t", "chat", "F2"});
  WaitText("计划模式");
  Type("build it");
  std::string s = WaitText("批准，按计划执行");
  EXPECT_THAT(s, HasSubstr("── 计划审批 · 问题 1/1 · 计划审批 ──"));
  EXPECT_THAT(s, HasSubstr(" # Plan A\n"));
  // The custom row: typed feedback refuses the plan.
  Tmux({"send-keys", "-t", "chat", "Down"});
  Tmux({"send-keys", "-t", "chat", "Down"});
  Tmux({"send-keys", "-t", "chat", "Enter"});
  Type("needs tests");
  WaitFor([](const std::string& s) {
    return s.find(" # Plan B\n") != std::string::npos && s.find("批准，按计划执行") != std::string::npos;
  }, "the second plan's form");
  Tmux({"send-keys", "-t", "chat", "Enter"});
  s = WaitText("built it");
  EXPECT_THAT(s, Not(HasSubstr("计划模式")));
  EXPECT_TRUE(base::ReadFile(ws_ + "/made").has_value());
  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(testrun::LastMessage(reqs[1]),
            "The plan was NOT approved. The user's feedback:\n\nneeds tests\n\nRevise the plan "
            "and present it again with exit_plan_mode.");
  EXPECT_THAT(testrun::LastMessage(reqs[2]),
              ::testing::StartsWith("[plan mode] 计划模式下禁止执行改动类工具（bash）"));
  EXPECT_THAT(testrun::LastMessage(reqs[3]), ::testing::StartsWith("The user approved the plan."));
  EXPECT_THAT(testrun::LastMessage(reqs[4]), HasSubstr("[exit code: 0]"));
}

// In approval mode (Tab twice: plan mode, then approval mode) every tool
// call is put to the user: a bash call approved once runs, the next one
// declined does not.
TEST_F(ChatTest, ToolCallApprovedOnceThenDenied) {
  const std::string a = tmp_.Join("ws/a.txt");
  const std::string b = tmp_.Join("ws/b.txt");
  auto bash = [](const std::string& id, const std::string& file) {
    return testrun::ToolCallReply(id, "bash", {{"command", "touch " + file}});
  };
  base::Json script = base::Json::object();
  script["replies"] =
      base::Json::array({bash("c1", "a.txt"), "made a", bash("c2", "b.txt"), "left b"});
  testrun::ProviderProgram provider(script);
  StartQx(provider.URL());
  WaitText(" fake-model ");
  Tmux({"send-keys", "-t", "chat", "Tab"});
  WaitText("计划模式");
  Tmux({"send-keys", "-t", "chat", "Tab"});
  WaitText("审批模式");

  Type("make a");
  std::string s = WaitText("批准执行");
  EXPECT_THAT(s, HasSubstr("工具 bash · 参数:"));
  EXPECT_THAT(s, HasSubstr("touch a.txt"));
  EXPECT_FALSE(base::ReadFile(a).has_value());
  Tmux({"send-keys", "-t", "chat", "Enter"});
  WaitText("made a");
  EXPECT_TRUE(base::ReadFile(a).has_value());

  Type("make b");
  WaitText("批准执行");
  Tmux({"send-keys", "-t", "chat", "Down"});
  Tmux({"send-keys", "-t", "chat", "Enter"});
  s = WaitText("left b");
  EXPECT_THAT(s, Not(HasSubstr("批准执行")));
  EXPECT_FALSE(base::ReadFile(b).has_value());
  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_THAT(testrun::LastMessage(reqs[1]), Not(HasSubstr("[denied]")));
  EXPECT_THAT(testrun::LastMessage(reqs[3]), HasSubstr("[denied] 用户在审批模式下拒绝了本次工具调用"));
}

// The mouse toggle saves its choice beside keys it does not know, and
// leaves a settings file it cannot read as it is.
TEST_F(ChatTest, MouseToggleKeepsTheSettingsFile) {
  tmp_.Write("home/settings.json", R"({"future_key":{"keep":true}})");
  testrun::ProviderProgram provider(base::Json::parse(R"({"replies":[]})"));
  StartQx(provider.URL());
  WaitText(" fake-model ");
  Tmux({"send-keys", "-t", "chat", "BTab"});
  WaitText("鼠标交互已关闭");
  auto text = base::ReadFile(home_ + "/settings.json");
  ASSERT_TRUE(text);
  base::Json j = base::Json::parse(*text);
  EXPECT_EQ(j["mouse"], false);
  EXPECT_EQ(j["future_key"]["keep"], true);

  tmp_.Write("home/settings.json", "{broken");
  Tmux({"send-keys", "-t", "chat", "BTab"});
  WaitText("保存失败: ");
  EXPECT_EQ(base::ReadFile(home_ + "/settings.json").value_or(""), "{broken");
}

// `qx model` on a terminal: a provider is added, its models come from the
// provider's GET /models, and the chosen one becomes the default.
TEST_F(ChatTest, ModelPageAddsAProviderAndSetsTheDefault) {
  tmp_.Write("home/settings.json",
             R"({"future_key":{"keep":true},"providers":{"old":{"base_url":"http://old/v1"}}})");
  testrun::ProviderProgram provider(
      base::Json::parse(R"({"models":["model-b","model-a"],"api_key":"sk-page-4321"})"));
  StartQx(provider.URL(), " model");
  std::string s = WaitText("＋ 添加提供商");
  EXPECT_THAT(s, HasSubstr("old — [http://old/v1]（0 个模型）"));
  Tmux({"send-keys", "-t", "chat", "Down"});
  Tmux({"send-keys", "-t", "chat", "Enter"});
  WaitText("添加提供商（Enter 下一项/提交 · Esc 取消）");
  Type("fake");
  Type(provider.URL());
  Tmux({"send-keys", "-t", "chat", "-l", "sk-page-4321"});
  s = WaitText("••••4321");
  EXPECT_THAT(s, Not(HasSubstr("sk-page")));
  Tmux({"send-keys", "-t", "chat", "Enter"});
  WaitText("已添加 fake（回车进入选择默认模型）");
  Tmux({"send-keys", "-t", "chat", "Enter"});
  // The model client lists them in ascending order.
  s = WaitFor(
      [](const std::string& t) {
        return t.find("❯ model-a") != std::string::npos &&
               t.find("  model-b") != std::string::npos && t.find("正在检测") == std::string::npos;
      },
      "the fetched models");
  Tmux({"send-keys", "-t", "chat", "Down"});
  Tmux({"send-keys", "-t", "chat", "Enter"});
  WaitText("QX-EXITED");

  auto text = base::ReadFile(home_ + "/settings.json");
  ASSERT_TRUE(text);
  base::Json j = base::Json::parse(*text);
  EXPECT_EQ(j["default"], "fake/model-b");
  EXPECT_EQ(j["providers"]["fake"]["base_url"], provider.URL());
  EXPECT_EQ(j["providers"]["fake"]["api_key"], "sk-page-4321");
  EXPECT_EQ(j["providers"]["fake"]["models"], base::Json::parse(R"(["model-a","model-b"])"));
  EXPECT_EQ(j["providers"]["old"]["base_url"], "http://old/v1");
  EXPECT_EQ(j["future_key"]["keep"], true);
  auto all = provider.AllRequests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0]["path"], "/v1/models");
}

TEST_F(ChatTest, CommandsPopupsAndCommandMode) {
  testrun::ProviderProgram provider(
      base::Json::parse(R"({"replies":["first reply","second reply"]})"));
  tmp_.Write("home/settings.json",
             R"({"providers":{"fake":{"base_url":")" + provider.URL() +
                 R"(","api_key":"sk-e2e","models":["m1","m2"]}},"default":"fake/m1"})");
  tmp_.Write("ws/visible.txt", "");
  StartQx(provider.URL());
  WaitText("kiv-harness");

  Type("/help");
  WaitText("/help   显示本帮助");
  WaitText("鼠标：滚轮滚动 · 单击展开 · 拖选复制");

  Type("hello");
  WaitText("first reply");

  // The model popup: the default is ticked; the next one is chosen.
  Type("/model");
  WaitText("选择模型（↑↓ 选择 · 回车确认 · Esc 取消）");
  WaitText("fake/m1 ✓");
  Tmux({"send-keys", "-t", "chat", "Down"});
  Tmux({"send-keys", "-t", "chat", "Enter"});
  WaitText("已切换会话模型（仅本次会话，不改默认）: fake/m2");
  Type("again");
  WaitText("second reply");
  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["model"], "fake-model");
  EXPECT_EQ(reqs[1]["model"], "m2");

  // A new session, then the saved one back from the session popup.
  Type("/new");
  WaitText("已保存当前会话并开启新会话");
  EXPECT_THAT(Screen(), Not(HasSubstr("first reply")));
  Type("/resume");
  WaitText("恢复会话（↑↓ 选择 · 回车确认 · Esc 取消）");
  WaitText(" · again");
  Tmux({"send-keys", "-t", "chat", "Enter"});
  WaitText("已恢复会话: again");
  WaitText("first reply");

  // Command mode: "!" on the empty line, then a command run as typed.
  Tmux({"send-keys", "-t", "chat", "-l", "!"});
  WaitText("命令模式：回车直接执行，再按 ! 退出");
  Type("ls");
  WaitText("> !ls");
  WaitText("visible.txt");
  // "!" again leaves the mode, and /exit quits.
  Tmux({"send-keys", "-t", "chat", "-l", "!"});
  Type("/exit");
  WaitText("QX-EXITED");
}

}  // namespace
}  // namespace qx
