/*
 * Checks the terminal view by filling a View by hand, laying it out with Layout and comparing the
 * lines as plain text. Small builders make transcript blocks, and Rows reduces a Frame to its
 * transcript rows, so an expectation is one string with "|" between rows. Some tests lay out the
 * same View several times, changing blocks, width or scroll position in between, to catch cached
 * wrapping that is out of date. The later tests feed a StreamHub pieces of a streamed answer and
 * drive a Popup through drawing and keys.
 */
#include "harness/tui/view.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/term/text.h"

namespace qx::tui {
namespace {

Block Plain(std::string t) { return Block{BlockKind::kPlain, std::move(t)}; }
Block Info(std::string t) { return Block{BlockKind::kInfo, std::move(t)}; }
// The folded line goes into the block's text and the full reasoning into think; expanded decides
// whether Layout shows the second below the first.
Block Thinking(std::string summary, std::string think, bool expanded) {
  Block b{BlockKind::kThinking, std::move(summary), std::move(think)};
  b.expanded = expanded;
  return b;
}
// n is given apart from evs because it counts calls, while evs holds result lines too: three
// events may belong to two calls.
Block Tools(std::vector<std::string> evs, int n, bool done, bool expanded) {
  Block b{BlockKind::kToolGroup};
  b.tool_evs = std::move(evs);
  b.tool_n = n;
  b.tool_done = done;
  b.expanded = expanded;
  return b;
}

// The transcript rows of a frame, escapes removed, joined by "|".
std::string Rows(const Frame& f) {
  std::string out;
  for (int i = 0; i < f.transcript_rows; ++i) {
    if (i > 0) out += '|';
    out += term::StripANSI(f.lines[static_cast<size_t>(i)]);
  }
  return out;
}

TEST(ViewTest, TranscriptFrames) {
  struct Case {
    const char* name;
    int width;
    int height;
    std::function<void(View&)> setup;
    std::string want;
  };
  // Text wraps at width - 2 cells: at width 20 that is 18, which "> " and eight wide characters
  // fill exactly. At width 12 the limit is 10, so after nine letters a two-cell emoji would reach
  // 11 and moves to the next row whole.
  const Case cases[] = {
      {"empty", 20, 8, [](View&) {}, ""},
      {"cjk wraps at two cells a character", 20, 8,
       [](View& v) { v.blocks.Append(Plain("> 你好世界，这是一个很长的句子")); },
       "> 你好世界，这是一|个很长的句子"},
      {"a wide character never straddles the edge", 12, 8,
       [](View& v) { v.blocks.Append(Plain("abcdefghi😀x")); }, "abcdefghi|😀x"},
      {"long line", 20, 8, [](View& v) { v.blocks.Append(Plain(std::string(40, 'a'))); },
       std::string(18, 'a') + "|" + std::string(18, 'a') + "|aaaa"},
      {"trailing newlines of an answer are dropped; empty info is a blank line", 20, 8,
       [](View& v) {
         v.blocks.Append(Plain("answer\n\n"));
         v.blocks.Append(Info(""));
         v.blocks.Append(Info("note"));
       },
       "answer||note"},
      {"thinking folded and unfolded", 30, 10,
       [](View& v) {
         v.blocks.Append(Thinking("💭 思考 1s，5 字", "inner", false));
         v.blocks.Append(Thinking("💭 思考 2s，3 字", "abc\ndef", true));
       },
       "💭 思考 1s，5 字|💭 思考 2s，3 字|abc|def"},
      {"tool groups: closed, open, unfolded", 40, 10,
       [](View& v) {
         // The three groups differ in state: a finished one folds to a summary with its call
         // count, an unfinished one shows its latest event, and an expanded one lists its events.
         v.blocks.Append(Tools({"[tool] ls", "[->]  a", "[tool] cat"}, 2, true, false));
         v.blocks.Append(Tools({"[tool] grep", "[->]  hit"}, 1, false, false));
         v.blocks.Append(Tools({"[tool] x", "[->]  y"}, 1, true, true));
       },
       "🔧 共调用 2 次工具（点击/Ctrl+O 展开）|[->]  hit|[tool] x|[->]  y"},
      {"only the last lines fit", 20, 6,
       [](View& v) {
         // Height 6 leaves three transcript rows after the three closing lines, so of nine one-row
         // blocks the last three show.
         for (int i = 0; i < 9; ++i) v.blocks.Append(Plain("l" + std::to_string(i)));
       },
       "l6|l7|l8"},
      {"scrolled up past the top shows the top", 20, 6,
       [](View& v) {
         for (int i = 0; i < 9; ++i) v.blocks.Append(Plain("l" + std::to_string(i)));
         // Nine rows with three visible can scroll up by six at most; 100 has to be held to that.
         v.scroll_up = 100;
       },
       "l0|l1|l2"},
      {"scrolled up by two", 20, 6,
       [](View& v) {
         for (int i = 0; i < 9; ++i) v.blocks.Append(Plain("l" + std::to_string(i)));
         v.scroll_up = 2;
       },
       "l4|l5|l6"},
      {"live answer and thinking while running", 30, 10,
       [](View& v) {
         v.blocks.Append(Plain("> q"));
         v.running = true;
         // The reasoning time is its end minus its start, two seconds, although the start lies
         // three seconds back. The count 17 is taken from the segment as given, not from its text.
         auto t0 = Clock::now() - std::chrono::seconds(3);
         v.live.push_back(
             Segment{true, "step one\nstep two\n", 17, t0, t0 + std::chrono::seconds(2)});
         v.live.push_back(
             Segment{false, "partial answer\n\n", 16, t0 + std::chrono::seconds(2), {}});
       },
       "> q|💭 思考 2s，17 字|partial answer"},
      {"an open thinking segment shows its last line", 40, 10,
       [](View& v) {
         v.running = true;
         // With an empty end time the segment shows as still in progress. Its final newline does
         // not make the last line count as empty.
         v.live.push_back(Segment{true, "first\nlatest thought\n", 20, Clock::now(), {}});
       },
       "💭 思考中… 0s · latest thought"},
  };
  for (const auto& c : cases) {
    View v;
    v.width = c.width;
    v.height = c.height;
    c.setup(v);
    Frame f = v.Layout(Clock::now());
    EXPECT_EQ(Rows(f), c.want) << c.name;
    // Status separator, input line and statistics separator close every
    // frame, and the caret sits on the input line.
    ASSERT_GE(f.lines.size(), 3u) << c.name;
    EXPECT_EQ(f.cursor_row, static_cast<int>(f.lines.size()) - 2) << c.name;
    EXPECT_LE(static_cast<int>(f.lines.size()), c.height) << c.name;
    for (const auto& line : f.lines) {
      EXPECT_LE(term::StringWidth(line), c.width - 1) << c.name << ": " << line;
      // Every line is drawn alone: colours set in it are reset in it.
      if (line.find('\x1b') != std::string::npos) {
        EXPECT_TRUE(line.ends_with("\x1b[0m")) << line;
      }
    }
  }
}

TEST(ViewTest, CachedLinesFollowChangesAndWidth) {
  View v;
  v.width = 20;
  v.height = 10;
  v.blocks.Append(Tools({"[tool] a", "[->]  b"}, 1, true, false));
  v.blocks.Append(Plain("tail"));
  // At 18 cells the summary needs three rows: the first two fill up exactly and the closing
  // bracket is left over.
  EXPECT_EQ(Rows(v.Layout(Clock::now())), "🔧 共调用 1 次工具|（点击/Ctrl+O 展开|）|tail");
  // Changing a block through Mutable has to discard its wrapped lines, or the folded summary would
  // be drawn again.
  v.blocks.Mutable(0).expanded = true;
  EXPECT_EQ(Rows(v.Layout(Clock::now())), "[tool] a|[->]  b|tail");
  // No block changes here, so the new limit of 6 cells must by itself cause rewrapping: "[tool] a"
  // becomes "[tool]" and " a".
  v.width = 8;
  EXPECT_EQ(Rows(v.Layout(Clock::now())), "[tool]| a|[->]  |b|tail");
  v.blocks.Mutable(1).text = "tail grows";
  Frame f = v.Layout(Clock::now());
  EXPECT_EQ(Rows(f), "[tool]| a|[->]  |b|tail g|rows");
  // Each row knows the block that drew it.
  EXPECT_EQ(f.owners, (std::vector<int>{0, 0, 0, 0, 1, 1}));
}

// Blocks scrolled out of view drop their wrapped lines; scrolling back
// wraps them again, unchanged.
TEST(ViewTest, ScrollingBackRewrapsDroppedBlocks) {
  View v;
  v.width = 12;
  v.height = 6;
  for (int i = 0; i < 50; ++i) v.blocks.Append(Plain("block " + std::to_string(i) + " wraps here"));
  const std::string bottom = "raps here|block 49 w|raps here";
  EXPECT_EQ(Rows(v.Layout(Clock::now())), bottom);
  v.scroll_up = 1000;
  EXPECT_EQ(Rows(v.Layout(Clock::now())), "block 0 wr|aps here|block 1 wr");
  // Block 0 is now one row instead of two; the view stays at the top because the oversized scroll
  // is limited against the new total.
  v.blocks.Mutable(0).text = "changed";
  EXPECT_EQ(Rows(v.Layout(Clock::now())), "changed|block 1 wr|aps here");
  v.scroll_up = 0;
  EXPECT_EQ(Rows(v.Layout(Clock::now())), bottom);
}

TEST(ViewTest, LiveTextWrapsIncrementally) {
  View v;
  v.width = 12;
  v.height = 20;
  v.running = true;
  Segment s{false, "", 0, Clock::now(), {}};
  std::string all;
  // The pieces break inside a word, inside a line and between two trailing newlines. After the
  // third, "hello worl" and "d" are separate rows, where the text so far had still fitted in one.
  const char* pieces[] = {"hello ", "wor", "ld\nsecond li", "ne is long", "er\n", "\n"};
  for (const char* p : pieces) {
    all += p;
    s.text = all;
    v.live.assign(1, s);
    Frame f = v.Layout(Clock::now());
    // The same lines as wrapping the whole text at once.
    std::string trimmed = all;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    std::string want;
    for (const auto& l : term::Wrap(trimmed, 10)) want += (want.empty() ? "" : "|") + l;
    EXPECT_EQ(Rows(f), want) << all;
  }
}

TEST(ViewTest, PanelSelectionAndSeparators) {
  View v;
  v.width = 30;
  v.height = 12;
  for (int i = 0; i < 4; ++i) v.blocks.Append(Plain("row" + std::to_string(i)));
  v.todos = {{"write the parser", "completed"}, {"test it", "in_progress"}, {"ship", "pending"}};
  v.status_items = {"model-x", "事项 1/3"};
  v.stats_line = "1 轮 · 2 步";
  v.dragging = true;
  v.drag_a = 1;
  v.drag_b = 2;
  Frame f = v.Layout(Clock::now());
  ASSERT_EQ(f.transcript_rows, 4);
  EXPECT_EQ(f.lines[0], "row0");
  EXPECT_EQ(f.lines[1], "\x1b[7mrow1\x1b[0m");
  EXPECT_EQ(f.lines[2], "\x1b[7mrow2\x1b[0m");
  EXPECT_EQ(f.lines[3], "row3");
  // Folded panel: header and the task in progress.
  EXPECT_EQ(f.todo_lo, 4);
  EXPECT_EQ(f.todo_hi, 6);
  EXPECT_EQ(term::StripANSI(f.lines[4]), "☑ 事项 1/3（点击展开）");
  EXPECT_EQ(term::StripANSI(f.lines[5]), "  ▸ test it");
  // The line is 29 cells, width - 1: the label takes 18 and two spaces, and the other nine split 4
  // and 5 with the odd one on the right.
  EXPECT_EQ(term::StripANSI(f.lines[6]), "──── model-x · 事项 1/3 ─────");
  EXPECT_EQ(f.lines[7], "> ");
  EXPECT_EQ(term::StripANSI(f.lines[8]), "──────── 1 轮 · 2 步 ────────");

  v.todo_open = true;
  v.dragging = false;
  v.status = "已复制 2 行";
  // A message whose deadline lies ahead takes the place of the status items in the separator.
  v.status_until = Clock::now() + std::chrono::seconds(3);
  f = v.Layout(Clock::now());
  EXPECT_EQ(term::StripANSI(f.lines[4]), "☑ 事项 1/3（点击收起）");
  EXPECT_EQ(term::StripANSI(f.lines[5]), "  ☑ write the parser");
  EXPECT_EQ(term::StripANSI(f.lines[6]), "  ◐ test it");
  EXPECT_EQ(term::StripANSI(f.lines[7]), "  ☐ ship");
  EXPECT_EQ(term::StripANSI(f.lines[8]), "──────── 已复制 2 行 ────────");
  // The panel pushes the transcript up: 12 - 4 panel rows - 3 = 5 rows.
  EXPECT_EQ(f.transcript_rows, 4);
}

TEST(ViewTest, SeparatorsAndNumbers) {
  EXPECT_EQ(term::StripANSI(StatusSep("", 5)), "─────");
  EXPECT_EQ(term::StripANSI(StatusSep("ab", 6)), "─ ab ─");
  EXPECT_EQ(term::StripANSI(StatusSep("ab", 7)), "─ ab ──");
  EXPECT_EQ(StatusSep("abcdefgh", 5), "\x1b[2mabcd…\x1b[0m");
  // Cut by cells, so a wide label never wraps on the terminal.
  EXPECT_EQ(StatsSep("一二三四五", 6), "一二…");
  EXPECT_EQ(StatsSep("abcdefgh", 5), "abcd…");
  struct Dur {
    double secs;
    const char* want;
  };
  for (const Dur& d :
       {Dur{0.04, "0.0s"}, Dur{59.94, "59.9s"}, Dur{61, "1m01s"}, Dur{3725, "1h02m"}}) {
    EXPECT_EQ(FmtDur(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::duration<double>(d.secs))),
              d.want);
  }
  EXPECT_EQ(FmtTok(999), "999");
  EXPECT_EQ(FmtTok(1499), "1K");
  EXPECT_EQ(FmtTok(1500), "2K");
  // Counts below a million stay in thousands even when rounding reaches 1000, as here. In the next
  // case 1.25 gives 1.2M, so that exact half is not rounded up.
  EXPECT_EQ(FmtTok(999999), "1000K");
  EXPECT_EQ(FmtTok(1250000), "1.2M");
}

TEST(StreamHubTest, SegmentsSealIntoBlocks) {
  StreamHub hub;
  hub.Reasoning("think ");
  hub.Reasoning("more");
  hub.Content("");
  // The escape sequence starts in this piece and ends with BEL in the next, so filtering has to
  // remember its state between calls; neither half may reach the text.
  hub.Content("answer \x1b]52;c;aGk=");
  // Two literals, because a hex escape takes as many hex digits as follow and would swallow the d
  // of done.
  hub.Content(
      "\x07"
      "done");
  hub.Reasoning("again");
  EXPECT_TRUE(hub.TakeNotify());
  EXPECT_FALSE(hub.TakeNotify());
  std::vector<Segment> mirror;
  hub.Sync(mirror);
  ASSERT_EQ(mirror.size(), 3u);
  EXPECT_EQ(mirror[1].text, "answer done");
  hub.Content("!");
  hub.Sync(mirror);
  ASSERT_EQ(mirror.size(), 4u);
  // Seal hands over the segments as finished blocks in stream order and leaves the hub empty,
  // which the last check relies on.
  auto blocks = hub.Seal();
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].kind, BlockKind::kThinking);
  EXPECT_EQ(blocks[0].think, "think more");
  EXPECT_EQ(blocks[0].text, "💭 思考 0s，10 字（Ctrl+O 展开）");
  EXPECT_EQ(blocks[1].kind, BlockKind::kPlain);
  EXPECT_EQ(blocks[1].text, "answer done");
  EXPECT_EQ(blocks[2].kind, BlockKind::kThinking);
  EXPECT_EQ(blocks[3].text, "!");
  // An answer segment with nothing shown makes no block.
  hub.Content("\x1b[2J");
  EXPECT_TRUE(hub.Seal().empty());
}

// A popup's lines without escapes, joined by "|".
std::string PopupRows(Popup& p, int w, int h) {
  std::string out;
  for (const std::string& l : p.Render(w, h)) out += (out.empty() ? "" : "|") + term::StripANSI(l);
  return out;
}

TEST(PopupTest, RendersAtHeights) {
  const std::string title = "恢复会话（↑↓ 选择 · 回车确认 · Esc 取消）";
  struct Case {
    int h;
    int sel;
    int top;
    std::string want;  // after the title
  };
  const Case cases[] = {
      // Ten items do not fit in h - 1 rows: h - 3 items with markers.
      {4, 0, 0, "❯ i0|  ↓ 还有 9 项"},
      {4, 9, 0, "  ↑ 还有 9 项|❯ i9"},
      {6, 5, 0, "  ↑ 还有 3 项|  i3|  i4|❯ i5|  ↓ 还有 4 项"},
      // Scrolling keeps the rows it had while the selection is among them.
      {6, 4, 3, "  ↑ 还有 3 项|  i3|❯ i4|  i5|  ↓ 还有 4 项"},
      {6, 2, 3, "  ↑ 还有 2 项|❯ i2|  i3|  i4|  ↓ 还有 5 项"},
      // All fit.
      {11, 3, 0, "  i0|  i1|  i2|❯ i3|  i4|  i5|  i6|  i7|  i8|  i9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Popup p;
    p.title = "恢复会话";
    for (int i = 0; i < 10; ++i) p.items.push_back("i" + std::to_string(i));
    p.sel = c.sel;
    // top is the first item to show, and Render moves it just far enough to include sel. At h 6
    // three items show: sel 5 turns top 0 into 3, and sel 2 turns top 3 into 2.
    p.top = c.top;
    EXPECT_EQ(PopupRows(p, 80, c.h), title + "|" + c.want);
  }
}

TEST(PopupTest, TickCutAndKeys) {
  Popup p;
  p.title = "选择模型";
  p.items = {"p/a", "provider/a-very-long-model-name"};
  p.mark = "p/a";
  auto lines = p.Render(20, 10);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "\x1b[36m❯ \x1b[0m\x1b[1mp/a ✓\x1b[0m");
  // w - 4 cells, then "…".
  EXPECT_EQ(lines[2], "  provider/a-very-…");
  EXPECT_LE(term::StringWidth(term::StripANSI(lines[0])), 20);
  // Keys: no wrap-around; Enter chooses; Esc closes.
  EXPECT_EQ(p.Key("up"), Popup::KeyResult::kKept);
  EXPECT_EQ(p.sel, 0);
  p.Key("down");
  p.Key("down");
  EXPECT_EQ(p.sel, 1);
  EXPECT_EQ(p.Key("x"), Popup::KeyResult::kKept);
  EXPECT_EQ(p.Key("enter"), Popup::KeyResult::kChosen);
  EXPECT_EQ(p.Key("esc"), Popup::KeyResult::kClosed);
}

}  // namespace
}  // namespace qx::tui
