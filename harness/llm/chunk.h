// Reading of streamed chat-completions chunks without building a JSON tree.
//
// A stream carries thousands of small chunks; a tree per chunk costs more
// than the transfer itself, so the chunk is read by base's pull reader, which
// picks out the few fields the client uses and skips the rest (still checking
// that the whole line is valid JSON). Keys match case-insensitively, as record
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

}  // namespace qx::llm
