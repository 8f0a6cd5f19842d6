// Terminal input: the decoder that turns the raw byte stream of a terminal
// in raw mode into key, mouse and paste events, and the Reader that runs it
// over a descriptor on its own thread.
//
// Keys carry a name ("up", "ctrl+c", "enter", ...) or the typed character;
// Alt+x arrives as plain x. Mouse reports are understood only in SGR form
// (the screen enables nothing else). A bracketed paste is one event; a paste
// whose end marker never comes is cut at kMaxPaste bytes (the rest up to
// the end marker is dropped) and delivered as it stands after kPasteIdle
// without input, so a broken terminal cannot make it grow without bound.
//
// DecodeEvent is a pure function. A Reader is owned by one thread, which
// takes its events; the read loop is the Reader's own thread, stopped and
// joined by Close or the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/bounded_queue.h"

namespace qx::term {

struct KeyEv {
  std::string name;
  // The typed code point for characters and "space"; 0 for named keys.
  char32_t rune = 0;
  bool operator==(const KeyEv&) const = default;
};

enum class MouseType { kPress, kRelease, kMotion, kWheel };

struct MouseEv {
  MouseType type = MouseType::kPress;
  // Wheel: 0 up, 1 down.
  int button = 0;
  // Zero-based column and row.
  int x = 0;
  int y = 0;
  bool operator==(const MouseEv&) const = default;
};

struct PasteEv {
  // Line ends normalised to LF.
  std::string text;
  bool operator==(const PasteEv&) const = default;
};

using Event = std::variant<KeyEv, MouseEv, PasteEv>;

inline constexpr size_t kMaxPaste = 8 << 20;
inline constexpr std::chrono::milliseconds kPasteIdle{2000};
inline constexpr size_t kEventQueueCapacity = 64;

// The outcome of decoding the front of the pending input. used == 0 means
// the sequence there is unfinished and more bytes are needed; used > 0
// without an event means those bytes are dropped.
struct Decoded {
  size_t used = 0;
  std::optional<Event> event;
};
Decoded DecodeEvent(std::string_view in);

// The start and end markers of a bracketed paste.
inline constexpr std::string_view kPasteStart = "\x1b[200~";
inline constexpr std::string_view kPasteEnd = "\x1b[201~";
// Pasted text with CR LF, then lone CR, turned into LF.
std::string NormalizePaste(std::string_view raw);

// Decodes a byte stream fed in arbitrary pieces: holds an unfinished
// sequence until its rest arrives and applies the paste limits.
class InputDecoder {
 public:
  // Appends the events completed by `bytes` to `out`.
  void Feed(std::string_view bytes, std::vector<Event>& out);
  // No input came for kPasteIdle: an open paste is delivered as it stands.
  void Idle(std::vector<Event>& out);
  // Inside a paste, where the idle time limit applies.
  bool InPaste() const;

 private:
  void Dispatch(bool idle, std::vector<Event>& out);

  std::string pending_;
  // Inside a paste: how far the end marker has been searched for, and
  // whether the paste passed the cap and its rest is being dropped.
  size_t paste_scanned_ = 0;
  bool dropping_paste_ = false;
};

class Reader {
 public:
  // Reads fd (not owned; it must stay open until Close returns) on a thread
  // of its own. Every queued event notifies `waker` when one is given.
  static std::unique_ptr<Reader> Start(int fd, base::Waker* waker = nullptr);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next event without waiting.
  std::optional<Event> TryNext() { return events_.TryPop(); }
  // Waits for the next event; nullopt once the input has ended.
  std::optional<Event> Next() { return events_.Pop(); }
  // The input has ended (or the Reader was closed) and every event is taken.
  bool Ended() const { return events_.Drained(); }

  // Stops the read loop and joins it. Idempotent.
  void Close();

 private:
  Reader(int fd, base::Waker* waker);
  void Loop();
  // False once the Reader is closing.
  bool Deliver(std::vector<Event>& evs);

  const int fd_;
  base::BoundedQueue<Event> events_;
  int wake_r_ = -1;
  int wake_w_ = -1;
  std::atomic<bool> done_{false};
  InputDecoder decoder_;
  std::once_flag close_once_;
  std::jthread thread_;
};

}  // namespace qx::term
