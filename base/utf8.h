// UTF-8 decoding with the usual lenient rules: an invalid or truncated
// sequence decodes as U+FFFD consuming one byte, so every byte string can be
// walked rune by rune. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace base {

constexpr char32_t kRuneError = 0xFFFD;

// The first rune of s and its encoded size. Empty input gives (kRuneError, 0).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// The last rune of s and its encoded size.
std::pair<char32_t, size_t> DecodeLastRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Number of runes (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// s with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// The end of the run of well-formed characters of two and three bytes (no
// overlong forms, no surrogates) that starts at q: the common characters of
// most scripts, which the JSON reader and writer pass through in one piece.
// kStopAtLineSeparators ends the run at U+2028 and U+2029 as well.
template <bool kStopAtLineSeparators = false>
[[gnu::always_inline]] inline const char* ShortRunesEnd(const char* q, const char* end) {
  for (;;) {
    if (end - q < 3) return q;
    const auto b0 = static_cast<unsigned char>(q[0]);
    const auto b1 = static_cast<unsigned char>(q[1]);
    if (b0 >= 0xC2 && b0 <= 0xDF && (b1 & 0xC0) == 0x80) {
      q += 2;
      continue;
    }
    const auto b2 = static_cast<unsigned char>(q[2]);
    if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80 ||
        (b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0))
      return q;
    if (kStopAtLineSeparators && b0 == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9)) return q;
    q += 3;
  }
}

}  // namespace base
