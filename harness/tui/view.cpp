#include "harness/tui/view.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "harness/term/text.h"
#include "harness/tui/style.h"

namespace qx::tui {
namespace {

using style::kDim;
using style::kRed;
using style::kReset;
using style::Repeat;

// Applies an SGR to each LF-separated line, so every wrapped line carries
// its own colour.
std::string StyledLines(std::string_view text, std::string_view sgr) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    out += sgr;
    out += line;
    out += kReset;
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

std::string_view TrimTrailingLF(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

void WrapInto(std::string_view text, int w, std::vector<std::string>& out) {
  for (std::string& l : term::Wrap(text, w)) {
    CloseLine(l);
    out.push_back(std::move(l));
  }
}

std::string Sep(std::string_view label, int s, bool dim_when_long) {
  if (s < 3) s = 3;
  if (label.empty()) return std::string(kDim) + Repeat("─", s) + std::string(kReset);
  std::string lab = " " + std::string(label) + " ";
  int lw = term::StringWidth(lab);
  if (lw > s) {
    // No room for a rule: the label alone is cut to s cells. The cut may have dropped a closing
    // reset, so CloseLine puts one back.
    std::string cut = Fit(label, s);
    CloseLine(cut);
    return dim_when_long ? std::string(kDim) + cut + std::string(kReset) : cut;
  }
  // An odd remainder goes to the right: with s = 20 and label "abc", lab is 5 cells wide, rest is
  // 15, and the rule is 7 cells before and 8 after.
  int rest = s - lw;
  int left = rest / 2;
  return std::string(kDim) + Repeat("─", left) + lab + Repeat("─", rest - left) +
         std::string(kReset);
}

int Secs(const Segment& s, Clock::time_point now) {
  // A zero end marks a segment still open, timed up to now. Fractions are cut off, not rounded:
  // 1.9 s gives 1.
  auto end = s.end == Clock::time_point{} ? now : s.end;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(end - s.start).count());
}

}  // namespace

// The longest start of s at most n cells wide; escape sequences are kept
// and take no room.
std::string CutCells(std::string_view s, int n) {
  std::string out;
  int used = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      size_t j = i + 1;
      while (j < s.size() && !((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'))) ++j;
      // An escape is taken to run to its first ASCII letter; min keeps j in range when the string
      // ends before one.
      j = std::min(j + 1, s.size());
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    auto [r, size] = base::DecodeRune(s.substr(i));
    int w = term::RuneWidth(r);
    // A two-cell rune with one cell left ends the cut, so the result may be n - 1 cells wide.
    // Runes of zero width still pass at used == n.
    if (used + w > n) break;
    used += w;
    out.append(s.substr(i, size));
    i += size;
  }
  return out;
}

// s cut to n cells with "…" when it is wider: labels and panel lines must
// never wrap on the terminal, which would push every row below down.
std::string Fit(std::string_view s, int n) {
  if (term::StringWidth(s) <= n) return std::string(s);
  // One cell is kept for the ellipsis: "abcdef" at n = 4 becomes "abc…".
  return CutCells(s, std::max(n - 1, 0)) + "…";
}

std::string Dim(std::string_view s) {
  return std::string(kDim) + std::string(s) + std::string(kReset);
}

void CloseLine(std::string& line) {
  if (line.find('\x1b') == std::string::npos) return;
  if (!line.ends_with(kReset)) line += kReset;
}

std::string Clean(std::string_view text) {
  std::string safe = term::SafeText(text);
  if (safe.find('\t') == std::string::npos) return safe;
  std::string out;
  for (char c : safe) {
    if (c == '\t') {
      out += "    ";
    } else {
      out += c;
    }
  }
  return out;
}

std::string RenderBlock(const Block& b) {
  switch (b.kind) {
    case BlockKind::kPlain:
      return std::string(TrimTrailingLF(b.text));
    case BlockKind::kInfo:
      // An empty text would still come out of StyledLines as a pair of escapes, so it is returned
      // as truly empty.
      return b.text.empty() ? std::string() : StyledLines(b.text, kDim);
    case BlockKind::kError:
      return StyledLines(b.text, kRed);
    case BlockKind::kThinking:
      return b.expanded ? StyledLines(b.text + "\n" + b.think, kDim) : StyledLines(b.text, kDim);
    case BlockKind::kToolGroup: {
      // Three views of a group: every event when expanded, the call count once done, else just the
      // latest event while it runs.
      if (b.expanded) {
        std::string all;
        for (size_t i = 0; i < b.tool_evs.size(); ++i) {
          if (i > 0) all += '\n';
          all += b.tool_evs[i];
        }
        return StyledLines(all, kDim);
      }
      if (b.tool_done) {
        return StyledLines(fmt::format("🔧 共调用 {} 次工具（点击/Ctrl+O 展开）", b.tool_n), kDim);
      }
      return StyledLines(b.tool_evs.empty() ? std::string() : b.tool_evs.back(), kDim);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Transcript

void Transcript::Append(Block b) {
  blocks_.push_back(std::move(b));
  dirty_from_ = std::min(dirty_from_, blocks_.size() - 1);
}

void Transcript::Clear() {
  blocks_.clear();
  cache_.clear();
  start_.assign(1, 0);
  dirty_from_ = 0;
}

Block& Transcript::Mutable(size_t i) {
  // Marked when the reference is handed out, not when the block changes. A reference kept across
  // an Update and written to later would go unnoticed, so fetch a fresh one for each round of
  // changes.
  dirty_from_ = std::min(dirty_from_, i);
  return blocks_[i];
}

void Transcript::Update(int w) {
  if (w != width_) {
    width_ = w;
    dirty_from_ = 0;
  }
  // Also covers an empty transcript, where start_ stays {0} and Lines returns 0.
  if (dirty_from_ >= blocks_.size()) return;
  // Lines cached from a changed block on are stale; the changed blocks are
  // wrapped for their line counts and kept until the next Collect, in
  // index order after the entries that stay.
  cache_.erase(std::lower_bound(cache_.begin(), cache_.end(), dirty_from_,
                                [](const auto& e, size_t i) { return e.first < i; }),
               cache_.end());
  // One entry more than there are blocks, the last being the total: blocks of 2, 3 and 1 lines
  // give {0, 2, 5, 6}. Entries up to dirty_from_ still hold, and start_[dirty_from_] is the base
  // for the new sums.
  start_.resize(blocks_.size() + 1);
  for (size_t i = dirty_from_; i < blocks_.size(); ++i) {
    std::vector<std::string> lines;
    WrapInto(RenderBlock(blocks_[i]), w, lines);
    start_[i + 1] = start_[i] + static_cast<int>(lines.size());
    cache_.emplace_back(i, std::move(lines));
  }
  dirty_from_ = blocks_.size();
}

int Transcript::Lines(int w) {
  Update(w);
  return start_.back();
}

// Finds the first block by binary search on start_: with {0, 2, 5, 6} and from = 4, upper_bound
// lands on 5 and one step back gives block 1. Blocks without lines are stepped over, since the
// last of equal starts wins. An empty range leaves the cache empty.
void Transcript::Collect(int w, int from, int to, std::vector<std::string>& out,
                         std::vector<int>& owner) {
  Update(w);
  // The block holding line `from` (none when no line is asked for).
  const size_t first =
      from >= to ? blocks_.size()
                 : static_cast<size_t>(std::upper_bound(start_.begin(), start_.end(), from) -
                                       start_.begin()) -
                       1;
  // Only the visible blocks keep their lines: they move from the old cache
  // to the new one, in index order.
  std::vector<std::pair<size_t, std::vector<std::string>>> keep;
  auto cached = std::lower_bound(cache_.begin(), cache_.end(), first,
                                 [](const auto& e, size_t i) { return e.first < i; });
  size_t b = first;
  for (int line = from; line < to && b < blocks_.size(); ++b) {
    while (cached != cache_.end() && cached->first < b) ++cached;
    std::vector<std::string> lines;
    if (cached != cache_.end() && cached->first == b) {
      lines = std::move(cached->second);
    } else {
      WrapInto(RenderBlock(blocks_[b]), w, lines);
    }
    // In the first block k skips the lines above `from` (from = 4 in a block starting at 2 gives k
    // = 2); later blocks start at k = 0.
    for (int k = line - start_[b]; k < static_cast<int>(lines.size()) && line < to;
         ++k, ++line) {
      // Copied, not moved: the block keeps its lines in the cache for the next frame.
      out.push_back(lines[static_cast<size_t>(k)]);
      owner.push_back(static_cast<int>(b));
    }
    keep.emplace_back(b, std::move(lines));
  }
  cache_.swap(keep);
}

// ---------------------------------------------------------------------------
// StreamHub

void StreamHub::Add(bool think, std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (segs_.empty() || segs_.back().think != think) {
      auto now = Clock::now();
      if (!segs_.empty() && segs_.back().end == Clock::time_point{}) segs_.back().end = now;
      Segment s;
      s.think = think;
      s.start = now;
      segs_.push_back(std::move(s));
      // A sequence left unfinished by the other kind is dropped.
      filter_ = term::SafeFilter();
    }
    Segment& s = segs_.back();
    s.chars += static_cast<int64_t>(base::RuneCount(text));
    size_t before = s.text.size();
    filter_.Feed(text, s.text);
    // Tabs would skip cells; they become spaces like everywhere else.
    for (size_t i = before; i < s.text.size(); ++i) {
      if (s.text[i] == '\t') s.text[i] = ' ';
    }
  }
  // Sent after mu_ is released, so a woken reader does not run into the lock. A full slot is fine:
  // a wake-up is already pending, and Sync fetches everything at once.
  notify_.TryPush(1);
}

void StreamHub::Begin() {
  std::lock_guard<std::mutex> lock(mu_);
  segs_.clear();
  filter_ = term::SafeFilter();
}

void StreamHub::Sync(std::vector<Segment>& mirror) {
  std::lock_guard<std::mutex> lock(mu_);
  if (mirror.size() > segs_.size()) mirror.clear();
  mirror.resize(segs_.size());
  for (size_t i = 0; i < segs_.size(); ++i) {
    const Segment& s = segs_[i];
    Segment& m = mirror[i];
    // A different start, another kind or a longer text means the mirror entry is from an earlier
    // turn; it is emptied so that the append below copies from the beginning.
    if (m.text.size() > s.text.size() || m.think != s.think || m.start != s.start) m = Segment();
    m.think = s.think;
    // Hub text only grows at the end, so the mirror's size is the offset of what is new: holding
    // 100 bytes of 130 copies 30.
    m.text.append(s.text, m.text.size(), std::string::npos);
    m.chars = s.chars;
    m.start = s.start;
    m.end = s.end;
  }
}

std::vector<Block> StreamHub::Seal() {
  std::vector<Segment> segs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    segs.swap(segs_);
    filter_ = term::SafeFilter();
  }
  auto now = Clock::now();
  std::vector<Block> out;
  for (Segment& s : segs) {
    if (s.end == Clock::time_point{}) s.end = now;
    if (!s.think) {
      if (s.text.empty()) continue;
      Block b;
      b.kind = BlockKind::kPlain;
      // Grown piece by piece, the text has up to twice its size allocated;
      // a block keeps it for the rest of the chat.
      s.text.shrink_to_fit();
      b.text = std::move(s.text);
      // Tested by chars, not text: thinking whose text was filtered away entirely still leaves its
      // summary line.
      out.push_back(std::move(b));
    } else if (s.chars > 0) {
      Block b;
      b.kind = BlockKind::kThinking;
      b.text = fmt::format("💭 思考 {}s，{} 字（Ctrl+O 展开）", Secs(s, now), s.chars);
      // Cut to size as it becomes shared.
      b.think = std::move(s.text);
      out.push_back(std::move(b));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Layout

std::string StatusSep(std::string_view label, int s) { return Sep(label, s, true); }

std::string StatsSep(std::string_view label, int s) { return Sep(label, s, false); }

std::vector<std::string> TodoPanel(const std::vector<Todo>& todos, bool open, int w) {
  const int max = std::max(w - 6, 1);
  auto cut = [&](const std::string& t) { return Fit(t, max); };
  auto dim = [](std::string s) { return std::string(kDim) + s + std::string(kReset); };
  int done = 0;
  for (const Todo& t : todos) done += t.status == "completed";
  std::vector<std::string> out;
  out.push_back(
      dim(fmt::format("☑ 事项 {}/{}（{}）", done, todos.size(), open ? "点击收起" : "点击展开")));
  if (open) {
    for (const Todo& t : todos) {
      const char* mark = t.status == "completed" ? "☑" : t.status == "in_progress" ? "◐" : "☐";
      out.push_back(dim(fmt::format("  {} {}", mark, cut(t.content))));
    }
  } else {
    int shown = 0, active = 0;
    for (const Todo& t : todos) {
      if (t.status != "in_progress") continue;
      ++active;
      if (shown < 2) {
        out.push_back(dim("  ▸ " + cut(t.content)));
        ++shown;
      }
    }
    if (active > 2) out.push_back(dim("  …"));
  }
  return out;
}

std::string FmtDur(std::chrono::nanoseconds d) {
  double secs = std::chrono::duration<double>(d).count();
  if (secs < 60) return fmt::format("{:.1f}s", secs);
  auto whole = static_cast<int64_t>(secs);
  // For 3725 s: 3725 / 3600 = 1, the remainder is 125, and 125 / 60 = 2, so "1h02m"; seconds are
  // dropped from one hour on.
  if (whole >= 3600) return fmt::format("{}h{:02d}m", whole / 3600, (whole % 3600) / 60);
  return fmt::format("{}m{:02d}s", whole / 60, whole % 60);
}

std::string FmtTok(int64_t n) {
  if (n < 1000) return std::to_string(n);
  // Rounded to the nearest thousand: 1499 gives 1K, 1500 gives 2K.
  if (n <= 999999) return fmt::format("{}K", (n + 500) / 1000);
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
}

std::vector<std::string> View::LiveLines(size_t i, int w, Clock::time_point now, bool live) {
  const Segment& s = this->live[i];
  std::vector<std::string> out;
  if (s.think) {
    std::string line;
    if (live) {
      std::string head = fmt::format("💭 思考中… {}s", Secs(s, now));
      line = head;
      std::string tail = term::LastLine(s.text);
      // Three cells go to the " · " joiner; with 4 cells or fewer left the tail is not shown.
      int room = w - term::StringWidth(head) - 3;
      if (!tail.empty() && room > 4) {
        line += " · " + Fit(term::StripANSI(tail), room);
      }
    } else {
      line = fmt::format("💭 思考 {}s，{} 字", Secs(s, now), s.chars);
    }
    WrapInto(StyledLines(line, kDim), w, out);
    return out;
  }
  // Completed lines are wrapped once; only the last, growing one each frame.
  LiveCache& c = live_cache_[i];
  // A new width makes the cached rows useless, and a text shorter than wrapped_to cannot be the
  // one they were made from.
  if (c.width != w || c.wrapped_to > s.text.size()) c = LiveCache{w, 0, {}};
  for (size_t nl; (nl = s.text.find('\n', c.wrapped_to)) != std::string::npos;
       c.wrapped_to = nl + 1) {
    WrapInto(std::string_view(s.text).substr(c.wrapped_to, nl - c.wrapped_to), w, c.lines);
  }
  // For "ab\ncd" wrapped_to is 3: "ab" is cached and "cd" is wrapped anew each frame. Blank rows
  // at the end are removed from the copy only, so they come back when more text follows.
  std::string_view tail = std::string_view(s.text).substr(c.wrapped_to);
  out = c.lines;
  if (!tail.empty()) {
    WrapInto(tail, w, out);
  } else {
    while (!out.empty() && out.back().empty()) out.pop_back();
  }
  return out;
}

Frame View::Layout(Clock::time_point now) {
  Frame f;
  const int w = std::max(width - 2, 4);
  const int s = std::max(width - 1, 3);

  // Live lines of the running turn (no block).
  std::vector<std::string> live_lines;
  if (running) {
    live_cache_.resize(live.size());
    for (size_t i = 0; i < live.size(); ++i) {
      bool is_live = live[i].end == Clock::time_point{} || i + 1 == live.size();
      for (auto& l : LiveLines(i, w, now, is_live)) live_lines.push_back(std::move(l));
    }
  } else {
    live_cache_.clear();
  }

  // Panel lines.
  // An open form comes first, then a popup, then the hints.
  std::vector<std::string> panel = overlay;
  if (!panel.empty()) {
    // The form's lines are the panel.
  } else if (popup) {
    panel = popup->Render(w, std::max(height - 4, 4));
  } else {
    for (size_t i = 0; i < hints.size(); ++i) {
      panel.push_back(static_cast<int>(i) == hint_idx
                          ? "\x1b[36m❯ " + Fit(hints[i], w - 2) + "\x1b[0m"
                          : "  " + Dim(Fit(hints[i], w - 2)));
    }
  }
  if (!todos.empty()) {
    f.todo_lo = static_cast<int>(panel.size());
    for (auto& l : TodoPanel(todos, todo_open, w)) panel.push_back(std::move(l));
    f.todo_hi = static_cast<int>(panel.size());
  }

  std::string label;
  if (!status.empty() && now < status_until) {
    label = status;
  } else {
    for (const std::string& item : status_items) label += (label.empty() ? "" : " · ") + item;
  }

  const int total = blocks.Lines(w) + static_cast<int>(live_lines.size());
  const int h = std::max(height - static_cast<int>(panel.size()) - 3, 1);
  int first = 0;
  int count = total;
  if (total > h) {
    first = std::max(total - h - scroll_up, 0);
    count = h;
  }
  f.first_visible = first;
  const int block_lines = blocks.Lines(w);
  std::vector<std::string> vis;
  blocks.Collect(w, first, std::min(first + count, block_lines), vis, f.owners);
  // Live lines are numbered on from the blocks' lines and belong to no block, so their owner is
  // -1.
  for (int i = std::max(first, block_lines); i < first + count; ++i) {
    vis.push_back(live_lines[static_cast<size_t>(i - block_lines)]);
    f.owners.push_back(-1);
  }
  if (dragging && drag_a != drag_b) {
    // Drag ends are transcript line indexes, not screen rows, and may come in either order.
    int lo = std::min(drag_a, drag_b), hi = std::max(drag_a, drag_b);
    for (size_t k = 0; k < vis.size(); ++k) {
      int idx = first + static_cast<int>(k);
      if (idx >= lo && idx <= hi) vis[k] = "\x1b[7m" + vis[k] + "\x1b[0m";
    }
  }
  f.transcript_rows = static_cast<int>(vis.size());
  f.lines = std::move(vis);
  if (f.todo_lo >= 0) {
    f.todo_lo += f.transcript_rows;
    f.todo_hi += f.transcript_rows;
  }
  for (auto& l : panel) f.lines.push_back(std::move(l));
  f.lines.push_back(StatusSep(label, s));
  auto [input, col] = editor.Render(width - 2);
  // Taken before the input line is pushed, so it is that line's index.
  f.cursor_row = static_cast<int>(f.lines.size());
  f.cursor_col = col;
  if (overlay_cursor_row >= 0) {
    // The overlay opens the panel, which starts right below the transcript rows.
    f.cursor_row = f.transcript_rows + overlay_cursor_row;
    f.cursor_col = overlay_cursor_col;
  }
  f.lines.push_back(std::move(input));
  f.lines.push_back(StatsSep(stats_line, s));
  return f;
}

}  // namespace qx::tui
