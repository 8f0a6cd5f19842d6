/*
 * Checks the scripted provider in two ways: linked into the test, and as a separate program
 * started from a script file. Both tests send real HTTP requests over loopback through Post and
 * Get, then compare the replies, and the requests the provider recorded, with the script. The
 * order of requests matters, because each chat request uses up one queued reply before the
 * fallback applies.
 */
#include "base/json_value.h"
#include "testing/fakeprovider/fake_provider.h"

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http_client.h"
#include "base/process.h"
#include "base/strings.h"

namespace qx::fake {
namespace {

base::HttpResponse Post(const std::string& url, const std::string& body) {
  base::HttpClient http;
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  auto resp = http.Do(base::Background(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  // A transport failure is reported above, and the empty response lets the caller's own checks
  // fail without dereferencing an error.
  return resp ? *resp : base::HttpResponse{};
}

base::HttpResponse Get(const std::string& url) {
  base::HttpClient http;
  base::HttpRequest req;
  req.url = url;
  auto resp = http.Do(base::Background(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : base::HttpResponse{};
}

// The streams look like a provider's: role chunk, deltas, finish chunk,
// usage chunk with empty choices, [DONE].
TEST(FakeProvider, StreamShape) {
  Provider p;
  ASSERT_TRUE(p.Start());
  p.Enqueue(Reply().Content("a").ToolCall(0, "c1", "ls", "{}").Usage(3, 2));
  auto resp = Post(p.BaseURL() + "/chat/completions", R"({"model":"m","stream":true})");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "text/event-stream");
  std::vector<std::string> lines;
  for (const auto& l : base::Split(resp.body, "\n")) {
    // Blank lines only separate the events of the stream, so dropping them leaves one line per
    // event.
    if (!l.empty()) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 6u) << resp.body;
  EXPECT_NE(lines[0].find(R"("delta":{"role":"assistant","content":""})"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("delta":{"content":"a"})"), std::string::npos);
  EXPECT_NE(
      lines[2].find(
          R"("tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}}])"),
      std::string::npos);
  // The script sets no finish reason; "tool_calls" follows from the reply holding a tool call.
  EXPECT_NE(lines[3].find(R"("delta":{},"logprobs":null,"finish_reason":"tool_calls")"),
            std::string::npos);
  // The total is computed, not scripted: 3 + 2 = 5.
  EXPECT_NE(
      lines[4].find(
          R"("choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})"),
      std::string::npos);
  EXPECT_EQ(lines[5], "data: [DONE]");

  // Out of script: a 400 that says so.
  resp = Post(p.BaseURL() + "/chat/completions", R"({"model":"m"})");
  EXPECT_EQ(resp.status, 400);
  EXPECT_NE(resp.body.find("no scripted reply left"), std::string::npos);
  // The refused request is recorded too, hence 2.
  EXPECT_EQ(p.ChatRequests().size(), 2u);
}

TEST(FakeProvider, ProgramServesAScriptAndRecords) {
  const char* bin = std::getenv("QX_BIN_DIR");
  if (bin == nullptr) GTEST_SKIP() << "QX_BIN_DIR not set (run through ctest)";
  char tmpl[] = "/tmp/qx-fake-XXXXXX";
  // mkdtemp fills in the X's in place, so the template must be a writable array.
  std::string dir = mkdtemp(tmpl);
  std::string script = dir + "/script.json";
  ASSERT_TRUE(base::WriteFileAtomic(
      script, R"({"replies":["hello"],"models":["b","a"],"default":{"status":503,"body":"busy"}})",
      0644));
  base::Command cmd;
  cmd.program = std::string(bin) + "/fake-provider";
  cmd.args = {script};
  cmd.std_out = base::Stdio::Pipe();
  auto proc = base::Process::Start(std::move(cmd));
  ASSERT_TRUE(proc) << proc.error().Message();
  std::string url;
  char c;
  // Reads byte by byte up to the newline. The program keeps running after it prints its URL, so
  // waiting for end of file would hang.
  while (true) {
    auto n = base::ReadCtx(base::Background(), proc->StdoutFd(), &c, 1);
    ASSERT_TRUE(n);
    if (*n == 0 || c == '\n') break;
    url += c;
  }
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

  auto resp = Post(url + "/chat/completions", R"({"model":"m"})");
  EXPECT_NE(resp.body.find(R"("content":"hello")"), std::string::npos) << resp.body;
  // "hello" was the only queued reply, so this request gets the default.
  EXPECT_EQ(Post(url + "/chat/completions", "{}").status, 503);
  EXPECT_NE(Get(url + "/models").body.find(R"("id":"b")"), std::string::npos);
  // Drops the 3 characters of "/v1", since the control routes sit at the root.
  std::string root = url.substr(0, url.size() - 3);
  auto recorded = base::JsonParse(Get(root + "/_fake/requests").body);
  ASSERT_TRUE(recorded);
  // Two posts and the models request make 3; the control request itself is not recorded.
  ASSERT_EQ(recorded->size(), 3u);
  EXPECT_EQ((*recorded)[0]["body"]["model"], "m");
  EXPECT_EQ((*recorded)[2]["path"], "/v1/models");

  // SIGTERM ends the program's wait, after which it stops the provider and returns 0.
  ASSERT_TRUE(proc->Signal(SIGTERM));
  auto st = proc->Wait(base::Background());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace qx::fake
