/*
 * Turns raw terminal bytes into events in two layers: stateless functions that decode the front of
 * a buffer, and a stateful decoder that owns the buffer and is fed by a polling thread. Loop reads
 * bytes and passes them to Feed, Dispatch peels events off the front of pending_, and Deliver
 * pushes them to the bounded queue that the owner reads. Dispatch handles bracketed pastes itself,
 * because their size cap and idle cut need state that DecodeEvent does not have. Shutdown sets
 * done_, wakes poll through a pipe, closes the queue and joins the thread, in that order.
 */
#include "harness/term/input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/utf8.h"
#include "harness/term/text.h"

namespace qx::term {
namespace {

// An unfinished CSI longer than this is noise, not a sequence: it is
// dropped rather than held without bound.
constexpr size_t kMaxCSI = 256;

Decoded Key(size_t used, std::string name, char32_t rune = 0) {
  return {used, KeyEv{std::move(name), rune}};
}

// Leading decimal digits of s; 0 when there are none.
int LeadingInt(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // Stops accumulating at six digits, so a long run of digits cannot overflow the int: 99999 can
    // still grow to 999999, and later digits are skipped.
    if (v < 100000) v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<Event> DecodeMouse(std::string_view params, char final) {
  // params starts with "<".
  std::vector<std::string_view> fields;
  std::string_view rest = params.substr(1);
  while (true) {
    size_t semi = rest.find(';');
    fields.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  // A report needs exactly button, column and row. DecodeCSI still consumes a malformed one, so
  // its bytes never turn into typed keys.
  if (fields.size() != 3) return std::nullopt;
  int b = LeadingInt(fields[0]);
  MouseEv ev;
  ev.x = LeadingInt(fields[1]) - 1;
  ev.y = LeadingInt(fields[2]) - 1;
  // The wheel is tested before the final byte, so codes from 64 up never become releases. Below
  // that, "<0;10;5M" is a press of button 0 at (9,4), the same with 'm' is its release, and
  // "<32;11;5M" is motion with button 0 at (10,4).
  if (b >= 64) {
    ev.type = MouseType::kWheel;
    ev.button = b == 64 ? 0 : 1;
  } else if (final == 'm') {
    ev.type = MouseType::kRelease;
    ev.button = b;
  } else if (b < 32) {
    ev.type = MouseType::kPress;
    ev.button = b;
  } else {
    ev.type = MouseType::kMotion;
    ev.button = b - 32;
  }
  return ev;
}

Decoded DecodeCSI(std::string_view in) {
  size_t i = 2;
  for (; i < in.size(); ++i) {
    unsigned char c = in[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '~') break;
    // Drops only the bytes before the offending one, which is then decoded afresh: ESC [ 1
    // followed by 0x03 loses three bytes and still yields ctrl+c.
    if (c < 0x20 || c >= 0x7f || i >= kMaxCSI) return {i, std::nullopt};
  }
  if (i >= in.size()) return {};
  std::string_view params = in.substr(2, i - 2);
  char final = in[i];
  size_t used = i + 1;
  switch (final) {
    case 'A':
      return Key(used, "up");
    case 'B':
      return Key(used, "down");
    case 'C':
      return Key(used, "right");
    case 'D':
      return Key(used, "left");
    case 'H':
      return Key(used, "home");
    case 'F':
      return Key(used, "end");
    case 'Z':
      return Key(used, "shift+tab");
    case 'M':
    case 'm':
      if (!params.empty() && params[0] == '<') return {used, DecodeMouse(params, final)};
      return {used, std::nullopt};
    case '~': {
      // Only the first parameter selects the key, so the modifier in "5;3~" is ignored and the
      // result is pgup.
      switch (LeadingInt(params.substr(0, params.find(';')))) {
        case 1:
        case 7:
          return Key(used, "home");
        case 2:
          return Key(used, "insert");
        case 3:
          return Key(used, "delete");
        case 4:
        case 8:
          return Key(used, "end");
        case 5:
          return Key(used, "pgup");
        case 6:
          return Key(used, "pgdn");
        // Dispatch takes input that begins with kPasteStart before calling DecodeEvent, so this
        // branch mainly serves direct callers. It reports an unfinished sequence until the end
        // marker is in the buffer.
        case 200: {
          size_t end = in.find(kPasteEnd, used);
          if (end == std::string_view::npos) return {};
          return {end + kPasteEnd.size(), PasteEv{NormalizePaste(in.substr(used, end - used))}};
        }
        default:
          return {used, std::nullopt};
      }
    }
    default:
      return {used, std::nullopt};
  }
}

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot
// start one.
size_t Utf8Len(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

Decoded DecodeUtf8(std::string_view in) {
  size_t len = Utf8Len(in[0]);
  if (len == 0) return {1, std::nullopt};
  if (in.size() < len) {
    // A character split across reads waits for its tail.
    for (size_t i = 1; i < in.size(); ++i) {
      // A wrong continuation byte already proves the character broken, so only the lead is
      // dropped. With E4 41, waiting for a third byte would hold back the typed 'A'.
      if ((static_cast<unsigned char>(in[i]) & 0xC0) != 0x80) return {1, std::nullopt};
    }
    return {};
  }
  auto [r, size] = base::DecodeRune(in.substr(0, len));
  if (size != len) return {1, std::nullopt};
  return Key(len, std::string(in.substr(0, len)), r);
}

}  // namespace

std::string NormalizePaste(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

Decoded DecodeEvent(std::string_view in) {
  if (in.empty()) return {};
  unsigned char b = in[0];
  if (b == 0x1b) {
    // A lone ESC is reported at once, since no timer exists to tell it from the start of a
    // sequence. ESC [ and ESC O do wait for more bytes.
    if (in.size() == 1) return Key(1, "esc");
    if (in[1] == 'O') {
      if (in.size() < 3) return {};
      switch (in[2]) {
        case 'A':
          return Key(3, "up");
        case 'B':
          return Key(3, "down");
        case 'C':
          return Key(3, "right");
        case 'D':
          return Key(3, "left");
        case 'F':
          return Key(3, "end");
        case 'H':
          return Key(3, "home");
        case 'P':
          return Key(3, "f1");
        case 'Q':
          return Key(3, "f2");
        case 'R':
          return Key(3, "f3");
        case 'S':
          return Key(3, "f4");
        default:
          // Consumes just the ESC, so an unknown ESC O z comes out as esc, then O, then z.
          return Key(1, "esc");
      }
    }
    if (in[1] == '[') return DecodeCSI(in);
    // Alt+x: the character without the modifier.
    Decoded rest = DecodeEvent(in.substr(1));
    if (rest.used == 0) return {};
    if (rest.event) {
      // Only a key with a rune counts as Alt plus a character. ESC ESC [ A decodes to "up" with
      // rune 0 inside, so a plain esc is returned here and the arrow is decoded on the next call.
      if (auto* k = std::get_if<KeyEv>(&*rest.event); k && k->rune != 0) {
        return {rest.used + 1, std::move(rest.event)};
      }
    }
    return Key(1, "esc");
  }
  if (b == 0x20) return Key(1, "space", U' ');
  // The rune stays 0 for control keys, which is why ESC followed by 0x03 gives esc and ctrl+c
  // rather than one Alt key.
  if (b < 0x20 || b == 0x7f) return Key(1, std::string(CtrlName(b)));
  if (b < 0x7f) return Key(1, std::string(1, static_cast<char>(b)), b);
  return DecodeUtf8(in);
}

std::unique_ptr<Reader> Reader::Start(int fd, base::Waker* waker) {
  std::unique_ptr<Reader> r(new Reader(fd, waker));
  // The thread starts only after the constructor has finished, so Loop sees every member
  // initialised. It holds a raw pointer, which stays valid because the destructor joins the
  // thread.
  r->thread_ = std::jthread([p = r.get()] { p->Loop(); });
  return r;
}

Reader::Reader(int fd, base::Waker* waker) : fd_(fd), events_(kEventQueueCapacity, waker) {
  int p[2];
  // The pipe exists to interrupt poll. If it cannot be created, both ends stay -1 and Loop polls
  // fd_ alone.
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_r_ = p[0];
    wake_w_ = p[1];
  }
}

Reader::~Reader() {
  // Joins the thread first, so the pipe is not closed while poll still uses it.
  Close();
  if (wake_r_ >= 0) ::close(wake_r_);
  if (wake_w_ >= 0) ::close(wake_w_);
}

void Reader::Close() {
  std::call_once(close_once_, [&] {
    // Must be set before the pipe is written, so that the woken loop finds it true. The join comes
    // last, after everything the thread could be waiting on has been released; the read thread
    // itself must therefore not call Close.
    done_ = true;
    if (wake_w_ >= 0) {
      char c = 1;
      (void)!::write(wake_w_, &c, 1);
    }
    // Releases a delivery waiting on a full queue.
    events_.Close();
    if (thread_.joinable()) thread_.join();
  });
}

bool InputDecoder::InPaste() const {
  return dropping_paste_ || std::string_view(pending_).starts_with(kPasteStart);
}

void InputDecoder::Feed(std::string_view bytes, std::vector<Event>& out) {
  pending_.append(bytes);
  Dispatch(/*idle=*/false, out);
}

void InputDecoder::Idle(std::vector<Event>& out) { Dispatch(/*idle=*/true, out); }

void InputDecoder::Dispatch(bool idle, std::vector<Event>& out) {
  size_t pos = 0;
  while (pos < pending_.size()) {
    std::string_view rest = std::string_view(pending_).substr(pos);
    if (dropping_paste_ || rest.starts_with(kPasteStart)) {
      // Pastes are handled in place at the front, remembering how far the
      // end marker was searched so a large paste is scanned once.
      pending_.erase(0, pos);
      pos = 0;
      const size_t body = dropping_paste_ ? 0 : kPasteStart.size();
      size_t from = paste_scanned_ > body ? paste_scanned_ : body;
      size_t end = pending_.find(kPasteEnd, from);
      if (end != std::string::npos) {
        if (!dropping_paste_) {
          out.push_back(
              PasteEv{NormalizePaste(std::string_view(pending_).substr(body, end - body))});
        }
        pending_.erase(0, end + kPasteEnd.size());
        dropping_paste_ = false;
        paste_scanned_ = 0;
        continue;
      }
      if (dropping_paste_) {
        if (idle) {
          pending_.clear();
          dropping_paste_ = false;
          paste_scanned_ = 0;
        } else if (pending_.size() >= kPasteEnd.size()) {
          // Keep what could be the start of a split end marker.
          pending_.erase(0, pending_.size() - (kPasteEnd.size() - 1));
          paste_scanned_ = 0;
        }
        return;
      }
      size_t have = pending_.size() - body;
      if (have > kMaxPaste || idle) {
        size_t cut = have > kMaxPaste ? kMaxPaste : have;
        // Never split a character.
        while (cut > 0 && cut < have &&
               (static_cast<unsigned char>(pending_[body + cut]) & 0xC0) == 0x80) {
          --cut;
        }
        out.push_back(PasteEv{NormalizePaste(std::string_view(pending_).substr(body, cut))});
        paste_scanned_ = 0;
        if (idle) {
          pending_.clear();
          return;
        }
        dropping_paste_ = true;
        pending_.erase(0, pending_.size() - (kPasteEnd.size() - 1));
        return;
      }
      // Rescans only the last 5 bytes next time: with 100 bytes pending the search resumes at 95.
      // The start marker alone is 6 bytes, so the subtraction cannot wrap.
      size_t tail = pending_.size() - (kPasteEnd.size() - 1);
      paste_scanned_ = tail > body ? tail : body;
      return;
    }
    Decoded d = DecodeEvent(rest);
    if (d.used == 0) break;
    pos += d.used;
    if (d.event) out.push_back(std::move(*d.event));
  }
  // Consumed bytes are erased once, after the loop; an unfinished sequence stays at the front for
  // the next Feed.
  pending_.erase(0, pos);
}

bool Reader::Deliver(std::vector<Event>& evs) {
  for (Event& ev : evs) {
    // On failure evs may hold moved-from events, so the caller must stop instead of delivering it
    // again.
    if (done_ || !events_.Push(std::move(ev))) return false;
  }
  evs.clear();
  return true;
}

void Reader::Loop() {
  char buf[4096];
  std::vector<Event> evs;
  while (!done_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
    // The timeout applies only inside a paste; otherwise poll waits indefinitely, so n == 0 below
    // implies an open paste.
    int timeout = decoder_.InPaste() ? static_cast<int>(kPasteIdle.count()) : -1;
    int n = ::poll(fds, wake_r_ >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (done_) break;
    if (n == 0) {
      // A paste whose end marker has not come within the idle time.
      decoder_.Idle(evs);
      if (!Deliver(evs)) break;
      continue;
    }
    // Tests for any flag, not just POLLIN, so a hangup or error also reaches read, which then ends
    // the loop.
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    decoder_.Feed(std::string_view(buf, static_cast<size_t>(got)), evs);
    if (!Deliver(evs)) break;
  }
  // Closes the queue on every way out of the loop, so a consumer waiting in Next learns that the
  // input has ended.
  events_.Close();
}

}  // namespace qx::term
