#include "harness/term/safe_text.h"

#include <string>

#include <gtest/gtest.h>

namespace qx::term {
namespace {

using namespace std::string_literals;

struct Case {
  std::string in;
  std::string want;
};

const Case kCases[] = {
    {"plain text\twith tab\nand newline", "plain text\twith tab\nand newline"},
    {"中文 😀 é", "中文 😀 é"},
    // Colours stay.
    {"\x1b[31mred\x1b[0m \x1b[1;38;5;208mx\x1b[m", "\x1b[31mred\x1b[0m \x1b[1;38;5;208mx\x1b[m"},
    // Clipboard writes, with either terminator.
    {"a\x1b]52;c;aGVsbG8=\x07"
     "b",
     "ab"},
    {"a\x1b]52;c;aGVsbG8=\x1b\\b", "ab"},
    // Title and hyperlink.
    {"\x1b]0;pwned\x07title", "title"},
    {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
    // DCS, APC, PM, SOS.
    {"\x1bPq#0;2;0;0;0\x1b\\d\x1b_apc\x1b\\e\x1b^pm\x07"
     "f\x1bXsos\x1b\\g",
     "defg"},
    // Cursor movement, erase, mode switches, queries.
    {"\x1b[2J\x1b[H\x1b[10;5Hx\x1b[?1049h\x1b[?25l\x1b[6n\x1b[c\x1b[0K", "x"},
    // A CSI with private or odd parameters ending in m is not a colour.
    {"\x1b[?1m\x1b[>4;2m\x1b[ mx", "x"},
    // Other escapes: reset, charset, keypad, save cursor.
    {"\x1b"
     "c\x1b(0\x1b=\x1b"
     "7x",
     "x"},
    // Bare ESC before text, ESC ESC.
    {"\x1b\x1b[31mx", "\x1b[31mx"},
    // C0 controls and DEL other than tab and newline.
    {"a\rb\x08"
     "c\x07"
     "d\x7f"
     "e\x00"
     "f"s,
     "abcdef"},
    // C1 controls as UTF-8, and as raw 8-bit bytes (invalid UTF-8).
    {"a\xc2\x9b"
     "31mb\xc2\x9d"
     "0;t\xc2\x9c"
     "c",
     "a31mb0;tc"},
    {"a\x9b"
     "2Jb",
     "a\xEF\xBF\xBD"
     "2Jb"},
    // An interrupted CSI: the control is dropped, the rest is text.
    {"\x1b[3\ny", "\ny"},
    // ESC inside a string ends it and starts its own sequence.
    {"\x1b]0;t\x1b[31mx", "\x1b[31mx"},
};

TEST(SafeTextTest, StripsEverythingButColours) {
  for (const auto& c : kCases) {
    EXPECT_EQ(SafeText(c.in), c.want) << testing::PrintToString(c.in);
  }
}

// Streamed text arrives in pieces cut anywhere; the result must not depend
// on the cuts, and nothing unsafe may come out before its sequence ends.
TEST(SafeTextTest, SplitStreamsGiveTheSameText) {
  for (const auto& c : kCases) {
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      SafeFilter f;
      std::string out;
      f.Feed(std::string_view(c.in).substr(0, cut), out);
      EXPECT_EQ(out.find("\x1b]"), std::string::npos);
      f.Feed(std::string_view(c.in).substr(cut), out);
      EXPECT_EQ(out, c.want) << testing::PrintToString(c.in) << " cut at " << cut;
    }
  }
}

TEST(SafeTextTest, UnfinishedSequenceIsHeldBack) {
  struct Held {
    std::string first;
    std::string shown;
    std::string rest;
    std::string after;
  };
  const Held cases[] = {
      {"ok \x1b]52;c;aGVs", "ok ", "bG8=\x07 done", "ok  done"},
      {"ok \x1b[3", "ok ", "1mred", "ok \x1b[31mred"},
      {"ok \x1b", "ok ", "[2Jx", "ok x"},
      {"ok \xe4\xb8", "ok ", "\xad!", "ok 中!"},
  };
  for (const auto& c : cases) {
    SafeFilter f;
    std::string out;
    f.Feed(c.first, out);
    EXPECT_EQ(out, c.shown) << testing::PrintToString(c.first);
    EXPECT_TRUE(f.Holding());
    f.Feed(c.rest, out);
    EXPECT_EQ(out, c.after);
    EXPECT_FALSE(f.Holding());
    // The one-shot form leaves an unfinished tail out.
    EXPECT_EQ(SafeText(c.first), c.shown);
  }
}

}  // namespace
}  // namespace qx::term
