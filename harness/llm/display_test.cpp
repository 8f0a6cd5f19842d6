/*
 * Checks the incremental display filter against a reference that cleans the whole text again for
 * each piece. Two tests feed the same pieces to both filters and compare what comes out piece by
 * piece, first over a fixed corpus split in several ways, then over random strings of markup
 * fragments. A third test compares the filter with literal expected output, so it does not lean on
 * the reference. The random generators start from fixed seeds, so a failing text comes back on the
 * next run with the same standard library.
 */
#include "harness/llm/display.h"

#include <random>

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace qx::llm {
namespace {

// The UTF-8 form of the full-width vertical bar, U+FF5C. It takes three bytes, so a split into
// pieces of one or two bytes cuts inside the character.
#define BAR "\xEF\xBD\x9C"
// BAR has to stay a separate literal in front of the word: the D that follows is a hex digit, and
// inside one literal it would be read as part of the \x9C escape. The macro holds no angle
// bracket, so the texts below write "<" or "</" before it.
#define M BAR BAR "DSML" BAR BAR

// The filter as first written: every piece re-cleans and re-examines the
// whole text. The incremental filter must emit exactly what this emits.
class WholeTextFilter {
 public:
  // Emits the part of the cleaned text between the old and the new visible length. When the length
  // shrinks, nothing is emitted but shown_ still goes down, so later growth starts from the lower
  // mark: visible lengths 5, 3, 6 emit bytes 0 to 4, nothing, then bytes 3 to 5.
  std::string Push(std::string_view piece) {
    text_ += piece;
    internal::Cleaned c;
    internal::CleanText(text_, c);
    size_t visible = internal::VisibleLength(c.text);
    std::string out;
    if (visible > shown_) out = c.text.substr(shown_, visible - shown_);
    shown_ = visible;
    return out;
  }

 private:
  std::string text_;
  // Counts bytes of the cleaned text, not of text_, and may go down as well as up.
  size_t shown_ = 0;
};

// Cuts by bytes, going round the list of sizes, so a multi-byte character may be split between
// pieces. With sizes {1, 4, 2}, "abcdefghi" becomes "a", "bcde", "fg", "h", "i". The list must not
// be empty, as its size is the divisor, and a size of 0 would add an empty piece without moving
// on.
std::vector<std::string> Split(const std::string& text, const std::vector<size_t>& sizes) {
  std::vector<std::string> out;
  size_t at = 0, k = 0;
  while (at < text.size()) {
    // The last piece is cut down to what is left, so the pieces joined together give the text
    // back.
    size_t n = std::min(sizes[k++ % sizes.size()], text.size() - at);
    out.push_back(text.substr(at, n));
    at += n;
  }
  return out;
}

// Splits at character boundaries only, as pieces decoded from JSON strings are.
std::vector<std::string> SplitRunes(const std::string& text, std::mt19937& rng, size_t max) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    // Drawn from 1 upwards, so each piece takes in at least one character and the outer loop moves
    // forward.
    size_t want = std::uniform_int_distribution<size_t>(1, max)(rng);
    size_t end = at;
    for (size_t i = 0; i < want && end < text.size(); i++) {
      // The second member of the decoded pair is the character's length in bytes, which keeps the
      // end of a piece on a character boundary.
      end += base::DecodeRune(std::string_view(text).substr(end)).second;
    }
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

const std::vector<std::string>& Corpus() {
  // Built on the first call and shared from then on, which makes returning a reference sound.
  // Neighbouring literals join into one text and only a comma ends an entry, so a lost comma would
  // quietly merge two cases into one.
  static const std::vector<std::string> corpus = {
      "Plain answer with no markup at all, over several pieces.",
      "Compare a < b and b > c; templates like std::vector<int> and <b>bold</b> stay.",
      "代码：\n```cpp\nif (a<b) { return x>y; }\n```\n完成，谢谢｜再见",
      "Reading it.\n<tool_call>\n{\"name\": \"read\", \"arguments\": {\"path\": "
      "\"a}{b\"}}\n</tool_call>\nDone.",
      "Two: <tool_call>{\"name\":\"ls\"}</tool_call> then "
      "<tool_call>{\"name\":\"pwd\"}</tool_call> end",
      "Checking.\n\n<" M "tool_calls>\n<" M "invoke name=\"read\">\n<" M
      "parameter name=\"path\" string=\"true\">src/main.cc</" M "parameter>\n</" M "invoke>\n<" M
      "invoke name=\"grep\">\n<" M "parameter name=\"pattern\" string=\"true\">a<b</" M
      "parameter>\n</" M "invoke>\n</" M "tool_calls>\nAfter the calls.",
      "Unclosed: <tool_call>{\"name\":\"write\",\"arguments\":{\"content\":\"<html>{}</html>",
      "A tag without a name <tool_call foo=\"bar\"> and text after it",
      "Self-closing <tool_call name=\"ls\" arguments='{\"d\":\"/\"}'/> works; so does <tool_call "
      "name=pwd>.",
      "prose about the ||DSML|| markers and | pipes | in tables |",
      "a <b DSML c and later DSML again with <x",
      "held <" BAR " then resolved, and <|| ascii, </| and </" BAR " too",
      "<" M "invoke name=\"bash\"><" M "parameter name=\"cmd\" string=\"true\">ls</" M
      "parameter></" M "invoke>",
      "<" M "tool_call>{\"name\":\"ls\",\"arguments\":{}}</" M "tool_call>tail text",
      "x<tool_call>{\"name\":\"ls\"}</tool_call>y<tool_call>{\"arguments\":{}}</tool_call>z",
      "json {\"a\":1} and <tool_ca... not a tag, <tool_callx> neither",
      "<<<<tool_call>{\"name\":\"a\"}</tool_call>>>> edge <",
      "before <" M "invoke name=\"r\"><" M "parameter string=\"true\">no name</" M "parameter></" M
      "invoke> after, then <tool_call>{\"name\":\"b\"}</tool_call> end",
      "trailing spaces    \n\n   |  |  DSML | | invoke",
      "<" M "tool_call><" M "parameter name=\"name\" string=\"true\">read</" M "parameter><" M
      "parameter name=\"arguments\">{\"path\":\"x\"}</" M "parameter></" M "tool_call>after",
      "<" M "invoke name=\"w\"><" M
      "parameter name=\"content\" string=\"true\">int main() {\n"
      "  if (a < b && c > d) { return v<int>{}; }\n}\n</" M "parameter><" M
      "parameter string=\"true\">x</" M "parameter></" M "invoke> shown?",
      "the tool_call word in prose, a tool_call> and {\"a\": 1} too",
      "<tool_call>{\"name\":\"w\",\"arguments\":{\"s\":\"\\\"}{<tool_call>\"}}</tool_call>next",
      "<tool_call>{\"name\":\"w\"}\n\n</tool_call>\n\nnext <tool_call",
  };
  return corpus;
}

// Runs both filters in step and compares after each piece, because equal joined output could still
// hide text that was released too early or too late.
void ExpectSameAsWholeText(const std::string& text, const std::vector<std::string>& pieces,
                           const std::string& label) {
  WholeTextFilter ref;
  DisplayFilter got;
  for (size_t i = 0; i < pieces.size(); i++) {
    std::string want = ref.Push(pieces[i]);
    // Push returns a view that lasts only until the next call, so it is copied into a string.
    std::string have(got.Push(pieces[i]));
    // A fatal assertion leaves only this helper, at the first piece that differs; the calling test
    // goes on unless it checks for the failure itself.
    ASSERT_EQ(have, want) << label << " piece " << i << " of " << pieces.size() << " in: " << text;
  }
  // The filter must hand back the raw text with its markup, not the visible text.
  EXPECT_EQ(got.text(), text);
}

TEST(DisplayFilter, SameOutputAsWholeTextFilter) {
  // One generator serves the whole test, so each round gets other cuts. A new corpus entry
  // therefore also changes the random cuts of the entries after it.
  std::mt19937 rng(7);
  for (const std::string& text : Corpus()) {
    for (size_t n : {1, 2, 3, 5, 8, 13, 64}) {
      // The braces make a vector with the single element n, so that all pieces have this size
      // except perhaps the last.
      ExpectSameAsWholeText(text, Split(text, {n}), "fixed " + std::to_string(n));
    }
    ExpectSameAsWholeText(text, Split(text, {1, 4, 2, 9, 3}), "mixed");
    for (int round = 0; round < 20; round++) {
      ExpectSameAsWholeText(text, SplitRunes(text, rng, 12), "random");
    }
  }
}

// Random streams made of markup fragments, split at random places. Leaves
// out attribute tags left open ("<tool_call " with no ">"): one of those can
// span a later complete call, and then whether the later call wins changes
// text far behind the point the incremental filter has settled.
TEST(DisplayFilter, SameOutputOnRandomMarkupStreams) {
  // Most fragments are only parts of a tag, so random joins give both whole and broken markup: "<"
  // M followed by the invoke fragment makes an opening tag, while the same fragment after "world"
  // is plain prose. Lone quotes, backslashes and braces disturb the tracking of JSON objects.
  const char* vocab[] = {"hello ",
                         "world",
                         "<",
                         "<b>",
                         ">",
                         "{",
                         "}",
                         "\"",
                         "\\",
                         "|",
                         "||",
                         BAR,
                         "DSML",
                         "<" M,
                         "</" M,
                         "tool_call",
                         "<tool_call>",
                         "</tool_call>",
                         "name=\"x\"",
                         "name=\"read\"",
                         "{\"name\":\"ls\"}",
                         "{\"name\":\"ls\",\"arguments\":{\"a\":\"}\"}}",
                         " ",
                         "\n",
                         "invoke name=\"r\">",
                         "parameter name=\"p\">",
                         "parameter string=\"true\">",
                         "parameter>",
                         "tool_calls>",
                         "invoke>",
                         "/>",
                         "arguments=",
                         "中文",
                         "x"};
  std::mt19937 rng(11);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<size_t> pick(0, std::size(vocab) - 1);
  for (int doc = 0; doc < 3000; doc++) {
    std::string text;
    // The number of fragments is drawn once, in the loop's initializer, and then counted down.
    for (int i = std::uniform_int_distribution<int>(1, 30)(rng); i > 0; i--)
      text += vocab[pick(rng)];
    std::vector<std::string> pieces;
    for (size_t at = 0; at < text.size();) {
      // These cuts fall on bytes, so they also land inside the bars and the Chinese characters.
      size_t n = std::min(std::uniform_int_distribution<size_t>(1, 8)(rng), text.size() - at);
      pieces.push_back(text.substr(at, n));
      at += n;
    }
    ExpectSameAsWholeText(text, pieces, "doc " + std::to_string(doc));
    // Stops at the first failing text; otherwise the loop would carry on through the rest of the
    // 3000 and bury the first report.
    if (HasFatalFailure()) return;
  }
}

TEST(DisplayFilter, HidesMarkupAndHoldsPartialMarkers) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // Needs one entry for each piece, since the loop below uses the same index for both lists.
    std::vector<std::string> shown;  // per piece
  };
  // In the first case "<" is held because it could begin a marker, and the bar leaves that open.
  // The " x" rules it out, so the third push releases all the held text at once. In the last case
  // the closing tag emits nothing itself, but it ends the pending markup, so "b" is shown straight
  // away.
  const Case cases[] = {
      {"partial full-width marker held until resolved",
       {"Hi <", BAR, " x"},
       {"Hi ", "", "<" BAR " x"}},
      {"DSML block never shown",
       {"ok ", "<" M "tool_calls><" M "invoke name=\"ls\">", "</" M "invoke></" M "tool_calls>",
        " end"},
       {"ok ", "", "", " end"}},
      {"tag call hidden, following text shown",
       {"a", "<tool", "_call>{\"name\":", "\"ls\"}", "</tool_call>", "b"},
       {"a", "", "", "", "", "b"}},
  };
  for (const Case& c : cases) {
    // A filter keeps the state of one stream, so each case gets its own.
    DisplayFilter f;
    for (size_t i = 0; i < c.pieces.size(); i++) {
      EXPECT_EQ(f.Push(c.pieces[i]), c.shown[i]) << c.name << " piece " << i;
    }
  }
}

}  // namespace
}  // namespace qx::llm
