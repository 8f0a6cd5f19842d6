// JSON-RPC 2.0 message forms shared by the MCP transports: requests and
// notifications written in one line, answers read into a small record.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace qx::mcp {

// {"jsonrpc":"2.0","id":id,"method":...,"params":...}; null params are left out.
std::string EncodeRequest(long long id, std::string_view method, const base::Json& params);
// The same without an "id" member.
std::string EncodeNotification(std::string_view method, const base::Json& params);

// One message read from a server.
struct Message {
  std::optional<long long> id;  // absent, or not an integer
  bool has_method = false;      // a request or notification from the server
  base::Json result;
  base::Json error;  // null when absent
};

// Fails for text that is not one JSON object.
[[nodiscard]] base::Result<Message> DecodeMessage(std::string_view text);

// The answer as the caller sees it: its error as
// "mcp: jsonrpc error <code>: <message>[ (<data>)]", else its result.
[[nodiscard]] base::Result<base::Json> AnswerOf(Message msg);

}  // namespace qx::mcp
