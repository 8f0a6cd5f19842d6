/*
 * Keeps keyed notes in JSON files and carries out the list, find, add, update and delete actions
 * on them. MemoryTool decodes the arguments, takes the process-wide mutex and passes reads to
 * ListMemory or FindMemory and changes to ChangeMemory. A change takes a file lock, loads the
 * whole store, edits the vector and saves it whole, so a refusal on the way leaves the file as it
 * was. LoadMemory and SaveMemory take no lock themselves, so whoever pairs them for a change must
 * already hold both.
 */
#include "harness/tools/memory.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace qx::tools {
namespace {

// The lock needs a file of its own because a save replaces the store: a lock on the replaced file
// would not hold back a process that opens the new one.
constexpr std::string_view kMemoryLockSuffix = ".lock";

// Serialises every memory action of the process.
std::mutex& MemoryMutex() {
  static std::mutex mu;
  return mu;
}

base::Json EntriesJson(const std::vector<MemoryEntry>& entries) {
  // Made an array up front, so that a store whose last entry was deleted is still written as a
  // list.
  base::Json arr = base::Json::array();
  for (const MemoryEntry& e : entries) {
    base::Json o = base::Json::object();
    o["key"] = e.key;
    o["content"] = e.content;
    // An entry that was read without a date is written back without one.
    if (!e.updated.empty()) o["updated"] = e.updated;
    arr.push_back(std::move(o));
  }
  return arr;
}

// Strict about shapes and lenient about the rest: unknown fields are ignored and missing ones stay
// empty. On failure, out may already hold the entries before the bad one, so the caller must drop
// it.
base::Status DecodeEntries(const base::Json& j, std::vector<MemoryEntry>& out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_array()) {
    return base::Fail(fmt::format("cannot read a JSON {} as a list of entries", j.type_name()));
  }
  for (const base::Json& ej : j) {
    MemoryEntry e;
    // A null element is not an error; it becomes an entry with three empty strings.
    if (!ej.is_null()) {
      if (!ej.is_object()) {
        return base::Fail(fmt::format("cannot read a JSON {} as an entry", ej.type_name()));
      }
      const std::pair<const char*, std::string*> fields[] = {
          {"key", &e.key}, {"content", &e.content}, {"updated", &e.updated}};
      for (auto [name, field] : fields) {
        if (auto st = base::JsonGet(ej, name, *field); !st) return st;
      }
    }
    out.push_back(std::move(e));
  }
  return base::Ok();
}

// Expects a key that is already trimmed, so that one made of blanks arrives empty. Whether the key
// is already in the store is left to ChangeMemory.
base::Status ValidMemoryKey(std::string_view key) {
  if (key.empty()) return base::Fail("key is required (a short unique topic string)");
  if (key.find_first_of("\r\n") != std::string_view::npos) {
    return base::Fail("key must be a single line");
  }
  // Counts characters and not bytes: 64 characters of three bytes each are 192 bytes and still
  // pass.
  if (base::RuneCount(key) > kMemoryKeyMaxRunes) {
    return base::Fail(fmt::format("key too long (max {} characters)", kMemoryKeyMaxRunes));
  }
  return base::Ok();
}

// Compares exactly, case included, so "Build" and "build" are two keys for a change although
// FindMemory matches both. With duplicates in a hand-edited file the first one is taken.
int IndexOfKey(const std::vector<MemoryEntry>& entries, std::string_view key) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// Content may hold inner newlines, so one entry can span several lines. Without a date the line
// reads "- [k] : text".
std::string EntryLine(const MemoryEntry& e) {
  return fmt::format("- [{}] {}: {}\n", e.key, e.updated, e.content);
}

std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Fields missing from the arguments stay empty, so leaving one out and passing "" mean the same.
struct MemoryArgs {
  std::string action, scope, key, content;
};

std::string UnknownKey(std::string_view key, std::string_view scope) {
  return fmt::format("unknown key {} in {} memory; list it first", base::Quote(key), scope);
}

// The load-change-save of add, update and delete, under the file lock.
base::Result<Result> ChangeMemory(const MemoryDeps& deps, const MemoryArgs& a,
                                  std::string_view scope) {
  std::string key(base::TrimSpace(a.key));
  std::string content(base::TrimSpace(a.content));
  // Arguments are checked before any folder, lock or file is touched. The order decides which
  // error shows when both are missing: add complains about the key, update about the content.
  if (a.action == "add") {
    if (auto st = ValidMemoryKey(key); !st) return base::Fail(st.error());
    if (content.empty()) return base::Fail("content is required for add (one concise entry)");
  } else if (a.action == "update") {
    if (content.empty()) return base::Fail("content is required for update");
    if (auto st = ValidMemoryKey(key); !st) return base::Fail(st.error());
  } else {
    // Whatever is not add or update is handled as a delete, here and at the end, so the caller
    // must let only the three actions through.
    if (auto st = ValidMemoryKey(key); !st) return base::Fail(st.error());
  }
  auto path = deps.Path(scope);
  if (!path) return base::Fail(path.error());

  // The lock file lives beside the store, so its folder is made here.
  if (auto st = base::MkdirAll(base::Dirname(*path), 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "create memory dir"));
  }
  // Taken before the load and held through the save. Otherwise two processes could both load three
  // entries, each add one and each save four, and one of the new entries would be gone.
  auto lock = base::LockFileExclusive(*path + std::string(kMemoryLockSuffix));
  if (!lock) return base::Fail(base::Wrap(lock.error(), "lock memory"));

  // A corrupted store stops the change here, so it is never overwritten with a fresh one.
  auto entries = LoadMemory(*path, scope);
  if (!entries) return base::Fail(entries.error());
  int idx = IndexOfKey(*entries, key);
  if (a.action == "add") {
    if (idx >= 0) {
      return base::Fail(
          fmt::format("key {} already exists in {} memory; use update to rewrite it",
                      base::Quote(key), scope));
    }
    entries->push_back(MemoryEntry{key, content, MemoryDate()});
    // If the save is refused, the longer vector is simply dropped and the file keeps its old
    // entries.
    auto n = SaveMemory(*path, scope, *entries);
    if (!n) return base::Fail(n.error());
    return TextResult(fmt::format("added [{}] to {} memory ({} entries, {} bytes)", key, scope,
                                  entries->size(), *n));
  }
  // Update and delete both need an existing entry; past this test idx is a valid index.
  if (idx < 0) return base::Fail(UnknownKey(key, scope));
  if (a.action == "update") {
    (*entries)[idx].content = content;
    (*entries)[idx].updated = MemoryDate();
    // The rewritten entry keeps its place in the list; only its content and date change.
    auto n = SaveMemory(*path, scope, *entries);
    if (!n) return base::Fail(n.error());
    return TextResult(fmt::format("updated [{}] in {} memory ({} entries, {} bytes)", key, scope,
                                  entries->size(), *n));
  }
  entries->erase(entries->begin() + idx);
  auto n = SaveMemory(*path, scope, *entries);
  if (!n) return base::Fail(n.error());
  return TextResult(
      fmt::format("deleted [{}] from {} memory ({} entries left)", key, scope, entries->size()));
}

}  // namespace

// An empty scope fails here as well. MemoryTool puts "project" in its place and ListMemory expands
// it to both scopes before they ask for a path.
base::Result<std::string> MemoryDeps::Path(std::string_view scope) const {
  if (scope == "project") return project_path;
  if (scope == "user") return user_path;
  return base::Fail(fmt::format("invalid scope {} (use project|user)", base::Quote(scope)));
}

MemoryDeps MemoryDepsFor(const std::string& workspace, const std::string& home) {
  return MemoryDeps{base::JoinPath(base::JoinPath(workspace, ".kiv"), "memory.json"),
                    base::JoinPath(home, "memory.json")};
}

std::string MemoryDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124, 0 and 5 give "2024-01-05".
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

base::Result<std::vector<MemoryEntry>> LoadMemory(const std::string& path,
                                                  std::string_view scope) {
  std::vector<MemoryEntry> entries;
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a missing file counts as empty. If another read error did too, the next add would save
    // a one-entry store over notes that are still there.
    if (base::IsNotExist(text.error())) return entries;
    return base::Fail(base::Wrap(text.error(), fmt::format("read {} memory", scope)));
  }
  // Blank text is not valid JSON, so it has to be caught before the parser.
  if (base::TrimSpace(*text).empty()) return entries;
  auto parsed = base::JsonParse(*text);
  // Syntax errors and wrong shapes meet in one status, so that both get the same advice to the
  // user.
  base::Status st = base::Ok();
  if (!parsed) {
    st = base::Fail(parsed.error());
  } else {
    st = DecodeEntries(*parsed, entries);
  }
  if (!st) {
    return base::Fail(fmt::format(
        "{} memory file is corrupted (invalid JSON): {} — ask the user to fix or remove the file",
        scope, st.error().Message()));
  }
  return entries;
}

base::Result<size_t> SaveMemory(const std::string& path, std::string_view scope,
                                const std::vector<MemoryEntry>& entries) {
  std::string text = base::JsonWrite(EntriesJson(entries), 2) + "\n";
  // Measures the indented text with its final newline, exactly what goes to disk: 4096 bytes pass
  // and 4097 are refused. The test comes before any write, so a refusal changes nothing.
  if (text.size() > kMemoryCap) {
    return base::Fail(fmt::format(
        "{} memory would exceed the {}-byte cap ({} bytes, {} entries); view it, then update or "
        "delete stale entries instead",
        scope, kMemoryCap, text.size(), entries.size()));
  }
  if (auto st = base::MkdirAll(base::Dirname(path), 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "create memory dir"));
  }
  if (auto st = base::WriteFileAtomic(path, text, 0644); !st) {
    return base::Fail(base::Wrap(st.error(), fmt::format("write {} memory", scope)));
  }
  return text.size();
}

// One unreadable store fails the whole listing, even when the other scope loaded well.
base::Result<std::string> ListMemory(const MemoryDeps& deps, std::string_view scope) {
  std::vector<std::string_view> scopes;
  if (scope.empty()) {
    scopes = {"project", "user"};
  } else {
    scopes = {scope};
  }
  std::string out;
  bool all_empty = true;
  for (std::string_view s : scopes) {
    auto path = deps.Path(s);
    if (!path) return base::Fail(path.error());
    auto entries = LoadMemory(*path, s);
    if (!entries) return base::Fail(entries.error());
    if (entries->empty()) {
      out += fmt::format("## {} memory ({})\n(empty)\n\n", s, *path);
      continue;
    }
    all_empty = false;
    out += fmt::format("## {} memory ({}, {} entries)\n", s, *path, entries->size());
    size_t shown = entries->size();
    // Measured in compact form, which is never longer than the indented text SaveMemory checks. A
    // store saved by this code is therefore shown in full; only a file written some other way can
    // be over.
    bool over = base::JsonWrite(EntriesJson(*entries)).size() > kMemoryCap;
    // The minimum matters for a few huge entries: five of them give "first 5 of 5".
    if (over) shown = std::min(shown, kMemoryListTruncated);
    for (size_t i = 0; i < shown; ++i) out += EntryLine((*entries)[i]);
    if (over) {
      out += fmt::format(
          "\n[truncated: store exceeds the {}-byte cap, showing first {} of {} entries — update "
          "or delete to slim it]",
          kMemoryCap, shown, entries->size());
    }
    // Entry lines already end in a newline, so two blank lines part the scopes. The newlines after
    // the last scope are trimmed at the end.
    out += "\n\n";
  }
  // Used only when no scope was named; a single empty scope keeps its heading and "(empty)".
  if (scope.empty() && all_empty) return std::string("(both memory scopes are empty)");
  return TrimTrailingNewlines(std::move(out));
}

// The term must not be empty, since an empty needle is found in every key; MemoryTool refuses
// blank terms first. Both sides are lowercased for the comparison, while the output shows the
// original spelling.
std::string FindMemory(const std::vector<MemoryEntry>& entries, std::string_view scope,
                       const std::string& path, std::string_view term) {
  std::string needle = base::ToLower(term);
  // The else-if chain puts an entry in at most one group, so the sizes can be added up and an
  // entry matching in both key and content is listed once. Each group keeps the store's order.
  std::vector<const MemoryEntry*> exact, by_key, by_content;
  for (const MemoryEntry& e : entries) {
    std::string key = base::ToLower(e.key);
    if (key == needle) {
      exact.push_back(&e);
    } else if (key.find(needle) != std::string::npos) {
      by_key.push_back(&e);
    } else if (base::ToLower(e.content).find(needle) != std::string::npos) {
      by_content.push_back(&e);
    }
  }
  size_t matches = exact.size() + by_key.size() + by_content.size();
  if (matches == 0) {
    return fmt::format("no entries matching {} in {} memory ({})", base::Quote(term), scope, path);
  }
  std::string out = fmt::format("## {} memory ({}, {}/{} entries match {})\n", scope, path,
                                matches, entries.size(), base::Quote(term));
  for (const MemoryEntry* e : exact) out += EntryLine(*e);
  for (const MemoryEntry* e : by_key) out += EntryLine(*e);
  for (const MemoryEntry* e : by_content) {
    out += fmt::format("- [{}] {}: {} (matched in content)\n", e->key, e->updated, e->content);
  }
  return TrimTrailingNewlines(std::move(out));
}

base::Result<Result> MemoryTool(const MemoryDeps& deps, const base::ContextPtr&,
                                std::string_view args) {
  MemoryArgs a;
  auto st = DecodeJSON(args, [&](const base::Json& j) -> base::Status {
    const std::pair<const char*, std::string*> fields[] = {
        {"action", &a.action}, {"scope", &a.scope}, {"key", &a.key}, {"content", &a.content}};
    for (auto [name, field] : fields) {
      if (auto s = base::JsonGet(j, name, *field); !s) return s;
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  if (a.action.empty()) return base::Fail("action is required (list|find|add|update|delete)");

  // Held until the return, so it covers the load, the edit and the save, and reads as well.
  std::lock_guard lock(MemoryMutex());
  // The view points at a literal or into a.scope, and both last for the whole call.
  std::string_view scope = a.scope.empty() ? std::string_view("project") : a.scope;
  if (a.action == "list") {
    // Gets the raw scope, not the default: empty must mean both stores here, not "project".
    auto text = ListMemory(deps, a.scope);
    if (!text) return base::Fail(text.error());
    return TextResult(std::move(*text));
  }
  if (a.action == "find") {
    // For find, the key argument carries the search term and need not be a valid key.
    std::string term(base::TrimSpace(a.key));
    if (term.empty()) {
      return base::Fail(
          "key is required for find (a search term: exact key first, then substrings of keys or "
          "contents)");
    }
    auto path = deps.Path(scope);
    if (!path) return base::Fail(path.error());
    auto entries = LoadMemory(*path, scope);
    if (!entries) return base::Fail(entries.error());
    return TextResult(FindMemory(*entries, scope, *path, term));
  }
  if (a.action == "add" || a.action == "update" || a.action == "delete") {
    return ChangeMemory(deps, a, scope);
  }
  return base::Fail(
      fmt::format("invalid action {} (use list|find|add|update|delete)", base::Quote(a.action)));
}

void RegisterMemory(Registry& registry, MemoryDeps deps) {
  registry.Register("memory",
                    [deps = std::move(deps)](const base::ContextPtr& ctx, std::string_view args) {
                      return MemoryTool(deps, ctx, args);
                    });
}

}  // namespace qx::tools
