/*
 * Decodes, encodes and checks UTF-8. DecodeRune holds the rules for what is well formed, and the
 * backward decoder, the validity check, the rune count and the repair function all rely on it, so
 * a change there shifts them together. Failure is reported as kRuneError with size 1, and callers
 * must test both, since U+FFFD itself decodes with size 3.
 */
#include "base/utf8.h"

namespace base {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms, and lead bytes above F4 would exceed U+10FFFF; they
  // fall through to the error with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; i++) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    // For E4 B8 AD, r goes 0x4, 0x138, 0x4E2D.
    r = (r << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: E0 80 80 yields 0, below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

std::pair<char32_t, size_t> DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  // Looks at no more than the last four bytes, the longest encoding.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
  auto [r, size] = DecodeRune(s.substr(start));
  // The sequence found must end exactly at the end of s; otherwise, as with a spare continuation
  // byte after a full character, the last byte alone is the error.
  if (start + size != end) return {kRuneError, 1};
  return {r, size};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no valid encoding, so U+FFFD is written instead.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); count++) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      i += DecodeRune(s.substr(i)).second;
    }
  }
  return count;
}

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  // Only an estimate: each bad byte grows to three, so the string may still reallocate.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace base
