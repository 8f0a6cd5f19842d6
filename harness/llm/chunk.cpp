/*
 * Parses one JSON piece of a streamed model reply into a Chunk that can be reused. ParseChunk
 * clears the Chunk, then walks the text once through nested callbacks, each of which must consume
 * its value or the reader loses its place. Keys match regardless of ASCII case, and unknown ones
 * are skipped.
 */
#include "harness/llm/chunk.h"

#include "base/json_reader.h"
#include "base/strings.h"

namespace qx::llm {

using base::JsonReader;

// The tool_calls entries stay in place for reuse, so only the first tool_call_count of them are
// valid.
void Chunk::Clear() {
  usage.reset();
  has_choice = false;
  finish_reason.clear();
  content.clear();
  reasoning_content.clear();
  reasoning.clear();
  tool_call_count = 0;
  tool_calls_overflow = false;
}

namespace {

bool KeyIs(std::string_view key, std::string_view want) { return base::EqualFoldAscii(key, want); }

// Reads the members of an object, calling field(key) positioned at each
// value; field must consume the value. Null objects are accepted.
template <typename F>
bool ReadObject(JsonReader& s, F&& field) {
  if (s.ConsumeNull()) return true;
  return s.ReadObject(field);
}

bool ReadNullableString(JsonReader& s, std::string& out) {
  if (s.ConsumeNull()) {
    out.clear();
    return true;
  }
  return s.ReadString(out);
}

// Null leaves out unchanged, so the caller's default stands, whereas ReadNullableString clears its
// string.
bool ReadNullableInt(JsonReader& s, int64_t& out) {
  if (s.ConsumeNull()) return true;
  return s.ReadInt(out);
}

// d may be an entry from an earlier chunk, so old fields are reset before reading.
bool ReadToolCall(JsonReader& s, ToolCallDelta& d) {
  d.index = 0;
  d.id.clear();
  d.name.clear();
  d.arguments.clear();
  return ReadObject(s, [&](std::string_view k) {
    if (KeyIs(k, "index")) return ReadNullableInt(s, d.index);
    if (KeyIs(k, "id")) return ReadNullableString(s, d.id);
    if (KeyIs(k, "function")) {
      return ReadObject(s, [&](std::string_view fk) {
        if (KeyIs(fk, "name")) return ReadNullableString(s, d.name);
        if (KeyIs(fk, "arguments")) return ReadNullableString(s, d.arguments);
        return s.SkipValue();
      });
    }
    return s.SkipValue();
  });
}

bool ReadDelta(JsonReader& s, Chunk& out) {
  return ReadObject(s, [&](std::string_view k) {
    if (KeyIs(k, "content")) return ReadNullableString(s, out.content);
    if (KeyIs(k, "reasoning_content")) return ReadNullableString(s, out.reasoning_content);
    if (KeyIs(k, "reasoning")) return ReadNullableString(s, out.reasoning);
    if (KeyIs(k, "tool_calls")) {
      out.tool_call_count = 0;
      if (s.ConsumeNull()) return true;
      return s.ReadArray([&] {
        if (out.tool_call_count == kMaxChunkToolCalls) {
          out.tool_calls_overflow = true;
          return s.SkipValue();
        }
        // Grows only when no old entry is left: with 2 entries from before, the first two calls
        // reuse them and the third appends.
        if (out.tool_call_count == out.tool_calls.size()) out.tool_calls.emplace_back();
        return ReadToolCall(s, out.tool_calls[out.tool_call_count++]);
      });
    }
    return s.SkipValue();
  });
}

bool ReadUsage(JsonReader& s, Chunk& out) {
  if (s.ConsumeNull()) {
    out.usage.reset();
    return true;
  }
  // Filled locally first, so a read that fails halfway does not store partial usage in out.
  Usage u;
  bool ok = ReadObject(s, [&](std::string_view k) {
    if (KeyIs(k, "prompt_tokens")) return ReadNullableInt(s, u.prompt_tokens);
    if (KeyIs(k, "completion_tokens")) return ReadNullableInt(s, u.completion_tokens);
    if (KeyIs(k, "prompt_tokens_details")) {
      return ReadObject(s, [&](std::string_view dk) {
        if (KeyIs(dk, "cached_tokens")) {
          int64_t v = 0;
          if (s.ConsumeNull()) return true;
          if (!s.ReadInt(v)) return false;
          u.cached_tokens = v;
          return true;
        }
        return s.SkipValue();
      });
    }
    return s.SkipValue();
  });
  if (ok) out.usage = u;
  return ok;
}

}  // namespace

bool ParseChunk(std::string_view json, Chunk& out) {
  out.Clear();
  JsonReader s(json);
  bool ok = ReadObject(s, [&](std::string_view k) {
    if (KeyIs(k, "usage")) return ReadUsage(s, out);
    if (KeyIs(k, "choices")) {
      if (s.ConsumeNull()) return true;
      bool first = true;
      return s.ReadArray([&] {
        // Only the first choice is read. has_choice becomes true even if that choice is null.
        if (!first) return s.SkipValue();
        first = false;
        out.has_choice = true;
        return ReadObject(s, [&](std::string_view ck) {
          if (KeyIs(ck, "finish_reason")) return ReadNullableString(s, out.finish_reason);
          if (KeyIs(ck, "delta")) return ReadDelta(s, out);
          return s.SkipValue();
        });
      });
    }
    return s.SkipValue();
  });
  // Text after the JSON value makes the parse fail. On false, out may be partly filled; a bare
  // null succeeds with an empty Chunk.
  return ok && s.ok() && s.AtEnd();
}

}  // namespace qx::llm
