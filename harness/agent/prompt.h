// The system prompt: identity (custom or default), host briefing, guidance
// for the tools that are actually registered, skills, the working directory,
// plugin status, the sub-agent identity and the model sentence, in that
// order. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qx::agent {

struct PromptSkill {
  std::string name;
  std::string summary;
  std::string text;  // the full instructions
};

struct PromptFacts {
  std::string custom;  // the custom identity section; empty: the default one
  std::string host_briefing;
  // The registered tool names; absent: guidance for every tool.
  std::optional<std::vector<std::string>> tools;
  std::vector<PromptSkill> skills;
  std::string default_skill;
  std::string workspace;
  std::string platform_note;
  std::vector<std::string> plugin_warnings;
  bool subagent = false;
  std::string label;
  std::string model;
};

std::string BuildSystemPrompt(const PromptFacts& facts);
// "## 内置工具使用说明\n\n" and the paragraphs of the registered tools, or
// empty when none applies.
std::string ToolUsageSection(const std::optional<std::vector<std::string>>& tools);
// The default identity section.
std::string DefaultIdentity();

}  // namespace qx::agent
