/*
 * Builds the shared text forms and the small parsing, trimming and replacing helpers. Code that
 * works on characters walks its input with DecodeRune, which consumes at least one byte of
 * non-empty input, so those loops end on malformed text too. An error rune of size 1 marks a bad
 * byte, while a properly encoded U+FFFD has size 3. The ASCII helpers work on bytes and leave
 * those of multi-byte characters alone. No state is kept between calls.
 */
#include "base/strings.h"

#include <charconv>

#include <utf8proc.h>

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation, symbols and the ASCII space print as
// themselves inside a quoted string; everything else is escaped.
bool IsPrintRune(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes exactly `digits` digits, highest first, and drops higher bits: 0xA0 with 4 digits uses
// shifts 12, 8, 4, 0 and gives "00a0".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Writes v/10^prec with trailing fractional zeros (and a lone point) removed.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads so that at least one digit stays before the point: 5 with prec 3 becomes "0005", split
  // into "0" and "005", printed as "0.005".
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec + 1 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out += whole;
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s.substr(i));
    // The size check keeps a real U+FFFD in the input from being escaped as a bad byte.
    if (r == kRuneError && n == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      // Copies the source bytes, which are already the valid encoding of r.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  bool neg = ns < 0;
  // Adding 1 before negating avoids overflow for the smallest int64_t, whose magnitude does not
  // fit the signed type. For -5: -(-4) is 4, plus 1 is 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (neg) out += '-';
  if (u < 1000000000ULL) {
    // Below a second: the largest unit that keeps a whole part.
    if (u < 1000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000) {
      // The value stays in ns and prec moves the point: 1100 gives "1.1".
      AppendFrac(out, u, 3);
      out += "µs";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  // For 3723.005 s this leaves 3.005 s; the 62 whole minutes then split into 1 h and 2 m, giving
  // "1h2m3.005s".
  uint64_t secs_ns = u % 60000000000ULL;  // seconds part with fraction, in ns
  uint64_t mins = u / 60000000000ULL;
  uint64_t hours = mins / 60;
  mins %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written after hours, as in "1h0m0s".
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  AppendFrac(out, secs_ns, 9);
  out += 's';
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, just past this range, is not trimmed.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Returns a view into s, so the caller must keep the underlying bytes alive. A malformed byte ends
// the trimming on its side.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (!IsSpaceRune(r) || (r == kRuneError && n == 1)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto [r, n] = DecodeLastRune(s);
    if (!IsSpaceRune(r) || (r == kRuneError && n == 1)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator would match at `start` without moving it, and the loop would never end.
  if (sep.empty()) {
    parts.emplace_back(s);
    return parts;
  }
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The tail is added even when empty, so n separators give n + 1 parts and an empty s gives
      // one empty part.
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    // Bytes outside A to Z must match exactly, so accented letters are not folded.
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::optional<long long> ParseInt(std::string_view s) {
  long long v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  // from_chars skips no blanks and takes no "+". It stops at the first foreign character, so p !=
  // end rejects "1x"; overflow is reported in ec.
  if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  }
  return out;
}

// Each rune is mapped without looking at its neighbours, so a final capital sigma becomes the
// ordinary small one. The result may differ in length from the input.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    s.remove_prefix(n);
    if (r < 0x80) {
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r);
    } else {
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
  }
  return out;
}

std::string ClipRunes(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    if (pos >= s.size()) return std::string(s);
    pos += DecodeRune(s.substr(pos)).second;
  }
  // Text of exactly n runes is returned uncut. The ellipsis comes on top of the n runes, so n = 0
  // turns non-empty text into "…".
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "…";
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (size_t p = s.find(from); p != std::string_view::npos; p = s.find(from, start)) {
    out.append(s.substr(start, p - start));
    out.append(to);
    // Searching resumes after the match in s, so inserted text is never rescanned: "aaa" with "aa"
    // to "b" gives "ba".
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace base
