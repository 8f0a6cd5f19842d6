/*
 * Checks the session writer, both readers and the title functions against each other and against
 * expected values spelled out here. Sample or random messages are encoded, then the text is
 * compared with the tree writer's output, or decoded and compared through Dump strings. The tree
 * reader is the reference: the fast reader may refuse a text the tree reader accepts, but may not
 * accept one it refuses or read it differently. Random tests use fixed seeds, so each run draws
 * from the same number sequences.
 */
#include "base/json_value.h"
#include "harness/store/session_file.h"
#include "harness/llm/message_testutil.h"

#include <cstring>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qx::store {
namespace {

using llm::Message;
using llm::Part;
using llm::ToolCall;

// Every field, so a field lost or mixed up on the way shows in a diff.
std::string Dump(const Message& m) {
  // Labels are printed even for empty fields, and "-" tells a missing image from one with an empty
  // URL: a part of type t with text a and no image gives "|part{t,a,-}".
  std::string s = "role=" + m.role + "|content=" + m.content + "|reasoning=" + m.reasoning +
                  "|id=" + m.tool_call_id + "|name=" + m.name + "|finish=" + m.finish_reason;
  for (const Part& p : m.content_parts) {
    s += "|part{" + p.type + "," + p.text + "," + (p.image_url ? "img:" + p.image_url->url : "-") +
         "}";
  }
  for (const ToolCall& c : m.tool_calls) {
    s += "|call{" + c.id + "," + c.type + "," + c.function.name + "," + c.function.arguments + "}";
  }
  return s;
}

// One string per message, so a failed comparison points at the message that differs.
std::vector<std::string> Dump(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const Message& m : ms) out.push_back(Dump(m));
  return out;
}

using llm::testutil::Msg;

// Leaves `type` at its default, which the exact-form test below expects to be "function".
ToolCall Call(std::string id, std::string name, std::string args) {
  ToolCall c;
  c.id = std::move(id);
  c.function.name = std::move(name);
  c.function.arguments = std::move(args);
  return c;
}

// A conversation with every kind of message and text that needs escaping.
std::vector<Message> Conversation() {
  std::vector<Message> ms;
  ms.push_back(Msg("system", "You are qx.\nBe brief."));
  // Mixes quotes, a backslash, control characters, characters the writer escapes though JSON does
  // not require it, and characters of two or more bytes.
  ms.push_back(Msg("user", "fix \"main.go\" <now> & then\ttest\r\n\\ 你好 😀 \u2028 end"));
  // Empty content next to parts: the "content" key must be left out and still come back as empty.
  Message parts = Msg("user", "");
  parts.content_parts = {Part::Text("what is in this picture?"),
                         Part::Image("image/png", "iVBORw0KGgo=")};
  ms.push_back(parts);
  Message a = Msg("assistant", "Looking.");
  a.reasoning = "The user wants\n two calls.";
  a.tool_calls = {Call("call_1", "read", R"({"path":"a.txt"})"),
                  Call("call_2", "bash", R"({"command":"echo \"hi\" > x"})")};
  // Set so that there is something for the file to lose; Stored clears it in the expected value.
  a.finish_reason = "tool_calls";
  ms.push_back(a);
  // 14 is one more than the 13 characters spelled out, so the literal's closing zero byte is part
  // of the content too.
  Message r1 = Msg("tool", std::string("line1\nline2\x01\x1f", 14));
  r1.tool_call_id = "call_1";
  r1.name = "read";
  ms.push_back(r1);
  Message r2 = Msg("tool", "");  // an empty result keeps its id and name
  r2.tool_call_id = "call_2";
  r2.name = "bash";
  ms.push_back(r2);
  // The explicit length is needed because building a string from the bare literal would stop at
  // the zero byte, after "nul".
  ms.push_back(Msg("user", std::string("nul\0byte", 8)));
  Message both = Msg("assistant", "text and parts");
  both.content_parts = {Part::Text("part")};
  ms.push_back(both);
  return ms;
}

// What a round trip should return for `ms`. Works on its own copy, so the caller's list keeps its
// system messages and finish reasons.
std::vector<Message> Stored(std::vector<Message> ms) {
  std::erase_if(ms, [](const Message& m) { return m.role == "system"; });
  for (Message& m : ms) m.finish_reason.clear();
  return ms;
}

TEST(SessionFile, RoundTripKeepsEveryFieldButFinishReason) {
  std::vector<Message> ms = Conversation();
  std::string text = EncodeSession(ms, "kiv-0123");
  auto fast = internal::DecodeSessionFast(text);
  // Asserted directly because DecodeSession would hide a refusal by falling back to the tree. The
  // writer's own output has to stay on the fast path.
  ASSERT_TRUE(fast.has_value());
  auto tree = internal::DecodeSessionTree(text);
  ASSERT_TRUE(tree) << tree.error().Message();
  // Both readers face the same expectations, so a mistake in either shows against the original
  // messages and not just against the other reader.
  for (const SessionData* d : {&*fast, &*tree}) {
    EXPECT_EQ(Dump(d->messages), Dump(Stored(ms)));
    EXPECT_EQ(d->system, "You are qx.\nBe brief.");
    EXPECT_EQ(d->cache_key, "kiv-0123");
  }
}

TEST(SessionFile, WritesTheExactForm) {
  std::vector<Message> ms = {Msg("system", "sys"), Msg("user", "a<b")};
  // No content, so the expected text goes straight from "role" to "reasoning".
  Message a = Msg("assistant", "");
  a.reasoning = "r";
  a.tool_calls = {Call("c1", "bash", "{}")};
  ms.push_back(a);
  Message img = Msg("user", "");
  img.content_parts = {Part::Image("image/png", "AA==")};
  ms.push_back(img);
  const char* want = R"({
 "version": 1,
 "system": "sys",
 "cache_key": "k",
 "messages": [
  {
   "role": "user",
   "content": "a\u003cb"
  },
  {
   "role": "assistant",
   "reasoning": "r",
   "tool_calls": [
    {
     "id": "c1",
     "type": "function",
     "function": {
      "name": "bash",
      "arguments": "{}"
     }
    }
   ]
  },
  {
   "role": "user",
   "content_parts": [
    {
     "type": "image_url",
     "image_url": {
      "url": "data:image/png;base64,AA=="
     }
    }
   ]
  }
 ]
})";
  EXPECT_EQ(EncodeSession(ms, "k"), want);
}

TEST(SessionFile, WriterMatchesTheTreeWriter) {
  // The first two cases write no message and so exercise the "[]" ending; the second still has a
  // system key.
  std::vector<std::vector<Message>> cases = {{}, {Msg("system", "only")}, Conversation()};
  for (const auto& ms : cases) {
    for (std::string key : {"", "kiv-1"}) {
      EXPECT_EQ(EncodeSession(ms, key), base::JsonWrite(internal::SessionTree(ms, key), 1));
    }
  }
  // A literal as well, since a comparison of two writers cannot notice a mistake they share.
  EXPECT_EQ(EncodeSession({}, ""), "{\n \"version\": 1,\n \"messages\": []\n}");
}

// Strings of escapes, multi-byte characters and plain runs at every offset
// around the eight-byte blocks of the string scan.
TEST(SessionFile, RoundTripOfGeneratedText) {
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           " ",
                                           "\"",
                                           "\\",
                                           "/",
                                           "\n",
                                           "\t",
                                           "\x01",
                                           "\x7f",
                                           "<",
                                           "&",
                                           "é",
                                           "中",
                                           "😀",
                                           "\u2028",
                                           std::string(1, '\0')};
  std::mt19937 rng(7);
  std::vector<Message> ms;
  for (int i = 0; i < 400; i++) {
    std::string s;
    int n = static_cast<int>(rng() % 200);
    // About one step in three adds a random piece and the others add "x", so special characters
    // land at many offsets between plain runs of many lengths. `n` may be 0, which gives empty
    // content.
    for (int k = 0; k < n; k++) s += rng() % 3 == 0 ? pieces[rng() % pieces.size()] : "x";
    Message m = Msg(i % 2 ? "assistant" : "user", s);
    if (i % 5 == 0) m.reasoning = s + s;
    if (i % 7 == 0) m.tool_calls = {Call(s, s, s)};
    ms.push_back(m);
  }
  std::string text = EncodeSession(ms, "");
  EXPECT_EQ(text, base::JsonWrite(internal::SessionTree(ms, ""), 1));
  auto fast = internal::DecodeSessionFast(text);
  ASSERT_TRUE(fast.has_value());
  // Compared with `ms` itself: the list has no system messages to drop and sets no finish reason.
  EXPECT_EQ(Dump(fast->messages), Dump(ms));
}

// Any bytes at all, broken UTF-8 included: the writer escapes them exactly
// as the tree writer does.
TEST(SessionFile, WriterMatchesTheTreeWriterOnAnyBytes) {
  std::mt19937 rng(11);
  std::vector<Message> ms;
  for (int i = 0; i < 2000; i++) {
    std::string s(rng() % 300, '\0');
    for (char& c : s) {
      unsigned r = rng() % 4;
      // About a quarter of the bytes are arbitrary, a quarter lie in 0x80 to 0xFF, and half are
      // lowercase letters, so broken sequences sit among plain runs.
      c = static_cast<char>(r == 0 ? rng() % 256 : r == 1 ? 0x80 + rng() % 0x80 : 'a' + rng() % 26);
    }
    if (i % 3 == 0) s += "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80";  // line separators and a cut one
    ms.push_back(Msg("user", s));
  }
  // Only the writers are compared. Broken bytes come back as replacement characters, so decoding
  // would not return the original strings.
  EXPECT_EQ(EncodeSession(ms, ""), base::JsonWrite(internal::SessionTree(ms, ""), 1));
}

TEST(SessionFile, InvalidUTF8IsWrittenAsReplacement) {
  // The literal is split because a hex escape takes every hex digit that follows, and the "b"
  // would be read as part of it.
  std::string text = EncodeSession({Msg("user",
                                        "a\xff"
                                        "b")},
                                   "");
  auto d = DecodeSession(text);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->messages[0].content,
            "a\uFFFD"
            "b");
}

// Texts off the common shape: the one-pass reader either leaves them to the
// tree reader or agrees with it; `ok` is what the tree reader says.
TEST(SessionFile, FastReaderAgreesWithTreeReader) {
  // One text with the verdict expected of both the tree reader and DecodeSession.
  struct Case {
    std::string text;
    bool ok;
    std::string first_role;  // of the first message when ok
  };
  // Nested 1000 levels deep under a key the reader does not know, so the value has to be skipped,
  // not stored.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // Accepted rows come first, then refused ones. In the row with "role" twice the later value
  // wins, giving "assistant". Several refused rows have an empty message list, which shows that a
  // bad value elsewhere is reported before an empty list counts as no session.
  const std::vector<Case> cases = {
      {R"({"version":1,"messages":[{"role":"user","content":"hi","finish_reason":"stop","x":{"y":[1,true,null,"s"]}}]})",
       true, "user"},
      {R"({"VERSION":1,"Messages":[{"Role":"tool","CONTENT":"hi"}]})", true, "tool"},
      {R"({"messages":[{"role":"user","content":"a","role":"assistant"}]})", true, "assistant"},
      {"\xEF\xBB\xBF{\"messages\":[{\"role\":\"user\",\"content\":\"x\"}]}", true, "user"},
      {R"({"messages":[{"role":"user","content":"\u00e9\ud83d\ude00\/\b"}]})", true, "user"},
      {R"({"unknown":[-0, 1.5e3, 123456789012345678901234, -1E-2],"messages":[{"role":"user"}]})",
       true, "user"},
      {R"({"deep":)" + deep + R"(,"messages":[{"role":"user"}]})", true, "user"},
      {R"({"messages":[{"role":"user","content_parts":[{"type":"image_url","image_url":"x"}]}]})",
       true, "user"},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","function":null}]}]})", true,
       "assistant"},
      {R"({"version":null,"system":null,"messages":[{"role":"user","content":null,"tool_calls":null}]})",
       true, "user"},
      {R"({"version":1.0,"messages":[]})", false, ""},
      {R"({"version":"1","messages":[]})", false, ""},
      {R"({"messages":{}})", false, ""},
      {R"({"messages":[1]})", false, ""},
      {R"({"messages":[{"role":"user","content":["a"]}]})", false, ""},
      {R"({"messages":[{"role":"user","tool_calls":[{"id":1}]}]})", false, ""},
      {R"({"messages":[{"role":"user","content":"\ud800"}]})", false, ""},
      {R"({"messages":[{"role":"user","content":"\udc00"}]})", false, ""},
      {R"({"messages":[{"role":"user","content":"\x"}]})", false, ""},
      {"{\"messages\":[{\"role\":\"user\",\"content\":\"a\xff\"}]}", false, ""},
      {"{\"messages\":[{\"role\":\"user\",\"content\":\"a\nb\"}]}", false, ""},
      {R"({"x":1e400,"messages":[]})", false, ""},
      {R"({"x":01,"messages":[]})", false, ""},
      {R"({"messages":[]} x)", false, ""},
      {R"({"messages":[{"role":"user"},]})", false, ""},
      {R"([])", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    auto tree = internal::DecodeSessionTree(c.text);
    // The reference is held to the table first; only then can the fast reader be judged by it.
    ASSERT_EQ(bool(tree), c.ok) << c.text << (tree ? "" : " -> " + tree.error().Message());
    auto fast = internal::DecodeSessionFast(c.text);
    // A refusal by the fast reader is no failure here; only what it accepts has to match.
    if (fast) {
      ASSERT_TRUE(tree) << "fast reader accepted " << c.text;
      EXPECT_EQ(Dump(fast->messages), Dump(tree->messages)) << c.text;
    }
    auto got = DecodeSession(c.text);
    ASSERT_EQ(bool(got), c.ok) << c.text;
    if (c.ok) {
      // Guards the index on the next line.
      ASSERT_FALSE(got->messages.empty()) << c.text;
      EXPECT_EQ(got->messages[0].role, c.first_role) << c.text;
    }
  }
}

// Cut or damaged files: the one-pass reader must never read past the text,
// accept what the tree reader refuses, or read something else than it.
TEST(SessionFile, DamagedTextsNeverFoolTheFastReader) {
  std::vector<Message> ms = Conversation();
  // Tabs, quotes, multi-byte characters and backslashes close together make many of the cuts below
  // fall inside an escape or a character.
  Message big = Msg("tool", "");
  for (int i = 0; i < 12; i++)
    big.content += "\tline \"" + std::to_string(i) + "\" <a> & 中文\\n\n";
  ms.push_back(big);
  const std::string text = EncodeSession(ms, "k");
  // The last byte is the brace that closes the file object, so no shorter prefix, the empty one
  // included, is a complete text and both decoders must refuse each of them.
  for (size_t n = 0; n < text.size(); n++) {
    // A buffer of exactly n bytes, so a sanitizer build sees any read past it.
    std::unique_ptr<char[]> exact(new char[n]);
    std::memcpy(exact.get(), text.data(), n);
    std::string_view cut(exact.get(), n);
    ASSERT_FALSE(internal::DecodeSessionFast(cut).has_value()) << n;
    ASSERT_FALSE(DecodeSession(cut)) << n;
  }
  std::mt19937 rng(5);
  // Mostly characters with a meaning in JSON, plus a control byte and two bytes that break UTF-8.
  // The backslash stands twice and is drawn twice as often. The split keeps "0a" out of the hex
  // escape before it.
  const std::string bytes =
      "\"\\\\u{}[],: \n\x01\xe4\xff"
      "0az";
  for (int i = 0; i < 3000; i++) {
    std::string damaged = text;
    // The bound is drawn again at every check: k = 0 always passes and k = 3 never does, so one to
    // three bytes are overwritten, sometimes with the value they already had.
    for (int k = 0; k < 1 + static_cast<int>(rng() % 3); k++) {
      damaged[rng() % damaged.size()] = bytes[rng() % bytes.size()];
    }
    auto tree = internal::DecodeSessionTree(damaged);
    // Some damage leaves valid JSON with other content, so acceptance is allowed as long as both
    // readers see the same.
    if (auto fast = internal::DecodeSessionFast(damaged)) {
      ASSERT_TRUE(tree) << damaged;
      ASSERT_EQ(Dump(fast->messages), Dump(tree->messages)) << damaged;
      ASSERT_EQ(fast->system, tree->system);
      ASSERT_EQ(fast->cache_key, tree->cache_key);
    }
  }
}

// String text built from escapes (valid and not), UTF-8 fragments (whole,
// cut, overlong, surrogates, out of range) and plain runs, at every offset
// around the eight-byte blocks of the scan: the fast reader takes exactly
// the strings the tree reader takes, with the same result, and refuses the
// others.
TEST(SessionFile, StringTextAgreesWithTreeReader) {
  const std::vector<std::string> pieces = {
      "a", "xyz", "\\n", "\\t", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\r", "\\u003c", "\\u003C",
      "\\u0026", "\\u0000", "\\u007f", "\\u0080", "\\u00e9", "\\u4e2d", "\\ud83d\\ude00", "\\u2028",
      "\\\\u0041", "\\\\\\n", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF",
      "\xF4\x8F\xBF\xBF",
      // refused
      "\\x", "\\u00G1", "\\u12", "\\ud800", "\\udc00x", "\\\x01", "\x01", "\x1f", "\x7f\x80",
      "\xC3", "\xE4\xB8", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "\xFF", "\xBF", "\\\xC3\xA9"};
  std::mt19937 rng(3);
  int fast_taken = 0, refused = 0;
  for (int i = 0; i < 6000; i++) {
    // A plain run of 0 to 69 bytes shifts where the first piece begins.
    std::string s(rng() % 70, 'p');
    int n = 1 + static_cast<int>(rng() % 12);
    // Mostly valid pieces, so that strings often get through whole.
    for (int k = 0; k < n; k++) {
      // 27 is the number of entries ahead of the "refused" mark, so a valid piece added there has
      // to raise it. Three draws in four stay within those; the fourth takes from the whole list.
      s += pieces[rng() % (rng() % 4 == 0 ? pieces.size() : 27)];
      s += std::string(rng() % 20, 'q');
    }
    // The same text goes in twice because `content` and `name` are read through different
    // StringField overloads.
    const std::string text = R"({"messages":[{"role":"user","content":")" + s +
                             R"("},{"role":"tool","name":")" + s + R"("}]})";
    auto tree = internal::DecodeSessionTree(text);
    auto fast = internal::DecodeSessionFast(text);
    // Stricter than the tests above: everything around the string has the common shape, so the
    // fast reader has no reason to refuse a text the tree reader takes.
    ASSERT_EQ(fast.has_value(), bool(tree)) << s;
    if (fast) {
      ++fast_taken;
      ASSERT_EQ(Dump(fast->messages), Dump(tree->messages)) << s;
    } else {
      ++refused;
    }
  }
  // Both counts must be high, or the loop could pass while hardly testing one of the two outcomes.
  EXPECT_GT(fast_taken, 1000);
  EXPECT_GT(refused, 1000);
}

// A large text reads whole, and a broken one fails with the tree reader's
// error.
TEST(SessionFile, LargeTextReadsWhole) {
  std::vector<Message> big;
  // Each round adds 9 messages, so 334 rounds give 3006. The long runs of "z" alone come to
  // 1,002,000 bytes, and the rest carries the text past the 1,048,576 asked for below.
  while (big.size() < 3000) {
    for (const Message& m : Conversation()) big.push_back(m);
    big.push_back(Msg("tool", std::string(3000, 'z') + "中\t"));
  }
  std::string big_text = EncodeSession(big, "k");
  ASSERT_GE(big_text.size(), size_t{1} << 20);
  auto whole = DecodeSession(big_text);
  ASSERT_TRUE(whole);
  EXPECT_EQ(Dump(whole->messages), Dump(Stored(big)));
  EXPECT_EQ(whole->system, "You are qx.\nBe brief.");
  EXPECT_EQ(whole->cache_key, "k");
  // The 13 characters replaced include the opening quote and the first "z", which leaves an array
  // opening in front of bare letters. Searching from the end puts the damage late, after the fast
  // reader has already filled many messages that must be dropped.
  big_text.replace(big_text.rfind("\"content\": \"z"), 13, "\"content\": [");
  auto bad = DecodeSession(big_text);
  auto bad_tree = internal::DecodeSessionTree(big_text);
  ASSERT_FALSE(bad);
  ASSERT_FALSE(bad_tree);
  // Equal messages show that the error comes from the second decoding and not from the fast
  // reader, which has none to give.
  EXPECT_EQ(bad.error().Message(), bad_tree.error().Message());
}

TEST(SessionFile, EmptyMessagesGiveNoSession) {
  // No messages in three ways: an empty array, a missing key and null. Each decodes without an
  // error, yet the system text and cache key beside it are dropped.
  for (std::string text : {R"({"version":1,"system":"s","cache_key":"k","messages":[]})",
                           R"({"version":1,"system":"s","cache_key":"k"})",
                           "{\n \"version\": 1,\n \"system\": \"s\",\n \"messages\": null\n}"}) {
    auto d = DecodeSession(text);
    ASSERT_TRUE(d) << text;
    EXPECT_TRUE(d->messages.empty());
    EXPECT_EQ(d->system, "");
    EXPECT_EQ(d->cache_key, "");
  }
}

TEST(SessionFile, Titles) {
  const std::string long_line(70, 'x');
  struct Case {
    std::vector<Message> messages;
    std::string title;
  };
  // The rows cover a blank first line with trimming, a notice and a blank message passed over for
  // an older one, a cut at 70 letters, exactly 60 left whole, multi-byte text, and no user message
  // at all.
  const std::vector<Case> cases = {
      {{Msg("user", "first"), Msg("assistant", "a"), Msg("user", "  \n  second task  \nmore")},
       "second task"},
      {{Msg("user", "real ask"), Msg("user", "[system notice] job done")}, "real ask"},
      {{Msg("user", "real ask"), Msg("user", " \n\t\n"), Msg("assistant", "answer")}, "real ask"},
      {{Msg("user", long_line)}, std::string(60, 'x') + "…"},
      {{Msg("user", std::string(60, 'y'))}, std::string(60, 'y')},
      {{Msg("user", "中文标题")}, "中文标题"},
      {{Msg("assistant", "no user")}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SessionTitle(c.messages), c.title);
    std::string text = EncodeSession(c.messages, "");
    // The same title must come out after a trip through the file text, where only roles and
    // contents are kept.
    auto t = DecodeSessionTitle(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.title);
  }
  // The title reader checks what it skips: a file that does not load has no title.
  auto bad = DecodeSessionTitle(R"({"messages":[{"role":"user","content":"x","tool_calls":{}}]})");
  EXPECT_FALSE(bad);
  EXPECT_FALSE(DecodeSession(R"({"messages":[{"role":"user","content":"x","tool_calls":{}}]})"));
}

}  // namespace
}  // namespace qx::store
