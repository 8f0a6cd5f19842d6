#include "harness/js/lexer.h"

#include <gtest/gtest.h>

namespace qx::js {
namespace {

// Tokens written as "type:value" with the type's number.
std::string Render(const std::vector<Tok>& toks) {
  std::string out;
  for (const Tok& t : toks) {
    if (!out.empty()) out += ' ';
    out += std::to_string(static_cast<int>(t.type)) + ":" + t.val;
  }
  return out;
}

TEST(LexTest, Tokens) {
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      {"", "0:"},
      {"let x = 1.5e+3;", "6:let 4:x 5:= 1:1.5e+3 5:; 0:"},
      // the longest punctuator listed first wins
      {"a===b!==c**d=>e??f?.g", "4:a 5:=== 4:b 5:!== 4:c 5:** 4:d 5:=> 4:e 5:?? 4:f 5:?. 4:g 0:"},
      {"x++ + ++y", "4:x 5:++ 5:+ 5:++ 4:y 0:"},
      {"& | ^ ~", "5:& 5:| 5:^ 5:~ 0:"},
      // no hexadecimal: 0x1F is the number 0 and the identifier x1F
      {"0x1F", "1:0 4:x1F 0:"},
      {".5 5. 1e9", "1:.5 1:5. 1:1e9 0:"},
      {"a.b", "4:a 5:. 4:b 0:"},
      // keywords, and identifiers with letters outside ASCII
      {"of in typeof ofx $_é ü2", "6:of 6:in 6:typeof 4:ofx 4:$_é 4:ü2 0:"},
      // strings: escapes decode; a backslash before anything else gives it
      {R"("a\nb\tc\rd" 'it\'s' "\q\u0041\\")", "2:a\nb\tc\rd 2:it's 2:qu0041\\ 0:"},
      {"\"line\\\ncontinued\"", "2:linecontinued 0:"},
      // templates keep their raw body; braces are counted inside ${}
      {"`a ${ {x: `in`} } \\` b`", "3:a ${ {x: `in`} } \\` b 0:"},
      {"// comment\n/* block\n */ x", "4:x 0:"},
      {"x /* unclosed", "4:x 0:"},
  };
  for (const Case& c : cases) {
    auto toks = Lex(c.src);
    ASSERT_TRUE(toks) << c.src << ": " << toks.error().Message();
    EXPECT_EQ(Render(*toks), c.want) << c.src;
  }
}

TEST(LexTest, LinesCountNewlinesInCommentsStringsAndTemplates) {
  auto toks = Lex("a\n/*\n\n*/b \"x\\\ny\" `\n` c");
  ASSERT_TRUE(toks);
  std::vector<int> lines;
  for (const Tok& t : *toks) lines.push_back(t.line);
  EXPECT_EQ(lines, (std::vector<int>{1, 4, 4, 5, 6, 6}));
}

TEST(LexTest, Errors) {
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      {"1.2.3", "js: line 1: bad number \"1.2.3\""},
      {"\n1e", "js: line 2: bad number \"1e\""},
      {"1e+", "js: line 1: bad number \"1e+\""},
      {"\"abc", "js: line 1: unterminated string"},
      {"'ab\ncd'", "js: line 1: unterminated string"},
      {"\"ab\\", "js: line 1: unterminated escape"},
      {"x\n`abc ${", "js: line 2: unterminated template literal"},
      {"a # b", "js: line 1: unexpected character \"#\""},
      {"a\fb", "js: line 1: unexpected character \"\\f\""},
      {"@", "js: line 1: unexpected character \"@\""},
  };
  for (const Case& c : cases) {
    auto toks = Lex(c.src);
    ASSERT_FALSE(toks) << c.src;
    EXPECT_EQ(toks.error().Message(), c.want) << c.src;
  }
}

}  // namespace
}  // namespace qx::js
