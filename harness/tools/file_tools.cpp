// read, write and edit, and the registration of the file tools.
#include "harness/tools/file_tools.h"

#include <sys/stat.h>
#include <unistd.h>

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

// Where the content goes: a link is written through to the file it points
// at (the same place the policy judged).
std::string WriteTarget(const std::string& resolved) { return RealPath(resolved); }

// Replaces `target` atomically with `data`, keeping an existing file's mode
// (and, where the process may, its owner); a new file gets 0644.
base::Status ReplaceFile(const std::string& target, std::string_view data) {
  struct stat st;
  const bool existed = ::stat(target.c_str(), &st) == 0;
  mode_t mode = existed ? (st.st_mode & 07777) : 0644;
  auto done = base::WriteFileAtomic(target, data, mode);
  if (!done) return done;
  if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Only root can hand a file back to its owner; others keep their own.
    (void)!::chown(target.c_str(), st.st_uid, st.st_gid);
  }
  return base::Ok();
}

}  // namespace

base::Result<Result> ReadTool(const FileToolDeps& deps, const base::ContextPtr&,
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

  auto resolved = deps.fs->CheckRead(file_path);
  if (!resolved) return base::Fail(resolved.error());
  if (base::IsDir(*resolved)) {
    return base::Fail(base::Quote(file_path) + " is a directory; use glob to discover files");
  }
  auto data = base::ReadFile(*resolved);
  if (!data) return base::Fail(data.error());
  std::string_view text = *data;

  // Lines are the pieces between "\n"; a final newline does not start
  // another one, and "\r" stays part of its line.
  long long total = 0;
  for (char c : text) total += c == '\n';
  if (!text.empty() && text.back() != '\n') ++total;
  if (offset > total) {
    return TextResult(fmt::format("(offset {} beyond end of file, {} lines total)", offset, total));
  }
  const long long last = std::min(total, offset + limit - 1);
  std::string out =
      fmt::format("{} ({} lines total, showing {}-{}):\n", file_path, total, offset, last);
  size_t pos = 0;
  for (long long n = 1; n <= last; ++n) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (n < offset) continue;
    out += fmt::format("{}\t", n);
    AppendShownLine(out, line);
    out += '\n';
  }
  if (last < total) {
    out += fmt::format("({} more lines below; continue with offset={})", total - last, last + 1);
  }
  deps.fs->MarkRead(*resolved);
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
  auto resolved = deps.fs->AuthorizeWrite("write", file_path, perms, justification);
  if (!resolved) return base::Fail(resolved.error());
  std::string target = WriteTarget(*resolved);
  if (auto made = base::MkdirAll(base::Dirname(target), 0755); !made) {
    return base::Fail(made.error());
  }
  if (auto done = ReplaceFile(target, content); !done) return base::Fail(done.error());
  deps.fs->MarkWritten(*resolved);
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
  auto resolved = deps.fs->AuthorizeWrite("edit", file_path, perms, justification);
  if (!resolved) return base::Fail(resolved.error());
  auto data = base::ReadFile(*resolved);
  if (!data) return base::Fail(data.error());

  size_t count = 0;
  for (size_t p = data->find(old_string); p != std::string::npos;
       p = data->find(old_string, p + old_string.size())) {
    ++count;
  }
  if (count == 0) return base::Fail("old_string not found in " + file_path);
  if (count > 1 && !replace_all) {
    return base::Fail(fmt::format(
        "old_string appears {} times in {}; provide a more specific old_string or set "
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

  if (auto done = ReplaceFile(WriteTarget(*resolved), out); !done) {
    return base::Fail(done.error());
  }
  deps.fs->MarkWritten(*resolved);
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
