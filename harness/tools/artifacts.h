// The harness's artifacts folder and the output spool of shell commands.
//
// Artifacts is a folder "kiv-artifacts-*" in the temporary folder (TMPDIR,
// else /tmp), made when the harness starts and removed with everything in it
// when the harness closes. Over-long tool results are written there as
// "<name>-<n>.txt", n counting from 1 across all names. The folder is opened
// once, when it is made, and every file is created and removed through that
// descriptor: the temporary folder is shared, and a command that puts a link
// in the folder's place cannot send output elsewhere. A save after such a
// swap fails rather than hand out a path that names another place.
//
// OutputSpool is what a shell command's combined output goes into: it keeps
// only the last `keep` bytes in memory and, once the stream outgrows that,
// writes the whole stream (from its first byte) to a new artifact file, so a
// command that prints gigabytes costs a bounded amount of memory and its full
// output is still on disk. Positions in the stream are absolute byte offsets
// from its start; readers ask for the bytes from an offset and get what is
// still kept.
//
// Thread safety: Artifacts may be used from any thread; Close may race with
// Save (a save after Close fails). An OutputSpool is guarded by its own
// mutex: one thread appends the command's output while others read it (and
// a job kill appends its marker).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "harness/tools/artifact_store.h"

namespace qx::tools {

// The inline tail of over-long outputs, and the bytes a spool keeps.
inline constexpr size_t kOutputTail = 65536;

class Artifacts : public ArtifactStore {
 public:
  // A new folder "kiv-artifacts-*" in TMPDIR (or /tmp).
  [[nodiscard]] static base::Result<std::shared_ptr<Artifacts>> New();
  // The same in `parent` (tests, benchmarks).
  [[nodiscard]] static base::Result<std::shared_ptr<Artifacts>> NewIn(const std::string& parent);

  // Removes the folder.
  ~Artifacts() override;
  Artifacts(const Artifacts&) = delete;
  Artifacts& operator=(const Artifacts&) = delete;

  // Writes `text` to "<name>-<n>.txt" (mode 0644) and returns its full path.
  // After Close: kArtifactsUnavailable.
  base::Result<std::string> Save(std::string_view name, std::string_view text) override;

  // Creates an empty "<name>-<n>.txt" (mode 0644) for streaming writes and
  // returns its descriptor (close-on-exec, owned by the caller) and path.
  struct File {
    int fd = -1;
    std::string path;
  };
  [[nodiscard]] base::Result<File> Create(std::string_view name);

  const std::string& Dir() const { return dir_; }

  // Removes a file this store made (a path it returned); others are left.
  void Remove(const std::string& path);

  // Removes the folder and everything in it. Idempotent.
  void Close();

 private:
  Artifacts(std::string dir, base::UniqueFd fd, const struct stat& st)
      : dir_(std::move(dir)), fd_(std::move(fd)), dev_(st.st_dev), ino_(st.st_ino) {}
  std::string NextName(std::string_view name);
  base::Status CheckPlaceLocked() const;

  const std::string dir_;
  base::UniqueFd fd_;  // the folder, O_PATH; reset by Close
  const dev_t dev_;
  const ino_t ino_;
  std::atomic<uint64_t> seq_{0};
  mutable std::shared_mutex mu_;  // shared while a file is made, exclusive to close
  bool closed_ = false;
};

class OutputSpool {
 public:
  // `store` may be null: the stream is then only kept in memory (its tail).
  // `name` names the artifact file ("bash").
  OutputSpool(std::shared_ptr<Artifacts> store, std::string name, size_t keep = kOutputTail);
  ~OutputSpool();
  OutputSpool(const OutputSpool&) = delete;
  OutputSpool& operator=(const OutputSpool&) = delete;

  void Append(std::string_view chunk);

  // Bytes appended so far: the offset of the stream's end.
  uint64_t Size() const;

  struct Slice {
    std::string bytes;   // the stream from `first` to `end`
    uint64_t first = 0;  // where `bytes` starts: the asked offset, or later
                         // when the bytes before it are no longer kept
    uint64_t end = 0;
    bool Cut(uint64_t from) const { return first > from; }
  };
  // The kept bytes from absolute offset `from` to the end.
  Slice ReadFrom(uint64_t from) const;
  // At most the last `n` bytes (n is capped by what is kept).
  std::string Tail(size_t n) const;

  // The artifact file with the whole stream; empty while the stream still
  // fits in memory, without a store, or after a failed write (the partial
  // file is removed).
  std::string Path() const;

  // Closes the artifact file (the stream is complete).
  void Finish();

 private:
  void SpillLocked();
  void WriteFileLocked(std::string_view data);
  void KeepLocked(std::string_view chunk);
  std::string CopyLocked(uint64_t from) const;

  const std::shared_ptr<Artifacts> store_;
  const std::string name_;
  const size_t keep_;

  mutable std::mutex mu_;
  std::string ring_;  // capacity keep_; ring_[pos % keep_] holds byte pos
  uint64_t size_ = 0;
  bool spilled_ = false;  // the file has been tried
  int fd_ = -1;
  std::string path_;
};

}  // namespace qx::tools
