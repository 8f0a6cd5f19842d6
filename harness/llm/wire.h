// Wire forms of the conversation records (OpenAI chat-completions shapes)
// and the request body. Only callers that exchange JSON include this header
// (the session store, the service); the rest of the harness uses message.h.
//
// Key orders are fixed: Message role, content, tool_calls, tool_call_id,
// name; Part type, text, image_url; ToolCall id, type, function (name,
// arguments); a tool definition {"type":"function","function":{name,
// description, parameters}}. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "harness/llm/message.h"

namespace qx::llm {

base::Json PartToJson(const Part& part);
// Reads type, text and image_url.url; other keys are ignored.
base::Result<Part> PartFromJson(const base::Json& j);

base::Json ToolCallToJson(const ToolCall& call);
base::Result<ToolCall> ToolCallFromJson(const base::Json& j);

// The wire form: the parts array replaces the text content when there are
// parts; reasoning and finish reason are never written.
base::Json MessageToJson(const Message& m);
// Reads role, content (a string; any other type is ignored), tool_calls,
// tool_call_id and name, as a response's message is read.
base::Result<Message> MessageFromJson(const base::Json& j);

// The wrapped tool definition. Fails when the parameters text is not JSON.
base::Result<base::Json> ToolToJson(const Tool& tool);
// The compact text of ToolToJson: what a request body carries for the tool.
// Parsing the schema is most of the cost of a definition, so the registry
// writes this once per definition and keeps it in Tool::wire.
base::Result<std::string> ToolWire(const Tool& tool);
// The tool with Tool::wire set from ToolWire; left unset when the schema
// does not parse, so every request body fails on it with ToolWire's error.
Tool WithWire(Tool tool);

struct RequestOptions {
  std::string model;
  bool stream = false;
  // Only with stream: {"include_usage": true}.
  bool stream_options = false;
  std::string cache_key;
  std::string reasoning_effort;
};

// The chat-completions body: model, messages, tools (omitted when empty),
// stream, stream_options, prompt_cache_key, reasoning_effort (each omitted
// when unset). Messages are written as MessageToJson would write them, but
// straight to text; a tool with a wire text is copied from it, any other is
// written through ToolWire. Fails only on unreadable tool parameters.
base::Result<std::string> BuildRequestBody(const RequestOptions& opts,
                                           const std::vector<Message>& messages,
                                           const std::vector<Tool>& tools);

}  // namespace qx::llm
