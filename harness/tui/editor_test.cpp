/*
 * Drives the editor through tables of keys, pastes and widths and compares the text, cursor and
 * painted line with expected values. Press turns a short token into the name and rune that Key
 * takes, so a case can be written as a list of strings. Each table row gets a fresh Editor, which
 * is filled with SetValue and then positioned with SetCursor; that order matters because SetValue
 * puts the cursor at the end. Failure messages carry the case name or its input, to tell the rows
 * apart.
 */
#include "harness/tui/editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace qx::tui {
namespace {

using KR = Editor::KeyResult;

// A token of one code point is that character typed; "space" is the space
// bar; anything else is a named key.
KR Press(Editor& e, const std::string& tok) {
  // Key has no branch for the name "space" and acts on the rune, so a rune of 0 here would make
  // the key ignored.
  if (tok == "space") return e.Key("space", U' ');
  // A raw control such as "\x1b" also counts as one code point, so it reaches Key as a rune and
  // tests the Printable check.
  if (base::RuneCount(tok) == 1) return e.Key(tok, base::DecodeRune(tok).first);
  return e.Key(tok, 0);
}

// Both cursor fields count code points, not bytes: backspace at 2 in "中文字" leaves "中字" with the
// cursor at 1.
struct KeyCase {
  const char* name;
  Editor::Kind kind;
  std::string start;
  size_t start_cur;
  std::vector<std::string> keys;
  std::string want;
  size_t want_cur;
};

TEST(EditorTest, KeySequences) {
  const auto L = Editor::Kind::kLine;
  const auto A = Editor::Kind::kAnswer;
  // In "kill word" the cursor starts at 12 in "git commit  -m"; the word move passes two spaces to
  // 10 and "commit" to 4, so 8 code points go and "git -m" is left. In "only space separates" the
  // no-break space is part of the word, so the move runs on to 3.
  const std::vector<KeyCase> cases = {
      {"typing", L, "", 0, {"a", "b", "space", "c"}, "ab c", 4},
      {"insert mid", L, "ac", 1, {"b"}, "abc", 2},
      {"home end", L, "abc", 1, {"home", "x", "end", "y"}, "xabcy", 5},
      {"ctrl a e", L, "abc", 1, {"ctrl+a", "x", "ctrl+e", "y"}, "xabcy", 5},
      {"left bound", L, "ab", 0, {"left", "left"}, "ab", 0},
      {"right bound", L, "ab", 1, {"right", "right", "right"}, "ab", 2},
      {"word left", L, "foo  bar baz", 12, {"ctrl+b"}, "foo  bar baz", 9},
      {"word left over spaces", L, "foo  bar  ", 10, {"ctrl+b"}, "foo  bar  ", 5},
      {"word left twice", L, "foo  bar baz", 12, {"ctrl+b", "ctrl+b"}, "foo  bar baz", 5},
      {"word left at start", L, "foo", 0, {"ctrl+b"}, "foo", 0},
      {"word right", L, "foo  bar", 0, {"ctrl+f"}, "foo  bar", 3},
      {"word right over spaces", L, "foo  bar", 3, {"ctrl+f"}, "foo  bar", 8},
      {"only space separates", L, "a\u00a0b c", 0, {"ctrl+f"}, "a\u00a0b c", 3},
      {"backspace", L, "abc", 2, {"backspace"}, "ac", 1},
      {"backspace at start", L, "abc", 0, {"backspace"}, "abc", 0},
      {"ctrl h erases", L, "abc", 3, {"ctrl+h"}, "ab", 2},
      {"delete", L, "abc", 1, {"delete"}, "ac", 1},
      {"delete at end", L, "abc", 3, {"delete"}, "abc", 3},
      {"kill to end", L, "hello world", 5, {"ctrl+k"}, "hello", 5},
      {"kill to start", L, "hello world", 6, {"ctrl+u"}, "world", 0},
      {"kill word", L, "git commit  -m", 12, {"ctrl+w"}, "git -m", 4},
      {"kill word at end", L, "git commit  ", 12, {"ctrl+w"}, "git ", 4},
      {"unknown keys", L, "ab", 1, {"up", "ctrl+r", "f2", "esc", "enter"}, "ab", 1},
      {"cjk", L, "", 0, {"中", "文", "left", "x"}, "中x文", 2},
      {"cjk backspace", L, "中文字", 2, {"backspace"}, "中字", 1},
      {"bang into empty line", L, "", 0, {"!"}, "", 0},
      {"bang into text", L, "ls", 2, {"!"}, "ls!", 3},
      {"answer takes bang", A, "", 0, {"!"}, "!", 1},
      {"answer ignores word moves", A, "foo bar", 7, {"ctrl+b", "ctrl+f"}, "foo bar", 7},
      {"answer kills word", A, "foo bar", 7, {"ctrl+w"}, "foo ", 4},
      {"control rune dropped", L, "a", 1, {"\x1b", "\u0085"}, "a", 1},
  };
  for (const auto& c : cases) {
    Editor e("> ", c.kind);
    e.SetValue(c.start);
    e.SetCursor(c.start_cur);
    // The returned results are dropped here; KeyResults checks them.
    for (const auto& k : c.keys) Press(e, k);
    EXPECT_EQ(e.Value(), c.want) << c.name;
    EXPECT_EQ(e.Cursor(), c.want_cur) << c.name;
    // Separates code points from bytes: "中x文" has length 3 but takes 7 bytes in UTF-8.
    EXPECT_EQ(e.Len(), base::RuneCount(c.want)) << c.name;
  }
}

// The order of keys is part of the test: the first "!" leaves the line empty, "a" fills it, and
// only then is the second "!" inserted as text.
TEST(EditorTest, KeyResults) {
  Editor line;
  EXPECT_EQ(Press(line, "!"), KR::kToggleMode);
  EXPECT_EQ(Press(line, "a"), KR::kHandled);
  EXPECT_EQ(Press(line, "!"), KR::kHandled);
  EXPECT_EQ(Press(line, "left"), KR::kHandled);
  EXPECT_EQ(Press(line, "up"), KR::kIgnored);
  Editor answer("答: ", Editor::Kind::kAnswer);
  EXPECT_EQ(Press(answer, "!"), KR::kHandled);
  // Named keys carry rune 0, so a word move refused by the answer kind falls through to the
  // ignored result.
  EXPECT_EQ(Press(answer, "ctrl+b"), KR::kIgnored);
  EXPECT_EQ(Press(answer, "ctrl+f"), KR::kIgnored);
}

TEST(EditorTest, InsertPaste) {
  struct Case {
    std::string start;
    size_t cur;
    std::string paste;
    std::string want;
    size_t want_cur;
  };
  // The cursor must land after the cleaned text, not the raw paste: "x\ny" at 1 adds three code
  // points and gives 4. In the escape sequence row only the ESC and BEL bytes vanish; the
  // printable rest stays, 13 code points in all.
  const std::vector<Case> cases = {
      {"", 0, "one\r\ntwo\nthree", "one two three", 13},
      {"ab", 1, "x\ny", "ax yb", 4},
      {"", 0, "\n\n", "  ", 2},
      {"", 0, "中文\r\n字", "中文 字", 4},
      {"", 0, "a\tb", "a b", 3},
      {"", 0, "\x1b]0;title\x07x\x1b[31m", "]0;titlex[31m", 13},
      {"end", 0, "", "end", 0},
  };
  for (const auto& c : cases) {
    Editor e;
    e.SetValue(c.start);
    e.SetCursor(c.cur);
    e.Insert(c.paste);
    EXPECT_EQ(e.Value(), c.want) << c.paste;
    EXPECT_EQ(e.Cursor(), c.want_cur) << c.paste;
  }
}

TEST(EditorTest, Render) {
  struct Case {
    std::string prompt;
    std::string text;
    size_t cur;
    int width;
    std::string line;
    int col;
  };
  // For "中文字符" at width 6, room is 4 and the 8 cells before the cursor give a shift of 4. The
  // first two characters end at 2 and 4 and are skipped, and the column is 2 + 8 - 4 = 6. At width
  // 1 the room is raised to 1, so the column, 3, may exceed the width.
  const std::vector<Case> cases = {
      // Fits: no shift.
      {"> ", "hello", 5, 20, "> hello", 7},
      {"> ", "hello", 0, 20, "> hello", 2},
      {"> ", "", 0, 20, "> ", 2},
      // Text after the cursor is cut at the room.
      {"> ", "abcdefghij", 0, 6, "> abcd", 2},
      // The cursor past the room shifts the view so it sits at the edge.
      {"> ", "abcdefghij", 10, 6, "> ghij", 6},
      {"> ", "abcdefghij", 7, 6, "> defg", 6},
      // Wide characters count two cells.
      {"答: ", "中文字", 3, 20, "答: 中文字", 10},
      {"> ", "中文字符", 4, 6, "> 字符", 6},
      // A wide character straddling the shift is shown (its right edge is
      // after the shift).
      {"> ", "中文x", 3, 6, "> 中文x", 6},
      {"> ", "中文字符", 0, 7, "> 中文", 2},
      // The room is at least one cell.
      {"> ", "abc", 3, 1, "> c", 3},
      {"答: ", "xy", 1, 2, "答: x", 5},
  };
  for (const auto& c : cases) {
    Editor e(c.prompt);
    e.SetValue(c.text);
    e.SetCursor(c.cur);
    auto [line, col] = e.Render(c.width);
    EXPECT_EQ(line, c.line) << c.text << " w=" << c.width;
    EXPECT_EQ(col, c.col) << c.text << " w=" << c.width;
  }
}

TEST(EditorTest, ResetKeepsPrompt) {
  Editor e("! ");
  e.SetValue("ls -l");
  e.Reset();
  EXPECT_EQ(e.Value(), "");
  EXPECT_EQ(e.Cursor(), 0u);
  // Rendering shows both halves of the rule at once: the prompt is still painted and no old text
  // follows it.
  EXPECT_EQ(e.Render(10).first, "! ");
}

}  // namespace
}  // namespace qx::tui
