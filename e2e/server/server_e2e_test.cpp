// `qx server` as a user runs it: on an ephemeral loopback port, against the
// scripted provider program, driven by the official openai Node SDK and by
// raw HTTP for the kiv: extensions.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <csignal>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json_value.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/qxrun/qx_run.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = base::Json;
using qx::testrun::BinDir;
using qx::testrun::TempTree;

// Empty when QX_SOURCE_DIR is not set. HaveSdk takes that as "no SDK", so the SDK tests skip
// instead of looking for the script under the root directory.
std::string SourceDir() {
  const char* d = std::getenv("QX_SOURCE_DIR");
  return d ? d : "";
}

// A status of 0 means the request got no HTTP answer, so every comparison with a real status code
// fails.
struct Answer {
  int status = 0;
  std::string body;
  // Parses the body anew on each call; a body that is not JSON gives a null value. The raw text
  // stays in `body`, where a failing assertion can print it.
  Json json() const {
    auto j = base::JsonParse(body);
    return j ? *j : Json(nullptr);
  }
};

// Each test gets its own home directory and provider program. The server is not started in SetUp,
// because tests choose its environment and flags, and some start it several times on the same
// home.
class ServerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider starts with no replies. A test enqueues them in the order in which it expects
    // the model calls to be made.
    provider_ = std::make_unique<qx::testrun::ProviderProgram>(
        Json{{"replies", Json::array()}, {"models", Json::array({"fake-model"})}});
    ASSERT_FALSE(provider_->URL().empty());
    // The provider's URL is known only at run time, so the settings are written here, before any
    // StartServer.
    home_.Write("settings.json",
                base::JsonWrite(Json{{"providers",
                                      {{"fake",
                                        {{"type", "openai"},
                                         {"base_url", provider_->URL()},
                                         {"api_key", "sk-test"},
                                         {"models", Json::array({"fake-model"})}}}}},
                                     {"default", "fake/fake-model"}}));
  }
  void TearDown() override { StopServer(); }

  // Starts `qx server` and reads its start-up lines.
  void StartServer(std::vector<std::string> extra_env = {}, std::vector<std::string> args = {}) {
    base::Command cmd;
    cmd.program = BinDir() + "/qx";
    // Port 0 lets the kernel pick a free port. The real one is read back from the first line of
    // output.
    cmd.args = {"server", "-addr", "127.0.0.1:0"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = {"KIV_HOME=" + home_.path()};
    cmd.env.insert(cmd.env.end(), extra_env.begin(), extra_env.end());
    // Standard output is the only channel back to the test: start-up lines are read here, and
    // whatever follows them stays in the pipe for StopServer.
    cmd.std_out = base::Stdio::Pipe();
    cmd.dir = home_.path();
    auto p = base::Process::Start(std::move(cmd));
    ASSERT_TRUE(p) << p.error().Message();
    server_ = std::move(*p);
    startup_.clear();
    // Four lines is the upper limit. With -token the token line is not printed, so the loop ends
    // at the "接入" line; one more read would wait on a running server that has nothing further to
    // print.
    for (int n = 0; n < 4; ++n) {
      std::string line = ReadLine();
      startup_.push_back(line);
      if (n == 0) {
        const std::string pre = "🚀 qx server 已启动: http://";
        ASSERT_EQ(line.rfind(pre, 0), 0u) << line;
        addr_ = line.substr(pre.size(), line.size() - pre.size() - std::string("/v1/responses").size());
      }
      if (line.rfind("   接入:", 0) == 0) break;
    }
    // Read only after the start-up lines, when a server without a token file has already created
    // one. This is the content of the file, which is not the token in force when -token was given.
    auto tok = base::ReadFile(home_.Join("server/token"));
    token_ = tok ? std::string(base::TrimSpace(*tok)) : "";
  }
  // Reads one byte at a time so that nothing past the newline is taken from the pipe. At end of
  // output it returns what it has so far.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(server_.StdoutFd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // SIGTERM; returns the rest of the output.
  std::string StopServer() {
    // Does nothing when no server runs, so a test may stop the server itself and TearDown may call
    // this again.
    if (!server_) return "";
    (void)server_.Signal(SIGTERM);
    std::string rest, line;
    // Reads to the end of the output before waiting. A child blocked on a full pipe would never
    // exit, and Wait would never return.
    char c;
    while (::read(server_.StdoutFd(), &c, 1) == 1) rest.push_back(c);
    auto st = server_.Wait(nullptr);
    // Ending by SIGTERM has to count as a successful exit. As TearDown comes through here too,
    // this is checked for each server a test leaves running.
    EXPECT_TRUE(st && st->Success()) << (st ? st->String() : st.error().Message());
    server_ = base::Process();
    return rest;
  }

  void Enqueue(const Json& reply) { provider_->Enqueue(reply); }
  // A reply of one step, {"steps":[{"text":t}]}. Tests that need the text to arrive in pieces, or
  // late, spell out several steps instead.
  static Json Text(std::string t) { return Json{{"steps", Json::array({{{"text", t}}})}}; }

  // `auth` has three meanings: absent sends "Bearer " and the server's own token, an empty string
  // sends no Authorization header at all, and other text is sent as it is.
  Answer Raw(std::string method, std::string_view path, std::string body = {},
             std::optional<std::string> auth = std::nullopt) {
    base::HttpRequest r;
    r.method = std::move(method);
    r.url = "http://" + addr_ + std::string(path);
    r.body = std::move(body);
    if (!auth || !auth->empty()) {
      r.headers.emplace_back("Authorization", auth ? *auth : "Bearer " + token_);
    }
    // A transport error is recorded as a test failure and returned as a default Answer, so the
    // caller goes on with status 0.
    auto got = base::DefaultHttpClient().Do(base::Background(), r);
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    if (!got) return {};
    return {got->status, got->body};
  }

  // Runs one scenario of sdk_client.mjs.
  Json Sdk(const std::string& scenario) {
    qx::testrun::RunOptions o;
    o.dir = SourceDir() + "/e2e";
    // The caller's PATH is passed on so that node can be found, and HOME points into the temporary
    // tree, away from the user's real one.
    o.env = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
             "HOME=" + home_.path()};
    o.timeout = std::chrono::seconds(120);
    auto run = qx::testrun::RunProgram(
        "node",
        {SourceDir() + "/e2e/server/sdk_client.mjs", "http://" + addr_ + "/v1", token_, scenario},
        o);
    // The script reports its scenario as one JSON document on standard output. Its exit status is
    // checked first, with standard error in the message, since that is where a failed scenario
    // explains itself.
    EXPECT_EQ(run.status, 0) << run.err;
    auto j = base::JsonParse(run.out);
    EXPECT_TRUE(j) << run.out << run.err;
    return j ? *j : Json(nullptr);
  }

  bool HaveSdk() {
    return !SourceDir().empty() && base::IsDir(SourceDir() + "/e2e/node_modules/openai") &&
           base::LookPath("node");
  }

  // Lives as long as the test, not the server, so a second StartServer finds the token and
  // conversations the first one left.
  TempTree home_;
  std::unique_ptr<qx::testrun::ProviderProgram> provider_;
  base::Process server_;
  std::string addr_, token_;
  std::vector<std::string> startup_;
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would run on.
#define REQUIRE_SDK()                                                                    \
  if (!HaveSdk()) GTEST_SKIP() << "node or e2e/node_modules/openai missing (./dev test installs it)"

TEST_F(ServerE2ETest, StartUpLinesAndUsage) {
  StartServer();
  ASSERT_EQ(startup_.size(), 4u);
  EXPECT_EQ(startup_[1], "   令牌: " + home_.Join("server/token"));
  EXPECT_EQ(startup_[2], "   数据: " + home_.Join("server") + "(会话/存档/快照)");
  EXPECT_EQ(startup_[3], "   接入: OpenAI Responses 形状,ORS 2026-04-24 合规;qx 扩展见 docs/server.md");
  EXPECT_EQ(token_.size(), 48u);
  // The stop message is still in the pipe because StartServer read no further than the "接入" line.
  EXPECT_THAT(StopServer(), HasSubstr("qx server 已停止"));

  qx::testrun::RunOptions o;
  o.env = {"KIV_HOME=" + home_.path()};
  // A stray positional argument is a usage error: status 2 and the usage text, alone, on standard
  // error.
  auto run = qx::testrun::RunProgram(BinDir() + "/qx", {"server", "extra"}, o);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "用法: qx server [-addr 127.0.0.1:7400] [-data 目录] [-token 令牌]\n");
}

TEST_F(ServerE2ETest, SdkCreatePlainAndStreamed) {
  REQUIRE_SDK();
  StartServer();
  // Two text steps make the provider send "Hel" and "lo" separately, so "Hello" shows that the
  // pieces are joined. The usage gives only 7 and 2; the expected total of 9 is their sum.
  Enqueue(Json{{"steps", Json::array({{{"text", "Hel"}}, {{"text", "lo"}}})},
               {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 2}}}});
  Json plain = Sdk("create");
  EXPECT_EQ(plain["status"], "completed");
  EXPECT_EQ(plain["text"], "Hello");
  EXPECT_EQ(plain["usage"]["total_tokens"], 9);

  Enqueue(Json{{"steps", Json::array({{{"text", "str"}}, {{"text", "eam"}}})}});
  Json streamed = Sdk("create_stream");
  EXPECT_EQ(streamed["text"], "stream");
  EXPECT_EQ(streamed["status"], "completed");
  EXPECT_EQ(streamed["types"][0], "response.created");
  EXPECT_EQ(streamed["types"].back(), "response.completed");

  Enqueue(Json{{"steps", Json::array({{{"text", "acc"}}, {{"text", "umulated"}}})}});
  Json helper = Sdk("stream_helper");
  // The deltas put together must equal the final text, and two pieces of text still count as one
  // item.
  EXPECT_EQ(helper["deltas"], "accumulated");
  EXPECT_EQ(helper["text"], "accumulated");
  EXPECT_EQ(helper["status"], "completed");
  EXPECT_EQ(helper["items"], 1);
}

TEST_F(ServerE2ETest, SdkMultiTurnWithToolActivity) {
  REQUIRE_SDK();
  StartServer();
  // Three replies serve two turns. The first turn takes two model calls, one that asks for glob
  // and one that answers after the tool has run; the second turn takes one. Hence the three
  // requests checked below.
  Enqueue(qx::testrun::ToolCallReply("call_1", "glob", Json{{"pattern", "*"}}));
  Enqueue(Text("nothing here"));
  Enqueue(Text("still nothing"));
  Json r = Sdk("multi_turn");
  // ElementsAre also fixes the order: the arguments stream before the tool starts, and completion
  // comes last.
  EXPECT_THAT(r["toolEvents"], ElementsAre("kiv:tool_call.args_delta", "kiv:tool_call.in_progress",
                                           "kiv:tool_call.completed"));
  EXPECT_EQ(r["firstText"], "nothing here");
  EXPECT_EQ(r["second"], "still nothing");
  EXPECT_EQ(r["sameConversation"], true);
  EXPECT_EQ(r["previous"], true);
  // The second turn sent the first one's tool result to the model.
  auto reqs = provider_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(base::JsonWrite(reqs[2]), HasSubstr("nothing here"));
}

TEST_F(ServerE2ETest, SdkBackgroundRetrieveAndCancel) {
  REQUIRE_SDK();
  StartServer();
  // The delay holds the answer back, so the response can be seen as queued before it completes.
  Enqueue(Json{{"steps", Json::array({{{"delay_ms", 300}}, {{"text", "later"}}})}});
  Json bg = Sdk("background");
  EXPECT_EQ(bg["queued"], "queued");
  EXPECT_EQ(bg["final"], "completed");
  EXPECT_EQ(bg["text"], "later");

  // Thirty seconds keeps the turn in progress until the cancel arrives; the text "never" is not
  // expected to be delivered.
  Enqueue(Json{{"steps", Json::array({{{"delay_ms", 30000}}, {{"text", "never"}}})}});
  Json c = Sdk("background_cancel");
  EXPECT_EQ(c["running"], "in_progress");
  EXPECT_EQ(c["cancelled"], "cancelled");
}

TEST_F(ServerE2ETest, SdkClientToolAndErrors) {
  REQUIRE_SDK();
  StartServer();
  // The turn in which the model asks for get_weather ends as completed, with the call in its
  // output. The next model call then has the client's result, "sunny, 21C", in its last message.
  Enqueue(qx::testrun::ToolCallReply("call_w", "get_weather", Json{{"city", "Oslo"}}));
  Enqueue(Text("Sunny in Oslo"));
  Json t = Sdk("client_tool");
  EXPECT_EQ(t["status1"], "completed");
  EXPECT_EQ(t["name"], "get_weather");
  // The arguments are a string holding compact JSON, not a JSON object.
  EXPECT_EQ(t["args"], "{\"city\":\"Oslo\"}");
  EXPECT_EQ(t["text"], "Sunny in Oslo");
  EXPECT_THAT(qx::testrun::LastMessage(provider_->Requests().back()), HasSubstr("sunny, 21C"));

  Enqueue(Text("one"));
  Enqueue(Text("two"));
  Json e = Sdk("errors");
  // Each row reads as SDK error class, HTTP status and error type, joined by colons.
  EXPECT_EQ(e["auth"], "AuthenticationError:401:invalid_request");
  EXPECT_EQ(e["malformed"], "BadRequestError:400:invalid_request");
  EXPECT_EQ(e["unknown"], "NotFoundError:404:not_found");
  EXPECT_EQ(e["input"], "BadRequestError:400:invalid_request");
  EXPECT_EQ(e["fork"], "ConflictError:409:invalid_request");
}

TEST_F(ServerE2ETest, SdkErrorRowsAndHistoryCut) {
  REQUIRE_SDK();
  StartServer();
  Enqueue(Text("one done"));
  Enqueue(Json{{"steps", Json::array({{{"delay_ms", 1500}}, {{"text", "slow done"}}})}});
  Enqueue(Text("again done"));
  Json r = Sdk("error_rows");
  // As in the "errors" scenario, with a fourth field for the error's `param`; "null" stands for an
  // error that names no parameter.
  const std::pair<const char*, const char*> want[] = {
      {"history_longer", "ConflictError:409:invalid_request:kiv:history"},
      {"history_not_prefix", "ConflictError:409:invalid_request:kiv:history"},
      {"stream_and_background", "BadRequestError:400:invalid_request:stream"},
      {"catalogue_tool", "BadRequestError:400:invalid_request:tools"},
      {"not_paused", "BadRequestError:400:invalid_request:input"},
      {"second_turn", "ConflictError:409:invalid_request:null"},
      {"cancel_older", "NotFoundError:404:not_found:null"},
      {"archived", "NotFoundError:404:not_found:null"},
  };
  for (const auto& [row, err] : want) EXPECT_EQ(r["rows"][row], err) << row;
  // Cut to the first message, then the new turn: the model saw only that.
  EXPECT_EQ(r["cut"], "completed");
  // "one done", the first answer, is gone as well: the cut leaves the first user message alone,
  // and the new turn follows it.
  EXPECT_THAT(r["after"], ElementsAre("one", "again", "again done"));
  std::string last = base::JsonWrite(provider_->Requests().back());
  EXPECT_THAT(last, HasSubstr("again"));
  EXPECT_THAT(last, ::testing::Not(HasSubstr("slow done")));
}

TEST_F(ServerE2ETest, TokenRules) {
  struct Case {
    std::optional<std::string> file;  // absent: no token file
    std::vector<std::string> args;
    std::string want;  // empty: a fresh 48-digit token
  } cases[] = {
      {std::nullopt, {}, ""},
      {"", {}, ""},
      {"tok-from-file\n", {}, "tok-from-file"},
      {"ignored", {"-token", "flag-token"}, "flag-token"},
  };
  // All cases use the same home, so the token file is removed first; otherwise the token left by
  // one case would decide the next.
  for (const auto& c : cases) {
    ::unlink(home_.Join("server/token").c_str());
    if (c.file) home_.Write("server/token", *c.file, 0600);
    StartServer({}, c.args);
    // In the flag case token_ holds the file's "ignored", so the expected token has to come from
    // the table.
    std::string token = c.want.empty() ? token_ : c.want;
    if (c.want.empty()) {
      EXPECT_EQ(token.size(), 48u);
      struct stat st {};
      ASSERT_EQ(::stat(home_.Join("server/token").c_str(), &st), 0);
      // Only the owner may read or write the token file, also when the server has created it
      // itself.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    if (!c.args.empty()) {
      EXPECT_EQ(startup_[1].rfind("   令牌:", 0), std::string::npos);
    }
    EXPECT_EQ(Raw("GET", "/v1/health", "", "Bearer " + token).status, 200);
    // An empty std::string is a present but empty `auth`, which makes Raw leave the header out.
    // The two lines after it show that the whole value must match: one extra character fails, and
    // so does the right token followed by a second word.
    EXPECT_EQ(Raw("GET", "/v1/health", "", std::string()).status, 401);
    EXPECT_EQ(Raw("GET", "/v1/health", "", "Bearer " + token + "x").status, 401);
    EXPECT_EQ(Raw("GET", "/v1/health", "", "Bearer " + token + " " + token).status, 401);
    StopServer();
  }
}

TEST_F(ServerE2ETest, QuestionPausedAndResumedOverHttp) {
  StartServer();
  // The first model call asks the question, which ends the request as "incomplete" with HTTP 200.
  // The second reply is used only once the answer has been posted.
  Enqueue(qx::testrun::ToolCallReply(
      "call_q", "ask_user_question",
      Json{{"questions", Json::array({{{"id", "q1"}, {"question", "Which?"}}})}}));
  Enqueue(Text("you said green"));
  Answer a = Raw("POST", "/v1/responses", base::JsonWrite(Json{{"input", "ask"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  Json r = a.json();
  EXPECT_EQ(r["status"], "incomplete");
  EXPECT_EQ(r["incomplete_details"]["kiv_requests"][0]["kind"], "question");
  // Resuming takes the id of the paused response plus an item whose call_id is that of the tool
  // call. Answers are keyed by question id, here "q1".
  Answer b = Raw("POST", "/v1/responses",
                 base::JsonWrite(Json{{"previous_response_id", r["id"]},
                                      {"input", Json::array({{{"type", "kiv:input_result"},
                                                              {"call_id", "call_q"},
                                                              {"answers", {{"q1", "green"}}}}})}}));
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.json()["output"].back()["content"][0]["text"], "you said green");
  EXPECT_THAT(qx::testrun::LastMessage(provider_->Requests().back()), HasSubstr("green"));
}

// Approve-each mode (switched on for the service by its environment): a tool
// call pauses as a "tool_approval" request; approved, the tool runs; refused,
// nothing runs and the model gets the denial with the feedback.
TEST_F(ServerE2ETest, ToolApprovalPausedAndResumedOverHttp) {
  StartServer({"KIV_SERVER_APPROVE_EACH=1"});
  struct Case {
    const char* name;
    Json result;  // the kiv:input_result's decision
    bool written;
    std::string model_sees;
  } cases[] = {
      {"approved", {{"approved", true}}, true, "wrote 2 bytes"},
      {"refused", {{"approved", false}, {"feedback", "not now"}}, false,
       "[denied] 用户在审批模式下拒绝了本次工具调用，反馈: not now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither case sends a previous_response_id with its first request, so each gets a
    // conversation and workspace of its own. The note written in the approved case cannot be
    // mistaken for one in the refused case.
    Enqueue(qx::testrun::ToolCallReply("call_w", "write",
                                       Json{{"file_path", "note.txt"}, {"content", "hi"}}));
    Enqueue(Text("done"));
    Answer a = Raw("POST", "/v1/responses", base::JsonWrite(Json{{"input", "write a note"}}));
    ASSERT_EQ(a.status, 200) << a.body;
    Json r = a.json();
    EXPECT_EQ(r["status"], "incomplete");
    ASSERT_EQ(r["incomplete_details"]["kiv_requests"].size(), 1u) << a.body;
    EXPECT_EQ(r["incomplete_details"]["kiv_requests"][0]["kind"], "tool_approval");
    EXPECT_EQ(r["incomplete_details"]["kiv_requests"][0]["name"], "write");
    // The relative file_path "note.txt" resolves inside the conversation's workspace, in a folder
    // named after its session id.
    std::string note = home_.Join("server/conversations/" + r["kiv:session_id"].get<std::string>() +
                                  "/workspace/note.txt");
    EXPECT_FALSE(base::PathExists(note));  // nothing runs before the decision

    Json result = c.result;
    result["type"] = "kiv:input_result";
    result["call_id"] = "call_w";
    Answer b = Raw("POST", "/v1/responses",
                   base::JsonWrite(Json{{"previous_response_id", r["id"]},
                                        {"input", Json::array({result})}}));
    ASSERT_EQ(b.status, 200) << b.body;
    EXPECT_EQ(b.json()["status"], "completed");
    EXPECT_EQ(b.json()["output"].back()["content"][0]["text"], "done");
    EXPECT_EQ(base::PathExists(note), c.written);
    // The model gets the outcome as the tool's result. "wrote 2 bytes" is the length of "hi"; a
    // refusal carries the user's feedback instead.
    EXPECT_THAT(qx::testrun::LastMessage(provider_->Requests().back()), HasSubstr(c.model_sees));
  }
}

TEST_F(ServerE2ETest, WebhookSignedAndRestartContinues) {
  // The handler runs outside the test's thread, so `mu` guards `body` and `sig`. Both are declared
  // before `receiver` and so outlive it, as the handler holds references to them.
  std::mutex mu;
  std::condition_variable cv;
  std::string body, sig;
  base::HttpServer receiver;
  receiver.Handle("POST /hook", [&](base::ServerRequest& req, base::ResponseWriter& w) {
    auto b = req.ReadBody(1 << 20);
    std::lock_guard lock(mu);
    body = b ? *b : "";
    sig = std::string(req.Header("X-KIV-Signature"));
    cv.notify_all();
    (void)w.Write(200, "text/plain", "ok");
  });
  // Must be listening before the service starts, because its port goes into the service's
  // environment.
  ASSERT_TRUE(receiver.Start("127.0.0.1:0"));
  StartServer({"KIV_TURN_WEBHOOK_URL=http://" + receiver.Addr() + "/hook",
               "KIV_TURN_WEBHOOK_SECRET=hook-secret"});
  Enqueue(Text("first answer"));
  Answer a = Raw("POST", "/v1/responses", base::JsonWrite(Json{{"input", "remember 42"}, {"background", true}}));
  ASSERT_EQ(a.status, 200) << a.body;
  std::string id = a.json()["id"];
  {
    std::unique_lock lock(mu);
    // The predicate looks at `body` and not just at the signal, so a webhook that arrives before
    // the wait begins is not missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !body.empty(); }));
  }
  // The signature is an HMAC over the exact bytes of the body, so it is recomputed from the raw
  // text and not from parsed JSON.
  EXPECT_EQ(sig, "sha256=" + base::HmacSha256Hex("hook-secret", body));
  EXPECT_EQ(base::JsonParse(body)->at("response_id"), id);

  // Across a restart the conversation continues from its files.
  StopServer();
  // Started without the webhook variables this time. The port may differ, and StartServer updates
  // addr_ for Raw.
  StartServer();
  Enqueue(Text("it was 42"));
  Answer b = Raw("POST", "/v1/responses",
                 base::JsonWrite(Json{{"input", "what was it?"}, {"previous_response_id", id}}));
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_THAT(base::JsonWrite(provider_->Requests().back()), HasSubstr("remember 42"));
  std::string conv = b.json()["kiv:session_id"];
  Json items = Raw("GET", "/v1/conversations/" + conv + "/items").json()["data"];
  // The system message plus a user and an assistant message for each of the two turns: 1 + 2 × 2 =
  // 5.
  EXPECT_EQ(items.size(), 5u);
  // Deleting archives: the conversation can no longer be fetched by id, but the list still shows
  // it, marked as archived.
  EXPECT_EQ(Raw("DELETE", "/v1/conversations/" + conv).status, 204);
  EXPECT_EQ(Raw("GET", "/v1/conversations/" + conv).status, 404);
  EXPECT_EQ(Raw("GET", "/v1/conversations").json()["data"][0]["archived"], true);
  (void)receiver.Shutdown(base::Background());
}

}  // namespace
