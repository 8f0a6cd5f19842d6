/*
 * Takes over a terminal, paints frames on it as a line diff, and gives it back. Start puts the
 * descriptor into raw mode, fills the globals that RestoreOnCrash reads and writes the setup
 * sequences; Paint compares each frame with the stored one, and Stop undoes the setup. Frame, size
 * and mode state is guarded by mu_, which the SIGWINCH callback takes too, so methods ending in
 * Locked expect the caller to hold it.
 */
#include "harness/term/screen.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "harness/term/text.h"

namespace qx::term {
namespace {

constexpr std::string_view kStartSeq = "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H\x1b[?2004h";
constexpr std::string_view kMouseOn = "\x1b[?1002h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1002l\x1b[?1006l";
// The alternate screen is left last, so the erase and the home move act on it and not on the
// shell's text.
constexpr std::string_view kStopSeq = "\x1b[?2004l\x1b[?25h\x1b[2J\x1b[H\x1b[?1049l";
constexpr std::string_view kSyncBegin = "\x1b[?2026h";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors on the terminal are ignored
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Digits come out lowest first, so they are buffered and copied backwards: 120 is stored as 0, 2,
// 1. Zero needs its own branch because the loop adds nothing for it.
void AppendInt(std::string& out, int v) {
  char buf[16];
  int n = 0;
  if (v == 0) buf[n++] = '0';
  while (v > 0) {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (n > 0) out += buf[--n];
}

// Takes zero-based cells; the terminal counts from 1, so row 1, column 2 becomes ESC[2;3H.
void AppendMoveTo(std::string& out, int row, int col) {
  out += "\x1b[";
  AppendInt(out, row + 1);
  out += ';';
  AppendInt(out, col + 1);
  out += 'H';
}

// What RestoreOnCrash needs, kept without locks.
std::atomic<int> g_crash_fd{-1};
std::atomic<bool> g_crash_mouse{false};
termios g_crash_saved;

}  // namespace

base::Result<Raw> OpenRaw(int fd) {
  Raw raw;
  termios t;
  if (tcgetattr(fd, &t) != 0) return base::Fail(base::ErrnoError("tcgetattr", errno));
  termios saved = t;
  // With ICRNL off, Enter arrives as byte 13 and stays distinct from Ctrl+J, byte 10; with IXON
  // off, Ctrl+S and Ctrl+Q arrive as keys.
  t.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  // Without OPOST a line feed no longer returns to column 0, which is why Paint joins lines with
  // CR LF.
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    return base::Fail(base::ErrnoError("tcsetattr", errno));
  }
  raw.fd_ = fd;
  raw.saved_ = saved;
  return raw;
}

void Raw::Close() {
  if (fd_ < 0) return;
  tcsetattr(fd_, TCSANOW, &saved_);
  // Keeps the destructor from applying the settings again; the descriptor itself stays open.
  fd_ = -1;
}

Screen::Screen(int out_fd, base::Waker* waker) : out_fd_(out_fd), resize_(1, waker) {}

Screen::~Screen() { Stop(); }

void Screen::WriteLocked(std::string_view s) {
  WriteAll(out_fd_, s);
  written_ += s.size();
}

base::Status Screen::Start(bool mouse) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (enabled_) return base::Ok();
    // Raw mode comes first: on a pipe it fails here, before any state has changed or a byte is
    // written.
    auto raw = OpenRaw(out_fd_);
    if (!raw) return base::Fail(raw.error());
    raw_ = std::move(*raw);
    g_crash_saved = raw_.saved();
    g_crash_mouse = mouse;
    // Stored after the settings and the mouse flag, so RestoreOnCrash finds both filled in once it
    // sees a descriptor.
    g_crash_fd = out_fd_;
    SyncSizeLocked();
    mouse_ = mouse;
    enabled_ = true;
    full_ = true;
    prev_.clear();
    std::string seq(kStartSeq);
    if (mouse) seq += kMouseOn;
    WriteLocked(seq);
  }
  auto w = base::SignalWatcher::Start({SIGWINCH}, [this](int) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      SyncSizeLocked();
      // The terminal reflows the old frame; all of it is drawn again.
      full_ = true;
    }
    resize_.TryPush(1);
  });
  // Without the watcher the screen still works, at the size it started with.
  if (w) watcher_ = std::move(*w);
  return base::Ok();
}

void Screen::Stop() {
  std::unique_ptr<base::SignalWatcher> watcher;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!enabled_) return;
    enabled_ = false;
    watcher = std::move(watcher_);
    std::string seq;
    if (mouse_) seq += kMouseOff;
    seq += kStopSeq;
    WriteLocked(seq);
    raw_.Close();
    // Cleared only after the restore, so a crash halfway through Stop can still undo the takeover.
    g_crash_fd = -1;
  }
  // Outside the lock: the watcher's callback takes it.
  if (watcher) watcher->Release();
}

void Screen::SetMouse(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!enabled_ || on == mouse_) return;
  mouse_ = on;
  g_crash_mouse = on;
  WriteLocked(on ? kMouseOn : kMouseOff);
}

void Screen::SyncSizeLocked() {
  auto [w, h] = term::Size(out_fd_);
  if (w > 0 && h > 0) {
    width_ = w;
    height_ = h;
  }
}

void Screen::SyncSize() {
  std::lock_guard<std::mutex> lock(mu_);
  SyncSizeLocked();
}

std::pair<int, int> Screen::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {width_, height_};
}

bool Screen::Mouse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mouse_;
}

bool Screen::Enabled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return enabled_;
}

void Screen::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  full_ = true;
}

void Screen::WriteDirect(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (enabled_) WriteLocked(bytes);
}

void Screen::Paint(const std::vector<std::string>& lines, int cursor_row, int cursor_col) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!enabled_) return;
  const size_t n = lines.size() < static_cast<size_t>(height_) ? lines.size() : height_;
  std::string body;
  if (full_) {
    body += "\x1b[H";
    for (size_t i = 0; i < n; ++i) {
      // The break goes between lines only; one after the bottom row would scroll the screen.
      if (i > 0) body += "\r\n";
      body += lines[i];
      body += "\x1b[K";
    }
    if (n < static_cast<size_t>(height_)) body += "\x1b[J";
  } else {
    for (size_t i = 0; i < n; ++i) {
      // With {a, b} stored and {a, c} given, row 0 is skipped and only row 1 is rewritten; ESC[K
      // then clears what a longer old line left behind.
      if (i < prev_.size() && prev_[i] == lines[i]) continue;
      AppendMoveTo(body, static_cast<int>(i), 0);
      body += lines[i];
      body += "\x1b[K";
    }
    if (n < prev_.size()) {
      AppendMoveTo(body, static_cast<int>(n), 0);
      body += "\x1b[J";
    }
  }
  const bool visible = cursor_row >= 0 && cursor_row < height_;
  // prev_row_ is -1 while the cursor is hidden, and its initial -2 matches no position. A full
  // repaint starts with a home move, so its body is never empty and it never returns here.
  if (body.empty() &&
      (visible ? cursor_row == prev_row_ && cursor_col == prev_col_ : prev_row_ == -1)) {
    return;  // nothing changed: nothing is written
  }
  std::string out;
  out.reserve(body.size() + 48);
  out += kSyncBegin;
  if (!body.empty()) out += "\x1b[?25l";
  out += body;
  if (visible) {
    AppendMoveTo(out, cursor_row, cursor_col);
    out += "\x1b[?25h";
    prev_row_ = cursor_row;
    prev_col_ = cursor_col;
  } else {
    out += "\x1b[?25l";
    prev_row_ = prev_col_ = -1;
  }
  out += kSyncEnd;
  WriteLocked(out);
  prev_.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n));
  full_ = false;
}

void RestoreOnCrash() {
  // The exchange lets only one caller do the restore; a second call, or one with no started
  // screen, gets -1.
  int fd = g_crash_fd.exchange(-1);
  if (fd < 0) return;
  if (g_crash_mouse) WriteAll(fd, kMouseOff);
  WriteAll(fd, kStopSeq);
  tcsetattr(fd, TCSANOW, &g_crash_saved);
}

}  // namespace qx::term
