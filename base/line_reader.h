// Reads lines from a file descriptor (standard input, usually) with a limit
// on their length and a context that can end a wait.
//
// One reader per descriptor: it buffers what it has read past the current
// line. Not thread-safe; callers serialise their reads.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace base {

inline constexpr size_t kDefaultMaxLine = 4 << 20;

// The error of a line longer than the limit; the rest of that line is
// skipped, so the next read starts on the following line.
extern const Error kLineTooLong;

class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = kDefaultMaxLine) : fd_(fd), max_(max_line) {}

  // The next line without its "\n" (and a "\r" before it). A last line
  // without a newline is returned as is; after it comes kEOF. A done context
  // fails with its error; the partial line stays buffered.
  Result<std::string> ReadLine(const ContextPtr& ctx);

 private:
  bool FillOnce(const ContextPtr& ctx, Error& err);

  int fd_;
  size_t max_;
  std::string buf_;
  bool eof_ = false;
  bool skipping_ = false;
};

}  // namespace base
