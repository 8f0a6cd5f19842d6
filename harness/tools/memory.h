// The memory tool: two small stores of notes that outlive a conversation,
// one per workspace ("project": <workspace>/.kiv/memory.json) and one per
// user ("user": <harness home>/memory.json). Each store is a JSON array of
// {key, content, updated} written with two-space indentation, at most
// kMemoryCap bytes in all (escapes included). Nothing caches a store: every
// action loads the file afresh and every change saves it whole, atomically.
//
// Thread and process safety: every action of every agent in the process runs
// under one process-wide lock; a change (add, update, delete) also holds an
// advisory lock on "memory.json.lock" beside the store from its load to its
// save, so the chat, a one-shot task and the service sharing the user store
// never lose each other's entries. Readers need no file lock: the atomic
// replacement shows them the old or the new file, never a torn one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/registry.h"
#include "harness/tools/result.h"

namespace qx::tools {

inline constexpr size_t kMemoryCap = 4096;
inline constexpr size_t kMemoryKeyMaxRunes = 64;
// A store whose compact form passes the cap lists only this many entries.
inline constexpr size_t kMemoryListTruncated = 20;

struct MemoryEntry {
  std::string key;
  std::string content;
  std::string updated;  // "YYYY-MM-DD", omitted from the file when empty
};

struct MemoryDeps {
  std::string project_path;  // <workspace>/.kiv/memory.json
  std::string user_path;     // <home>/memory.json

  // The file of "project" or "user"; anything else fails with the
  // invalid-scope text.
  base::Result<std::string> Path(std::string_view scope) const;
};

// The files of a workspace and a harness home.
MemoryDeps MemoryDepsFor(const std::string& workspace, const std::string& home);

// A missing file, an all-blank one and `null` are an empty store.
base::Result<std::vector<MemoryEntry>> LoadMemory(const std::string& path, std::string_view scope);
// Writes the store (creating its folder) unless it would pass the cap;
// returns the bytes written.
base::Result<size_t> SaveMemory(const std::string& path, std::string_view scope,
                                const std::vector<MemoryEntry>& entries);
// The stores' text as the list action shows it; an empty scope lists both.
base::Result<std::string> ListMemory(const MemoryDeps& deps, std::string_view scope);
// Exact key matches first, then keys containing the term, then contents
// containing it (case-insensitive).
std::string FindMemory(const std::vector<MemoryEntry>& entries, std::string_view scope,
                       const std::string& path, std::string_view term);
// Today's local date, "YYYY-MM-DD".
std::string MemoryDate();

base::Result<Result> MemoryTool(const MemoryDeps& deps, const base::ContextPtr& ctx,
                                std::string_view args);
void RegisterMemory(Registry& registry, MemoryDeps deps);

}  // namespace qx::tools
