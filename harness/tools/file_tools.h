// The file tools: read, write, edit, glob and grep.
//
// They share the harness workspace, its FsPolicy (every path passes it) and
// the artifacts store that keeps over-long glob and grep results. Each
// handler decodes its JSON argument text and returns a text result or an
// error; the registry turns an error into the tool's error result.
//
// write and edit replace a file atomically: the new content goes to a
// temporary file beside the target, takes the target's mode, and is renamed
// over it, so a crash or a full disk never leaves a torn file. A symbolic
// link is written through: the file it points at is replaced.
//
// Every path is resolved once, by the policy check; read, write and edit
// then open the checked file's folder without following any link and work
// relative to that descriptor, so a link swapped between the check and the
// use (by a background command, say) cannot send them elsewhere. read takes
// only what it shows: it streams the file, counting lines, and refuses
// anything that is not a regular file (a FIFO, a device) without blocking.
//
// Thread safety: the handlers may run on several threads at once (read,
// glob and grep run in parallel); they share only the policy and the store,
// which are thread-safe. grep uses a few worker threads of its own for large
// trees and joins them before it returns.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/artifact_store.h"
#include "harness/tools/fspolicy.h"
#include "harness/tools/registry.h"
#include "harness/tools/result.h"

namespace qx::tools {

struct FileToolDeps {
  std::string workspace;
  std::shared_ptr<FsPolicy> fs;
  // May be null: an over-long result then fails with kArtifactsUnavailable.
  std::shared_ptr<ArtifactStore> artifacts;
  // Tests only: runs between the policy check and the open of read, write
  // and edit, where a test swaps a link.
  std::function<void()> after_check;
};

// Registers read, write, edit, glob and grep.
void RegisterFileTools(Registry& registry, const FileToolDeps& deps);

// The handlers, for callers that run a tool without a registry.
base::Result<Result> ReadTool(const FileToolDeps& deps, const base::ContextPtr& ctx,
                              std::string_view args);
base::Result<Result> WriteTool(const FileToolDeps& deps, const base::ContextPtr& ctx,
                               std::string_view args);
base::Result<Result> EditTool(const FileToolDeps& deps, const base::ContextPtr& ctx,
                              std::string_view args);
base::Result<Result> GlobTool(const FileToolDeps& deps, const base::ContextPtr& ctx,
                              std::string_view args);
base::Result<Result> GrepTool(const FileToolDeps& deps, const base::ContextPtr& ctx,
                              std::string_view args);

// Limits.
inline constexpr int kReadDefaultLimit = 2000;
inline constexpr int kReadMaxLimit = 5000;
inline constexpr size_t kReadMaxLineRunes = 2000;
// edit holds the whole file (and its new text) in memory.
inline constexpr uint64_t kEditMaxFileSize = uint64_t{1} << 30;
inline constexpr size_t kGlobInline = 100;
inline constexpr size_t kGrepInline = 250;
inline constexpr size_t kGrepMaxFileSize = 8 << 20;
inline constexpr size_t kGrepBinaryProbe = 1 << 20;

// ---- The searches behind glob and grep ----

struct GlobMatch {
  std::string path;  // relative to the root
  struct timespec mtime;
};

// Every non-folder entry below `root` (absolute) whose relative path matches
// `pattern`, newest first, equal times by path.
base::Result<std::vector<GlobMatch>> FindGlob(const base::ContextPtr& ctx, const std::string& root,
                                              std::string_view pattern);

struct GrepOutput {
  // Every output line followed by "\n": per file with a match, its relative
  // path, then "<line number>:<line>" for each matching line.
  std::string text;
  size_t lines = 0;
};

struct GrepOptions {
  std::string pattern;  // RE2 syntax
  std::string include;  // base-name glob, empty for all files
  // Worker threads for large trees; 0 picks by the machine.
  int threads = 0;
};

// Compile failures read "invalid regex: ..." and "invalid include glob: ...".
base::Result<GrepOutput> SearchTree(const base::ContextPtr& ctx, const std::string& root,
                                    const GrepOptions& opts);

}  // namespace qx::tools
