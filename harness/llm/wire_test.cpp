/*
 * Checks that BuildRequestBody gives the same bytes as TreeRequestBody, the slower writer that
 * builds JSON trees. Cases supplies the requests, put together with the small message helpers, and
 * the first test runs each of them with and without kept tool texts. A second test pushes the
 * output far past its reserved size. The last one compares against literal text and covers what
 * the tree writer ignores: how Tool::wire is filled, left unset and copied.
 */
#include "base/json_value.h"
#include "harness/llm/wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/llm/wire_testutil.h"

namespace qx::llm {
namespace {

Message Msg(std::string role, std::string content) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

Message Calls(std::string content, std::vector<ToolCall> calls) {
  Message m = Msg("assistant", std::move(content));
  m.tool_calls = std::move(calls);
  return m;
}

Message ToolReply(std::string id, std::string name, std::string content) {
  Message m = Msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  m.name = std::move(name);
  return m;
}

// The type is fixed to "function"; cases that need another type, or an empty one, build the
// ToolCall directly.
ToolCall Call(std::string id, std::string name, std::string args) {
  return ToolCall{std::move(id), "function", {std::move(name), std::move(args)}};
}

// Every byte value once, so each escape and each kind of invalid UTF-8 (a
// lone continuation byte, a lead byte with no continuation) shows up.
std::string AllBytes() {
  std::string s;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; b++) s += static_cast<char>(b);
  return s;
}

// One request body to build; the name is there to identify the case in failure messages.
struct Case {
  const char* name;
  RequestOptions opts;
  std::vector<Message> messages;
  std::vector<Tool> tools;
};

std::vector<Case> Cases() {
  // The values are positional: model, stream, stream_options, cache_key, reasoning_effort.
  // Reordering the fields of RequestOptions would change what these cases mean.
  RequestOptions all{"model-x", true, true, "cache-key", "high"};
  std::vector<Case> cases;
  // The smallest body: {"model":"","messages":[]}, with the two fixed keys present even when
  // empty.
  cases.push_back({"nothing set", {}, {}, {}});
  cases.push_back({"every option",
                   all,
                   {Msg("system", "be brief"), Msg("user", "hi")},
                   {Tool{"read", "Reads a file.", R"({"type":"object"})"}}});
  cases.push_back({"stream without stream_options", {"m", true, false, "", ""}, {}, {}});
  // The option must vanish without stream, leaving
  // {"model":"m","messages":[],"reasoning_effort":"low"}.
  cases.push_back({"stream_options without stream", {"m", false, true, "", "low"}, {}, {}});
  // The assistant turn has calls but empty content, so its content key must be missing, while the
  // tool reply carries both an id and a name.
  cases.push_back({"a working session",
                   {"m", true, true, "", ""},
                   {Msg("system", "you are <qx> & friends"), Msg("user", "list the files"),
                    Calls("", {Call("call_1", "bash", R"({"command":"ls -la"})")}),
                    ToolReply("call_1", "bash", "a.go\nb.go\n"), Msg("assistant", "two files")},
                   {}});
  // Arguments are plain text to the writer, so empty, non-JSON, already escaped and
  // control-character strings must all come out as JSON strings. Call c5 has an empty type, which
  // is still written.
  cases.push_back(
      {"odd tool-call arguments",
       {"m"},
       {Calls("calling",
              {Call("", "", ""), Call("c2", "read", "not json at all"),
               Call("c3", "write", R"({"content":"line1\nline2 \"q\" \\ </script>"})"),
               Call("c4", "edit", "{\"a\":\"\x01\x1f\x7f\xe2\x80\xa8\"}"),
               ToolCall{"c5", "", {"x", "{}"}}, ToolCall{"c6", "custom", {"y", "[1,2]"}}})},
       {}});
  {
    // Both text and parts are set, to show that the parts win.
    Message both = Msg("user", "the text content is replaced by the parts");
    both.content_parts = {Part::Text("look"), Part::Image("image/png", "iVBORw0KGgo=")};
    // Covers the omissions inside a part: empty text, an empty type with no image, and an image
    // whose URL is empty but whose key must still appear.
    Message odd = Msg("user", "");
    odd.content_parts = {Part::Text(""), Part{"", "", std::nullopt},
                         Part{"image_url", "with text", ImageURL{""}}};
    cases.push_back({"images", {"m"}, {both, odd}, {}});
  }
  // The explicit length 3 keeps the NUL inside "a\0b", where a plain literal would end. The tool
  // reply holds broken UTF-8: a byte that is not valid anywhere, a lead byte on its own and a
  // three-byte sequence cut after two.
  cases.push_back({"unicode and control characters",
                   {"模型", false, false, "キー\n", "\x01"},
                   {Msg("user", "中文 ひらがな 한국어 🙂 \u2028\u2029 é"),
                    Msg("assistant", AllBytes()), Msg(AllBytes(), std::string("a\0b", 3)),
                    ToolReply("\xff", "\xc3", "\xe4\xb8"),
                    Msg("user", "overlong \xc0\xaf surrogate \xed\xa0\x80 end")},
                   {}});
  {
    // Neither reasoning nor finish_reason may reach the body, so setting them must change nothing.
    Message reasoning = Msg("assistant", "answer");
    reasoning.reasoning = "thinking that is never sent";
    reasoning.finish_reason = "stop";
    Message empty;  // no role, no content: still an object with its role
    cases.push_back({"empty content and unsent fields",
                     {"m"},
                     {empty, Msg("user", ""), reasoning, ToolReply("", "", "")},
                     {}});
  }
  cases.push_back(
      {"tool definitions",
       {"m"},
       {Msg("user", "x")},
       {Tool{"empty", "", ""}, Tool{"plain", "Reads <b> & \"q\"", R"({"type":"object"})"},
        // Parsing and writing again normalises the schema: white space,
        // escapes, numbers and a repeated key.
        Tool{"odd", "描述\t\x02",
             " { \"b\" : [ 1.0, 2.50, -0, 1e2, 1E-7, 12345678901234567890, true, null ],"
             "\"a\":\"\\u0041\\/<\",\"a\":{},\"c\":[] , \"d\":{\"e\":\"\\ud83d\\ude42\"} } "},
        Tool{"nested", "n",
             R"({"type":"object","properties":{"path":{"type":"string","description":"a path"}},)"
             R"("required":["path"]})"}}});
  return cases;
}

TEST(RequestBody, SameBytesAsTheTreeWriter) {
  for (const Case& c : Cases()) {
    auto want = TreeRequestBody(c.opts, c.messages, c.tools);
    ASSERT_TRUE(want) << c.name << ": " << want.error().Message();
    // Definitions as callers pass them (no wire text) and as the registry
    // keeps them (with it).
    std::vector<Tool> kept;
    for (const Tool& t : c.tools) kept.push_back(WithWire(t));
    // One expected text serves both passes, since the tree writer ignores Tool::wire. The second
    // pass therefore also proves that WithWire stores the bytes a fresh conversion would give.
    for (bool wire : {false, true}) {
      auto got = BuildRequestBody(c.opts, c.messages, wire ? kept : c.tools);
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *want) << c.name << (wire ? " (wire texts)" : "");
    }
  }
}

TEST(RequestBody, LongHistoryAndWideText) {
  // Past any reserved size: every byte escaped six times over.
  std::vector<Message> h;
  // Lengths run from 1000 to 1299, about 345,000 bytes in total. Escaped, they take roughly two
  // million, while the estimate adds just an eighth, so the string has to grow while it is being
  // written.
  for (int i = 0; i < 300; i++) {
    h.push_back(Msg(i % 2 ? "user" : "assistant", std::string(1000 + i, i % 3 ? '<' : '\x01')));
  }
  auto want = TreeRequestBody({"m"}, h, {});
  auto got = BuildRequestBody({"m"}, h, {});
  ASSERT_TRUE(want);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *want);
}

TEST(RequestBody, WireTextIsTheWrittenDefinition) {
  Tool t{"read", "Reads.", R"({ "type" : "object" })"};
  Tool kept = WithWire(t);
  ASSERT_TRUE(kept.wire);
  // The spaces in the schema are gone because ToolToJson parses it and writes it again in compact
  // form.
  EXPECT_EQ(*kept.wire, R"({"type":"function","function":{"name":"read","description":"Reads.",)"
                        R"("parameters":{"type":"object"}}})");

  // A schema that does not parse gets no wire text, and the body fails on
  // it as before.
  Tool bad = WithWire(Tool{"x", "d", "{not json"});
  EXPECT_FALSE(bad.wire);
  // The good tool comes first, so the failure arises after part of the tools array has been
  // written.
  auto body = BuildRequestBody({"m"}, {}, {kept, bad});
  ASSERT_FALSE(body);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check. The parser's own wording after the prefix is left open.
  EXPECT_EQ(body.error().Message().rfind("tool x parameters: ", 0), 0u) << body.error().Message();

  // The body copies the kept text as it is.
  kept.wire = std::make_shared<const std::string>("{\"spliced\":1}");
  body = BuildRequestBody({"m"}, {}, {kept});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"model":"m","messages":[],"tools":[{"spliced":1}]})");
}

}  // namespace
}  // namespace qx::llm
