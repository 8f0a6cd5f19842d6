/*
 * Keeps submitted lines in memory and mirrors them to a file, with a cursor for browsing. Load
 * fills the list, Add extends it and hands the line to Append, and Up and Down move idx_, where
 * idx_ equal to the list's size means the unsent draft.
 */
#include "harness/tui/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"

namespace qx::tui {

LineHistory::LineHistory(std::string dir)
    : dir_(std::move(dir)), path_(dir_.empty() ? std::string() : base::JoinPath(dir_, "history")) {}

void LineHistory::Load() {
  items_.clear();
  file_lines_ = 0;
  if (!path_.empty()) {
    auto text = base::ReadFile(path_);
    if (text) {
      for (std::string& line : base::Split(*text, "\n")) {
        if (line.empty()) continue;
        // Counts lines that the trim below drops, since they still take space in the file.
        ++file_lines_;
        items_.push_back(std::move(line));
      }
      if (items_.size() > kKeep) items_.erase(items_.begin(), items_.end() - kKeep);
    }
  }
  idx_ = items_.size();
  draft_.clear();
}

void LineHistory::Add(std::string_view line) {
  if (!line.empty() && (items_.empty() || items_.back() != line)) {
    items_.emplace_back(line);
    if (items_.size() > kKeep) items_.erase(items_.begin());
    // Must follow the insertion, because a rewrite saves items_ and would otherwise lose this
    // line.
    Append(line);
  }
  idx_ = items_.size();
  draft_.clear();
}

void LineHistory::Append(std::string_view line) {
  if (path_.empty()) return;
  if (file_lines_ + 1 > kRewriteAbove) {
    // Rewritten whole with what is kept, so a long-lived history file
    // stays small and its old lines do not linger on disk.
    std::string all;
    for (const std::string& l : items_) all += l + "\n";
    // On failure the count stays high, so the next Add tries the rewrite again.
    if (base::WriteFileAtomic(path_, all, 0600)) file_lines_ = items_.size();
    return;
  }
  (void)base::MkdirAll(dir_, 0755);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // A file left readable by others from before is closed to them now.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  std::string data(line);
  data += '\n';
  if (::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size())) ++file_lines_;
  ::close(fd);
}

std::optional<std::string> LineHistory::Up(std::string_view current) {
  if (idx_ == 0) return std::nullopt;
  // Saved only when leaving the end; further steps up would overwrite the draft with a history
  // line.
  if (idx_ == items_.size()) draft_ = std::string(current);
  --idx_;
  return items_[idx_];
}

std::optional<std::string> LineHistory::Down() {
  if (idx_ >= items_.size()) return std::nullopt;
  ++idx_;
  return idx_ == items_.size() ? draft_ : items_[idx_];
}

}  // namespace qx::tui
