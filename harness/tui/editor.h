// The one-line text editor behind the chat's input line, a form's answer
// field and the fields of the model page.
//
// The text is a list of code points and the cursor an index into it
// (0 … Len()). Only printable text gets in: a line break (CR LF, LF or CR)
// and a tab become one space, and other C0/C1 controls and DEL are dropped,
// so whatever the editor holds can be painted as it stands.
//
// Words are separated by the space character alone. The "!" typed into an
// empty line is not inserted in a chat editor: Key reports kToggleMode and
// the owner decides what command mode means. An answer editor (a form's
// field) inserts "!" like any other character and ignores the word moves.
//
// An Editor is a plain value owned by one thread (the UI thread).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qx::term {
struct KeyEv;
}

namespace qx::tui {

class Editor {
 public:
  enum class Kind { kLine, kAnswer };
  // What a key did.
  enum class KeyResult {
    kIgnored,     // not an editing key; nothing changed
    kHandled,     // the text or the cursor may have changed
    kToggleMode,  // "!" typed into an empty chat line; nothing inserted
  };

  explicit Editor(std::string prompt = "> ", Kind kind = Kind::kLine)
      : prompt_(std::move(prompt)), kind_(kind) {}

  const std::string& Prompt() const { return prompt_; }
  void SetPrompt(std::string prompt) { prompt_ = std::move(prompt); }

  // Inserts text (a paste) at the cursor and moves the cursor past it.
  void Insert(std::string_view text);
  // Handles one key of the editing table.
  KeyResult Key(std::string_view name, char32_t rune);
  KeyResult Key(const term::KeyEv& k);

  // The prompt plus the part of the text that fits in `width` cells with
  // the cursor visible, and the cursor's column.
  std::pair<std::string, int> Render(int width) const;

  // Empties the text; the prompt stays.
  void Reset();
  // Number of code points.
  size_t Len() const { return buf_.size(); }
  // The text as UTF-8.
  std::string Value() const;
  // Replaces the text; the cursor goes to its end.
  void SetValue(std::string_view text);

  const std::u32string& Buf() const { return buf_; }
  size_t Cursor() const { return cur_; }
  // Moves the cursor, clamped to the text.
  void SetCursor(size_t pos);

 private:
  size_t WordLeft() const;
  size_t WordRight() const;

  std::u32string buf_;
  size_t cur_ = 0;
  std::string prompt_;
  Kind kind_;
};

}  // namespace qx::tui
