// The service's slash commands and compaction endpoint as a client uses
// them: `qx server` on a loopback port, the scripted provider program as the
// model, and a loopback download server with releases signed for the run.
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/json_value.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/fakedownload/fake_download.h"
#include "testing/qxrun/qx_run.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = base::Json;
using qx::testrun::BinDir;
using qx::testrun::TempTree;

// Compared word for word with the system message of the compaction request, so a change to the
// service's wording has to be made here too.
constexpr char kCompactInstruction[] =
    "You compact conversation transcripts. Produce a faithful, information-dense summary in the "
    "original language, preserving: task state, decisions made, file paths, commands run and their "
    "outcomes, open questions, and the next step. Output only the summary.";

// `json` holds the parsed body, or the raw text as a JSON string when the body is not JSON, as
// with an event stream. Status 0 means no answer came.
struct Answer {
  int status = 0;
  Json json;
};

// Every test starts with a running server, a provider without replies and a signed release "0.0.1"
// holding three plugins. The order in SetUp matters: the server's settings and environment need
// the provider's URL, the download server's URL and the public key.
class SlashE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_unique<qx::testrun::ProviderProgram>(
        Json{{"replies", Json::array()}, {"models", Json::array({"fake-model"})}});
    ASSERT_FALSE(provider_->URL().empty());
    WriteSettings();
    key_ = qx::testing::GenerateSigningKey();
    // The names are chosen for the matching rules: "foo" occurs in two of them, "ar" in just one.
    for (const char* f : {"kiv-foo", "kiv-fooz", "bar"}) {
      tree_.Write(std::string("srv/linux/0.0.1/plugins/") + f, std::string("#!/bin/sh\necho ") + f + "\n",
                  0755);
    }
    // Signed only after the plugin files are written, because the signed checksums cover their
    // contents.
    ASSERT_TRUE(qx::testing::SignRelease(tree_.Join("srv/linux/0.0.1"), key_));
    downloads_ = std::make_unique<qx::testing::DownloadServer>(tree_.Join("srv"));
    ASSERT_TRUE(downloads_->Start());
    StartServer();
  }
  void TearDown() override {
    // Covers a SetUp that failed before the server was started.
    if (!server_) return;
    (void)server_.Signal(SIGTERM);
    char c;
    // Drains the output until the server closes it, so that it cannot block on a full pipe while
    // shutting down, and only then waits for it.
    while (::read(server_.StdoutFd(), &c, 1) == 1) {
    }
    (void)server_.Wait(nullptr);
  }

  void WriteSettings() {
    tree_.Write("home/settings.json",
                base::JsonWrite(Json{{"providers",
                                      {{"fake",
                                        {{"type", "openai"},
                                         {"base_url", provider_->URL()},
                                         {"api_key", "sk-test"},
                                         {"models", Json::array({"fake-model"})}}}}},
                                     {"default", "fake/fake-model"}}));
  }

  void StartServer() {
    base::Command cmd;
    cmd.program = BinDir() + "/qx";
    // A fixed token spares reading the token file; Call sends the same "tok".
    cmd.args = {"server", "-addr", "127.0.0.1:0", "-token", "tok"};
    // The last two variables send plugin downloads to the loopback server and make the key
    // generated for this run the one that releases are checked against.
    cmd.env = {"KIV_HOME=" + tree_.Join("home"), "HOME=" + tree_.path(), "PATH=/usr/bin:/bin",
               "KIV_DOWNLOAD_BASE=" + downloads_->URL(), "KIV_RELEASE_PUBKEY=" + key_.public_hex};
    cmd.std_out = base::Stdio::Pipe();
    cmd.dir = tree_.path();
    auto p = base::Process::Start(std::move(cmd));
    ASSERT_TRUE(p) << p.error().Message();
    server_ = std::move(*p);
    std::string line;
    char c;
    while (::read(server_.StdoutFd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    const std::string pre = "🚀 qx server 已启动: http://";
    ASSERT_EQ(line.rfind(pre, 0), 0u) << line;
    addr_ = line.substr(pre.size(), line.size() - pre.size() - std::string("/v1/responses").size());
  }

  void Enqueue(const Json& reply) { provider_->Enqueue(reply); }
  static Json Text(std::string t) { return Json{{"steps", Json::array({{{"text", t}}})}}; }

  Answer Call(std::string method, std::string_view path, std::string body = {}) {
    base::HttpRequest r;
    r.method = std::move(method);
    r.url = "http://" + addr_ + std::string(path);
    r.body = std::move(body);
    r.headers.emplace_back("Authorization", "Bearer tok");
    auto got = base::DefaultHttpClient().Do(base::Background(), r);
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    if (!got) return {};
    auto j = base::JsonParse(got->body);
    // Keeps a body that is not JSON as a string value; Streamed relies on this to get at the event
    // text.
    return {got->status, j ? *j : Json(got->body)};
  }
  // One create request continuing `prev` (empty: a new conversation).
  Answer Create(const std::string& input, const std::string& prev = "") {
    Json body{{"input", input}};
    if (!prev.empty()) body["previous_response_id"] = prev;
    Answer a = Call("POST", "/v1/responses", base::JsonWrite(body));
    // `prev` is often a reference to last_ itself, so last_ may change only after `prev` has been
    // copied into the body. A failed request leaves last_ alone, and the next one continues from
    // the last good response.
    if (a.status == 200) last_ = a.json["id"];
    return a;
  }
  // The text of the last output item, so a tool call earlier in the output does not matter. Empty
  // when the response has no output, as with an error.
  static std::string Reply(const Answer& a) {
    const Json& out = a.json["output"];
    if (!out.is_array() || out.empty()) return "";
    return out.back()["content"][0]["text"];
  }
  // The conversation's stored items, oldest first. Index 0 is the system message, so the first
  // user message is at index 1.
  Json Items(const std::string& conv) {
    return Call("GET", "/v1/conversations/" + conv + "/items").json["data"];
  }
  // Comparing this before and after a command shows whether the command called the model.
  size_t RequestCount() { return provider_->Requests().size(); }

  TempTree tree_;
  std::unique_ptr<qx::testrun::ProviderProgram> provider_;
  std::unique_ptr<qx::testing::DownloadServer> downloads_;
  qx::testing::SigningKey key_;
  base::Process server_;
  std::string addr_;
  std::string last_;  // the newest response id
};

TEST_F(SlashE2ETest, RepliesAndUsageErrors) {
  Enqueue(Text("hi"));
  ASSERT_EQ(Create("hello").status, 200);
  const size_t sent = RequestCount();
  // The odd spellings are deliberate. "  /plan   OFF " shows that leading blanks, repeated blanks
  // and upper case are accepted, and "/plugin  " that blanks alone do not count as a name.
  struct Case {
    std::string input;
    int status;
    std::string reply;  // the reply, or the error message
  } cases[] = {
      {"/goal", 200, "（当前无 goal）\n设定: /goal <目标描述>"},
      {"  /plan   OFF ", 200, "计划模式已退出。"},
      {"/plan maybe", 400, "用法: /plan [on|off]（缺省开启；再次 /plan off 退出）"},
      {"/skill", 400, "用法: /skill <一句话用途描述>（将在工作区创建技能并自动生效）"},
      {"/plugin  ", 400,
       "用法: /plugin <名称>（官方下载服务器校验后自动安装，名称可省略 kiv- 前缀）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string before = last_;
    Answer a = Create(c.input, last_);
    ASSERT_EQ(a.status, c.status) << a.json;
    if (c.status == 200) {
      EXPECT_EQ(a.json["status"], "completed");
      ASSERT_EQ(a.json["output"].size(), 1u);
      const Json& item = a.json["output"][0];
      // Item ids are numbered within a response, so each command's reply has "it_1" however long
      // the conversation is.
      EXPECT_EQ(item["id"], "it_1");
      EXPECT_EQ(item["type"], "message");
      EXPECT_EQ(item["status"], "completed");
      EXPECT_EQ(item["role"], "assistant");
      EXPECT_EQ(item["content"][0]["type"], "output_text");
      EXPECT_EQ(item["content"][0]["text"], c.reply);
      // Stored like any response.
      EXPECT_EQ(Call("GET", "/v1/responses/" + last_).json["output"], a.json["output"]);
    } else {
      EXPECT_EQ(a.json["error"]["message"], c.reply);
      EXPECT_EQ(a.json["error"]["param"], "input");
      // The failed request's id is handed out again: the chain goes on.
      last_ = before;
    }
  }
  // None of the commands, failed or not, reached the model.
  EXPECT_EQ(RequestCount(), sent);
  // The conversation still continues from its latest stored response.
  Enqueue(Text("still here"));
  EXPECT_EQ(Reply(Create("next", last_)), "still here");
}

// Replies and usage errors reach a streaming client as events.
TEST_F(SlashE2ETest, Streamed) {
  auto events = [&](const std::string& input) {
    Answer a = Call("POST", "/v1/responses",
                    base::JsonWrite(Json{{"input", input}, {"stream", true}}));
    // The status is 200 for the bad command too: in a stream a usage error comes as an event,
    // where the plain request above gets a 400.
    EXPECT_EQ(a.status, 200);
    std::vector<Json> out;
    for (const auto& line : base::Split(a.json.get<std::string>(), "\n")) {
      // Tests for "data: {" but cuts only the six characters of "data: ", so the brace stays part
      // of the JSON. Event names, blank lines and data that is not an object are skipped.
      if (line.rfind("data: {", 0) != 0) continue;
      auto j = base::JsonParse(line.substr(6));
      if (j) out.push_back(*j);
    }
    return out;
  };
  std::vector<Json> ok = events("/plan");
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(ok.front()["type"], "response.created");
  const Json& done = ok.back();
  EXPECT_EQ(done["type"], "response.completed");
  EXPECT_EQ(done["response"]["output"][0]["content"][0]["text"],
            "计划模式已开启：模型将先呈计划（exit_plan_mode），批准后再实施。");
  bool notice = false, added = false;
  for (const auto& e : ok) {
    notice |= e["type"] == "kiv:notice" && e["kind"] == "plan";
    added |= e["type"] == "response.output_item.added";
  }
  EXPECT_TRUE(notice);
  EXPECT_TRUE(added);

  std::vector<Json> bad = events("/skill");
  // Guards the index below: the error is expected as the last event but one, with one more event
  // closing the stream.
  ASSERT_GE(bad.size(), 2u);
  const Json& err = bad[bad.size() - 2];
  EXPECT_EQ(err["type"], "error");
  EXPECT_EQ(err["error"]["message"], "用法: /skill <一句话用途描述>（将在工作区创建技能并自动生效）");
  EXPECT_EQ(err["error"]["param"], "input");
}

TEST_F(SlashE2ETest, NotCommandsGoToTheModel) {
  // Near misses: a longer word that begins with "/goal", a command after a newline (leading blanks
  // would be accepted), and a name that is no command. The model has to get each text unchanged,
  // the newline included.
  for (std::string input : {"/goals now", "\n/plan", "/unknown thing"}) {
    Enqueue(Text("model answered"));
    Answer a = Create(input);
    ASSERT_EQ(a.status, 200) << a.json;
    EXPECT_EQ(Reply(a), "model answered");
    EXPECT_EQ(qx::testrun::LastMessage(provider_->Requests().back()), input);
  }
}

TEST_F(SlashE2ETest, InitAndSkillRunAsTurns) {
  // The second input shows how an argument is trimmed: the blank at its end goes, while the line
  // break and the indent inside it stay.
  struct Case {
    std::string input;
    std::string prefix;  // of the user message the model gets
  } cases[] = {
      {"/init", "/init 任务："},
      {"/skill 把表格导出为 CSV\n  附带表头 ",
       "/skill 任务：创建一个新技能，用途描述：把表格导出为 CSV\n  附带表头\n要求：\n1. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Enqueue(Text("done"));
    Answer a = Create(c.input);
    ASSERT_EQ(a.status, 200) << a.json;
    EXPECT_EQ(Reply(a), "done");
    std::string sent = qx::testrun::LastMessage(provider_->Requests().back());
    EXPECT_THAT(sent, StartsWith(c.prefix));
    // One check for both cases: each instruction has to name at least one of these two files.
    EXPECT_THAT(sent, ::testing::AnyOf(HasSubstr("AGENTS.md"), HasSubstr(".kiv/skills/<name>/SKILL.md")));
    // The instruction, not the command, is the conversation's user message.
    Json items = Items(a.json["kiv:session_id"]);
    EXPECT_EQ(items[1]["content"], sent);
  }
}

TEST_F(SlashE2ETest, PlanModeBlocksWritesUntilSwitchedOff) {
  Enqueue(Text("hi"));
  Answer first = Create("hello");
  // The workspace path is asked from the service, so that the test can give the write tool an
  // absolute path and look for the file itself.
  std::string ws = Call("GET", "/v1/conversations/" + first.json["kiv:session_id"].get<std::string>())
                       .json["workspace"];
  EXPECT_EQ(Reply(Create("/plan", last_)),
            "计划模式已开启：模型将先呈计划（exit_plan_mode），批准后再实施。");
  // Plan mode is already on in the first pass; the second switches it off and then repeats the
  // same write in the same conversation.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    if (!on) EXPECT_EQ(Reply(Create("/plan off", last_)), "计划模式已退出。");
    std::string file = ws + (on ? "/during-plan.txt" : "/after-plan.txt");
    Enqueue(qx::testrun::ToolCallReply("call_w", "write", Json{{"file_path", file}, {"content", "x"}}));
    Enqueue(Text("ok"));
    ASSERT_EQ(Create("write it", last_).status, 200);
    std::string result = qx::testrun::LastMessage(provider_->Requests().back());
    // Compares two truth values: the tool result starts with "[plan mode]" exactly when the mode
    // is on. The blocked call does not fail the turn; the model is told and goes on to answer
    // "ok".
    EXPECT_EQ(result.rfind("[plan mode]", 0) == 0, on) << result;
    EXPECT_EQ(base::PathExists(file), !on);
  }
}

// A goal set over the API drives continuation rounds after the next human
// turn, also when that turn pauses on a question and is resumed.
TEST_F(SlashE2ETest, GoalRunsThroughTheGoalRunner) {
  Enqueue(Text("hi"));
  Answer first = Create("hello");
  Answer set = Create("/goal ship the parser\nwith tests", last_);
  EXPECT_EQ(Reply(set),
            "goal 已设定并进入自动推进（round_limit=10）：\n目标：ship the parser\nwith tests\n\n"
            "模型会在每轮结束后自动续跑，直至完成/阻塞/达到轮次上限。");
  std::string shown = Reply(Create("/goal", last_));
  ASSERT_THAT(shown, StartsWith("当前 goal：\n"));
  // The reply is a heading followed by the goal as JSON. size() counts bytes, which is what substr
  // needs past the multi-byte characters of the heading.
  auto goal = base::JsonParse(shown.substr(std::string("当前 goal：\n").size()));
  ASSERT_TRUE(goal);
  EXPECT_EQ((*goal)["objective"], "ship the parser\nwith tests");
  EXPECT_EQ((*goal)["phase"], "working");
  // Setting another goal while this one works fails as a reply.
  EXPECT_THAT(Reply(Create("/goal other", last_)), StartsWith("设定失败："));

  // Pauses the human turn while the goal is working; no continuation round may be lost by that.
  Enqueue(qx::testrun::ToolCallReply(
      "call_q", "ask_user_question",
      Json{{"questions", Json::array({{{"id", "q1"}, {"question", "Which?"}}})}}));
  Answer paused = Create("go", last_);
  ASSERT_EQ(paused.json["status"], "incomplete") << paused.json;

  // All three replies are used up by the one resuming request. "step one" ends the human turn, the
  // first continuation round then asks for update_goal, and "all done" answers once that tool has
  // run.
  Enqueue(Text("step one"));
  Enqueue(qx::testrun::ToolCallReply("call_g", "update_goal",
                                     Json{{"goal_id", (*goal)["goal_id"]},
                                          {"revision", (*goal)["revision"]},
                                          {"action", "complete"}}));
  Enqueue(Text("all done"));
  Answer done = Call(
      "POST", "/v1/responses",
      base::JsonWrite(Json{{"previous_response_id", last_},
                           {"input", Json::array({{{"type", "kiv:input_result"},
                                                   {"call_id", "call_q"},
                                                   {"answers", {{"q1", "json"}}}}})}}));
  ASSERT_EQ(done.status, 200) << done.json;
  // The resuming request went through Call, which does not keep last_ up to date as Create does.
  last_ = done.json["id"];
  EXPECT_EQ(done.json["status"], "completed");
  std::vector<std::string> texts;
  // The output also has items that are not messages, so only the messages' texts are compared.
  for (const auto& it : done.json["output"]) {
    if (it["type"] == "message") texts.push_back(it["content"][0]["text"]);
  }
  EXPECT_THAT(texts, ::testing::ElementsAre("step one", "all done"));
  auto reqs = provider_->Requests();
  ASSERT_GE(reqs.size(), 2u);
  // The last request carries the result of update_goal. The one before it opened the round, so its
  // last message is the continuation prompt.
  EXPECT_THAT(qx::testrun::LastMessage(reqs[reqs.size() - 2]),
              HasSubstr("automatic goal continuation, round 1 of 10"));
  // Completed: the next human turn runs alone.
  Enqueue(Text("plain"));
  size_t before = RequestCount();
  EXPECT_EQ(Reply(Create("thanks", last_)), "plain");
  // One request for one turn: with the goal completed, no further round follows.
  EXPECT_EQ(RequestCount(), before + 1);
}

TEST_F(SlashE2ETest, CompactInPlace) {
  // A conversation that has nothing but its system message.
  Answer empty = Create("/compact");
  ASSERT_EQ(empty.status, 200) << empty.json;
  EXPECT_EQ(Reply(empty), "压缩失败：会话尚无可压缩的历史");

  Enqueue(Text("hi"));
  Answer a = Create("hello");
  std::string conv = a.json["kiv:session_id"];
  Enqueue(Text("sure"));
  Create("remember 42", last_);
  // Kept to show later that compaction leaves the system message untouched.
  Json system = Items(conv)[0];

  // A failed model call leaves the history as it was.
  Enqueue(Json{{"status", 400}, {"body", R"({"error":{"message":"bad day"}})"}});
  std::string failed = Reply(Create("/compact", last_));
  EXPECT_THAT(failed, StartsWith("压缩失败：总结模型调用: "));
  EXPECT_THAT(failed, HasSubstr("bad day"));
  // One system message and two turns of two messages each. The failed command itself has left
  // nothing in the history.
  EXPECT_EQ(Items(conv).size(), 5u);

  Enqueue(Text("the user said hello and asked to remember 42"));
  // The count of 4 leaves out the system message.
  EXPECT_EQ(Reply(Create("/compact", last_)),
            "上下文已压缩：4 条历史消息 → 摘要（后续回合以摘要为基底继续）。");
  Json sent = provider_->Requests().back();
  ASSERT_EQ(sent["messages"].size(), 2u);
  EXPECT_EQ(sent["messages"][0]["content"], kCompactInstruction);
  // The transcript has one "role: text" line per message and no system message, and goes out as a
  // single user message.
  EXPECT_EQ(sent["messages"][1]["content"],
            "user: hello\nassistant: hi\nuser: remember 42\nassistant: sure\n");
  Json items = Items(conv);
  // What remains is the system message and the summary, stored as a user message under a fixed
  // heading.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], system);
  EXPECT_EQ(items[1]["role"], "user");
  EXPECT_EQ(items[1]["content"],
            "以下是此前对话的压缩摘要（原始历史已被压缩替换）：\n\n"
            "the user said hello and asked to remember 42");

  // The next turn builds on the summary, also after a restart.
  TearDown();
  // Drops the stopped process, so that if the restart fails early, the fixture's own TearDown does
  // not signal it a second time.
  server_ = base::Process();
  StartServer();
  Enqueue(Text("42"));
  Create("what was it?", last_);
  Json next = provider_->Requests().back()["messages"];
  // System message, summary and the new question: the four replaced messages are not sent again.
  ASSERT_EQ(next.size(), 3u);
  EXPECT_THAT(next[1]["content"].get<std::string>(), HasSubstr("remember 42"));
}

TEST_F(SlashE2ETest, PluginInstall) {
  const std::string dir = tree_.Join("home/plugins");
  // The cases build on each other, since all install into one folder: `files` lists what is there
  // after the case, including earlier installs. "foo" is refused as ambiguous, while "KIV-FOO.exe"
  // is a full name once case and the ".exe" ending are ignored, so it wins over kiv-fooz. "ar" is
  // a part of "bar" alone.
  struct Case {
    std::string name;
    std::string reply;
    std::vector<std::string> files;  // in the plugin folder afterwards
  } cases[] = {
      {"foo", "插件安装失败：\"foo\" 匹配到多个插件：kiv-foo、kiv-fooz，请用完整名称", {}},
      {"nothing",
       "插件安装失败：下载服务器（版本 0.0.1）上没有匹配 \"nothing\" 的插件，可用：bar、kiv-foo、"
       "kiv-fooz",
       {}},
      {"KIV-FOO.exe",
       "已安装: kiv-foo（版本 0.0.1）\n重启 qx server 后接入，可用 qx plugins 体检连接状态。",
       {"kiv-foo"}},
      {"ar", "已安装: bar（版本 0.0.1）\n重启 qx server 后接入，可用 qx plugins 体检连接状态。",
       {"bar", "kiv-foo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Create("/plugin " + c.name);
    ASSERT_EQ(a.status, 200) << a.json;
    EXPECT_EQ(Reply(a), c.reply);
    std::vector<std::string> files;
    // Checked in alphabetical order, the order in which the table lists the expected files.
    for (const char* f : {"bar", "kiv-foo", "kiv-fooz"}) {
      if (base::PathExists(dir + "/" + f)) files.push_back(f);
    }
    EXPECT_EQ(files, c.files);
  }
  auto installed = base::ReadFile(dir + "/kiv-foo");
  EXPECT_EQ(installed.value_or(""), "#!/bin/sh\necho kiv-foo\n");
}

TEST_F(SlashE2ETest, PluginInstallRefusesWhatTheKeyDidNotSign) {
  const std::string file = tree_.Join("home/plugins/kiv-fooz");
  struct Case {
    std::string name;
    // Damages the release in one way only. The first case changes a plugin after signing, so its
    // checksum no longer fits; the second signs the release with a key the server was not given.
    std::function<void()> spoil;
    std::string why;
  } cases[] = {
      {"checksum",
       [&] { tree_.Write("srv/linux/0.0.1/plugins/kiv-fooz", "#!/bin/sh\necho evil\n", 0755); },
       "的 SHA-256 与签名的校验和不符"},
      {"signature",
       [&] {
         auto other = qx::testing::GenerateSigningKey();
         ASSERT_TRUE(qx::testing::SignRelease(tree_.Join("srv/linux/0.0.1"), other));
       },
       "SHA256SUMS 的签名无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    std::string reply = Reply(Create("/plugin kiv-fooz"));
    EXPECT_THAT(reply, StartsWith("插件安装失败："));
    EXPECT_THAT(reply, HasSubstr(c.why));
    // A refused plugin must not be left in the folder, not even in part.
    EXPECT_FALSE(base::PathExists(file));
    // Signs the tree as it now stands, the altered kiv-fooz included, so the next case starts from
    // a valid release and fails for its own reason only.
    ASSERT_TRUE(qx::testing::SignRelease(tree_.Join("srv/linux/0.0.1"), key_));
  }
}

TEST_F(SlashE2ETest, CompactEndpoint) {
  Enqueue(Text("hi"));
  Answer a = Create("hello");
  std::string first = last_;
  std::string conv = a.json["kiv:session_id"];
  Enqueue(Text("sure"));
  Create("remember 42", last_);
  // Compared again after the call: unlike "/compact", the endpoint returns a summary and leaves
  // the stored conversation as it was.
  Json before = Items(conv);

  // An older response of the conversation names it as well as the newest.
  Enqueue(Text("a summary"));
  Answer r = Call("POST", "/v1/responses/compact",
                  base::JsonWrite(Json{{"model", "any"}, {"previous_response_id", first}}));
  ASSERT_EQ(r.status, 200) << r.json;
  EXPECT_THAT(r.json["id"].get<std::string>(), ::testing::MatchesRegex("cmp_[0-9a-f]{16}"));
  EXPECT_EQ(r.json["object"], "response.compaction");
  for (const char* k : {"input_tokens", "output_tokens", "total_tokens"}) {
    EXPECT_TRUE(r.json["usage"][k].is_number_integer()) << k;
  }
  ASSERT_EQ(r.json["output"].size(), 2u);
  // The summary comes back first as a plain user message; the compaction item after it holds the
  // same summary in encoded form.
  EXPECT_EQ(r.json["output"][0],
            (Json{{"type", "message"},
                  {"id", "it_1"},
                  {"status", "completed"},
                  {"role", "user"},
                  {"content", Json::array({{{"type", "input_text"}, {"text", "a summary"}}})}}));
  const Json& cmp = r.json["output"][1];
  EXPECT_EQ(cmp["type"], "compaction");
  // Despite its name, encrypted_content decodes from Base64 straight to a JSON object with the
  // time and the summary.
  auto sealed = base::Base64Decode(cmp["encrypted_content"].get<std::string>());
  ASSERT_TRUE(sealed);
  auto inner = base::JsonParse(*sealed);
  ASSERT_TRUE(inner);
  // Checks the order of the keys too: compactAt has to come first.
  EXPECT_EQ(inner->begin().key(), "compactAt");
  EXPECT_THAT((*inner)["compactAt"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
  EXPECT_EQ((*inner)["summary"], "a summary");
  // The whole conversation is summarised although the request named its first response, so
  // "remember 42" is included.
  EXPECT_EQ(provider_->Requests().back()["messages"][1]["content"],
            "user: hello\nassistant: hi\nuser: remember 42\nassistant: sure\n");
  EXPECT_EQ(Items(conv), before);

  // A given transcript goes to the model byte for byte as sent.
  const std::string input = "[ {\"role\":\"user\",  \"content\":\"x\"} ,1.50]";
  Enqueue(Text("given"));
  Answer g = Call("POST", "/v1/responses/compact",
                  "{\"input\": " + input + ", \"model\":\"m\", \"instructions\": \"ignored\"}");
  ASSERT_EQ(g.status, 200) << g.json;
  EXPECT_EQ(g.json["output"][0]["content"][0]["text"], "given");
  EXPECT_EQ(provider_->Requests().back()["messages"][1]["content"], input);
}

TEST_F(SlashE2ETest, CompactEndpointErrors) {
  // `message` is only the expected beginning, as some messages end with details. A nullptr `param`
  // stands for JSON null. "resp_x" fails on its form, while the longer id is well formed and fails
  // only because its session, the part between the underscores, does not exist.
  struct Case {
    std::string body;
    int status;
    std::string type, message;
    Json param;
  } cases[] = {
      {R"({"input":"x"})", 400, "invalid_request", "model is required for compaction", "model"},
      {R"({"model":"m","previous_response_id":"resp_x"})", 400, "invalid_request",
       "malformed previous_response_id", "previous_response_id"},
      {R"({"model":"m","previous_response_id":"resp_0123456789abcdef_0001"})", 404, "not_found",
       "unknown session 0123456789abcdef", nullptr},
      {R"({"model":"m"})", 400, "invalid_request",
       "either previous_response_id or input is required for compaction", "input"},
      {R"({"model":"m","input":"x"})", 500, "model_error", "compaction model call failed: ",
       nullptr},
      {"{", 400, "invalid_request", "invalid JSON body: ", nullptr},
  };
  // One reply is enough for the whole table: only the row that expects "model_error" gets as far
  // as calling the model.
  Enqueue(Json{{"status", 400}, {"body", R"({"error":{"message":"no"}})"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Call("POST", "/v1/responses/compact", c.body);
    EXPECT_EQ(a.status, c.status) << a.json;
    EXPECT_EQ(a.json["error"]["type"], c.type);
    EXPECT_THAT(a.json["error"]["message"].get<std::string>(), StartsWith(c.message));
    EXPECT_EQ(a.json["error"]["param"], c.param);
  }
  // No model client can be made from a settings file that does not parse.
  tree_.Write("home/settings.json", "{");
  Answer a = Call("POST", "/v1/responses/compact", R"({"model":"m","input":"x"})");
  EXPECT_EQ(a.status, 500) << a.json;
  EXPECT_EQ(a.json["error"]["type"], "server_error");
  EXPECT_THAT(a.json["error"]["message"].get<std::string>(), StartsWith("build client: "));
}

}  // namespace
