/*
 * Runs the MCP client against live peers: a bash script as a child process and a local HTTP
 * server, with the result decoders also fed literal JSON. In the stdio tests the script leaves its
 * pid and the lines it read in a temporary directory, where the tests look them up. In the HTTP
 * tests a handler records each request and answers by method name. Error texts are compared in
 * full or by prefix, so rewording a message in the client means changing it here too.
 */
#include "base/json_value.h"
#include "harness/mcp/mcp.h"

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http_server.h"
#include "base/process.h"
#include "base/strings.h"
#include "harness/mcp/jsonrpc.h"
#include "harness/tools/fs_testutil.h"

namespace qx::mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A stdio server in bash. It records every line it reads in $DIR/in and its
// pid in $DIR/pid; the tool name picks the behaviour of a call.
constexpr std::string_view kFakeServer = R"SH(#!/bin/bash
dir=$(dirname "$0")
echo $$ > "$dir/pid"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$dir/in"
  id=${line#*\"id\":}; id=${id%%[,\}]*}
  case "$line" in
    *'"method":"initialize"'*)
      echo "starting up, not JSON"
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"%s","serverInfo":{"name":"fake","version":"9"}}}\n' "$id" "$VERSION" ;;
    *'"method":"notifications/'*) ;;
    *'"cursor":"p2"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[{"name":"c"}]}}\n' "$id" ;;
    *'"method":"tools/list"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[{"name":"a","inputSchema":{"type":"object"}},{"name":"b","annotations":{"readOnlyHint":true}}],"nextCursor":"p2"}}\n' "$id" ;;
    *'"name":"echo"'*)
      # A request and a notification of the server's own come first; the
      # request even reuses the pending id.
      printf '{"jsonrpc":"2.0","id":%s,"method":"roots/list"}\n' "$id"
      printf '{"jsonrpc":"2.0","method":"notifications/message","params":{}}\n'
      printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"hi"}]}}\n' "$id" ;;
    *'"name":"fail"'*)
      printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32602,"message":"bad","data":{"x":1}}}\n' "$id" ;;
    *'"name":"exit"'*)
      echo "boom" >&2; exit 3 ;;
    *'"name":"hang"'*) ;;
    *'"name":"huge"'*)
      head -c 67200000 /dev/zero | tr '\0' a ;;
  esac
done
if [ -n "$STUBBORN" ]; then trap '' TERM; while :; do sleep 1; done; fi
)SH";

// A new fixture is built for each test, so the script, the pid file and the recorded input of one
// test do not reach another.
class StdioTest : public ::testing::Test {
 protected:
  // The mode needs the execute bits because the script is started as the program itself, through
  // its "#!" line.
  std::string Script() { return dir_.Write("server.sh", std::string(kFakeServer), 0755); }

  base::Result<std::unique_ptr<Client>> Dial(std::vector<std::string> env = {}) {
    // The script returns $VERSION as its protocolVersion, so this entry decides whether the
    // handshake passes.
    env.push_back("VERSION=2025-06-18");
    // This context covers the handshake alone and is cancelled before the client is returned; the
    // child has to outlive it for the calls that follow.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    auto c = Client::DialStdio(ctx, {Script()}, env);
    cancel();
    return c;
  }

  // Gives 0 when the file is missing or holds no number.
  pid_t ServerPid() {
    auto text = base::ReadFile(dir_.Join("pid"));
    return text ? static_cast<pid_t>(base::ParseInt(base::TrimSpace(*text)).value_or(0)) : 0;
  }

  // One entry per message, in the order the script read them; entry 0 is the `initialize` request.
  // A missing file gives an empty list.
  std::vector<std::string> Received() {
    auto text = base::ReadFile(dir_.Join("in"));
    return text ? base::Split(base::TrimSpace(*text), "\n") : std::vector<std::string>{};
  }

  // The tool name selects the script's branch. The arguments are the same for every tool and come
  // back in the wire check as "arguments":{"k":1}.
  base::Result<CallResult> Call(Client& c, std::string_view tool,
                                base::Clock::duration limit = 20s) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
    auto r = c.CallTool(ctx, tool, "{\"k\":1}");
    cancel();
    return r;
  }

  tools::testutil::TempDir dir_;
};

// Each version goes out through the environment and comes back in the script's answer, so both
// sides of the check in Connect are reached.
TEST_F(StdioTest, HandshakeAcceptsTheThreeVersionsAndAnEmptyOne) {
  struct Case {
    std::string version;
    bool ok;
  };
  for (const Case& c : {Case{"2024-11-05", true}, Case{"2025-03-26", true}, Case{"", true},
                        Case{"2099-01-01", false}}) {
    SCOPED_TRACE(c.version);
    // The rounds share one directory; without this, ServerPid could return the pid of an earlier
    // round.
    std::remove(dir_.Join("pid").c_str());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    // Dials directly because the Dial helper would add a VERSION entry of its own.
    auto client = Client::DialStdio(ctx, {Script()}, {"VERSION=" + c.version});
    cancel();
    if (c.ok) {
      ASSERT_TRUE(client) << client.error().Message();
      EXPECT_EQ((*client)->Info().protocol_version, c.version);
      EXPECT_EQ((*client)->Info().server_name, "fake");
      continue;
    }
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(),
              "initialize 握手失败: 服务端协议版本 \"2099-01-01\" 不受支持");
    // The refused server has been ended and reaped.
    EXPECT_FALSE(base::ProcessExists(ServerPid()));
  }
}

// The script prints a line that is not JSON before its handshake answer, so even a successful Dial
// shows that such lines are skipped.
TEST_F(StdioTest, ListsEveryPageAndIgnoresWhatIsNotAnAnswer) {
  auto client = Dial();
  ASSERT_TRUE(client) << client.error().Message();
  std::vector<Tool> tools;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  ASSERT_TRUE((*client)->ListTools(ctx, tools));
  cancel();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  // Page one brings "a" and "b" with the cursor "p2"; page two brings "c" and no cursor, which
  // ends the listing.
  EXPECT_THAT(names, ElementsAre("a", "b", "c"));
  EXPECT_TRUE(tools[0].input_schema.is_object());
  EXPECT_TRUE(tools[2].input_schema.is_null());
  ASSERT_TRUE(tools[1].annotations);
  // The script gives "b" only readOnlyHint, so the other hint must stay unset and not read as
  // false.
  EXPECT_EQ(tools[1].annotations->read_only_hint, true);
  EXPECT_FALSE(tools[1].annotations->destructive_hint.has_value());

  // Before the answer the script sends a request with the same id and a notification. Getting "hi"
  // means that the request was not mistaken for the answer.
  auto r = Call(**client, "echo");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].text, "hi");

  auto failed = Call(**client, "fail");
  ASSERT_FALSE(failed);
  // Covers every part of the error text: code, message and the data member in parentheses.
  EXPECT_EQ(failed.error().Message(), "mcp: jsonrpc error -32602: bad ({\"x\":1})");

  // What went over the wire: the notification without an id, the first
  // listing with empty params, the second with the cursor, the arguments
  // passed through.
  auto in = Received();
  // Six messages are expected: initialize, its notification, two listings and the calls to "echo"
  // and "fail". The notification uses up no id, so the listings carry 2 and 3 and "echo" carries
  // 4.
  ASSERT_GE(in.size(), 6u);
  EXPECT_EQ(in[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(in[2], R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  EXPECT_EQ(in[3], R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"p2"}})");
  EXPECT_EQ(
      in[4],
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"k":1}}})");
}

// All eight answers hold the same text, so the count shows that no call failed or was left waiting
// while others used the same pipe.
TEST_F(StdioTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  auto client = Dial();
  ASSERT_TRUE(client) << client.error().Message();
  std::vector<std::jthread> threads;
  // Atomic because the eight threads increment it without a lock.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      auto r = Call(**client, "echo");
      if (r && r->content.size() == 1 && r->content[0].text == "hi") ok++;
    });
  }
  // Destroying a jthread joins it, so this must come before the counter is read.
  threads.clear();
  EXPECT_EQ(ok.load(), 8);
}

// For "exit" the script writes "boom" to standard error and ends without answering. The waiting
// call gets this as a JSON-RPC error with code -32000; a call made afterwards fails with a
// different text that also quotes standard error.
TEST_F(StdioTest, AChildThatExitsFailsTheWaitingCallAndEveryLaterOne) {
  auto client = Dial();
  ASSERT_TRUE(client) << client.error().Message();
  auto r = Call(**client, "exit", 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mcp: jsonrpc error -32000: 插件进程已退出: boom");
  auto later = Call(**client, "echo");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "插件进程已退出: boom（stderr: boom）");
}

// The script reads the "hang" call and sends nothing back, so the 200 ms limit is what ends the
// wait.
TEST_F(StdioTest, TheCallersContextEndsTheWait) {
  auto client = Dial();
  ASSERT_TRUE(client) << client.error().Message();
  auto r = Call(**client, "hang", 200ms);
  ASSERT_FALSE(r);
  // Checks the kind of error and not its wording, since a caller has to be able to tell a timeout
  // apart.
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded));
  // The connection is still usable.
  EXPECT_TRUE(Call(**client, "echo"));
}

// The script sends 67,200,000 bytes without a newline, which is 91,136 more than the 64 MiB
// (67,108,864 bytes) allowed for a line.
TEST_F(StdioTest, AnOverlongLineMarksThePluginDead) {
  auto client = Dial();
  ASSERT_TRUE(client) << client.error().Message();
  auto r = Call(**client, "huge", 60s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("64 MiB"));
  // The rest of an overlong line cannot be told from a new message, so the connection is not used
  // again and later calls repeat the reason.
  auto later = Call(**client, "echo");
  ASSERT_FALSE(later);
  EXPECT_THAT(later.error().Message(), StartsWith("插件输出的一行超过 64 MiB 上限"));
}

// With STUBBORN set, the script ignores SIGTERM once its input has ended and then loops for good,
// so Close has to go beyond closing the pipe and asking politely.
TEST_F(StdioTest, CloseEndsAChildThatIgnoresEndOfInputAndSIGTERM) {
  auto client = Dial({"STUBBORN=1"});
  ASSERT_TRUE(client) << client.error().Message();
  // The pid must be read before Close. The script writes it before its first read, so it is there
  // once the handshake is done.
  pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  (*client)->Close();
  // There is no wait in between: the child must be gone by the time Close returns.
  EXPECT_FALSE(base::ProcessExists(pid));
}

TEST(DialStdioTest, StartFailures) {
  auto ctx = base::Background();
  // An empty list and an empty program name give the same error, even when arguments follow the
  // empty name.
  auto empty = Client::DialStdio(ctx, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "stdio 插件命令为空");
  auto blank = Client::DialStdio(ctx, {"", "x"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "stdio 插件命令为空");
  auto missing = Client::DialStdio(ctx, {"qx-no-such-plugin-program"});
  ASSERT_FALSE(missing);
  // Only the prefix is compared, because the rest of the text depends on the system's own error.
  EXPECT_THAT(missing.error().Message(), StartsWith("启动插件 qx-no-such-plugin-program: "));
  // A program that is gone before the handshake is written to: an error
  // (EPIPE or the exit), never a SIGPIPE for this program, which keeps the
  // default action for it.
  for (int i = 0; i < 20; i++) {
    // The program's exit races with the client's first write, so the loop gives both orders a
    // chance to occur. Either way the failure has to surface as a handshake error.
    auto gone = Client::DialStdio(ctx, {"/bin/true"});
    ASSERT_FALSE(gone);
    EXPECT_THAT(gone.error().Message(), StartsWith("initialize 握手失败: "));
  }
}

// ---------------------------------------------------------------------------
// HTTP

// A server whose answers a test sets per method; it records the bodies and
// session headers it got.
class HttpTest : public ::testing::Test {
 protected:
  // `session` is empty when the request had no session header.
  struct Seen {
    std::string body;
    std::string session;
  };
  using Answer = std::function<void(const base::Json& msg, base::ResponseWriter& w)>;

  // Sets up a server that can already complete a handshake, so a test adds only the answers it
  // cares about. The mutex covers `answers_` and `seen_`, which the handler and the test body both
  // use.
  void SetUp() override {
    server_.Handle("POST /mcp", [this](base::ServerRequest& req, base::ResponseWriter& w) {
      auto body = req.ReadBody(1 << 20);
      ASSERT_TRUE(body);
      auto msg = base::JsonParse(*body);
      ASSERT_TRUE(msg);
      std::string method = msg->value("method", "");
      // The answer function is copied under the lock and called after it is released, so it does
      // not hold up On or SeenRequests.
      Answer answer;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({*body, std::string(req.Header("Mcp-Session-Id"))});
        auto it = answers_.find(method);
        if (it != answers_.end()) answer = it->second;
      }
      // An answer set by the test comes first. Otherwise a message without an id gets an empty
      // 202, as a notification should, and a request gets an empty result.
      if (answer) return answer(*msg, w);
      if (!msg->contains("id")) return (void)w.Write(202, "", "");
      (void)w.WriteJson(200, Reply(*msg, base::Json::object()));
    });
    // Port 0 lets the system choose a free port, so the address can be read only after Start.
    ASSERT_TRUE(server_.Start("127.0.0.1:0"));
    url_ = "http://" + server_.Addr() + "/mcp";
    On("initialize", [](const base::Json& m, base::ResponseWriter& w) {
      (void)w.WriteJson(
          200, Reply(m, {{"protocolVersion", "2025-03-26"}, {"serverInfo", {{"name", "web"}}}}));
    });
  }

  // Repeats the request's id, without which the client would pass over the answer in an event
  // stream.
  static base::Json Reply(const base::Json& req, base::Json result) {
    return {{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", std::move(result)}};
  }

  // Replaces an earlier answer for the same method, which lets a test override the default
  // handshake or change the answer between calls.
  void On(const std::string& method, Answer a) {
    std::lock_guard lock(mu_);
    answers_[method] = std::move(a);
  }

  // Returns a copy, so a test can inspect it without holding the lock.
  std::vector<Seen> SeenRequests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  base::HttpServer server_;
  std::string url_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

// The stream holds a notification, then an answer with the id 999, then the real answer. The
// client must read past the first two.
TEST_F(HttpTest, EventStreamAnswerAfterAServerNotification) {
  On("tools/call", [](const base::Json& m, base::ResponseWriter& w) {
    ASSERT_TRUE(w.StartEventStream());
    (void)w.WriteEvent("message", R"({"jsonrpc":"2.0","method":"notifications/progress"})");
    (void)w.WriteEvent("message", R"({"jsonrpc":"2.0","id":999,"result":{}})");
    (void)w.WriteEvent(
        "message", base::JsonWrite(Reply(m, {{"content", {{{"type", "text"}, {"text", "sse"}}}}})));
  });
  auto client = Client::DialHTTP(base::Background(), url_, "tok");
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ((*client)->Info().server_name, "web");
  // Empty argument text leaves the "arguments" member out altogether, as the recorded body below
  // confirms.
  auto r = (*client)->CallTool(base::Background(), "t", "");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].text, "sse");

  auto seen = SeenRequests();
  // The three requests are the handshake, its notification and the tool call.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(seen[2].body,
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t"}})");
}

TEST_F(HttpTest, TheSessionIdOfTheHandshakeGoesWithEveryLaterMessage) {
  On("initialize", [](const base::Json& m, base::ResponseWriter& w) {
    // Only the handshake answer names the session; the listing answer does not repeat it, so the
    // client has to remember it.
    w.SetHeader("Mcp-Session-Id", "s-42");
    (void)w.WriteJson(200, Reply(m, {{"protocolVersion", "2025-06-18"}}));
  });
  On("tools/list", [](const base::Json& m, base::ResponseWriter& w) {
    (void)w.WriteJson(200, Reply(m, {{"tools", {{{"name", "x"}}}}}));
  });
  auto client = Client::DialHTTP(base::Background(), url_, "");
  ASSERT_TRUE(client) << client.error().Message();
  std::vector<Tool> tools;
  ASSERT_TRUE((*client)->ListTools(base::Background(), tools));
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 3u);
  // The first request is sent before any session exists and so carries none.
  EXPECT_EQ(seen[0].session, "");
  EXPECT_EQ(seen[1].session, "s-42");
  EXPECT_EQ(seen[2].session, "s-42");
}

// Each case pairs one kind of bad answer with the start of the error it must produce, going from
// the HTTP status through the message to the decoded result.
TEST_F(HttpTest, FailureTexts) {
  struct Case {
    std::string name;
    Answer answer;
    std::string want;
  };
  // In the "status" case the body is two spaces and 600 x's. The client keeps the first 512 bytes
  // and then trims the spaces, which leaves 510 x's.
  std::vector<Case> cases = {
      {"accepted", [](const base::Json&, base::ResponseWriter& w) { (void)w.Write(202, "", ""); },
       "mcp: 服务端对请求 tools/call 返回 202（未应答）"},
      {"status",
       [](const base::Json&, base::ResponseWriter& w) {
         (void)w.Write(500, "text/plain", "  " + std::string(600, 'x') + "\n");
       },
       "mcp: HTTP 500 " + std::string(510, 'x')},
      {"garbage",
       [](const base::Json&, base::ResponseWriter& w) {
         (void)w.Write(200, "application/json", "nope");
       },
       "mcp: 解析应答: "},
      {"stream without answer",
       [](const base::Json&, base::ResponseWriter& w) {
         ASSERT_TRUE(w.StartEventStream());
         (void)w.WriteEvent("", R"({"jsonrpc":"2.0","method":"x"})");
       },
       "mcp: SSE 流在收到响应前结束"},
      {"undecodable result",
       [](const base::Json& m, base::ResponseWriter& w) {
         (void)w.WriteJson(200, Reply(m, {{"content", "text"}}));
       },
       "解析 tools/call 结果: "},
  };
  // One client serves all the cases, so each also shows that the failure before it did not spoil
  // the connection.
  auto client = Client::DialHTTP(base::Background(), url_, "");
  ASSERT_TRUE(client) << client.error().Message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    On("tools/call", c.answer);
    // "{}" is not blank, so unlike an empty text it is sent as an arguments member.
    auto r = (*client)->CallTool(base::Background(), "t", "{}");
    ASSERT_FALSE(r);
    // A prefix is enough because some cases end with a cause worded by the parser or the decoder.
    EXPECT_THAT(r.error().Message(), StartsWith(c.want));
  }

  auto empty = Client::DialHTTP(base::Background(), "", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "远程插件 URL 为空");
}

TEST_F(HttpTest, NotifyTakesAnyStatusBelow300) {
  // Uses the transport without a Client, so no handshake comes first.
  auto t = NewHTTPTransport(url_, "");
  // No answer is set for this method, so the handler's default 202 applies. The null params leave
  // the member out of the message.
  EXPECT_TRUE(t->Notify(base::Background(), "notifications/x", nullptr));
  On("notifications/y",
     [](const base::Json&, base::ResponseWriter& w) { (void)w.Write(400, "text/plain", "no"); });
  auto st = t->Notify(base::Background(), "notifications/y", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mcp: 通知 notifications/y 被拒绝（HTTP 400）");
}

// The valid sample has isError set and still decodes successfully: a tool's failure is data, not a
// decoding error.
TEST(DecodeTest, CallResultShapes) {
  auto ok = DecodeCallResult(base::Json::parse(
      R"({"content":[{"type":"text","text":"t"},{"type":"image","data":"AA==","mimeType":"image/png"}],"isError":true})"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_error);
  ASSERT_EQ(ok->content.size(), 2u);
  EXPECT_EQ(ok->content[1].mime_type, "image/png");
  // An empty object is a valid result with no content and is_error false.
  EXPECT_TRUE(DecodeCallResult(base::Json::object()));
  // One wrong type at each level: the result itself, the content list, a field of a record and the
  // error flag.
  for (const char* bad :
       {R"([])", R"({"content":{}})", R"({"content":[{"text":5}]})", R"({"isError":"yes"})"}) {
    auto r = DecodeCallResult(base::Json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().Message(), StartsWith("解析 tools/call 结果: "));
  }
}

}  // namespace
}  // namespace qx::mcp
