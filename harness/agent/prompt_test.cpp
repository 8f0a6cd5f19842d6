/*
 * Checks the text that BuildSystemPrompt and ToolUsageSection return for hand-filled facts. One
 * test walks a full prompt through to its last character, one varies the registered tools, and one
 * gives a sub-agent a custom identity. The expected strings include newlines around the headings,
 * so spacing is checked along with wording.
 */
#include "harness/agent/prompt.h"

#include <gtest/gtest.h>

namespace qx::agent {
namespace {

size_t Count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
  return n;
}

TEST(Prompt, SectionsInOrder) {
  PromptFacts f;
  f.host_briefing = "briefing\n\n";
  // The expected text below has bash before read, so paragraphs do not follow the order of this
  // list.
  f.tools = std::vector<std::string>{"read", "bash"};
  f.skills = {{"kiv-usage", "how to use", "FULL TEXT"}, {"other", "x", "y"}};
  f.default_skill = "kiv-usage";
  f.workspace = "/w";
  f.plugin_warnings = {"a: missing", "b: failed"};
  f.model = "m1";
  std::string p = BuildSystemPrompt(f);
  std::vector<std::string> order = {
      "You are an AI agent powered by kiv-harness",
      "\n\n## 宿主环境简报\nbriefing\n",
      "\n\n## 内置工具使用说明\n\n- bash: Check the [exit code: N] marker",
      "\n\n- read: use it, not cat",
      "\n\n## 默认技能（已加载全文）\nFULL TEXT\n",
      "\n## 可用技能（skill 工具加载全文）\n- kiv-usage: how to use\n- other: x\n",
      "\n## 运行环境\nYour working directory is /w. Use pwd",
      "\n## 插件状态\n以下插件不可用，调用其工具会失败，请向用户说明并避免依赖：\n- a: missing\n- "
      "b: failed\n",
      "\nYou are a coding agent powered by the m1 model.\n",
  };
  // Each search starts where the previous piece ended, so the pieces must come in this order
  // without overlapping; other text may stand between them.
  size_t at = 0;
  for (const auto& piece : order) {
    size_t p2 = p.find(piece, at);
    ASSERT_NE(p2, std::string::npos) << piece << "\n---\n" << p;
    at = p2 + piece.size();
  }
  // The last piece must also end the prompt: anything after the model sentence fails here.
  EXPECT_EQ(at, p.size());
  EXPECT_EQ(Count(p, "\n\n- "), 2u);  // only the two registered paragraphs
  EXPECT_EQ(p.find("子代理身份"), std::string::npos);
}

TEST(Prompt, ToolParagraphsFollowRegistration) {
  // An empty list means no tools and gives no heading either, unlike nullopt below, which brings
  // in all the guidance.
  EXPECT_EQ(ToolUsageSection(std::vector<std::string>{}), "");
  EXPECT_EQ(ToolUsageSection(std::vector<std::string>{"read"}),
            "## 内置工具使用说明\n\n- read: use it, not cat, for text files. Results carry line "
            "numbers; offset "
            "and limit continue through large files.");
  std::string all = ToolUsageSection(std::nullopt);
  EXPECT_NE(all.find("- memory:"), std::string::npos);
  std::string some = ToolUsageSection(std::vector<std::string>{"read", "get_goal", "job_list"});
  EXPECT_EQ(some.find("- memory:"), std::string::npos);
  EXPECT_EQ(some.find("web_search"), std::string::npos);
  EXPECT_NE(some.find("- Goals:"), std::string::npos);
  EXPECT_NE(some.find("- Jobs:"), std::string::npos);
}

TEST(Prompt, CustomIdentityAndSubagent) {
  PromptFacts f;
  f.custom = "Be brief.\n\n";
  f.tools = std::vector<std::string>{};
  f.workspace = "/w";
  f.subagent = true;
  f.label = "scan \"docs\"";
  f.model = "m";
  std::string p = BuildSystemPrompt(f);
  // rfind with position 0 is a prefix test. With no tools the identity runs straight into the
  // working directory section, with one blank line between them.
  EXPECT_EQ(p.rfind("Be brief.\n\n## 运行环境\n", 0), 0u) << p;
  EXPECT_NE(p.find("\n## 子代理身份\nYou are running as a background subagent (label \"scan "
                   "\\\"docs\\\"\")."),
            std::string::npos);
  EXPECT_EQ(p.find("kiv-harness, talking"), std::string::npos);
}

}  // namespace
}  // namespace qx::agent
