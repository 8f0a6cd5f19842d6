/*
 * Holds one line of text as code points with a cursor index and paints it into a given number of
 * terminal cells. Bulk text enters through Insert and SetValue, which filter it with Sanitize, and
 * typed characters enter through Key, which tests them with Printable. Both filters refuse the
 * same control ranges, so Render appends runes without checking them again. Each change to the
 * buffer also leaves the cursor between 0 and the buffer's length, which the insert and erase
 * calls depend on.
 */
#include "harness/tui/editor.h"

#include <algorithm>

#include "base/utf8.h"
#include "harness/term/input.h"
#include "harness/term/text.h"

namespace qx::tui {
namespace {

// The code points of text as the editor keeps them: line breaks and tabs
// as one space, other controls dropped (a pasted ESC must never reach the
// screen, and a zero-width control would break the cursor arithmetic).
std::u32string Sanitize(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // The loop advances only by n, so it needs a decode of non-empty input to consume at least one
    // byte.
    auto [r, n] = base::DecodeRune(text.substr(i));
    i += n;
    if (r == U'\r') {
      if (i < text.size() && text[i] == '\n') ++i;
      out.push_back(U' ');
    } else if (r == U'\n' || r == U'\t') {
      out.push_back(U' ');
    } else if (r < 0x20 || (r >= 0x7F && r < 0xA0)) {
      continue;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

bool Printable(char32_t r) { return r >= 0x20 && !(r >= 0x7F && r < 0xA0); }

}  // namespace

void Editor::Insert(std::string_view text) {
  std::u32string add = Sanitize(text);
  buf_.insert(cur_, add);
  cur_ += add.size();
}

// Skips spaces first, then the word before them: from 10 in "foo  bar  " it passes the spaces to 8
// and stops at 5.
size_t Editor::WordLeft() const {
  size_t i = cur_;
  while (i > 0 && buf_[i - 1] == U' ') --i;
  while (i > 0 && buf_[i - 1] != U' ') --i;
  return i;
}

// Stops at the end of a word, not at the start of the next: "foo  bar" gives 3 from 0, then 8 from
// 3.
size_t Editor::WordRight() const {
  size_t i = cur_;
  while (i < buf_.size() && buf_[i] == U' ') ++i;
  while (i < buf_.size() && buf_[i] != U' ') ++i;
  return i;
}

Editor::KeyResult Editor::Key(const term::KeyEv& k) { return Key(k.name, k.rune); }

Editor::KeyResult Editor::Key(std::string_view name, char32_t rune) {
  const bool line = kind_ == Kind::kLine;
  if (name == "home" || name == "ctrl+a") {
    cur_ = 0;
  } else if (name == "end" || name == "ctrl+e") {
    cur_ = buf_.size();
  } else if (name == "left") {
    if (cur_ > 0) --cur_;
  } else if (name == "right") {
    if (cur_ < buf_.size()) ++cur_;
  } else if (name == "ctrl+b" && line) {
    cur_ = WordLeft();
  } else if (name == "ctrl+f" && line) {
    cur_ = WordRight();
  } else if (name == "backspace" || name == "ctrl+h") {
    // ctrl+h is what terminals set to ^H erase send for Backspace.
    if (cur_ > 0) buf_.erase(--cur_, 1);
  } else if (name == "delete") {
    if (cur_ < buf_.size()) buf_.erase(cur_, 1);
  } else if (name == "ctrl+k") {
    buf_.erase(cur_);
  } else if (name == "ctrl+u") {
    buf_.erase(0, cur_);
    cur_ = 0;
  } else if (name == "ctrl+w") {
    size_t from = WordLeft();
    buf_.erase(from, cur_ - from);
    cur_ = from;
  } else if (rune != 0) {
    // Names are matched before the rune, so the space bar, whose name has no branch, is inserted
    // here by its rune.
    if (!Printable(rune)) return KeyResult::kIgnored;
    if (line && rune == U'!' && buf_.empty()) return KeyResult::kToggleMode;
    buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(cur_), rune);
    ++cur_;
  } else {
    return KeyResult::kIgnored;
  }
  return KeyResult::kHandled;
}

std::pair<std::string, int> Editor::Render(int width) const {
  const int pw = term::StringWidth(prompt_);
  const int room = std::max(width - pw, 1);
  int before = 0;
  for (size_t i = 0; i < cur_; ++i) before += term::RuneWidth(buf_[i]);
  // Counted in cells, not code points. With prompt "> ", width 6 and the cursor after 7 of
  // "abcdefghij", room is 4 and shift is 3, so "defg" shows and the cursor is at column 2 + 7 - 3
  // = 6.
  const int shift = before > room ? before - room : 0;
  std::string line = prompt_;
  int right = 0;
  for (char32_t r : buf_) {
    right += term::RuneWidth(r);
    if (right <= shift) continue;
    if (right > shift + room) break;
    base::AppendRune(line, r);
  }
  return {std::move(line), std::max(pw + before - shift, 0)};
}

void Editor::Reset() {
  buf_.clear();
  cur_ = 0;
}

std::string Editor::Value() const {
  std::string out;
  out.reserve(buf_.size());
  for (char32_t r : buf_) base::AppendRune(out, r);
  return out;
}

void Editor::SetValue(std::string_view text) {
  buf_ = Sanitize(text);
  cur_ = buf_.size();
}

void Editor::SetCursor(size_t pos) { cur_ = std::min(pos, buf_.size()); }

}  // namespace qx::tui
