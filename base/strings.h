// String helpers and the fixed text forms shared by every module:
//   Quote           a double-quoted string with escapes (the "%q" form)
//   FormatList      a list as "[a b c]" (the "%v" form of a list)
//   FormatDuration  "1m30s", "1.5s", "500ms", "2m0s", "1h0m0s", "0s"
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string Quote(std::string_view s);
std::string FormatList(const std::vector<std::string>& items);
std::string FormatDuration(std::chrono::nanoseconds d);

// Unicode-aware trimming of white space (ASCII space, \t \n \v \f \r, U+0085,
// U+00A0 and the Unicode space separators).
std::string_view TrimSpace(std::string_view s);
bool IsSpaceRune(char32_t r);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLowerAscii(std::string_view s);
// Unicode simple lower-casing, rune by rune (invalid bytes become U+FFFD).
std::string ToLower(std::string_view s);
// At most n runes of `s`; when cut, "…" is appended.
std::string ClipRunes(std::string_view s, size_t n);
// `s` with every occurrence of `from` (not empty) replaced by `to`, left to
// right without overlaps.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Equal when ASCII letters are folded to lower case (JSON key matching).
bool EqualFoldAscii(std::string_view a, std::string_view b);
// The value of one hexadecimal digit, or -1.
int HexDigitValue(char c);
// The whole text as a decimal integer ("-" allowed in front), or nothing
// (empty, other characters, out of range).
std::optional<long long> ParseInt(std::string_view s);

}  // namespace base
