// The whole text of a file, for reading session files.
//
// Files of 1 MB and more are mapped rather than read: no copy, and no fresh
// buffer of the file's size to fault in, which on this kind of machine costs
// as much again as decoding a session. A mapped file that another program
// cuts short, though, makes the next read of a page past its new end raise
// SIGBUS, which would kill the process. So mapped views are guarded: a
// process-wide SIGBUS handler, installed on first use, maps zero pages over
// the rest of a guarded view whose page went away and marks the view; any
// other SIGBUS goes on to the handler that was there before (or takes the
// default action). After reading a view, a caller asks Truncated(): true
// means what it read was not the file, and it reads the file again with
// Read, which copies.
//
// A FileText is used by one thread at a time, though its view may be read
// by several at once (the handler covers a fault on any thread); any number
// may exist at once in different threads (views beyond the guard's 16 slots
// are read instead of mapped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qx::store {

// Session files are never larger than this; a bigger one is refused
// rather than read.
inline constexpr uint64_t kMaxFileText = uint64_t{1} << 30;

class FileText {
 public:
  // Maps a large file (guarded) or reads a small one. Only a regular file
  // of at most kMaxFileText bytes is read: a FIFO, a device or a huge file
  // is refused at once, without blocking. A missing file passes
  // base::IsNotExist.
  static base::Result<FileText> Open(const std::string& path);
  // Reads the file into memory, never mapping it; the same checks.
  static base::Result<FileText> Read(const std::string& path);
  // The same for `name` in the folder held by `dir`; `shown` names the file
  // in errors.
  static base::Result<FileText> OpenAt(int dir, const std::string& name, const std::string& shown);
  static base::Result<FileText> ReadAt(int dir, const std::string& name, const std::string& shown);

  FileText(FileText&& other) noexcept;
  FileText& operator=(FileText&&) = delete;
  FileText(const FileText&) = delete;
  ~FileText();

  std::string_view View() const { return view_; }
  // Whether pages of a mapped view were lost to the file being cut short
  // (they read as zeros from then on).
  bool Truncated() const;

 private:
  FileText() = default;
  // The whole text of an open regular file, read into memory.
  static base::Result<FileText> ReadFd(int fd, const std::string& shown);

  std::string read_;
  void* map_ = nullptr;
  size_t map_len_ = 0;
  int slot_ = -1;  // guard slot of a mapped view
  std::string_view view_;
};

}  // namespace qx::store
