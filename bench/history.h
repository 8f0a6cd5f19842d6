// The history the agent and request-body benchmarks share: text that needs
// some escaping, in the shape of a working session.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness/llm/message.h"

namespace bench {

// Words of code-like text, with quotes, tabs, "<", ">" and "&".
inline constexpr const char* kCodeWords[] = {
    "func",       "return", "if (x < y && z > 0)", "\"quoted\"",  "path/to/file.go:42:", "error",
    "\tindented", "value",  "map[string]int{}",    "// comment\n"};

// Text of about n bytes drawn from `words` (code-like text by default) that
// needs some escaping, like real tool output.
inline std::string Filler(size_t n, int seed, std::span<const char* const> words = kCodeWords) {
  std::string s;
  s.reserve(n + 32);
  for (size_t i = seed; s.size() < n; ++i) {
    s += words[i % words.size()];
    s += (i % 7 == 0) ? '\n' : ' ';
  }
  return s;
}

// A history of `n` messages after the system message, in the shape of a
// working session: a request, then assistant calls with their results, then
// an answer.
inline std::vector<qx::llm::Message> MakeHistory(size_t n) {
  namespace llm = qx::llm;
  std::vector<llm::Message> h;
  h.reserve(n);
  int k = 0;
  while (h.size() < n) {
    llm::Message u;
    u.role = "user";
    u.content = Filler(300, k);
    h.push_back(std::move(u));
    for (int c = 0; c < 3 && h.size() + 2 <= n; ++c) {
      llm::Message a;
      a.role = "assistant";
      a.content = Filler(120, k + c);
      std::string id = fmt::format("call_{}_{}", k, c);
      a.tool_calls.push_back(llm::ToolCall{
          id, "function", {"read", fmt::format(R"({{"file_path":"src/f{}.go"}})", k)}});
      h.push_back(std::move(a));
      llm::Message t;
      t.role = "tool";
      t.tool_call_id = id;
      t.name = "read";
      static const size_t kSizes[] = {300, 1500, 6000};
      t.content = Filler(kSizes[(k + c) % 3], k * 3 + c);
      h.push_back(std::move(t));
    }
    if (h.size() < n) {
      llm::Message a;
      a.role = "assistant";
      a.content = Filler(500, k + 5);
      h.push_back(std::move(a));
    }
    ++k;
  }
  h.resize(n);
  return h;
}

}  // namespace bench
