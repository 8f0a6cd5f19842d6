// The colours and small text builders the chat's painters share: the view,
// forms and the model page draw with the same SGR codes and pointer.
#pragma once

#include <string>
#include <string_view>

namespace qx::tui::style {

inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kPointer = "\x1b[36m❯ \x1b[0m";

// `s` written `n` times (nothing for n <= 0).
inline std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace qx::tui::style
