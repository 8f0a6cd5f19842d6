/*
 * Splits a descriptor's bytes into lines. ReadLine searches the buffer first and calls FillOnce
 * only when it holds no newline, so buffered lines come back even under a done context. Skipping
 * an over-long line can span calls, so that state lives in the reader.
 */
#include "base/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace base {

const Error kLineTooLong("line too long");

bool LineReader::FillOnce(const ContextPtr& ctx, Error& err) {
  for (;;) {
    if (ctx && ctx->Done()) {
      err = ctx->Err();
      return false;
    }
    struct pollfd p {};
    p.fd = fd_;
    p.events = POLLIN;
    // Short waits, so a cancelled context is noticed promptly.
    int n = ::poll(&p, 1, ctx ? 100 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError("poll", errno);
      return false;
    }
    if (n == 0) continue;
    char chunk[64 << 10];
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = ErrnoError("read", errno);
      return false;
    }
    if (got == 0) {
      // Counts as success, so ReadLine can still return an unterminated last line.
      eof_ = true;
      return true;
    }
    buf_.append(chunk, static_cast<size_t>(got));
    return true;
  }
}

Result<std::string> LineReader::ReadLine(const ContextPtr& ctx) {
  size_t scanned = 0;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      // With a limit of 4, "abcdef" fails first; if "gh\nok\n" follows, "gh" is dropped here and
      // "ok" returned.
      if (skipping_) {
        skipping_ = false;
        scanned = 0;
        continue;
      }
      // The whole line has already left the buffer, so skipping_ stays unset.
      if (line.size() > max_) return Fail(kLineTooLong);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() > max_) {
      // Drop what we hold of an over-long line and skip to its end.
      buf_.clear();
      scanned = 0;
      if (!skipping_) {
        skipping_ = true;
        return Fail(kLineTooLong);
      }
    }
    scanned = buf_.size();
    if (eof_) {
      // A skipped line cut off by end of input was already reported, so only kEOF follows.
      if (buf_.empty() || skipping_) {
        buf_.clear();
        skipping_ = false;
        return Fail(kEOF);
      }
      std::string line = std::move(buf_);
      buf_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    Error err;
    if (!FillOnce(ctx, err)) return Fail(err);
  }
}

}  // namespace base
