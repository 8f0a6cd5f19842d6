// read, write and edit, and the registration of the file tools.
#include "harness/tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace qx::tools {
namespace {

// The line cut to kReadMaxLineRunes code points, then "…".
void AppendShownLine(std::string& out, std::string_view line) {
  if (line.size() <= kReadMaxLineRunes) {
    out += line;
    return;
  }
  size_t pos = 0, runes = 0;
  while (pos < line.size() && runes < kReadMaxLineRunes) {
    pos += base::DecodeRune(line.substr(pos)).second;
    ++runes;
  }
  out += line.substr(0, pos);
  if (pos < line.size()) out += "\xE2\x80\xA6";
}

// Whatever the file's size, a read takes only what it shows: lines are
// counted as the file streams past, and a shown line keeps at most this many
// bytes (enough for kReadMaxLineRunes code points and the sign of more).
constexpr size_t kReadLineKeep = kReadMaxLineRunes * 4 + 1;
constexpr size_t kReadChunk = 256 << 10;

// The folder of a checked real path, held without following any link, and
// the file's name in it: what happens next is relative to the descriptor,
// so a link swapped after the check changes nothing.
struct HeldFile {
  base::UniqueFd dir;
  std::string dir_path;
  std::string name;
};

base::Result<HeldFile> HoldFolder(const FsTarget& t, bool create) {
  HeldFile h;
  h.dir_path = base::Dirname(t.real);
  h.name = base::Basename(t.real);
  auto fd = base::OpenDirNoFollow(h.dir_path, create, 0755);
  if (!fd) {
    if (base::IsNotExist(fd.error()))
      return base::Fail(base::PathError("open", t.resolved, ENOENT));
    return base::Fail(fd.error());
  }
  // No link was followed, so this is the folder that stood at the judged
  // path when it was opened; its own path tells whether it was moved since.
  if (std::string now = base::FdPath(fd->get()); !now.empty() && now != h.dir_path) {
    return base::Fail(t.resolved + ": the folder moved while it was checked (now " +
                      base::Quote(now) + "); try again");
  }
  h.dir = std::move(*fd);
  return h;
}

// Replaces `name` in the held folder atomically with `data`, keeping an
// existing file's mode (and, where the process may, its owner); a new file
// gets 0644. `old` is the current file's status when the caller has it.
base::Status ReplaceHeld(const HeldFile& h, const FsTarget& t, std::string_view data,
                         const struct stat* old) {
  struct stat st;
  bool existed = old != nullptr;
  if (old != nullptr) {
    st = *old;
  } else if (::fstatat(h.dir.get(), h.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    existed = true;
    if (S_ISLNK(st.st_mode)) {
      // The check resolved every link; one here was planted since.
      return base::Fail(t.resolved + ": became a symbolic link while it was checked; try again");
    }
  }
  mode_t mode = existed ? (st.st_mode & 07777) : 0644;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    uid = st.st_uid;
    gid = st.st_gid;
  }
  return base::WriteFileAtomicAt(h.dir.get(), h.name, data, mode, h.dir_path, uid, gid);
}

// Opens the held file for reading: never blocks, refuses what is not a
// regular file. `st` gets its status (the mode is set even on a refusal).
base::Result<base::UniqueFd> OpenHeld(const HeldFile& h, const FsTarget& t, uint64_t max_size,
                                      struct stat* st) {
  st->st_mode = 0;
  return base::OpenRegularAt(h.dir.get(), h.name, t.resolved, /*follow=*/false, max_size, st);
}

struct ReadWindow {
  std::string body;  // the shown lines, numbered
  long long total = 0;
};

// Streams the file, keeping only lines offset..offset+limit-1 (each cut to
// kReadLineKeep bytes) and counting the rest. Holes in a sparse file hold
// only zero bytes, no line ends: while no line is being kept they are
// skipped, not read.
base::Result<ReadWindow> StreamLines(const base::ContextPtr& ctx, int fd, const std::string& shown,
                                     off_t size, long long offset, long long limit) {
  ReadWindow w;
  const long long last_wanted = offset + limit - 1;
  std::string buf(kReadChunk, '\0');
  std::string line;
  long long n = 1;       // the number of the line being read
  bool partial = false;  // bytes after the last newline
  off_t pos = 0;
  auto emit = [&] {
    w.body += fmt::format("{}\t", n);
    AppendShownLine(w.body, line);
    w.body += '\n';
    line.clear();
  };
  auto keeping = [&] { return n >= offset && n <= last_wanted && line.size() < kReadLineKeep; };
  while (true) {
    if (ctx && ctx->Done()) return base::Fail(ctx->Err());
    if (!keeping()) {
      off_t data = ::lseek(fd, pos, SEEK_DATA);
      if (data < 0 && errno == ENXIO) {
        // Only a hole (or nothing) is left.
        if (pos < size) partial = true;
        break;
      }
      if (data > pos) {
        partial = true;
        pos = data;
      }
    }
    ssize_t got = ::pread(fd, buf.data(), buf.size(), pos);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", shown, errno));
    }
    if (got == 0) break;
    pos += got;
    const char* p = buf.data();
    const char* end = p + got;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl != nullptr ? nl : end;
      if (keeping()) {
        line.append(p, std::min(static_cast<size_t>(stop - p), kReadLineKeep - line.size()));
      }
      if (nl == nullptr) {
        partial = true;
        break;
      }
      if (n >= offset && n <= last_wanted) emit();
      partial = false;
      ++n;
      p = nl + 1;
    }
  }
  w.total = n - 1;
  if (partial) {
    ++w.total;
    if (n >= offset && n <= last_wanted) emit();
  }
  return w;
}

}  // namespace

base::Result<Result> ReadTool(const FileToolDeps& deps, const base::ContextPtr& ctx,
                              std::string_view args) {
  std::string file_path;
  long long offset = 0, limit = 0;
  auto st = DecodeJSON(args, [&](const base::Json& j) -> base::Status {
    if (auto s = base::JsonGet(j, "file_path", file_path); !s) return s;
    if (auto s = base::JsonGet(j, "offset", offset); !s) return s;
    return base::JsonGet(j, "limit", limit);
  });
  if (!st) return base::Fail(st.error());
  if (file_path.empty()) return base::Fail("file_path is required");
  if (offset < 1) offset = 1;
  if (limit < 1) limit = kReadDefaultLimit;
  if (limit > kReadMaxLimit) limit = kReadMaxLimit;

  auto target = deps.fs->CheckReadTarget(file_path);
  if (!target) return base::Fail(target.error());
  if (deps.after_check) deps.after_check();
  auto held = HoldFolder(*target, /*create=*/false);
  if (!held) return base::Fail(held.error());
  struct stat fst;
  auto fd = OpenHeld(*held, *target, UINT64_MAX, &fst);
  if (!fd) {
    if (S_ISDIR(fst.st_mode)) {
      return base::Fail(base::Quote(file_path) + " is a directory; use glob to discover files");
    }
    return base::Fail(fd.error());
  }
  auto w = StreamLines(ctx, fd->get(), target->resolved, fst.st_size, offset, limit);
  if (!w) return base::Fail(w.error());
  const long long total = w->total;
  if (offset > total) {
    return TextResult(fmt::format("(offset {} beyond end of file, {} lines total)", offset, total));
  }
  const long long last = std::min(total, offset + limit - 1);
  std::string out =
      fmt::format("{} ({} lines total, showing {}-{}):\n", file_path, total, offset, last);
  out += w->body;
  if (last < total) {
    out += fmt::format("({} more lines below; continue with offset={})", total - last, last + 1);
  }
  deps.fs->MarkRead(target->resolved);
  return TextResult(std::move(out));
}

base::Result<Result> WriteTool(const FileToolDeps& deps, const base::ContextPtr&,
                               std::string_view args) {
  std::string file_path, content, perms, justification;
  auto st = DecodeJSON(args, [&](const base::Json& j) -> base::Status {
    if (auto s = base::JsonGet(j, "file_path", file_path); !s) return s;
    if (auto s = base::JsonGet(j, "content", content); !s) return s;
    if (auto s = base::JsonGet(j, "sandbox_permissions", perms); !s) return s;
    return base::JsonGet(j, "justification", justification);
  });
  if (!st) return base::Fail(st.error());
  if (file_path.empty()) return base::Fail("file_path is required");
  auto target = deps.fs->AuthorizeWrite("write", file_path, perms, justification);
  if (!target) return base::Fail(target.error());
  if (deps.after_check) deps.after_check();
  // A link is written through: the real path is the file the link reached
  // when it was checked.
  auto held = HoldFolder(*target, /*create=*/true);
  if (!held) return base::Fail(held.error());
  if (auto done = ReplaceHeld(*held, *target, content, nullptr); !done) {
    return base::Fail(done.error());
  }
  deps.fs->MarkWritten(target->resolved);
  return TextResult(fmt::format("wrote {} bytes to {}", content.size(), file_path));
}

base::Result<Result> EditTool(const FileToolDeps& deps, const base::ContextPtr&,
                              std::string_view args) {
  std::string file_path, old_string, new_string, perms, justification;
  bool replace_all = false;
  auto st = DecodeJSON(args, [&](const base::Json& j) -> base::Status {
    if (auto s = base::JsonGet(j, "file_path", file_path); !s) return s;
    if (auto s = base::JsonGet(j, "old_string", old_string); !s) return s;
    if (auto s = base::JsonGet(j, "new_string", new_string); !s) return s;
    if (auto s = base::JsonGet(j, "replace_all", replace_all); !s) return s;
    if (auto s = base::JsonGet(j, "sandbox_permissions", perms); !s) return s;
    return base::JsonGet(j, "justification", justification);
  });
  if (!st) return base::Fail(st.error());
  if (file_path.empty()) return base::Fail("file_path is required");
  if (old_string.empty()) {
    return base::Fail(
        "old_string is required (use new_string=\"\" deletion with a non-empty old_string)");
  }
  auto target = deps.fs->AuthorizeWrite("edit", file_path, perms, justification);
  if (!target) return base::Fail(target.error());
  if (deps.after_check) deps.after_check();
  auto held = HoldFolder(*target, /*create=*/false);
  if (!held) return base::Fail(held.error());
  // The file is read through the descriptor that was checked, and its
  // status gives the mode and owner the new file keeps.
  struct stat fst;
  auto fd = OpenHeld(*held, *target, kEditMaxFileSize, &fst);
  if (!fd) return base::Fail(fd.error());
  auto data = base::ReadAllFd(fd->get(), target->resolved, kEditMaxFileSize);
  if (!data) return base::Fail(data.error());
  *fd = base::UniqueFd();  // closed before the file is replaced

  size_t count = 0;
  for (size_t p = data->find(old_string); p != std::string::npos;
       p = data->find(old_string, p + old_string.size())) {
    ++count;
  }
  if (count == 0) return base::Fail("old_string not found in " + file_path);
  if (count > 1 && !replace_all) {
    return base::Fail(
        fmt::format("old_string appears {} times in {}; provide a more specific old_string or set "
                    "replace_all=true",
                    count, file_path));
  }
  std::string out;
  out.reserve(data->size() + count * new_string.size());
  size_t from = 0;
  for (size_t p = data->find(old_string); p != std::string::npos;
       p = data->find(old_string, p + old_string.size())) {
    out.append(*data, from, p - from);
    out += new_string;
    from = p + old_string.size();
  }
  out.append(*data, from, std::string::npos);

  if (auto done = ReplaceHeld(*held, *target, out, &fst); !done) return base::Fail(done.error());
  deps.fs->MarkWritten(target->resolved);
  return TextResult(
      fmt::format("edited {} ({} replacement{})", file_path, count, count == 1 ? "" : "s"));
}

void RegisterFileTools(Registry& registry, const FileToolDeps& deps) {
  auto bind = [&deps](auto fn) -> Handler {
    return [deps, fn](const base::ContextPtr& ctx, std::string_view args) {
      return fn(deps, ctx, args);
    };
  };
  registry.Register("read", bind(ReadTool));
  registry.Register("write", bind(WriteTool));
  registry.Register("edit", bind(EditTool));
  registry.Register("glob", bind(GlobTool));
  registry.Register("grep", bind(GrepTool));
}

}  // namespace qx::tools
