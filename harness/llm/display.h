// The display filter: what of a streamed text the user may see.
//
// The visible text is the text so far with complete tool-call markup
// removed and any unfinished markup held back (from the last opening marker
// on, or a trailing piece that could still become one). Each Push returns
// only what became visible since the last one; when markup appears behind
// text already counted as shown, the count shrinks and nothing is emitted.
//
// The visible text is a function of the whole text, but the filter does not
// re-read the whole text on every piece: the part before the first place
// where markup could still start or change is settled once and never read
// again, and while markup is pending only the events that can change the
// outcome (a new marker, a closing tag, the end of a JSON object after a tag)
// make it look again. The work is proportional to the text pushed.
//
// One filter per text stream (content, reasoning) and per attempt; used by
// one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "harness/llm/recover.h"

namespace qx::llm {

class DisplayFilter {
 public:
  // Appends `piece` and returns the newly visible text (possibly empty). The
  // view is valid until the next call.
  std::string_view Push(std::string_view piece);

  // Everything pushed so far.
  const std::string& text() const { return raw_; }
  // Moves the text out; the filter is spent.
  std::string TakeText() { return std::move(raw_); }

 private:
  // The end of a JSON object, followed byte by byte.
  struct Scanner {
    int depth = 1;
    bool in_string = false;
    bool escaped = false;
    // True when `c` closes the object.
    bool Feed(char c) {
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        return false;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        depth++;
      } else if (c == '}') {
        return --depth == 0;
      }
      return false;
    }
  };

  // Looks at the new bytes from `from` and tells whether the outcome can
  // have changed while markup is pending.
  bool Triggered(size_t from);
  std::string_view Run();
  // While markup is pending: what in the next text can change the outcome.
  void Watch(std::string_view clean);

  std::string raw_;
  size_t base_ = 0;         // raw offset where the unsettled tail starts
  size_t settled_len_ = 0;  // visible bytes that come from raw_[0, base_)
  size_t shown_ = 0;        // visible bytes counted as shown
  bool gated_ = false;      // pending markup: look again only on triggers
  internal::Cleaned cleaned_;

  // Trigger state while gated, in terms of the text still to come.
  bool await_gt_ = false;          // the end of the tag after the last marker word
  bool await_brace_ = false;       // a "{" after an opening tag with no object yet
  std::vector<Scanner> scanners_;  // objects opened after tags, still open
  size_t word_end_ = 0;            // raw offset after the last "DSML" or "tool_call"
};

namespace internal {

// The length of the visible prefix of a cleaned text: up to the cut before
// unfinished markup, or without one, short of a trailing beginning of a
// marker.
size_t VisibleLength(std::string_view clean);

}  // namespace internal
}  // namespace qx::llm
