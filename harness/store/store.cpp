#include "harness/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/files.h"

namespace qx::store {

using std::chrono::system_clock;

namespace {

constexpr std::string_view kPrefix = "session-";
constexpr std::string_view kSuffix = ".json";
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
// How many following seconds a new session may move on to when its own
// second is taken.
constexpr int kMaxNameTries = 3600;

bool Digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Moves `from` to `to` inside the folder `dir` unless `to` exists. False
// with errno EEXIST when it does. Where the file system cannot refuse a
// replacing rename, a hard link claims the name instead; where it has no
// hard links either, the check and the rename are two steps (only
// concurrent processes could then collide).
bool RenameNoReplace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
    ::unlinkat(dir, from.c_str(), 0);
    return true;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
  struct stat st;
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0;
}

// The sessions folder below the root, made when missing. Every folder below
// the root is opened without following links and must belong to this user:
// a command that replaced one with a link cannot send a save elsewhere.
base::Result<base::UniqueFd> OpenSessionsDir(const std::string& root, bool create) {
  return base::OpenOwnDir(root, ".kiv/sessions", create, kDirMode);
}

}  // namespace

std::string SessionFileName(system_clock::time_point t) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "session-%04d%02d%02d-%02d%02d%02d.json", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

system_clock::time_point ParseSessionTime(std::string_view name) {
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  if (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  // "YYYYMMDD-HHMMSS"
  if (name.size() != 15 || name[8] != '-' || !Digits(name.substr(0, 8)) ||
      !Digits(name.substr(9))) {
    return {};
  }
  int year = Number(name.substr(0, 4)), month = Number(name.substr(4, 2));
  int day = Number(name.substr(6, 2)), hour = Number(name.substr(9, 2));
  int minute = Number(name.substr(11, 2)), second = Number(name.substr(13, 2));
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return {};
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return {};
  return system_clock::from_time_t(secs);
}

Store::Store(std::string root, Clock now) : root_(std::move(root)), now_(std::move(now)) {}

std::string Store::Dir() const { return base::JoinPath(base::JoinPath(root_, ".kiv"), "sessions"); }

base::Result<std::string> Store::SaveSession(const std::vector<llm::Message>& messages) {
  std::lock_guard lock(mu_);
  const size_t len = EncodeSessionInto(buf_, messages, cache_key_);
  auto path = WriteLocked(std::string_view(buf_.data(), len));
  // A large room stays for the next save, unless the session has shrunk a
  // lot (after compaction, say): a fresh buffer of 20 MB faulted in again
  // cost five times the save. A small one is given back: kept, it would be
  // one more copy of the conversation for as long as the session runs, and
  // a chat saves after every turn.
  if (buf_.capacity() < kKeptSaveBuffer || buf_.capacity() / 8 > len) std::string().swap(buf_);
  return path;
}

base::Result<std::string> Store::WriteLocked(std::string_view data) {
  if (current_.empty()) {
    auto path = CreateFile(data);
    if (!path) return base::Fail(path.error());
    current_ = std::move(*path);
    return current_;
  }
  // The folder may have been removed under a running session: it is
  // opened (and made) again for every save.
  auto dir = OpenSessionsDir(root_, /*create=*/true);
  if (!dir) return base::Fail(dir.error());
  if (auto st =
          base::WriteFileAtomicAt(dir->get(), base::Basename(current_), data, kFileMode, Dir());
      !st) {
    return base::Fail(st.error());
  }
  return current_;
}

// The file is written whole under a private name first, then moved to the
// first free session name from the current second on, so a new session
// never replaces one that started in the same second.
base::Result<std::string> Store::CreateFile(std::string_view data) {
  const std::string dir = Dir();
  auto dfd = OpenSessionsDir(root_, /*create=*/true);
  if (!dfd) return base::Fail(dfd.error());
  const std::string pending = ".session-" + base::RandomHex(8) + ".tmp";
  if (auto st = base::WriteFileAtomicAt(dfd->get(), pending, data, kFileMode, dir); !st) {
    return base::Fail(st.error());
  }
  const system_clock::time_point start = now_ ? now_() : system_clock::now();
  for (int i = 0; i < kMaxNameTries; i++) {
    std::string name = SessionFileName(start + std::chrono::seconds(i));
    if (RenameNoReplace(dfd->get(), pending, name)) return base::JoinPath(dir, name);
    if (errno == EEXIST) continue;
    base::Error err = base::ErrnoError(
        "rename " + base::JoinPath(dir, pending) + " " + base::JoinPath(dir, name), errno);
    ::unlinkat(dfd->get(), pending.c_str(), 0);
    return base::Fail(err);
  }
  ::unlinkat(dfd->get(), pending.c_str(), 0);
  return base::Fail("no free session file name in " + dir);
}

void Store::ResetCurrent() {
  std::lock_guard lock(mu_);
  current_.clear();
}

void Store::SetCacheKey(std::string key) {
  std::lock_guard lock(mu_);
  cache_key_ = std::move(key);
}

std::string Store::CurrentPath() const {
  std::lock_guard lock(mu_);
  return current_;
}

namespace {

// Session files are never larger than this; a bigger one is refused
// rather than read.
constexpr uint64_t kMaxSessionFile = uint64_t{1} << 30;

// Decodes the whole text of a session file, read into memory: only a regular
// file is read, so a FIFO or a device fails at once instead of blocking.
template <typename Decode>
auto DecodeFile(int dir, const std::string& name, const std::string& shown, Decode&& decode)
    -> base::Result<decltype(decode(std::string_view()))> {
  auto fd = base::OpenRegularAt(dir, name, shown, /*follow=*/true, kMaxSessionFile, nullptr);
  if (!fd) return base::Fail(fd.error());
  auto text = base::ReadAllFd(fd->get(), shown, kMaxSessionFile);
  if (!text) return base::Fail(text.error());
  return decode(*text);
}

// The title of a listed session. The list shows only titles, and the title
// is the last user message: it is read from the file's end when the end
// holds it, else from the whole file.
base::Result<base::Result<std::string>> TitleAt(int dir, const std::string& name,
                                                const std::string& shown) {
  constexpr size_t kTail = 4096;
  struct stat st {};
  auto fd = base::OpenRegularAt(dir, name, shown, /*follow=*/true, kMaxSessionFile, &st);
  if (!fd) return base::Fail(fd.error());
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > 2 * kTail) {
    std::string tail(kTail, '\0');
    ssize_t n = ::pread(fd->get(), tail.data(), kTail, static_cast<off_t>(size - kTail));
    if (n == static_cast<ssize_t>(kTail)) {
      if (auto title = SessionTitleFromTail(tail)) return base::Result<std::string>(*title);
    }
  }
  auto text = base::ReadAllFd(fd->get(), shown, kMaxSessionFile);
  if (!text) return base::Fail(text.error());
  return DecodeSessionTitle(*text);
}

base::Result<SessionData> LoadAt(int dir, const std::string& name, const std::string& shown) {
  auto data =
      DecodeFile(dir, name, shown, [](std::string_view text) { return DecodeSession(text); });
  if (!data) {
    if (base::IsNotExist(data.error())) return SessionData{};
    return base::Fail(data.error());
  }
  if (!*data) {
    const base::Error& err = data->error();
    return base::Fail(base::WrapWithText(err, "解析会话 " + shown + ": " + err.Message()));
  }
  return std::move(**data);
}

}  // namespace

base::Result<SessionData> Store::LoadSessionFull(const std::string& path) {
  return LoadAt(AT_FDCWD, path, path);
}

base::Result<std::vector<std::string>> Store::SessionNames(int dir) const {
  std::vector<std::string> names;
  int rd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rd < 0) return base::Fail(base::PathError("open", Dir(), errno));
  DIR* d = ::fdopendir(rd);
  if (d == nullptr) {
    ::close(rd);
    return base::Fail(base::PathError("open", Dir(), errno));
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(kSuffix)) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<SessionData> Store::LatestSessionFull() const {
  auto latest = LatestReadableSession(1);
  if (!latest) return base::Fail(latest.error());
  if (!latest->unreadable.empty()) return base::Fail(latest->unreadable.front().second);
  return std::move(latest->data);
}

base::Result<Store::Latest> Store::LatestReadableSession(int max_tries) const {
  Latest out;
  auto dir = OpenSessionsDir(root_, /*create=*/false);
  if (!dir) {
    if (base::IsNotExist(dir.error())) return out;
    return base::Fail(dir.error());
  }
  auto names = SessionNames(dir->get());
  if (!names) return base::Fail(names.error());
  int tries = 0;
  for (auto it = names->rbegin(); it != names->rend() && tries < max_tries; ++it, ++tries) {
    std::string path = base::JoinPath(Dir(), *it);
    auto data = LoadAt(dir->get(), *it, path);
    if (!data) {
      out.unreadable.emplace_back(std::move(path), data.error());
      continue;
    }
    out.data = std::move(*data);
    out.path = std::move(path);
    break;
  }
  return out;
}

std::vector<SessionInfo> Store::ListSessions(int limit) const {
  std::vector<SessionInfo> out;
  auto dir = OpenSessionsDir(root_, /*create=*/false);
  if (!dir) return out;
  auto listed = SessionNames(dir->get());
  if (!listed) return out;
  std::vector<std::string>& names = *listed;
  std::reverse(names.begin(), names.end());
  if (limit > 0 && static_cast<size_t>(limit) < names.size())
    names.resize(static_cast<size_t>(limit));
  const std::string dir_path = Dir();
  out.reserve(names.size());
  for (std::string& name : names) {
    SessionInfo info;
    info.path = base::JoinPath(dir_path, name);
    auto title = TitleAt(dir->get(), name, info.path);
    if (!title) {
      info.error = title.error().Message();
    } else if (!*title) {
      info.error = title->error().Message();
    } else {
      info.title = std::move(**title);
    }
    if (info.title.empty()) info.title = name;
    info.when = ParseSessionTime(name);
    info.name = std::move(name);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace qx::store
