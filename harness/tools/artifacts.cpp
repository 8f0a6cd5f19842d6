#include "harness/tools/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"

namespace qx::tools {

// ---- Artifacts -------------------------------------------------------------

base::Result<std::shared_ptr<Artifacts>> Artifacts::New() {
  const char* tmp = ::getenv("TMPDIR");
  return NewIn(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
}

base::Result<std::shared_ptr<Artifacts>> Artifacts::NewIn(const std::string& parent) {
  std::string tmpl = base::JoinPath(parent, "kiv-artifacts-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Fail(base::ErrnoError("mkdir " + tmpl, errno));
  }
  // Held from now on: every file is made and removed through this
  // descriptor, so a link put in the folder's place later leads nowhere.
  base::UniqueFd fd(::open(tmpl.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    // Swapped between mkdtemp and the open: not ours.
    return base::Fail("artifacts folder " + tmpl + " was replaced as it was made");
  }
  return std::shared_ptr<Artifacts>(new Artifacts(std::move(tmpl), std::move(fd), st));
}

Artifacts::~Artifacts() { Close(); }

std::string Artifacts::NextName(std::string_view name) {
  uint64_t n = seq_.fetch_add(1) + 1;
  return fmt::format("{}-{}.txt", name, n);
}

base::Status Artifacts::CheckPlaceLocked() const {
  // Files are made in the held folder whatever its path names now; the path
  // handed out must name it too, or it would show the model something else.
  struct stat st;
  if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != dev_ ||
      st.st_ino != ino_) {
    return base::Fail("artifacts folder " + dir_ + " was moved or replaced; not saving there");
  }
  return base::Ok();
}

base::Result<std::string> Artifacts::Save(std::string_view name, std::string_view text) {
  std::shared_lock lock(mu_);
  if (closed_) return base::Fail(std::string(kArtifactsUnavailable));
  if (auto ok = CheckPlaceLocked(); !ok) return base::Fail(ok.error());
  std::string file = NextName(name);
  if (auto st = base::WriteFileAtomicAt(fd_.get(), file, text, 0644, dir_); !st) {
    return base::Fail(st.error());
  }
  return base::JoinPath(dir_, file);
}

base::Result<Artifacts::File> Artifacts::Create(std::string_view name) {
  std::shared_lock lock(mu_);
  if (closed_) return base::Fail(std::string(kArtifactsUnavailable));
  if (auto ok = CheckPlaceLocked(); !ok) return base::Fail(ok.error());
  std::string file = NextName(name);
  File f;
  f.path = base::JoinPath(dir_, file);
  f.fd =
      ::openat(fd_.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (f.fd < 0) return base::Fail(base::ErrnoError("open " + f.path, errno));
  // The umask may have narrowed the mode.
  (void)::fchmod(f.fd, 0644);
  return f;
}

void Artifacts::Remove(const std::string& path) {
  std::shared_lock lock(mu_);
  if (closed_ || base::Dirname(path) != dir_) return;
  ::unlinkat(fd_.get(), base::Basename(path).c_str(), 0);
}

void Artifacts::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  // The contents go through the descriptor; the folder itself by its name
  // only while that still names it (rmdir never follows a link anyway).
  (void)base::RemoveContentsAt(fd_.get());
  struct stat st;
  if (::lstat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::rmdir(dir_.c_str());
  }
  fd_ = base::UniqueFd();
}

// ---- OutputSpool -----------------------------------------------------------

OutputSpool::OutputSpool(std::shared_ptr<Artifacts> store, std::string name, size_t keep)
    : store_(std::move(store)), name_(std::move(name)), keep_(std::max<size_t>(keep, 1)) {}

OutputSpool::~OutputSpool() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputSpool::Append(std::string_view chunk) {
  if (chunk.empty()) return;
  std::lock_guard lock(mu_);
  if (!spilled_ && size_ + chunk.size() > keep_) SpillLocked();
  if (fd_ >= 0) WriteFileLocked(chunk);
  KeepLocked(chunk);
  size_ += chunk.size();
}

// The stream no longer fits in memory: everything so far (still all in the
// ring, in order) goes to a new file, and every later chunk after it.
void OutputSpool::SpillLocked() {
  spilled_ = true;
  if (!store_) return;
  auto file = store_->Create(name_);
  if (!file) return;
  fd_ = file->fd;
  path_ = std::move(file->path);
  WriteFileLocked(std::string_view(ring_).substr(0, static_cast<size_t>(size_)));
}

void OutputSpool::WriteFileLocked(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An incomplete copy is worse than none: the caller then shows only
      // the tail, without pointing at a file.
      ::close(fd_);
      fd_ = -1;
      store_->Remove(path_);
      path_.clear();
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Byte `pos` of the stream lives at ring_[pos % keep_]. While the stream
// fits, the ring is just the stream (and allocated only as far as needed).
void OutputSpool::KeepLocked(std::string_view chunk) {
  if (size_ + chunk.size() <= keep_) {
    ring_.append(chunk);
    return;
  }
  if (ring_.size() < keep_) ring_.resize(keep_);
  uint64_t pos = size_;
  if (chunk.size() > keep_) {
    pos += chunk.size() - keep_;
    chunk.remove_prefix(chunk.size() - keep_);
  }
  size_t at = static_cast<size_t>(pos % keep_);
  size_t first = std::min(chunk.size(), keep_ - at);
  std::memcpy(ring_.data() + at, chunk.data(), first);
  std::memcpy(ring_.data(), chunk.data() + first, chunk.size() - first);
}

std::string OutputSpool::CopyLocked(uint64_t from) const {
  uint64_t kept_from = size_ > keep_ ? size_ - keep_ : 0;
  from = std::clamp(from, kept_from, size_);
  std::string out(static_cast<size_t>(size_ - from), '\0');
  if (out.empty()) return out;
  size_t at = static_cast<size_t>(from % keep_);
  size_t first = std::min(out.size(), keep_ - at);
  std::memcpy(out.data(), ring_.data() + at, first);
  std::memcpy(out.data() + first, ring_.data(), out.size() - first);
  return out;
}

uint64_t OutputSpool::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

OutputSpool::Slice OutputSpool::ReadFrom(uint64_t from) const {
  std::lock_guard lock(mu_);
  Slice s;
  s.bytes = CopyLocked(from);
  s.end = size_;
  s.first = size_ - s.bytes.size();
  return s;
}

std::string OutputSpool::Tail(size_t n) const {
  std::lock_guard lock(mu_);
  return CopyLocked(size_ > n ? size_ - n : 0);
}

std::string OutputSpool::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

void OutputSpool::Finish() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    if (::close(fd_) != 0) {
      store_->Remove(path_);
      path_.clear();
    }
    fd_ = -1;
  }
}

}  // namespace qx::tools
