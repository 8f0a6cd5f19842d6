// The reference request body for tests and benchmarks: the body as it was
// first written, one JSON tree per message and per tool definition, written
// with the base JSON writer. BuildRequestBody writes the same bytes without
// the trees; the tests compare the two, and bench/ measures against both.
// Ignores Tool::wire: every definition is parsed and written again. Pure;
// safe from any thread. Only tests and benchmarks include this.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "harness/llm/message.h"
#include "harness/llm/wire.h"

namespace qx::llm {

inline base::Result<std::string> TreeRequestBody(const RequestOptions& opts,
                                                 const std::vector<Message>& messages,
                                                 const std::vector<Tool>& tools) {
  std::string out;
  out += "{\"model\":";
  base::JsonAppendString(out, opts.model);
  out += ",\"messages\":[";
  for (size_t i = 0; i < messages.size(); i++) {
    if (i > 0) out += ',';
    base::JsonAppend(out, MessageToJson(messages[i]));
  }
  out += ']';
  if (!tools.empty()) {
    out += ",\"tools\":[";
    for (size_t i = 0; i < tools.size(); i++) {
      auto t = ToolToJson(tools[i]);
      if (!t) return base::Fail(t.error());
      if (i > 0) out += ',';
      base::JsonAppend(out, *t);
    }
    out += ']';
  }
  if (opts.stream) {
    out += ",\"stream\":true";
    if (opts.stream_options) out += ",\"stream_options\":{\"include_usage\":true}";
  }
  if (!opts.cache_key.empty()) {
    out += ",\"prompt_cache_key\":";
    base::JsonAppendString(out, opts.cache_key);
  }
  if (!opts.reasoning_effort.empty()) {
    out += ",\"reasoning_effort\":";
    base::JsonAppendString(out, opts.reasoning_effort);
  }
  out += '}';
  return out;
}

}  // namespace qx::llm
