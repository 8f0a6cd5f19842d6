// Terminal text helpers: display width, escape stripping, wrapping, and
// short one-line summaries. Used by every front end of qx.
//
// Text is UTF-8 walked code point by code point; an invalid byte reads as
// U+FFFD (width 1) and is one code point. An escape sequence is ESC and
// everything after it up to and including the first ASCII letter, "\" or
// "~"; escapes have no width.
//
// Pure functions (IsTTY and Size query the kernel); safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::term {

// True when fd is an open character device that is a terminal.
bool IsTTY(int fd);
// (columns, rows) of the terminal on fd; (0, 0) when the query fails.
std::pair<int, int> Size(int fd);

// Display cells of one code point: 0 for controls, combining marks and
// format characters; 2 for East Asian wide characters and emoji; else 1.
int RuneWidth(char32_t r);
// Display cells of a text, escape sequences excluded.
int StringWidth(std::string_view s);
// The text without its escape sequences.
std::string StripANSI(std::string_view s);

// Wraps each LF-separated line to at most `width` cells (at least 1). SGR
// colours active at a break are reset at the end of the broken line and
// set again at the start of the next. A line that fits is returned as is.
std::vector<std::string> Wrap(std::string_view text, int width);

// The text when it is at most n cells wide; else its longest start of at
// most n cells followed by "…" (and a reset when the text has escapes, so
// a colour cut open is closed). Escape sequences are kept and take no room.
std::string CutWidth(std::string_view s, int n);

// The first line that is not blank, trimmed; with max >= 1 and more than
// max characters, its first max characters followed by "…".
std::string FirstLine(std::string_view text, int max);
// The last line that is not blank, trimmed.
std::string LastLine(std::string_view text);

// The key name of a control byte (0x00-0x1F except ESC, and 0x7F):
// "ctrl+a", "tab", "enter", "backspace", ...; empty for other bytes.
std::string_view CtrlName(unsigned char b);

}  // namespace qx::term
