/*
 * Assembles the system prompt from a PromptFacts value, section by section in a fixed order.
 * Identity text comes first, then the optional host briefing, tool guidance and skills, then the
 * working directory and further optional notes, and last the sentence that names the model. Tool
 * guidance is picked from a static table according to the tools the agent has. Optional sections
 * vanish together with their headings when they have nothing to say. The closing sentence is also
 * a contract with RewriteModelSentence, which finds it by its exact words.
 */
#include "harness/agent/prompt.h"

#include <algorithm>

#include "base/strings.h"

namespace qx::agent {
namespace {

// One paragraph serves a whole group of tools and is shown if at least one of them is available.
// The pointers refer to string literals, so nothing here owns or frees memory.
struct Guidance {
  std::vector<const char*> tools;
  const char* text;
};

// One paragraph per tool group, in the order they appear in the prompt.
const std::vector<Guidance>& GuidanceTable() {
  // Built on the first call and shared afterwards; C++ makes this initialization safe when several
  // threads arrive at once. Entries run alphabetically by their first tool name, and the prompt
  // follows this order whatever order the caller's tool list has.
  static const std::vector<Guidance> table = {
      {{"ask_user_question"},
       "- ask_user_question: when confirmation, a choice between real alternatives or missing "
       "information is "
       "genuinely needed before you can proceed, ask with this tool instead of guessing on a "
       "consequential "
       "decision. Keep questions concise and use one stable id per question."},
      {{"bash"},
       "- bash: Check the [exit code: N] marker on every bash result; investigate failures before "
       "moving on."},
      {{"create_goal", "get_goal", "update_goal"},
       "- Goals: the goal tools serve one long-running completion objective of the current "
       "session. create_goal "
       "may infer goal intent from a direct human request in any language, but never for routine "
       "single-turn "
       "work. Call get_goal before update_goal and copy the exact goal_id and revision. After a "
       "resume or fork an "
       "active goal is disarmed; a human request to continue it (any wording, any language) means "
       "update_goal "
       "with action resume. Mark a goal complete only when it is actually achieved. Mark it "
       "blocked only after "
       "the same blocking condition has persisted for at least 3 consecutive goal rounds, and put "
       "that condition "
       "in blocked_reason; difficulty, uncertainty or remaining work is not a blocker."},
      {{"edit"},
       "- edit: for targeted changes to existing UTF-8 files. It replaces the literal old_string "
       "with new_string; "
       "by default old_string must occur exactly once, otherwise give a more specific old_string "
       "or set "
       "replace_all. Read the file first, as the default observation policy requires, unless you "
       "just created or "
       "edited it in this session."},
      {{"exit_plan_mode", "enter_plan_mode"},
       "- Plan mode: the user can switch plan mode on. For non-trivial implementation work (a new "
       "feature, a "
       "multi-file change, an architectural choice, unclear requirements) you may request it with "
       "enter_plan_mode and a short reason before making changes. The user must approve; a decline "
       "with feedback "
       "means you execute directly. Skip plan mode for trivial or well-specified work."},
      {{"glob"},
       "- glob: finds files by path pattern. It returns paths only, including hidden and ignored "
       "files, in "
       "modification-time order."},
      {{"grep"},
       "- grep: use it, not shell grep or rg, to search file contents; read a matched file when "
       "you need its "
       "context."},
      {{"interrupt_agent", "list_agents", "send_message"},
       "- Background sub-agents notify you when they finish, so do not poll them. list_agents "
       "recalls the "
       "continuable ones, send_message hands one more work (it waits for the current turn and "
       "cannot redirect "
       "work already underway), and interrupt_agent cancels a background agent's current turn."},
      {{"job_kill", "job_list", "job_output"},
       "- Jobs: keep track of every job id you start. Finished jobs are notified, so do not "
       "busy-poll or sleep; "
       "keep doing independent work and never start a duplicate of a running job. Before your "
       "final answer, "
       "collect every relevant job with job_output (wait only when you are genuinely blocked on "
       "it) and kill jobs "
       "that stopped mattering with job_kill."},
      {{"memory"},
       "- memory: long-term memory lives only behind the memory tool. Project memory (the default "
       "scope) is "
       "\".kiv/memory.json\" in the workspace, for conventions, decisions and environment quirks; "
       "user memory is "
       "\"~/.kiv/memory.json\", for preferences that hold across projects. List memory early in a "
       "substantive "
       "session. Add durable preferences, decisions or corrections under a short unique topic key, "
       "and recall "
       "them with find (exact keys first, then substrings of keys or contents). Each store is "
       "capped at 4KB, so "
       "update or delete stale entries when it is full. Never record secrets or transient task "
       "state, and never "
       "touch these files with read, write or edit."},
      {{"ralph"},
       "- ralph: only when the user explicitly asks for Ralph or fresh-agent iteration; ordinary "
       "long-running "
       "work in the same session belongs to the goal tools."},
      {{"read"},
       "- read: use it, not cat, for text files. Results carry line numbers; offset and limit "
       "continue through "
       "large files."},
      {{"read_image"},
       "- read_image: for PNG/JPEG/WebP/GIF images, which the harness validates and downscales "
       "itself; do not "
       "install image libraries or make thumbnails to inspect an image."},
      {{"set_policy"},
       "- set_policy: only when the current sandbox policy genuinely blocks the requested work. "
       "You only trigger "
       "the prompt and give a reason; the user picks the new rule. A decline is final."},
      {{"skill"},
       "- skill: load a skill's full instructions by its exact catalogue name before acting on a "
       "task that names "
       "it or clearly matches it."},
      {{"subagent", "subagent_fork"},
       "- Sub-agents: delegate focused, independent work, either with a fresh context (subagent) "
       "or as a fork "
       "that inherits the completed turns of this conversation (subagent_fork). Give subagent a "
       "complete, "
       "standalone prompt. Both run in the background and notify you on completion with the final "
       "result only."},
      {{"todo_write"},
       "- todo_write: plan and track multi-step work as a live todo panel. Break non-trivial work "
       "into one todo "
       "per step and send the ENTIRE list on every call (it replaces the previous list). Mark the "
       "active todo "
       "in_progress (several only for genuinely parallel work) and completed the moment it is "
       "done, never in "
       "batches; while work remains, at least one todo is in_progress. Skip the list for trivial "
       "single-step "
       "work."},
      {{"web_search"},
       "- web_search: for current information. queries takes 1–4 non-empty queries; it returns an "
       "optional "
       "answer plus source URLs. Use the snippets and cite the relevant URLs as Markdown links."},
      {{"workflow"},
       "- workflow: only when the user explicitly asks for a workflow or a large multi-agent "
       "orchestration. You "
       "write a JavaScript script (the format is in the tool description) that fans work out "
       "across many "
       "sub-agents with phases and structured results. For one or two delegations, prefer plain "
       "sub-agent "
       "calls."},
      {{"write"},
       "- write: creates or fully replaces files. Read an existing file first (observation policy) "
       "and prefer "
       "edit for targeted changes."},
  };
  return table;
}

// Takes a copy, so the caller's text stays as it was. Spaces are kept: "Intro \r\n\n" becomes
// "Intro " with its blank.
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// Used when the facts bring no custom identity. It ends without a newline, as BuildSystemPrompt
// adds the separators itself.
std::string DefaultIdentity() {
  return "You are an AI agent powered by kiv-harness, talking to the user through a terminal "
         "fullscreen UI.\n\n"
         "The workspace root may contain an AGENTS.md with project conventions. It is NOT "
         "auto-loaded into your "
         "context — read it early when your task touches the codebase, and keep it in mind for the "
         "session.\n\n"
         "Paths prefixed with @ are files explicitly referenced by the user. Use the read tool "
         "when their contents "
         "are needed; do not claim to have inspected a file before reading it.\n\n"
         "When you successfully create or modify files, mention the primary outputs in your final "
         "response, "
         "formatted as Markdown inline code using the exact file-tool path.";
}

// No list at all means every paragraph, while an empty list means none and gives an empty string.
// With {"read", "get_goal"} the result holds the goals paragraph followed by the one for read: one
// matching name is enough for a group, and the table sets the order.
std::string ToolUsageSection(const std::optional<std::vector<std::string>>& tools) {
  std::vector<std::string> paragraphs;
  for (const auto& g : GuidanceTable()) {
    bool include = !tools.has_value();
    for (const char* t : g.tools) {
      // This break also protects the next line: without a list include starts out true, so the
      // empty optional is not dereferenced.
      if (include) break;
      // The comparison is between a std::string and a C string, so it goes by content; names must
      // match exactly, including case.
      include = std::find(tools->begin(), tools->end(), t) != tools->end();
    }
    if (include) paragraphs.emplace_back(g.text);
  }
  // Returning nothing here keeps the heading from standing over an empty section, and lets the
  // caller test for emptiness.
  if (paragraphs.empty()) return "";
  return "## 内置工具使用说明\n\n" + base::Join(paragraphs, "\n\n");
}

// The sections from the skills down, apart from the platform note, open with a newline before
// their heading and close with one after their last line, which puts a blank line between
// neighbours. A new section should do the same.
std::string BuildSystemPrompt(const PromptFacts& f) {
  // A custom text replaces the default identity completely instead of adding to it. The test comes
  // before trimming, so a custom text of newlines alone still suppresses the default and leaves
  // the identity empty. Trimming makes the spacing below independent of how the text ended.
  std::string out = TrimTrailingNewlines(f.custom.empty() ? DefaultIdentity() : f.custom);
  if (!f.host_briefing.empty())
    out += "\n\n## 宿主环境简报\n" + TrimTrailingNewlines(f.host_briefing) + "\n";
  // ToolUsageSection returns its text without a final newline, so the separator goes in front and
  // the line is closed by the statement that follows.
  if (std::string tools = ToolUsageSection(f.tools); !tools.empty()) out += "\n\n" + tools;
  out += "\n";
  // Without skills the default skill is ignored too, since its lookup sits inside this block.
  if (!f.skills.empty()) {
    if (!f.default_skill.empty()) {
      // The first skill with the matching name is written out in full. A name that matches none
      // adds no section and raises no error.
      for (const auto& s : f.skills) {
        if (s.name == f.default_skill) {
          out += "\n## 默认技能（已加载全文）\n" + s.text + "\n";
          break;
        }
      }
    }
    out += "\n## 可用技能（skill 工具加载全文）\n";
    // The default skill is listed here as well, with its summary, although its full text stands
    // above.
    for (const auto& s : f.skills) out += "- " + s.name + ": " + s.summary + "\n";
  }
  out += "\n## 运行环境\nYour working directory is " + f.workspace +
         ". Use pwd via the bash tool to confirm the current working directory when path precision "
         "matters.\n";
  // Appended exactly as given, right behind the working directory text and without a heading. A
  // note that does not end in a newline costs the next section its blank line.
  out += f.platform_note;
  // The first dash is part of the heading text and Join supplies the others, so the warnings a and
  // b become "- a" and "- b" on lines of their own.
  if (!f.plugin_warnings.empty()) {
    out += "\n## 插件状态\n以下插件不可用，调用其工具会失败，请向用户说明并避免依赖：\n- " +
           base::Join(f.plugin_warnings, "\n- ") + "\n";
  }
  // Comes after the shared sections, so a sub-agent reads its restrictions on questions, goals and
  // approvals near the end of the prompt.
  if (f.subagent) {
    out += "\n## 子代理身份\nYou are running as a background subagent (label " +
           base::Quote(f.label) +
           "). You do not see the parent conversation: rely only on your prompt and the workspace. "
           "Complete the "
           "self-contained task and reply with the final result, not your intermediate steps. You "
           "cannot ask the "
           "user questions or create session goals. Your permission scope was fixed when you were "
           "started: "
           "operations that need approval are rejected automatically, so when the job needs more "
           "than you are "
           "allowed, state the limitation in your result instead of retrying.\n";
  }
  out += "\n";
  // RewriteModelSentence looks for these words with the newline right after "model.", and returns
  // the prompt unchanged if they differ. For the model "old-1" it replaces just the part between
  // "powered by the " and " model.". It searches from the end, so this sentence must stay behind
  // the custom, skill and plugin texts, which could contain the same words.
  out += "You are a coding agent powered by the " + f.model + " model.\n";
  return out;
}

}  // namespace qx::agent
