/*
 * Runs the chat client against a scripted fake HTTP provider and checks three things: the returned
 * message or error, the pieces handed to the streaming hooks, and the requests the provider
 * recorded. Each fixture test starts with its own provider and client. Within one test, queued
 * replies, recorded requests and client statistics carry over from call to call. Replies must
 * therefore be queued before the call that uses them, and recorded requests cleared before a count
 * that should start from zero. Request counts are how the tests see retries: a stream that keeps
 * failing in a retryable way ends after 11 requests.
 */
#include "base/json_value.h"
#include "harness/llm/client.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "testing/fakeprovider/fake_provider.h"

namespace qx::llm {
namespace {

using fake::Reply;

// A macro, not a constant, so it can be joined to neighbouring literals at compile time. It has to
// stay a literal of its own: written together with the text after it, the last hex escape would
// also swallow the D of "DSML", which is a hex digit.
#define BAR "\xEF\xBD\x9C"
#define M BAR BAR "DSML" BAR BAR

// Holds a started provider, a client pointed at it, and a record of what the hooks received during
// the latest Stream call.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    // The extra slash makes the tests cover how base URL and path are joined: the expected paths
    // and error URLs have a single slash before "chat/completions".
    client_ = NewClient("fake", provider_.BaseURL() + "/", "sk-secret", "test-model");
    // Several tests run through all ten retries, so the pause between attempts is cut to a
    // millisecond.
    client_->SetRetryPause(std::chrono::milliseconds(1));
  }

  // Streams one request and records each hook call. The records are cleared first, so a test that
  // streams twice sees only the second call's pieces; statistics and client settings are not
  // reset. The hooks receive views, which are copied into strings to outlive the callback.
  base::Result<Message> Stream(std::vector<Message> msgs = {UserMessage("hi")},
                               std::vector<Tool> tools = {}) {
    content_.clear();
    reasoning_.clear();
    args_.clear();
    return client_->ChatStream(
        base::Background(), msgs, tools, [&](std::string_view s) { content_.emplace_back(s); },
        [&](std::string_view s) { reasoning_.emplace_back(s); },
        [&](int index, std::string_view id, std::string_view name, std::string_view piece) {
          // One line per hook call, as index|id|name|piece, so a test can compare order and
          // content together.
          args_.push_back(std::to_string(index) + "|" + std::string(id) + "|" + std::string(name) +
                          "|" + std::string(piece));
        });
  }

  static Message UserMessage(std::string text) {
    Message m;
    m.role = "user";
    m.content = std::move(text);
    return m;
  }

  // Lets a test compare the text that was shown without fixing where it was split into pieces.
  static std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s;
    return out;
  }

  // Declared before the client, so it is destroyed after it: members go in reverse order, and the
  // fixture's reference to the client is dropped while the provider still exists.
  fake::Provider provider_;
  std::shared_ptr<Client> client_;
  std::vector<std::string> content_, reasoning_, args_;
};

TEST_F(ClientTest, StreamsTextAndReasoningThroughHooks) {
  provider_.Enqueue(Reply()
                        .Reasoning("Let me ")
                        .Reasoning("think.", /*as_reasoning=*/true)
                        .Content("Hello")
                        .Content(", world")
                        .FinishReason("stop"));
  auto msg = Stream();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->role, "assistant");
  EXPECT_EQ(msg->content, "Hello, world");
  EXPECT_EQ(msg->reasoning, "Let me think.");
  EXPECT_EQ(msg->finish_reason, "stop");
  EXPECT_TRUE(msg->tool_calls.empty());
  EXPECT_EQ(content_, (std::vector<std::string>{"Hello", ", world"}));
  EXPECT_EQ(reasoning_, (std::vector<std::string>{"Let me ", "think."}));
}

// Compares the body as one string, so key order, escaping and left-out fields are all fixed. A
// change that only reorders keys fails here.
TEST_F(ClientTest, SendsBodyAndHeadersInWireOrder) {
  provider_.Enqueue(Reply::Text("ok"));
  client_->SetCacheKey("kiv-123");
  client_->SetReasoningEffort("high");
  Message sys;
  sys.role = "system";
  sys.content = "be <brief> & exact";
  Message tool_msg;
  tool_msg.role = "tool";
  tool_msg.content = "result";
  tool_msg.tool_call_id = "call_1";
  tool_msg.name = "read";
  Message assistant;
  assistant.role = "assistant";
  // Reasoning and finish reason belong to received messages. Both are set here and must be missing
  // from the expected body.
  assistant.reasoning = "never sent";
  assistant.finish_reason = "tool_calls";
  ToolCall call;
  call.id = "call_1";
  // The arguments are a string that itself holds JSON, so they are escaped once more on the wire
  // instead of being nested as an object.
  call.function = {"read", "{\"path\":\"a\"}"};
  assistant.tool_calls.push_back(call);
  // Once content_parts is filled, the parts become the content array and this text must not
  // appear.
  Message image = UserMessage("ignored when parts exist");
  image.content_parts = {Part::Text("look"), Part::Image("image/png", "QUJD")};
  // The schema is given as JSON text but must go out as a nested object under "parameters", not as
  // a quoted string.
  Tool read{"read", "Reads a file.",
            R"({"type":"object","properties":{"path":{"type":"string"}}})"};
  ASSERT_TRUE(Stream({sys, image, assistant, tool_msg}, {read}));

  auto reqs = provider_.ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(
      reqs[0].body,
      R"({"model":"test-model","messages":[)"
      R"({"role":"system","content":"be \u003cbrief\u003e \u0026 exact"},)"
      R"({"role":"user","content":[{"type":"text","text":"look"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]},)"
      R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function",)"
      R"("function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]},)"
      R"({"role":"tool","content":"result","tool_call_id":"call_1","name":"read"}],)"
      R"("tools":[{"type":"function","function":{"name":"read","description":"Reads a file.",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],)"
      R"("stream":true,"stream_options":{"include_usage":true},)"
      R"("prompt_cache_key":"kiv-123","reasoning_effort":"high"})");

  // The whole form leaves the stream keys out.
  provider_.Enqueue(Reply::Text("ok"));
  // An empty string switches each option off again: the key must vanish from the body, not be sent
  // with an empty value.
  client_->SetCacheKey("");
  client_->SetReasoningEffort("");
  ASSERT_TRUE(client_->Chat(base::Background(), {UserMessage("x")}, {}));
  // Requests add up within the test, so the whole-form request is the second entry.
  reqs = provider_.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"model":"test-model","messages":[{"role":"user","content":"x"}]})");
  EXPECT_EQ(reqs[1].Header("Accept"), "*/*");
}

// Fragments arrive interleaved and with index 1 first. They are joined per index and returned in
// index order: "re" + "ad" gives call 0 its name, "{\"pa" + "th\":\"x\"}" its arguments. An empty
// id in a later fragment must not erase the one already known.
TEST_F(ClientTest, AssemblesToolCallsByIndex) {
  provider_.Enqueue(Reply()
                        .Content("Working.")
                        .ToolCall(1, "call_b", "gr", "")
                        .ToolCall(0, "call_a", "re", "{\"pa")
                        .ToolCall(1, "", "ep", "{\"q\":1}")
                        .ToolCall(0, "", "ad", "th\":\"x\"}")
                        .ToolCall(2, "", "ls", "{}"));
  auto msg = Stream();
  ASSERT_TRUE(msg) << msg.error().Message();
  ASSERT_EQ(msg->tool_calls.size(), 3u);
  EXPECT_EQ(msg->tool_calls[0].id, "call_a");
  EXPECT_EQ(msg->tool_calls[0].Name(), "read");
  EXPECT_EQ(msg->tool_calls[0].Arguments(), "{\"path\":\"x\"}");
  EXPECT_EQ(msg->tool_calls[1].id, "call_b");
  EXPECT_EQ(msg->tool_calls[1].Name(), "grep");
  EXPECT_EQ(msg->tool_calls[1].Arguments(), "{\"q\":1}");
  EXPECT_EQ(msg->tool_calls[2].id, "");  // the agent names calls without an id
  EXPECT_EQ(msg->tool_calls[2].Name(), "ls");
  EXPECT_EQ(msg->tool_calls[2].type, "function");
  EXPECT_EQ(msg->finish_reason, "tool_calls");
  // The hook gets the id and name as gathered so far, but only the new piece of the arguments.
  // Call 1 is first reported as "gr" with an empty piece, then as "grep" with its whole arguments.
  EXPECT_EQ(args_, (std::vector<std::string>{"1|call_b|gr|", "0|call_a|re|{\"pa",
                                             "1|call_b|grep|{\"q\":1}", "0|call_a|read|th\":\"x\"}",
                                             "2||ls|{}"}));
}

// The marker is split over several pieces, first after "<" and again before "tool_calls>", so the
// client must hold back a possible beginning until it can tell what it is.
TEST_F(ClientTest, RecoversCallsWrittenIntoTheTextAndHidesThem) {
  provider_.Enqueue(Reply()
                        .Content("Reading both.\n<")
                        .Content(BAR)
                        .Content(BAR "DSML" BAR BAR "tool_calls>\n<" M "invoke name=\"read\">\n<" M
                                     "parameter name=\"path\" string=\"true\">a.txt</" M
                                     "parameter>\n</" M "invoke>\n<" M "invoke name=\"ls\">\n</" M
                                     "invoke>\n</" M)
                        .Content("tool_calls>")
                        .Content(" Done."));
  auto msg = Stream();
  ASSERT_TRUE(msg) << msg.error().Message();
  // Only the markup goes: the line break before it and the space after it both stay.
  EXPECT_EQ(msg->content, "Reading both.\n Done.");
  EXPECT_EQ(Join(content_), "Reading both.\n Done.");
  for (const auto& piece : content_) EXPECT_EQ(piece.find("DSML"), std::string::npos) << piece;
  ASSERT_EQ(msg->tool_calls.size(), 2u);
  EXPECT_EQ(msg->tool_calls[0].Name(), "read");
  EXPECT_EQ(msg->tool_calls[0].Arguments(), R"({"path":"a.txt"})");
  EXPECT_EQ(msg->tool_calls[1].Name(), "ls");
  // A call written without parameters gets an empty JSON object, so its arguments still parse.
  EXPECT_EQ(msg->tool_calls[1].Arguments(), "{}");
  // The markup carries no ids, so the client makes them up; finding the prefix at position 0 is
  // the check that the id starts with it.
  for (const auto& c : msg->tool_calls) EXPECT_EQ(c.id.rfind("call_fallback_", 0), 0u) << c.id;

  // The same call structured and written as a tag keeps one call.
  provider_.Enqueue(
      Reply()
          .ToolCall(0, "call_1", "read", R"({"path":"a"})")
          .Content(R"(<tool_call>{"name":"read","arguments":{"path":"a"}}</tool_call>)"));
  msg = Stream();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->content, "");
  // Name and arguments are equal, so the tag counts as a copy. The structured call wins and keeps
  // its id, and the tag is still removed from the text.
  ASSERT_EQ(msg->tool_calls.size(), 1u);
  EXPECT_EQ(msg->tool_calls[0].id, "call_1");
}

TEST_F(ClientTest, RetriesOnlyWhatMayPass) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    // Counts the first request as well as the retries, so 1 means the failure was final at once.
    size_t requests;
    std::string error;  // empty: success
  };
  // 100 characters over the 2000 that are quoted from an error body, so the expected text ends in
  // "...".
  std::string long_body(2100, 'x');
  const Case cases[] = {
      {"429 and 5xx are retried",
       {Reply::Error(429, "slow"), Reply::Error(503, "busy"), Reply::Text("ok")},
       3,
       ""},
      {"400 is not",
       {Reply::Error(400, "bad request"), Reply::Text("unused")},
       1,
       "api error 400: bad request"},
      {"error bodies are cut",
       {Reply::Error(404, long_body)},
       1,
       "api error 404: " + long_body.substr(0, 2000) + "..."},
      {"a break before output is retried", {Reply().Break(), Reply::Text("ok")}, 2, ""},
      {"a break after output is not",
       {Reply().Content("par").Break(), Reply::Text("unused")},
       1,
       "read stream: "},
      {"error inside a 200 body",
       {Reply::Error(200, R"({"error":{"message":"quota gone"}})")},
       1,
       "api error: quota gone"},
      // Not an answer of the provider's, so every attempt is made.
      {"no choices", {Reply::Error(200, R"({"choices":[]})")}, 11, "api returned no choices"},
  };
  for (const Case& c : cases) {
    provider_.ClearRequests();
    // Cases that stop early leave their "unused" reply in the queue. Loading an empty script drops
    // it, or it would answer the next case's first request.
    ASSERT_TRUE(provider_.LoadScript(base::Json::object()));
    for (const Reply& r : c.replies) provider_.Enqueue(r);
    // The last case answers every attempt the same way.
    if (c.requests == 11) provider_.SetDefault(c.replies[0]);
    auto msg = Stream();
    EXPECT_EQ(provider_.ChatRequests().size(), c.requests) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(msg) << c.name << ": " << msg.error().Message();
    } else {
      ASSERT_FALSE(msg) << c.name;
      // Compares only the beginning, because after "read stream: " comes the transport's own
      // wording.
      EXPECT_EQ(msg.error().Message().substr(0, c.error.size()), c.error) << c.name;
    }
  }
}

// A stream makes the first request plus ten retries, 11 in all. A whole reply gets fewer tries:
// one plus three, 4 in all.
TEST_F(ClientTest, GivesUpAfterTenRetries) {
  provider_.SetDefault(Reply::Error(500, "down"));
  auto msg = Stream();
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().Message(), "api error 500: down");
  // The API error must stay reachable through the returned error, so callers can look at the
  // status instead of parsing the text.
  ASSERT_NE(AsApiError(msg.error()), nullptr);
  EXPECT_EQ(AsApiError(msg.error())->status, 500);
  EXPECT_EQ(provider_.ChatRequests().size(), 11u);

  provider_.ClearRequests();
  auto whole = client_->Chat(base::Background(), {UserMessage("x")}, {});
  ASSERT_FALSE(whole);
  EXPECT_EQ(provider_.ChatRequests().size(), 4u);
}

TEST_F(ClientTest, AsksAgainWithoutStreamOptionsOncePerAttempt) {
  // One queued reply accounts for two requests: the first is refused because of stream_options,
  // and the second, without them, gets the answer.
  provider_.Enqueue(Reply::Text("fine").RejectStreamOptions());
  auto msg = Stream();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->content, "fine");
  auto reqs = provider_.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].Json().contains("stream_options"));
  EXPECT_FALSE(reqs[1].Json().contains("stream_options"));
  // Only the options are dropped; the second request still asks for a stream.
  EXPECT_TRUE(reqs[1].Json()["stream"].get<bool>());

  // A provider that rejects both forms: one fallback per attempt, then the
  // 400 is final.
  provider_.ClearRequests();
  // The first 400 names stream_options and so sets off the fallback. The second does not matter to
  // it and ends the call, which makes two requests.
  provider_.Enqueue(Reply::Error(400, "stream_options and also STREAM_OPTIONS"));
  provider_.Enqueue(Reply::Error(400, "nope"));
  msg = Stream();
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().Message(), "api error 400: nope");
  EXPECT_EQ(provider_.ChatRequests().size(), 2u);
}

// Some replies to a streaming request come back as one JSON body. The hooks must still fire, once
// per text, with the tool call markup already taken out.
TEST_F(ClientTest, WholeReplyToAStreamingRequest) {
  provider_.Enqueue(Reply()
                        .Whole()
                        .Reasoning("hmm")
                        .Content("all at once <tool_call>{\"name\":\"ls\"}</tool_call>")
                        .Usage(12, 4));
  auto msg = Stream();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->content, "all at once ");
  EXPECT_EQ(msg->reasoning, "hmm");
  ASSERT_EQ(msg->tool_calls.size(), 1u);
  EXPECT_EQ(content_, (std::vector<std::string>{"all at once "}));
  EXPECT_EQ(reasoning_, (std::vector<std::string>{"hmm"}));
  auto stats = client_->Stats();
  EXPECT_EQ(stats.rounds, 1);
  EXPECT_EQ(stats.prompt_tokens, 12);
}

TEST_F(ClientTest, Statistics) {
  // Rounds without usage count estimates: the prompt "hi" is 0 tokens and
  // the reply 4 + 1 (16 other characters, one Han character).
  provider_.Enqueue(Reply().Content("0123456789").Content("abcdef").Content("字"));
  ASSERT_TRUE(Stream());
  auto s = client_->Stats();
  EXPECT_EQ(s.rounds, 1);
  EXPECT_FALSE(s.usage_seen);
  EXPECT_EQ(s.completion_tokens, 5);
  // -1 stands for "not known", which keeps it apart from a real share of 0 percent.
  EXPECT_EQ(s.cache_pct, -1);

  // Failed attempts record nothing.
  provider_.Enqueue(Reply::Error(400, "no"));
  ASSERT_FALSE(Stream());
  EXPECT_EQ(client_->Stats().rounds, 1);

  provider_.Enqueue(Reply::Text("a").Usage(100, 7));
  ASSERT_TRUE(Stream());
  s = client_->Stats();
  EXPECT_TRUE(s.usage_seen);
  EXPECT_EQ(s.cache_pct, -1);  // usage without cached-token details
  provider_.Enqueue(Reply::Text("b").Usage(300, 3, 150));
  ASSERT_TRUE(Stream());
  s = client_->Stats();
  EXPECT_EQ(s.rounds, 3);
  // The estimated round added 0, so the sum is 0 + 100 + 300.
  EXPECT_EQ(s.prompt_tokens, 400);
  EXPECT_EQ(s.completion_tokens, 5 + 7 + 3);
  EXPECT_EQ(s.cached_tokens, 150);
  // The share is taken over all prompt tokens, including the round that gave no cache details: 150
  // / 400 = 37.5 percent.
  EXPECT_DOUBLE_EQ(s.cache_pct, 37.5);
  EXPECT_EQ(s.last_prompt_tokens, 300);
  EXPECT_EQ(s.last_completion_tokens, 3);
  EXPECT_GT(s.llm_time.count(), 0);
  // Real times vary from run to run, so only their order is checked: neither part can exceed the
  // total.
  EXPECT_LE(s.first_token_avg, s.llm_time);
  EXPECT_LE(s.generation_time, s.llm_time);

  StatsSnapshot t;
  t.completion_tokens = 90;
  t.generation_time = std::chrono::milliseconds(1500);
  // 90 tokens in 1.5 seconds make 60 per second. With no generation time the result must be 0
  // instead of a division by zero.
  EXPECT_EQ(t.TokPerSec(), 60);
  t.generation_time = {};
  EXPECT_EQ(t.TokPerSec(), 0);
}

TEST_F(ClientTest, CancelEndsWithTheContextError) {
  // The ten-second delay keeps the stream open well past the cancel at 100 ms.
  provider_.Enqueue(Reply().Content("slow").DelayMs(10000).Content("never"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The name comes from a structured binding, which C++17 does not let a lambda capture directly;
  // the init capture makes a copy that it can use.
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto msg = client_->ChatStream(ctx, {UserMessage("hi")}, {});
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(base::Is(msg.error(), base::kCanceled)) << msg.error().Message();
  // The context's error comes through bare, without the "read stream: " that other stream failures
  // carry.
  EXPECT_EQ(msg.error().Message(), "context canceled");
}

TEST_F(ClientTest, ChatDecodesWholeReplies) {
  provider_.Enqueue(Reply().Content("whole").ToolCall(0, "c1", "read", "{}").Usage(3, 1));
  auto msg = client_->Chat(base::Background(), {UserMessage("x")}, {});
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->content, "whole");
  EXPECT_EQ(msg->finish_reason, "tool_calls");
  ASSERT_EQ(msg->tool_calls.size(), 1u);
  EXPECT_EQ(msg->tool_calls[0].id, "c1");

  // Set as the default, not queued, so any further attempt would meet the same body.
  provider_.SetDefault(Reply::Error(200, "not json"));
  msg = client_->Chat(base::Background(), {UserMessage("x")}, {});
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().Message().rfind("decode response: ", 0), 0u) << msg.error().Message();
}

TEST_F(ClientTest, ModelsAreSorted) {
  provider_.SetModels({"zeta", "alpha", "mid"});
  auto ids = client_->Models(base::Background());
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  auto reqs = provider_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-secret");

  // The client keeps its old key, so the provider now answers 401.
  provider_.RequireKey("other");
  ids = client_->Models(base::Background());
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().Message().rfind("api error 401: ", 0), 0u) << ids.error().Message();
}

TEST(ClientErrors, NeverShowTheKey) {
  // Nothing listens on port 9 of loopback: the error text must not carry
  // the key.
  auto client = NewClient("p", "http://user:pw@127.0.0.1:9/v1", "sk-very-secret", "m");
  client->SetRetryPause(std::chrono::milliseconds(1));
  auto msg = client->Chat(base::Background(), {}, {});
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().Message().rfind("call api: ", 0), 0u) << msg.error().Message();
  EXPECT_EQ(msg.error().Message().find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(msg.error().Message().find("pw"), std::string::npos);

  // Creating the client does not report the missing scheme; the first request does, before
  // anything is sent.
  auto bad = NewClient("p", "localhost:8080/v1", "k", "m");
  auto r = bad->Models(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "build request: unsupported protocol scheme in \"localhost:8080/v1\"");
}

// Replies past the bounds of one reply fail, streamed or whole, and are not
// asked for again; a reply right at a bound passes.
TEST_F(ClientTest, RepliesAreBounded) {
  const std::string piece(64 << 10, 'x');  // 1,024 of them make 64 MiB
  // Builds a reply of n equal chunks. With 64 KiB each, 1024 of them land exactly on the bound and
  // 1025 go one chunk past it.
  auto pieces = [&](int n, auto add) {
    Reply unit;
    add(unit);
    return Reply().Repeat(n, unit);
  };
  auto text = [&](Reply& r) { r.Content(piece); };
  auto reasoning = [&](Reply& r) { r.Reasoning(piece); };
  // The index stays 0, so all pieces add to the arguments of a single call.
  auto args = [&](Reply& r) { r.ToolCall(0, "", "", piece); };
  Reply many_calls;
  // One call more than the 1024 allowed.
  for (int i = 0; i < 1025; i++) many_calls.ToolCall(i, "c" + std::to_string(i), "read", "{}");
  std::string deltas;
  // The doubled braces are how fmt writes literal ones. These entries hold nothing but an index,
  // so the limit on calls must apply even when no name or arguments arrive.
  for (int i = 0; i < 2000; i++) deltas += (i ? "," : "") + fmt::format(R"({{"index":{}}})", i);
  Reply one_chunk =
      Reply().Raw("data: {\"choices\":[{\"delta\":{\"tool_calls\":[" + deltas + "]}}]}\n\n");
  std::string tags;
  // Each tag has its own number in the arguments, so the calls cannot be merged as copies of one
  // another.
  for (int i = 0; i < 1100; i++)
    tags += "<tool_call>{\"name\":\"read\",\"arguments\":{\"n\":" + std::to_string(i) +
            "}}</tool_call>";

  struct Case {
    const char* name;
    Reply reply;
    bool whole;         // asked with Chat, not ChatStream
    std::string error;  // empty: passes
  };
  const std::string big = "reply too large: ";
  // The sizes decide which bound is met first. 64 MiB plus one byte of text still fits a 65 MiB
  // body, so the text bound reports it; 1100 pieces make 68.75 MiB, so the body bound stops it
  // before any decoding.
  const Case cases[] = {
      {"text right at the bound", pieces(1024, text), false, ""},
      {"text", pieces(1025, text), false, "read stream: " + big + "text over 64 MiB"},
      {"reasoning", pieces(1025, reasoning), false,
       "read stream: " + big + "reasoning over 64 MiB"},
      {"tool calls", many_calls, false, "read stream: " + big + "more than 1024 tool calls"},
      {"tool calls in one chunk", one_chunk, false,
       "read stream: " + big + "more than 1024 tool calls"},
      {"arguments of a call", pieces(1025, args), false,
       "read stream: " + big + "tool calls over 64 MiB"},
      {"calls written into the text", Reply::Text(tags), false,
       "read stream: " + big + "more than 1024 tool calls"},
      {"whole: tool calls", many_calls, true, big + "more than 1024 tool calls"},
      {"whole: calls written into the text", Reply::Text(tags), true,
       big + "more than 1024 tool calls"},
      {"whole: text", pieces(1024, text).Content("y"), true, big + "text over 64 MiB"},
      {"whole: body", pieces(1100, text), true, "read response: " + big + "body over 65 MiB"},
      {"whole reply to a stream: body", pieces(1100, text).Whole(), false,
       "read response: " + big + "body over 65 MiB"},
      {"whole reply to a stream: tool calls", Reply(many_calls).Whole(), false,
       big + "more than 1024 tool calls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.ClearRequests();
    // Every attempt would get the same flood.
    provider_.SetDefault(c.reply);
    auto msg = c.whole ? client_->Chat(base::Background(), {UserMessage("x")}, {}) : Stream();
    if (c.error.empty()) {
      ASSERT_TRUE(msg) << msg.error().Message();
      EXPECT_EQ(msg->content.size(), size_t{64} << 20);
    } else {
      ASSERT_FALSE(msg);
      EXPECT_EQ(msg.error().Message(), c.error);
      // The sentinel must be found beneath the "read stream: " or "read response: " prefix.
      EXPECT_TRUE(base::Is(msg.error(), kReplyTooLarge));
      EXPECT_EQ(provider_.ChatRequests().size(), 1u);
    }
  }
}

TEST_F(ClientTest, AQuietStreamTimesOutAndIsRetriedUntilOutput) {
  // Far shorter than the 5-second delays below, so the idle limit ends the wait, not the reply.
  client_->SetIdleTimeout(std::chrono::milliseconds(200));
  // Quiet before any output: a transport error, asked again.
  provider_.Enqueue(Reply().DelayMs(5000).Content("late"));
  provider_.Enqueue(Reply::Text("ok"));
  auto msg = Stream();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->content, "ok");
  EXPECT_EQ(provider_.ChatRequests().size(), 2u);

  // Quiet after output: the same error, final.
  provider_.ClearRequests();
  provider_.Enqueue(Reply().Content("part").DelayMs(5000).Content("late"));
  provider_.Enqueue(Reply::Text("unused"));
  // "part" has already gone to the hook, and another attempt would show text twice, so the second
  // reply must stay unused.
  msg = Stream();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(base::Is(msg.error(), base::kHttpTimeout)) << msg.error().Message();
  EXPECT_EQ(msg.error().Message(), "read stream: POST \"" + provider_.BaseURL() +
                                       "/chat/completions\": no data received for 200ms");
  EXPECT_EQ(provider_.ChatRequests().size(), 1u);
}

TEST_F(ClientTest, AStreamOfNothingButJunkIsAnError) {
  // Sends the text as it stands, with status 200 and an event-stream type. The closing [DONE] is
  // not counted among the two bad lines.
  auto junk = Reply::Error(200, "data: {not json\n\ndata: also not\n\ndata: [DONE]\n\n",
                           "text/event-stream");
  provider_.SetDefault(junk);
  auto msg = Stream();
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().Message(),
            "read stream: no valid chunk in the stream (2 data lines, the first: \"{not json\")");
  // Nothing was shown yet, so the error is retried until the attempts run out.
  EXPECT_EQ(provider_.ChatRequests().size(), 11u);

  // One bad chunk among good ones is skipped.
  ASSERT_TRUE(provider_.LoadScript(base::Json::object()));
  provider_.Enqueue(Reply().Content("a").Raw("data: {oops\n\n").Content("b"));
  msg = Stream();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->content, "ab");
}

TEST_F(ClientTest, ErrorTextsQuoteLittleOfABodyAndNeverTheKey) {
  const std::string echo =
      "Incorrect API key provided: sk-secret (Authorization: Bearer sk-secret)";
  const std::string redacted =
      "Incorrect API key provided: [redacted] (Authorization: Bearer [redacted])";
  struct Case {
    const char* name;
    Reply reply;
    std::string stream_error, whole_error;  // empty: any text without the key
  };
  // In the case across the cut, redaction turns the body into 1995 + 10 = 2005 characters. Cutting
  // at 2000 then leaves "[reda" of the placeholder; cutting first would have left "sk-se" of the
  // key.
  const Case cases[] = {
      {"401 echoing the key", Reply::Error(401, echo), "api error 401: " + redacted,
       "api error 401: " + redacted},
      {"error object in a 200 body",
       Reply::Error(200, base::JsonWrite(base::Json{{"error", {{"message", echo}}}})),
       "api error: " + redacted, "api error: " + redacted},
      // The key is taken out before the cut, so no part of it is left.
      {"key across the cut", Reply::Error(500, std::string(1995, 'x') + "sk-secret"),
       "api error 500: " + std::string(1995, 'x') + "[reda...",
       "api error 500: " + std::string(1995, 'x') + "[reda..."},
      {"a huge body that is not JSON",
       Reply::Error(200, "{\"choices\":\"" + std::string(1 << 20, 'x')), "", ""},
      {"junk chunks quoting the key", Reply::Error(200, "data: sk-secret\n\n", "text/event-stream"),
       "read stream: no valid chunk in the stream (1 data lines, the first: \"[redacted]\")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.SetDefault(c.reply);
    // Both ways of asking build their errors on different paths, so each reply is tried with both.
    for (bool whole : {false, true}) {
      auto msg = whole ? client_->Chat(base::Background(), {UserMessage("x")}, {}) : Stream();
      ASSERT_FALSE(msg);
      const std::string& text = msg.error().Message();
      EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
      // Leaves room for 2000 quoted characters plus prefix and dots, and catches the 1 MiB body
      // being quoted in full.
      EXPECT_LT(text.size(), 2200u);
      // The body kept inside the API error can be read by callers too, so it must be redacted as
      // well as the message.
      if (const ApiError* api = AsApiError(msg.error())) {
        EXPECT_EQ(api->body.find("sk-secret"), std::string::npos);
      }
      const std::string& want = whole ? c.whole_error : c.stream_error;
      if (!want.empty()) {
        EXPECT_EQ(text, want) << (whole ? "Chat" : "ChatStream");
      }
    }
  }
  // The models endpoint is scripted apart from the chat replies, since it is a different request
  // with its own error path.
  ASSERT_TRUE(
      provider_.LoadScript(base::Json{{"models", base::Json{{"status", 401}, {"body", echo}}}}));
  auto models = client_->Models(base::Background());
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().Message(), "api error 401: " + redacted);

  // A transport error: the key can be in the base URL's path (some gateways
  // put it there), which the error shows.
  auto client = NewClient("p", "http://127.0.0.1:9/sk-secret/v1", "sk-secret", "m");
  client->SetRetryPause(std::chrono::milliseconds(1));
  auto msg = client->ChatStream(base::Background(), {UserMessage("x")}, {});
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().Message().rfind(
                "call api: POST \"http://127.0.0.1:9/[redacted]/v1/chat/completions\": ", 0),
            0u)
      << msg.error().Message();
}

// Provider and model are joined by a slash. Without a provider the model stands alone; without a
// model the result is empty even if a provider is set.
TEST(ClientNames, ModelRef) {
  EXPECT_EQ(NewClient("prov", "http://x", "", "m1")->ModelRef(), "prov/m1");
  EXPECT_EQ(NewClient("", "http://x", "", "m1")->ModelRef(), "m1");
  EXPECT_EQ(NewClient("prov", "http://x", "", "")->ModelRef(), "");
}

}  // namespace
}  // namespace qx::llm
