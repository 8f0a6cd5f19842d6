// The chat's line history: the lines the user submitted, kept in the file
// `history` of the harness home, one line each, oldest first.
//
// Only the newest 500 lines are loaded and kept. The file is created with
// mode 0600 (a line may hold a pasted secret) and grows by one line per
// submission; once it holds more than 5,000 lines it is replaced atomically
// by the newest 500. File errors are ignored: the history then lives in
// memory only.
//
// A LineHistory is owned by the chat's UI thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::tui {

class LineHistory {
 public:
  static constexpr size_t kKeep = 500;
  static constexpr size_t kRewriteAbove = 5000;

  // dir: the folder of the file `history` (created when missing); empty
  // keeps the history in memory.
  explicit LineHistory(std::string dir = {});

  // Reads the file's non-empty lines and keeps the newest kKeep.
  void Load();
  // Ignores an empty line and one equal to the newest; otherwise appends
  // it (memory and file). Browsing starts again from the end.
  void Add(std::string_view line);

  // Browsing from the input line's text `current`: the text to show
  // instead, or nothing at either end. Leaving the end keeps `current` as
  // the draft that Down gives back.
  std::optional<std::string> Up(std::string_view current);
  std::optional<std::string> Down();

  const std::vector<std::string>& Items() const { return items_; }

 private:
  void Append(std::string_view line);

  std::string dir_;
  std::string path_;
  std::vector<std::string> items_;
  size_t idx_ = 0;
  std::string draft_;
  // Lines in the file, counted at load and per append.
  size_t file_lines_ = 0;
};

}  // namespace qx::tui
