/*
 * Reads and writes server-sent event streams. Incoming bytes may be cut anywhere: the splitter
 * buffers an unfinished line between Feed calls and passes whole lines to the reader, which
 * gathers fields until a blank line dispatches them as one event. A callback returning false stops
 * the current call, which still reports Ok; errors come only from the line length limit. Finish
 * must follow the last Feed to handle a line left without a terminator. The append functions do
 * the reverse, producing text that the reader can parse.
 */
#include "base/sse.h"

#include <cstring>

namespace base {
namespace {

// Position of the first CR or LF in s, or npos. Two memchr passes beat a
// byte loop on long lines.
size_t FindEol(std::string_view s) {
  const void* lf = std::memchr(s.data(), '\n', s.size());
  // The CR search stops at the LF, so a CR found is always the earlier of the two. In "ab\r\ncd"
  // the LF is at 3 and the CR at 2, giving 2.
  size_t limit = lf ? static_cast<const char*>(lf) - s.data() : s.size();
  const void* cr = std::memchr(s.data(), '\r', limit);
  if (cr) return static_cast<const char*>(cr) - s.data();
  return lf ? limit : std::string_view::npos;
}

Error LineTooLong(size_t max) {
  return Error("line too long (over " + std::to_string(max) + " bytes)");
}

// Appends s with CR and LF removed (for one-line fields).
void AppendOneLine(std::string& out, std::string_view s) {
  // A line break inside a name or id would end the field early and let the rest be read as another
  // field.
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
}

// Calls fn for each line of s, split at CRLF, LF or CR, so that joining the
// lines with "\n" gives s back (an empty s is one empty line).
template <typename Fn>
void ForEachLine(std::string_view s, Fn fn) {
  while (true) {
    size_t eol = FindEol(s);
    if (eol == std::string_view::npos) {
      fn(s);
      return;
    }
    fn(s.substr(0, eol));
    size_t skip = (s[eol] == '\r' && eol + 1 < s.size() && s[eol + 1] == '\n') ? 2 : 1;
    s.remove_prefix(eol + skip);  // a trailing terminator starts one more (empty) line
  }
}

}  // namespace

Status LineSplitter::Feed(std::string_view bytes, const LineFunc& on_line) {
  // The previous chunk ended in CR, so an LF opening this one is the second half of a CRLF, not an
  // empty line.
  if (skip_lf_ && !bytes.empty()) {
    skip_lf_ = false;
    if (bytes[0] == '\n') bytes.remove_prefix(1);
  }
  while (!bytes.empty()) {
    size_t eol = FindEol(bytes);
    if (eol == std::string_view::npos) {
      // The limit counts the buffered part too, so an endless line fails instead of growing the
      // buffer. A line of exactly max_line_ bytes passes.
      if (pending_.size() + bytes.size() > max_line_) return Fail(LineTooLong(max_line_));
      pending_.append(bytes);
      return Ok();
    }
    std::string_view line = bytes.substr(0, eol);
    bool cont;
    // A line lying whole in this chunk is passed on without copying. The view is good only during
    // the call; in the other branch the buffer behind it is cleared right after.
    if (pending_.empty()) {
      if (line.size() > max_line_) return Fail(LineTooLong(max_line_));
      cont = on_line(line);
    } else {
      if (pending_.size() + line.size() > max_line_) return Fail(LineTooLong(max_line_));
      pending_.append(line);
      cont = on_line(pending_);
      pending_.clear();
    }
    if (bytes[eol] == '\r') {
      if (eol + 1 < bytes.size()) {
        if (bytes[eol + 1] == '\n') ++eol;
      } else {
        skip_lf_ = true;
      }
    }
    bytes.remove_prefix(eol + 1);
    // Checked after the terminator is consumed; the rest of the chunk is dropped.
    if (!cont) return Ok();
  }
  return Ok();
}

Status LineSplitter::Finish(const LineFunc& on_line) {
  skip_lf_ = false;
  if (pending_.empty()) return Ok();
  on_line(pending_);
  pending_.clear();
  return Ok();
}

Status SseReader::Feed(std::string_view bytes, const EventFunc& on_event) {
  if (!started_ && !bytes.empty()) {
    // A byte-order mark may open the stream; it can itself be split.
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // Compares only the bytes of the mark still expected. If the mark arrives as 1 byte and then
    // 2, n is 1 and then 2, and bom_seen_ reaches 3.
    size_t n = std::min(bytes.size(), kBom.size() - bom_seen_);
    if (bytes.substr(0, n) == kBom.substr(bom_seen_, n)) {
      bom_seen_ += n;
      bytes.remove_prefix(n);
      if (bom_seen_ < kBom.size()) return Ok();
    } else if (bom_seen_ > 0) {
      // Not a mark after all: the bytes taken so far were data.
      std::string_view head = kBom.substr(0, bom_seen_);
      started_ = true;
      bool stop = false;
      auto st =
          lines_.Feed(head, [&](std::string_view line) { return !(stop = !Line(line, on_event)); });
      if (!st || stop) return st;
    }
    started_ = true;
  }
  return lines_.Feed(bytes, [&](std::string_view line) { return Line(line, on_event); });
}

Status SseReader::Finish(const EventFunc& on_event, bool dispatch_partial) {
  bool stop = false;
  auto st = lines_.Finish([&](std::string_view line) { return !(stop = !Line(line, on_event)); });
  if (!st) return st;
  // Without dispatch_partial, an event not closed by a blank line is discarded. The id and retry
  // values outlive the cleanup below.
  if (!stop && dispatch_partial) Dispatch(on_event);
  event_.clear();
  data_.clear();
  has_data_ = false;
  return Ok();
}

bool SseReader::Line(std::string_view line, const EventFunc& on_event) {
  if (line.empty()) return Dispatch(on_event);
  if (line[0] == ':') return true;  // comment
  std::string_view field = line, value;
  // A line with no colon is a field name with an empty value. Just one space after the colon is
  // dropped, so "data:  x" keeps one.
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // Tests the flag, not data_.empty(), so an empty first data line still counts: "data:" then
    // "data:b" gives "\nb".
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_.assign(value);
  } else if (field == "retry") {
    // At most 17 digits, which fit in a long long, so stoll cannot throw.
    if (!value.empty() && value.size() < 18 &&
        value.find_first_not_of("0123456789") == std::string_view::npos) {
      retry_ms_ = std::stoll(std::string(value));
    }
  }
  return true;
}

bool SseReader::Dispatch(const EventFunc& on_event) {
  // A blank line without data yields no event, but the event name is still forgotten so it cannot
  // leak into the next one.
  if (!has_data_) {
    event_.clear();
    return true;
  }
  SseEvent ev{event_, data_, id_, retry_ms_};
  bool cont = on_event(ev);
  event_.clear();
  data_.clear();
  has_data_ = false;
  return cont;
}

void AppendSseEvent(std::string& out, std::string_view name, std::string_view data,
                    std::string_view id) {
  if (!name.empty()) {
    out.append("event: ");
    AppendOneLine(out, name);
    out.push_back('\n');
  }
  if (!id.empty()) {
    out.append("id: ");
    AppendOneLine(out, id);
    out.push_back('\n');
  }
  // Each line needs its own prefix: "a\nb" becomes two data lines, which the reader joins again
  // with "\n". Empty data still writes one, so the event is dispatched.
  ForEachLine(data, [&](std::string_view line) {
    out.append("data: ");
    out.append(line);
    out.push_back('\n');
  });
  out.push_back('\n');
}

// Adds no blank line, so a comment does not end an event being written.
void AppendSseComment(std::string& out, std::string_view text) {
  ForEachLine(text, [&](std::string_view line) {
    out.append(": ");
    out.append(line);
    out.push_back('\n');
  });
}

}  // namespace base
