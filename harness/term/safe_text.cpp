/*
 * Filters a byte stream down to printable text, tabs, newlines and SGR colour sequences, dropping
 * other escape sequences and controls. Byte runs a state machine over the escapes, Ground handles
 * bytes outside them, and Utf8 collects multi-byte characters. Progress is kept in members, so a
 * sequence or character may be split across Feed calls on the same filter. Malformed UTF-8 becomes
 * a replacement character.
 */
#include "harness/term/safe_text.h"

#include "base/utf8.h"

namespace qx::term {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// Longer parameter lists are not colours anyone sends; the sequence is
// dropped instead of being buffered.
constexpr size_t kMaxSGR = 64;

bool IsSGRParam(unsigned char b) { return (b >= '0' && b <= '9') || b == ';' || b == ':'; }

}  // namespace

void SafeFilter::Feed(std::string_view in, std::string& out) {
  for (char c : in) Byte(static_cast<unsigned char>(c), out);
}

void SafeFilter::Byte(unsigned char b, std::string& out) {
  switch (state_) {
    case State::kGround:
      Ground(b, out);
      return;
    case State::kEsc:
      if (b == '[') {
        state_ = State::kCsi;
        csi_.assign("\x1b[");
      } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
        state_ = State::kString;
      } else if (b == 0x1b) {
        // The first ESC is dropped; this one starts afresh.
      } else if (b >= 0x20 && b <= 0x2f) {
        // Intermediates are followed by a final byte; without this state, ESC ( B would leave a
        // stray B in the text.
        state_ = State::kEscInter;
      } else if (b >= 0x30 && b <= 0x7e) {
        state_ = State::kGround;  // a two-byte escape, dropped
      } else {
        state_ = State::kGround;
        Ground(b, out);
      }
      return;
    case State::kEscInter:
      if (b >= 0x20 && b <= 0x2f) return;
      state_ = State::kGround;
      if (b < 0x30 || b > 0x7e) Ground(b, out);
      return;
    case State::kCsi:
      if (b >= 0x20 && b <= 0x3f) {
        // csi_ already holds the two bytes ESC [, so 62 parameter bytes fit and the 63rd drops the
        // sequence. A byte such as '?' drops it too.
        if (csi_.size() >= kMaxSGR || !IsSGRParam(b)) {
          state_ = State::kCsiDrop;
          csi_.clear();
        } else {
          csi_ += static_cast<char>(b);
        }
        return;
      }
      if (b >= 0x40 && b <= 0x7e) {
        if (b == 'm') {
          out += csi_;
          out += 'm';
        }
        csi_.clear();
        state_ = State::kGround;
        return;
      }
      // A control or non-ASCII byte abandons the sequence but is still processed: a newline after
      // ESC [ 3 is kept, and an ESC starts a new sequence.
      csi_.clear();
      state_ = State::kGround;
      Ground(b, out);
      return;
    case State::kCsiDrop:
      if (b >= 0x20 && b <= 0x3f) return;
      state_ = State::kGround;
      if (b < 0x40 || b > 0x7e) Ground(b, out);
      return;
    case State::kString:
      if (b == 0x07) {
        state_ = State::kGround;
      } else if (b == 0x1b) {
        state_ = State::kStringEsc;
      }
      return;
    case State::kStringEsc:
      if (b == '\\') {
        state_ = State::kGround;
        return;
      }
      // Any other escape ends the string and starts a sequence of its own.
      state_ = State::kEsc;
      Byte(b, out);
      return;
  }
}

void SafeFilter::Ground(unsigned char b, std::string& out) {
  // A pending character takes the byte first, even an ESC, so state_ never leaves kGround with a
  // character half collected.
  if (utf8_have_ > 0 || b >= 0x80) {
    Utf8(b, out);
    return;
  }
  if (b == 0x1b) {
    state_ = State::kEsc;
  } else if (b == '\t' || b == '\n' || (b >= 0x20 && b < 0x7f)) {
    out += static_cast<char>(b);
  }
  // Other C0 controls and DEL are dropped.
}

void SafeFilter::Utf8(unsigned char b, std::string& out) {
  if (utf8_have_ > 0) {
    if ((b & 0xC0) != 0x80) {
      // The character was cut short: it shows as one replacement and the
      // byte is read afresh.
      out += kReplacement;
      // Must be cleared before calling Ground, which would otherwise send the byte straight back
      // here. E4 B8 41 yields one replacement, then A.
      utf8_have_ = 0;
      Ground(b, out);
      return;
    }
    utf8_[utf8_have_++] = static_cast<char>(b);
    if (utf8_have_ < utf8_need_) return;
    std::string_view seq(utf8_, static_cast<size_t>(utf8_have_));
    utf8_have_ = 0;
    auto [r, size] = base::DecodeRune(seq);
    // A genuine U+FFFD in the input decodes to the same value as an error, so its bytes are
    // compared to let it through.
    if (size != seq.size() || (r == base::kRuneError && seq != kReplacement)) {
      out += kReplacement;
    } else if (r >= 0x80 && r <= 0x9f) {
      // C1 controls are dropped.
    } else {
      out += seq;
    }
    return;
  }
  int need = b >= 0xC2 && b <= 0xDF   ? 2
             : b >= 0xE0 && b <= 0xEF ? 3
             : b >= 0xF0 && b <= 0xF4 ? 4
                                      : 0;
  if (need == 0) {
    out += kReplacement;
    return;
  }
  utf8_[0] = static_cast<char>(b);
  utf8_have_ = 1;
  utf8_need_ = need;
}

// Uses a fresh filter per call, so an escape or character left unfinished at the end of s adds
// nothing.
std::string SafeText(std::string_view s) {
  SafeFilter f;
  std::string out;
  out.reserve(s.size());
  f.Feed(s, out);
  return out;
}

}  // namespace qx::term
