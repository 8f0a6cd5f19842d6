// glob: file paths matching a pattern, newest first.
#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "harness/tools/file_tools.h"
#include "harness/tools/fs_walk.h"
#include "harness/tools/glob_match.h"

namespace qx::tools {

// Returned paths are relative to root. The walk runs on several workers, and the final sort makes
// the result independent of which worker found what.
base::Result<std::vector<GlobMatch>> FindGlob(const base::ContextPtr& ctx, const std::string& root,
                                              std::string_view pattern) {
  GlobPattern pat(pattern);
  const int threads = DefaultWalkThreads();
  // Each worker appends only to its own list, so the callback needs no lock.
  std::vector<std::vector<GlobMatch>> found(static_cast<size_t>(threads));
  WalkCallbacks cb;
  cb.visit = [&](const WalkEntry& e, int worker) {
    // Matching comes before the stat, so only matching entries cost a system call.
    if (!pat.Match(e.rel)) return false;
    struct stat st;
    if (!e.Stat(&st)) return false;  // vanished meanwhile
    found[static_cast<size_t>(worker)].push_back(GlobMatch{std::string(e.rel), st.st_mtim});
    return false;
  };
  auto walked = WalkTree(ctx, root, threads, cb);
  if (!walked) return base::Fail(walked.error());
  std::vector<GlobMatch> matches = std::move(found[0]);
  for (size_t t = 1; t < found.size(); ++t) {
    for (auto& m : found[t]) matches.push_back(std::move(m));
  }
  // Equal times fall back to the path, which keeps the order stable between runs.
  std::sort(matches.begin(), matches.end(), [](const GlobMatch& a, const GlobMatch& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.path < b.path;
  });
  return matches;
}

base::Result<Result> GlobTool(const FileToolDeps& deps, const base::ContextPtr& ctx,
                              std::string_view args) {
  std::string pattern, path;
  auto st = DecodeJSON(args, [&](const base::Json& j) -> base::Status {
    if (auto s = base::JsonGet(j, "pattern", pattern); !s) return s;
    return base::JsonGet(j, "path", path);
  });
  if (!st) return base::Fail(st.error());
  if (pattern.empty()) return base::Fail("pattern is required");
  // Without a path the search covers the workspace itself; a given path must first pass the read
  // check, whose resolved form becomes the root.
  std::string root = AbsPath(deps.workspace);
  if (!path.empty()) {
    auto r = deps.fs->CheckRead(path);
    if (!r) return base::Fail(r.error());
    root = std::move(*r);
  }
  auto found = FindGlob(ctx, root, pattern);
  if (!found) return base::Fail(found.error());
  const std::vector<GlobMatch>& m = *found;
  if (m.empty()) return TextResult("no files matched");

  // The count must not exceed the number of matches. No newline follows the last path, so the
  // saved list adds its own.
  auto join = [&](size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) s += '\n';
      s += m[i].path;
    }
    return s;
  };
  if (m.size() <= kGlobInline) {
    return TextResult(fmt::format("{}\n({} path{}, modification-time order)", join(m.size()),
                                  m.size(), m.size() == 1 ? "" : "s"));
  }
  // The artifact store is needed only for long results; short ones work without it.
  if (!deps.artifacts) return base::Fail(std::string(kArtifactsUnavailable));
  auto saved = deps.artifacts->Save("glob", join(m.size()) + "\n");
  if (!saved) return base::Fail(saved.error());
  // The 100 in the text is written out while the list is cut at kGlobInline, so change both
  // together.
  return TextResult(fmt::format(
      "{} paths matched (modification-time order); first 100:\n{}\n\nthe complete sorted list "
      "was saved to {}",
      m.size(), join(kGlobInline), *saved));
}

}  // namespace qx::tools
