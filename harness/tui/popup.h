// A list the user picks one entry from (models, sessions), drawn in the
// chat's panel above the status separator.
//
// A Popup is a plain value owned by the chat's UI thread; on_done is called
// there, after the popup has been taken off the screen.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::tui {

struct Popup {
  std::string title;
  std::vector<std::string> items;
  int sel = 0;
  // First item shown when the list is scrolled.
  int top = 0;
  // The item that gets the tick.
  std::string mark;
  std::function<void(int)> on_done;

  enum class KeyResult { kKept, kClosed, kChosen };
  // "up"/"down" move the selection without wrapping; "esc" closes;
  // "enter" chooses (the owner closes the popup, then calls on_done);
  // other keys are ignored.
  KeyResult Key(std::string_view name);
  // The popup's lines for width w and height h (at least 4): the dimmed
  // title with its key hint, then the items, scrolled so the selection
  // shows, with dimmed markers for the items hidden above and below.
  std::vector<std::string> Render(int w, int h);
};

}  // namespace qx::tui
