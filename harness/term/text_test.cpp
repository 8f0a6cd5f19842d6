/*
 * Pins the text helpers with tables of inputs and expected results, one loop per table. The checks
 * inside the loops are EXPECTs that print the input or the case name, so one failing row does not
 * hide the rest. Only the last test needs the system: it opens /dev/null and a pseudo-terminal,
 * and skips its second half where none can be made.
 */
#include "harness/term/text.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx::term {
namespace {

using Lines = std::vector<std::string>;

TEST(TextTest, RuneWidth) {
  struct Case {
    char32_t r;
    int want;
  };
  // Most rows sit on a boundary: 0x115F is the last wide code point of its range and 0x1160 the
  // first narrow one after it. 0x110000 lies past Unicode, where no category is looked up, and
  // still takes one cell.
  const Case cases[] = {
      {U'a', 1},    {0, 0},       {0x1F, 0},     {0x7F, 0},    {0x9F, 0},    {0xA0, 1},
      {0x0301, 0},  // combining acute accent (Mn)
      {0x20DD, 0},  // enclosing circle (Me)
      {0x200B, 0},  // zero width space (Cf)
      {0x00AD, 0},  // soft hyphen (Cf)
      {0xFE0F, 0},  // variation selector (Mn)
      {0x302A, 0},  // a combining mark inside a wide range stays 0
      {U'中', 2},   {0x1100, 2},  {0x115F, 2},   {0x1160, 1},  {0x3000, 2},  {0x303F, 1},
      {0xAC00, 2},  {0xD7A3, 2},  {0xD7A4, 1},   {0xFF01, 2},  {0xFF61, 1},  {0xFFE6, 2},
      {0x1F600, 2}, {0x1F650, 1}, {0x1F680, 1},  {0x1F900, 2}, {0x20000, 2}, {0x3FFFD, 2},
      {0x3FFFE, 1}, {0xFFFD, 1},  {0x110000, 1},
  };
  for (const auto& c : cases) {
    // Printed in hex so a failure names the code point in the usual U+ form.
    EXPECT_EQ(RuneWidth(c.r), c.want) << std::hex << "U+" << static_cast<uint32_t>(c.r);
  }
}

TEST(TextTest, StringWidthAndStripANSI) {
  struct Case {
    std::string in;
    int width;
    std::string stripped;
  };
  // Each input serves both functions, which must agree on where an escape ends. Stripping leaves
  // invalid bytes as they are, although each one measures as a cell.
  const Case cases[] = {
      {"", 0, ""},
      {"hello", 5, "hello"},
      {"中文字符", 8, "中文字符"},
      {"\x1b[31mred\x1b[0m", 3, "red"},
      {"\x1b[1;38;5;208m粗体\x1b[0m!", 5, "粗体!"},
      {"a\u0301b", 2, "a\u0301b"},
      {"\xff\xfe", 2, "\xff\xfe"},    // invalid bytes: one cell each
      {"\xe4\xb8", 2, "\xe4\xb8"},    // a truncated sequence is two invalid bytes
      {"ab\x1b[31", 2, "ab"},         // an escape without its end runs to the end
      {"x\x1b]8;;\x1b\\y", 2, "xy"},  // ESC \ ends an escape too
      {"tab\there", 7, "tab\there"},  // controls take no cell
      {"👍ok", 2 + 2, "👍ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringWidth(c.in), c.width) << c.in;
    EXPECT_EQ(StripANSI(c.in), c.stripped) << c.in;
  }
}

TEST(TextTest, Wrap) {
  const std::string red = "\x1b[31m", bold = "\x1b[1m", reset = "\x1b[0m";
  struct Case {
    std::string name;
    std::string text;
    int width;
    Lines want;
  };
  // The colour rows show when a reset is added: only to a line that was broken and still has a
  // colour open. In "reset before the break" the text has already closed the red, so "cd" starts
  // plain.
  const Case cases[] = {
      {"empty", "", 10, {""}},
      {"fits unchanged", red + "abc" + reset, 3, {red + "abc" + reset}},
      {"plain break", "abcdefg", 3, {"abc", "def", "g"}},
      {"lines kept apart", "ab\n\ncdef", 2, {"ab", "", "cd", "ef"}},
      {"width below one", "abc", 0, {"a", "b", "c"}},
      {"red carried, open at the end",
       red + "abcdef",
       3,
       {red + "abc" + reset, red + "def" + reset}},
      {"red carried, closed by the text",
       red + "abcdef" + reset,
       3,
       {red + "abc" + reset, red + "def" + reset}},
      {"two SGRs in order",
       bold + red + "abcd",
       2,
       {bold + red + "ab" + reset, bold + red + "cd" + reset}},
      {"reset before the break", red + "ab" + reset + "cd", 2, {red + "ab" + reset, "cd"}},
      {"[m resets too", red + "ab\x1b[mcd", 2, {red + "ab\x1b[m", "cd"}},
      {"wide characters", "中文字", 4, {"中文", "字"}},
      {"wide never split", "a中b", 2, {"a", "中", "b"}},
      {"wide wider than the width", "中文", 1, {"中", "文"}},
      {"combining mark stays", "ab\u0301c", 2, {"ab\u0301", "c"}},
      {"non-SGR escape is copied", "ab\x1b[2Kcd", 2, {"ab\x1b[2K", "cd"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wrap(c.text, c.width), c.want) << c.name;
  }
}

TEST(TextTest, FirstAndLastLine) {
  struct Case {
    std::string text;
    int max;
    std::string first;
    std::string last;
  };
  // The same text at max 5, 11 and 0 covers a cut, an exact fit of 11 characters and no limit. The
  // limit counts characters and not cells, so 2 keeps both wide ones. LastLine takes no max and is
  // never shortened.
  const Case cases[] = {
      {"\n hello world \n", 5, "hello…", "hello world"},
      {"\n hello world \n", 11, "hello world", "hello world"},
      {"\n hello world \n", 0, "hello world", "hello world"},
      {"  \n\t\n", 3, "", ""},
      {"", 3, "", ""},
      {"one\r\ntwo\r\n\r\n", 10, "one", "two"},
      {"你好世界\nlast line  ", 2, "你好…", "last line"},
      {"\u3000全角空白\u3000", -1, "全角空白", "全角空白"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstLine(c.text, c.max), c.first) << c.text;
    EXPECT_EQ(LastLine(c.text), c.last) << c.text;
  }
}

TEST(TextTest, CutWidth) {
  struct Case {
    std::string text;
    int n;
    std::string want;
  };
  // For "中文字" at 5, two characters use 4 cells and the third would need 6, so one cell stays
  // unused. The bold row at 2 drops the text's own reset along with the tail, which is why one
  // follows the ellipsis.
  const std::vector<Case> cases = {
      {"hello", 5, "hello"},
      {"hello", 4, "hell…"},
      {"hello", 0, "…"},
      {"中文字", 6, "中文字"},
      {"中文字", 5, "中文…"},
      {"中文字", 3, "中…"},
      {"\x1b[1mbold\x1b[0m", 4, "\x1b[1mbold\x1b[0m"},
      {"\x1b[1mbold\x1b[0m", 2, "\x1b[1mbo…\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutWidth(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(TextTest, CtrlName) {
  struct Case {
    unsigned char b;
    std::string_view want;
  };
  // 0x08 and 0x7F must stay apart as ctrl+h and backspace, and 0x0A and 0x0D as ctrl+j and enter.
  const Case cases[] = {
      {0x00, "ctrl+@"}, {0x01, "ctrl+a"}, {0x03, "ctrl+c"},    {0x08, "ctrl+h"},  {0x09, "tab"},
      {0x0A, "ctrl+j"}, {0x0D, "enter"},  {0x1A, "ctrl+z"},    {0x1C, "ctrl+\\"}, {0x1D, "ctrl+]"},
      {0x1E, "ctrl+^"}, {0x1F, "ctrl+_"}, {0x7F, "backspace"}, {'a', ""},
  };
  // The cast prints the byte as a number, since a control character would be unreadable in the
  // message.
  for (const auto& c : cases) EXPECT_EQ(CtrlName(c.b), c.want) << int(c.b);
}

TEST(TextTest, IsTTYAndSize) {
  int null_fd = open("/dev/null", O_RDWR);
  ASSERT_GE(null_fd, 0);
  EXPECT_FALSE(IsTTY(null_fd));  // a character device, but no terminal
  EXPECT_EQ(Size(null_fd), std::make_pair(0, 0));
  close(null_fd);
  // An invalid descriptor already fails at fstat.
  EXPECT_FALSE(IsTTY(-1));

  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    // The master may be open even though a later step failed, so it is closed before the skip.
    if (master >= 0) close(master);
    GTEST_SKIP() << "no pseudo-terminals here";
  }
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct winsize ws = {};
  ws.ws_col = 132;
  ws.ws_row = 43;
  // Both sides share one window size, so what is set on the master is read back through the slave.
  // 132 by 43 also shows that columns come first.
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  EXPECT_TRUE(IsTTY(slave));
  EXPECT_EQ(Size(slave), std::make_pair(132, 43));
  close(slave);
  close(master);
}

}  // namespace
}  // namespace qx::term
