// The model client: OpenAI-style chat completions, streaming and whole, with
// retries, tool-call assembly, recovery of calls written into the text, the
// display filter for what the user sees, per-client statistics, and the
// provider's model list.
//
// A Client is shared by every agent of a harness and may be used from
// several threads at once: requests share nothing but the connection pool
// and the statistics, which have their own lock. The cache key and the
// reasoning effort are meant to be set during set-up or between turns.
// Hooks run on the calling thread while the reply streams in.
//
// The API key is sent in the Authorization header and never appears in any
// error text or log line this package writes: the provider sees the key and
// may echo it (a 401 body quoting the header, say), so every error text the
// client returns has the key replaced by "[redacted]".
//
// The provider is not trusted to end a reply. One reply holds at most
// kMaxReplyText bytes of text and as many of reasoning, kMaxReplyToolCalls
// tool calls and kMaxReplyToolBytes bytes of their ids, names and arguments
// together, whether streamed or whole; past a bound the call fails with
// kReplyTooLarge and is not asked again. A streamed reply is read up to
// kMaxStreamBytes on the wire, a whole one up to kMaxWholeBody; a stream
// that sends nothing for the idle time (5 minutes) fails as a transport
// error, which is retried like any other while no output has come.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/llm/message.h"

namespace base {
class HttpClient;
struct HttpRequest;
}  // namespace base

namespace qx::llm {

struct RequestOptions;  // wire.h

inline constexpr size_t kMaxReplyText = size_t{64} << 20;  // content; reasoning alike
inline constexpr size_t kMaxReplyToolCalls = 1024;
inline constexpr size_t kMaxReplyToolBytes = size_t{64} << 20;
inline constexpr size_t kMaxStreamBytes = size_t{1} << 30;
// A whole reply: the text bound and room for the rest of the record.
inline constexpr size_t kMaxWholeBody = kMaxReplyText + (size_t{1} << 20);
inline constexpr std::chrono::minutes kDefaultIdleTimeout{5};

// Carried by the error of a reply past one of the bounds above.
extern const base::Error kReplyTooLarge;  // "reply too large"

struct Config {
  std::string provider;  // display only
  std::string base_url;
  std::string api_key;
  std::string model;
};

// An answer of the provider that is an error: the HTTP status (0 when the
// error came inside a 200 body) and the body text, cut to 2000 bytes.
struct ApiError : base::ErrorPayload {
  int status = 0;
  std::string body;
};
// "api error %d: %s", or "api error: %s" when the status is 0.
base::Error MakeApiError(int status, std::string body);
inline const ApiError* AsApiError(const base::Error& err) { return base::As<ApiError>(err); }

// Receives text meant for display.
using TextHook = std::function<void(std::string_view text)>;
// While tool-call arguments stream in: the call's index in the stream, its
// id and name so far, and the new piece of arguments (may be empty).
using ToolArgsHook = std::function<void(int index, std::string_view id, std::string_view name,
                                        std::string_view args_piece)>;

struct StatsSnapshot {
  int64_t rounds = 0;
  std::chrono::nanoseconds llm_time{0};
  std::chrono::nanoseconds first_token_avg{0};
  std::chrono::nanoseconds generation_time{0};
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cached_tokens = 0;
  bool usage_seen = false;
  // Cached share of the reported prompt tokens in percent; -1 until the
  // provider has reported cached tokens.
  double cache_pct = -1;
  int64_t last_prompt_tokens = 0;
  int64_t last_completion_tokens = 0;

  // Completion tokens per second of generation, truncated; 0 when either is
  // not positive.
  int64_t TokPerSec() const;
};

class Client {
 public:
  explicit Client(Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return config_; }
  const std::string& Model() const { return config_.model; }
  // "provider/model" when both are set, else the model.
  std::string ModelRef() const;
  std::string CacheKey() const;
  void SetCacheKey(std::string key);
  void SetReasoningEffort(std::string effort);

  // One streamed reply. Hooks may be empty. The content and reasoning hooks
  // get only text meant for display; the returned message (role
  // "assistant") has the full text with recovered call markup removed, the
  // reasoning, the tool calls in stream-index order and the finish reason.
  // Up to 10 retries, never once output has started; a cancelled context
  // ends it with the context's own error.
  [[nodiscard]] base::Result<Message> ChatStream(const base::ContextPtr& ctx,
                                                 const std::vector<Message>& messages,
                                                 const std::vector<Tool>& tools,
                                                 const TextHook& on_content = {},
                                                 const TextHook& on_reasoning = {},
                                                 const ToolArgsHook& on_tool_args = {});
  // One whole (non-streaming) reply; up to 3 retries.
  [[nodiscard]] base::Result<Message> Chat(const base::ContextPtr& ctx,
                                           const std::vector<Message>& messages,
                                           const std::vector<Tool>& tools);
  // The provider's model ids, in ascending order.
  [[nodiscard]] base::Result<std::vector<std::string>> Models(const base::ContextPtr& ctx);

  StatsSnapshot Stats() const;

  // The unit of the pause between attempts (n-th failure: n units); 500 ms
  // unless a test shortens it.
  void SetRetryPause(std::chrono::milliseconds unit) { retry_pause_ = unit; }
  // The longest wait for the next bytes of a reply once its headers are in;
  // kDefaultIdleTimeout unless a test shortens it.
  void SetIdleTimeout(std::chrono::milliseconds idle) { idle_timeout_ = idle; }

 private:
  std::string Url(std::string_view path) const;
  // The model, cache key and reasoning effort of a request, read under the
  // settings lock.
  RequestOptions BaseRequestOptions() const;
  [[nodiscard]] base::Result<Message> StreamOnce(
      const base::ContextPtr& ctx, const std::vector<Message>& messages, const std::string& body,
      std::string& fallback_body, const RequestOptions& fallback_opts,
      const std::vector<Tool>& tools, const TextHook& on_content, const TextHook& on_reasoning,
      const ToolArgsHook& on_tool_args, bool& output_started);
  [[nodiscard]] base::Result<Message> ChatOnce(const base::ContextPtr& ctx,
                                               const std::string& body);
  [[nodiscard]] base::Result<std::vector<std::string>> ModelsOnce(const base::ContextPtr& ctx);
  // The request every call sends: URL, headers and time-outs.
  base::HttpRequest NewRequest(std::string_view method, std::string_view path) const;
  // The error as the caller gets it: the key taken out of every text.
  base::Error Scrub(const base::Error& err) const;
  void RecordRound(std::chrono::nanoseconds duration, std::chrono::nanoseconds first_token,
                   bool usage_valid, int64_t prompt, int64_t completion, bool cached_reported,
                   int64_t cached, int64_t est_prompt, int64_t est_completion);

  Config config_;
  std::unique_ptr<base::HttpClient> http_;
  std::chrono::milliseconds retry_pause_{500};
  std::chrono::milliseconds idle_timeout_{kDefaultIdleTimeout};

  mutable std::mutex settings_mu_;
  std::string cache_key_;
  std::string effort_;

  mutable std::mutex stats_mu_;
  struct {
    int64_t rounds = 0;
    std::chrono::nanoseconds llm_time{0};
    std::chrono::nanoseconds first_token_sum{0};
    int64_t first_token_count = 0;
    int64_t prompt_tokens = 0;
    int64_t usage_prompt_tokens = 0;
    int64_t cached_tokens = 0;
    bool cached_seen = false;
    int64_t completion_tokens = 0;
    bool usage_seen = false;
    int64_t last_prompt_tokens = 0;
    int64_t last_completion_tokens = 0;
  } stats_;
};

std::shared_ptr<Client> NewClient(std::string provider, std::string base_url, std::string api_key,
                                  std::string model);

}  // namespace qx::llm
