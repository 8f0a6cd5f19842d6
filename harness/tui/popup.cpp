/*
 * Moves the selection of a list popup and draws the part of the list that fits. Key only changes
 * sel or reports the outcome; Render then adjusts top, which persists between calls so the window
 * moves no more than needed.
 */
#include "harness/tui/popup.h"

#include <algorithm>

#include <fmt/format.h>

#include "harness/term/text.h"
#include "harness/tui/view.h"

namespace qx::tui {

Popup::KeyResult Popup::Key(std::string_view name) {
  const int n = static_cast<int>(items.size());
  if (name == "up") {
    if (sel > 0) --sel;
  } else if (name == "down") {
    if (sel + 1 < n) ++sel;
  } else if (name == "esc") {
    return KeyResult::kClosed;
  } else if (name == "enter") {
    // An empty list has nothing to choose, so enter just closes it.
    return n > 0 ? KeyResult::kChosen : KeyResult::kClosed;
  }
  return KeyResult::kKept;
}

std::vector<std::string> Popup::Render(int w, int h) {
  h = std::max(h, 4);
  const int n = static_cast<int>(items.size());
  std::vector<std::string> out;
  out.push_back(Dim(Fit(title + "（↑↓ 选择 · 回车确认 · Esc 取消）", w)));
  int first = 0, count = n;
  // The title takes one line. When scrolling, two more are set aside for the markers: h = 10 shows
  // 7 items, and sel = 9 moves top from 0 to 3.
  if (n > h - 1) {
    count = h - 3;
    top = std::clamp(top, 0, n - count);
    if (sel < top) top = sel;
    if (sel >= top + count) top = sel - count + 1;
    first = top;
  } else {
    top = 0;
  }
  if (first > 0) out.push_back(Dim(fmt::format("  ↑ 还有 {} 项", first)));
  const int room = std::max(w - 4, 1);
  for (int i = first; i < first + count; ++i) {
    std::string text = items[static_cast<size_t>(i)];
    if (!mark.empty() && text == mark) text += " ✓";
    if (term::StringWidth(text) > room) text = CutCells(text, room) + "…";
    if (i == sel) {
      out.push_back("\x1b[36m❯ \x1b[0m\x1b[1m" + text + "\x1b[0m");
    } else {
      out.push_back("  " + text);
    }
  }
  if (first + count < n) out.push_back(Dim(fmt::format("  ↓ 还有 {} 项", n - first - count)));
  return out;
}

}  // namespace qx::tui
