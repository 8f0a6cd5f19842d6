/*
 * Pins down the exact output of the string helpers and the lenient decoding rules of the UTF-8
 * functions. Most tests are tables of input and expected text run through one function, with the
 * input or expected text printed on failure. The edge cases are the point here: malformed bytes,
 * empty input, and values on either side of a format change.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Strings, Quote) {
  // The last three inputs are valid UTF-8 but not printable: a no-break space, a zero-width space
  // and U+E0001, which needs the eight-digit form.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"中文 ok", "\"中文 ok\""},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(Strings, FormatDuration) {
  // 999ns and 1100ns lie on either side of the switch to µs, and 1h shows that zero minutes and
  // seconds are kept.
  std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {90s, "1m30s"},
      {1500ms, "1.5s"},
      {500ms, "500ms"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1500us, "1.5ms"},
      {999ns, "999ns"},
      {1100ns, "1.1µs"},
      {-1500ms, "-1.5s"},
      {3723s + 5ms, "1h2m3.005s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(Strings, ListTrimSplitJoin) {
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(TrimSpace("\u3000 x y \n\xc2\xa0"), "x y");
  // The bad byte is not white space, so it survives while the blanks around it go.
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(Split("a|b||c", "|"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(ReplaceAll("k Bearer k kk", "k", "[x]"), "[x] Bearer [x] [x][x]");
  // Matches do not overlap: the first two letters are replaced and the third is left over.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

TEST(Strings, ParseIntTakesTheWholeText) {
  struct Case {
    std::string in;
    std::optional<long long> want;
  };
  // The last input has 20 digits, more than a long long can hold.
  std::vector<Case> cases = {{"42", 42},
                             {"-3", -3},
                             {"0", 0},
                             {"", std::nullopt},
                             {"+1", std::nullopt},
                             {"1x", std::nullopt},
                             {" 1", std::nullopt},
                             {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

TEST(Utf8, DecodeIsLenient) {
  std::string s = "a\xe4\xb8\xad\xff\xe4\xb8";  // a, 中, bad byte, truncated sequence
  // The truncated pair at the end counts as two runes, as each of its bytes fails alone: 1 + 1 + 1
  // + 2 = 5.
  EXPECT_EQ(RuneCount(s), 5u);
  EXPECT_FALSE(ValidUTF8(s));
  EXPECT_EQ(ToValidUTF8(s), "a中\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(DecodeRune("\xed\xa0\x80").second, 1u);  // surrogates are invalid
  EXPECT_EQ(DecodeLastRune("x中").first, U'中');
}

TEST(StringsTest, LowerCaseAndClip) {
  // The last sigma becomes σ, not the word-final form, because mapping ignores context.
  EXPECT_EQ(ToLower("ÄBC Ümlaut ΣΑΣ"), "äbc ümlaut σασ");
  const struct {
    std::string_view in;
    size_t n;
    std::string_view want;
  } clips[] = {{"abc", 3, "abc"}, {"abcd", 3, "abc…"}, {"", 0, ""}, {"键键键", 2, "键键…"}};
  for (const auto& c : clips) EXPECT_EQ(ClipRunes(c.in, c.n), c.want) << c.in;
}

}  // namespace
}  // namespace base
