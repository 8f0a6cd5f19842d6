// The session store: saves an agent's conversation as a JSON file under
// <root>/.kiv/sessions so it can be resumed later, lists saved sessions with
// a title and a time, and loads the newest one.
//
// Files are named "session-YYYYMMDD-HHMMSS.json" from the local time of the
// session's first save, so name order is time order. A session that starts
// while that name is taken (another session began in the same second) takes
// the next free second instead of overwriting it; the name is claimed with a
// rename that refuses to replace, so two processes cannot take the same one.
//
// Each harness owns one Store. SaveSession, ResetCurrent and SetCacheKey
// may be called from any thread; they are serialised by the store's lock.
// Readers (LoadSessionFull, LatestSessionFull, ListSessions) take no lock:
// files are only ever replaced whole by an atomic rename.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "harness/llm/message.h"
#include "harness/store/session_file.h"

namespace qx::store {

struct SessionInfo {
  std::string name;  // file name
  std::string path;
  std::string title;  // from the last user message, else the file name
  // The start time parsed from the name as local time; the epoch (the
  // default value) when the name does not parse.
  std::chrono::system_clock::time_point when{};
  // Why the file could not be read or decoded; empty when it could.
  std::string error;

  bool HasTime() const { return when != std::chrono::system_clock::time_point{}; }
};

class Store {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `now` names new files; the system clock when empty (tests pass their own).
  explicit Store(std::string root, Clock now = nullptr);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Root() const { return root_; }
  // <root>/.kiv/sessions
  std::string Dir() const;

  // Writes the conversation: rewrites the current file, or starts a new one
  // (folder created with mode 0755) and makes it current. Files have mode
  // 0644. A failed first write leaves no current file. Returns the path.
  base::Result<std::string> SaveSession(const std::vector<llm::Message>& messages);

  // Forgets the current file: the next save starts a new one.
  void ResetCurrent();
  // The prompt-cache key written by later saves.
  void SetCacheKey(std::string key);
  // The current file, empty before the first save and after a reset.
  std::string CurrentPath() const;

  // A missing file gives empty data and no error; text that does not parse
  // gives "解析会话 <path>: <cause>"; other read errors are returned as is.
  // Only a regular file of at most 1 GiB is read: a FIFO or a
  // device fails at once instead of blocking.
  static base::Result<SessionData> LoadSessionFull(const std::string& path);
  // The newest session (by name), or empty data when there is none; an
  // unreadable newest file is an error.
  base::Result<SessionData> LatestSessionFull() const;

  struct Latest {
    SessionData data;  // empty when no file could be read
    std::string path;  // the file it came from; empty when none
    // Newer files that could not be read, newest first: path and error.
    std::vector<std::pair<std::string, base::Error>> unreadable;
  };
  // The newest session that can be read, trying at most `max_tries` files
  // from the newest down, and the newer ones it had to pass over. The
  // sessions folder is opened as for a save: a link there is an error.
  base::Result<Latest> LatestReadableSession(int max_tries) const;

  // Sessions newest first; limit <= 0 means all. Files that cannot be read
  // are listed too, titled by their name, with the error.
  std::vector<SessionInfo> ListSessions(int limit) const;

 private:
  // Names of the session files in the held sessions folder (not folders,
  // ending in ".json"), ascending.
  base::Result<std::vector<std::string>> SessionNames(int dir) const;
  // Rewrites the current file or creates one; called with mu_ held.
  base::Result<std::string> WriteLocked(std::string_view data);
  base::Result<std::string> CreateFile(std::string_view data);

  const std::string root_;
  const Clock now_;

  mutable std::mutex mu_;
  std::string current_;
  std::string cache_key_;
  // The text of the last save when it is large (at least kKeptSaveBuffer):
  // its room is reused by the next one, which spares a fresh allocation
  // (and its page faults) for every save.
  static constexpr size_t kKeptSaveBuffer = size_t{8} << 20;
  std::string buf_;
};

// "session-YYYYMMDD-HHMMSS.json" for the local time of t.
std::string SessionFileName(std::chrono::system_clock::time_point t);
// The local time in such a name, or the epoch when it does not parse.
std::chrono::system_clock::time_point ParseSessionTime(std::string_view name);

}  // namespace qx::store
