// The HTTP transport: one POST per message; answers come as one JSON body
// or as an event stream that carries the answer among other messages.
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/http_client.h"
#include "base/sse.h"
#include "base/strings.h"
#include "harness/mcp/jsonrpc.h"
#include "harness/mcp/mcp.h"

namespace qx::mcp {
namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

// Concurrent calls keep their buffers, flags and id in locals; they share the id counter, the
// session id and the HTTP client. The session lock is released before a request goes out, so a
// slow server does not hold up other calls.
class HttpTransport final : public Transport {
 public:
  HttpTransport(std::string url, std::string token)
      : url_(std::move(url)), token_(std::move(token)) {}

  base::Result<base::Json> Call(const base::ContextPtr& ctx, std::string_view method,
                                const base::Json& params) override {
    // Ids start at 1, which the handshake takes; the atomic increment gives concurrent calls
    // different ones.
    long long id = ++last_id_;
    std::string body;
    bool stream = false;
    bool too_big = false;
    bool answered = false;
    // This error stands unless on_event replaces it with the answer.
    base::Result<base::Json> answer = base::Fail("mcp: SSE 流在收到响应前结束");
    base::SseReader sse(kMaxAnswer);

    // An event of the stream: the answer to this call ends it.
    auto on_event = [&](const base::SseEvent& ev) {
      auto msg = DecodeMessage(ev.data);
      // Returning true reads on. The method test is needed besides the id, since a server's own
      // request may reuse the pending id; a message without an id compares unequal.
      if (!msg || msg->has_method || msg->id != id) return true;
      answer = AnswerOf(std::move(*msg));
      answered = true;
      return false;
    };
    auto on_head = [&](const base::HttpResponse& head) {
      // Matching the prefix admits parameters such as "; charset=utf-8". With any status but 200
      // the bytes go to `body`, where the error text below can quote them.
      stream = head.status == 200 && head.Header("Content-Type").rfind("text/event-stream", 0) == 0;
      return true;
    };
    auto on_body = [&](std::string_view chunk) {
      if (stream) {
        if (answered) return false;
        if (!sse.Feed(chunk, on_event)) {
          too_big = true;
          return false;
        }
        return !answered;
      }
      // Tested before appending, so `body` does not grow past kMaxAnswer.
      if (body.size() + chunk.size() > kMaxAnswer) {
        too_big = true;
        return false;
      }
      body.append(chunk);
      return true;
    };

    // The code below counts on Stream returning the head even when on_body stopped the transfer
    // early, as it does once the answer is in.
    auto head = client_.Stream(ctx, Request(EncodeRequest(id, method, params)), on_body, on_head);
    if (!head) {
      return base::Fail(
          base::WrapWithText(head.error(), "请求 " + url_ + ": " + head.error().Message()));
    }
    KeepSession(*head);
    if (too_big) return base::Fail("mcp: 应答超过 64 MiB 上限");
    if (head->status == 202) {
      return base::Fail("mcp: 服务端对请求 " + std::string(method) + " 返回 202（未应答）");
    }
    if (head->status != 200) {
      // Cut to 512 bytes first and trimmed after: two spaces and 600 x's end up as 510 x's.
      std::string_view text = body;
      if (text.size() > 512) text = text.substr(0, 512);
      return base::Fail(fmt::format("mcp: HTTP {} {}", head->status, base::TrimSpace(text)));
    }
    if (stream) {
      // The stream may close without the blank line that ends its last event; dispatching the
      // partial event still gives that answer a chance.
      if (!answered) (void)sse.Finish(on_event, /*dispatch_partial=*/true);
      return answer;
    }
    auto msg = DecodeMessage(body);
    if (!msg) return base::Fail(base::Wrap(msg.error(), "mcp: 解析应答"));
    return AnswerOf(std::move(*msg));
  }

  base::Status Notify(const base::ContextPtr& ctx, std::string_view method,
                      const base::Json& params) override {
    // The answer's body is read and dropped, as a notification has no result.
    auto head = client_.Stream(ctx, Request(EncodeNotification(method, params)),
                               [](std::string_view) { return true; });
    if (!head) return base::Fail(head.error());
    KeepSession(*head);
    if (head->status >= 300) {
      return base::Fail(fmt::format("mcp: 通知 {} 被拒绝（HTTP {}）", method, head->status));
    }
    return base::Ok();
  }

  // Close does not interrupt calls in flight; their context does that.
  void Close() override {}

 private:
  base::HttpRequest Request(std::string body) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.body = std::move(body);
    // Accept names both forms because the server picks one and Call reads either.
    req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"},
                   {"MCP-Protocol-Version", std::string(kProtocolVersion)}};
    if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
    // Held for reading `session_` while another call may be storing it in KeepSession.
    std::lock_guard lock(session_mu_);
    if (!session_.empty()) req.headers.emplace_back(std::string(kSessionHeader), session_);
    return req;
  }

  // A server that keeps sessions names one in its answer to `initialize`;
  // every later message of the connection must carry it.
  void KeepSession(const base::HttpResponse& head) {
    std::string_view id = head.Header(kSessionHeader);
    if (id.empty()) return;
    std::lock_guard lock(session_mu_);
    // The first id wins; a different one in a later answer is ignored.
    if (session_.empty()) session_ = std::string(id);
  }

  const std::string url_;
  const std::string token_;
  std::atomic<long long> last_id_{0};
  std::mutex session_mu_;
  std::string session_;
  base::HttpClient client_;
};

}  // namespace

std::unique_ptr<Transport> NewHTTPTransport(std::string url, std::string token) {
  return std::make_unique<HttpTransport>(std::move(url), std::move(token));
}

base::Result<std::unique_ptr<Client>> Client::DialHTTP(const base::ContextPtr& ctx,
                                                       const std::string& url,
                                                       const std::string& token) {
  // Refused before a transport is made, so the error names the cause instead of a failed request.
  if (url.empty()) return base::Fail("远程插件 URL 为空");
  return Connect(ctx, NewHTTPTransport(url, token));
}

}  // namespace qx::mcp
