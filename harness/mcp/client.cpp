/*
 * Holds the MCP conversation over a Transport: it builds the params of a request, sends them and
 * decodes the raw result into a record. The decoders are strict about types and lenient about
 * absence: a missing or null member keeps its default, while a wrong type fails the whole result.
 * Connect hands out a Client only once the handshake has succeeded, so ListTools and CallTool need
 * no check of their own. The transport does the matching of answers to requests.
 */
#include <algorithm>

#include "base/json_value.h"
#include "base/strings.h"
#include "harness/mcp/mcp.h"

namespace qx::mcp {
namespace {

base::Error DecodeError(std::string_view method, const std::string& cause) {
  return base::Error("解析 " + std::string(method) + " 结果: " + cause);
}

// A member that must be a string when present.
bool ReadString(const base::Json& obj, const char* key, std::string& out) {
  // Absent and null are treated alike: `out` stays as it was and the result is true. False means a
  // wrong type and nothing else.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The optional keeps "not given" apart from false: {"readOnlyHint":false} sets it to false, a
// missing member leaves it unset.
bool ReadBool(const base::Json& obj, const char* key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

base::Result<InitializeResult> DecodeInitialize(const base::Json& result) {
  constexpr std::string_view kMethod = "initialize";
  if (!result.is_object()) return base::Fail(DecodeError(kMethod, "not an object"));
  InitializeResult r;
  // A missing version is no error here; it stays empty, and Connect lets an empty one pass.
  if (!ReadString(result, "protocolVersion", r.protocol_version)) {
    return base::Fail(DecodeError(kMethod, "protocolVersion is not a string"));
  }
  if (auto it = result.find("serverInfo"); it != result.end() && !it->is_null()) {
    if (!it->is_object() || !ReadString(*it, "name", r.server_name) ||
        !ReadString(*it, "version", r.server_version)) {
      return base::Fail(DecodeError(kMethod, "serverInfo is malformed"));
    }
  }
  return r;
}

base::Result<std::vector<Tool>> DecodeToolsPage(const base::Json& result,
                                                std::string* next_cursor) {
  constexpr std::string_view kMethod = "tools/list";
  if (!result.is_object()) return base::Fail(DecodeError(kMethod, "not an object"));
  std::vector<Tool> tools;
  // A page without "tools" decodes as an empty list and may still carry a cursor to the next one.
  if (auto it = result.find("tools"); it != result.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(DecodeError(kMethod, "tools is not a list"));
    for (const auto& t : *it) {
      Tool tool;
      if (!t.is_object() || !ReadString(t, "name", tool.name) ||
          !ReadString(t, "description", tool.description)) {
        return base::Fail(DecodeError(kMethod, "malformed tool record"));
      }
      if (auto s = t.find("inputSchema"); s != t.end() && !s->is_null()) {
        if (!s->is_object())
          return base::Fail(DecodeError(kMethod, "inputSchema is not an object"));
        tool.input_schema = *s;
      }
      // An empty object still sets `annotations`, with an empty title and both hints unset.
      if (auto a = t.find("annotations"); a != t.end() && !a->is_null()) {
        ToolAnnotations ann;
        if (!a->is_object() || !ReadString(*a, "title", ann.title) ||
            !ReadBool(*a, "readOnlyHint", ann.read_only_hint) ||
            !ReadBool(*a, "destructiveHint", ann.destructive_hint)) {
          return base::Fail(DecodeError(kMethod, "malformed annotations"));
        }
        tool.annotations = std::move(ann);
      }
      tools.push_back(std::move(tool));
    }
  }
  // Read into a local first, so *next_cursor is written only when the whole page decoded. Missing
  // or null gives "", which ListTools takes as the last page.
  std::string cursor;
  if (!ReadString(result, "nextCursor", cursor)) {
    return base::Fail(DecodeError(kMethod, "nextCursor is not a string"));
  }
  if (next_cursor) *next_cursor = std::move(cursor);
  return tools;
}

// A tool's own failure arrives as a successful Result with is_error set, so a caller has to look
// at both.
base::Result<CallResult> DecodeCallResult(const base::Json& result) {
  constexpr std::string_view kMethod = "tools/call";
  if (!result.is_object()) return base::Fail(DecodeError(kMethod, "not an object"));
  CallResult r;
  if (auto it = result.find("content"); it != result.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(DecodeError(kMethod, "content is not a list"));
    // The type is not compared with a list of known kinds; an unfamiliar one is kept with whatever
    // fields it brought.
    for (const auto& c : *it) {
      Content content;
      if (!c.is_object() || !ReadString(c, "type", content.type) ||
          !ReadString(c, "text", content.text) || !ReadString(c, "mimeType", content.mime_type) ||
          !ReadString(c, "data", content.data)) {
        return base::Fail(DecodeError(kMethod, "malformed content record"));
      }
      r.content.push_back(std::move(content));
    }
  }
  std::optional<bool> is_error;
  if (!ReadBool(result, "isError", is_error)) {
    return base::Fail(DecodeError(kMethod, "isError is not a bool"));
  }
  r.is_error = is_error.value_or(false);
  return r;
}

// ---------------------------------------------------------------------------

base::Result<std::unique_ptr<Client>> Client::Connect(const base::ContextPtr& ctx,
                                                      std::unique_ptr<Transport> transport) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Client> c(new Client(std::move(transport)));
  base::Json params = {
      {"protocolVersion", kProtocolVersion},
      {"capabilities", base::Json::object()},
      {"clientInfo", {{"name", "kiv-harness"}, {"version", "1.0"}}},
  };
  // Transport errors and undecodable answers both leave through here, which closes the transport
  // and gives them the same prefix.
  auto fail = [&](const base::Error& cause) {
    c->Close();
    return base::Fail(base::WrapWithText(cause, "initialize 握手失败: " + cause.Message()));
  };
  auto raw = c->transport_->Call(ctx, "initialize", params);
  if (!raw) return fail(raw.error());
  auto info = DecodeInitialize(*raw);
  if (!info) return fail(info.error());
  const std::string& v = info->protocol_version;
  // The exchange itself may succeed and still be refused here: "2099-01-01" is not in the list, so
  // the transport is closed.
  if (!v.empty() && std::find(std::begin(kAcceptedVersions), std::end(kAcceptedVersions), v) ==
                        std::end(kAcceptedVersions)) {
    c->Close();
    return base::Fail("initialize 握手失败: 服务端协议版本 " + base::Quote(v) + " 不受支持");
  }
  // `v` refers into *info and must not be read after this move.
  c->info_ = std::move(*info);
  // A server that refuses the notification can still answer calls.
  (void)c->transport_->Notify(ctx, "notifications/initialized", nullptr);
  return c;
}

// Close can run twice, by hand or on a failed handshake and then here, so a transport's Close has
// to bear a repeated call.
Client::~Client() { Close(); }

void Client::Close() {
  if (transport_) transport_->Close();
}

// The number of pages is not limited here; an empty cursor, an error or `ctx` ends the loop.
base::Status Client::ListTools(const base::ContextPtr& ctx, std::vector<Tool>& tools) {
  std::string cursor;
  for (;;) {
    // An empty object is not null, so the first request carries "params":{} instead of no params.
    base::Json params = base::Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto raw = transport_->Call(ctx, "tools/list", params);
    if (!raw) return base::Fail(raw.error());
    std::string next;
    auto page = DecodeToolsPage(*raw, &next);
    if (!page) return base::Fail(page.error());
    // Appending waits until the page has decoded as a whole, so a malformed page adds none of its
    // tools.
    for (auto& t : *page) tools.push_back(std::move(t));
    if (next.empty()) return base::Ok();
    cursor = std::move(next);
  }
}

base::Result<CallResult> Client::CallTool(const base::ContextPtr& ctx, std::string_view name,
                                          std::string_view arguments) {
  base::Json params = {{"name", name}};
  if (!base::TrimSpace(arguments).empty()) {
    // Parsing here makes malformed text fail before anything is sent. What goes out is the parsed
    // value written again, so spacing may differ from the caller's text.
    auto args = base::JsonParse(arguments);
    if (!args) return base::Fail(base::Wrap(args.error(), "tools/call arguments"));
    params["arguments"] = std::move(*args);
  }
  auto raw = transport_->Call(ctx, "tools/call", params);
  if (!raw) return base::Fail(raw.error());
  return DecodeCallResult(*raw);
}

}  // namespace qx::mcp
