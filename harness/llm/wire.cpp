/*
 * Converts conversation records to and from chat-completions JSON and assembles the request body.
 * Writing has two routes: the ToJson functions build a tree, while the Append functions put the
 * same bytes straight into one string for BuildRequestBody, so a change to a key, its place or its
 * omission has to be made in both. Tool definitions take the tree route, because their schema text
 * must be parsed; WithWire stores the result so that BuildRequestBody can copy it. The readers
 * stop at the first error and return it in place of a partly filled record.
 */
#include "harness/llm/wire.h"

#include "base/json_value.h"

namespace qx::llm {

using base::Json;

Json PartToJson(const Part& part) {
  Json j = Json::object();
  // The type is written even when empty, whereas empty text is left out. The image test looks at
  // whether the optional is set, not at the URL, so an image with an empty URL still gives
  // "image_url":{"url":""}.
  j["type"] = part.type;
  if (!part.text.empty()) j["text"] = part.text;
  if (part.image_url) j["image_url"] = Json{{"url", part.image_url->url}};
  return j;
}

base::Result<Part> PartFromJson(const Json& j) {
  if (!j.is_object()) return base::Fail("json: content part is not an object");
  Part p;
  if (auto st = base::JsonGet(j, "type", p.type); !st) return base::Fail(st.error());
  if (auto st = base::JsonGet(j, "text", p.text); !st) return base::Fail(st.error());
  // A null image_url counts as absent and leaves p.image_url unset. Any other value goes on to the
  // url read, whose failure fails the part.
  if (const Json* img = base::JsonFind(j, "image_url"); img && !img->is_null()) {
    ImageURL u;
    if (auto st = base::JsonGet(*img, "url", u.url); !st) return base::Fail(st.error());
    p.image_url = std::move(u);
  }
  return p;
}

Json ToolCallToJson(const ToolCall& call) {
  Json fn = Json::object();
  fn["name"] = call.function.name;
  // The arguments are carried as a JSON string and are not parsed here, so text such as "not json
  // at all" is passed on unchanged.
  fn["arguments"] = call.function.arguments;
  Json j = Json::object();
  j["id"] = call.id;
  j["type"] = call.type;
  j["function"] = std::move(fn);
  return j;
}

base::Result<ToolCall> ToolCallFromJson(const Json& j) {
  if (!j.is_object()) return base::Fail("json: tool call is not an object");
  ToolCall c;
  // Clearing drops whatever default the ToolCall constructor gives the type; if the read below
  // leaves the field untouched, the result is an empty type and not that default.
  c.type.clear();
  if (auto st = base::JsonGet(j, "id", c.id); !st) return base::Fail(st.error());
  if (auto st = base::JsonGet(j, "type", c.type); !st) return base::Fail(st.error());
  // A call with a missing or null function is still accepted; its name and arguments stay as
  // constructed.
  if (const Json* fn = base::JsonFind(j, "function"); fn && !fn->is_null()) {
    if (auto st = base::JsonGet(*fn, "name", c.function.name); !st) return base::Fail(st.error());
    if (auto st = base::JsonGet(*fn, "arguments", c.function.arguments); !st) {
      return base::Fail(st.error());
    }
  }
  return c;
}

Json MessageToJson(const Message& m) {
  Json j = Json::object();
  j["role"] = m.role;
  // With neither parts nor text there is no content key at all, as in an assistant message that
  // holds just tool calls.
  if (!m.content_parts.empty()) {
    Json parts = Json::array();
    for (const Part& p : m.content_parts) parts.push_back(PartToJson(p));
    j["content"] = std::move(parts);
  } else if (!m.content.empty()) {
    j["content"] = m.content;
  }
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const ToolCall& c : m.tool_calls) calls.push_back(ToolCallToJson(c));
    j["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
  if (!m.name.empty()) j["name"] = m.name;
  return j;
}

base::Result<Message> MessageFromJson(const Json& j) {
  if (!j.is_object()) return base::Fail("json: message is not an object");
  Message m;
  if (auto st = base::JsonGet(j, "role", m.role); !st) return base::Fail(st.error());
  // An array written by MessageToJson from content_parts is not a string, so such a message reads
  // back without its content.
  if (const Json* c = base::JsonFind(j, "content"); c && c->is_string()) {
    m.content = c->get<std::string>();
  }
  // Null is treated as no calls, but another non-array value fails, and one unreadable call fails
  // the whole message.
  if (const Json* calls = base::JsonFind(j, "tool_calls"); calls && !calls->is_null()) {
    if (!calls->is_array()) return base::Fail("json: tool_calls is not an array");
    for (const Json& cj : *calls) {
      auto c = ToolCallFromJson(cj);
      if (!c) return base::Fail(c.error());
      m.tool_calls.push_back(std::move(*c));
    }
  }
  if (auto st = base::JsonGet(j, "tool_call_id", m.tool_call_id); !st) {
    return base::Fail(st.error());
  }
  if (auto st = base::JsonGet(j, "name", m.name); !st) return base::Fail(st.error());
  return m;
}

base::Result<Json> ToolToJson(const Tool& tool) {
  Json fn = Json::object();
  fn["name"] = tool.name;
  fn["description"] = tool.description;
  // Empty text is not valid JSON and would fail to parse, so a tool without parameters gets
  // "parameters":{} instead.
  if (tool.parameters.empty()) {
    fn["parameters"] = Json::object();
  } else {
    auto params = base::JsonParse(tool.parameters);
    if (!params) {
      // The tool's name goes in front of the parser's error, giving "tool x parameters: ..." for a
      // tool named x, so the caller can tell which definition is at fault.
      return base::Fail(base::Wrap(params.error(), "tool " + tool.name + " parameters"));
    }
    fn["parameters"] = std::move(*params);
  }
  Json j = Json::object();
  j["type"] = "function";
  j["function"] = std::move(fn);
  return j;
}

base::Result<std::string> ToolWire(const Tool& tool) {
  auto j = ToolToJson(tool);
  if (!j) return base::Fail(j.error());
  return base::JsonWrite(*j);
}

Tool WithWire(Tool tool) {
  // The argument may arrive with a text from earlier fields. Resetting first keeps that old text
  // from surviving when the schema does not parse.
  tool.wire.reset();
  // The text is const and held by a shared pointer, so copies of the Tool share one string.
  if (auto text = ToolWire(tool)) tool.wire = std::make_shared<const std::string>(std::move(*text));
  return tool;
}

namespace {

// The writers below give the bytes of MessageToJson and its parts through
// base::JsonWrite (same keys, order and omissions) without building a tree.

void AppendPart(std::string& out, const Part& p) {
  // The type comes first and unconditionally, so the optional keys after it can start with a comma
  // without checking whether something precedes them. AppendToolCall and AppendMessage rest on the
  // same rule.
  out += "{\"type\":";
  base::JsonAppendString(out, p.type);
  if (!p.text.empty()) {
    out += ",\"text\":";
    base::JsonAppendString(out, p.text);
  }
  if (p.image_url) {
    out += ",\"image_url\":{\"url\":";
    base::JsonAppendString(out, p.image_url->url);
    out += '}';
  }
  out += '}';
}

void AppendToolCall(std::string& out, const ToolCall& c) {
  out += "{\"id\":";
  base::JsonAppendString(out, c.id);
  out += ",\"type\":";
  base::JsonAppendString(out, c.type);
  out += ",\"function\":{\"name\":";
  base::JsonAppendString(out, c.function.name);
  out += ",\"arguments\":";
  base::JsonAppendString(out, c.function.arguments);
  // Closes the function object and then the call itself.
  out += "}}";
}

void AppendMessage(std::string& out, const Message& m) {
  out += "{\"role\":";
  base::JsonAppendString(out, m.role);
  // The same choice as in MessageToJson: parts first, else non-empty text, else no key.
  if (!m.content_parts.empty()) {
    out += ",\"content\":[";
    for (size_t i = 0; i < m.content_parts.size(); i++) {
      if (i > 0) out += ',';
      AppendPart(out, m.content_parts[i]);
    }
    out += ']';
  } else if (!m.content.empty()) {
    out += ",\"content\":";
    base::JsonAppendString(out, m.content);
  }
  if (!m.tool_calls.empty()) {
    out += ",\"tool_calls\":[";
    for (size_t i = 0; i < m.tool_calls.size(); i++) {
      if (i > 0) out += ',';
      AppendToolCall(out, m.tool_calls[i]);
    }
    out += ']';
  }
  if (!m.tool_call_id.empty()) {
    out += ",\"tool_call_id\":";
    base::JsonAppendString(out, m.tool_call_id);
  }
  if (!m.name.empty()) {
    out += ",\"name\":";
    base::JsonAppendString(out, m.name);
  }
  out += '}';
}

// About the size of the body before escaping, so a long history is written
// into one allocation rather than through a series of doublings.
size_t EstimateBodySize(const RequestOptions& opts, const std::vector<Message>& messages,
                        const std::vector<Tool>& tools) {
  // The constants 128, 64, 48 and 80 are allowances for keys and punctuation. An estimate that is
  // too low costs a reallocation and nothing else, since the string still grows as needed.
  size_t n = 128 + opts.model.size() + opts.cache_key.size() + opts.reasoning_effort.size();
  for (const Message& m : messages) {
    n += 64 + m.role.size() + m.content.size() + m.tool_call_id.size() + m.name.size();
    for (const Part& p : m.content_parts) {
      n += 48 + p.type.size() + p.text.size() + (p.image_url ? p.image_url->url.size() : 0);
    }
    for (const ToolCall& c : m.tool_calls) {
      n += 64 + c.id.size() + c.type.size() + c.function.name.size() + c.function.arguments.size();
    }
  }
  for (const Tool& t : tools) {
    // A kept text is already escaped and complete, so its size is exact, plus one for the comma.
    n += t.wire ? t.wire->size() + 1
                : 80 + t.name.size() + t.description.size() + t.parameters.size();
  }
  // Escapes (quotes, newlines, "<" as \u003c) take more room than the bytes
  // they stand for.
  return n + n / 8;
}

}  // namespace

base::Result<std::string> BuildRequestBody(const RequestOptions& opts,
                                           const std::vector<Message>& messages,
                                           const std::vector<Tool>& tools) {
  std::string out;
  out.reserve(EstimateBodySize(opts, messages, tools));
  out += "{\"model\":";
  base::JsonAppendString(out, opts.model);
  out += ",\"messages\":[";
  for (size_t i = 0; i < messages.size(); i++) {
    if (i > 0) out += ',';
    AppendMessage(out, messages[i]);
  }
  out += ']';
  if (!tools.empty()) {
    out += ",\"tools\":[";
    for (size_t i = 0; i < tools.size(); i++) {
      if (i > 0) out += ',';
      // The kept text is copied without comparing it to the tool's other fields. After changing a
      // name, description or schema, run WithWire again, or the body carries the old definition.
      if (tools[i].wire) {
        out += *tools[i].wire;
        continue;
      }
      auto t = ToolToJson(tools[i]);
      // The partly written body is dropped here; the caller receives just the error.
      if (!t) return base::Fail(t.error());
      base::JsonAppend(out, *t);
    }
    out += ']';
  }
  if (opts.stream) {
    // stream_options is nested under stream, so setting it alone writes neither key.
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
