/*
 * Builds message parts, shortens text for display and estimates token counts. For the estimate,
 * EstimateMessageTokens runs EstimateTokens on each counted field, and that uses a fresh
 * TokenCounter whose Add sorts characters into two groups by searching the script table.
 */
#include "harness/llm/message.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace qx::llm {
namespace {

// Both ends belong to the range.
struct Range {
  char32_t lo, hi;
};

// The Han, Hiragana and Katakana scripts (Unicode 15), merged and sorted.
constexpr Range kCJKScripts[] = {
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},
    {0x3007, 0x3007},   {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3041, 0x3096},
    {0x309D, 0x309F},   {0x30A1, 0x30FA},   {0x30FD, 0x30FF},   {0x31F0, 0x31FF},
    {0x32D0, 0x32FE},   {0x3300, 0x3357},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0xFF66, 0xFF6F},   {0xFF71, 0xFF9D},
    {0x16FE2, 0x16FE3}, {0x16FF0, 0x16FF1}, {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB},
    {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152},
    {0x1B155, 0x1B155}, {0x1B164, 0x1B167}, {0x1F200, 0x1F200}, {0x20000, 0x2A6DF},
    {0x2A700, 0x2B739}, {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0},
    {0x2F800, 0x2FA1D}, {0x30000, 0x3134A}, {0x31350, 0x323AF},
};

bool IsCJKScript(char32_t r) {
  if (r < 0x2E80) return false;
  // Finds the first range that starts after r, so only the range before it can hold r. This needs
  // the table sorted and free of overlaps. For 0x30FB the search stops at 0x30FD, the step back
  // gives 0x30A1 to 0x30FA, and the answer is false.
  auto it = std::upper_bound(std::begin(kCJKScripts), std::end(kCJKScripts), r,
                             [](char32_t v, const Range& g) { return v < g.lo; });
  if (it == std::begin(kCJKScripts)) return false;
  --it;
  return r <= it->hi;
}

}  // namespace

Part Part::Text(std::string text) {
  Part p;
  p.type = "text";
  p.text = std::move(text);
  return p;
}

Part Part::Image(std::string_view media_type, std::string_view base64) {
  Part p;
  p.type = "image_url";
  p.image_url = ImageURL{fmt::format("data:{};base64,{}", media_type, base64)};
  return p;
}

std::string Message::String() const {
  if (!content.empty()) return content;
  return fmt::format("<{} parts={}>", role, content_parts.size());
}

std::string CompactArgs(std::string_view text, int n) {
  std::string_view s = base::TrimSpace(text);
  size_t i = 0;
  for (int count = 0; i < s.size(); count++) {
    // Tested before the next character is read, so a text of exactly n characters comes back
    // whole. For four Chinese characters and n = 2, i is 6 here and the cut falls between
    // characters.
    if (count == n) return std::string(s.substr(0, i)) + "...";
    i += base::DecodeRune(s.substr(i)).second;
  }
  return std::string(s);
}

void TokenCounter::Add(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    // ASCII is handled without decoding; tabs and line breaks count here, only the space does not.
    if (b < 0x80) {
      if (b != ' ') other++;
      i++;
      continue;
    }
    auto [r, size] = base::DecodeRune(text.substr(i));
    if (IsCJKScript(r)) {
      cjk++;
    } else {
      other++;
    }
    i += size;
  }
}

int64_t EstimateTokens(std::string_view text) {
  TokenCounter c;
  c.Add(text);
  return c.Tokens();
}

int64_t EstimateMessageTokens(const std::vector<Message>& messages) {
  int64_t total = 0;
  for (const Message& m : messages) {
    // Each field is rounded down separately: two messages with the content "abc" add 0, although
    // six characters together would give 1.
    total += EstimateTokens(m.content);
    for (const ToolCall& tc : m.tool_calls) {
      total += EstimateTokens(tc.function.name) + EstimateTokens(tc.function.arguments);
    }
  }
  return total;
}

}  // namespace qx::llm
