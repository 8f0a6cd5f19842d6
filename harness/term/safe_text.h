// The filter every text passes before it is painted: model answers, thinking,
// tool output, file names and the user's own pastes. It keeps printable
// text, tab, newline and SGR colour sequences and removes everything a
// terminal would act on: OSC (titles, clipboard, hyperlinks), DCS and the
// other string sequences, cursor movement, mode switches, other escapes,
// bare ESC, C0 controls and C1 controls. Invalid UTF-8 becomes U+FFFD, so a
// stray 8-bit C1 byte cannot reach the terminal either.
//
// SafeFilter works on a stream: an unfinished sequence (or character) at
// the end of the text fed so far is held back, never passed on, and
// completed or discarded by what comes next.
//
// SafeText is a pure function; a SafeFilter belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx::term {

class SafeFilter {
 public:
  // Appends the safe part of `in` to `out`.
  void Feed(std::string_view in, std::string& out);
  // True while an unfinished sequence or character is held back.
  bool Holding() const { return state_ != State::kGround || utf8_have_ > 0; }

 private:
  enum class State : uint8_t { kGround, kEsc, kEscInter, kCsi, kCsiDrop, kString, kStringEsc };
  void Byte(unsigned char b, std::string& out);
  void Ground(unsigned char b, std::string& out);
  void Utf8(unsigned char b, std::string& out);

  State state_ = State::kGround;
  // The CSI so far, kept while it may still be an SGR.
  std::string csi_;
  char utf8_[4] = {};
  int utf8_have_ = 0;
  int utf8_need_ = 0;
};

// The text with every unsafe sequence removed; an unfinished one at the end
// is left out.
std::string SafeText(std::string_view s);

}  // namespace qx::term
