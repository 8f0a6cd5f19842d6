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

}  // namespace base
