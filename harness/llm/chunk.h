// Reading of streamed chat-completions chunks without building a JSON tree.
//
// A stream carries thousands of small chunks; a tree per chunk costs more
// than the transfer itself, so the chunk is read by a pull scanner that picks
// out the few fields the client uses and skips the rest (still checking that
// the whole line is valid JSON). Keys match case-insensitively, as record
// fields are read everywhere else. Strings are decoded with invalid UTF-8
// replaced by U+FFFD.
//
// Pure functions and per-caller values; a Chunk is reused from line to line
// by one thread so that its strings keep their capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::llm {

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  std::optional<int64_t> cached_tokens;  // from prompt_tokens_details
};

struct ToolCallDelta {
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};

struct Chunk {
  std::optional<Usage> usage;  // set when the chunk's usage was not null
  bool has_choice = false;     // the choices array had a first element
  std::string finish_reason;
  std::string content;
  std::string reasoning_content;
  std::string reasoning;
  std::vector<ToolCallDelta> tool_calls;
  size_t tool_call_count = 0;  // valid entries of tool_calls (the rest are spare)
  // The chunk had more than kMaxChunkToolCalls tool-call deltas; the rest
  // were checked and dropped. No reply may hold that many calls.
  bool tool_calls_overflow = false;

  void Clear();
};

// The tool-call deltas one chunk may hand over: one line of a hostile
// stream could otherwise hold millions of empty deltas, each a record here.
inline constexpr size_t kMaxChunkToolCalls = 1024;

// Reads one chunk's JSON text. False when it is not valid JSON or a field
// has the wrong type; `out` is then unspecified.
bool ParseChunk(std::string_view json, Chunk& out);

namespace internal {

// A forward-only reader over one JSON text.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  bool ok() const { return ok_; }
  size_t pos() const { return static_cast<size_t>(p_ - begin_); }
  void SkipSpace();
  // After SkipSpace: the next byte, or 0 at the end.
  char Peek() const { return p_ < end_ ? *p_ : '\0'; }
  bool AtEnd() const { return p_ >= end_; }
  // Consumes `c` after white space; false (not an error) when absent.
  bool Consume(char c);
  // Consumes "null" after white space; false (not an error) when absent.
  bool ConsumeNull();
  // A string value into out (replacing its content).
  bool ReadString(std::string& out);
  bool ReadInt(int64_t& out);
  // Any value, checked and dropped.
  bool SkipValue(int depth = 0);
  bool Fail() {
    ok_ = false;
    return false;
  }

 private:
  bool SkipString();
  bool SkipNumber();
  bool Literal(std::string_view word);

  const char* p_;
  const char* begin_;
  const char* end_;
  bool ok_ = true;
};

// ASCII case-insensitive equality.
bool KeyIs(std::string_view key, std::string_view want);

}  // namespace internal
}  // namespace qx::llm
