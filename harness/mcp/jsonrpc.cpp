/*
 * Writes JSON-RPC messages as text and reads them back into a Message. DecodeMessage checks only
 * the outer shape, so that a transport can look at the id and method and skip what is not its
 * answer; AnswerOf then turns the chosen message into a result or an error.
 */
#include "harness/mcp/jsonrpc.h"

#include <fmt/format.h>

#include "base/json_value.h"

namespace qx::mcp {

std::string EncodeRequest(long long id, std::string_view method, const base::Json& params) {
  base::Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = params;
  return base::JsonWrite(msg);
}

std::string EncodeNotification(std::string_view method, const base::Json& params) {
  base::Json msg = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) msg["params"] = params;
  return base::JsonWrite(msg);
}

base::Result<Message> DecodeMessage(std::string_view text) {
  auto j = base::JsonParse(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object())
    return base::Fail("json: cannot read " + std::string(j->type_name()) +
                      " into a JSON-RPC message");
  Message m;
  // A string id such as "7" leaves m.id unset, so it matches no pending call.
  if (auto it = j->find("id"); it != j->end() && it->is_number_integer()) {
    m.id = it->get<long long>();
  }
  m.has_method = j->contains("method");
  if (auto it = j->find("result"); it != j->end()) m.result = std::move(*it);
  // "error":null counts as no error.
  if (auto it = j->find("error"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: cannot read error member " + it->dump());
    m.error = std::move(*it);
  }
  return m;
}

base::Result<base::Json> AnswerOf(Message msg) {
  // A message with neither result nor error yields a null result, which the MCP decoders refuse as
  // "not an object".
  if (msg.error.is_null()) return std::move(msg.result);
  long long code = 0;
  std::string message;
  // A missing code is reported as 0.
  if (auto it = msg.error.find("code"); it != msg.error.end() && it->is_number()) {
    code = it->get<long long>();
  }
  if (auto it = msg.error.find("message"); it != msg.error.end() && it->is_string()) {
    message = it->get<std::string>();
  }
  std::string text = fmt::format("mcp: jsonrpc error {}: {}", code, message);
  if (auto it = msg.error.find("data"); it != msg.error.end()) {
    text += " (" + base::JsonWrite(*it) + ")";
  }
  return base::Fail(std::move(text));
}

}  // namespace qx::mcp
