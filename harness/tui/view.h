// The chat's picture: the transcript blocks, the live segments of a turn
// being streamed, the todo panel, the separators and the input line, laid
// out into one frame of screen lines.
//
// Everything here is owned by the chat's UI thread except the StreamHub,
// whose Content/Reasoning are called from the agent's streaming thread and
// only touch the hub under its mutex plus a one-slot notification.
//
// Frames cost what is visible and what changed: each block keeps its line
// count until its text or the width changes (visible blocks keep their
// wrapped lines too), the line count of the transcript is kept as prefix
// sums redone only from the first changed block, and the text streamed so
// far is wrapped once per completed line.
//
// All text shown here has passed term::SafeText (or the hub's SafeFilter),
// and every screen line is self-contained: a line that sets colours ends
// with a reset, so a line can be redrawn alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/shared_text.h"
#include "harness/term/safe_text.h"
#include "harness/tui/editor.h"
#include "harness/tui/popup.h"

namespace qx::tui {

using Clock = std::chrono::steady_clock;

enum class BlockKind : uint8_t { kPlain, kInfo, kError, kThinking, kToolGroup };

// A transcript block. A long chat holds thousands of them, so the record is
// kept small: the flags share a word and the texts are shared buffers.
struct Block {
  Block() = default;
  explicit Block(BlockKind k, base::SharedText t = {}, base::SharedText th = {})
      : kind(k), text(std::move(t)), think(std::move(th)) {}

  BlockKind kind = BlockKind::kPlain;
  bool tool_done = false;
  bool expanded = false;
  // How many of a tool group's event lines are tool calls.
  int tool_n = 0;
  // Shared with the agent's history when an answer is shown as the model
  // sent it, so a long answer is held once.
  base::SharedText text;
  // The thinking text of a thinking block.
  base::SharedText think;
  // The event lines of a tool group.
  std::vector<std::string> tool_evs;
};

// Block as shown, before wrapping (its kind's colours applied per line).
std::string RenderBlock(const Block& b);

// The transcript with its wrapped-line cache.
class Transcript {
 public:
  void Append(Block b);
  void Clear();
  size_t size() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }
  const Block& at(size_t i) const { return blocks_[i]; }
  // For changing a block; its lines are wrapped again at the next frame.
  Block& Mutable(size_t i);
  Block* MutableLast() { return blocks_.empty() ? nullptr : &Mutable(blocks_.size() - 1); }
  const Block* Last() const { return blocks_.empty() ? nullptr : &blocks_.back(); }

  // Number of wrapped lines at width w.
  int Lines(int w);
  // Appends lines [from, to) at width w, with the index of the block that
  // drew each.
  void Collect(int w, int from, int to, std::vector<std::string>& out, std::vector<int>& owner);

 private:
  void Update(int w);

  // A deque: a long chat's blocks grow in small pieces, without the spare
  // room of a doubling vector or the copy (and the hole it leaves in the
  // heap) each time it doubles.
  std::deque<Block> blocks_;
  // Wrapped lines of some blocks, by ascending block index: the last
  // frame's visible ones and those changed since. The others keep only
  // their line count and are wrapped again when scrolled into view, so a
  // long transcript holds its text once and nothing per block beyond the
  // block and its start line.
  std::vector<std::pair<size_t, std::vector<std::string>>> cache_;
  // start_[i]: the first line of block i; start_[size] is the total.
  std::vector<int> start_{0};
  int width_ = -1;
  size_t dirty_from_ = 0;
};

// One streamed segment: answer or thinking text.
struct Segment {
  bool think = false;
  std::string text;  // filtered
  int64_t chars = 0;
  Clock::time_point start{};
  Clock::time_point end{};  // unset while open
};

// The streamed text of the running turn. Content and Reasoning may be
// called from any thread; the rest from the UI thread.
class StreamHub {
 public:
  explicit StreamHub(base::Waker* waker = nullptr) : notify_(1, waker) {}

  void Content(std::string_view text) { Add(false, text); }
  void Reasoning(std::string_view text) { Add(true, text); }
  void Begin();
  // Brings `mirror` up to date, copying only what arrived since the last
  // call.
  void Sync(std::vector<Segment>& mirror);
  // Takes every segment out, as the blocks they become.
  std::vector<Block> Seal();
  bool TakeNotify() { return notify_.TryPop().has_value(); }

 private:
  void Add(bool think, std::string_view text);

  std::mutex mu_;
  std::vector<Segment> segs_;
  term::SafeFilter filter_;
  bool filter_think_ = false;
  base::BoundedQueue<int> notify_;
};

struct Todo {
  std::string content;
  std::string status;  // "pending", "in_progress", "completed"
};

// A frame's result: the screen lines and what the mouse needs to map rows.
struct Frame {
  std::vector<std::string> lines;
  int cursor_row = -1;
  int cursor_col = 0;
  // Transcript line index of screen row 0, and the rows holding
  // transcript lines.
  int first_visible = 0;
  int transcript_rows = 0;
  // Block index of each visible transcript line; -1 for live lines.
  std::vector<int> owners;
  int todo_lo = -1;
  int todo_hi = -1;
};

// The state laid out by Layout; the chat keeps one and changes its fields.
struct View {
  int width = 80;
  int height = 24;
  Transcript blocks;
  // The running turn's segments (a mirror of the hub) and their wrap cache.
  bool running = false;
  std::vector<Segment> live;
  std::vector<Todo> todos;
  bool todo_open = false;
  // Status items that apply, in order; the transient status message.
  std::vector<std::string> status_items;
  std::string status;
  Clock::time_point status_until{};
  std::string stats_line;
  Editor editor;
  // The open popup, else the slash-command hints with the selected one.
  std::optional<Popup> popup;
  std::vector<std::string> hints;
  int hint_idx = 0;
  // Lines shown above the todo panel (an open form), and the caret in them
  // (row -1: the caret stays in the input line).
  std::vector<std::string> overlay;
  int overlay_cursor_row = -1;
  int overlay_cursor_col = 0;
  int scroll_up = 0;
  bool dragging = false;
  int drag_a = 0;
  int drag_b = 0;

  Frame Layout(Clock::time_point now);

 private:
  struct LiveCache {
    int width = -1;
    size_t wrapped_to = 0;
    std::vector<std::string> lines;
  };
  std::vector<std::string> LiveLines(size_t i, int w, Clock::time_point now, bool live);
  std::vector<LiveCache> live_cache_;
};

// Separator rows s cells wide: a dimmed rule with an optional centred
// label.
std::string StatusSep(std::string_view label, int s);
std::string StatsSep(std::string_view label, int s);
std::vector<std::string> TodoPanel(const std::vector<Todo>& todos, bool open, int w);
// "12.3s", "4m05s", "1h02m".
std::string FmtDur(std::chrono::nanoseconds d);
// "999", "12K", "1.5M".
std::string FmtTok(int64_t n);
// Tabs become spaces (a tab would skip cells a diffed frame must overwrite)
// and the text is made safe to paint.
std::string Clean(std::string_view text);
// The line with its colours closed, so it can be drawn alone.
void CloseLine(std::string& line);
// The longest start of s at most n cells wide; escape sequences are kept
// and take no room.
std::string CutCells(std::string_view s, int n);
// s cut to n cells with "…" when it is wider.
std::string Fit(std::string_view s, int n);
// s dimmed, colours closed.
std::string Dim(std::string_view s);

}  // namespace qx::tui
