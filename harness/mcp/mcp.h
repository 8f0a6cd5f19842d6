// The MCP client: JSON-RPC 2.0 to a tool server over a child's standard
// streams (stdio) or over HTTP POSTs, the initialise handshake, the tool
// listing with its pages, and tool calls.
//
// A Client owns its transport. DialStdio starts the server in a process
// group of its own that dies with qx (a parent-death signal), reads its
// output on a reader thread and keeps the recent part of its standard error
// for error texts. DialHTTP sends nothing before the handshake and keeps the
// session id a server hands out with its `initialize` answer.
//
// Everything the server sends is untrusted: a stdio line longer than
// kMaxLine, or an HTTP answer longer than kMaxAnswer, is refused; requests
// and notifications from the server are ignored and never answered. Time
// limits are entirely the caller's context.
//
// Thread safety: Call, Notify, ListTools and CallTool may run on any number
// of threads at once on one Client. Close (and the destructor) belong to the
// owner and must not race with its own calls' return.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"

namespace qx::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
// Versions accepted from a server's `initialize` answer.
inline constexpr std::string_view kAcceptedVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18"};
// The longest stdio line, and the largest HTTP answer, read from a server.
inline constexpr size_t kMaxLine = size_t{64} << 20;
inline constexpr size_t kMaxAnswer = size_t{64} << 20;
// How much of a stdio server's standard error is kept (the most recent part).
inline constexpr size_t kMaxStderr = size_t{16} << 10;

struct ToolAnnotations {
  std::string title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
};

struct Tool {
  std::string name;
  std::string description;
  // Null when the server gave none.
  base::Json input_schema;
  std::optional<ToolAnnotations> annotations;
};

struct Content {
  std::string type;  // "text", "image" or any other kind
  std::string text;
  std::string mime_type;
  std::string data;  // Base64 for images
};

struct CallResult {
  std::vector<Content> content;
  bool is_error = false;
};

struct InitializeResult {
  std::string protocol_version;
  std::string server_name;
  std::string server_version;
};

// One way of carrying messages. Params that are null are left out of the
// message.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends a request and returns the raw `result` of its answer.
  virtual base::Result<base::Json> Call(const base::ContextPtr& ctx, std::string_view method,
                                        const base::Json& params) = 0;
  virtual base::Status Notify(const base::ContextPtr& ctx, std::string_view method,
                              const base::Json& params) = 0;
  virtual void Close() = 0;
};

class Client {
 public:
  // Starts `command` (program looked up on PATH when it has no "/", then its
  // arguments) with this process's environment plus `env`, and shakes hands.
  // A failed handshake ends the child before the error is returned.
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> DialStdio(
      const base::ContextPtr& ctx, const std::vector<std::string>& command,
      const std::vector<std::string>& env = {});
  // `token`, when not empty, is sent as a bearer token.
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> DialHTTP(const base::ContextPtr& ctx,
                                                                      const std::string& url,
                                                                      const std::string& token);
  // Shakes hands over a transport; on failure the transport is closed.
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> Connect(
      const base::ContextPtr& ctx, std::unique_ptr<Transport> transport);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const InitializeResult& Info() const { return info_; }

  // Follows `nextCursor` until a page has none, appending to `tools` in
  // order. An error ends the listing; the tools gathered so far stay.
  [[nodiscard]] base::Status ListTools(const base::ContextPtr& ctx, std::vector<Tool>& tools);
  // `arguments` is the model's JSON text, passed through unchanged (left out
  // when empty).
  [[nodiscard]] base::Result<CallResult> CallTool(const base::ContextPtr& ctx,
                                                  std::string_view name,
                                                  std::string_view arguments);
  void Close();

 private:
  explicit Client(std::unique_ptr<Transport> t) : transport_(std::move(t)) {}
  std::unique_ptr<Transport> transport_;
  InitializeResult info_;
};

// The transports on their own (tests and the console server use them).
[[nodiscard]] base::Result<std::unique_ptr<Transport>> StartStdio(
    const std::vector<std::string>& command, const std::vector<std::string>& env);
std::unique_ptr<Transport> NewHTTPTransport(std::string url, std::string token);

// Decoders of the result records; errors read "解析 <method> 结果: <cause>".
[[nodiscard]] base::Result<InitializeResult> DecodeInitialize(const base::Json& result);
[[nodiscard]] base::Result<std::vector<Tool>> DecodeToolsPage(const base::Json& result,
                                                              std::string* next_cursor);
[[nodiscard]] base::Result<CallResult> DecodeCallResult(const base::Json& result);

}  // namespace qx::mcp
