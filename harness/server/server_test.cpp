/*
 * Drives the HTTP service end to end: a fixture serves a Server on a free loopback port, points
 * its model client at a scripted provider, and the tests check statuses, JSON bodies, event
 * streams and files on disk. A test queues the provider's replies before the request that consumes
 * them, then checks the answer and, where it matters, what the provider was sent. The data folder
 * and the provider outlive a Stop and Start within one test, so a restarted Server finds the
 * earlier conversations. Tests that need no server call the id, token, event queue and bridge code
 * directly.
 */
#include "harness/server/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json_value.h"
#include "harness/plugin/plugin.h"
#include "harness/server/api.h"
#include "harness/server/bridge.h"
#include "harness/tools/fs_testutil.h"
#include "testing/fakeprovider/fake_provider.h"

namespace qx::server {
namespace {

using ::testing::HasSubstr;
using tools::testutil::TempDir;
using Json = base::Json;

// A harness home of the program's own: no settings file, no plugins.
class Home : public ::testing::Environment {
 public:
  // Runs once, before the first test. The last argument of setenv makes it replace a value
  // inherited from the shell, so the tests do not depend on the folder of whoever runs them.
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    ::setenv("KIV_HOME", home_->path().c_str(), 1);
  }
  // The shared plugin state is closed while the folder still exists; resetting home_ first would
  // take the folder away under it.
  void TearDown() override {
    plugin::Manager::CloseShared();
    home_.reset();
  }

 private:
  std::unique_ptr<TempDir> home_;
};
// Runs during static initialization, which is early enough for GoogleTest to call SetUp before the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new Home);

// The defaults are also what Call returns when no answer arrived: status 0 equals no HTTP status,
// so a later status check fails plainly.
struct Answer {
  int status = 0;
  std::string body;
  // A body that is not JSON becomes null instead of dereferencing an empty result, so a test can
  // go on to compare and report.
  Json json() const {
    auto j = base::JsonParse(body);
    return j ? *j : Json(nullptr);
  }
};

// A served Server on a loopback port, talking to a scripted provider.
class ServerTest : public ::testing::Test {
 protected:
  // The provider has to be up first, because Start copies its address into the client factory.
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    Start();
  }
  void TearDown() override { Stop(); }

  // May be called again after Stop to serve the same data folder with other options. It overwrites
  // data_dir and client_factory whatever the caller set; the remaining options pass through, apart
  // from an empty token, which is filled in here.
  void Start(Options opts = {}) {
    opts.data_dir = data_.path();
    if (opts.token.empty() && use_token_) opts.token = "secret-token";
    // Copied to a local so that the factory captures a string of its own and holds no pointer to
    // the fixture; the Server keeps the factory and can call it after Start has returned.
    std::string base_url = provider_.BaseURL();
    opts.client_factory = [base_url]() -> base::Result<std::shared_ptr<llm::Client>> {
      return llm::NewClient("fake", base_url, "k", "fake-model");
    };
    auto s = Server::New(std::move(opts));
    ASSERT_TRUE(s) << s.error().Message();
    srv_ = std::move(*s);
    http_ = std::make_unique<base::HttpServer>();
    // The routes must be installed before the listener starts. Port 0 lets the system pick a free
    // port, so parallel runs do not collide; URL reads the real address back from http_.
    srv_->Register(*http_);
    ASSERT_TRUE(http_->Start("127.0.0.1:0"));
  }
  // The listener is shut down first so that no request arrives while the Server closes, and http_
  // is destroyed before srv_ because its routes lead into the Server. After a Stop both pointers
  // are null, so the call from TearDown does nothing more.
  void Stop() {
    if (http_) (void)http_->Shutdown(base::Background());
    if (srv_) srv_->Close();
    http_.reset();
    srv_.reset();
  }

  std::string URL(std::string_view path) const {
    return "http://" + http_->Addr() + std::string(path);
  }

  // Without `auth` the request carries the Server's valid token. An empty string is different: it
  // sends an Authorization field with no value, which is how a test asks to be refused.
  Answer Call(std::string method, std::string_view path, std::string body = {},
              std::optional<std::string> auth = std::nullopt) {
    base::HttpRequest r;
    r.method = std::move(method);
    r.url = URL(path);
    r.body = std::move(body);
    r.headers.emplace_back("Authorization", auth ? *auth : "Bearer " + srv_->Token());
    r.headers.emplace_back("Content-Type", "application/json");
    auto got = client_.Do(base::Background(), r);
    // Records the failure without ending the test; the caller then gets the default Answer with
    // status 0.
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    if (!got) return {};
    return {got->status, got->body};
  }
  Answer Create(const Json& body) { return Call("POST", "/v1/responses", base::JsonWrite(body)); }

  // The events of a streamed create, parsed, and whether [DONE] ended it.
  std::vector<Json> Stream(const Json& body, bool* done = nullptr) {
    Json b = body;
    b["stream"] = true;
    // Call returns only when the whole response has been read, so the events are taken apart after
    // the stream has ended, and a test sees their order but not their timing.
    Answer a = Create(b);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<Json> events;
    size_t pos = 0;
    // Events are separated by a blank line. For "event: a\ndata: {}\n\n" the block is "event:
    // a\ndata: {}", and pos moves two bytes past its end to the next event.
    while (pos < a.body.size()) {
      size_t end = a.body.find("\n\n", pos);
      // A last block without its blank line is still read: end becomes the body's size, pos goes
      // past it and the loop stops.
      if (end == std::string::npos) end = a.body.size();
      std::string block = a.body.substr(pos, end - pos);
      pos = end + 2;
      // Blocks without data are skipped. Otherwise everything after the six characters of "data: "
      // counts as the payload, so the field is expected on one line and last in its block.
      size_t d = block.find("data: ");
      if (d == std::string::npos) continue;
      std::string data = block.substr(d + 6);
      // The end marker is not JSON and must be caught before the parse. Reading goes on after it,
      // so an event sent too late would still show up in the result.
      if (data == "[DONE]") {
        if (done) *done = true;
        continue;
      }
      auto j = base::JsonParse(data);
      EXPECT_TRUE(j) << data;
      if (j) events.push_back(*j);
    }
    return events;
  }

  // Declared before srv_ and http_, so the provider and the data folder are destroyed after them.
  // Stop touches neither, which is what lets a test restart the service on the same files.
  fake::Provider provider_;
  TempDir data_;
  bool use_token_ = true;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<base::HttpServer> http_;
  base::HttpClient client_;
};

// ---------------------------------------------------------------------------
// Ids and tokens

TEST(Ids, ParseRespID) {
  // Sixteen lower-case hex digits, the form the accepted rows use; the rows with upper-case
  // letters or a seventeenth digit must fail.
  const std::string conv = "0123456789abcdef";
  struct Case {
    std::string text;
    int64_t seq;  // 0: malformed
  } cases[] = {
      {"resp_" + conv + "_0001", 1},
      {"resp_" + conv + "_10000", 10000},
      {"resp_" + conv + "_0000", 0},
      {"resp_" + conv + "_0001_2", 0},
      {"resp_" + conv + "_", 0},
      {"resp_0123456789ABCDEF_0001", 0},
      {"resp_../../etc_0001", 0},
      {"resp_" + conv + "0_0001", 0},
      {"resp_" + conv + "_+001", 0},
      {"resp_" + conv + "_99999999999999999999", 0},
      {"xresp_" + conv + "_0001", 0},
  };
  // Sequence numbers start at 1, which frees 0 to mark the malformed rows. The row of twenty nines
  // is larger than an int64_t can hold and has to be refused, not wrapped or clamped.
  for (const auto& c : cases) {
    auto r = ParseRespID(c.text);
    if (c.seq == 0) {
      EXPECT_FALSE(r) << c.text;
      // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
      if (!r) {
        EXPECT_EQ(r.error().Message(), "malformed response id");
      }
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->conversation, conv);
      EXPECT_EQ(r->seq, c.seq);
      // Formatting must give back the same text: 1 is padded to "0001", while 10000 keeps its five
      // digits, so four is a minimum width and not a limit.
      EXPECT_EQ(FormatRespID(conv, c.seq), c.text);
    }
  }
}

// The rows share one path, and the file is removed at the start of each, so a token made for one
// row cannot be read by the next.
TEST(Token, LoadOrCreate) {
  TempDir dir;
  std::string path = dir.Join("token");
  struct Case {
    std::optional<std::string> content;  // absent: no file
    std::string want;                    // empty: a fresh token
  } cases[] = {{std::nullopt, ""}, {"", ""}, {"  \n", ""}, {"abc\n", "abc"}, {"abc", "abc"}};
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    // Written with mode 0644 on purpose. For the blank rows this file is then replaced, and the
    // mode check below shows that the new one does not inherit the wider permissions.
    if (c.content) {
      ASSERT_TRUE(base::WriteFileAtomic(path, *c.content, 0644));
    }
    auto t = LoadOrCreateToken(path);
    ASSERT_TRUE(t);
    // A file with content is used as it is apart from the white space around it: "abc\n" and "abc"
    // both give "abc".
    if (!c.want.empty()) {
      EXPECT_EQ(*t, c.want);
      continue;
    }
    // A blank file counts as no token, so those rows get a fresh one too.
    EXPECT_EQ(t->size(), 48u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    // The file holds exactly the returned token with no newline added, so the next start reads the
    // same value.
    EXPECT_EQ(*base::ReadFile(path), *t);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Calls Authorized directly, because HTTP strips white space around a header value and the padded
// rows could not be tested over the wire.
TEST(Guard, ComparesTheWholeValue) {
  struct Case {
    std::string_view header;
    bool want;
  } cases[] = {
      {"Bearer tok", true},  {"Bearer tok ", false}, {" Bearer tok", false},
      {"Bearer to", false},  {"bearer tok", false},  {"tok", false},
      {"", false},           {"Bearer tokk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Authorized(c.header, "tok"), c.want) << c.header;
}

// The same guard seen through a real request. The last row repeats the token after a space, so a
// comparison of the prefix alone would let it in.
TEST_F(ServerTest, GuardChecksTheWholeHeader) {
  struct Case {
    std::optional<std::string> auth;
    int want;
  } cases[] = {
      {"Bearer secret-token", 200}, {"", 401}, {"Bearer secret-tokeN", 401},
      {"secret-token", 401},        {"Bearer ", 401}, {"Bearer secret-token secret-token", 401},
  };
  for (const auto& c : cases) {
    Answer a = Call("GET", "/v1/health", "", c.auth);
    EXPECT_EQ(a.status, c.want) << *c.auth;
    if (c.want == 200) {
      // The exact bytes are compared, including the newline after the JSON.
      EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
    }
    if (c.want == 401) {
      EXPECT_EQ(a.json()["error"]["message"], "missing or invalid bearer token");
      EXPECT_TRUE(a.json()["error"]["param"].is_null());
    }
  }
}

// Ids become folder names: every route refuses anything but the exact forms
// before a file is touched.
TEST_F(ServerTest, IdsAreValidatedOnEveryRoute) {
  // The percent forms decode to "..", "/" and a NUL byte. The others are wrong by one property
  // each: upper case, seventeen digits, fifteen digits, and a "g" that is no hex digit.
  const std::vector<std::string> bad_conv = {
      "..", "%2e%2e", "..%2f..%2fetc", "0123456789ABCDEF", "0123456789abcdef0",
      "0123456789abcde", "abc%00def01234567", "0123456789abcdeg",
  };
  // Here the conversation part or the sequence part is at fault: path pieces, upper case, sequence
  // 0, a NUL byte, a second suffix, and a name of 300 letters.
  const std::vector<std::string> bad_resp = {
      "..", "resp_..%2f..%2fx_0001", "resp_0123456789ABCDEF_0001",
      "resp_0123456789abcdef_0000", "resp_0123456789abcdef_1%00", "resp_0123456789abcdef_1_2",
      "resp_" + std::string(300, 'a') + "_0001",
  };
  for (const auto& id : bad_conv) {
    for (auto [method, suffix] : std::vector<std::pair<std::string, std::string>>{
             {"GET", ""}, {"GET", "/items"}, {"DELETE", ""}, {"PUT", "/policy"}}) {
      Answer a = Call(method, "/v1/conversations/" + id + suffix, "{\"policy\":\"off\"}");
      // Both statuses count as a refusal: the path may match no route, or the handler may reject
      // the id.
      EXPECT_TRUE(a.status == 404 || a.status == 400) << method << " " << id << " " << a.status;
    }
  }
  for (const auto& id : bad_resp) {
    // Dividing by 100 accepts the whole 4xx range but neither a success nor a 500.
    EXPECT_EQ(Call("GET", "/v1/responses/" + id).status / 100, 4) << id;
    EXPECT_EQ(Call("POST", "/v1/responses/" + id + "/cancel").status / 100, 4) << id;
    // In a JSON body the percent signs are not decoded and no route matching comes first, so this
    // check can insist on 400 and on the parameter's name.
    Answer a = Create(Json{{"input", "x"}, {"previous_response_id", id}});
    EXPECT_EQ(a.status, 400) << id;
    EXPECT_EQ(a.json()["error"]["param"], "previous_response_id");
  }
  // A well-formed id of a conversation that does not exist is unknown.
  Answer a = Call("GET", "/v1/responses/resp_0123456789abcdef_0001");
  // 404 and not 400, because the form of the id is right and only the lookup fails.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json()["error"]["message"], "unknown session 0123456789abcdef");
  // Nothing was created: the data folder holds the empty conversations folder only.
  EXPECT_TRUE(base::IsDir(data_.Join("conversations")));
  EXPECT_FALSE(base::PathExists(data_.Join("conversations/..")) &&
               base::PathExists(data_.Join("etc")));
  EXPECT_EQ(Call("GET", "/v1/conversations").json()["data"].size(), 0u);
}

// ---------------------------------------------------------------------------
// Records and streams

TEST_F(ServerTest, RecordCarriesEveryKey) {
  // The three numbers are input, output and cached tokens: 10 and 3 give the total of 13 checked
  // below, and 2 returns as cached_tokens. Reasoning tokens are not given and must still be
  // reported, as 0. The two pieces of content have to arrive joined as "Hello".
  provider_.Enqueue(fake::Reply().Content("Hel").Content("lo").Usage(10, 3, 2));
  Answer a = Create(Json{{"input", "hi"}, {"temperature", 0.5}, {"metadata", {{"k", "v"}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  Json r = a.json();
  // Only presence is tested here, since a key without a value must be written too, not left out.
  for (const char* key :
       {"id", "object", "created_at", "completed_at", "status", "incomplete_details", "model",
        "previous_response_id", "instructions", "output", "error", "tools", "tool_choice",
        "truncation", "parallel_tool_calls", "text", "top_p", "temperature", "presence_penalty",
        "frequency_penalty", "top_logprobs", "reasoning", "usage", "max_output_tokens",
        "max_tool_calls", "store", "background", "service_tier", "metadata", "safety_identifier",
        "prompt_cache_key", "kiv:session_id"}) {
    EXPECT_TRUE(r.contains(key)) << key;
  }
  EXPECT_EQ(r["status"], "completed");
  // Fields the request left out come back with their defaults, such as "auto" and a top_p of 1,
  // next to the temperature and metadata it did send.
  EXPECT_EQ(r["tool_choice"], "auto");
  EXPECT_EQ(r["temperature"], 0.5);
  EXPECT_EQ(r["top_p"], 1);
  EXPECT_EQ(r["text"], (Json{{"format", {{"type", "text"}}}}));
  EXPECT_EQ(r["metadata"], (Json{{"k", "v"}}));
  EXPECT_EQ(r["usage"]["input_tokens"], 10);
  EXPECT_EQ(r["usage"]["total_tokens"], 13);
  EXPECT_EQ(r["usage"]["input_tokens_details"]["cached_tokens"], 2);
  EXPECT_EQ(r["usage"]["output_tokens_details"]["reasoning_tokens"], 0);
  ASSERT_EQ(r["output"].size(), 1u);
  EXPECT_EQ(r["output"][0]["content"][0],
            (Json{{"type", "output_text"}, {"text", "Hello"}, {"annotations", Json::array()},
                  {"logprobs", Json::array()}}));
  std::string id = r["id"];
  // The first response of a new conversation has sequence 1, and its id is built from the
  // conversation's id, so either can be checked from the other.
  EXPECT_EQ(id, FormatRespID(r["kiv:session_id"].get<std::string>(), 1));
  // The snapshot is what retrieval answers.
  Answer got = Call("GET", "/v1/responses/" + id);
  EXPECT_EQ(got.json(), r);
  // meta.json is private to the user.
  struct stat st {};
  ASSERT_EQ(::stat(data_.Join("conversations/" + r["kiv:session_id"].get<std::string>() +
                              "/meta.json")
                       .c_str(),
                   &st),
            0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServerTest, StreamNumbersEventsAndWritesZeroIndexes) {
  // Reasoning comes before the text, so it becomes output item 0 and the message item 1. The two
  // pieces of content must end up in one message.
  provider_.Enqueue(fake::Reply()
                        .Reasoning("think")
                        .Content("Hi")
                        .Content(" there")
                        .Usage(5, 2));
  bool done = false;
  auto events = Stream(Json{{"input", "hi"}}, &done);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(done);
  EXPECT_EQ(events.front()["type"], "response.created");
  EXPECT_EQ(events[1]["type"], "response.in_progress");
  int finals = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    // Numbers rise by exactly one, with no gap or repeat. The starting value is left open.
    if (i > 0) {
      EXPECT_EQ(events[i]["sequence_number"].get<int64_t>(),
                events[i - 1]["sequence_number"].get<int64_t>() + 1);
    }
    std::string type = events[i]["type"];
    if (type == "response.completed" || type == "response.failed" ||
        type == "response.incomplete" || type == "response.cancelled") {
      // A final event must be the last one in the stream. The count, checked after the loop,
      // catches a stream with none or with two.
      ++finals;
      EXPECT_EQ(i, events.size() - 1);
    }
    if (type.find("content_part") != std::string::npos ||
        type.find("output_text") != std::string::npos) {
      // These check for the key itself, because an index of 0 is easily dropped as a default value
      // and a client would then not know where the piece belongs.
      EXPECT_TRUE(events[i].contains("content_index")) << type;
      EXPECT_TRUE(events[i].contains("output_index")) << type;
    }
    if (type.find("reasoning_summary") != std::string::npos) {
      EXPECT_TRUE(events[i].contains("summary_index")) << type;
      // The reasoning was sent first, so its events point at item 0.
      EXPECT_EQ(events[i]["output_index"], 0) << type;
    }
    if (type == "response.output_item.added") {
      EXPECT_TRUE(events[i].contains("output_index"));
    }
  }
  EXPECT_EQ(finals, 1);
  const Json& fin = events.back()["response"];
  ASSERT_EQ(fin["output"].size(), 2u);
  EXPECT_EQ(fin["output"][0]["type"], "reasoning");
  EXPECT_EQ(fin["output"][1]["content"][0]["text"], "Hi there");
  EXPECT_EQ(fin["usage"]["output_tokens"], 2);
}

// A client that stops reading: the turn's thread never waits for it; once
// the unsent events pass the queue's limit the stream is cut and the turn
// ends cancelled.
TEST_F(ServerTest, ClientThatStopsReadingIsCut) {
  Stop();
  Options o;
  // 256 KiB, against a reply of 40000 pieces of 400 bytes, which is 16,000,000 bytes of text
  // before any event framing. The queue must therefore overflow once the socket stops draining.
  o.stream_queue_limit = 256 << 10;
  Start(o);
  provider_.Enqueue(fake::Reply().Repeat(40000, fake::Reply().Content(std::string(400, 'x'))));
  // A raw socket is needed because the fixture's client reads a response to its end, while this
  // test must stop in the middle.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A small receive buffer makes unread data back up into the server soon. It is set before
  // connect so that it applies from the start of the connection.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(http_->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string body = R"({"input":"flood","stream":true})";
  std::string req = "POST /v1/responses HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                    srv_->Token() + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
  // would end the test program.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Read only up to the conversation's id, then stop reading.
  std::string got;
  constexpr std::string_view kKey = "\"kiv:session_id\":\"";
  // A read can end in the middle of the id, so the loop goes on until the 18 characters of the key
  // and the 16 digits after it are there. The test for npos comes first, which keeps the addition
  // from using it as an offset.
  while (got.find(kKey) == std::string::npos || got.size() < got.find(kKey) + kKey.size() + 16) {
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, n);
  }
  std::string conv = got.substr(got.find(kKey) + kKey.size(), 16);
  // The snapshot is written once the turn has ended.
  Answer rec;
  // Polls for at least 30 seconds (600 times 50 ms) before giving up. An answer other than 200
  // also means waiting on.
  for (int i = 0; i < 600; ++i) {
    rec = Call("GET", "/v1/responses/" + FormatRespID(conv, 1));
    if (rec.status == 200 && rec.json()["status"] != "in_progress") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The socket is still open at this point, so the cancellation comes from the full queue and not
  // from a closed connection. The message is cut to 300 characters because the record can hold a
  // great deal of text.
  EXPECT_EQ(rec.json()["status"], "cancelled") << rec.body.substr(0, 300);
  ::close(fd);
}

TEST_F(ServerTest, ToolCallEventsInOrder) {
  // The arguments arrive in two fragments joined by index 0; the second repeats neither the id nor
  // the name. Each fragment accounts for one args_delta in the expected list.
  provider_.Enqueue(fake::Reply()
                        .ToolCall(0, "call_1", "glob", "{\"pattern\":")
                        .ToolCall(0, "", "", "\"*.none\"}"));
  // Answers the second request, which the turn makes by itself once the tool has run.
  provider_.Enqueue(fake::Reply::Text("Done"));
  auto events = Stream(Json{{"input", "look"}});
  std::vector<std::string> tool_types;
  for (const auto& e : events) {
    std::string t = e["type"];
    // rfind with position 0 is a test for a prefix. The general "done" event is kept only for the
    // tool call, since the message item that follows has one of its own.
    if (t.rfind("kiv:tool_call", 0) == 0 ||
        (t == "response.output_item.done" && e["item"]["type"] == "kiv:tool_call")) {
      tool_types.push_back(t);
    }
  }
  EXPECT_EQ(tool_types,
            (std::vector<std::string>{"kiv:tool_call.args_delta", "kiv:tool_call.args_delta",
                                      "kiv:tool_call.in_progress", "kiv:tool_call.completed",
                                      "response.output_item.done"}));
  const Json& out = events.back()["response"]["output"];
  // Both rounds with the model belong to one response: the tool call first, then the message.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["type"], "kiv:tool_call");
  EXPECT_EQ(out[0]["status"], "completed");
  EXPECT_EQ(out[0]["input"], "{\"pattern\":\"*.none\"}");
  EXPECT_EQ(out[1]["content"][0]["text"], "Done");
}

TEST_F(ServerTest, ConversationContinuesAndRefusesForks) {
  provider_.Enqueue(fake::Reply::Text("one"));
  provider_.Enqueue(fake::Reply::Text("two"));
  Json r1 = Create(Json{{"input", "first"}}).json();
  Answer a2 = Create(Json{{"input", "second"}, {"previous_response_id", r1["id"]}});
  ASSERT_EQ(a2.status, 200) << a2.body;
  Json r2 = a2.json();
  EXPECT_EQ(r2["previous_response_id"], r1["id"]);
  EXPECT_EQ(r2["kiv:session_id"], r1["kiv:session_id"]);
  // The model saw the whole conversation.
  auto reqs = provider_.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // The client sent only the new input and an id, so the earlier input and the first answer in
  // this request come from the stored history.
  EXPECT_THAT(reqs[1].body, HasSubstr("first"));
  EXPECT_THAT(reqs[1].body, HasSubstr("one"));
  // The first response already has a successor, so continuing from it would branch the
  // conversation. The refusal names the current tail, which tells a client where it can continue.
  Answer fork = Create(Json{{"input", "again"}, {"previous_response_id", r1["id"]}});
  EXPECT_EQ(fork.status, 409);
  EXPECT_THAT(fork.json()["error"]["message"].get<std::string>(),
              HasSubstr("is not the latest response (chain tail is " +
                        r2["id"].get<std::string>() + ")"));
}

TEST_F(ServerTest, SecondTurnWhileOneRunsIs409) {
  provider_.Enqueue(fake::Reply::Text("a"));
  Json r1 = Create(Json{{"input", "first"}}).json();
  // The delay keeps the turn running long enough for the second request to meet it.
  provider_.Enqueue(fake::Reply().DelayMs(1500).Content("slow"));
  std::thread first([&] { Create(Json{{"input", "slow"}, {"previous_response_id", r1["id"]}}); });
  // Wait until the first turn holds the conversation.
  std::string conv = r1["kiv:session_id"];
  // Waits for at least 2 seconds (200 times 10 ms). Without it the second request could arrive
  // first and be the one that runs.
  for (int i = 0; i < 200 && !Call("GET", "/v1/conversations/" + conv).json()["running"].get<bool>();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The tail is read while the turn runs, because the check for forks also answers 409. Using the
  // current tail leaves the running turn as the reason for the refusal.
  std::string tail = Call("GET", "/v1/conversations/" + conv).json()["last_response_id"];
  Answer second = Create(Json{{"input", "x"}, {"previous_response_id", tail}});
  EXPECT_EQ(second.status, 409);
  EXPECT_THAT(second.json()["error"]["message"].get<std::string>(),
              HasSubstr("a turn is already running in this session"));
  // Must be joined before the locals the thread refers to go away; destroying a joinable
  // std::thread would end the program.
  first.join();
}

TEST_F(ServerTest, HistoryTruncation) {
  provider_.Enqueue(fake::Reply::Text("one"));
  Json r1 = Create(Json{{"input", "first"}}).json();
  std::string conv = r1["kiv:session_id"];
  ASSERT_EQ(Call("GET", "/v1/conversations/" + conv + "/items").json()["data"].size(),
            3u);  // system, user, assistant
  enum Kind { kWhole, kLonger, kMismatch, kPrefix };
  struct Case {
    std::string name;
    Kind kind;
    int status;
    std::string message;
  } cases[] = {
      {"whole", kWhole, 200, ""},
      {"longer", kLonger, 409, "kiv:history: 长度 6 超过当前历史 5 条"},
      {"mismatch", kMismatch, 409, "kiv:history: 第 2 条与当前历史不一致（必须是当前历史的前缀）"},
      {"prefix", kPrefix, 200, ""},
  };
  std::string tail = r1["id"];
  // The rows depend on their order. The first starts from 3 messages and adds a user and an
  // assistant message, so "longer" sends 6 against 5. A refused row adds nothing, so "mismatch"
  // also meets 5. It changes index 1, which the message counts from one and reports as item 2.
  for (const auto& c : cases) {
    Json items = Call("GET", "/v1/conversations/" + conv + "/items").json()["data"];
    Json history = items;
    if (c.kind == kLonger) history.push_back(items.back());
    if (c.kind == kMismatch) history[1]["content"] = "other";
    if (c.kind == kPrefix) history = Json::array({items[0]});
    // Refused rows leave their reply in the queue. The text is the same in each row, so it does
    // not matter which one a later row consumes.
    provider_.Enqueue(fake::Reply::Text("ok"));
    Answer a = Create(Json{{"input", "next"}, {"previous_response_id", tail}, {"kiv:history", history}});
    EXPECT_EQ(a.status, c.status) << c.name << a.body;
    if (c.status == 200) {
      // Only a successful row moves the tail; after a refusal the next row continues from the same
      // response.
      tail = a.json()["id"];
    } else {
      EXPECT_EQ(a.json()["error"]["message"], c.message) << c.name;
      EXPECT_EQ(a.json()["error"]["param"], "kiv:history");
    }
  }
  // After the prefix cut the model saw only the system message and "next".
  auto last = provider_.ChatRequests().back().Json();
  EXPECT_EQ(last["messages"].size(), 2u);
}

// ---------------------------------------------------------------------------
// Paused turns

TEST_F(ServerTest, QuestionPausesAndResumes) {
  provider_.Enqueue(fake::Reply().ToolCall(
      0, "call_q", "ask_user_question",
      R"({"questions":[{"id":"q1","question":"Which colour?","options":[{"label":"red"},{"label":"blue"}]}]})"));
  // Stays queued while the turn is paused and is consumed only when the answer resumes it.
  provider_.Enqueue(fake::Reply::Text("blue it is"));
  auto events = Stream(Json{{"input", "ask me"}});
  const Json& rec = events.back()["response"];
  EXPECT_EQ(rec["status"], "incomplete");
  EXPECT_EQ(rec["incomplete_details"]["reason"], "kiv:input_required");
  ASSERT_EQ(rec["incomplete_details"]["kiv_requests"].size(), 1u);
  EXPECT_EQ(rec["incomplete_details"]["kiv_requests"][0]["kind"], "question");
  bool input_required = false;
  for (const auto& e : events) input_required |= e["type"] == "kiv:input_required";
  EXPECT_TRUE(input_required);

  std::string id = rec["id"];
  // The call_id ties the result to the paused tool call, and the answers are keyed by the
  // question's own id, "q1".
  Json result = {{"type", "kiv:input_result"}, {"call_id", "call_q"}, {"answers", {{"q1", "blue"}}}};
  // Plain input while paused, and resume results mixed with a message, are refused.
  Answer plain = Create(Json{{"input", "hello"}, {"previous_response_id", id}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_THAT(plain.json()["error"]["message"].get<std::string>(), HasSubstr("paused awaiting"));
  Answer mixed = Create(Json{
      {"input", Json::array({result, {{"type", "message"}, {"role", "user"}, {"content", "x"}}})},
      {"previous_response_id", id}});
  EXPECT_EQ(mixed.status, 400);
  EXPECT_THAT(mixed.json()["error"]["message"].get<std::string>(), HasSubstr("must only contain"));

  // The two refused requests left the pause as it was, so the same id can still be resumed, now
  // with nothing but the result.
  Answer resumed = Create(Json{{"input", Json::array({result})}, {"previous_response_id", id}});
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(resumed.json()["status"], "completed");
  // The answer has to reach the model as the outcome of its tool call, so the last request
  // contains it.
  EXPECT_THAT(provider_.ChatRequests().back().body, HasSubstr("blue"));
  // Not paused any more: resume results are refused.
  Answer stray = Create(Json{{"input", Json::array({result})},
                              {"previous_response_id", resumed.json()["id"]}});
  // The same result that was valid a moment ago is refused, because the latest response is
  // completed and waits for nothing.
  EXPECT_EQ(stray.status, 400);
  EXPECT_THAT(stray.json()["error"]["message"].get<std::string>(), HasSubstr("no paused tool calls"));
}

TEST_F(ServerTest, ClientToolRoundTrip) {
  Json tools = Json::array({{{"type", "function"},
                             {"name", "get_weather"},
                             {"description", "weather"},
                             {"parameters", {{"type", "object"}}}}});
  provider_.Enqueue(fake::Reply().ToolCall(0, "call_w", "get_weather", "{\"city\":\"Oslo\"}"));
  provider_.Enqueue(fake::Reply::Text("It is sunny"));
  Answer a = Create(Json{{"input", "weather?"}, {"tools", tools}});
  ASSERT_EQ(a.status, 200) << a.body;
  Json r = a.json();
  // A call to a client's tool ends the response as completed, unlike the question tool, which
  // leaves it incomplete. The client runs the tool and sends the output as the input of the next
  // request.
  EXPECT_EQ(r["status"], "completed");
  bool found = false;
  for (const auto& it : r["output"]) {
    if (it["type"] == "function_call") {
      found = true;
      EXPECT_EQ(it["call_id"], "call_w");
      EXPECT_EQ(it["arguments"], "{\"city\":\"Oslo\"}");
    }
  }
  EXPECT_TRUE(found) << r.dump();
  EXPECT_THAT(provider_.ChatRequests()[0].body, HasSubstr("get_weather"));
  // The output is matched by call_id, and the tool's definition need not be sent again.
  Answer b = Create(Json{{"input", Json::array({{{"type", "function_call_output"},
                                                  {"call_id", "call_w"},
                                                  {"output", "sunny"}}})},
                         {"previous_response_id", r["id"]}});
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.json()["output"].back()["content"][0]["text"], "It is sunny");
  // A client tool named like a built-in one is refused.
  Answer clash = Create(Json{{"input", "x"},
                             {"previous_response_id", b.json()["id"]},
                             {"tools", Json::array({{{"type", "function"}, {"name", "bash"}}})}});
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(clash.json()["error"]["param"], "tools");
}

// ---------------------------------------------------------------------------
// Errors, background, webhook, endpoints, restart

TEST_F(ServerTest, CreateErrorRows) {
  struct Case {
    std::string body;
    int status;
    std::string message;  // substring
    std::string param;
  } cases[] = {
      {"{", 400, "invalid JSON body: ", ""},
      {"{\"input\":\"\"}", 400, "input is required", "input"},
      {"{}", 400, "input is required", "input"},
      {"{\"input\":\"x\",\"stream\":true,\"background\":true}", 400,
       "background and stream cannot be combined", "stream"},
      {R"({"input":[{"type":"message","role":"user","content":[{"type":"input_image","image_url":"http://example.com/a.png"}]}]})",
       400, "input_image only supports data URLs (got \"http://example.com/a.png\")", "input"},
      {R"({"input":[{"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64"}]}]})",
       400, "malformed data URL", "input"},
      {"{\"input\":\"x\",\"previous_response_id\":\"nope\"}", 400,
       "malformed previous_response_id", "previous_response_id"},
  };
  // An empty `param` in a row stands for null in the answer: a body that does not parse has no
  // parameter to name. That row also matches only the fixed start of the message, as the rest
  // comes from the parser. The second image URL has no comma, so it has no data part.
  for (const auto& c : cases) {
    Answer a = Call("POST", "/v1/responses", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_THAT(a.json()["error"]["message"].get<std::string>(), HasSubstr(c.message)) << c.body;
    if (c.param.empty()) {
      EXPECT_TRUE(a.json()["error"]["param"].is_null()) << c.body;
    } else {
      EXPECT_EQ(a.json()["error"]["param"], c.param) << c.body;
    }
  }
}

TEST_F(ServerTest, BackgroundWebhookSigned) {
  // The webhook settings are given when the Server is created, so the one started by SetUp has to
  // be replaced.
  Stop();
  // A receiver that keeps the raw body and the signature.
  std::mutex mu;
  std::condition_variable cv;
  std::string got_body, got_sig;
  // Declared after the mutex, the condition variable and the strings, so it is destroyed before
  // them; its handler refers to all of these from another thread.
  base::HttpServer receiver;
  receiver.Handle("POST /hook", [&](base::ServerRequest& req, base::ResponseWriter& w) {
    // The body is kept as raw bytes, because the signature covers those. Parsing and writing it
    // again could change them and break the comparison.
    auto body = req.ReadBody(1 << 20);
    std::lock_guard lock(mu);
    got_body = body ? *body : "";
    got_sig = std::string(req.Header("X-KIV-Signature"));
    cv.notify_all();
    (void)w.Write(204, "", "");
  });
  ASSERT_TRUE(receiver.Start("127.0.0.1:0"));
  Options o;
  o.webhook_url = "http://" + receiver.Addr() + "/hook";
  o.webhook_secret = "s3cret";
  Start(o);

  // The delay keeps the turn unfinished while the create call answers with "queued".
  provider_.Enqueue(fake::Reply().DelayMs(200).Content("bg done").Usage(4, 2));
  Answer a = Create(Json{{"input", "work"}, {"background", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["status"], "queued");
  std::string id = a.json()["id"];
  {
    std::unique_lock lock(mu);
    // The predicate covers a webhook that arrives before the wait begins, when the notification
    // would otherwise be missed, and it ignores spurious wakeups.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !got_body.empty(); }));
  }
  // The header is "sha256=" followed by the hex HMAC-SHA256 of the exact body, keyed with the
  // secret; a receiver checks it in the same way.
  EXPECT_EQ(got_sig, "sha256=" + base::HmacSha256Hex("s3cret", got_body));
  Json hook = *base::JsonParse(got_body);
  EXPECT_EQ(hook["type"], "turn.settled");
  EXPECT_EQ(hook["response_id"], id);
  EXPECT_EQ(hook["status"], "completed");
  EXPECT_EQ(hook["usage"]["total_tokens"], 6);
  // The record is fetched once, without polling: by the time the webhook is sent, retrieval must
  // already give the final status.
  Answer got = Call("GET", "/v1/responses/" + id);
  EXPECT_EQ(got.json()["status"], "completed");
  // Cancelling a finished response answers its snapshot; an older id is 404.
  EXPECT_EQ(Call("POST", "/v1/responses/" + id + "/cancel").json()["status"], "completed");
  provider_.Enqueue(fake::Reply::Text("again"));
  Json r2 = Create(Json{{"input", "more"}, {"previous_response_id", id}}).json();
  EXPECT_EQ(Call("POST", "/v1/responses/" + id + "/cancel").status, 404);
  (void)receiver.Shutdown(base::Background());
}

TEST_F(ServerTest, CancelBackgroundTurn) {
  // Twenty seconds is far longer than the test needs, so the turn can end in time only by being
  // cancelled.
  provider_.Enqueue(fake::Reply().DelayMs(20000).Content("never"));
  Answer a = Create(Json{{"input", "slow"}, {"background", true}});
  ASSERT_EQ(a.status, 200);
  std::string id = a.json()["id"];
  std::string conv = a.json()["kiv:session_id"];
  // The turn starts on its own after the create call has answered. Waiting for `running`, for at
  // least 5 seconds, ensures that the cancel meets a turn in progress and not a queued one.
  for (int i = 0; i < 500 && !Call("GET", "/v1/conversations/" + conv).json()["running"].get<bool>();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Call("GET", "/v1/responses/" + id).json()["status"], "in_progress");
  Answer c = Call("POST", "/v1/responses/" + id + "/cancel");
  EXPECT_EQ(c.status, 200) << c.body;
  // The answer to the cancel request already shows the settled status, so a client does not have
  // to poll for it.
  EXPECT_EQ(c.json()["status"], "cancelled");
}

TEST_F(ServerTest, ConversationEndpointsAndRestart) {
  TempDir ws;
  provider_.Enqueue(fake::Reply::Text("one"));
  Json r1 = Create(Json{{"input", "first"},
                        {"kiv:session", {{"workspace", ws.path()}, {"host_context", "desk"}}}})
                .json();
  std::string conv = r1["kiv:session_id"];
  provider_.Enqueue(fake::Reply::Text("x"));
  // A workspace that does not exist is no error: the conversation falls back to a folder of its
  // own below its data, as the list shows further down.
  Json other = Create(Json{{"input", "other"}, {"kiv:session", {{"workspace", "/no/such/dir"}}}}).json();
  std::string conv2 = other["kiv:session_id"];

  Json list = Call("GET", "/v1/conversations").json();
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["id"], conv2);  // newest first
  EXPECT_EQ(list["data"][1]["last_response_id"], r1["id"]);
  EXPECT_EQ(list["data"][0]["workspace"], data_.Join("conversations/" + conv2 + "/workspace"));

  Json got = Call("GET", "/v1/conversations/" + conv).json();
  EXPECT_EQ(got["workspace"], ws.path());
  EXPECT_EQ(got["host_context"], "desk");
  EXPECT_EQ(got["running"], false);
  EXPECT_EQ(got["paused"], false);
  // One reply from the model makes one round.
  EXPECT_EQ(got["stats"]["llm"]["Rounds"], 1);

  // An unknown policy is refused by name before a valid one is set, so the second answer also
  // shows that the refusal did no lasting harm.
  Answer bad = Call("PUT", "/v1/conversations/" + conv + "/policy", "{\"policy\":\"read-all\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"]["param"], "policy");
  Answer pol = Call("PUT", "/v1/conversations/" + conv + "/policy", "{\"policy\":\"write-workspace\"}");
  EXPECT_EQ(pol.status, 200) << pol.body;
  EXPECT_EQ(pol.json()["policy"], "write-workspace");

  // Archiving hides a conversation from the single lookup but not from the list, where it keeps
  // its place as the newest and is marked as archived.
  EXPECT_EQ(Call("DELETE", "/v1/conversations/" + conv2).status, 204);
  Answer archived = Call("GET", "/v1/conversations/" + conv2);
  EXPECT_EQ(archived.status, 404);
  EXPECT_EQ(archived.json()["error"]["message"], "session is archived");
  EXPECT_EQ(Call("GET", "/v1/conversations").json()["data"][0]["archived"], true);

  // A restarted service loads the conversation from disk and continues it.
  Stop();
  Start();
  provider_.Enqueue(fake::Reply::Text("two"));
  Answer next = Create(Json{{"input", "second"}, {"previous_response_id", r1["id"]}});
  ASSERT_EQ(next.status, 200) << next.body;
  // The count goes on from the stored conversation: the first response was 1, so this one is 2.
  // Starting again at 1 would reuse an id the client already holds.
  EXPECT_EQ(next.json()["id"], FormatRespID(conv, 2));
  EXPECT_THAT(provider_.ChatRequests().back().body, HasSubstr("first"));
  // The archived state comes from disk too, so it survives the restart.
  EXPECT_EQ(Call("GET", "/v1/conversations/" + conv2).status, 404);
  // A corrupt meta.json is reported, and does not hide the others from the list.
  ASSERT_TRUE(base::WriteFileAtomic(data_.Join("conversations/" + conv2 + "/meta.json"), "{", 0600));
  Answer corrupt = Call("GET", "/v1/conversations/" + conv2);
  // The damaged file is reported as such, in place of the "archived" answer the same id gave
  // before.
  EXPECT_EQ(corrupt.status, 400);
  EXPECT_THAT(corrupt.json()["error"]["message"].get<std::string>(), HasSubstr("corrupt session meta: "));
  // Two conversations were listed earlier; only the readable one is left.
  EXPECT_EQ(Call("GET", "/v1/conversations").json()["data"].size(), 1u);
}

// ---------------------------------------------------------------------------
// The event queue

TEST(EventQueue, OverflowCutsOnceAndDropsTheRest) {
  int overflows = 0;
  EventQueue q(64, [&] { ++overflows; });
  q.Send("a", "{\"x\":1}");
  std::string out;
  // Taking the event out empties the queue again, so its bytes do not count towards the limit in
  // the steps below.
  ASSERT_TRUE(q.Next(&out));
  EXPECT_EQ(out, "event: a\ndata: {\"x\":1}\n\n");
  // One such event is 57 bytes with its framing and fits into 64. The second brings the payloads
  // alone to 80, so it is the one that overflows.
  q.Send("b", std::string(40, 'x'));
  q.Send("c", std::string(40, 'x'));  // passes the limit
  q.Send("d", "{}");
  // The callback has run once although another event was sent after the cut; a handler that
  // cancels the turn is not called again for each late event.
  EXPECT_EQ(overflows, 1);
  EXPECT_TRUE(q.Overflowed());
  // The event accepted before the overflow is dropped as well: a cut stream ends at once and does
  // not drain what was queued.
  EXPECT_FALSE(q.Next(&out));
}

// In process, so the sanitizer build runs them too: /compact rewrites the
// history, the endpoint reads a conversation without changing it and a
// given input exactly as sent.
TEST_F(ServerTest, CompactionInPlaceAndByEndpoint) {
  provider_.Enqueue(fake::Reply::Text("hi"));
  Json r1 = Create(Json{{"input", "hello"}}).json();
  std::string conv = r1["kiv:session_id"];
  // The summary is written by the model, so "/compact" consumes a queued reply just as an ordinary
  // turn does.
  provider_.Enqueue(fake::Reply::Text("summary of it"));
  Answer c = Create(Json{{"input", "/compact"}, {"previous_response_id", r1["id"]}});
  ASSERT_EQ(c.status, 200) << c.body;
  // The two messages counted are the user's "hello" and the answer "hi"; the system message is not
  // part of what is summarized.
  EXPECT_EQ(c.json()["output"][0]["content"][0]["text"],
            "上下文已压缩：2 条历史消息 → 摘要（后续回合以摘要为基底继续）。");
  Json items = Call("GET", "/v1/conversations/" + conv + "/items").json()["data"];
  // What remains is the system message and one message with the summary behind a fixed
  // introduction. Later turns build on these two.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["content"], "以下是此前对话的压缩摘要（原始历史已被压缩替换）：\n\nsummary of it");

  provider_.Enqueue(fake::Reply::Text("again"));
  // The endpoint takes the id of the first response even though "/compact" has answered since.
  Answer e = Call("POST", "/v1/responses/compact",
                  base::JsonWrite(Json{{"model", "m"}, {"previous_response_id", r1["id"]}}));
  ASSERT_EQ(e.status, 200) << e.body;
  EXPECT_EQ(e.json()["output"][0]["content"][0]["text"], "again");
  // The whole list is compared with the one read before the call, so a summary written into the
  // conversation would show.
  EXPECT_EQ(Call("GET", "/v1/conversations/" + conv + "/items").json()["data"], items);

  provider_.Enqueue(fake::Reply::Text("given"));
  // The uneven spacing and the 2.0 are deliberate: parsing the input and writing it again could
  // normalize them.
  Answer g = Call("POST", "/v1/responses/compact", R"({"input" : {"a":[1, 2.0]} ,"model":"m"})");
  ASSERT_EQ(g.status, 200) << g.body;
  // The quotes are escaped because the input travels as text inside a JSON string of the
  // provider's request. The space after the comma and the ".0" must survive.
  EXPECT_THAT(provider_.ChatRequests().back().body, HasSubstr(R"(\"a\":[1, 2.0]})"));
}

TEST(Bridge, FinalAnswerNeverStreamedGetsOneMessage) {
  // Both bridges below draw their sequence numbers from this one counter, which has to outlive
  // them.
  std::atomic<int64_t> seq{0};
  struct Sink : EventSink {
    std::vector<Json> events;
    void Send(std::string_view, std::string_view data) override {
      events.push_back(*base::JsonParse(data));
    }
    void SendRaw(std::string_view) override {}
  } sink;
  // Nothing is streamed before Finish, so the only message has to be made from the final answer.
  // It is announced as an added item, and no delta is sent, because no text arrived in pieces.
  Bridge b(&seq, &sink);
  Json out = b.Finish(std::string("final"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["content"][0]["text"], "final");
  for (const auto& e : sink.events) EXPECT_NE(e["type"], "response.output_text.delta");
  EXPECT_EQ(sink.events.front()["type"], "response.output_item.added");
  EXPECT_EQ(sink.events.front()["output_index"], 0);
  // Streamed text equal to the final answer stays one item.
  Bridge b2(&seq, nullptr);
  // A null sink is allowed: no events are written, but the output is still collected. The pieces
  // join to "final", equal to the answer given to Finish, so no second message is added.
  b2.OnText("fin");
  b2.OnText("al");
  EXPECT_EQ(b2.Finish(std::string("final")).size(), 1u);
  // Late callbacks after the end write nothing.
  size_t n = sink.events.size();
  b.OnText("late");
  EXPECT_EQ(sink.events.size(), n);
}

}  // namespace
}  // namespace qx::server
