// Skills: instruction files the user installs as folders holding SKILL.md,
// in <harness home>/skills and then <workspace>/.kiv/skills (a workspace
// skill replaces a user skill of the same name). The catalogue is read once
// when a harness is assembled; the system prompt lists each skill with a
// one-line summary and the `skill` tool hands the model a skill's full text.
//
// A SkillCatalog is not changed after LoadSkills returns, so any number of
// threads may read it at once without a lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/registry.h"
#include "harness/tools/result.h"

namespace qx::tools {

inline constexpr size_t kSkillSummaryRunes = 80;

class SkillCatalog {
 public:
  // Adds a skill, or replaces the text of one already present.
  void Add(std::string name, std::string text);
  // Sorts the names in ascending byte order; LoadSkills calls it last.
  void Sort();

  bool empty() const { return order_.empty(); }
  // The names in catalogue order.
  std::vector<std::string> Names() const { return order_; }
  // The full text of the skill named exactly `name`.
  std::optional<std::string> Load(std::string_view name) const;
  // The first non-empty line with one leading "#" taken off, at most 80 code
  // points (then "…"); empty for an unknown name.
  std::string Summary(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> entries_;
  std::vector<std::string> order_;
};

// The skills of the harness home `home` and of `workspace`. Folders and files
// that cannot be read are left out without a message; a symbolic link to a
// folder is not a skill folder.
std::shared_ptr<const SkillCatalog> LoadSkills(const std::string& workspace,
                                               const std::string& home);

// The skill tool on `catalog` (may be null: no skills).
base::Result<Result> SkillTool(const std::shared_ptr<const SkillCatalog>& catalog,
                               const base::ContextPtr& ctx, std::string_view args);
void RegisterSkill(Registry& registry, std::shared_ptr<const SkillCatalog> catalog);

}  // namespace qx::tools
