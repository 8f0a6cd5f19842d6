// The conversation records shared by the whole harness (agent history,
// sessions, the service) and the small text utilities that go with them.
//
// The records are plain values with no JSON trees inside (a tool definition
// may carry its own wire text, written once by whoever keeps it); their wire
// forms live in harness/llm/wire.h for the few callers that need JSON. Pure
// data and pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_text.h"

namespace qx::llm {

struct ImageURL {
  std::string url;  // a data URL: "data:" + media type + ";base64," + Base64 text
};

// One element of multi-part content.
struct Part {
  std::string type;  // "text" or "image_url"
  std::string text;
  std::optional<ImageURL> image_url;

  static Part Text(std::string text);
  // An image part holding a data URL built from the media type and Base64.
  static Part Image(std::string_view media_type, std::string_view base64);
};

struct FunctionCall {
  std::string name;
  std::string arguments;  // the JSON argument object as text
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  FunctionCall function;

  const std::string& Name() const { return function.name; }
  const std::string& Arguments() const { return function.arguments; }
};

// A tool definition as offered to the model.
struct Tool {
  std::string name;
  std::string description;
  // The JSON-schema object as JSON text; empty is sent as {}.
  std::string parameters;
  // The definition as written into request bodies (see ToolWire in
  // wire.h), when the owner of the definition has written it once; request
  // bodies copy it instead of writing the definition again. Shared and never
  // changed: whoever changes a field above must reset it.
  std::shared_ptr<const std::string> wire;
};

struct Message {
  std::string role;  // "system", "user", "assistant" or "tool"
  // Shared by copies of the message (a history copied for a request, the
  // chat block that shows an answer), so a long text is held once.
  base::SharedText content;
  // When not empty, sent as the content instead of `content`.
  std::vector<Part> content_parts;
  // Streamed reasoning text: kept in history and sessions, never sent.
  std::string reasoning;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;  // on a tool message: the call it answers
  std::string name;          // on a tool message: the tool's name
  // The model's finish reason for an assistant message; never sent.
  std::string finish_reason;

  // The content, or "<role parts=N>" when the content is empty.
  std::string String() const;
};

// Trims `text`; when it is longer than n characters, its first n characters
// followed by "...".
std::string CompactArgs(std::string_view text, int n);

// The token estimate: Han, Hiragana and Katakana characters count one token
// each; every other character except the ASCII space counts a quarter
// (the count of those divided by 4, rounded down).
int64_t EstimateTokens(std::string_view text);
// Sum over the messages of the estimate of the content and of each tool
// call's name and arguments (content parts and reasoning do not count).
int64_t EstimateMessageTokens(const std::vector<Message>& messages);

// Counts for an estimate built up piece by piece; Tokens() equals
// EstimateTokens of the concatenated pieces.
struct TokenCounter {
  int64_t cjk = 0;
  int64_t other = 0;
  void Add(std::string_view text);
  int64_t Tokens() const { return cjk + other / 4; }
};

}  // namespace qx::llm
