/*
 * Moves a turn's output from the agent's threads to the client's event stream while building the
 * list of output items. A callback takes the Bridge's lock, updates an entry in items_, numbers a
 * JSON event and hands it to the sink. EventQueue frames that event as server-sent event text, and
 * Push either writes it at once or leaves it in buf_ for the thread inside Drain. The locks nest
 * in one order, the bridge's and then the queue's. At the end Finish silences ordinary events,
 * EmitFinal sends the last one, and Close lets Drain return.
 */
#include "harness/server/bridge.h"

#include <fmt/format.h>

#include "base/json_value.h"

namespace qx::server {

// ---------------------------------------------------------------------------
// EventQueue

void EventQueue::Push(std::string_view s) {
  bool overflow = false;
  {
    std::unique_lock lock(mu_);
    if (dead_ || closed_) return;
    auto now = std::chrono::steady_clock::now();
    // A direct write also needs buf_ and flush_ to be empty, or this event would overtake bytes
    // sent before it. With kBurstGap at 1000 microseconds, an event 400 microseconds after the
    // last direct write is queued instead.
    if (direct_ != nullptr && !writing_ && !flush_ && buf_.empty() &&
        now - last_direct_ >= kBurstGap) {
      // The writer is idle: write here, without waiting, instead of waking it.
      writing_ = true;
      last_direct_ = now;
      base::ResponseWriter* w = direct_;
      // The socket call runs without mu_, so other threads can still queue events. They see
      // writing_ set and append to buf_, which keeps them behind this event.
      lock.unlock();
      base::Result<bool> sent = w->TryWriteChunk(s);
      lock.lock();
      writing_ = false;
      if (!sent) {
        gone_ = true;
        dead_ = true;
        buf_.clear();
      } else if (!*sent) {
        // The response writer kept bytes the socket did not take. They come before anything in
        // buf_, so direct writes stop until the draining thread has flushed them.
        flush_ = true;
      }
      // A clean direct write wakes nobody, which saves the thread switch. A null direct_ means
      // Drain is ending and may be waiting for writing_ to clear.
      bool wake = gone_ || flush_ || !buf_.empty() || direct_ == nullptr;
      lock.unlock();
      if (wake) cv_.notify_all();
      return;
    }
    // Reaching the limit exactly is allowed: with a limit of 10 and 8 bytes queued, 2 more fit and
    // 3 overflow. Setting dead_ makes later calls return early, so the callback runs once.
    if (buf_.size() + s.size() > limit_) {
      dead_ = true;
      overflowed_ = true;
      overflow = true;
      buf_.clear();
      buf_.shrink_to_fit();
    } else {
      buf_ += s;
    }
  }
  cv_.notify_all();
  // Called after mu_ is released, since the mutex is not recursive and the callback may use this
  // queue.
  if (overflow && on_overflow_) on_overflow_();
}

// data_json must be a single line, because a raw newline inside it would end the data field early.
void EventQueue::Send(std::string_view type, std::string_view data_json) {
  // Framed in a buffer of the sending thread's own: no allocation per event.
  thread_local std::string s;
  s.clear();
  s += "event: ";
  s += type;
  s += "\ndata: ";
  s += data_json;
  s += "\n\n";
  Push(s);
  // clear() keeps the capacity, so after an event of more than 1 MiB the buffer is swapped away;
  // otherwise the thread would hold that memory for its lifetime.
  if (s.capacity() > (size_t{1} << 20)) std::string().swap(s);
}

void EventQueue::SendRaw(std::string_view bytes) { Push(bytes); }

void EventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventQueue::Next(std::string* out, bool* flush) {
  std::unique_lock lock(mu_);
  writing_ = false;
  cv_.wait(lock, [&] {
    return !writing_ && (!buf_.empty() || flush_ || closed_ || overflowed_ || gone_);
  });
  // Checked before the buffer: after an overflow or a lost client the stream is cut, not finished.
  if (overflowed_ || gone_) return false;
  // Reached only when the queue is closed and nothing is left to write, so bytes queued before
  // Close still go out.
  if (buf_.empty() && !flush_) return false;
  // The swap takes all queued bytes in one step and gives the caller's old string to buf_, so the
  // two allocations are reused in turn.
  out->swap(buf_);
  buf_.clear();
  if (flush != nullptr) *flush = flush_;
  flush_ = false;
  writing_ = true;
  return true;
}

bool EventQueue::Overflowed() const {
  std::lock_guard lock(mu_);
  return overflowed_;
}

bool EventQueue::Drain(base::ResponseWriter& w) {
  {
    std::lock_guard lock(mu_);
    direct_ = &w;
  }
  bool failed = false;  // a write of this thread failed; it still holds the writer's role
  std::string chunk;
  bool flush = false;
  while (Next(&chunk, &flush)) {
    // Held bytes are flushed first because they precede the chunk in the stream. The chunk can be
    // empty when Next returned only for the flush.
    if ((flush && !w.FlushPending()) || (!chunk.empty() && !w.WriteChunk(chunk))) {
      failed = true;
      break;
    }
  }
  std::unique_lock lock(mu_);
  // Leaving the loop by break skips the Next call that would clear writing_; left set, it would
  // block the wait below forever.
  if (failed) writing_ = false;
  bool ok = !failed && !gone_ && !overflowed_;
  if (!ok) {
    dead_ = true;
    buf_.clear();
  }
  // No sending thread may touch the writer once this returns.
  direct_ = nullptr;
  // With direct_ null Push starts no further direct write, and one still running notifies when it
  // ends.
  cv_.wait(lock, [&] { return !writing_; });
  return ok;
}

// ---------------------------------------------------------------------------
// Items

namespace {

base::Json TextPart(std::string_view type, std::string_view text, bool with_text) {
  base::Json p = base::Json::object();
  p["type"] = type;
  if (with_text) p["text"] = text;
  // Only output_text parts carry these two lists, present even when empty; summary_text parts have
  // neither.
  if (type == "output_text") {
    p["annotations"] = base::Json::array();
    p["logprobs"] = base::Json::array();
  }
  return p;
}

// Leaves the key out for an empty value, so a reader of the item cannot tell an empty output from
// one not yet set.
void Put(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// Builds a copy, so an event shows the item as it was when the event was made. Message and
// reasoning items get their one-part list even with empty text.
base::Json ItemToJson(const OutputItem& it) {
  base::Json j = base::Json::object();
  j["type"] = it.type;
  j["id"] = it.id;
  Put(j, "status", it.status);
  Put(j, "role", it.role);
  if (it.type == "message") {
    j["content"] = base::Json::array({TextPart("output_text", it.text, true)});
  } else if (it.type == "reasoning") {
    j["summary"] = base::Json::array({TextPart("summary_text", it.text, true)});
  }
  Put(j, "call_id", it.call_id);
  Put(j, "name", it.name);
  Put(j, "arguments", it.arguments);
  Put(j, "input", it.input);
  Put(j, "output_text", it.output_text);
  Put(j, "err", it.err);
  Put(j, "agent_id", it.agent_id);
  Put(j, "label", it.label);
  return j;
}

// ---------------------------------------------------------------------------
// Bridge

base::Json Bridge::EventLocked(std::string_view type) {
  base::Json ev = base::Json::object();
  ev["type"] = type;
  // The zero only holds the key's place next to type; EmitLocked puts the real number in.
  ev["sequence_number"] = 0;
  return ev;
}

void Bridge::EmitItemLocked(std::string_view type, int idx, const OutputItem& item) {
  base::Json ev = EventLocked(type);
  ev["output_index"] = idx;
  ev["item"] = ItemToJson(item);
  EmitLocked(std::move(ev));
}

void Bridge::EmitLocked(base::Json ev) {
  if (finished_) return;
  // fetch_add returns the old value, so a counter at 0 gives 1. The number is used up even without
  // a sink. Taking it and sending under one lock keeps the queue in number order.
  ev["sequence_number"] = seq_->fetch_add(1) + 1;
  if (sink_ == nullptr) return;
  std::string type = ev["type"].get<std::string>();
  // mu_ stays held during Send, so nothing the sink calls, the overflow callback included, may
  // call back into this bridge.
  sink_->Send(type, base::JsonWrite(ev));
}

void Bridge::Emit(base::Json ev) {
  std::lock_guard lock(mu_);
  EmitLocked(std::move(ev));
}

// Leaves out the finished_ test of EmitLocked, since it is meant to be called after Finish has set
// that flag.
void Bridge::EmitFinal(base::Json ev) {
  std::lock_guard lock(mu_);
  ev["sequence_number"] = seq_->fetch_add(1) + 1;
  if (sink_ == nullptr) return;
  std::string type = ev["type"].get<std::string>();
  sink_->Send(type, base::JsonWrite(ev));
}

// Returns the item's index, which stays valid because items are never removed. References into
// items_ do not survive this call, as push_back may move them. The first item is it_1 at index 0.
int Bridge::NewItemLocked(std::string type) {
  OutputItem it;
  it.type = std::move(type);
  it.id = fmt::format("it_{}", ++item_seq_);
  items_.push_back(std::move(it));
  return static_cast<int>(items_.size()) - 1;
}

// The caller must have closed any open text item first, because cur_ is simply overwritten. The
// item is announced before its single part, whose index is therefore 0.
void Bridge::OpenTextLocked(std::string_view kind) {
  int idx = NewItemLocked(std::string(kind));
  OutputItem& it = items_[idx];
  it.status = "in_progress";
  if (kind == "message") it.role = "assistant";
  cur_ = idx;
  cur_kind_ = std::string(kind);
  EmitItemLocked("response.output_item.added", idx, it);
  bool msg = kind == "message";
  base::Json part = EventLocked(msg ? "response.content_part.added"
                                    : "response.reasoning_summary_part.added");
  part["item_id"] = it.id;
  part["output_index"] = idx;
  part[msg ? "content_index" : "summary_index"] = 0;
  part["part"] = TextPart(msg ? "output_text" : "summary_text", "", true);
  EmitLocked(std::move(part));
}

void Bridge::CloseText() {
  std::lock_guard lock(mu_);
  if (!finished_) CloseTextLocked();
}

// Does nothing when no text is open, so callers need not check. Ends the item from the inside out:
// text, part, then the item, whose status is set just before its own event so that the copy sent
// says completed.
void Bridge::CloseTextLocked() {
  if (cur_ < 0) return;
  int idx = cur_;
  cur_ = -1;
  OutputItem& it = items_[idx];
  bool msg = cur_kind_ == "message";
  const char* index_key = msg ? "content_index" : "summary_index";
  base::Json done = EventLocked(msg ? "response.output_text.done"
                                    : "response.reasoning_summary_text.done");
  done["item_id"] = it.id;
  done["output_index"] = idx;
  done[index_key] = 0;
  done["text"] = it.text;
  EmitLocked(std::move(done));
  base::Json pdone = EventLocked(msg ? "response.content_part.done"
                                     : "response.reasoning_summary_part.done");
  pdone["item_id"] = it.id;
  pdone["output_index"] = idx;
  pdone[index_key] = 0;
  pdone["part"] = TextPart(msg ? "output_text" : "summary_text", it.text, true);
  EmitLocked(std::move(pdone));
  it.status = "completed";
  EmitItemLocked("response.output_item.done", idx, it);
}

// A change of kind ends the open item: a message chunk, a reasoning chunk and another message
// chunk give three items. Empty chunks open nothing.
void Bridge::TextLocked(std::string_view kind, std::string_view text) {
  if (text.empty() || finished_) return;
  if (cur_ < 0 || cur_kind_ != kind) {
    CloseTextLocked();
    OpenTextLocked(kind);
  }
  // Taken only now, since OpenTextLocked may have moved the items.
  OutputItem& it = items_[cur_];
  it.text += text;
  // One event per model chunk: written by hand, in the same form the JSON
  // writer gives the other events, to keep the per-chunk cost small.
  bool msg = kind == "message";
  std::string_view type =
      msg ? "response.output_text.delta" : "response.reasoning_summary_text.delta";
  int64_t seq = seq_->fetch_add(1) + 1;
  if (sink_ == nullptr) return;
  std::string& out = scratch_;
  out.clear();
  out += "{\"type\":\"";
  out += type;
  out += "\",\"sequence_number\":";
  out += std::to_string(seq);
  out += ",\"item_id\":";
  base::JsonAppendString(out, it.id);
  out += ",\"output_index\":";
  out += std::to_string(cur_);
  out += msg ? ",\"content_index\":0,\"delta\":" : ",\"summary_index\":0,\"delta\":";
  base::JsonAppendString(out, text);
  out += '}';
  sink_->Send(type, out);
}

void Bridge::OnText(std::string_view text) {
  std::lock_guard lock(mu_);
  TextLocked("message", text);
}

void Bridge::OnReasoning(std::string_view text) {
  std::lock_guard lock(mu_);
  TextLocked("reasoning", text);
}

void Bridge::OnToolArgs(int index, std::string_view id, std::string_view name,
                        std::string_view delta) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  int idx;
  bool existed = false;
  bool name_known = false;
  // Chunks of one call share a stream index. An unseen index creates an item without an added
  // event; its first args_delta introduces it, and a later in_progress event carries it whole.
  if (auto it = args_open_.find(index); it != args_open_.end()) {
    idx = it->second;
    existed = true;
    name_known = !items_[idx].name.empty();
  } else {
    idx = NewItemLocked("kiv:tool_call");
    items_[idx].status = "in_progress";
    args_open_[index] = idx;
  }
  OutputItem& item = items_[idx];
  if (!id.empty()) item.call_id = std::string(id);
  if (!name.empty() && item.name.empty()) item.name = std::string(name);
  item.input += delta;
  // name_known was read before the update above, so the chunk that first brings the name is still
  // reported even with an empty delta. A later chunk without argument text sends nothing.
  if (existed && name_known && delta.empty()) return;
  base::Json ev = EventLocked("kiv:tool_call.args_delta");
  ev["item_id"] = item.id;
  ev["output_index"] = idx;
  if (!item.name.empty()) ev["kind"] = item.name;
  if (!delta.empty()) ev["delta"] = delta;
  EmitLocked(std::move(ev));
}

// An exact call id wins. The second pass matches by name, but only items that never received an
// id, so a call known under another id is not taken. Among equal names the lowest stream index
// goes first.
int Bridge::TakeArgsItemLocked(std::string_view call_id, std::string_view name) {
  for (auto it = args_open_.begin(); it != args_open_.end(); ++it) {
    if (!call_id.empty() && items_[it->second].call_id == call_id) {
      int idx = it->second;
      args_open_.erase(it);
      return idx;
    }
  }
  for (auto it = args_open_.begin(); it != args_open_.end(); ++it) {
    const OutputItem& item = items_[it->second];
    if (item.call_id.empty() && item.name == name) {
      int idx = it->second;
      args_open_.erase(it);
      return idx;
    }
  }
  return -1;
}

void Bridge::OnToolEvent(const agent::ToolEvent& ev) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  if (ev.status == agent::kToolRunning) {
    CloseTextLocked();
    int idx = TakeArgsItemLocked(ev.call_id, ev.name);
    bool found = idx >= 0;
    if (!found) {
      idx = NewItemLocked("kiv:tool_call");
      items_[idx].name = ev.name;
    }
    OutputItem& item = items_[idx];
    item.status = "in_progress";
    item.call_id = ev.call_id;
    // The event's complete input replaces the text pieced together from deltas.
    item.input = ev.input;
    item.agent_id = ev.agent_id;
    item.label = ev.label;
    if (item.name.empty()) item.name = ev.name;
    open_[ev.call_id] = idx;
    if (!found) {
      EmitItemLocked("response.output_item.added", idx, item);
    }
    base::Json prog = EventLocked("kiv:tool_call.in_progress");
    prog["item_id"] = item.id;
    prog["output_index"] = idx;
    if (!item.name.empty()) prog["kind"] = item.name;
    if (!item.input.empty()) prog["detail"] = item.input;
    // A new item was just sent whole in its added event; an adopted one was so far known only by
    // deltas, so it is attached here.
    if (found) prog["item"] = ItemToJson(item);
    EmitLocked(std::move(prog));
    return;
  }
  // An end event is used once. An unknown call id, or one already ended and erased, is ignored.
  auto it = open_.find(ev.call_id);
  if (it == open_.end()) return;
  int idx = it->second;
  open_.erase(it);
  OutputItem& item = items_[idx];
  item.output_text = ev.output;
  item.err = ev.err;
  std::string type;
  if (ev.status == agent::kToolDone) {
    item.status = "completed";
    type = "kiv:tool_call.completed";
  } else if (ev.status == agent::kToolError) {
    item.status = "failed";
    type = "kiv:tool_call.failed";
  } else {
    item.status = "denied";
    type = "kiv:tool_call.denied";
  }
  base::Json e = EventLocked(type);
  e["item_id"] = item.id;
  e["output_index"] = idx;
  if (!item.name.empty()) e["kind"] = item.name;
  if (!ev.output.empty()) e["detail"] = ev.output;
  EmitLocked(std::move(e));
  EmitItemLocked("response.output_item.done", idx, item);
}

void Bridge::OnAgentEvent(std::string_view kind, std::string_view detail) {
  std::lock_guard lock(mu_);
  base::Json ev = EventLocked("kiv:notice");
  if (!kind.empty()) ev["kind"] = kind;
  if (!detail.empty()) ev["detail"] = detail;
  EmitLocked(std::move(ev));
}

bool Bridge::ReportPaused(const std::vector<agent::PauseCall>& calls) {
  std::lock_guard lock(mu_);
  bool interaction = false;
  for (const auto& c : calls) {
    // A client function is reported as added and done together: the item records the call itself,
    // which is complete, while the client produces its result.
    if (c.kind == agent::kPauseFunction) {
      int idx = NewItemLocked("function_call");
      OutputItem& item = items_[idx];
      item.status = "completed";
      item.call_id = c.call_id;
      item.name = c.name;
      item.arguments = c.arguments;
      EmitItemLocked("response.output_item.added", idx, item);
      EmitItemLocked("response.output_item.done", idx, item);
      continue;
    }
    interaction = true;
    // The call already has an item from its running event, so it only counts towards the return
    // value.
    if (open_.count(c.call_id)) continue;
    int idx = TakeArgsItemLocked(c.call_id, c.name);
    if (idx >= 0) {
      OutputItem& item = items_[idx];
      item.call_id = c.call_id;
      item.input = c.arguments;
      base::Json prog = EventLocked("kiv:tool_call.in_progress");
      prog["item_id"] = item.id;
      prog["output_index"] = idx;
      if (!item.name.empty()) prog["kind"] = item.name;
      if (!item.input.empty()) prog["detail"] = item.input;
      prog["item"] = ItemToJson(item);
      EmitLocked(std::move(prog));
    } else {
      idx = NewItemLocked("kiv:tool_call");
      OutputItem& item = items_[idx];
      item.status = "in_progress";
      item.call_id = c.call_id;
      item.name = c.name;
      item.input = c.arguments;
      EmitItemLocked("response.output_item.added", idx, item);
    }
  }
  return interaction;
}

// Only a message that is still open is compared with the final text. If "Hi" was streamed and the
// final text is "Hi", that item is closed and serves as the answer; if the final text is "Hi
// there", the first item is closed and a second one holds the whole text.
base::Json Bridge::Finish(const std::optional<std::string>& final_text) {
  std::lock_guard lock(mu_);
  bool have_final = final_text.has_value() && !final_text->empty();
  if (cur_ >= 0 && cur_kind_ == "message" && (!have_final || items_[cur_].text != *final_text)) {
    CloseTextLocked();
  }
  if (have_final) {
    bool held = false;
    if (cur_ >= 0 && cur_kind_ == "message" && items_[cur_].text == *final_text) held = true;
    if (!held) {
      CloseTextLocked();
      OpenTextLocked("message");
      // Set without a delta event; the done events from CloseTextLocked carry the full text.
      items_[cur_].text = *final_text;
    }
  }
  CloseTextLocked();
  // These calls streamed arguments but were never taken over by a running or paused call.
  for (auto& [index, idx] : args_open_) items_[idx].status = "incomplete";
  args_open_.clear();
  // Set after the closing events, which EmitLocked would otherwise drop.
  finished_ = true;
  base::Json out = base::Json::array();
  for (const auto& it : items_) out.push_back(ItemToJson(it));
  return out;
}

}  // namespace qx::server
