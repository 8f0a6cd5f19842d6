/*
 * Tests the conversation records and their neighbours: the text helpers and token estimate, the
 * JSON form of messages and tools, and the parsing of streamed chunks. The expected JSON is
 * compared as exact text, so the order of keys and the left-out fields are checked too. The chunk
 * test uses one Chunk object throughout, which also shows that a later parse replaces what an
 * earlier one stored.
 */
#include "base/json_value.h"
#include "harness/llm/message.h"

#include <gtest/gtest.h>

#include "harness/llm/chunk.h"
#include "harness/llm/wire.h"

namespace qx::llm {
namespace {

TEST(Message, StringAndCompactArgs) {
  Message m;
  m.role = "user";
  // The content is still empty here, so String falls back to the role and the number of parts.
  m.content_parts = {Part::Text("a"), Part::Image("image/jpeg", "AAAA")};
  EXPECT_EQ(m.String(), "<user parts=2>");
  // The two parts are still set; the content takes precedence over them.
  m.content = "text";
  EXPECT_EQ(m.String(), "text");

  EXPECT_EQ(CompactArgs("  {\"a\":1}  ", 100), "{\"a\":1}");
  EXPECT_EQ(CompactArgs("abcdef", 3), "abc...");
  EXPECT_EQ(CompactArgs("中文字符", 2), "中文...");
  // Exactly n characters: no dots are added.
  EXPECT_EQ(CompactArgs("abc", 3), "abc");
}

TEST(Message, TokenEstimate) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // The non-CJK characters are summed before dividing by 4. The line with tabs and breaks has 7 of
  // them and gives 1; the one with spaces has 5 and also gives 1. The prolonged sound mark,
  // U+30FC, falls in a gap of the script table, so it is a single quarter and rounds to 0.
  const Case cases[] = {
      {"", 0},
      {"abc", 0},  // three quarters round down
      {"abcd", 1},
      {"a b c d e", 1},         // spaces do not count
      {"a\tb\nc\rd", 1},        // other white space does
      {"中文", 2},              // Han
      {"ひらがなカタカナ", 8},  // Hiragana and Katakana
      {"ー", 0},                // the prolonged sound mark is common, not Katakana
      {"한국어", 0},            // Hangul counts a quarter each
      {"中abcd", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(EstimateTokens(c.text), c.want) << c.text;

  Message a;
  a.content = "abcdabcd";
  a.reasoning = "not counted at all";
  a.content_parts = {Part::Text("not counted")};
  ToolCall call;
  call.function = {"read", "{\"p\":1}"};
  a.tool_calls.push_back(call);
  // For one message the content has 8 characters and gives 2, "read" gives 1, and the 7 characters
  // of arguments round down to 1. The reasoning and the parts add nothing.
  EXPECT_EQ(EstimateMessageTokens({a, a}), 2 * (2 + 1 + 1));
}

TEST(Wire, MessageRoundTrip) {
  Message m;
  m.role = "assistant";
  m.content = "hi";
  // The reasoning and the finish reason are set only to show that neither reaches the JSON below.
  m.reasoning = "r";
  m.finish_reason = "stop";
  ToolCall c;
  c.id = "call_1";
  c.function = {"ls", "{}"};
  m.tool_calls.push_back(c);
  EXPECT_EQ(base::JsonWrite(MessageToJson(m)),
            R"({"role":"assistant","content":"hi","tool_calls":[{"id":"call_1","type":"function",)"
            R"("function":{"name":"ls","arguments":"{}"}}]})");
  auto back = MessageFromJson(MessageToJson(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content, "hi");
  // Empty because the reasoning was not written, so a round trip through this form loses it.
  EXPECT_EQ(back->reasoning, "");
  ASSERT_EQ(back->tool_calls.size(), 1u);
  EXPECT_EQ(back->tool_calls[0].Arguments(), "{}");

  // A response's content that is not a string is ignored; wrong types fail.
  auto parsed =
      MessageFromJson(base::Json::parse(R"({"role":"assistant","content":null,"extra":1})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->content, "");
  // A role of the wrong type is an error, unlike the null content above.
  EXPECT_FALSE(MessageFromJson(base::Json::parse(R"({"role":5})")));

  auto part =
      PartFromJson(base::Json::parse(R"({"type":"image_url","image_url":{"url":"data:x"}})"));
  ASSERT_TRUE(part);
  ASSERT_TRUE(part->image_url);
  EXPECT_EQ(part->image_url->url, "data:x");
  // An empty text is left out of the part altogether.
  EXPECT_EQ(base::JsonWrite(PartToJson(Part::Text(""))), R"({"type":"text"})");
}

TEST(Wire, BadToolParametersFailTheBody) {
  // The last field, wire, stays null, so there is no ready-made text and the parameters themselves
  // have to be used.
  Tool t{"x", "d", "{not json"};
  auto body = BuildRequestBody(RequestOptions{"m"}, {}, {t});
  ASSERT_FALSE(body);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open. The prefix names the tool at fault.
  EXPECT_EQ(body.error().Message().rfind("tool x parameters: ", 0), 0u) << body.error().Message();
  Tool empty{"y", "", ""};
  body = BuildRequestBody(RequestOptions{"m"}, {}, {empty});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"model":"m","messages":[],"tools":[{"type":"function","function":)"
                   R"({"name":"y","description":"","parameters":{}}}]})");
}

TEST(Chunk, Parse) {
  Chunk c;
  // The second choice carries the content "no", which must not turn up in the result: only the
  // first choice is read.
  ASSERT_TRUE(ParseChunk(
      R"({"id":"x","choices":[{"index":0,"delta":{"role":"assistant","content":"a\"\u00e9\ud83d\ude00",)"
      R"("reasoning_content":null,"reasoning":"r","tool_calls":[{"index":2,"id":"c","type":"function",)"
      R"("function":{"name":"n","arguments":"{}"}}]},"finish_reason":null},{"index":1,"delta":{"content":"no"}}],)"
      R"("usage":{"prompt_tokens":5,"completion_tokens":6,"prompt_tokens_details":{"cached_tokens":2}}})",
      c));
  EXPECT_TRUE(c.has_choice);
  EXPECT_EQ(c.content, "a\"\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(c.reasoning_content, "");
  EXPECT_EQ(c.reasoning, "r");
  ASSERT_EQ(c.tool_call_count, 1u);
  // The index is the one given in the JSON, not the position in the array, which is 0 here.
  EXPECT_EQ(c.tool_calls[0].index, 2);
  EXPECT_EQ(c.tool_calls[0].id, "c");
  EXPECT_EQ(c.tool_calls[0].arguments, "{}");
  ASSERT_TRUE(c.usage);
  EXPECT_EQ(c.usage->prompt_tokens, 5);
  EXPECT_EQ(c.usage->cached_tokens, 2);

  // Keys match whatever their case. The null usage must also clear the usage left in c by the
  // first parse.
  ASSERT_TRUE(ParseChunk(R"({"CHOICES":[{"Delta":{"Content":"folded"}}],"usage":null})", c));
  EXPECT_EQ(c.content, "folded");
  EXPECT_FALSE(c.usage);
  ASSERT_TRUE(ParseChunk(R"({"choices":[],"usage":{"prompt_tokens":1}})", c));
  // The parse before this one set the flag, so an empty list of choices has to reset it.
  EXPECT_FALSE(c.has_choice);
  ASSERT_TRUE(c.usage);
  // Invalid UTF-8 and a lone surrogate become U+FFFD.
  ASSERT_TRUE(ParseChunk("{\"choices\":[{\"delta\":{\"content\":\"a\xFF\\ud800b\"}}]}", c));
  // The literal is split before "b" because b is a hex digit and would otherwise extend the last
  // escape.
  EXPECT_EQ(c.content,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");

  // Covers empty and cut-off input, text after the value, wrong types, a fractional token count, a
  // raw control character inside a string and a misspelt literal.
  for (const char* bad :
       {"", "{", "[]x", R"({"choices":[{"delta":{"content":5}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})", "{\"a\":1} trailing",
        R"({"usage":{"prompt_tokens":1.5}})", "{\"a\":\"\x01\"}", R"({"a":tru})"}) {
    EXPECT_FALSE(ParseChunk(bad, c)) << bad;
  }
}

}  // namespace
}  // namespace qx::llm
