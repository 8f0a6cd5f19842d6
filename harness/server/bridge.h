// The bridge of one turn: it turns the agent's callbacks (answer text,
// reasoning, streamed tool-call arguments, tool events, agent events) into
// the response's output items and numbered stream events.
//
// Events go to a sink that never waits for the client (EventQueue), so a
// client that stops reading never stalls the agent: the writer drains the
// queue on the request's thread, and a queue that passes its byte limit
// cuts the stream and cancels the turn as a disconnect does.
//
// Thread safety: every method may be called from any thread; callbacks of
// the root agent and of its sub-agents arrive on several threads and are
// handled one at a time under the bridge's lock, so events are numbered and
// queued in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.h"
#include "base/json.h"
#include "harness/agent/agent.h"
#include "harness/agent/pause.h"

namespace qx::server {

// Receives whole events already in their wire form.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Send(std::string_view type, std::string_view data_json) = 0;
  // Bytes written as they are ("data: [DONE]\n\n").
  virtual void SendRaw(std::string_view bytes) = 0;
};

// The queue between the turn and the stream writer. While the writer is
// idle and nothing waits in the queue, a sending thread writes the event to
// the socket itself without waiting (ResponseWriter::TryWriteChunk), so an
// event costs no thread hand-off; what the socket does not take at once,
// and every event sent while the writer is busy, is queued for the writer.
// Events that come in a burst (within kBurstGap of the last direct write)
// are queued too: the writer then sends them together, one write for many.
class EventQueue : public EventSink {
 public:
  static constexpr size_t kDefaultLimit = size_t{64} << 20;
  static constexpr std::chrono::microseconds kBurstGap{1000};

  // on_overflow runs once, on the sending thread, when the queued bytes
  // would pass `limit`; the event is dropped and so is everything after it.
  EventQueue(size_t limit, std::function<void()> on_overflow)
      : limit_(limit), on_overflow_(std::move(on_overflow)) {}

  void Send(std::string_view type, std::string_view data_json) override;
  void SendRaw(std::string_view bytes) override;
  // No more events will come; Next returns false once the queue is empty.
  void Close();
  // Blocks until bytes are queued (takes them all) or the queue is closed
  // and empty (false). Until the next call the caller is the one writer:
  // no sending thread writes directly meanwhile. *flush (when given) says
  // that the response writer holds bytes of a direct write to send first.
  bool Next(std::string* out, bool* flush = nullptr);
  bool Overflowed() const;

  // Writes the stream to `w` until the queue is closed and empty (true) or
  // the client is gone or the queue overflowed (false; later events are
  // dropped). Sending threads may write to `w` directly while this runs,
  // never after it returns. Called once, on the request's thread.
  bool Drain(base::ResponseWriter& w);

 private:
  void Push(std::string_view s);

  const size_t limit_;
  std::function<void()> on_overflow_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  base::ResponseWriter* direct_ = nullptr;  // set while Drain runs
  std::chrono::steady_clock::time_point last_direct_{};
  bool writing_ = false;  // a thread is writing to the socket
  bool flush_ = false;    // a direct write left bytes in the response writer
  bool closed_ = false;
  bool dead_ = false;
  bool overflowed_ = false;
  bool gone_ = false;  // a direct write found the client gone
};

struct OutputItem {
  std::string type;  // message, reasoning, kiv:tool_call, function_call
  std::string id;
  std::string status;
  std::string role;
  std::string text;  // message and reasoning: the part's text
  std::string call_id, name, arguments, input, output_text, err, agent_id, label;
};
base::Json ItemToJson(const OutputItem& item);

class Bridge {
 public:
  // `seq` numbers the events; `sink` may be null (no stream).
  Bridge(std::atomic<int64_t>* seq, EventSink* sink) : seq_(seq), sink_(sink) {}

  void OnText(std::string_view text);
  void OnReasoning(std::string_view text);
  void OnToolArgs(int index, std::string_view id, std::string_view name, std::string_view delta);
  void OnToolEvent(const agent::ToolEvent& ev);
  void OnAgentEvent(std::string_view kind, std::string_view detail);
  // Closes the open text item, so the next text starts a new one.
  void CloseText();

  // Reports the paused calls; true when one of them is an interaction (not
  // a client tool).
  bool ReportPaused(const std::vector<agent::PauseCall>& calls);
  // Closes what is open and returns the output items; later callbacks write
  // no events.
  base::Json Finish(const std::optional<std::string>& final_text);
  // Numbers an event (type first) and sends it, unless finished.
  void Emit(base::Json ev);
  // Emits an event after Finish (the final event of the stream).
  void EmitFinal(base::Json ev);

 private:
  void EmitLocked(base::Json ev);
  void TextLocked(std::string_view kind, std::string_view text);
  void OpenTextLocked(std::string_view kind);
  void CloseTextLocked();
  // The streamed-arguments item of a call, taken out of args_open_; -1 when none.
  int TakeArgsItemLocked(std::string_view call_id, std::string_view name);
  int NewItemLocked(std::string type);
  base::Json EventLocked(std::string_view type);
  // An output-item event ("response.output_item.added" or ".done") for
  // item `idx`, carrying the item as it stands.
  void EmitItemLocked(std::string_view type, int idx, const OutputItem& item);

  std::atomic<int64_t>* seq_;
  EventSink* sink_;
  std::mutex mu_;
  bool finished_ = false;
  std::vector<OutputItem> items_;
  std::map<std::string, int> open_;  // call id -> item index
  std::map<int, int> args_open_;     // stream index -> item index
  int cur_ = -1;
  std::string cur_kind_;
  int item_seq_ = 0;
  std::string scratch_;  // the text of a delta event, reused
};

}  // namespace qx::server
