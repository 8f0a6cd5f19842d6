/*
 * Sends chat requests to a provider over HTTP and turns the answer, streamed or whole, into one
 * bounded Message. The public calls build the body once, then loop over single attempts; an
 * attempt only reports its error, and the loop decides whether to pause and retry. Streamed bytes
 * pass through a line splitter into a state object that parses chunks, feeds the hooks and
 * collects text and tool calls; whole bodies go through a JSON tree. Both paths then recover calls
 * written into the text and check the bounds again. Settings and statistics each have their own
 * mutex, and only a successful streaming call adds a round to the statistics.
 */
#include "harness/llm/client.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/http_client.h"
#include "base/json_value.h"
#include "base/sse.h"
#include "base/strings.h"
#include "harness/llm/chunk.h"
#include "harness/llm/display.h"
#include "harness/llm/recover.h"
#include "harness/llm/wire.h"

namespace qx::llm {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr size_t kMaxModelsBody = size_t{4} << 20;
constexpr size_t kMaxErrorBody = 2000;
constexpr std::string_view kRedacted = "[redacted]";
// Retries come on top of the first attempt, so a streamed call makes at most 11 requests and a
// whole one at most 4.
constexpr int kStreamRetries = 10;
constexpr int kChatRetries = 3;
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kHeaderTimeout = std::chrono::minutes(30);

// The key goes before the cut, so that a key across the cut leaves no part
// of itself behind.
std::string CleanBody(std::string_view body, std::string_view key) {
  // With an empty key there is nothing to hide, and an empty search text must not reach
  // ReplaceAll.
  std::string out = key.empty() ? std::string(body) : base::ReplaceAll(body, key, kRedacted);
  // The mark comes on top of the limit: a body of 5000 bytes becomes 2000 bytes plus "...", 2003
  // in all.
  if (out.size() > kMaxErrorBody) {
    out.resize(kMaxErrorBody);
    out += "...";
  }
  return out;
}

base::Error ApiErrorFrom(int status, std::string_view body, std::string_view key) {
  return MakeApiError(status, CleanBody(body, key));
}

// Wraps the shared kReplyTooLarge value, so that Retryable can recognise the error by identity,
// whatever text is put around it.
base::Error TooLarge(std::string_view what) {
  return base::WrapWithText(kReplyTooLarge, "reply too large: " + std::string(what));
}

// The shift drops any remainder, so this suits only limits that are whole multiples of 1 MiB: 64
// << 20 gives "64 MiB", while half a MiB would read "0 MiB".
std::string MiB(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The bounds of one reply, on the record as decoded or assembled.
base::Status CheckBounds(const Message& msg) {
  if (msg.content.size() > kMaxReplyText)
    return base::Fail(TooLarge("text over " + MiB(kMaxReplyText)));
  if (msg.reasoning.size() > kMaxReplyText)
    return base::Fail(TooLarge("reasoning over " + MiB(kMaxReplyText)));
  if (msg.tool_calls.size() > kMaxReplyToolCalls) {
    return base::Fail(TooLarge("more than " + std::to_string(kMaxReplyToolCalls) + " tool calls"));
  }
  // Ids, names and arguments of all calls share one budget, so many middling calls can pass the
  // bound although no single one does.
  size_t bytes = 0;
  for (const ToolCall& c : msg.tool_calls)
    bytes += c.id.size() + c.function.name.size() + c.function.arguments.size();
  if (bytes > kMaxReplyToolBytes)
    return base::Fail(TooLarge("tool calls over " + MiB(kMaxReplyToolBytes)));
  return base::Ok();
}

// Errors without an ApiError payload, such as transport and decode failures, count as passing and
// are retried. Of the provider's own answers only 429 and 5xx are; an error object inside a 200
// body has status 0 and so is final.
bool Retryable(const base::Error& err) {
  // The same provider would send the same flood again.
  if (base::Is(err, kReplyTooLarge)) return false;
  const ApiError* api = AsApiError(err);
  return api == nullptr || api->status == 429 || api->status >= 500;
}

// A base URL the transport cannot use fails before any attempt: trying again
// cannot help.
base::Status CheckURL(std::string_view url) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. It is case-sensitive.
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return base::Ok();
  return base::Fail(base::Error("build request: unsupported protocol scheme in " +
                                base::Quote(base::RedactUrl(url))));
}

// The parts of a whole chat-completions response the client uses.
struct WholeResponse {
  Message message;
  std::optional<Usage> usage;
};

base::Result<Usage> ReadUsage(const Json& u) {
  Usage out;
  long long v = 0;
  if (auto st = base::JsonGet(u, "prompt_tokens", v); !st) return base::Fail(st.error());
  out.prompt_tokens = v;
  // Reset so that the prompt count cannot carry over into completion_tokens if the next read
  // leaves v as it was.
  v = 0;
  if (auto st = base::JsonGet(u, "completion_tokens", v); !st) return base::Fail(st.error());
  out.completion_tokens = v;
  // Details that are missing or not an object are passed over, leaving cached_tokens unset. Unset
  // differs from 0: only a reported value makes RecordRound count the round towards the cache
  // share.
  if (const Json* d = base::JsonFind(u, "prompt_tokens_details"); d && d->is_object()) {
    if (const Json* c = base::JsonFind(*d, "cached_tokens"); c && !c->is_null()) {
      if (!c->is_number_integer()) return base::Fail("json: cached_tokens is not an integer");
      out.cached_tokens = c->get<int64_t>();
    }
  }
  return out;
}

// Reads a complete response body from the tree. Shape errors are wrapped as "decode response" and
// may be retried; an error object from the provider becomes an ApiError with status 0, which is
// not. The key is needed because that error text may quote it.
base::Result<WholeResponse> DecodeWhole(std::string_view body, std::string_view key) {
  auto decode_error = [](const base::Error& e) {
    return base::Fail(base::Wrap(e, "decode response"));
  };
  auto j = base::JsonParse(body);
  if (!j) return decode_error(j.error());
  if (!j->is_object()) return decode_error(base::Error("json: response is not an object"));
  WholeResponse out;
  if (const Json* u = base::JsonFind(*j, "usage"); u && !u->is_null()) {
    if (!u->is_object()) return decode_error(base::Error("json: usage is not an object"));
    auto usage = ReadUsage(*u);
    if (!usage) return decode_error(usage.error());
    out.usage = *usage;
  }
  // A provider may report a failure inside a 200 response, so this is looked at before the
  // choices, which such a body need not have.
  if (const Json* e = base::JsonFind(*j, "error"); e && !e->is_null()) {
    if (!e->is_object()) return decode_error(base::Error("json: error is not an object"));
    std::string message;
    if (auto st = base::JsonGet(*e, "message", message); !st) return decode_error(st.error());
    return base::Fail(ApiErrorFrom(0, message, key));
  }
  const Json* choices = base::JsonFind(*j, "choices");
  if (choices && !choices->is_null() && !choices->is_array()) {
    return decode_error(base::Error("json: choices is not an array"));
  }
  // Missing, null and empty choices all end here, so the access to element 0 below has an element
  // to read.
  if (!choices || choices->is_null() || choices->empty())
    return base::Fail("api returned no choices");
  const Json& first = (*choices)[0];
  if (const Json* m = base::JsonFind(first, "message"); m && !m->is_null()) {
    auto msg = MessageFromJson(*m);
    if (!msg) return decode_error(msg.error());
    out.message = std::move(*msg);
    // Reasoning is not part of the message record's wire form, but a whole
    // reply carries it too.
    std::string a, b;
    (void)base::JsonGet(*m, "reasoning_content", a);
    (void)base::JsonGet(*m, "reasoning", b);
    // A failed read of either key is not an error. CheckBounds later measures the joined text: 40
    // MiB under one key and 30 MiB under the other make 70 MiB and pass the 64 MiB bound.
    out.message.reasoning = a + b;
  }
  // Must follow the assignment of out.message above, which replaces the whole record and would
  // wipe a finish reason stored earlier.
  if (auto st = base::JsonGet(first, "finish_reason", out.message.finish_reason); !st) {
    return decode_error(st.error());
  }
  return out;
}

// Only the haystack is folded; the needle must already be lower-case or it can never match.
bool ContainsFolded(std::string_view haystack, std::string_view lower_needle) {
  return base::ToLowerAscii(haystack).find(lower_needle) != std::string::npos;
}

}  // namespace

const base::Error kReplyTooLarge("reply too large");

// The payload keeps status and body apart from the text, so Retryable can decide on the number
// instead of parsing a message. Status 429 with body "slow down" reads "api error 429: slow down".
base::Error MakeApiError(int status, std::string body) {
  auto payload = std::make_shared<ApiError>();
  payload->status = status;
  payload->body = body;
  std::string text =
      status == 0 ? "api error: " + body : fmt::format("api error {}: {}", status, body);
  return base::Error(std::move(text), std::move(payload));
}

int64_t StatsSnapshot::TokPerSec() const {
  double secs = std::chrono::duration<double>(generation_time).count();
  if (completion_tokens <= 0 || secs <= 0) return 0;
  // The cast cuts off the fraction: 100 tokens in 3 seconds give 33.
  return static_cast<int64_t>(static_cast<double>(completion_tokens) / secs);
}

Client::Client(Config config)
    : config_(std::move(config)), http_(std::make_unique<base::HttpClient>()) {}

// Defined here because the header only forward-declares HttpClient, and unique_ptr needs the
// complete type to delete it.
Client::~Client() = default;

std::shared_ptr<Client> NewClient(std::string provider, std::string base_url, std::string api_key,
                                  std::string model) {
  return std::make_shared<Client>(
      Config{std::move(provider), std::move(base_url), std::move(api_key), std::move(model)});
}

std::string Client::ModelRef() const {
  if (!config_.provider.empty() && !config_.model.empty())
    return config_.provider + "/" + config_.model;
  return config_.model;
}

std::string Client::CacheKey() const {
  std::lock_guard lock(settings_mu_);
  return cache_key_;
}

void Client::SetCacheKey(std::string key) {
  std::lock_guard lock(settings_mu_);
  cache_key_ = std::move(key);
}

void Client::SetReasoningEffort(std::string effort) {
  std::lock_guard lock(settings_mu_);
  effort_ = std::move(effort);
}

std::string Client::Url(std::string_view path) const {
  std::string_view base = config_.base_url;
  // Takes off one slash at most, so a base ending in "/v1" or "/v1/" gives "/v1/models" for the
  // path "/models". Paths must begin with a slash.
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

// Reads only config_ and idle_timeout_, so it takes no lock; callers add the body, the Accept
// header or a size limit afterwards.
base::HttpRequest Client::NewRequest(std::string_view method, std::string_view path) const {
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = Url(path);
  if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + config_.api_key);
  req.connect_timeout = kConnectTimeout;
  req.header_timeout = kHeaderTimeout;
  req.idle_timeout = idle_timeout_;
  return req;
}

// CleanBody has already treated the provider's bodies, where the order of replacing and cutting
// matters. This last pass covers the other texts of an error, such as those from the transport.
base::Error Client::Scrub(const base::Error& err) const {
  return base::Redact(err, config_.api_key, kRedacted);
}

// Copies everything under one lock, so the figures belong to the same set of rounds.
StatsSnapshot Client::Stats() const {
  std::lock_guard lock(stats_mu_);
  StatsSnapshot s;
  s.rounds = stats_.rounds;
  s.llm_time = stats_.llm_time;
  if (stats_.first_token_count > 0)
    s.first_token_avg = stats_.first_token_sum / stats_.first_token_count;
  // Generation time is what remains after the waits for first output. Rounds of 5 s and 7 s with
  // first output after 1 s and 2 s give 12 - 3 = 9 s, and an average wait of 1.5 s.
  s.generation_time = std::max(nanoseconds(0), stats_.llm_time - stats_.first_token_sum);
  s.prompt_tokens = stats_.prompt_tokens;
  s.completion_tokens = stats_.completion_tokens;
  s.cached_tokens = stats_.cached_tokens;
  s.usage_seen = stats_.usage_seen;
  if (stats_.usage_seen && stats_.cached_seen && stats_.usage_prompt_tokens > 0) {
    // Divides by the reported prompt tokens only. With 1000 reported, 500 estimated and 250 cached
    // the share is 25 percent; prompt_tokens would count the estimates too and give about 17.
    s.cache_pct = static_cast<double>(stats_.cached_tokens) * 100 /
                  static_cast<double>(stats_.usage_prompt_tokens);
  }
  s.last_prompt_tokens = stats_.last_prompt_tokens;
  s.last_completion_tokens = stats_.last_completion_tokens;
  return s;
}

// Adds one finished round. Reported usage and estimates go into the same token totals, but only
// reported usage touches usage_prompt_tokens and the last-round figures, which therefore keep the
// values of the latest round that had usage.
void Client::RecordRound(nanoseconds duration, nanoseconds first_token, bool usage_valid,
                         int64_t prompt, int64_t completion, bool cached_reported, int64_t cached,
                         int64_t est_prompt, int64_t est_completion) {
  std::lock_guard lock(stats_mu_);
  stats_.rounds++;
  stats_.llm_time += duration;
  stats_.first_token_sum += first_token;
  stats_.first_token_count++;
  if (usage_valid) {
    stats_.usage_seen = true;
    stats_.prompt_tokens += prompt;
    stats_.usage_prompt_tokens += prompt;
    stats_.completion_tokens += completion;
    stats_.last_prompt_tokens = prompt;
    stats_.last_completion_tokens = completion;
    if (cached_reported) {
      stats_.cached_seen = true;
      stats_.cached_tokens += cached;
    }
  } else {
    stats_.prompt_tokens += est_prompt;
    stats_.completion_tokens += est_completion;
  }
}

base::Result<Message> Client::ChatStream(const base::ContextPtr& ctx,
                                         const std::vector<Message>& messages,
                                         const std::vector<Tool>& tools, const TextHook& on_content,
                                         const TextHook& on_reasoning,
                                         const ToolArgsHook& on_tool_args) {
  // The settings are copied once, so a cache key or effort changed during the call does not affect
  // its retries.
  RequestOptions opts = BaseRequestOptions();
  opts.stream = true;
  opts.stream_options = true;
  auto body = BuildRequestBody(opts, messages, tools);
  if (!body) return base::Fail(base::Wrap(body.error(), "marshal request"));
  if (auto st = CheckURL(config_.base_url); !st) return base::Fail(st.error());
  // The body without stream_options is built only if a provider rejects the
  // option; most never do, and at large histories a body costs milliseconds.
  opts.stream_options = false;
  // Lives outside the loop so that the body without the option is built at most once, by the first
  // attempt that needs it. Each attempt still begins with the full body.
  std::string fallback;

  base::Error last;
  // The pause grows by one unit per failure: with the default 500 ms the waits are 0.5 s, 1 s and
  // so on up to 5 s, 27.5 s in all before the last attempt.
  for (int attempt = 0;; attempt++) {
    bool started = false;
    auto msg = StreamOnce(ctx, messages, *body, fallback, opts, tools, on_content, on_reasoning,
                          on_tool_args, started);
    if (msg) return msg;
    last = msg.error();
    // Checked before the retry rules, since cancelling makes the transfer fail too and the caller
    // should get the context's error, not that failure.
    if (ctx->Done()) return base::Fail(ctx->Err());
    // Once output has started the hooks may already have shown text, and another attempt would
    // show it again from the beginning.
    if (started || !Retryable(last) || attempt == kStreamRetries) break;
    if (auto st = base::SleepCtx(ctx, retry_pause_ * (attempt + 1)); !st)
      return base::Fail(ctx->Err());
  }
  return base::Fail(Scrub(last));
}

// Everything one streamed attempt collects.
namespace {

// Collects one reply while its lines arrive. StreamOnce feeds it through Bytes and Line and reads
// the result afterwards; false from either means stop, with done or error telling why. The first
// four fields are set by position in StreamOnce, so their order must stay. The hook pointers refer
// to the caller's functions and must not outlive that call.
struct StreamState {
  const TextHook* on_content;
  const TextHook* on_reasoning;
  const ToolArgsHook* on_tool_args;
  Clock::time_point start;

  DisplayFilter content;
  DisplayFilter reasoning;
  // Keyed by the stream's index and kept sorted, so the final list is in index order even if the
  // pieces of call 1 arrive before those of call 0.
  std::map<int64_t, ToolCall> calls;
  std::optional<Usage> usage;
  std::string finish_reason;
  // An estimate from the raw pieces, used only when the provider reports no usable usage.
  TokenCounter completion;
  bool output_started = false;
  // Has a meaning only once output_started is true.
  Clock::time_point first_token;
  bool done = false;  // [DONE] seen
  Chunk chunk;
  base::Error error;  // a bound was passed: the attempt ends with it
  size_t wire_bytes = 0;
  size_t tool_bytes = 0;
  // Data lines other than [DONE], those that were no chunk, and the first of
  // those: a stream of nothing but junk is an error, not an empty reply.
  int64_t data_lines = 0;
  int64_t bad_lines = 0;
  std::string first_bad;

  // Returns false so that Bytes and Line can store the error and stop in one statement.
  bool Fail(base::Error e) {
    error = std::move(e);
    return false;
  }

  // Acts only on the first piece. It fixes the time of first output and, through output_started,
  // rules out a retry, so it is called before the text and reasoning hooks run.
  void Started() {
    if (output_started) return;
    output_started = true;
    first_token = Clock::now();
  }

  // Counts the body's bytes; false past the stream's bound.
  bool Bytes(size_t n) {
    // Counts raw bytes, including blank lines, comments and JSON syntax, so a stream that never
    // yields text still meets a limit.
    wire_bytes += n;
    if (wire_bytes > kMaxStreamBytes) return Fail(TooLarge("stream over " + MiB(kMaxStreamBytes)));
    return true;
  }

  // False when the stream must not be read further: [DONE], or a bound.
  bool Line(std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    // Blank lines, comments and other event fields are skipped. Each data line is taken as a
    // complete chunk; consecutive ones are not joined.
    if (line.substr(0, 5) != "data:") return true;
    std::string_view data = base::TrimSpace(line.substr(5));
    if (data == "[DONE]") {
      done = true;
      return false;
    }
    data_lines++;
    if (!ParseChunk(data, chunk)) {
      // The view points into the current line, so the first 100 bytes are copied for the error
      // text. A bad line by itself does not end the stream, and chunk is not read after a failed
      // parse.
      if (bad_lines++ == 0) first_bad = data.substr(0, 100);
      return true;
    }
    // Comes before the has_choice test because the chunk that carries usage may have an empty
    // choices array. A later usage replaces an earlier one, it is not added.
    if (chunk.usage) usage = chunk.usage;
    if (!chunk.has_choice) return true;
    if (!chunk.finish_reason.empty()) finish_reason = chunk.finish_reason;

    // Reasoning arrives under either key.
    std::string_view reasoning_piece = chunk.reasoning_content;
    // Declared outside the branch because reasoning_piece may point into it until the end of the
    // next block.
    std::string joined;
    if (!chunk.reasoning.empty()) {
      if (reasoning_piece.empty()) {
        reasoning_piece = chunk.reasoning;
      } else {
        joined = chunk.reasoning_content + chunk.reasoning;
        reasoning_piece = joined;
      }
    }
    if (!reasoning_piece.empty()) {
      // Compared with the room left before the piece is pushed, so a piece that would pass the
      // bound is neither kept nor shown.
      if (reasoning_piece.size() > kMaxReplyText - reasoning.text().size()) {
        return Fail(TooLarge("reasoning over " + MiB(kMaxReplyText)));
      }
      Started();
      completion.Add(reasoning_piece);
      std::string_view shown = reasoning.Push(reasoning_piece);
      if (!shown.empty() && *on_reasoning) (*on_reasoning)(shown);
    }
    if (!chunk.content.empty()) {
      if (chunk.content.size() > kMaxReplyText - content.text().size()) {
        return Fail(TooLarge("text over " + MiB(kMaxReplyText)));
      }
      Started();
      // The estimate takes the raw piece, so text that the filter holds back from display still
      // counts as generated.
      completion.Add(chunk.content);
      std::string_view shown = content.Push(chunk.content);
      if (!shown.empty() && *on_content) (*on_content)(shown);
    }
    if (chunk.tool_calls_overflow) {
      return Fail(TooLarge("more than " + std::to_string(kMaxReplyToolCalls) + " tool calls"));
    }
    // Runs to tool_call_count and not to the vector's size: entries past it are spares and may
    // hold data of earlier chunks.
    for (size_t i = 0; i < chunk.tool_call_count; i++) {
      const ToolCallDelta& d = chunk.tool_calls[i];
      auto it = calls.find(d.index);
      if (it == calls.end()) {
        // Tested only for a new index, so 1024 calls are accepted and the 1025th distinct index
        // fails, while more pieces for known calls still pass.
        if (calls.size() == kMaxReplyToolCalls) {
          return Fail(TooLarge("more than " + std::to_string(kMaxReplyToolCalls) + " tool calls"));
        }
        it = calls.try_emplace(d.index).first;
        it->second.type = "function";
      }
      // Ids are counted each time although they replace: a bound on what
      // is read, not only on what is kept.
      tool_bytes += d.id.size() + d.name.size() + d.arguments.size();
      if (tool_bytes > kMaxReplyToolBytes)
        return Fail(TooLarge("tool calls over " + MiB(kMaxReplyToolBytes)));
      ToolCall& call = it->second;
      // An id replaces the earlier one, while name and arguments grow: argument pieces {"a": and
      // 1} end up as {"a":1}. An empty id in a later piece leaves the known one in place.
      if (!d.id.empty()) call.id = d.id;
      call.function.name += d.name;
      call.function.arguments += d.arguments;
      if (!d.name.empty() || !d.arguments.empty()) {
        Started();
        completion.Add(d.name);
        completion.Add(d.arguments);
      }
      // The hook gets the id and name gathered so far but only the new piece of arguments, so a
      // receiver has to append the pieces itself.
      if (*on_tool_args && (!d.id.empty() || !d.name.empty() || !d.arguments.empty())) {
        (*on_tool_args)(static_cast<int>(d.index), call.id, call.function.name, d.arguments);
      }
    }
    return true;
  }
};

}  // namespace

// Makes one attempt, which may send two requests if the provider rejects stream_options. The
// answer is an error status, a whole JSON reply or an event stream, and each has its own way out.
// output_started is set before the error returns that can follow output, because ChatStream relies
// on it to hold back a retry.
base::Result<Message> Client::StreamOnce(const base::ContextPtr& ctx,
                                         const std::vector<Message>& messages,
                                         const std::string& body, std::string& fallback_body,
                                         const RequestOptions& fallback_opts,
                                         const std::vector<Tool>& tools, const TextHook& on_content,
                                         const TextHook& on_reasoning,
                                         const ToolArgsHook& on_tool_args, bool& output_started) {
  const int64_t est_prompt = EstimateMessageTokens(messages);
  // Created outside the loop, so the measured time includes a rejected first request. Nothing else
  // carries over, since the body of a non-200 answer never reaches this state.
  StreamState st{&on_content, &on_reasoning, &on_tool_args, Clock::now()};

  base::HttpRequest req = NewRequest("POST", "/chat/completions");
  req.headers.emplace_back("Accept", "text/event-stream");
  req.body = body;

  bool retried_without_options = false;
  while (true) {
    // Stays 0 until the headers arrive, which lets the failure branch below tell a failed call
    // from a broken read.
    int status = 0;
    bool event_stream = false;
    std::string whole;  // an error body, or a reply that is not an event stream
    bool whole_cut = false;
    base::LineSplitter lines;
    base::Status line_error;
    auto on_head = [&](const base::HttpResponse& head) {
      status = head.status;
      event_stream =
          head.Header("Content-Type").find("text/event-stream") != std::string_view::npos;
      return true;
    };
    auto on_body = [&](std::string_view piece) {
      if (status != 200 || !event_stream) {
        if (whole.size() + piece.size() > kMaxWholeBody) {
          // whole never exceeds kMaxWholeBody, so the subtraction cannot wrap. The part that fits
          // is kept, because an error body is still useful when cut.
          whole.append(piece.substr(0, kMaxWholeBody - whole.size()));
          whole_cut = true;
          return false;
        }
        whole.append(piece);
        return true;
      }
      if (!st.Bytes(piece.size())) return false;
      line_error = lines.Feed(piece, [&](std::string_view line) { return st.Line(line); });
      // Reading goes on only while the splitter is content, [DONE] has not come and no bound was
      // passed. The cause of a stop is sorted out after Stream returns.
      return line_error.has_value() && !st.done && !st.error;
    };
    auto head = http_->Stream(ctx, req, on_body, on_head);
    bool streaming = status == 200 && event_stream;
    if (!head) {
      if (ctx->Done()) return base::Fail(ctx->Err());
      output_started = st.output_started;
      if (streaming) return base::Fail(base::Wrap(head.error(), "read stream"));
      if (status != 0) return base::Fail(base::Wrap(head.error(), "read response"));
      return base::Fail(base::Wrap(head.error(), "call api"));
    }
    if (status != 200) {
      // Limited to 4xx answers that name the option, in any letter case, so that unrelated errors
      // are not sent again here.
      if (status >= 400 && status < 500 && !retried_without_options &&
          ContainsFolded(whole, "stream_options")) {
        // Some providers reject the option; ask again without it, once.
        retried_without_options = true;
        if (fallback_body.empty()) {
          auto built = BuildRequestBody(fallback_opts, messages, tools);
          if (!built) return base::Fail(base::Wrap(built.error(), "marshal request"));
          fallback_body = std::move(*built);
        }
        req.body = fallback_body;
        continue;
      }
      return base::Fail(ApiErrorFrom(status, whole, config_.api_key));
    }
    if (!event_stream) {
      // A whole reply to a streaming request.
      if (whole_cut) {
        return base::Fail(base::Wrap(TooLarge("body over " + MiB(kMaxWholeBody)), "read response"));
      }
      auto decoded = DecodeWhole(whole, config_.api_key);
      if (!decoded) return base::Fail(decoded.error());
      Message msg = std::move(decoded->message);
      // Checked before recovery so that oversized text is not scanned, and again after it because
      // recovered calls count towards the call limits.
      if (auto bounds = CheckBounds(msg); !bounds) return base::Fail(bounds.error());
      RecoverToolCalls(msg);
      if (auto bounds = CheckBounds(msg); !bounds) return base::Fail(bounds.error());
      TokenCounter est;
      est.Add(msg.content);
      est.Add(msg.reasoning);
      // Runs after recovery, so the hook gets the whole text in one piece without the markup of
      // recovered calls.
      if (!msg.content.empty() && on_content) on_content(msg.content);
      if (!msg.reasoning.empty() && on_reasoning) on_reasoning(msg.reasoning);
      nanoseconds took = Clock::now() - st.start;
      const auto& u = decoded->usage;
      // Usage with both counts at zero is treated as not reported, and the estimates are recorded
      // instead.
      bool valid = u && (u->prompt_tokens > 0 || u->completion_tokens > 0);
      // There is no first piece to time in a whole reply, so the full duration is also passed as
      // the wait and the round adds nothing to generation time.
      RecordRound(took, took, valid, valid ? u->prompt_tokens : 0, valid ? u->completion_tokens : 0,
                  valid && u->cached_tokens.has_value(), valid ? u->cached_tokens.value_or(0) : 0,
                  est_prompt, est.Tokens());
      return msg;
    }
    output_started = st.output_started;
    if (st.error) return base::Fail(base::Wrap(st.error, "read stream"));
    if (!line_error) return base::Fail(base::Wrap(line_error.error(), "read stream"));
    if (!st.done) {
      // Handles a last line that came without a line break. After [DONE] the remainder is not
      // looked at.
      if (auto fin = lines.Finish([&](std::string_view line) { return st.Line(line); }); !fin) {
        return base::Fail(base::Wrap(fin.error(), "read stream"));
      }
    }
    // Read again because Finish may have run Line once more, which can start output or pass a
    // bound.
    output_started = st.output_started;
    if (st.error) return base::Fail(base::Wrap(st.error, "read stream"));
    // Five bad lines out of five fail; four out of five leave a usable reply. A stream without any
    // data lines is not caught here and gives an empty message.
    if (st.data_lines > 0 && st.bad_lines == st.data_lines) {
      return base::Fail(
          fmt::format("read stream: no valid chunk in the stream ({} data lines, the first: {})",
                      st.data_lines, base::Quote(st.first_bad)));
    }
    break;
  }

  Message msg;
  msg.role = "assistant";
  msg.content = st.content.TakeText();
  msg.reasoning = st.reasoning.TakeText();
  msg.finish_reason = st.finish_reason;
  msg.tool_calls.reserve(st.calls.size());
  // The map yields ascending indexes. The index itself is not kept; only the position in the list
  // remains.
  for (auto& [index, call] : st.calls) msg.tool_calls.push_back(std::move(call));
  RecoverToolCalls(msg);
  // Calls written into the text count too.
  if (auto bounds = CheckBounds(msg); !bounds)
    return base::Fail(base::Wrap(bounds.error(), "read stream"));

  Clock::time_point end = Clock::now();
  nanoseconds took = end - st.start;
  // Without any output the whole duration counts as waiting, which keeps first_token, never set in
  // that case, out of the sum.
  nanoseconds first = st.output_started ? nanoseconds(st.first_token - st.start) : took;
  const auto& u = st.usage;
  bool valid = u && (u->prompt_tokens > 0 || u->completion_tokens > 0);
  RecordRound(took, first, valid, valid ? u->prompt_tokens : 0, valid ? u->completion_tokens : 0,
              valid && u->cached_tokens.has_value(), valid ? u->cached_tokens.value_or(0) : 0,
              est_prompt, st.completion.Tokens());
  return msg;
}

RequestOptions Client::BaseRequestOptions() const {
  RequestOptions opts;
  opts.model = config_.model;
  // The lock covers the two settings that can change; config_ is not modified after construction
  // and is read without it.
  std::lock_guard lock(settings_mu_);
  opts.cache_key = cache_key_;
  opts.reasoning_effort = effort_;
  return opts;
}

// Has no hooks, so a failed attempt has shown nothing and may be repeated without a check for
// started output. The default pauses are 0.5 s, 1 s and 1.5 s.
base::Result<Message> Client::Chat(const base::ContextPtr& ctx,
                                   const std::vector<Message>& messages,
                                   const std::vector<Tool>& tools) {
  RequestOptions opts = BaseRequestOptions();
  auto body = BuildRequestBody(opts, messages, tools);
  if (!body) return base::Fail(base::Wrap(body.error(), "marshal request"));
  if (auto st = CheckURL(config_.base_url); !st) return base::Fail(st.error());
  base::Error last;
  for (int attempt = 0;; attempt++) {
    auto msg = ChatOnce(ctx, *body);
    if (msg) return msg;
    last = msg.error();
    // Unlike ChatStream, a cancelled context ends the loop with the error of the last attempt.
    if (ctx->Done() || !Retryable(last) || attempt == kChatRetries) break;
    if (auto st = base::SleepCtx(ctx, retry_pause_ * (attempt + 1)); !st) break;
  }
  return base::Fail(Scrub(last));
}

base::Result<Message> Client::ChatOnce(const base::ContextPtr& ctx, const std::string& body) {
  base::HttpRequest req = NewRequest("POST", "/chat/completions");
  req.body = body;
  req.max_body_bytes = kMaxWholeBody;
  auto resp = http_->Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "call api"));
  // Comes before the truncation test: an error body cut at the limit still serves, as CleanBody
  // keeps only its first 2000 bytes.
  if (resp->status != 200)
    return base::Fail(ApiErrorFrom(resp->status, resp->body, config_.api_key));
  if (resp->truncated)
    return base::Fail(base::Wrap(TooLarge("body over " + MiB(kMaxWholeBody)), "read response"));
  auto decoded = DecodeWhole(resp->body, config_.api_key);
  if (!decoded) return base::Fail(decoded.error());
  Message msg = std::move(decoded->message);
  if (auto bounds = CheckBounds(msg); !bounds) return base::Fail(bounds.error());
  RecoverToolCalls(msg);
  if (auto bounds = CheckBounds(msg); !bounds) return base::Fail(bounds.error());
  return msg;
}

// Makes a single attempt without retries. The inner function returns from many places, and
// removing the key here covers all of them.
base::Result<std::vector<std::string>> Client::Models(const base::ContextPtr& ctx) {
  auto ids = ModelsOnce(ctx);
  if (!ids) return base::Fail(Scrub(ids.error()));
  return ids;
}

base::Result<std::vector<std::string>> Client::ModelsOnce(const base::ContextPtr& ctx) {
  if (auto st = CheckURL(config_.base_url); !st) return base::Fail(st.error());
  base::HttpRequest req = NewRequest("GET", "/models");
  req.max_body_bytes = kMaxModelsBody;
  auto resp = http_->Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "call api"));
  if (resp->status != 200)
    return base::Fail(ApiErrorFrom(resp->status, resp->body, config_.api_key));
  auto decode_error = [](const base::Error& e) {
    return base::Fail(base::Wrap(e, "decode response"));
  };
  auto j = base::JsonParse(resp->body);
  if (!j) return decode_error(j.error());
  if (!j->is_object()) return decode_error(base::Error("json: models list is not an object"));
  std::vector<std::string> ids;
  // A missing or null list is a success with no ids, while one malformed entry fails the whole
  // call.
  if (const Json* data = base::JsonFind(*j, "data"); data && !data->is_null()) {
    if (!data->is_array()) return decode_error(base::Error("json: data is not an array"));
    for (const Json& m : *data) {
      std::string id;
      if (!m.is_object()) return decode_error(base::Error("json: model entry is not an object"));
      if (auto st = base::JsonGet(m, "id", id); !st) return decode_error(st.error());
      ids.push_back(std::move(id));
    }
  }
  // Sorts by byte value, so upper-case ids come before lower-case ones; duplicates stay.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace qx::llm
