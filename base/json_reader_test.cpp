/*
 * Checks string decoding, the search for a closing quote and the plain-run scan on their own, then
 * whole texts read through a JsonReader. The string tests pass a literal to Decode(), which hands
 * back text, fault and position together. Tables pair an input with what it must give, and lenient
 * and strict mode run over the same literals to show where they part. The tests share no state, so
 * their order does not matter.
 */
#include "base/json_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using F = JsonFault;
using M = JsonMode;

struct Decoded {
  std::string text;
  JsonFault fault;
  size_t pos;
};

// Decodes the string literal `lit` (quotes included) from its body on.
Decoded Decode(std::string_view lit, JsonMode mode) {
  // The marker byte shows that earlier content is kept: a decoder that wrote from the start would
  // lose its first byte to substr(1) below, and the comparison would fail.
  std::string out = "~";  // decoding appends
  auto r = JsonDecodeString(lit, 1, &out, mode);
  return {out.substr(1), r.fault, r.pos};
}

TEST(JsonDecodeString, EscapesSurrogatesAndUtf8) {
  struct Case {
    std::string lit;
    std::string lenient;  // what both modes give unless strict_fault is set
    JsonFault strict_fault = F::kNone;
  };
  const std::string long_plain(1000, 'a');
  std::vector<Case> cases = {
      {R"("")", ""},
      {R"("plain text")", "plain text"},
      {"\"" + long_plain + "\"", long_plain},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("a\u003cb\u003E\u0026")", "a<b>&"},
      {R"("\u0000\u001f")", std::string("\0\x1f", 2)},
      {R"("\u00e9\u4e2d")", "é中"},
      {R"("\ud83d\ude00!")", "\xF0\x9F\x98\x80!"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      // Lone surrogates: U+FFFD each; what follows a lone high one is read
      // on its own.
      {R"("\ud800")", "\xEF\xBF\xBD", F::kSurrogate},
      {R"("\ud800x")", "\xEF\xBF\xBDx", F::kSurrogate},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD", F::kSurrogate},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A",
       F::kSurrogate},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80", F::kSurrogate},
      // Raw UTF-8 is kept; each invalid byte reads as U+FFFD.
      {"\"中文 ok\"", "中文 ok"},
      {"\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b",
       F::kUtf8},
      {"\"\xe4\xb8\"", "\xEF\xBF\xBD\xEF\xBF\xBD", F::kUtf8},
      {"\"\xed\xa0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", F::kUtf8},
      {"\"\xc0\xaf\"", "\xEF\xBF\xBD\xEF\xBF\xBD", F::kUtf8},
      {"\"\xe0\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", F::kUtf8},
      {"\"é中\xe0\x9f\xbf\"", "é中\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", F::kUtf8},
  };
  for (const auto& c : cases) {
    auto lenient = Decode(c.lit, M::kLenient);
    EXPECT_EQ(lenient.fault, F::kNone) << c.lit;
    EXPECT_EQ(lenient.text, c.lenient) << c.lit;
    EXPECT_EQ(lenient.pos, c.lit.size()) << c.lit;
    auto strict = Decode(c.lit, M::kStrict);
    EXPECT_EQ(strict.fault, c.strict_fault) << c.lit;
    if (c.strict_fault == F::kNone) {
      EXPECT_EQ(strict.text, c.lenient) << c.lit;
    }
  }
}

// Every byte position in and around the eight-byte blocks the scan takes:
// a stop byte there must be found, not copied.
TEST(JsonDecodeString, StopsAnywhereInABlock) {
  // The stop moves through two whole blocks and into a third. With at = 5 the first block is
  // stored whole but the output advances by only 5, so the decoded stop and the y bytes must
  // overwrite what was stored beyond that.
  for (size_t at = 0; at < 20; at++) {
    for (std::string stop : {"\\n", "\\u003c", "é", "\\\""}) {
      std::string body = std::string(at, 'x') + stop + std::string(20 - at, 'y');
      auto d = Decode("\"" + body + "\"", M::kLenient);
      std::string want_stop = stop == "\\n"       ? "\n"
                              : stop == "\\u003c" ? "<"
                              : stop == "é"       ? "é"
                                                  : "\"";
      EXPECT_EQ(d.fault, F::kNone) << body;
      EXPECT_EQ(d.text, std::string(at, 'x') + want_stop + std::string(20 - at, 'y')) << body;
    }
    std::string ctl = "\"" + std::string(at, 'x') + "\t" + std::string(20 - at, 'y') + "\"";
    auto d = Decode(ctl, M::kLenient);
    EXPECT_EQ(d.fault, F::kControl) << at;
    EXPECT_EQ(d.pos, at + 1) << at;
  }
}

TEST(JsonDecodeString, FaultsNameTheOffendingByte) {
  struct Case {
    std::string lit;
    JsonFault fault;
    size_t pos;
  };
  // Positions count the opening quote as 0, and a text cut short faults at its size. The last case
  // gives kHex at 11 even in strict mode, not kSurrogate, because the second escape's digits are
  // read before the first is judged to stand alone.
  std::vector<Case> cases = {
      {R"("abc)", F::kEnd, 4},         {R"(")", F::kEnd, 1},
      {R"("ab\)", F::kEnd, 4},         {R"("\u12)", F::kEnd, 5},
      {R"("\ud800\u)", F::kEnd, 9},    {"\"a\nb\"", F::kControl, 2},
      {"\"a\x01\"", F::kControl, 2},   {R"("a\x")", F::kEscape, 3},
      {R"("a\U0041")", F::kEscape, 3}, {R"("\u12g4")", F::kHex, 5},
      {R"("\u")", F::kHex, 3},         {R"("\ud800\u12x4")", F::kHex, 11},
  };
  for (const auto& c : cases) {
    for (JsonMode mode : {M::kLenient, M::kStrict}) {
      auto d = Decode(c.lit, mode);
      EXPECT_EQ(d.fault, c.fault) << c.lit;
      EXPECT_EQ(d.pos, c.pos) << c.lit;
    }
    // Checking alone gives the same verdict.
    auto checked = JsonDecodeString(c.lit, 1, nullptr, M::kLenient);
    EXPECT_EQ(checked.fault, c.fault) << c.lit;
  }
}

TEST(JsonStringEnd, SkipsEscapedQuotes) {
  struct Case {
    std::string text;
    size_t end;
  };
  // An odd number of backslashes escapes a quote: in the fourth case three precede the quote at 5,
  // so the search goes on to the one at 6. Without a closing quote the result is the text's size.
  std::vector<Case> cases = {
      {R"("abc" x)", 4},  {R"("a\"b" x)", 5}, {R"("a\\" x)", 4}, {R"("a\\\"" x)", 6},
      {R"("\\\\" x)", 5}, {R"("abc)", 4},     {R"("a\")", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonStringEnd(c.text, 1), c.end) << c.text;
}

TEST(JsonPlainRun, WriterAlsoStopsAtMarkup) {
  for (char stop : {'<', '>', '&', '"', '\\', '\x1f', '\x7f'}) {
    for (size_t at = 0; at < 12; at++) {
      // Twelve bytes after the stop keep it inside a full eight-byte word, so the word scan must
      // find it. The five-byte text after the loops takes the byte-by-byte tail instead.
      std::string s = std::string(at, 'a') + stop + "bbbbbbbbbbbb";
      const bool markup = stop == '<' || stop == '>' || stop == '&';
      const bool plain = stop == '\x7f';  // DEL is printable enough for JSON
      EXPECT_EQ(JsonPlainRun<true>(s.data(), s.data() + s.size()), plain ? s.size() : at);
      EXPECT_EQ(JsonPlainRun<false>(s.data(), s.data() + s.size()),
                markup || plain ? s.size() : at);
    }
  }
  std::string wide = "abc\xc3\xa9";
  EXPECT_EQ(JsonPlainRun<false>(wide.data(), wide.data() + wide.size()), 3u);
}

TEST(JsonReader, ReadsObjectsKeysAndIntegers) {
  JsonReader r(R"( {"a\u0062": [1, -2, 9223372036854775807, -9223372036854775808],
                    "s": "x\ny", "n": null, "o": {"deep": [true, false, {}]}, "K": 1.5e3 } )");
  std::vector<std::string> keys;
  std::vector<int64_t> ints;
  std::string s;
  bool ok = r.ReadObject([&](std::string_view key) {
    // Copied at once, because the view of a key with escapes points into a buffer that later keys
    // reuse.
    keys.emplace_back(key);
    if (key == "ab") {
      return r.ReadArray([&] {
        int64_t v;
        if (!r.ReadInt(v)) return false;
        ints.push_back(v);
        return true;
      });
    }
    if (key == "s") return r.ReadString(s);
    if (key == "n") return r.ConsumeNull();
    return r.SkipValue();
  });
  ASSERT_TRUE(ok) << static_cast<int>(r.fault()) << " at " << r.pos();
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(keys, (std::vector<std::string>{"ab", "s", "n", "o", "K"}));
  EXPECT_EQ(ints, (std::vector<int64_t>{1, -2, INT64_MAX, INT64_MIN}));
  EXPECT_EQ(s, "x\ny");
}

// A key without escapes is a view of the text itself.
TEST(JsonReader, PlainKeysAreNotCopied) {
  std::string text = R"({"role": 1})";
  JsonReader r(text);
  ASSERT_TRUE(r.Consume('{'));
  std::string_view key;
  ASSERT_TRUE(r.ReadKey(key));
  EXPECT_EQ(key, "role");
  // Index 2 lies past the brace and the quote. Comparing addresses, not content, is what proves
  // there was no copy.
  EXPECT_EQ(key.data(), text.data() + 2);
}

TEST(JsonReader, Faults) {
  struct Case {
    std::string text;
    JsonFault fault;
    JsonMode mode = M::kLenient;
  };
  // In [01] the zero is a complete number, so the fault is the 1 standing where a comma or bracket
  // is due. The 19-digit number fits in 64 bits but exceeds the 18 digits strict mode takes, and
  // 600 nested arrays exceed the default max_depth of 512.
  std::vector<Case> cases = {
      {"", F::kEnd},
      {"[1, 2", F::kEnd},
      {R"({"a": )", F::kEnd},
      {R"({"a" 1})", F::kSyntax},
      {R"({a: 1})", F::kSyntax},
      {"[1,]", F::kSyntax},
      {"[01]", F::kSyntax},
      {"[1.]", F::kSyntax},
      {"[-]", F::kSyntax},
      {"[1e]", F::kSyntax},
      {"[tru]", F::kSyntax},
      {"[nul", F::kEnd},
      {R"(["a\q"])", F::kEscape},
      {"[\"\xff\"]", F::kUtf8, M::kStrict},
      {"[1.5]", F::kNumber, M::kStrict},
      {"[1e3]", F::kNumber, M::kStrict},
      {"[1234567890123456789]", F::kNumber, M::kStrict},
      {std::string(600, '[') + std::string(600, ']'), F::kDepth},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text, {.mode = c.mode});
    EXPECT_FALSE(r.SkipValue() && r.AtEnd()) << c.text;
    EXPECT_EQ(r.fault(), c.fault) << c.text;
  }
  // The same texts that are well formed pass leniently.
  for (std::string ok :
       std::vector<std::string>{"[1.5]", "[1e3]", "[1234567890123456789]", "[\"\xff\"]",
                                std::string(500, '[') + std::string(500, ']')}) {
    JsonReader r(ok);
    EXPECT_TRUE(r.SkipValue() && r.AtEnd()) << ok;
  }
}

TEST(JsonReader, ReadIntRange) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  };
  // Digits accumulate as a negative number. After 922337203685477580 a final 8 reaches INT64_MIN,
  // kept with a minus sign and refused without one. A final 9 is refused beforehand, as
  // -922337203685477580 is below (INT64_MIN + 9) / 10, which is -922337203685477579.
  std::vector<Case> cases = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"1.0", false, 0},
      {"\"1\"", false, 0},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    // No case expects -1, so a success that stored nothing would show.
    int64_t v = -1;
    EXPECT_EQ(r.ReadInt(v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace base
