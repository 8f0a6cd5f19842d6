// Server-sent events: a line splitter, an event reader and writer helpers.
//
// LineSplitter and SseReader are fed the bytes of a streamed body in pieces of
// any size (a line or an event may be split anywhere, including between the
// CR and LF of a CRLF) and call back once per complete line or event. Lines
// end at LF, CRLF or a lone CR. The views handed to callbacks point into the
// reader's own buffers or into the fed bytes and are valid only during the
// call. In steady state neither reader allocates: buffers keep their
// capacity from one line or event to the next.
//
// A reader is used by one thread at a time (it is not locked). The Append
// helpers are pure functions.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Splits a byte stream into lines without their terminators.
class LineSplitter {
 public:
  using LineFunc = std::function<bool(std::string_view line)>;

  // Lines longer than max_line bytes make Feed fail ("line too long").
  explicit LineSplitter(size_t max_line = size_t{8} << 20) : max_line_(max_line) {}

  // Calls on_line for each line completed by `bytes`. When on_line returns
  // false, Feed stops at once and returns Ok; the rest of `bytes` is dropped
  // (the caller is expected to stop reading).
  Status Feed(std::string_view bytes, const LineFunc& on_line);
  // End of input: a last line without terminator is delivered.
  Status Finish(const LineFunc& on_line);

 private:
  size_t max_line_;
  std::string pending_;   // start of a line whose end has not arrived yet
  bool skip_lf_ = false;  // the previous piece ended in CR: a leading LF belongs to it
};

// One dispatched event. `event` is empty when the stream named none (the
// standard treats that as "message"). `data` holds the data lines joined by
// "\n". `id` is the last event id seen on the stream so far (it carries over
// to later events, as the standard says). `retry_ms` is the last "retry:"
// value seen on the stream, or -1.
struct SseEvent {
  std::string_view event;
  std::string_view data;
  std::string_view id;
  long long retry_ms = -1;
};

// Reads an event stream as the HTML standard defines it: "event", "data",
// "id" and "retry" fields, comments (lines starting with ":"), one optional
// space after the colon removed, a leading byte-order mark skipped, an event
// dispatched at each blank line when it has at least one data line.
class SseReader {
 public:
  using EventFunc = std::function<bool(const SseEvent& event)>;

  explicit SseReader(size_t max_line = size_t{8} << 20) : lines_(max_line) {}

  // Calls on_event for each event completed by `bytes`; on_event returning
  // false stops at once (Feed returns Ok).
  Status Feed(std::string_view bytes, const EventFunc& on_event);
  // End of stream. The standard drops an event whose blank line never came;
  // with dispatch_partial it is delivered instead (for servers that end the
  // stream right after the last data line).
  Status Finish(const EventFunc& on_event, bool dispatch_partial = false);

 private:
  bool Line(std::string_view line, const EventFunc& on_event);
  bool Dispatch(const EventFunc& on_event);

  LineSplitter lines_;
  bool started_ = false;  // the byte-order mark check is done
  size_t bom_seen_ = 0;   // bytes of a byte-order mark seen so far
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string id_;
  long long retry_ms_ = -1;
};

// Appends one event: "event: <name>\n" when name is not empty, "id: <id>\n"
// when id is not empty, one "data: <line>\n" per line of data (CRLF, LF and
// CR all split), then the blank line. CR and LF in name and id are dropped.
void AppendSseEvent(std::string& out, std::string_view name, std::string_view data,
                    std::string_view id = {});
// Appends ": <text>\n" (one comment line per line of text), e.g. a keep-alive.
void AppendSseComment(std::string& out, std::string_view text);

}  // namespace base
