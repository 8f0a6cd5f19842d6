// A scripted OpenAI-style chat-completions provider for tests.
//
// It listens on a loopback port, answers POST <base>/chat/completions from a
// queue of scripted replies (one reply per request, in order), answers
// GET <base>/models, and records every request it gets (method, path,
// headers, body) so that tests can check what was sent. Streams look like a
// real provider's: a role chunk first, the scripted deltas, a chunk with the
// finish reason, a usage chunk with empty choices when usage is scripted,
// then "data: [DONE]". The script format is described in README.md beside
// this file; Reply builds the same JSON from C++.
//
// It serves on base's HTTP server; the faults it injects (a connection cut
// in the middle of a body) use ResponseWriter::Abort.
//
// Thread-safety: every method may be called from any thread; requests are
// served on one thread per connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json_value.h"

namespace qx::fake {

// One reply of the script, built step by step.
class Reply {
 public:
  Reply();

  // A plain text reply in one piece.
  static Reply Text(std::string_view text);
  // An HTTP answer with this status and body (application/json unless
  // content_type says otherwise); no stream.
  static Reply Error(int status, std::string_view body, std::string_view content_type = {});

  Reply& Content(std::string_view piece);
  // "reasoning_content" by default; with as_reasoning the "reasoning" key.
  Reply& Reasoning(std::string_view piece, bool as_reasoning = false);
  // One tool-call delta; empty id, name or arguments are left out of it.
  Reply& ToolCall(int index, std::string_view id, std::string_view name,
                  std::string_view arguments);
  Reply& DelayMs(int ms);
  // Cuts the connection here: no finish chunk, no [DONE], no end of body.
  Reply& Break();
  // Exact bytes written into the stream body.
  Reply& Raw(std::string_view bytes);
  // The steps `times` times over (benchmarks).
  Reply& Repeat(int times, const Reply& steps);
  Reply& Usage(int64_t prompt_tokens, int64_t completion_tokens,
               std::optional<int64_t> cached_tokens = std::nullopt);
  // Overrides the finish reason ("" sends none).
  Reply& FinishReason(std::string_view reason);
  // Answers a streaming request with one whole JSON completion instead.
  Reply& Whole();
  // Answers 400 to requests that carry stream_options, keeping this reply
  // for the next request.
  Reply& RejectStreamOptions();

  const base::Json& json() const { return json_; }

 private:
  base::Json& Steps();
  base::Json json_;
};

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, query included
  base::HttpHeaders headers;
  std::string body;

  std::string_view Header(std::string_view name) const { return base::HeaderValue(headers, name); }
  // The body as JSON; null when it is not JSON.
  base::Json Json() const;
};

class Provider {
 public:
  Provider();
  ~Provider();  // Stop
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Listens on addr ("127.0.0.1:0" picks a free port).
  [[nodiscard]] base::Status Start(std::string_view addr = "127.0.0.1:0");
  // Cuts open connections and joins every thread. Idempotent.
  void Stop();

  // "http://127.0.0.1:PORT/v1".
  std::string BaseURL() const;
  int Port() const;

  // Replaces the whole script (replies, default reply, models, key).
  [[nodiscard]] base::Status LoadScript(const base::Json& script);
  void Enqueue(const Reply& reply);
  void Enqueue(const base::Json& reply);
  // Used for every request once the queue is empty. Without one, such a
  // request gets 400 with the message "fake provider: no scripted reply left".
  void SetDefault(const Reply& reply);
  void SetModels(std::vector<std::string> ids);
  // Requests without "Authorization: Bearer <key>" get 401.
  void RequireKey(std::string key);

  // Replies not used yet.
  size_t Pending() const;
  // Every request to the provider routes (not the control routes), in order.
  std::vector<RecordedRequest> Requests() const;
  // Only the chat-completions requests.
  std::vector<RecordedRequest> ChatRequests() const;
  void ClearRequests();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qx::fake
