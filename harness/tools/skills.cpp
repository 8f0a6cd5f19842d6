/*
 * Turns folders on disk into a catalogue of named texts and hands one text to the model on
 * request. LoadSkills passes each sub-folder's SKILL.md to Add, home before workspace, because Add
 * lets the later text win, and then sorts. SkillTool decodes the arguments, looks the name up with
 * Load and wraps the text in a tool result. The catalogue becomes const when LoadSkills returns
 * it, and the registered handler shares ownership of it.
 */
#include "harness/tools/skills.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace qx::tools {
namespace {

// The names of the real sub-folders of `dir` (links to folders are not
// followed), or nothing when it cannot be listed.
std::vector<std::string> SubFolders(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems leave d_type unknown, so the entry itself is asked. AT_SYMLINK_NOFOLLOW
    // makes a link report as a link, which gives the same answer as the d_type test above.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (is_dir) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

}  // namespace

void SkillCatalog::Add(std::string name, std::string text) {
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    // The name keeps its place in order_, so order_ holds it once and matches the keys of
    // entries_.
    it->second = std::move(text);
    return;
  }
  // The copy for order_ has to come before the next line moves name away.
  order_.push_back(name);
  entries_.emplace(std::move(name), std::move(text));
}

void SkillCatalog::Sort() { std::sort(order_.begin(), order_.end()); }

std::optional<std::string> SkillCatalog::Load(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::string SkillCatalog::Summary(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return "";
  for (std::string_view line : base::Split(it->second, "\n")) {
    line = base::TrimSpace(line);
    // One "#" goes, so "## Two" gives "# Two"; a line of just "#" becomes empty and the search
    // moves to the next line.
    if (line.starts_with('#')) line.remove_prefix(1);
    line = base::TrimSpace(line);
    if (!line.empty()) return base::ClipRunes(line, kSkillSummaryRunes);
  }
  return "";
}

std::shared_ptr<const SkillCatalog> LoadSkills(const std::string& workspace,
                                               const std::string& home) {
  auto catalog = std::make_shared<SkillCatalog>();
  for (const std::string& dir : {base::JoinPath(home, "skills"),
                                 base::JoinPath(base::JoinPath(workspace, ".kiv"), "skills")}) {
    for (const std::string& name : SubFolders(dir)) {
      auto text = base::ReadFile(base::JoinPath(base::JoinPath(dir, name), "SKILL.md"));
      if (!text) continue;
      catalog->Add(name, std::move(*text));
    }
  }
  catalog->Sort();
  return catalog;
}

base::Result<Result> SkillTool(const std::shared_ptr<const SkillCatalog>& catalog,
                               const base::ContextPtr&, std::string_view args) {
  std::string name;
  auto st = DecodeJSON(args, [&](const base::Json& j) { return base::JsonGet(j, "name", name); });
  if (!st) return base::Fail(st.error());
  // Tested before the name, so a call without a name on an empty catalogue gets this plain text
  // and not an error.
  if (!catalog || catalog->empty()) return TextResult("no skills are available in this session");
  std::string names = base::FormatList(catalog->Names());
  if (name.empty()) return base::Fail("name is required; available skills: " + names);
  auto text = catalog->Load(name);
  if (!text) {
    return base::Fail(
        fmt::format("unknown skill {}; available skills: {}", base::Quote(name), names));
  }
  return TextResult(fmt::format(
      "skill {} loaded; follow its instructions for the task at hand:\n\n{}", base::Quote(name),
      *text));
}

void RegisterSkill(Registry& registry, std::shared_ptr<const SkillCatalog> catalog) {
  registry.Register("skill", [catalog = std::move(catalog)](const base::ContextPtr& ctx,
                                                            std::string_view args) {
    return SkillTool(catalog, ctx, args);
  });
}

}  // namespace qx::tools
