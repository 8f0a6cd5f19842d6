/*
 * Measures, strips, wraps and shortens UTF-8 text that may carry escape sequences. The width
 * functions share two rules: EscapeEnd decides where an escape stops, and RuneWidth gives the
 * cells of a decoded code point. Wrap splits at LF and hands each line to WrapLine, while
 * FirstLine and LastLine work on trimmed lines and know nothing of escapes or cells. No state is
 * kept between calls.
 */
#include "harness/term/text.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utf8proc.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace qx::term {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kReset = "\x1b[0m";

// The end (exclusive) of the escape sequence that starts at s[i] == ESC.
// Its terminators are ASCII, so a byte scan finds them inside any UTF-8.
size_t EscapeEnd(std::string_view s, size_t i) {
  // The scan starts past the ESC, so the result is always greater than i and the callers' loops
  // advance. For ESC[31mred at 0 it passes [, 3 and 1 and returns 5, just after the m.
  for (size_t j = i + 1; j < s.size(); j++) {
    char c = s[j];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\\' || c == '~') return j + 1;
  }
  return s.size();
}

struct WideRange {
  char32_t lo, hi;
};
// Both ends are inclusive, and the ranges must stay sorted and disjoint: RuneWidth stops at the
// first one that starts above its code point.
constexpr WideRange kWide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x17000, 0x18AFF},
    {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
};

// Walks one line for Wrap.
void WrapLine(std::string_view line, int width, std::vector<std::string>& out) {
  std::vector<std::string_view> active;  // SGR sequences in force, in order
  std::string cur;
  int cur_width = 0;
  bool broke = false;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == kEsc) {
      size_t end = EscapeEnd(line, i);
      std::string_view seq = line.substr(i, end - i);
      cur.append(seq);
      // A sequence such as ESC[0;1m is stored like a colour; replaying the list in order still
      // ends in the right state.
      if (seq.back() == 'm') {
        if (seq == "\x1b[0m" || seq == "\x1b[m") {
          active.clear();
        } else {
          active.push_back(seq);
        }
      }
      i = end;
      continue;
    }
    auto [r, size] = base::DecodeRune(line.substr(i));
    int w = RuneWidth(r);
    // An empty line takes even a character wider than the width, so a
    // break never emits a line without text.
    if (cur_width > 0 && cur_width + w > width) {
      if (!active.empty()) cur.append(kReset);
      out.push_back(std::move(cur));
      cur.clear();
      for (auto sgr : active) cur.append(sgr);
      cur_width = 0;
      broke = true;
    }
    cur.append(line.substr(i, size));
    cur_width += w;
    i += size;
  }
  // An unbroken line goes out as it came, without a reset even if a colour is still open.
  if (!broke) {
    out.emplace_back(line);
    return;
  }
  if (!active.empty()) cur.append(kReset);
  out.push_back(std::move(cur));
}

// The first `max` code points of s, or s with "…" when it has more.
std::string Cut(std::string_view s, int max) {
  // A max below 1 means no limit.
  if (max < 1) return std::string(s);
  size_t i = 0;
  for (int n = 0; n < max; n++) {
    if (i >= s.size()) return std::string(s);
    i += base::DecodeRune(s.substr(i)).second;
  }
  // Text of exactly max code points ends here and gets no ellipsis.
  if (i >= s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out += "…";
  return out;
}

}  // namespace

bool IsTTY(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // /dev/null is a character device too; only a terminal answers tcgetattr.
  return isatty(fd) == 1;
}

std::pair<int, int> Size(int fd) {
  struct winsize ws;
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return {0, 0};
  return {ws.ws_col, ws.ws_row};
}

int RuneWidth(char32_t r) {
  if (r < 32 || (r >= 127 && r <= 159)) return 0;
  if (r < 127) return 1;
  if (r <= 0x10FFFF) {
    // Checked before the table, since combining marks such as U+302A lie inside a wide range and
    // must still count 0.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
      case UTF8PROC_CATEGORY_MN:
      case UTF8PROC_CATEGORY_ME:
      case UTF8PROC_CATEGORY_CF:
        return 0;
      default:
        break;
    }
  }
  if (r < kWide[0].lo) return 1;
  for (const auto& range : kWide) {
    // The code point fell in a gap: U+303F is past 0x303E but below 0x3041, so it is narrow.
    if (r < range.lo) return 1;
    if (r <= range.hi) return 2;
  }
  return 1;
}

int StringWidth(std::string_view s) {
  int width = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == kEsc) {
      i = EscapeEnd(s, i);
    } else if (b < 0x80) {
      // Controls count 0, tabs included, so a line with tabs shows wider than the result.
      width += (b >= 32 && b != 127) ? 1 : 0;
      i++;
    } else {
      auto [r, size] = base::DecodeRune(s.substr(i));
      width += RuneWidth(r);
      i += size;
    }
  }
  return width;
}

std::string StripANSI(std::string_view s) {
  std::string out;
  size_t i = s.find(kEsc);
  if (i == std::string_view::npos) return std::string(s);
  out.reserve(s.size());
  size_t from = 0;
  while (i != std::string_view::npos) {
    out.append(s.substr(from, i - from));
    // An unfinished escape gives s.size() here; the search then finds nothing and the final append
    // adds an empty piece.
    from = EscapeEnd(s, i);
    i = s.find(kEsc, from);
  }
  out.append(s.substr(from));
  return out;
}

std::vector<std::string> Wrap(std::string_view text, int width) {
  if (width < 1) width = 1;
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    WrapLine(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start),
             width, out);
    // Tested after the line is wrapped, so empty text gives one empty line and "ab\n" gives "ab"
    // and an empty line.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string CutWidth(std::string_view s, int n) {
  if (StringWidth(s) <= n) return std::string(s);
  std::string out;
  bool styled = false;
  int used = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == kEsc) {
      size_t end = EscapeEnd(s, i);
      out.append(s.substr(i, end - i));
      styled = true;
      i = end;
      continue;
    }
    auto [r, size] = base::DecodeRune(s.substr(i));
    int w = RuneWidth(r);
    // Zero-width marks still pass when the n cells are full, so they stay with their base
    // character. The ellipsis is not counted: "hello" cut to 4 takes 5 cells.
    if (used + w > n) break;
    used += w;
    out.append(s.substr(i, size));
    i += size;
  }
  out += "…";
  if (styled) out += kReset;
  return out;
}

std::string FirstLine(std::string_view text, int max) {
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = base::TrimSpace(
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // Trimming comes first, so leading blanks do not use up max.
    if (!line.empty()) return Cut(line, max);
    if (nl == std::string_view::npos) return "";
    start = nl + 1;
  }
}

std::string LastLine(std::string_view text) {
  size_t end = text.size();
  for (;;) {
    // At end 0 the subtraction would wrap around and rfind would find a leading LF again, so the
    // loop would not finish.
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t from = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = base::TrimSpace(text.substr(from, end - from));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) return "";
    end = nl;
  }
}

std::string_view CtrlName(unsigned char b) {
  // Indexed by the byte itself, so the order is fixed; the empty entry is 27, ESC. The views point
  // to static storage and stay valid.
  static constexpr std::string_view kNames[32] = {
      "ctrl+@", "ctrl+a", "ctrl+b", "ctrl+c", "ctrl+d",  "ctrl+e", "ctrl+f", "ctrl+g",
      "ctrl+h", "tab",    "ctrl+j", "ctrl+k", "ctrl+l",  "enter",  "ctrl+n", "ctrl+o",
      "ctrl+p", "ctrl+q", "ctrl+r", "ctrl+s", "ctrl+t",  "ctrl+u", "ctrl+v", "ctrl+w",
      "ctrl+x", "ctrl+y", "ctrl+z", "",       "ctrl+\\", "ctrl+]", "ctrl+^", "ctrl+_",
  };
  if (b < 32) return kNames[b];
  if (b == 0x7F) return "backspace";
  return "";
}

}  // namespace qx::term
