/*
 * Checks the catalogue and its tool at three levels: loading from temporary folder trees,
 * summarising texts added by hand, and the exact strings the tool returns. The last two build a
 * SkillCatalog in memory, so they need no files. Call joins success and failure into one string,
 * which lets a single table hold both kinds of outcome.
 */
#include "harness/tools/skills.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "harness/tools/fs_testutil.h"

namespace qx::tools {
namespace {

using testutil::TempDir;

std::string Call(const std::shared_ptr<const SkillCatalog>& c, std::string_view args) {
  auto r = SkillTool(c, base::Background(), args);
  if (!r) return "error: " + r.error().Message();
  return r->text;
}

TEST(SkillsTest, HomeAndWorkspaceFoldersWithOverride) {
  TempDir home, ws, elsewhere;
  home.Write("skills/deploy/SKILL.md", "# Deploy\nuser text");
  home.Write("skills/review/SKILL.md", "user review");
  ws.Write(".kiv/skills/review/SKILL.md", "workspace review");
  ws.Write(".kiv/skills/Zed/SKILL.md", "z");
  // Not skills: the disabled form, a folder without SKILL.md, a plain file,
  // and a link to a folder that holds a SKILL.md.
  ws.Write(".kiv/skills/off/SKILL.md.disabled", "off");
  ws.Mkdir(".kiv/skills/empty");
  ws.Write(".kiv/skills/loose.md", "loose");
  elsewhere.Write("linked/SKILL.md", "linked");
  ws.Symlink(elsewhere.Join("linked"), ".kiv/skills/linked");

  auto c = LoadSkills(ws.path(), home.path());
  // 'Z' sorts before 'd' in byte order, so "Zed" leads; "review" stands once although both trees
  // have it.
  EXPECT_EQ(c->Names(), (std::vector<std::string>{"Zed", "deploy", "review"}));
  EXPECT_EQ(c->Load("review").value_or(""), "workspace review");
  EXPECT_EQ(c->Load("deploy").value_or(""), "# Deploy\nuser text");
  EXPECT_FALSE(c->Load("Review"));
  EXPECT_FALSE(c->Load("off"));

  // Missing roots give an empty catalogue, not a null pointer.
  EXPECT_TRUE(LoadSkills(ws.Join("missing"), home.Join("missing"))->empty());
}

TEST(SkillsTest, SummaryRules) {
  std::string long_line(85, 'x');
  struct Case {
    std::string text;
    std::string want;
  };
  // The last three cases fix the clip limit: 85 code points are cut, exactly 80 stay whole, and 1
  // + 79 + 1 = 81 lose the final "b". That last text keeps 82 bytes before the "…", since "键"
  // takes three in UTF-8, so the limit cannot be a byte count.
  const std::vector<Case> cases = {
      {"# Deploy the app\nbody", "Deploy the app"},
      {"\n  \n   ## Two hashes\n", "# Two hashes"},
      {"#\n# \nplain first line", "plain first line"},
      {"---\nname: x\n---\n", "---"},
      {"  \n\t\n", ""},
      {long_line, std::string(80, 'x') + "…"},
      {std::string(80, 'y'), std::string(80, 'y')},
      {"键" + std::string(79, 'a') + "b", "键" + std::string(79, 'a') + "…"},
  };
  SkillCatalog c;
  for (size_t i = 0; i < cases.size(); ++i) c.Add("s" + std::to_string(i), cases[i].text);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(c.Summary("s" + std::to_string(i)), cases[i].want) << cases[i].text;
  }
  EXPECT_EQ(c.Summary("unknown"), "");
}

TEST(SkillsTest, ToolTexts) {
  auto c = std::make_shared<SkillCatalog>();
  // Added out of order, so "[a b]" in the messages below depends on Sort.
  c->Add("b", "B text");
  c->Add("a", "A text");
  c->Sort();
  struct Case {
    std::shared_ptr<const SkillCatalog> catalog;
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nullptr, R"({"name":"a"})", "no skills are available in this session"},
      {std::make_shared<SkillCatalog>(), "{}", "no skills are available in this session"},
      {c, "{}", "error: name is required; available skills: [a b]"},
      {c, R"({"name":" a"})", "error: unknown skill \" a\"; available skills: [a b]"},
      {c, R"({"name":"a"})",
       "skill \"a\" loaded; follow its instructions for the task at hand:\n\nA text"},
  };
  for (const Case& k : cases) EXPECT_EQ(Call(k.catalog, k.args), k.want) << k.args;
}

}  // namespace
}  // namespace qx::tools
