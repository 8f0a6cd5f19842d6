// The terminal screen: raw mode, the alternate screen, mouse and paste
// modes, the window size and painting of ready-made lines.
//
// Raw restores the terminal settings it saved, once. Screen::Start takes the
// terminal over (raw mode on the output descriptor, alternate screen, hidden
// cursor, bracketed paste, optionally SGR mouse reports) and watches
// SIGWINCH; Stop gives it back and may be called any number of times.
//
// Paint writes one frame: only the lines that differ from the previous frame
// (all of them after Start, a resize or Invalidate), inside synchronized
// output, then the real cursor at the given cell so an input method opens
// its window at the caret. A frame identical to the previous one writes
// nothing.
//
// RestoreOnCrash undoes the takeover of the screen that is started, without
// locks, for the paths that cannot run Stop (std::terminate).
//
// Thread safety: every method may be called from any thread; a mutex keeps
// frames, size updates and mode switches whole.
#pragma once

#include <termios.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/signals.h"

namespace qx::term {

class Raw {
 public:
  Raw() = default;
  ~Raw() { Close(); }
  Raw(Raw&& o) noexcept : fd_(std::exchange(o.fd_, -1)), saved_(o.saved_) {}
  Raw& operator=(Raw&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
      saved_ = o.saved_;
    }
    return *this;
  }

  // Restores the saved settings; later calls do nothing.
  void Close();
  int fd() const { return fd_; }
  const termios& saved() const { return saved_; }

 private:
  friend base::Result<Raw> OpenRaw(int fd);
  int fd_ = -1;
  termios saved_{};
};

// Puts the terminal on fd into raw mode (no echo, no line editing, no
// signals from keys: Ctrl+C arrives as byte 3).
base::Result<Raw> OpenRaw(int fd);

class Screen {
 public:
  // Writes to out_fd (not owned). Every resize token notifies `waker`.
  explicit Screen(int out_fd = 1, base::Waker* waker = nullptr);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Returns the raw-mode error unchanged and then changes nothing.
  base::Status Start(bool mouse);
  void Stop();
  void SetMouse(bool on);
  // Reads the window size; a failed or zero answer keeps the last size.
  void SyncSize();
  // (width, height) in cells; 80x24 until a size was read.
  std::pair<int, int> Size() const;
  bool Mouse() const;
  bool Enabled() const;
  // Takes the pending resize notification, if any.
  bool TakeResize() { return resize_.TryPop().has_value(); }

  void Paint(const std::vector<std::string>& lines, int cursor_row, int cursor_col);
  // The next frame repaints every line.
  void Invalidate();
  // Writes bytes straight to the output between frames (the clipboard
  // sequence); nothing while the screen is stopped.
  void WriteDirect(std::string_view bytes);
  // Bytes written to the output since construction.
  size_t BytesWritten() const { return written_; }

 private:
  void WriteLocked(std::string_view s);
  void SyncSizeLocked();

  const int out_fd_;
  mutable std::mutex mu_;
  Raw raw_;
  int width_ = 80;
  int height_ = 24;
  bool mouse_ = false;
  bool enabled_ = false;
  base::BoundedQueue<int> resize_;
  std::unique_ptr<base::SignalWatcher> watcher_;
  // The previous frame, for the line diff; full_ forces a whole repaint.
  std::vector<std::string> prev_;
  int prev_row_ = -2;
  int prev_col_ = -2;
  bool full_ = true;
  std::atomic<size_t> written_{0};
};

// Leaves the alternate screen and restores the terminal settings of the
// started Screen, if any. Async-signal-safe; for crash paths only.
void RestoreOnCrash();

}  // namespace qx::term
